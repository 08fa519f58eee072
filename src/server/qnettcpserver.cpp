#include "server/qnettcpserver.h"

#include "base/logcategories.h"
#include "base/mailbox.h"
#include "base/posixsocket.h"
#include "base/qtcompat.h"
#include "server/acceptgate.h"
#include "server/clientwiring.h"
#include "server/hostpath.h"
#include "server/ioacceptor.h"
#include "server/metricsfigures.h"
#include "server/serverstate.h"
#include "session/clientsession.h"
#include "session/sessioneventdispatcher.h"
#include "session/tlssetup.h"

#include <QtCore/QDebug>
#include <QtCore/QPointer>
#include <QtCore/QSocketNotifier>
#include <QtCore/QTimer>
#include <QtCore/QVector>

#include <functional>
#include <utility>

namespace {
const QString kType = QStringLiteral("type");
const QString kServer = QStringLiteral("server");
const QString kClient = QStringLiteral("client");
const QString kServerAddress = QStringLiteral("server_address");
const QString kServerPort = QStringLiteral("server_port");
const QString kServerState = QStringLiteral("server_state");
const QString kClientAddress = QStringLiteral("client_address");
const QString kClientPort = QStringLiteral("client_port");
const QString kClientName = QStringLiteral("client_name");
const QString kClientState = QStringLiteral("client_state");
const QString kClientCertificate = QStringLiteral("client_certificate");
const QString kOpenSuccess = QStringLiteral("is Open success ");
const QString kCloseListen = QStringLiteral("close listen ");
const QString kConnect = QStringLiteral("connect");
const QString kDisconnect = QStringLiteral("Disconnect");
// The address that OpenServer() takes as a local socket's: a path, or "@" and an abstract name.
constexpr char kLocalPrefix[] = "unix:";

// What clientDisconnected() gives as the reason, for each way a client's connection ends.
QString reasonText(ClientEndReason reason)
{
    switch (reason) {
    case ClientEndReason::ClientClosed:
        return QStringLiteral("client closed");
    case ClientEndReason::ClientError:
        return QStringLiteral("client error");
    case ClientEndReason::HostClosed:
        return QStringLiteral("host closed");
    case ClientEndReason::ServerClosed:
        return QStringLiteral("server closed");
    case ClientEndReason::WriteLimit:
        return QStringLiteral("write limit");
    case ClientEndReason::IdleTimeout:
        return QStringLiteral("idle timeout");
    case ClientEndReason::MessageSizeLimit:
        return QStringLiteral("message size limit");
    case ClientEndReason::BadMessageHeader:
        return QStringLiteral("bad message header");
    }
    return QString();
}

static_assert(int(ClientEndReason::BadMessageHeader) + 1 == ServerState::Statistics::kEndReasons,
              "every reason has its count");

// How long each client left at a drain's deadline gets to close its side.
constexpr int kDrainStragglerMs = 1000;
// How long accepting stays paused after the system refused a descriptor.
constexpr int kAcceptRetryMs = 100;
// How many connections are accepted before the event loop gets its turn again. Each one
// costs the host's thread a client now (and without I/O threads a thread start) and a
// shutdown soon after, so a pass with a batch of eight stays well under a millisecond: the
// bytes of clients already connected are seen between two batches even while the backlog
// never empties.
constexpr int kAcceptBatch = 8;
// A descriptor on its way to the server's thread: closed if the call that carries it is
// dropped (the server stopped meanwhile).
struct CarriedDescriptor
{
    CarriedDescriptor(int carried, std::shared_ptr<AcceptGate> countedBy)
        : descriptor(carried), gate(std::move(countedBy))
    {
    }
    ~CarriedDescriptor()
    {
        if (descriptor < 0)
            return;
        PosixSocket::closeIfOpen(descriptor);
        gate->cancel(false);
    }
    Q_DISABLE_COPY(CarriedDescriptor)
    int take() { return std::exchange(descriptor, -1); }
    int descriptor;
    const std::shared_ptr<AcceptGate> gate;
};
} // namespace

QNetTcpServer::QNetTcpServer(QObject *parent) : QTcpServer(parent)
{
    createServerState(this);
    ServerState &state = serverState(this);
    state.deletionHold->watch(this);
    state.registry.publishTo(state.acceptGate.get());
    connect(&state.limits, &ClientLimits::idleCheckDue, this, &QNetTcpServer::dropIdleClients);
}

QNetTcpServer::~QNetTcpServer()
{
    ServerState &state = serverState(this);
    stopAccepting();
    closeListener();
    // Nothing runs between these quits and waits, so every thread is asked first and
    // they all leave their empty loops side by side; each wait stays bounded.
    // Sessions that are still closing have left the registry; their threads are asked
    // too (one started after its session had shut down has not been asked yet), so that
    // their destructors, which run with the QObject base, find them ended.
    const auto children = findChildren<ClientSession *>(QString(), Qt::FindDirectChildrenOnly);
    for (ClientSession *session : children) {
        session->quit();
        // A host that deletes the library object from one of its receivers has this
        // session's code (and its socket's) on the stack below the receiver: the session
        // goes once that has returned, and speaks to no server meanwhile.
        if (session->deletionHold().isHolding())
            session->detach();
    }
    for (ClientSession *session : children) {
        if (!session->deletionHold().isHolding())
            session->wait(50);
    }
    // A remote client still in use below a receiver goes once that has returned; every one
    // ends its worker, and takes no more of its reports.
    ClientWiring::detachRemoteClients(this);
    // The I/O threads end their workers; their calls to the remote clients here go nowhere.
    state.ioPool.reset();
    if (state.hostMailbox)
        state.hostMailbox->close();
    destroyServerState(this);
}

bool QNetTcpServer::startServer(const QHostAddress &address, quint16 port)
{
    ServerState &state = serverState(this);
    // A start during a drain ends the drain as a stop would, then starts afresh.
    if (state.draining) {
        const QPointer<QNetTcpServer> alive(this);
        stopServer();
        if (!alive)
            return false;
    }
    const bool wasListening = isListening();
    QString backlogError;
    // QTcpServer cannot set SO_REUSEPORT before it binds: such a socket is made here and
    // handed over. While listening, listen() is left to fail as it always has.
    if (state.reusePort && !isListening()) {
        QString error;
        const int listening = PosixSocket::listenSharingPort(address, port, &error);
        if (listening >= 0 && !setSocketDescriptor(listening)) {
            error = errorString();
            PosixSocket::closeIfOpen(listening);
        }
        if (!isListening()) {
            warnStartFailed(error);
            return false;
        }
    } else if (!CorvaneCompat::listenWithLargeBacklog(this, address, port, &backlogError)) {
        warnStartFailed(errorString());
        return false;
    }
    return finishStart(address.toString(), port, wasListening, backlogError);
}

bool QNetTcpServer::startLocal(const QString &address, int port)
{
    ServerState &state = serverState(this);
    const QString name = address.mid(int(qstrlen(kLocalPrefix)));
    // Neither has a meaning on a local socket; a host that asked for one is told, rather
    // than served without it.
    if (port != 0) {
        warnStartFailed(QStringLiteral("a local socket has no port (0), not %1").arg(port));
        return false;
    }
    if (state.proxyProtocol) {
        warnStartFailed(QStringLiteral("the PROXY protocol is not used on a local socket"));
        return false;
    }
    if (!state.tls.isNull()) {
        warnStartFailed(QStringLiteral("TLS is not used on a local socket"));
        return false;
    }
    if (isListening()) {
        warnStartFailed(QStringLiteral("already listening on %1").arg(m_serverAddress));
        return false;
    }
    QString error;
    const PosixSocket::LocalListener listener =
            PosixSocket::listenLocal(name, state.localSocketMode, &error);
    if (listener.descriptor < 0) {
        warnStartFailed(error);
        return false;
    }
    if (!setSocketDescriptor(listener.descriptor)) {
        error = errorString();
        PosixSocket::removeSocketFile(listener);
        PosixSocket::closeIfOpen(listener.descriptor);
        warnStartFailed(error);
        return false;
    }
    state.localListener = listener;
    state.localAddress = name;
    state.localClientCount = std::make_shared<std::atomic<int>>(0);
    return finishStart(address, 0, false, QString());
}

bool QNetTcpServer::finishStart(const QString &address, quint16 port, bool wasListening,
                                const QString &backlogError)
{
    ServerState &state = serverState(this);
    // The I/O threads of this start; the clients of an earlier one (a drain's) keep theirs.
    if (state.registry.connectionCount() == 0
        && (!state.ioPool || state.ioPool->count() != state.ioThreads
            || state.ioPool->spinMicroseconds() != state.ioSpinMicroseconds)) {
        if (!endIoThreads())
            return true;
        state.ioPool.reset(state.ioThreads > 0
                                   ? new IoThreadPool(state.ioThreads, IoThreadPool::kStopWaitMs,
                                                      state.ioSpinMicroseconds)
                                   : nullptr);
        state.acceptGate->setRegistered(state.registry.connectionCount());
    }
    if (state.ioPool && !state.hostMailbox) {
        state.hostMailbox = std::make_shared<Mailbox>();
        state.hostMailbox->attach(this);
    }

    state.listeningTls = state.tls.isNull()
            ? QSslConfiguration()
            : TlsSetup::serverConfiguration(state.tls, state.clientAuthorities);
    // Once the threads and the set-up of the connections are there: with I/O threads, they
    // accept.
    startAccepting();
    m_serverAddress = address;
    m_serverPort = port;
    if (!backlogError.isEmpty()
        && !warn("Could not raise the listen backlog. Error: ", backlogError))
        return true;
    if (!HostPath::report(state, [&] { emit sgConnect(serverMap(kOpenSuccess)); }))
        return true;
    qCDebug(lcCorvaneServer) << "Server started. Listening to port " << port;
    if (!wasListening
        && !HostPath::report(state, [&] { emit state.events.listeningChanged(true); }))
        return true;
    reportAccepting();
    return true;
}

// QHostAddress also takes inet_aton's shorthands ("0", "127.1", "010.0.0.1" in octal) and
// surrounding blanks; an IPv4 text counts as numeric only in the dotted-quad form, so that
// "0" never turns into every interface.
static bool parseNumericAddress(const QString &text, QHostAddress *address)
{
    if (!address->setAddress(text))
        return false;
    return address->protocol() != QAbstractSocket::IPv4Protocol || PosixSocket::isDottedQuad(text);
}

bool QNetTcpServer::startServer(const QString &address, int port)
{
    // Even a start that fails ends a drain.
    if (serverState(this).draining) {
        const QPointer<QNetTcpServer> alive(this);
        stopServer();
        if (!alive)
            return false;
    }
    if (address.startsWith(QLatin1String(kLocalPrefix)))
        return startLocal(address, port);
    QHostAddress hostAddress;
    if (!address.isEmpty() && !parseNumericAddress(address, &hostAddress)) {
        warnStartFailed(QStringLiteral("%1 is not a numeric IP address").arg(address));
        return false;
    }
    if (port < 0 || port > 65535) {
        warnStartFailed(QStringLiteral("the port %1 is out of range").arg(port));
        return false;
    }
    return startServer(hostAddress, quint16(port));
}

void QNetTcpServer::stopServer()
{
    ServerState &state = serverState(this);
    const bool wasListening = isListening();
    // A stop during a drain drops the clients left and reports the one "close listen ".
    const bool wasDraining = std::exchange(state.draining, false);
    if (state.drainDeadline)
        state.drainDeadline->stop();
    // A dropped session asks its thread to quit after its last report without waiting, so
    // the threads end side by side and this function's end waits for them. A host receiver
    // that runs an event loop may have the finished ones deleted meanwhile, hence the guards.
    QVector<QPointer<ClientSession>> dropped;
    // Each drop reports to the host; a receiver that runs an event loop may let new
    // clients in meanwhile, and another pass drops those.
    for (QVector<ClientRef> clients = state.registry.snapshot(); !clients.isEmpty();
         clients = state.registry.snapshot()) {
        dropped.reserve(dropped.size() + clients.size());
        const bool alive = state.registry.dropEach(clients, [&](Client *session) {
            if (auto *own = dynamic_cast<ClientSession *>(session))
                dropped.append(own);
            session->setEndReason(ClientEndReason::ServerClosed);
            return HostPath::report(state, [session] { session->endNow(); });
        });
        if (!alive)
            return;
    }
    for (const QPointer<ClientSession> &session : std::as_const(dropped)) {
        if (session)
            session->wait(50);
    }
    // Connections not yet announced go without a report.
    for (Client *session : state.registry.takePreambles())
        session->discard();
    stopAccepting();
    closeListener();
    // Every worker has been told to end; each thread ends them all and stops. The calls to the
    // remote clients here have no one left to reach.
    if (state.hostMailbox)
        std::exchange(state.hostMailbox, nullptr)->close();
    if (!endIoThreads())
        return;
    if (!HostPath::report(state, [&] { emit sgConnect(serverMap(kCloseListen)); }))
        return;
    if (wasListening
        && !HostPath::report(state, [&] { emit state.events.listeningChanged(false); }))
        return;
    if (!reportAccepting())
        return;
    if (wasDraining)
        HostPath::report(state, [&] { emit state.events.drainingChanged(false); });
}

void QNetTcpServer::sendToAll(QByteArray data)
{
    writeToEach(serverState(this).registry.snapshot(),
                [&](const Client *) -> const QByteArray & { return data; });
}

void QNetTcpServer::writeToEach(const QVector<ClientRef> &clients,
                                const std::function<const QByteArray &(const Client *)> &bytesFor)
{
    ServerState &state = serverState(this);
    QVector<ClientRef> overLimit;
    for (const ClientRef &client : clients) {
        // A flush may meet a reset that the kernel already holds, and that client's drop
        // reports to the host, who may do anything: each client is found again first.
        // A client being ended in order takes nothing more.
        if (!state.registry.isConnected(client) || client.client->isFinishing())
            continue;
        client.client->write(bytesFor(client.client));
        if (!state.limits.hasWriteLimit())
            continue;
        bool over = false;
        if (!HostPath::report(state, [&] { over = state.limits.exceedsWriteLimit(client.client); }))
            return;
        if (over)
            overLimit.append(client);
    }
    // Dropped once every client has its bytes.
    dropForLimit(overLimit, "Dropped a client over the write limit: ", ClientEndReason::WriteLimit);
}

void QNetTcpServer::sendToClient(QString key, QByteArray data)
{
    ServerState &state = serverState(this);
    Client *session = state.registry.find(key);
    if (!session || session->isFinishing())
        return;
    session->write(data);
    if (!state.limits.hasWriteLimit())
        return;
    const ClientRef client = state.registry.refOf(session);
    bool over = false;
    if (HostPath::report(state, [&] { over = state.limits.exceedsWriteLimit(session); }) && over)
        dropForLimit({ client },
                     "Dropped a client over the write limit: ", ClientEndReason::WriteLimit);
}

bool QNetTcpServer::closeClient(const QString &key)
{
    Client *session = serverState(this).registry.find(key);
    if (!session)
        return false;
    // Like any disconnect, the drop only asks the session's thread to quit: its finished()
    // deletes the session, and the owner thread does not wait for it.
    session->setEndReason(ClientEndReason::HostClosed);
    session->endNow();
    return true;
}

void QNetTcpServer::dropForLimit(const QVector<ClientRef> &clients, const char *literal,
                                 ClientEndReason reason)
{
    ServerState &state = serverState(this);
    state.registry.dropEach(clients, [&](Client *session) {
        const ClientRef client = state.registry.refOf(session);
        const HostPath::Reach reach =
                HostPath::report(state, client, [&] { logWarning(literal, client.key); });
        if (!reach.server)
            return false;
        // The warning's receivers may have dropped it already, or let another client take
        // its place: only the client warned about goes, as closeClient() drops it.
        if (!reach.client)
            return true;
        ++state.statistics.dropped;
        client.client->setEndReason(reason);
        return HostPath::report(state, [&] { client.client->endNow(); });
    });
}

void QNetTcpServer::dropIdleClients()
{
    ServerState &state = serverState(this);
    QVector<ClientRef> idle;
    for (const ClientRef &client : state.registry.snapshot()) {
        // A paused client does not time out, and one being ended in order has its own
        // deadline.
        if (client.client->isReceiving() && !client.client->isFinishing()
            && state.limits.isIdle(client.client->silentMs()))
            idle.append(client);
    }
    dropForLimit(idle, "Dropped an idle client: ", ClientEndReason::IdleTimeout);
}

bool QNetTcpServer::useTls(const QString &certificateFile, const QString &privateKeyFile)
{
    QString error;
    const QSslConfiguration configuration =
            TlsSetup::fromPemFiles(certificateFile, privateKeyFile, &error);
    if (configuration.isNull()) {
        warn("Could not use TLS. Error: ", error);
        return false;
    }
    serverState(this).tls = configuration;
    renewListeningTls();
    return true;
}

void QNetTcpServer::setSslConfiguration(const QSslConfiguration &configuration)
{
    // A null configuration turns TLS off again.
    if (!configuration.isNull()) {
        const QString error = TlsSetup::unusableReason(configuration);
        if (!error.isEmpty()) {
            warn("Could not use TLS. Error: ", error);
            return;
        }
    }
    serverState(this).tls = configuration;
    renewListeningTls();
}

bool QNetTcpServer::requireClientCertificates(const QString &caFile)
{
    QString error;
    const QList<QSslCertificate> authorities = TlsSetup::authoritiesFromPemFile(caFile, &error);
    if (authorities.isEmpty()) {
        warn("Could not require client certificates. Error: ", error);
        return false;
    }
    serverState(this).clientAuthorities = authorities;
    renewListeningTls();
    return true;
}

void QNetTcpServer::renewListeningTls()
{
    // Connected clients keep what they were served with. A plaintext listener stays one,
    // and a TLS one stays TLS until the next start.
    ServerState &state = serverState(this);
    if (isListening() && !state.listeningTls.isNull() && !state.tls.isNull()) {
        state.listeningTls = TlsSetup::serverConfiguration(state.tls, state.clientAuthorities);
        settingsChanged();
    }
}

void QNetTcpServer::settingsChanged()
{
    ServerState &state = serverState(this);
    state.acceptGate->setMaxClients(state.limits.maxClients());
    if (!state.ioAcceptors.empty())
        ClientWiring::publishSetup(this);
}

bool QNetTcpServer::usesTls() const
{
    return !serverState(this).tls.isNull();
}

void QNetTcpServer::dataReceived(QString, QByteArray) { }

QString QNetTcpServer::listeningAddress() const
{
    return isListening() ? m_serverAddress : QString();
}

int QNetTcpServer::listeningPort() const
{
    // The bound port, which differs from m_serverPort when the system picked it. A local
    // socket has none (Qt reads its path as if it were an IP address and port).
    return isListening() && serverState(this).localAddress.isEmpty() ? int(serverPort()) : 0;
}

int QNetTcpServer::clientCount() const
{
    return serverState(this).registry.clientCount();
}

QStringList QNetTcpServer::clientKeys() const
{
    return serverState(this).registry.keys();
}

qint64 QNetTcpServer::pendingBytes(const QString &key) const
{
    const Client *session = serverState(this).registry.find(key);
    return session ? session->bytesToWrite() : -1;
}

bool QNetTcpServer::setFraming(const QVariantMap &settings)
{
    ServerState &state = serverState(this);
    QString error;
    if (!MessageFraming::fromMap(settings, &state.framing, &error)) {
        warn("Could not use the framing. Error: ", error);
        return false;
    }
    ++state.framingGeneration;
    return true;
}

QVariantMap QNetTcpServer::framing() const
{
    return serverState(this).framing.toMap();
}

bool QNetTcpServer::sendMessageToAll(const QByteArray &message)
{
    // Framed once for each framing the clients were announced with; nothing is written to
    // anyone when one of them refuses the message.
    ServerState &state = serverState(this);
    const QVector<ClientRef> clients = state.registry.snapshot();
    QHash<int, QByteArray> frames;
    for (const ClientRef &client : clients) {
        const int tag = client.client->framingTag();
        if (frames.contains(tag))
            continue;
        QByteArray frame;
        QString error;
        if (!client.client->framing().encode(message, &frame, &error)) {
            warn("Could not send a message. Error: ", error);
            return false;
        }
        frames.insert(tag, frame);
    }
    writeToEach(clients, [&](const Client *session) -> const QByteArray & {
        return *frames.constFind(session->framingTag());
    });
    return true;
}

bool QNetTcpServer::sendMessageToClient(const QString &key, const QByteArray &message)
{
    Client *session = serverState(this).registry.find(key);
    if (!session)
        return false;
    QByteArray frame;
    QString error;
    if (!session->framing().encode(message, &frame, &error)) {
        warn("Could not send a message. Error: ", error);
        return false;
    }
    sendToClient(key, frame);
    return true;
}

bool QNetTcpServer::disconnectClient(const QString &key, int timeoutMs)
{
    Client *session = serverState(this).registry.find(key);
    if (!session)
        return false;
    // A client already being ended keeps its deadline. In TLS mode the end may be reported
    // before this returns, and nothing here touches the session after it.
    session->finish(timeoutMs);
    return true;
}

void QNetTcpServer::drain(int timeoutMs)
{
    ServerState &state = serverState(this);
    if (state.draining)
        return;
    // Nothing to drain from: the stop's own report, at once.
    if (!isListening()) {
        stopServer();
        return;
    }
    // The port is free for a successor at once. Connections the kernel handed over already and
    // still in their preamble (a PROXY header, a TLS handshake) finish it and are served as
    // the clients connected are: closing them would lose clients a successor never sees.
    stopAccepting();
    closeListener();
    state.draining = true;
    if (!state.drainDeadline) {
        state.drainDeadline = new QTimer(this);
        state.drainDeadline->setSingleShot(true);
        state.drainDeadline->setTimerType(Qt::PreciseTimer);
        connect(state.drainDeadline, &QTimer::timeout, this, &QNetTcpServer::endDrainStragglers);
    }
    state.drainDeadline->start(qMax(timeoutMs, 0));
    if (!HostPath::report(state, [&] { emit state.events.listeningChanged(false); })
        || !reportAccepting())
        return;
    // A receiver may have ended the drain already (a stop, a start).
    if (!state.draining
        || !HostPath::report(state, [&] { emit state.events.drainingChanged(true); }))
        return;
    finishDrainIfEmpty();
}

bool QNetTcpServer::finishDrainIfEmpty()
{
    ServerState &state = serverState(this);
    // Counted until each client's "Disconnect" has been reported; a connection an I/O thread
    // took before the drain is on its way.
    if (!state.draining || state.registry.connectionCount() > 0 || state.acceptGate->inFlight() > 0)
        return true;
    state.draining = false;
    state.drainDeadline->stop();
    return HostPath::report(state, [&] { emit sgConnect(serverMap(kCloseListen)); })
            && HostPath::report(state, [&] { emit state.events.drainingChanged(false); });
}

void QNetTcpServer::endDrainStragglers()
{
    ServerState &state = serverState(this);
    // Connections still in their preamble at the deadline go without a report, as at a stop.
    for (Client *session : state.registry.takePreambles())
        session->discard();
    const bool alive = state.registry.dropEach(state.registry.snapshot(), [&](Client *session) {
        // A receiver may have ended the drain (a stop, a start).
        if (!state.draining)
            return false;
        session->setEndReason(ClientEndReason::ServerClosed);
        return HostPath::report(state, [&] { session->finish(kDrainStragglerMs); });
    });
    if (alive)
        finishDrainIfEmpty();
}

bool QNetTcpServer::isDraining() const
{
    return serverState(this).draining;
}

void QNetTcpServer::setAccepting(bool on)
{
    ServerState &state = serverState(this);
    state.acceptPaused = !on;
    if (state.acceptNotifier)
        state.acceptNotifier->setEnabled(on);
    if (state.ioAcceptors.empty()) {
        reportAccepting();
        return;
    }
    // Off for every I/O thread before this returns: what one of them takes meanwhile the
    // gate holds, as the backlog would.
    state.acceptGate->setAccepting(on);
    const std::vector<IoAcceptor *> acceptors = state.ioAcceptors;
    state.ioPool->runOnEach([&acceptors, on](int index) {
        if (IoAcceptor *acceptor = acceptors[size_t(index)])
            acceptor->setWatching(on);
    });
    if (!reportAccepting() || !on)
        return;
    // Taken as the backlog's would be after the resume. A receiver may pause again (the rest
    // wait on), or stop or delete the server (they go with it).
    std::vector<AcceptGate::Held> held = state.acceptGate->takeHeld();
    const std::shared_ptr<AcceptGate> gate = state.acceptGate;
    for (size_t i = 0; i < held.size(); ++i) {
        if (!HostPath::report(state, [&] {
                takeConnection(held[i].descriptor, held[i].peer, held[i].peerPort);
            })) {
            held.erase(held.begin(), held.begin() + qsizetype(i) + 1);
            for (const AcceptGate::Held &left : held)
                PosixSocket::closeIfOpen(left.descriptor);
            return;
        }
        if (!isAccepting()) {
            held.erase(held.begin(), held.begin() + qsizetype(i) + 1);
            if (!state.ioAcceptors.empty()) {
                gate->holdAgain(std::move(held));
                return;
            }
            for (const AcceptGate::Held &left : held)
                PosixSocket::closeIfOpen(left.descriptor);
            return;
        }
    }
}

bool QNetTcpServer::isAccepting() const
{
    return isListening() && !serverState(this).acceptPaused;
}

bool QNetTcpServer::reportAccepting()
{
    ServerState &state = serverState(this);
    const bool accepting = isAccepting();
    if (accepting == state.acceptingReported)
        return true;
    state.acceptingReported = accepting;
    return HostPath::report(state, [&] { emit state.events.acceptingChanged(accepting); });
}

bool QNetTcpServer::setReceiving(const QString &key, bool on)
{
    Client *session = serverState(this).registry.find(key);
    if (!session)
        return false;
    session->setReceiving(on);
    return true;
}

QVariantMap QNetTcpServer::clientInfo(const QString &key) const
{
    QVariantMap info;
    Client *session = serverState(this).registry.find(key);
    if (!session)
        return info;
    info.insert(QStringLiteral("key"), key);
    info.insert(QStringLiteral("address"), session->peerAddress());
    info.insert(QStringLiteral("port"), int(session->peerPort()));
    info.insert(QStringLiteral("connected_at"), session->connectedAt());
    info.insert(QStringLiteral("bytes_received"), session->bytesReceived());
    info.insert(QStringLiteral("bytes_sent"), session->bytesSent());
    info.insert(QStringLiteral("pending_bytes"), session->bytesToWrite());
    info.insert(QStringLiteral("idle_ms"), session->silentMs());
    info.insert(QStringLiteral("rtt_us"), session->roundTripMicroseconds());
    info.insert(QStringLiteral("tls"), session->usesTls());
    info.insert(QStringLiteral("closing"), session->isFinishing());
    if (session->usesTls()) {
        info.insert(QStringLiteral("tls_protocol"), session->tlsProtocol());
        info.insert(QStringLiteral("tls_cipher"), session->tlsCipher());
    }
    if (session->hasClientCertificate())
        info.insert(kClientCertificate, session->clientCertificate());
    const PosixSocket::PeerCredentials &peer = session->peerCredentials();
    if (peer.known) {
        info.insert(QStringLiteral("pid"), int(peer.pid));
        info.insert(QStringLiteral("uid"), int(peer.uid));
        info.insert(QStringLiteral("gid"), int(peer.gid));
    }
    info.insert(QStringLiteral("messages_received"), session->messagesReceived());
    info.insert(QStringLiteral("receiving"), session->isReceiving());
    info.insert(QStringLiteral("rate_limited"), session->isRateLimited());
    return info;
}

QVariantMap QNetTcpServer::statistics() const
{
    const ServerState &state = serverState(this);
    const qint64 bytesSent = state.statistics.bytesSentToGone + state.registry.bytesSent();
    const qint64 bytesReceived =
            state.statistics.bytesReceivedFromGone + state.registry.bytesReceived();
    QVariantMap map;
    map.insert(QStringLiteral("clients"), state.registry.clientCount());
    map.insert(QStringLiteral("peak_clients"), state.statistics.peakClients);
    map.insert(QStringLiteral("accepted"), state.statistics.accepted);
    map.insert(QStringLiteral("refused"), state.statistics.refused);
    map.insert(QStringLiteral("dropped"), state.statistics.dropped);
    map.insert(QStringLiteral("bytes_received"), bytesReceived);
    map.insert(QStringLiteral("bytes_sent"), bytesSent);
    return map;
}

void QNetTcpServer::dataReceived(int descriptor, QByteArray data)
{
    const Client *session = serverState(this).registry.atDescriptor(descriptor);
    deliver(serverState(this), session ? session->key() : QString(), data);
}

void QNetTcpServer::slotDisconnected(int descriptor)
{
    ServerState &state = serverState(this);
    if (const Client *session = state.registry.atDescriptor(descriptor))
        clientLeft(session);
}

void QNetTcpServer::slotDisconnected(QString key)
{
    if (Client *session = serverState(this).registry.find(key))
        reportGone(session);
}

void QNetTcpServer::deliver(ServerState &state, const QString &key, const QByteArray &data)
{
    // The key is the sender's as it was when the block came: a receiver of the first
    // signal may drop the client.
    ++state.statistics.delivered;
    if (state.deliverToHost) {
        state.deliverToHost(key, data);
        return;
    }
    if (HostPath::report(state, [&] { emit sgRecvData(data); }))
        HostPath::report(state, [&] { emit sgRecvDataFrom(key, data); });
}

void QNetTcpServer::reportGone(Client *session)
{
    // Each client is reported once, from its own identity.
    ServerState &state = serverState(this);
    const quint64 number = state.registry.refOf(session).number;
    if (!state.registry.forget(session))
        return;
    const QString key = session->key();
    const ClientEndReason ending = session->endReason();
    const QString reason = reasonText(ending);
    ++state.statistics.goneByReason[size_t(ending)];
    // Both receivers still find the host's data for the client; it goes once they are done.
    state.clientData.beginGone(key, number);
    if (!HostPath::report(state, [&] { emit sgConnect(clientMap(session, kDisconnect)); })
        || !HostPath::report(state, [&] { emit state.events.clientDisconnected(key, reason); }))
        return;
    state.clientData.endGone(number);
    if (reportClientsChanged())
        finishDrainIfEmpty();
}

bool QNetTcpServer::reportClientsChanged()
{
    ServerState &state = serverState(this);
    const int count = state.registry.clientCount();
    return HostPath::report(state, [&] { emit state.events.clientCountChanged(count); })
            && HostPath::report(state, [&] { emit state.events.clientKeysChanged(); });
}

void QNetTcpServer::clientLeft(const Client *session)
{
    // Its bytes still waiting are lost with the abort that follows.
    ServerState &state = serverState(this);
    const qint64 sent = session->bytesSent();
    if (state.registry.leave(session)) {
        state.statistics.bytesSentToGone += sent;
        state.statistics.bytesReceivedFromGone += session->bytesReceived();
    }
}

void QNetTcpServer::startAccepting()
{
    // Connections are taken here rather than by QTcpServer, whose socket engine keeps the
    // first accept error it meets for good: after an ordinary "nothing waiting" it would
    // take running out of descriptors for the same, and spin. Taking them here also gives
    // each its peer as accept() saw it, which a client that already reset still has.
    pauseAccepting();
    ServerState &state = serverState(this);
    delete std::exchange(state.acceptNotifier, nullptr);
    state.acceptFailing = false;
    if (state.ioPool) {
        startIoAccepting();
        return;
    }
    state.acceptNotifier = new QSocketNotifier(socketDescriptor(), QSocketNotifier::Read, this);
    // Made enabled; said again so that its first call is made now rather than once the
    // process runs out of descriptors (UndefinedBehaviorSanitizer needs descriptors to check a
    // type the first time, and would misreport the call then).
    state.acceptNotifier->setEnabled(true);
    // A start while paused listens, and the connections wait in the backlog.
    if (state.acceptPaused)
        state.acceptNotifier->setEnabled(false);
    state.acceptFailing = false;
    connect(state.acceptNotifier, &QSocketNotifier::activated, this,
            &QNetTcpServer::acceptConnections);
}

void QNetTcpServer::startIoAccepting()
{
    ServerState &state = serverState(this);
    ClientWiring::publishSetup(this);
    state.acceptGate->setMaxClients(state.limits.maxClients());
    state.acceptGate->setAccepting(!state.acceptPaused);
    const int listening = int(socketDescriptor());
    const std::shared_ptr<AcceptGate> gate = state.acceptGate;
    const int count = state.ioPool->count();
    // The server's mailbox lives as long as these: the acceptors go before it closes.
    const std::shared_ptr<Mailbox> host = state.hostMailbox;
    std::vector<IoAcceptor::Calls> calls(static_cast<size_t>(count));
    std::vector<IoThreadPool::Placement> places(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        const IoThreadPool::Placement here = state.ioPool->placement(i);
        places[size_t(i)] = here;
        IoAcceptor::Calls &call = calls[size_t(i)];
        call.serve = [gate, here](int descriptor, const QHostAddress &peer, quint16 peerPort) {
            ClientWiring::serveAccepted(gate, here, descriptor, peer, peerPort);
        };
        // The server's thread reports the refusal and closes the descriptor, in that order as
        // when it accepts itself: a client that sees its connection closed finds the refusal
        // counted and warned about.
        call.refuse = [gate, host, server = this](int descriptor, bool warnNow, int maxClients) {
            const auto carried = std::make_shared<CarriedDescriptor>(descriptor, gate);
            host->post([server, carried, warnNow, maxClients] {
                serverState(server).acceptGate->refusalTaken();
                server->refuseAtLimit(carried->take(), warnNow, maxClients);
            });
        };
        // Called once descriptors have run out: it copies no shared pointer, whose first use
        // of a type UndefinedBehaviorSanitizer could not check then (see startAccepting()).
        call.warnFailure = [hostMailbox = host.get(), server = this](const QString &error) {
            hostMailbox->post([server, error] {
                server->warn("Could not accept a connection. Error: ", error);
            });
        };
        call.warnRate = [hostMailbox = host.get(), server = this](int perSecond) {
            hostMailbox->post([server, perSecond] { server->warnAcceptRate(perSecond); });
        };
    }
    std::vector<IoAcceptor *> acceptors(static_cast<size_t>(count), nullptr);
    // Made on each thread, each before this returns.
    state.ioPool->runOnEach([&](int index) {
        acceptors[size_t(index)] = new IoAcceptor(listening, gate, calls[size_t(index)],
                                                  *places[size_t(index)].context);
    });
    // Posted from the server's thread only, ahead of the call that destroys the acceptors.
    std::vector<std::shared_ptr<Mailbox>> mailboxes;
    for (const IoThreadPool::Placement &here : places)
        mailboxes.push_back(here.mailbox);
    gate->setWake([acceptors, mailboxes] {
        for (size_t i = 0; i < acceptors.size(); ++i) {
            if (IoAcceptor *acceptor = acceptors[i])
                mailboxes[i]->post([acceptor] { acceptor->setWatching(true); });
        }
    });
    state.ioAcceptors = std::move(acceptors);
}

void QNetTcpServer::stopAccepting()
{
    ServerState &state = serverState(this);
    delete std::exchange(state.acceptNotifier, nullptr);
    state.acceptGate->setAccepting(false);
    // Every I/O thread lets go of the listening descriptor before it is closed, and before
    // another listener may take its number.
    if (!state.ioAcceptors.empty()) {
        state.acceptGate->setWake(nullptr);
        const std::vector<IoAcceptor *> acceptors = std::exchange(state.ioAcceptors, {});
        state.ioPool->runOnEach([&acceptors](int index) { delete acceptors[size_t(index)]; });
        // Nothing accepts with it any more; it holds the server's mailbox.
        state.acceptGate->setSetup(nullptr);
    }
    // Taken while accepting went off: they go as the backlog's connections do.
    for (const AcceptGate::Held &held : state.acceptGate->takeHeld())
        PosixSocket::closeIfOpen(held.descriptor);
}

void QNetTcpServer::closeListener()
{
    ServerState &state = serverState(this);
    close();
    // The socket file goes with the listener, so that the next start, this object's or
    // another server's, finds the path free rather than stale.
    PosixSocket::removeSocketFile(std::exchange(state.localListener, {}));
    state.localAddress.clear();
    state.localClientCount.reset();
}

void QNetTcpServer::acceptConnections()
{
    ServerState &state = serverState(this);
    QSocketNotifier *const notifier = state.acceptNotifier;
    const QPointer<QObject> notifierAlive(notifier);
    for (int taken = 0; taken < kAcceptBatch; ++taken) {
        int waitMs = 0;
        int ticket = -1;
        if (!state.acceptGate->takeAcceptToken(&waitMs, &ticket)) {
            waitForAcceptRate(waitMs);
            return;
        }
        const PosixSocket::Accepted accepted = PosixSocket::accept(int(socketDescriptor()));
        if (accepted.failure != PosixSocket::AcceptFailure::None)
            state.acceptGate->returnAcceptToken(
                    ticket, accepted.failure == PosixSocket::AcceptFailure::NoneWaiting);
        switch (accepted.failure) {
        case PosixSocket::AcceptFailure::None:
            state.acceptFailing = false;
            if (!HostPath::report(state, [&] {
                    takeConnection(accepted.descriptor, accepted.peer, accepted.peerPort);
                }))
                return;
            // A receiver may have stopped (or restarted) the server, or paused accepting.
            if (!notifierAlive || state.acceptNotifier != notifier || !notifier->isEnabled())
                return;
            break;
        case PosixSocket::AcceptFailure::NoneWaiting:
            state.acceptFailing = false;
            return;
        case PosixSocket::AcceptFailure::Dropped:
            break;
        case PosixSocket::AcceptFailure::OutOfResources:
        case PosixSocket::AcceptFailure::Other:
            // The connection stays in the backlog; accepting pauses a while, then tries
            // again, warning once until a connection can be taken.
            notifier->setEnabled(false);
            // A pause meanwhile holds: resumeAccepting() enables it again.
            QTimer::singleShot(kAcceptRetryMs, notifier, [this, notifier] {
                if (!serverState(this).acceptPaused)
                    notifier->setEnabled(true);
            });
            if (!std::exchange(state.acceptFailing, true))
                warn("Could not accept a connection. Error: ", accepted.error);
            return;
        }
    }
    // The rest wait for the next pass of the event loop: the notifier fires again.
}

void QNetTcpServer::waitForAcceptRate(int waitMs)
{
    ServerState &state = serverState(this);
    // With nothing waiting, the next connection wakes the notifier as any does.
    const AcceptGate::RateWait wait = state.acceptGate->waitForRate(int(socketDescriptor()));
    if (wait == AcceptGate::RateWait::None)
        return;
    // The connections wait in the backlog; accepting, as the host sees it, goes on.
    state.acceptNotifier->setEnabled(false);
    if (!state.acceptRateTimer) {
        state.acceptRateTimer = new QTimer(this);
        state.acceptRateTimer->setSingleShot(true);
        state.acceptRateTimer->setTimerType(Qt::PreciseTimer);
        connect(state.acceptRateTimer, &QTimer::timeout, this, [this] {
            // The host's pause wins; a stop has taken the notifier.
            ServerState &now = serverState(this);
            if (now.acceptNotifier && !now.acceptPaused)
                now.acceptNotifier->setEnabled(true);
        });
    }
    if (!state.acceptRateTimer->isActive())
        state.acceptRateTimer->start(waitMs);
    if (wait == AcceptGate::RateWait::WaitAndWarn)
        warnAcceptRate(state.acceptGate->acceptRate());
}

void QNetTcpServer::warnAcceptRate(int perSecond)
{
    warn("Accepting at the rate limit: ", QStringLiteral("%1 per second").arg(perSecond));
}

void QNetTcpServer::incomingConnection(qintptr socketDescriptor)
{
    // For a descriptor handed in directly: its peer is whatever its socket can tell.
    takeConnection(int(socketDescriptor), QHostAddress(), 0, true);
}

void QNetTcpServer::takeConnection(int descriptor, const QHostAddress &peer, quint16 peerPort,
                                   bool handedIn)
{
    ServerState &state = serverState(this);
    // At the limit a connection is closed as it comes: no session, no thread, no map. With
    // I/O threads the gate judges, as it does for the connections they take.
    if (state.ioPool) {
        int maxClients = 0;
        const AcceptGate::Admission admission = state.acceptGate->admitHere(&maxClients);
        if (admission != AcceptGate::Admission::Admit) {
            refuseAtLimit(descriptor, admission == AcceptGate::Admission::RefuseAndWarn,
                          maxClients);
            return;
        }
    } else {
        const ClientLimits::Admission admission =
                state.limits.admit(state.registry.connectionCount());
        if (admission != ClientLimits::Admission::Admit) {
            refuseAtLimit(descriptor, admission == ClientLimits::Admission::RefuseAndWarn,
                          state.limits.maxClients());
            return;
        }
    }

    ClientWiring::wire(this, descriptor, peer, peerPort, handedIn);
}

void QNetTcpServer::refuseAtLimit(int descriptor, bool warnNow, int maxClients)
{
    ++serverState(this).statistics.refused;
    PosixSocket::closeIfOpen(descriptor);
    if (warnNow)
        warn("Refusing connections at the client limit: ", QString::number(maxClients));
}

void QNetTcpServer::announce(Client *session)
{
    ServerState &state = serverState(this);
    const QString address = session->peerAddress();
    const ClientLimits::Admission admission =
            state.limits.admitFrom(address, state.registry.clientsFrom(address));
    if (admission != ClientLimits::Admission::Admit) {
        state.registry.forget(session);
        ++state.statistics.refused;
        session->discard();
        if (admission == ClientLimits::Admission::RefuseAndWarn
            && !warn("Refusing connections from an address at its limit: ", address))
            return;
        // A drain may have waited for this connection alone.
        finishDrainIfEmpty();
        return;
    }
    const PosixSocket::PeerCredentials &peer = session->peerCredentials();
    if (peer.known && !state.allowedUids.isEmpty() && !state.allowedUids.contains(peer.uid)) {
        // Closed as a connection refused at a limit is: the host never sees it as a client.
        const QString key = session->key();
        state.registry.forget(session);
        ++state.statistics.refused;
        session->discard();
        if (warn("Dropped a connection before it was announced: ",
                 QStringLiteral("%1: uid %2 is not allowed").arg(key).arg(peer.uid)))
            finishDrainIfEmpty();
        return;
    }
    if (!state.registry.announce(session)) {
        // Two clients never share a key: what the host sends to one would reach the other.
        // The client that has the key keeps it.
        const QString key = session->key();
        ++state.statistics.refused;
        session->discard();
        if (warn("Dropped a connection before it was announced: ",
                 key + QLatin1String(": the client key is already in use")))
            finishDrainIfEmpty();
        return;
    }
    session->setFraming(state.framing, state.framingGeneration);
    ++state.statistics.accepted;
    state.statistics.peakClients = qMax(state.statistics.peakClients, state.registry.clientCount());
    session->markAnnounced();
    const QString key = session->key();
    if (!HostPath::report(state, [&] { emit sgConnect(clientMap(session, kConnect)); })
        || !HostPath::report(state, [&] { emit state.events.clientConnected(key); }))
        return;
    if (!reportClientsChanged())
        return;

    session->startServing();
}

bool QNetTcpServer::endIoThreads()
{
    ServerState &state = serverState(this);
    const std::unique_ptr<IoThreadPool> pool = std::move(state.ioPool);
    const int late = pool ? pool->stop() : 0;
    for (int i = 0; i < late; ++i) {
        const bool alive = HostPath::report(state, [&] {
            qCWarning(lcCorvaneServer).noquote() << IoThreadPool::kLateThreadWarning;
            emit sgWarning(QString::fromLatin1(IoThreadPool::kLateThreadWarning));
        });
        if (!alive)
            return false;
    }
    return true;
}

bool QNetTcpServer::warn(const char *literal, const QString &text)
{
    return HostPath::report(serverState(this), [&] { logWarning(literal, text); });
}

void QNetTcpServer::logWarning(const char *literal, const QString &text)
{
    QString line;
    QDebug(&line) << literal << text;
    line.chop(1); // the blank a debug stream leaves after its last item
    qCWarning(lcCorvaneServer).noquote() << line;
    emit sgWarning(line);
}

void QNetTcpServer::warnStartFailed(const QString &error)
{
    warn("Could not start server. Error: ", error);
}

QVariantMap QNetTcpServer::serverMap(const QString &state) const
{
    QVariantMap map;
    map.insert(kType, kServer);
    map.insert(kServerAddress, m_serverAddress);
    map.insert(kServerPort, int(m_serverPort));
    map.insert(kServerState, state);
    return map;
}

QVariantMap QNetTcpServer::clientMap(const Client *session, const QString &state)
{
    QVariantMap map;
    map.insert(kType, kClient);
    map.insert(kClientAddress, session->peerAddress());
    map.insert(kClientPort, int(session->peerPort()));
    map.insert(kClientName, session->peerName());
    map.insert(kClientState, state);
    if (session->hasClientCertificate())
        map.insert(kClientCertificate, session->clientCertificate());
    return map;
}

bool QNetTcpServer::setClientData(const QString &key, const QVariant &data)
{
    ServerState &state = serverState(this);
    return state.clientData.set(state.registry, key, data);
}

QVariant QNetTcpServer::clientData(const QString &key) const
{
    const ServerState &state = serverState(this);
    return state.clientData.value(state.registry, key);
}

QString QNetTcpServer::metricsText() const
{
    // The same figures as statistics(), so that a scrape and a read of the property agree.
    const ServerState &state = serverState(this);
    const QVariantMap counts = statistics();
    MetricsFigures figures;
    figures.clients = counts.value(QStringLiteral("clients")).toLongLong();
    figures.peakClients = counts.value(QStringLiteral("peak_clients")).toLongLong();
    figures.accepted = counts.value(QStringLiteral("accepted")).toLongLong();
    figures.refused = counts.value(QStringLiteral("refused")).toLongLong();
    figures.bytesReceived = counts.value(QStringLiteral("bytes_received")).toLongLong();
    figures.bytesSent = counts.value(QStringLiteral("bytes_sent")).toLongLong();
    figures.messagesReceived = state.statistics.delivered;
    for (const ClientRef &client : state.registry.snapshot())
        figures.pendingBytes += client.client->bytesToWrite();
    figures.listening = isListening();
    figures.ioThreads = state.ioPool ? state.ioPool->count() : 0;
    for (int i = 0; i < ServerState::Statistics::kEndReasons; ++i)
        figures.goneByReason.append(
                { reasonText(ClientEndReason(i)), state.statistics.goneByReason[size_t(i)] });
    return figures.toText(state.metricsLabel);
}
