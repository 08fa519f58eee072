#ifndef CLIENTWIRING_H
#define CLIENTWIRING_H

// Internal to the library.

#include <QtNetwork/QHostAddress>

class QNetTcpServer;

/*
    Makes the session of a connection the server has let in, of either kind: one with its
    own socket on the server's thread, or a handle here whose worker an I/O thread makes from
    the descriptor. Then wires its reports to the server, which keeps listening, admission
    and stopping to itself. Called on the server's thread only.
*/
class ClientWiring
{
public:
    // The descriptor is the session's from now on; one that no socket can take is closed,
    // with a warning, and leaves no session (handedIn: given to incomingConnection(), any
    // descriptor at all).
    static void wire(QNetTcpServer *server, int descriptor, const QHostAddress &peer,
                     quint16 peerPort, bool handedIn);
};

#endif // CLIENTWIRING_H
