#include "server/qnettcpserver.h"

#include "session/clientsession.h"
#include "base/posixsocket.h"
#include "session/proxypreamble.h"
#include "base/qtcompat.h"
#include "server/serverstate.h"
#include "session/sessioneventdispatcher.h"
#include "session/tlssetup.h"

#include <QtCore/QDebug>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtCore/QVector>
#include <QtNetwork/QTcpSocket>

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

// How long accepting stays paused after the system refused a descriptor.
constexpr int kAcceptRetryMs = 100;
// How many connections are accepted before the event loop gets its turn again. Each one
// costs the host's thread a session and a thread start now and a shutdown soon after, so a
// pass with a batch of eight stays well under a millisecond: the bytes of clients already
// connected are seen between two batches even while the backlog never empties.
constexpr int kAcceptBatch = 8;
// A session's thread only runs an empty event loop; Qt's default would reserve 8 MiB
// of address space per client, and glibc caches only a few such stacks for reuse.
constexpr uint kSessionStackSize = 128 * 1024;

void adoptRenewedListener(QNetTcpServer *server, int listening);

// Resumes accepting a while after a refusal. Qt's socket engine keeps the first error it
// meets for good, so on the old engine every "no more connections waiting" would read
// as the same failure again, and accepting would pause with a warning after every
// batch. A new engine on the same listening socket starts clean; the duplicate keeps
// the socket, and the clients waiting in its backlog, open across close(). While not
// even the duplicate can be had, it tries again later.
void renewAccepting(QNetTcpServer *server)
{
    QTimer::singleShot(kAcceptRetryMs, server, [server] {
        if (!server->isListening())
            return;
        const int listening = PosixSocket::duplicate(int(server->socketDescriptor()));
        if (listening < 0) {
            renewAccepting(server);
            return;
        }
        server->close();
        adoptRenewedListener(server, listening);
    });
}

// While Qt refuses the duplicate, the server state keeps it (the port stays bound and its
// backlog waits), warns once and tries again; a stop in the meantime closes it.
void adoptRenewedListener(QNetTcpServer *server, int listening)
{
    int &pending = serverState(server).renewedListener;
    if (server->setSocketDescriptor(listening)) {
        pending = -1;
        return;
    }
    if (pending != listening) {
        server->warn("Could not resume accepting. Error: ", server->errorString());
        pending = listening;
    }
    QTimer::singleShot(kAcceptRetryMs, server, [server, listening] {
        if (serverState(server).renewedListener == listening)
            adoptRenewedListener(server, listening);
    });
}
} // namespace

QNetTcpServer::QNetTcpServer(QObject *parent) : QTcpServer(parent)
{
    createServerState(this);
    serverState(this).deletionHold.watch(this);
    // QTcpServer pauses accepting when accept() fails (for instance when the process is
    // out of descriptors) and nothing would ever resume it.
    connect(this, &QTcpServer::acceptError, this, &QNetTcpServer::resumeAfterAcceptError);
    // One placeholder in the pending queue is enough to end an accept batch.
    setMaxPendingConnections(1);
    connect(&serverState(this).limits, &ClientLimits::idleCheckDue, this,
            &QNetTcpServer::dropIdleClients);
}

QNetTcpServer::~QNetTcpServer()
{
    // Nothing runs between these quits and waits, so every thread is asked first and
    // they all leave their empty loops side by side; each wait stays bounded.
    // Sessions that are still closing have left the registries; their threads are asked
    // too (one started after its session had shut down has not been asked yet), so that
    // their destructors, which run with the QObject base, find them ended.
    const auto children = findChildren<ClientSession *>(QString(), Qt::FindDirectChildrenOnly);
    for (ClientSession *session : children)
        session->quit();
    const auto sessions = m_sessionsByDescriptor;
    for (ClientSession *session : sessions)
        session->wait(50);
    destroyServerState(this);
}

bool QNetTcpServer::startServer(const QHostAddress &address, quint16 port)
{
    const DeletionHold::Frame frame(serverState(this).deletionHold);
    // QTcpServer cannot set SO_REUSEPORT before it binds: such a socket is made here and
    // handed over. While listening, listen() is left to fail as it always has.
    if (serverState(this).reusePort && !isListening()) {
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
    } else if (!CorvaneCompat::listenWithLargeBacklog(this, address, port)) {
        warnStartFailed(errorString());
        return false;
    }

    ServerState &state = serverState(this);
    state.listeningTls = state.tls.isNull()
            ? QSslConfiguration()
            : TlsSetup::serverConfiguration(state.tls, state.clientAuthorities);
    m_serverAddress = address.toString();
    m_serverPort = port;
    emit sgConnect(serverMap(kOpenSuccess));
    qDebug() << "Server started. Listening to port " << port;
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

bool QNetTcpServer::startServer(const QString &address, quint16 port)
{
    QHostAddress hostAddress;
    if (!address.isEmpty() && !parseNumericAddress(address, &hostAddress)) {
        warnStartFailed(QStringLiteral("%1 is not a numeric IP address").arg(address));
        return false;
    }
    return startServer(hostAddress, port);
}

void QNetTcpServer::stopServer()
{
    const DeletionHold::Frame frame(serverState(this).deletionHold);
    // A dropped session asks its thread to quit after its last report without waiting, so
    // the threads end side by side and this loop's end waits for them. A host receiver
    // that runs an event loop may have the finished ones deleted meanwhile, hence the guards.
    QVector<QPointer<ClientSession>> dropped;
    // Each drop changes the live registries (and a host receiver may re-enter), so walk
    // a snapshot and skip any session that has left the registry in the meantime. Every
    // drop removes its entry; a receiver that runs an event loop may let new clients in
    // meanwhile, and another pass drops those.
    while (!m_sessionsByDescriptor.isEmpty()) {
        const auto sessions = m_sessionsByDescriptor;
        dropped.reserve(dropped.size() + sessions.size());
        for (auto it = sessions.cbegin(); it != sessions.cend(); ++it) {
            if (m_sessionsByDescriptor.value(it.key()) == it.value()) {
                dropped.append(it.value());
                it.value()->emitSocketDisconnected();
            }
        }
    }
    for (const QPointer<ClientSession> &session : std::as_const(dropped)) {
        if (session)
            session->wait(50);
    }
    // Connections not yet announced go without a report.
    ServerState &state = serverState(this);
    if (!state.preambles.isEmpty()) {
        const QSet<ClientSession *> preambles = std::exchange(state.preambles, {});
        for (ClientSession *session : preambles)
            session->discard();
    }
    close();
    serverState(this).dropRenewedListener();
    emit sgConnect(serverMap(kCloseListen));
}

void QNetTcpServer::sendToAll(QByteArray data)
{
    const ClientLimits &limits = serverState(this).limits;
    QVector<QPointer<ClientSession>> overLimit;
    for (ClientSession *session : std::as_const(m_sessionsByDescriptor)) {
        session->write(data);
        if (limits.exceedsWriteLimit(session))
            overLimit.append(session);
    }
    if (overLimit.isEmpty())
        return;
    // Dropped once every client has its bytes: a drop changes the registry.
    const DeletionHold::Frame frame(serverState(this).deletionHold);
    for (const QPointer<ClientSession> &session : std::as_const(overLimit))
        dropForLimit(session, "Dropped a client over the write limit: ");
}

void QNetTcpServer::sendToClient(QString key, QByteArray data)
{
    if (ClientSession *session = m_sessionsByKey.value(key)) {
        session->write(data);
        if (serverState(this).limits.exceedsWriteLimit(session)) {
            const DeletionHold::Frame frame(serverState(this).deletionHold);
            dropForLimit(session, "Dropped a client over the write limit: ");
        }
    }
}

bool QNetTcpServer::closeClient(const QString &key)
{
    ClientSession *session = m_sessionsByKey.value(key);
    if (!session)
        return false;
    // Like any disconnect, the drop only asks the session's thread to quit: its finished()
    // deletes the session, and the owner thread does not wait for it.
    session->emitSocketDisconnected();
    return true;
}

void QNetTcpServer::dropForLimit(ClientSession *session, const char *literal)
{
    // A receiver of an earlier drop's reports may have dropped this one already.
    if (!session || !m_unreported.contains(session))
        return;
    warn(literal, session->key());
    // As closeClient() drops it.
    if (m_unreported.contains(session))
        session->emitSocketDisconnected();
}

void QNetTcpServer::dropIdleClients()
{
    const ClientLimits &limits = serverState(this).limits;
    QVector<QPointer<ClientSession>> idle;
    for (ClientSession *session : std::as_const(m_sessionsByDescriptor))
        if (limits.isIdle(session->silentMs()))
            idle.append(session);
    if (idle.isEmpty())
        return;
    const DeletionHold::Frame frame(serverState(this).deletionHold);
    for (const QPointer<ClientSession> &session : std::as_const(idle))
        dropForLimit(session, "Dropped an idle client: ");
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
    return true;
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
    // The bound port, which differs from m_serverPort when the system picked it.
    return isListening() ? int(serverPort()) : 0;
}

int QNetTcpServer::clientCount() const
{
    return m_sessionsByDescriptor.size();
}

QStringList QNetTcpServer::clientKeys() const
{
    QStringList keys;
    keys.reserve(m_sessionsByDescriptor.size());
    for (const ClientSession *session : m_sessionsByDescriptor)
        keys << session->key();
    return keys;
}

qint64 QNetTcpServer::pendingBytes(const QString &key) const
{
    const ClientSession *session = m_sessionsByKey.value(key);
    return session ? session->bytesToWrite() : -1;
}

void QNetTcpServer::dataReceived(int descriptor, QByteArray data)
{
    // A session sends blocks only while its socket is open, and while it is open it is the
    // session registered under its descriptor: the entry goes only when the session reports
    // its disconnect, right before it aborts the socket. The key is taken first, since a
    // receiver of the first signal may drop the client.
    const ClientSession *session = m_sessionsByDescriptor.value(descriptor);
    const QString key = session ? session->key() : QString();
    emit sgRecvData(data);
    emit sgRecvDataFrom(key, data);
}

void QNetTcpServer::slotDisconnected(int descriptor)
{
    // Only the session registered under the descriptor may remove its entry. sender()
    // walks every connection made to this server, so it is asked only when it matters.
    const auto it = m_sessionsByDescriptor.find(descriptor);
    if (it == m_sessionsByDescriptor.end())
        return;
    const auto *reporter = qobject_cast<const ClientSession *>(sender());
    if (!reporter || it.value() == reporter)
        m_sessionsByDescriptor.erase(it);
}

void QNetTcpServer::slotDisconnected(QString key)
{
    // The reporting session is the one that disconnected; a later session under the
    // same key keeps its entry, and each session is reported once, by its own identity.
    // Every key entry names a different unreported session. With as many entries as
    // unreported sessions, each of those is registered under its own key, so a key without
    // an entry belongs to no unreported session and nothing can change, whoever reports
    // it: sender(), which walks every connection made to this server, is not needed.
    if (m_sessionsByKey.size() == m_unreported.size() && !m_sessionsByKey.contains(key))
        return;
    const ClientSession *session = qobject_cast<const ClientSession *>(sender());
    if (!session)
        session = m_sessionsByKey.value(key);
    if (!session)
        return;

    const auto it = m_sessionsByKey.find(key);
    if (it != m_sessionsByKey.end() && it.value() == session)
        m_sessionsByKey.erase(it);
    if (!m_unreported.remove(session))
        return;
    emit sgConnect(clientMap(session, kDisconnect));
}

void QNetTcpServer::incomingConnection(qintptr socketDescriptor)
{
    ServerState &state = serverState(this);
    // At the limit a connection is closed as it comes: no session, no thread, no map.
    const ClientLimits::Admission admission =
            state.limits.admit(m_unreported.size() + state.preambles.size());
    if (admission != ClientLimits::Admission::Admit) {
        PosixSocket::closeIfOpen(int(socketDescriptor));
        if (admission == ClientLimits::Admission::RefuseAndWarn) {
            const DeletionHold::Frame frame(state.deletionHold);
            warn("Refusing connections at the client limit: ",
                 QString::number(state.limits.maxClients()));
        }
        endAcceptBatchIfFull();
        return;
    }

    qDebug() << socketDescriptor << " connecting ...";

    const int descriptor = int(socketDescriptor);
    const bool tls = !state.listeningTls.isNull();
    auto *session = new ClientSession(descriptor, this, tls);
    if (!session->isAdopted()) {
        // No client to announce: the session has closed the descriptor if it was open.
        warn("Could not adopt a connection. Error: ", session->adoptionError());
        delete session;
        endAcceptBatchIfFull();
        return;
    }
    // Receivers of the "connect" map may run an event loop in which the client leaves:
    // the session stays until this function is done with it.
    session->deletionHold().setOuter(&state.deletionHold);
    const DeletionHold::Frame frame(session->deletionHold());
    state.limits.configure(session->socket());
    // The PROXY header comes in plaintext before the TLS handshake, on the same connection.
    if (state.proxyProtocol)
        session->addPreamble(new ProxyPreamble);
    if (tls)
        session->addPreamble(new TlsSetup(state.listeningTls));
    connect(session, &QThread::finished, session, &QObject::deleteLater);
    connect(session, &ClientSession::dataReceived, this,
            QOverload<int, QByteArray>::of(&QNetTcpServer::dataReceived));
    connect(session, &ClientSession::disconnected, this,
            QOverload<int>::of(&QNetTcpServer::slotDisconnected));
    connect(session, &ClientSession::disconnectedTg, this,
            QOverload<QString>::of(&QNetTcpServer::slotDisconnected));

    // A connection with a preamble (a PROXY header, say) is announced only once that is
    // done; without one, ready() comes before startPreamble() returns. The session is the
    // context: the server's own list of senders, which sender() walks on every report,
    // keeps only the three connections above per session.
    connect(session, &ClientSession::ready, session, [this, session] { announce(session); });
    connect(session, &ClientSession::preambleFailed, session,
            [this, session](const QString &reason) {
                serverState(this).preambles.remove(session);
                warn("Dropped a connection before it was announced: ",
                     session->key() + QLatin1String(": ") + reason);
            });
    session->startPreamble(state.preambleTimeoutMs);
    if (!session->isReady() && !session->isClosing())
        state.preambles.insert(session);
    endAcceptBatchIfFull();
}

void QNetTcpServer::endAcceptBatchIfFull()
{
    // QTcpServer goes on accepting until the backlog is empty, and this override never
    // fills its pending queue, so clients that keep arriving would hold the host's thread
    // here for good: no session could close and descriptors would run out. After a batch
    // a placeholder in the pending queue ends the loop; the next pass of the event loop
    // takes it out again, which turns accepting back on.
    if (m_acceptedInPass++ == 0) {
        QTimer::singleShot(0, this, [this] {
            m_acceptedInPass = 0;
            while (hasPendingConnections())
                delete nextPendingConnection();
        });
    }
    if (m_acceptedInPass == kAcceptBatch)
        addPendingConnection(new QTcpSocket(this));
}

void QNetTcpServer::announce(ClientSession *session)
{
    serverState(this).preambles.remove(session);
    m_sessionsByKey.insert(session->key(), session);
    m_sessionsByDescriptor.insert(session->descriptor(), session);
    m_unreported.insert(session);
    emit sgConnect(clientMap(session, kConnect));

    // A dispatcher that only sleeps until it is woken saves each thread the wake-up
    // descriptor and main context of Qt's default one. Given right before start(): a
    // thread deletes its dispatcher when it finishes, but one that never starts would not.
    session->setStackSize(kSessionStackSize);
    session->setEventDispatcher(new SessionEventDispatcher);
    session->start(QThread::InheritPriority);
}

void QNetTcpServer::warn(const char *literal, const QString &text)
{
    QString line;
    QDebug(&line) << literal << text;
    line.chop(1); // the blank a debug stream leaves after its last item
    qWarning().noquote() << line;
    emit sgWarning(line);
}

void QNetTcpServer::warnStartFailed(const QString &error)
{
    warn("Could not start server. Error: ", error);
}

void QNetTcpServer::resumeAfterAcceptError(QAbstractSocket::SocketError)
{
    warn("Could not accept a connection. Error: ", errorString());
    renewAccepting(this);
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

QVariantMap QNetTcpServer::clientMap(const ClientSession *session, const QString &state)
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
