#include "session/clientsession.h"

#include "base/logcategories.h"
#include "base/turnbudget.h"
#include "session/linkworker.h"
#include "session/sessionpreamble.h"

#include <QtCore/QDebug>
#include <QtCore/QMetaMethod>

#include <utility>

ClientSession::ClientSession(int socketDescriptor, QObject *parent, bool tls)
    : QThread(parent),
      m_connection(new Connection(socketDescriptor, this, tls)),
      m_socket(m_connection->socket()),
      m_tls(tls),
      m_descriptor(socketDescriptor)
{
    // The connection's frames hold this session's deletion too.
    m_connection->deletionHold().watch(this);
    m_adopted = m_connection->isAdopted();
    if (!m_adopted)
        return;
    takeIdentity();
    qCDebug(lcCorvaneSession) << m_descriptor << " client connected";
}

ClientSession::ClientSession(std::shared_ptr<SessionLink> link, int socketDescriptor, int serial,
                             QObject *parent, bool tls)
    : QThread(parent),
      m_socket(nullptr),
      m_link(std::move(link)),
      m_tls(tls),
      m_descriptor(socketDescriptor),
      m_serial(serial)
{
    m_deletionHold.watch(this);
    m_adopted = true;
    m_ready = false;
    m_link->attachHandle(this);
    qCDebug(lcCorvaneSession) << m_descriptor << " client connected";
}

ClientSession::~ClientSession()
{
    if (isHandle()) {
        // A handle destroyed with its server ends its worker.
        if (!m_closing)
            m_link->toWorker([](LinkWorker &worker) { worker.close(); });
        m_link->detachHandle();
        return;
    }
    wait(100);
    // Qt aborts the whole process when a running QThread is destroyed. Every path
    // that deletes a session has asked its thread to quit; a thread that started
    // after that request (the shutdown ran before the server started it) is asked
    // again here, and its empty event loop ends at once.
    if (isRunning()) {
        quit();
        wait();
    }
}

QString ClientSession::keyFor(const QString &address, quint16 port)
{
    return QStringLiteral("%1-%2").arg(address, QString::number(port));
}

void ClientSession::takeIdentity()
{
    m_peerName = m_connection->peerName();
    m_peerAddress = m_connection->peerAddress();
    m_peerPort = m_connection->peerPort();
    m_key = m_connection->key();
    m_hasClientCertificate = m_connection->hasClientCertificate();
    m_clientCertificate = m_connection->clientCertificate();
    m_tlsProtocol = m_connection->tlsProtocol();
    m_tlsCipher = m_connection->tlsCipher();
}

void ClientSession::write(const QByteArray &data)
{
    // A client being ended in order gets nothing after what was pending then.
    if (m_finishing || m_closing)
        return;
    if (m_connection) {
        m_connection->write(data);
        return;
    }
    // Past its worker's verdict nothing more is written: it is not pending either.
    if (m_link->overWriteLimit.load(std::memory_order_relaxed))
        return;
    m_bytesQueued += data.size();
    m_link->sendToWorker(data);
}

qint64 ClientSession::bytesToWrite() const
{
    if (m_connection)
        return m_connection->bytesToWrite();
    const ConnectionFigures &figures = m_link->figures();
    return m_bytesQueued - figures.bytesWritten.load(std::memory_order_relaxed)
            - figures.bytesDropped.load(std::memory_order_relaxed);
}

qint64 ClientSession::bytesSent() const
{
    return m_connection ? m_connection->bytesSent() : m_bytesQueued - bytesToWrite();
}

qint64 ClientSession::flushPending()
{
    return m_connection ? m_connection->flushPending() : bytesToWrite();
}

void ClientSession::setEndReason(ClientEndReason reason)
{
    if (m_connection) {
        m_connection->setEndReason(reason);
        return;
    }
    if (!std::exchange(m_endReasonSet, true))
        m_endReason = reason;
}

ClientEndReason ClientSession::endReason() const
{
    return m_connection ? m_connection->endReason() : m_endReason;
}

void ClientSession::emitSocketDisconnected()
{
    // A handle ends at once, as a socket on this thread does; its worker follows. An end the
    // server gives never waits for the messages still to be delivered.
    if (m_connection)
        m_connection->endNow();
    else
        disconnect();
}

void ClientSession::addPreamble(SessionPreamble *step)
{
    m_connection->addPreamble(step);
}

void ClientSession::startPreamble(int timeoutMs)
{
    m_ready = false;
    m_connection->startPreamble(timeoutMs);
}

void ClientSession::setPeer(const QString &address, quint16 port)
{
    m_connection->setPeer(address, port);
    takeIdentity();
}

void ClientSession::connectionReady()
{
    takeIdentity();
    m_ready = true;
    emit ready();
}

void ClientSession::connectionPreambleFailed(const QString &reason)
{
    takeIdentity();
    m_closing = true;
    deleteLater();
    emit preambleFailed(reason);
}

void ClientSession::discard()
{
    if (m_closing)
        return;
    m_closing = true;
    if (m_connection)
        m_connection->discard();
    else {
        m_link->toWorker([](LinkWorker &worker) { worker.discard(); });
        m_link->detachHandle();
    }
    // Its thread was never started.
    deleteLater();
}

void ClientSession::setDelivery(std::function<void(const QByteArray &)> delivery)
{
    m_delivery = std::move(delivery);
}

void ClientSession::connectionReceived(const QByteArray &data)
{
    hand(data);
}

void ClientSession::hand(const QByteArray &data)
{
    // The server's way in costs no signal per block or message; whoever else listens still
    // gets dataReceived().
    if (m_delivery)
        m_delivery(data);
    static const QMetaMethod signal = QMetaMethod::fromSignal(&ClientSession::dataReceived);
    if (isSignalConnected(signal))
        emit dataReceived(m_descriptor, data);
}

void ClientSession::connectionFault(ClientEndReason reason)
{
    emit messageFault(reason);
}

void ClientSession::readyRead()
{
    if (m_connection)
        m_connection->readyRead();
}

void ClientSession::setFraming(const MessageFraming &framing, int tag)
{
    m_framingTag = tag;
    if (m_connection) {
        m_connection->setFraming(framing);
        return;
    }
    // The handle keeps the framing for what the server sends; the worker decodes with it, and
    // reads from now on.
    m_framing = framing;
    if (!m_closing)
        m_link->toWorker([framing](LinkWorker &worker) { worker.setFraming(framing); });
}

const MessageFraming &ClientSession::framing() const
{
    return m_connection ? m_connection->framing() : m_framing;
}

void ClientSession::setReceiving(bool on)
{
    if (m_receiving == on || m_closing)
        return;
    m_receiving = on;
    if (m_connection) {
        m_connection->setReceiving(on);
        return;
    }
    // The silence counts from the resume at once, not once the worker has taken it: the
    // idle check on this thread may run before.
    if (on)
        m_link->figures().touch();
    m_link->toWorker([on](LinkWorker &worker) { worker.setReceiving(on); });
    // What the worker read before the pause is handed over now.
    if (on)
        QTimer::singleShot(0, this, [this] { takeLinkEvents(); });
}

void ClientSession::connectionDisconnected()
{
    disconnect();
}

void ClientSession::connectionEndDue()
{
    disconnect();
}

void ClientSession::disconnect()
{
    if (!m_ready)
        return;
    // A client that closed in order while its messages were still being delivered in turns
    // is reported once they are.
    if (m_connection && !m_connection->isEndGiven() && !m_disconnectReported && !m_closing
        && !m_connection->isDelivering() && m_connection->deferEnd())
        return;
    const DeletionHold::Frame frame(deletionHold());
    qCDebug(lcCorvaneSession) << m_descriptor << " Disconnected";
    if (!m_disconnectReported) {
        // A handle's worker may have told already; or else it still holds the bytes.
        const qint64 unfinished = m_connection
                ? m_connection->unfinishedMessageBytes()
                : (m_unfinishedReported ? 0
                                        : m_link->figures().unfinishedMessageBytes.load(
                                                std::memory_order_relaxed));
        if (unfinished > 0)
            emit incompleteMessage(unfinished);
    }
    m_disconnectReported = true;
    emit disconnected(m_descriptor);
    emit disconnectedTg(m_key);
    closeSession();
}

void ClientSession::connectionError(QAbstractSocket::SocketError error)
{
    slotErrorHandle(error);
}

void ClientSession::slotErrorHandle(QAbstractSocket::SocketError err)
{
    const DeletionHold::Frame frame(deletionHold());
    qCCritical(lcCorvaneSession) << "zuClientSession::slotErrorHandle: " << err;
    emit disconnected(m_descriptor);
    closeSession();
}

void ClientSession::slotTimerClose()
{
    if (m_socket && m_socket->state() == QAbstractSocket::ConnectedState) {
        if (isRunning())
            exit(0);
        return;
    }
    m_closing = true;
    quit();
    // A thread still on its way out is not waited for on the host's thread: its
    // finished() deletes the session, and the next tick looks again.
    if (!isRunning())
        deleteLater();
}

void ClientSession::finish(int timeoutMs)
{
    if (m_finishing || m_closing)
        return;
    m_finishing = true;
    if (m_connection) {
        m_connection->finish(timeoutMs);
        return;
    }
    setEndReason(ClientEndReason::HostClosed);
    m_link->toWorker([timeoutMs](LinkWorker &worker) { worker.finish(timeoutMs); });
}

void ClientSession::connectionCloseDue()
{
    closeSession();
}

void ClientSession::closeSession()
{
    if (m_closing)
        return;
    m_closing = true;
    if (!m_connection) {
        if (!m_disconnectReported)
            disconnect();
        else if (!m_endedByWorker)
            // The worker's socket reports the end again as it is aborted, as a socket here
            // does.
            qCDebug(lcCorvaneSession) << m_descriptor << " Disconnected";
        m_link->toWorker([](LinkWorker &worker) { worker.close(); });
        m_link->detachHandle();
        deleteLater();
        return;
    }
    // Reports the end nested in here, while the socket still counts as connected.
    m_connection->close();
    // A socket that no longer counted as connected raised nothing: report the
    // disconnect anyway, so the server drops the key entry before this session goes.
    if (!m_disconnectReported)
        disconnect();

    // Only asked: waiting for the thread to leave its loop would hold the host's event loop
    // until that thread gets a core, on every disconnect. Its finished() deletes the
    // session, or a tick of the close timer does once it has ended.
    if (isRunning())
        quit();
    connect(&m_closeTimer, &QTimer::timeout, this, &ClientSession::slotTimerClose);
    m_closeTimer.start(100);
}

void ClientSession::takeLinkEvents()
{
    // As on a socket of the server's own thread: a receiver that runs a nested event loop
    // gets this client's other reports in it, but the next block or message only after it
    // returns from the one it has; its end meanwhile is reported at once. The loop that was
    // running goes on with what is left, in order.
    // A turn takes its share of the loop's pass, and the rest waits for a later pass.
    if (m_closing)
        return;
    const DeletionHold::Frame frame(m_deletionHold);
    TurnBudget budget;
    SessionLink::Event event;
    while (!m_closing && m_link->takeNext(&event, m_receiving && !m_delivering)) {
        takeLinkEvent(event);
        if (budget.spend()) {
            if (!m_closing)
                m_link->wakeHandle();
            return;
        }
    }
}

void ClientSession::takeLinkEvent(SessionLink::Event &event)
{
    using Kind = SessionLink::Event::Kind;
    switch (event.kind) {
    case Kind::Data: {
        const bool outer = !std::exchange(m_delivering, true);
        hand(event.data);
        if (outer)
            m_delivering = false;
        return;
    }
    case Kind::AdoptionFailed:
        m_closing = true;
        m_link->detachHandle();
        deleteLater();
        emit adoptionFailed(event.text);
        return;
    case Kind::Ready:
    case Kind::PreambleFailed: {
        const SessionLink::Identity identity = m_link->identity();
        m_peerName = identity.peerName;
        m_peerAddress = identity.address;
        m_peerPort = identity.port;
        m_key = keyFor(identity.address, identity.port);
        m_hasClientCertificate = identity.hasClientCertificate;
        m_clientCertificate = identity.clientCertificate;
        m_tlsProtocol = identity.tlsProtocol;
        m_tlsCipher = identity.tlsCipher;
        if (event.kind == Kind::Ready) {
            m_ready = true;
            emit ready();
            return;
        }
        m_closing = true;
        m_link->detachHandle();
        deleteLater();
        emit preambleFailed(event.text);
        return;
    }
    case Kind::MessageFault:
        emit messageFault(ClientEndReason(event.number));
        return;
    case Kind::IncompleteMessage:
        m_unfinishedReported = true;
        emit incompleteMessage(event.number);
        return;
    case Kind::WriteLimit:
        emit writeLimitExceeded();
        return;
    case Kind::Ended: {
        m_endedByWorker = true;
        setEndReason(ClientEndReason(event.number));
        if (event.error >= 0)
            qCCritical(lcCorvaneSession) << "zuClientSession::slotErrorHandle: "
                                         << QAbstractSocket::SocketError(event.error);
        disconnect();
        for (int run = 1; run < event.text.toInt(); ++run)
            qCDebug(lcCorvaneSession) << m_descriptor << " Disconnected";
        return;
    }
    }
}

qint64 ClientSession::bytesReceived() const
{
    const ConnectionFigures &figures = m_connection ? m_connection->figures() : m_link->figures();
    return figures.bytesReceived.load(std::memory_order_relaxed);
}

qint64 ClientSession::messagesReceived() const
{
    const ConnectionFigures &figures = m_connection ? m_connection->figures() : m_link->figures();
    return figures.messagesReceived.load(std::memory_order_relaxed);
}

qint64 ClientSession::silentMs() const
{
    if (m_connection)
        return m_connection->silentMs();
    // A client whose bytes wait for the host is not silent.
    if (m_link->isHeldBack())
        return 0;
    return m_link->figures().silentMs();
}

qint64 ClientSession::roundTripMicroseconds() const
{
    // A handle asks the worker's descriptor while the worker holds it open.
    return m_connection ? m_connection->roundTripMicroseconds() : m_link->roundTripMicroseconds();
}
