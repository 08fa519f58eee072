#ifndef CLIENTWIRING_H
#define CLIENTWIRING_H

// Internal to the library.

#include "session/clientevents.h"

#include <QtNetwork/QHostAddress>

class QNetTcpServer;

/*
    Makes the client of a connection the server has let in, of either kind: a ClientSession
    with its own connection on the server's thread, or a RemoteClient here whose worker an I/O
    thread makes from the descriptor; and takes every client's reports to the server, in one
    place. The server keeps listening, admission and stopping to itself. One per server, made
    with its first client and gone with its state; used on the server's thread only.
*/
class ClientWiring final : public ClientEvents
{
public:
    explicit ClientWiring(QNetTcpServer *server);
    Q_DISABLE_COPY(ClientWiring)

    // The descriptor is the client's from now on; one that no socket can take is closed,
    // with a warning, and leaves no client (handedIn: given to incomingConnection(), any
    // descriptor at all).
    static void wire(QNetTcpServer *server, int descriptor, const QHostAddress &peer,
                     quint16 peerPort, bool handedIn);
    // The server is going: every remote client ends its worker, and reports nothing more.
    static void detachRemoteClients(QNetTcpServer *server);

private:
    static ClientWiring &of(QNetTcpServer *server);

    void clientReady(Client *client) override;
    void clientPreambleFailed(Client *client, const QString &reason) override;
    void clientAdoptionFailed(Client *client, const QString &error) override;
    void clientReceived(Client *client, const QByteArray &data) override;
    void clientFault(Client *client, ClientEndReason reason) override;
    void clientIncompleteMessage(Client *client, qint64 bytes) override;
    void clientLeft(Client *client) override;
    void clientGone(Client *client) override;
    void clientReleased(Client *client) override;

    QNetTcpServer *const m_server;
};

#endif // CLIENTWIRING_H
