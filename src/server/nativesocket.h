#ifndef NATIVESOCKET_H
#define NATIVESOCKET_H

// Internal to the library: the socket calls Qt does not offer, in one place.

#include <QtCore/QString>
#include <QtNetwork/QHostAddress>

namespace NativeSocket {

// A TCP socket listening on the address and port with SO_REUSEPORT, so that other sockets
// with the option, in this process or another, share the port; the address is given as
// QTcpServer::listen() takes it (a null address: IPv4 only, Any: IPv6 and IPv4). Returns the
// descriptor, or -1 with *error saying why.
int listenSharingPort(const QHostAddress &address, quint16 port, QString *error);
// Closes a descriptor that nothing has taken over.
void closeDescriptor(qintptr descriptor);

} // namespace NativeSocket

#endif // NATIVESOCKET_H
