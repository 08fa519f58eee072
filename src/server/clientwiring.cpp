#include "server/clientwiring.h"

#include "base/logcategories.h"
#include "base/mailbox.h"
#include "base/posixsocket.h"
#include "server/acceptgate.h"
#include "server/qnettcpserver.h"
#include "server/serverstate.h"
#include "session/clientsession.h"
#include "session/proxypreamble.h"
#include "session/sessionlink.h"
#include "session/tlssetup.h"

#include <QtCore/QDebug>
#include <QtNetwork/QTcpSocket>

#include <climits>
#include <memory>
#include <utility>

namespace {
// What a session is set up with once its descriptor is adopted, on whichever thread it lives.
struct SessionSetup
{
    QHostAddress peer;
    quint16 peerPort = 0;
    bool keepAlive = false;
    bool noDelay = true;
    bool proxyProtocol = false;
    // Null for plaintext.
    QSslConfiguration tls;
};

bool prepare(ClientSession *session, const SessionSetup &setup)
{
    if (!session->isAdopted())
        return false;
    // A socket whose peer has already reset cannot name it any more; accept() still could.
    if (session->peerPort() == 0 && session->peerAddress().isEmpty() && setup.peerPort != 0)
        session->setPeer(setup.peer.toString(), setup.peerPort);
    if (setup.keepAlive)
        session->socket()->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    if (setup.noDelay)
        session->socket()->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // The PROXY header comes in plaintext before the TLS handshake, on the same connection.
    if (setup.proxyProtocol)
        session->addPreamble(new ProxyPreamble);
    if (!setup.tls.isNull())
        session->addPreamble(new TlsSetup(setup.tls));
    return true;
}

void startWorker(int descriptor, bool tls, const SessionSetup &setup,
                 const std::shared_ptr<SessionLink> &link, int timeoutMs, QObject *context,
                 std::atomic<int> *load)
{
    // On the I/O thread: the worker lives here, under the thread's context, until it ends.
    auto *worker = new ClientSession(descriptor, context, tls, true);
    QObject::connect(worker, &QObject::destroyed, [load] { load->fetch_sub(1); });
    if (!prepare(worker, setup)) {
        link->toHandle(
                { SessionLink::Event::Kind::AdoptionFailed, {}, worker->adoptionError(), 0, -1 });
        delete worker;
        return;
    }
    // A handle dropped before its worker was made (a stop) leaves nothing to serve.
    if (!worker->serveThrough(link)) {
        delete worker;
        return;
    }
    worker->startPreamble(timeoutMs);
}
// The call that takes a worker's connection to the server's thread. Dropped unrun (the server
// stopped, its calls with it), it ends the worker that no handle will come for, and the
// admission no longer counts.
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
        link->toWorker([](ClientSession &worker) { worker.discard(); });
        gate->cancel();
    }
};
} // namespace

// A handle on the server's thread for the worker at the link's other end.
ClientSession *ClientWiring::makeHandle(QNetTcpServer *server,
                                        const std::shared_ptr<SessionLink> &link, int descriptor)
{
    ServerState &state = serverState(server);
    const bool tls = !state.listeningTls.isNull();
    auto *session = new ClientSession(link, descriptor, state.nextHandleSerial, server, tls);
    state.nextHandleSerial = state.nextHandleSerial == INT_MAX ? 1 : state.nextHandleSerial + 1;
    QObject::connect(session, &ClientSession::adoptionFailed, session,
                     [server, session](const QString &error) {
                         serverState(server).registry.forget(session);
                         // A drain may have waited for this connection alone.
                         if (server->warn("Could not adopt a connection. Error: ", error))
                             server->finishDrainIfEmpty();
                     });
    QObject::connect(session, &ClientSession::writeLimitExceeded, session, [server, session] {
        server->dropForLimit(
                { { session->key(), session } },
                "Dropped a client over the write limit: ", ClientEndReason::WriteLimit);
    });
    return session;
}

// Wires the session's reports to the server and registers it; a session with its own socket
// starts its preamble.
void ClientWiring::wireReports(QNetTcpServer *server, ClientSession *session)
{
    ServerState &state = serverState(server);
    session->deletionHold().setOuter(state.deletionHold);
    // Blocks and messages come through a function, with no signal per block. Every
    // connection takes the session as its context and names it: the server is no receiver
    // of a session's signals, so nothing asks sender(), which walks every connection made
    // to its receiver. A session outliving the server is cut off from all of these first
    // (see the destructor).
    session->setDelivery([server, session, own = &state](const QByteArray &data) {
        server->deliver(*own, session->key(), data);
    });
    QObject::connect(session, &ClientSession::disconnected, session,
                     [server, session](int) { server->clientLeft(session); });
    QObject::connect(session, &ClientSession::disconnectedTg, session,
                     [server, session](const QString &) { server->reportGone(session); });
    QObject::connect(session, &ClientSession::messageFault, session,
                     [server, session](ClientEndReason reason) {
                         server->dropForLimit(
                                 { { session->key(), session } },
                                 reason == ClientEndReason::MessageSizeLimit
                                         ? "Dropped a client over the message size limit: "
                                         : "Dropped a client with a bad message header: ",
                                 reason);
                     });
    QObject::connect(
            session, &ClientSession::incompleteMessage, session, [server, session](qint64 bytes) {
                server->warn("Discarded an incomplete message: ",
                             QStringLiteral("%1: %2 bytes").arg(session->key()).arg(bytes));
            });
    // A connection with a preamble (a PROXY header, say) is announced only once that is
    // done; without one, ready() comes before startPreamble() returns.
    QObject::connect(session, &ClientSession::ready, session,
                     [server, session] { server->announce(session); });
    QObject::connect(session, &ClientSession::preambleFailed, session,
                     [server, session](const QString &reason) {
                         ServerState &own = serverState(server);
                         own.registry.forget(session);
                         ++own.statistics.refused;
                         // A drain may have waited for this connection alone.
                         if (server->warn("Dropped a connection before it was announced: ",
                                          session->key() + QLatin1String(": ") + reason))
                             server->finishDrainIfEmpty();
                     });
    state.registry.admit(session);
    if (!session->isHandle())
        session->startPreamble(state.preambleTimeoutMs);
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
    ClientSession *session = nullptr;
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
        // The worker is made on an I/O thread; the handle stands for it here.
        const IoThreadPool::Placement placement = state.ioPool->leastLoaded();
        auto link = std::make_shared<SessionLink>(state.hostMailbox, placement.mailbox,
                                                  state.readAheadLimit,
                                                  state.limits.sharedWriteLimit());
        session = makeHandle(server, link, descriptor);
        const int timeoutMs = state.preambleTimeoutMs;
        placement.mailbox->post([descriptor, tls, setup, link, timeoutMs, placement] {
            startWorker(descriptor, tls, setup, link, timeoutMs, *placement.context,
                        placement.load);
        });
    } else {
        session = new ClientSession(descriptor, server, tls);
        if (!prepare(session, setup)) {
            // No client to announce: the session has closed the descriptor if it was open.
            const QString error = session->adoptionError();
            delete session;
            server->warn("Could not adopt a connection. Error: ", error);
            return;
        }
        QObject::connect(session, &QThread::finished, session, &QObject::deleteLater);
    }
    wireReports(server, session);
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
    const bool tls = !setup.tls.isNull();
    auto link = std::make_shared<SessionLink>(connection->hostMailbox, here.mailbox,
                                              connection->readAheadLimit, connection->writeLimit);
    // Counted as leastLoaded() counts a placement; the worker's end counts it off.
    here.load->fetch_add(1, std::memory_order_relaxed);
    startWorker(descriptor, tls, setup, link, connection->preambleTimeoutMs, *here.context,
                here.load);
    std::shared_ptr<Adoption> adoption(new Adoption{ gate, std::move(link) });
    connection->hostMailbox->post(
            [server = connection->server, adoption, descriptor, peer, peerPort] {
                adoption->taken = true;
                adoption->gate->land();
                adoptRemote(server, adoption->link, descriptor, peer, peerPort);
            });
}

void ClientWiring::adoptRemote(QNetTcpServer *server, const std::shared_ptr<SessionLink> &link,
                               int descriptor, const QHostAddress &peer, quint16 peerPort)
{
    // The handle learns the peer from its worker, once the preamble has said who it is.
    Q_UNUSED(peer)
    Q_UNUSED(peerPort)
    qCDebug(lcCorvaneServer) << descriptor << " connecting ...";
    wireReports(server, makeHandle(server, link, descriptor));
}
