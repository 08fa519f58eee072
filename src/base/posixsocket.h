#ifndef POSIXSOCKET_H
#define POSIXSOCKET_H

// Internal to the library.

#include <QtCore/QString>
#include <QtNetwork/QHostAddress>

/*
    The library's only calls to the operating system itself, outside Qt: POSIX calls on
    native socket descriptors. They are what ties the library to Linux (and other POSIX
    systems); a port to another system changes this pair of files.
*/
namespace PosixSocket {

// A new descriptor for the same socket, close-on-exec like every descriptor Qt makes
// (dup() would clear it, and every child process would inherit the socket); -1 if none
// can be had.
int duplicate(int descriptor);

// Closes the descriptor if it is open: a number that is not open may be someone else's
// by the time it is closed.
void closeIfOpen(int descriptor);

// The largest listen backlog the system takes.
int maximumBacklog();

// Raises the backlog of a listening socket to the system's maximum.
void raiseBacklog(int descriptor);

// A TCP socket listening on the address and port with SO_REUSEPORT (and SO_REUSEADDR, as Qt
// sets it), so that other sockets with the option, in this process or another, share the
// port; the address is taken as QTcpServer::listen() takes it (a null address: IPv4 only,
// Any: IPv6 and IPv4) and the backlog is the system's maximum. Returns the descriptor, or
// -1 with *error saying why.
int listenSharingPort(const QHostAddress &address, quint16 port, QString *error);

// True for an IPv4 address in dotted-quad form only ("127.0.0.1", not "127.1" or "0").
bool isDottedQuad(const QString &text);

} // namespace PosixSocket

#endif // POSIXSOCKET_H
