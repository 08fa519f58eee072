#ifndef CLIENTWIRING_H
#define CLIENTWIRING_H

// Internal to the library.

#include "server/iothreadpool.h"
#include "session/clientevents.h"

#include <QtNetwork/QHostAddress>
#include <QtNetwork/QSslConfiguration>

#include <atomic>
#include <memory>

class AcceptGate;
class Mailbox;
class QNetTcpServer;
class SessionLink;
struct ServerState;

// What a connection the server lets in is set up with, as the server's settings are now: the
// I/O threads that accept read it from the gate (AcceptGate::setup()), never from the server.
struct ConnectionSetup
{
    QNetTcpServer *server = nullptr;
    bool keepAlive = false;
    bool noDelay = true;
    bool proxyProtocol = false;
    // Null for plaintext.
    QSslConfiguration tls;
    int preambleTimeoutMs = 0;
    // Listening on a local socket: the clients' address, and the count that numbers their
    // keys (unset for TCP).
    QString localAddress;
    std::shared_ptr<std::atomic<int>> localClientCount;
    // Where the I/O threads' calls to the server's thread go, and the bounds of the links.
    std::shared_ptr<Mailbox> hostMailbox;
    std::shared_ptr<const std::atomic<qint64>> readAheadLimit;
    std::shared_ptr<const std::atomic<qint64>> writeLimit;
    // Read by the connections as they read: a change reaches those connected too.
    std::shared_ptr<const std::atomic<qint64>> readRateLimit;
};

/*
    Makes the client of a connection the server has let in, of either kind: a ClientSession
    with its own connection on the server's thread, or a RemoteClient here whose worker an I/O
    thread makes from the descriptor; and takes every client's reports to the server, in one
    place. The server keeps listening, admission and stopping to itself. One per server, made
    with its first client and gone with its state; used on the server's thread, but for
    serveAccepted().
*/
class ClientWiring final : public ClientEvents
{
public:
    // The server and its state, which owns the wiring: looked up once, not per report.
    ClientWiring(QNetTcpServer *server, ServerState &state);
    Q_DISABLE_COPY(ClientWiring)

    // The descriptor is the client's from now on; one that no socket can take is closed,
    // with a warning, and leaves no client (handedIn: given to incomingConnection(), any
    // descriptor at all).
    static void wire(QNetTcpServer *server, int descriptor, const QHostAddress &peer,
                     quint16 peerPort, bool handedIn);
    // The server is going: every remote client ends its worker, and reports nothing more.
    static void detachRemoteClients(QNetTcpServer *server);

    // The server's settings as they are now, for the connections its I/O threads let in from
    // now on (into the server's gate).
    static void publishSetup(QNetTcpServer *server);
    // On an I/O thread (here), for a connection its acceptor let in: makes the worker there,
    // then has the server's thread adopt it (adoptRemote()). A call that never arrives (the
    // server stopped meanwhile) ends the worker and counts the admission off the gate.
    static void serveAccepted(const std::shared_ptr<AcceptGate> &gate,
                              const IoThreadPool::Placement &here, int descriptor,
                              const QHostAddress &peer, quint16 peerPort);
    // On the server's thread: makes the remote client that stands for the worker on the
    // link's other end, and registers it, as wire() does. The worker may have sent events
    // meanwhile; they wait for it.
    static void adoptRemote(QNetTcpServer *server, const std::shared_ptr<SessionLink> &link,
                            int descriptor);

private:
    static ClientWiring &of(QNetTcpServer *server);
    // The remote client here for the worker at the link's other end, registered.
    static void addRemote(QNetTcpServer *server, const std::shared_ptr<SessionLink> &link,
                          int descriptor);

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
    ServerState &m_state;
};

#endif // CLIENTWIRING_H
