#ifndef SERVERSTATE_H
#define SERVERSTATE_H

// Internal to the library.

#include "base/deletionhold.h"
#include "base/posixsocket.h"
#include "server/acceptgate.h"
#include "server/clientdatastore.h"
#include "server/clientlimits.h"
#include "server/clientregistry.h"
#include "server/iothreadpool.h"
#include "server/serverevents.h"
#include "session/messageframing.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslConfiguration>

class Client;
class ClientWiring;
class IoAcceptor;
class Mailbox;
class QNetTcpServer;
class RemoteClient;
class QSocketNotifier;
class QTimer;

/*
    What a QNetTcpServer keeps beyond the members of its class. The installed header fixes
    that class's layout (Corvane holds the server by value, so a host built against an older
    header allocates the older size): every member a later release needs lives here, one
    ServerState per server, made with the server and gone with it. Touched only on the
    server's thread, like the server itself.
*/
struct ServerState
{
    ServerState() = default;
    ~ServerState();
    Q_DISABLE_COPY(ServerState)

    // Holds back the deletion of the server and of the library object that holds it
    // while a host receiver runs inside the server's or a session's code. Released, not
    // deleted, with the state: a host that deletes the library object from a receiver
    // still has frames of it open below.
    DeletionHold *const deletionHold = new DeletionHold;

    // Set while the library object that holds the server is being destroyed.
    bool destroying = false;
    // Who is connected.
    ClientRegistry registry;
    // The typed reports (clientConnected() and the rest).
    ServerEvents events;
    // Where a received block or message goes: set by the library object that holds the
    // server, which hands it to its host; unset, the server emits sgRecvData() and
    // sgRecvDataFrom() itself. Returns false when the server is gone.
    std::function<bool(const QString &key, const QByteArray &data)> deliverToHost;
    // What statistics() counts, since the server was made.
    struct Statistics
    {
        int peakClients = 0;
        // Clients announced; connections closed before they were announced.
        qint64 accepted = 0;
        qint64 refused = 0;
        // Clients dropped at a limit.
        qint64 dropped = 0;
        // Bytes received from and sent to clients that are gone; the connected ones count
        // their own.
        qint64 bytesReceivedFromGone = 0;
        qint64 bytesSentToGone = 0;
        // Clients reported gone, by their end's reason (ClientEndReason as the index).
        static constexpr int kEndReasons = 8;
        std::array<qint64, kEndReasons> goneByReason{};
        // Blocks (or messages, with a framing) handed to the host.
        qint64 delivered = 0;
    } statistics;
    // The host's own data per client (Corvane::setClientData()).
    ClientDataStore clientData;
    // The server="..." label of the metrics text; empty: none.
    QString metricsLabel;
    // Without I/O threads: watches the listening socket for connections while listening (a
    // child of the server); the server accepts them itself.
    QSocketNotifier *acceptNotifier = nullptr;
    // Set while accept() fails for want of descriptors or memory: warned once until a
    // connection can be taken again.
    bool acceptFailing = false;
    // With I/O threads: admission, shared with them, and what accepts on each (one per
    // thread, in the pool's order, while listening; each lives on its thread, and is used
    // from here only through calls run there).
    const std::shared_ptr<AcceptGate> acceptGate = std::make_shared<AcceptGate>();
    std::vector<IoAcceptor *> ioAcceptors;
    // The framing of the clients announced from now on, and its generation: clients
    // announced with the same generation share it.
    MessageFraming framing;
    int framingGeneration = 0;
    // Accepting paused by the host: holds across stops and starts until it resumes.
    bool acceptPaused = false;
    // What acceptingChanged() said last.
    bool acceptingReported = false;
    // From drain() until its "close listen " map, or the stop or start that ends it.
    bool draining = false;
    // The drain's deadline (a child of the server), made by the first drain.
    QTimer *drainDeadline = nullptr;
    // How long each preamble step may take.
    int preambleTimeoutMs = 5000;

    ClientLimits limits;
    // Listen with SO_REUSEPORT (read when listening starts).
    bool reusePort = false;
    // Every connection starts with a PROXY header (read when a connection is accepted).
    bool proxyProtocol = false;
    // TCP_NODELAY on the sockets accepted (read when a connection is accepted).
    bool noDelay = true;
    // TLS as the host set it up (null: plaintext), with the authorities that client
    // certificates must chain to (none: no client certificate is asked for). The next
    // start applies them.
    QSslConfiguration tls;
    QList<QSslCertificate> clientAuthorities;
    // What the sessions of the current listen use; null while serving plaintext.
    QSslConfiguration listeningTls;

    // I/O threads for the next start (0: every socket on the server's thread), the threads
    // of the current one, and the bytes a client may have waiting for the server's thread
    // before its I/O thread stops reading it.
    int ioThreads = defaultIoThreads();
    std::unique_ptr<IoThreadPool> ioPool;
    // Runs the I/O threads' calls to the remote clients here, on the server's thread: made with the
    // first pool, watched by the server.
    std::shared_ptr<Mailbox> hostMailbox;
    const std::shared_ptr<std::atomic<qint64>> readAheadLimit =
            std::make_shared<std::atomic<qint64>>(4 * 1024 * 1024);
    // The bytes per second read from each client at most (0: no bound), shared with every
    // connection, on whichever thread, which reads it as it reads.
    const std::shared_ptr<std::atomic<qint64>> readRateLimit =
            std::make_shared<std::atomic<qint64>>(0);
    // Without I/O threads: re-enables accepting once the accept rate allows another
    // connection (a child of the server, made when first needed).
    QTimer *acceptRateTimer = nullptr;
    // Tells apart remote clients on one descriptor: descriptors are closed, and reused, on the
    // I/O threads.
    int nextRemoteSerial = 1;
    // The clients whose connections live on the I/O threads, owned here until each has ended;
    // those ended wait in releasedClients for a later pass of the loop. Where every client
    // reports.
    QHash<const Client *, std::shared_ptr<RemoteClient>> remoteClients;
    std::vector<std::shared_ptr<RemoteClient>> releasedClients;
    std::unique_ptr<ClientWiring> wiring;
    static constexpr int kMaxIoThreads = 256;
    // How long an I/O thread that ran out of work looks for more before it sleeps, for the
    // threads of the next start (0: it sleeps at once). The default covers, at the 99th
    // percentile on the VMs measured, both gaps of a request and its answer: the host
    // thread's answer (a wake-up and a short run, about 50 µs) and a client's next request
    // after an answer (about 60 µs); see bench/PROFILE.md.
    int ioSpinMicroseconds = kDefaultIoSpinMicroseconds;
    static constexpr int kDefaultIoSpinMicroseconds = 100;
    static constexpr int kMaxIoSpinMicroseconds = 1000;

    // Listening on a local (Unix-domain) socket: the socket file of the current listen (its
    // descriptor is the QTcpServer's), the address its clients show ("/path" or "@name";
    // empty while not listening locally) and the count their keys are numbered by, from 1
    // per start, shared with the I/O threads that accept.
    PosixSocket::LocalListener localListener;
    QString localAddress;
    std::shared_ptr<std::atomic<int>> localClientCount;
    // The socket file's permissions for the next start, and the peers' user ids let in
    // (empty: everyone who can open the file).
    int localSocketMode = 0660;
    QList<qint64> allowedUids;

    // CORVANE_IO_THREADS in the environment, or 0.
    static int defaultIoThreads();
};

// The state of a live server. Every server has one from its constructor to its destructor.
ServerState &serverState(const QNetTcpServer *server);

// Called only by QNetTcpServer's constructor and destructor.
void createServerState(const QNetTcpServer *server);
void destroyServerState(const QNetTcpServer *server);

#endif // SERVERSTATE_H
