#ifndef CLIENTWIRING_H
#define CLIENTWIRING_H

// Internal to the library.

#include "server/iothreadpool.h"

#include <QtNetwork/QHostAddress>
#include <QtNetwork/QSslConfiguration>

#include <atomic>
#include <memory>

class AcceptGate;
class ClientSession;
class Mailbox;
class QNetTcpServer;
class SessionLink;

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
    // Where the I/O threads' calls to the server's thread go, and the bounds of the links.
    std::shared_ptr<Mailbox> hostMailbox;
    std::shared_ptr<const std::atomic<qint64>> readAheadLimit;
    std::shared_ptr<const std::atomic<qint64>> writeLimit;
};

/*
    Makes the session of a connection the server has let in, of either kind: one with its
    own socket on the server's thread, or a handle here whose worker an I/O thread makes from
    the descriptor. Then wires its reports to the server, which keeps listening, admission
    and stopping to itself. Called on the server's thread, but for serveAccepted().
*/
class ClientWiring
{
public:
    // The descriptor is the session's from now on; one that no socket can take is closed,
    // with a warning, and leaves no session (handedIn: given to incomingConnection(), any
    // descriptor at all).
    static void wire(QNetTcpServer *server, int descriptor, const QHostAddress &peer,
                     quint16 peerPort, bool handedIn);

    // The server's settings as they are now, for the connections its I/O threads let in from
    // now on (into the server's gate).
    static void publishSetup(QNetTcpServer *server);
    // On an I/O thread (here), for a connection its acceptor let in: makes the worker there,
    // then has the server's thread adopt it (adoptRemote()). A call that never arrives (the
    // server stopped meanwhile) ends the worker and counts the admission off the gate.
    static void serveAccepted(const std::shared_ptr<AcceptGate> &gate,
                              const IoThreadPool::Placement &here, int descriptor,
                              const QHostAddress &peer, quint16 peerPort);
    // On the server's thread: makes the client that stands for the worker on the link's other
    // end, and registers it, as wire() does. The worker may have sent events meanwhile; they
    // wait for it.
    static void adoptRemote(QNetTcpServer *server, const std::shared_ptr<SessionLink> &link,
                            int descriptor, const QHostAddress &peer, quint16 peerPort);

private:
    // A handle on the server's thread for the worker at the link's other end.
    static ClientSession *makeHandle(QNetTcpServer *server,
                                     const std::shared_ptr<SessionLink> &link, int descriptor);
    // Wires the session's reports to the server and registers it; a session with its own
    // socket starts its preamble.
    static void wireReports(QNetTcpServer *server, ClientSession *session);
};

#endif // CLIENTWIRING_H
