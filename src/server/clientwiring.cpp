#include "server/clientwiring.h"

#include "base/logcategories.h"
#include "base/mailbox.h"
#include "base/posixsocket.h"
#include "server/acceptgate.h"
#include "server/qnettcpserver.h"
#include "server/serverstate.h"
#include "session/clientevents.h"
#include "session/clientsession.h"
#include "session/connection.h"
#include "session/linkworker.h"
#include "session/proxypreamble.h"
#include "session/remoteclient.h"
#include "session/sessionlink.h"
#include "session/tlssetup.h"

#include <QtCore/QDebug>
#include <QtNetwork/QTcpSocket>

#include <climits>
#include <memory>
#include <utility>

namespace {
// What a connection is set up with once its descriptor is adopted, on whichever thread it lives.
struct SessionSetup
{
    QHostAddress peer;
    quint16 peerPort = 0;
    bool keepAlive = false;
    bool noDelay = true;
    bool proxyProtocol = false;
    // Null for plaintext.
    QSslConfiguration tls;
    // A local client's key and address (empty for TCP).
    QString localKey;
    QString localAddress;
    std::shared_ptr<const std::atomic<qint64>> readRateLimit;
};

// The next local client's key, counted across the threads that take connections.
QString nextLocalKey(std::atomic<int> &count)
{
    return QLatin1String("unix-")
            + QString::number(count.fetch_add(1, std::memory_order_relaxed) + 1);
}

bool prepare(Connection &connection, const SessionSetup &setup)
{
    if (!connection.isAdopted())
        return false;
    // No TCP options for a local socket, and no preamble: a start refuses PROXY and TLS there.
    if (!setup.localKey.isEmpty()) {
        connection.setLocalPeer(setup.localKey, setup.localAddress);
        return true;
    }
    // A socket whose peer has already reset cannot name it any more; accept() still could.
    if (connection.peerPort() == 0 && connection.peerAddress().isEmpty() && setup.peerPort != 0)
        connection.setPeer(setup.peer.toString(), setup.peerPort);
    if (setup.keepAlive)
        connection.socket()->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    if (setup.noDelay)
        connection.socket()->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // The PROXY header comes in plaintext before the TLS handshake, on the same connection.
    if (setup.proxyProtocol)
        connection.addPreamble(new ProxyPreamble);
    if (!setup.tls.isNull())
        connection.addPreamble(new TlsSetup(setup.tls));
    connection.setReadRateLimit(setup.readRateLimit);
    return true;
}

void startWorker(int descriptor, bool tls, const SessionSetup &setup,
                 const std::shared_ptr<SessionLink> &link, int timeoutMs, QObject *context,
                 std::atomic<int> *load)
{
    // On the I/O thread: the worker lives here, under the thread's context, until it ends.
    auto *worker = new LinkWorker(descriptor, tls, link, load, context);
    if (!prepare(worker->connection(), setup)) {
        link->toHandle({ SessionLink::Event::Kind::AdoptionFailed,
                         {},
                         worker->connection().adoptionError(),
                         0,
                         -1 });
        delete worker;
        return;
    }
    // A remote client dropped before its worker was made (a stop) leaves nothing to serve.
    if (!worker->attach()) {
        delete worker;
        return;
    }
    worker->connection().startPreamble(timeoutMs);
}
// The call that takes a worker's connection to the server's thread. Dropped unrun (the server
// stopped, its calls with it), it ends the worker that no remote client will come for, and
// the admission no longer counts.
struct Adoption
{
    std::shared_ptr<AcceptGate> gate;
    std::shared_ptr<SessionLink> link;
    bool taken = false;
    ~Adoption()
    {
        if (taken)
            return;
        link->detachHandle();
        link->toWorker([](LinkWorker &worker) { worker.discard(); });
        gate->cancel();
    }
};
} // namespace

ClientWiring::ClientWiring(QNetTcpServer *server, ServerState &state)
    : m_server(server), m_state(state)
{
}

void ClientWiring::clientReady(Client *client)
{
    m_server->announce(client);
}

void ClientWiring::clientPreambleFailed(Client *client, const QString &reason)
{
    ServerState &state = m_state;
    state.registry.forget(client);
    ++state.statistics.refused;
    // A drain may have waited for this connection alone.
    if (m_server->warn("Dropped a connection before it was announced: ",
                       client->key() + QLatin1String(": ") + reason))
        m_server->finishDrainIfEmpty();
}

void ClientWiring::clientAdoptionFailed(Client *client, const QString &error)
{
    m_state.registry.forget(client);
    // A drain may have waited for this connection alone.
    if (m_server->warn("Could not adopt a connection. Error: ", error))
        m_server->finishDrainIfEmpty();
}

void ClientWiring::clientReceived(Client *client, const QByteArray &data)
{
    m_server->deliver(m_state, client->key(), data);
}

void ClientWiring::clientFault(Client *client, ClientEndReason reason)
{
    const char *literal = reason == ClientEndReason::WriteLimit
            ? "Dropped a client over the write limit: "
            : reason == ClientEndReason::MessageSizeLimit
            ? "Dropped a client over the message size limit: "
            : "Dropped a client with a bad message header: ";
    m_server->dropForLimit({ m_state.registry.refOf(client) }, literal, reason);
}

void ClientWiring::clientIncompleteMessage(Client *client, qint64 bytes)
{
    m_server->warn("Discarded an incomplete message: ",
                   QStringLiteral("%1: %2 bytes").arg(client->key()).arg(bytes));
}

void ClientWiring::clientLeft(Client *client)
{
    m_server->clientLeft(client);
}

void ClientWiring::clientGone(Client *client)
{
    m_server->reportGone(client);
}

void ClientWiring::clientReleased(Client *client)
{
    // Freed on a later pass of the loop: the server's code that reached it may still be
    // on the stack.
    ServerState &state = m_state;
    std::shared_ptr<RemoteClient> released = state.remoteClients.take(client);
    if (!released)
        return;
    state.releasedClients.push_back(std::move(released));
    if (state.releasedClients.size() == 1)
        QMetaObject::invokeMethod(
                m_server, [server = m_server] { serverState(server).releasedClients.clear(); },
                Qt::QueuedConnection);
}

ClientWiring &ClientWiring::of(QNetTcpServer *server)
{
    ServerState &state = serverState(server);
    if (!state.wiring)
        state.wiring.reset(new ClientWiring(server, state));
    return *state.wiring;
}

void ClientWiring::detachRemoteClients(QNetTcpServer *server)
{
    ServerState &state = serverState(server);
    const auto remote = std::exchange(state.remoteClients, {});
    for (const std::shared_ptr<RemoteClient> &client : remote)
        client->detach();
    for (const std::shared_ptr<RemoteClient> &client : state.releasedClients)
        client->detach();
}

void ClientWiring::wire(QNetTcpServer *server, int descriptor, const QHostAddress &peer,
                        quint16 peerPort, bool handedIn)
{
    ServerState &state = serverState(server);
    qCDebug(lcCorvaneServer) << descriptor << " connecting ...";

    const bool tls = !state.listeningTls.isNull();
    SessionSetup setup;
    setup.peer = peer;
    setup.peerPort = peerPort;
    setup.keepAlive = state.limits.keepAlive();
    setup.noDelay = state.noDelay;
    setup.proxyProtocol = state.proxyProtocol;
    setup.tls = state.listeningTls;
    if (state.localClientCount && !state.localAddress.isEmpty()) {
        setup.localKey = nextLocalKey(*state.localClientCount);
        setup.localAddress = state.localAddress;
    }
    setup.readRateLimit = state.readRateLimit;
    ClientEvents &reports = of(server);
    if (state.ioPool && handedIn && !PosixSocket::isAdoptable(descriptor)) {
        // Refused here, as without I/O threads: before this returns, with Qt's own text,
        // and never logged as a connected client. Qt takes no descriptor it refuses.
        QTcpSocket refusing;
        refusing.setSocketDescriptor(qintptr(descriptor));
        PosixSocket::closeIfOpen(descriptor);
        server->warn("Could not adopt a connection. Error: ", refusing.errorString());
        return;
    }
    if (state.ioPool) {
        // The worker is made on an I/O thread; the remote client stands for it here.
        const IoThreadPool::Placement placement = state.ioPool->leastLoaded();
        auto link = std::make_shared<SessionLink>(state.hostMailbox, placement.mailbox,
                                                  state.readAheadLimit,
                                                  state.limits.sharedWriteLimit());
        addRemote(server, link, descriptor);
        const int timeoutMs = state.preambleTimeoutMs;
        placement.mailbox->post([descriptor, tls, setup, link, timeoutMs, placement] {
            startWorker(descriptor, tls, setup, link, timeoutMs, *placement.context,
                        placement.load);
        });
        return;
    }

    auto *session = new ClientSession(descriptor, server, tls);
    if (!prepare(session->connection(), setup)) {
        // No client to announce: the session has closed the descriptor if it was open.
        const QString error = session->adoptionError();
        delete session;
        server->warn("Could not adopt a connection. Error: ", error);
        return;
    }
    QObject::connect(session, &QThread::finished, session, &QObject::deleteLater);
    session->deletionHold().setOuter(state.deletionHold);
    // Blocks and messages come through a function, with no signal per block. Every
    // connection takes the session as its context: the server is no receiver of a session's
    // signals, so nothing asks sender(), which walks every connection made to its receiver.
    // A session outliving the server is cut off from all of these first (see the
    // destructor).
    ClientEvents *to = &reports;
    session->setDelivery(
            [to, session](const QByteArray &data) { to->clientReceived(session, data); });
    QObject::connect(session, &ClientSession::disconnected, session,
                     [to, session](int) { to->clientLeft(session); });
    QObject::connect(session, &ClientSession::disconnectedTg, session,
                     [to, session](const QString &) { to->clientGone(session); });
    QObject::connect(session, &ClientSession::messageFault, session,
                     [to, session](ClientEndReason reason) { to->clientFault(session, reason); });
    QObject::connect(session, &ClientSession::incompleteMessage, session,
                     [to, session](qint64 bytes) { to->clientIncompleteMessage(session, bytes); });
    // A connection with a preamble (a PROXY header, say) is announced only once that is
    // done; without one, ready() comes before startPreamble() returns.
    QObject::connect(session, &ClientSession::ready, session,
                     [to, session] { to->clientReady(session); });
    QObject::connect(
            session, &ClientSession::preambleFailed, session,
            [to, session](const QString &reason) { to->clientPreambleFailed(session, reason); });
    state.registry.admit(session);
    session->startPreamble(state.preambleTimeoutMs);
}

void ClientWiring::addRemote(QNetTcpServer *server, const std::shared_ptr<SessionLink> &link,
                             int descriptor)
{
    ServerState &state = serverState(server);
    auto client = std::make_shared<RemoteClient>(link, descriptor, state.nextRemoteSerial,
                                                 !state.listeningTls.isNull(), &of(server));
    state.nextRemoteSerial = state.nextRemoteSerial == INT_MAX ? 1 : state.nextRemoteSerial + 1;
    state.remoteClients.insert(client.get(), client);
    state.registry.admit(client.get());
}

void ClientWiring::publishSetup(QNetTcpServer *server)
{
    ServerState &state = serverState(server);
    auto setup = std::make_shared<ConnectionSetup>();
    setup->server = server;
    setup->keepAlive = state.limits.keepAlive();
    setup->noDelay = state.noDelay;
    setup->proxyProtocol = state.proxyProtocol;
    setup->tls = state.listeningTls;
    setup->preambleTimeoutMs = state.preambleTimeoutMs;
    setup->hostMailbox = state.hostMailbox;
    setup->readAheadLimit = state.readAheadLimit;
    setup->writeLimit = state.limits.sharedWriteLimit();
    if (!state.localAddress.isEmpty()) {
        setup->localAddress = state.localAddress;
        setup->localClientCount = state.localClientCount;
    }
    setup->readRateLimit = state.readRateLimit;
    state.acceptGate->setSetup(std::move(setup));
}

void ClientWiring::serveAccepted(const std::shared_ptr<AcceptGate> &gate,
                                 const IoThreadPool::Placement &here, int descriptor,
                                 const QHostAddress &peer, quint16 peerPort)
{
    const std::shared_ptr<const ConnectionSetup> connection = gate->setup();
    SessionSetup setup;
    setup.peer = peer;
    setup.peerPort = peerPort;
    setup.keepAlive = connection->keepAlive;
    setup.noDelay = connection->noDelay;
    setup.proxyProtocol = connection->proxyProtocol;
    setup.tls = connection->tls;
    if (connection->localClientCount) {
        setup.localKey = nextLocalKey(*connection->localClientCount);
        setup.localAddress = connection->localAddress;
    }
    setup.readRateLimit = connection->readRateLimit;
    const bool tls = !setup.tls.isNull();
    auto link = std::make_shared<SessionLink>(connection->hostMailbox, here.mailbox,
                                              connection->readAheadLimit, connection->writeLimit);
    // Counted as leastLoaded() counts a placement; the worker's end counts it off.
    here.load->fetch_add(1, std::memory_order_relaxed);
    startWorker(descriptor, tls, setup, link, connection->preambleTimeoutMs, *here.context,
                here.load);
    std::shared_ptr<Adoption> adoption(new Adoption{ gate, std::move(link) });
    connection->hostMailbox->post([server = connection->server, adoption, descriptor] {
        adoption->taken = true;
        adoption->gate->land();
        adoptRemote(server, adoption->link, descriptor);
    });
}

void ClientWiring::adoptRemote(QNetTcpServer *server, const std::shared_ptr<SessionLink> &link,
                               int descriptor)
{
    // The remote client learns the peer from its worker, once the preamble has said who it is.
    qCDebug(lcCorvaneServer) << descriptor << " connecting ...";
    addRemote(server, link, descriptor);
}
