#include "session/remoteclient.h"

#include "base/logcategories.h"
#include "base/turnbudget.h"
#include "session/clientevents.h"
#include "session/connection.h"
#include "session/linkworker.h"

#include <QtCore/QDebug>

#include <utility>

RemoteClient::RemoteClient(std::shared_ptr<SessionLink> link, int descriptor, int serial, bool tls,
                           ClientEvents *events)
    : m_link(std::move(link)),
      m_events(events),
      m_descriptor(descriptor),
      m_serial(serial),
      m_tls(tls),
      m_endReason(ClientEndReason::ClientClosed)
{
    m_link->attachHandle(this);
    qCDebug(lcCorvaneSession) << m_descriptor << " client connected";
}

RemoteClient::~RemoteClient()
{
    // A client freed with its server ends its worker.
    if (!m_closing)
        m_link->toWorker([](LinkWorker &worker) { worker.close(); });
    m_link->detachHandle();
}

void RemoteClient::markAnnounced()
{
    m_connectedAtMs = QDateTime::currentMSecsSinceEpoch();
}

void RemoteClient::write(const QByteArray &data)
{
    // A client being ended in order gets nothing after what was pending then; past its
    // worker's verdict on the write limit nothing more is written, nor counted as pending.
    if (m_finishing || m_closing || m_link->overWriteLimit.load(std::memory_order_relaxed))
        return;
    m_bytesQueued += data.size();
    m_link->sendToWorker(data);
}

qint64 RemoteClient::bytesToWrite() const
{
    // What was queued for the worker that it has neither handed on nor dropped.
    const ConnectionFigures &figures = m_link->figures();
    return m_bytesQueued - figures.bytesWritten.load(std::memory_order_relaxed)
            - figures.bytesDropped.load(std::memory_order_relaxed);
}

qint64 RemoteClient::bytesReceived() const
{
    return m_link->figures().bytesReceived.load(std::memory_order_relaxed);
}

qint64 RemoteClient::messagesReceived() const
{
    return m_link->figures().messagesReceived.load(std::memory_order_relaxed);
}

bool RemoteClient::isRateLimited() const
{
    return m_link->figures().rateLimited.load(std::memory_order_relaxed);
}

qint64 RemoteClient::silentMs() const
{
    // A client whose bytes wait for the host is not silent.
    if (m_link->isHeldBack())
        return 0;
    return m_link->figures().silentMs();
}

qint64 RemoteClient::roundTripMicroseconds() const
{
    // Asked of the worker's descriptor while the worker holds it open.
    return m_link->roundTripMicroseconds();
}

void RemoteClient::setFraming(const MessageFraming &framing, int tag)
{
    // Kept for what the server sends; the worker decodes with it, and reads from now on.
    m_framing = framing;
    m_framingTag = tag;
    if (!m_closing)
        m_link->toWorker([framing](LinkWorker &worker) { worker.setFraming(framing); });
}

void RemoteClient::setReceiving(bool on)
{
    if (m_receiving == on || m_closing)
        return;
    m_receiving = on;
    // The silence counts from the resume at once, not once the worker has taken it: the
    // idle check on this thread may run before.
    if (on)
        m_link->figures().touch();
    m_link->toWorker([on](LinkWorker &worker) { worker.setReceiving(on); });
    // What the worker read before the pause is taken now.
    if (on)
        m_link->wakeHandle();
}

void RemoteClient::setEndReason(ClientEndReason reason)
{
    if (!std::exchange(m_endReasonSet, true))
        m_endReason = reason;
}

void RemoteClient::finish(int timeoutMs)
{
    if (m_finishing || m_closing)
        return;
    m_finishing = true;
    setEndReason(ClientEndReason::HostClosed);
    m_link->toWorker([timeoutMs](LinkWorker &worker) { worker.finish(timeoutMs); });
}

void RemoteClient::endNow()
{
    // Ends at once, as a socket on the server's thread does; the worker follows.
    const auto self = shared_from_this();
    reportEnd();
}

void RemoteClient::discard()
{
    if (m_closing)
        return;
    m_closing = true;
    m_link->toWorker([](LinkWorker &worker) { worker.discard(); });
    m_link->detachHandle();
    release();
}

void RemoteClient::detach()
{
    m_events = nullptr;
    discard();
}

void RemoteClient::release()
{
    if (!std::exchange(m_released, true) && m_events)
        m_events->clientReleased(this);
}

void RemoteClient::reportEnd()
{
    if (!m_ready || m_endReported)
        return;
    m_endReported = true;
    qCDebug(lcCorvaneSession) << m_descriptor << " Disconnected";
    // The worker may have told already; or else it still holds the bytes.
    const qint64 unfinished = m_unfinishedReported
            ? 0
            : m_link->figures().unfinishedMessageBytes.load(std::memory_order_relaxed);
    if (unfinished > 0 && m_events)
        m_events->clientIncompleteMessage(this, unfinished);
    if (m_events)
        m_events->clientLeft(this);
    if (m_events)
        m_events->clientGone(this);
    close();
}

void RemoteClient::close()
{
    if (m_closing)
        return;
    m_closing = true;
    // The worker's socket reports the end again as it is aborted, as a socket on the
    // server's thread does.
    if (!m_endedByWorker)
        qCDebug(lcCorvaneSession) << m_descriptor << " Disconnected";
    m_link->toWorker([](LinkWorker &worker) { worker.close(); });
    m_link->detachHandle();
    release();
}

void RemoteClient::takeLinkEvents()
{
    // As on a socket of the server's own thread: a receiver that runs a nested event loop
    // gets this client's other reports in it, but the next block or message only after it
    // returns from the one it has; its end meanwhile is reported at once. The loop that was
    // running goes on with what is left, in order. A turn takes its share of the loop's
    // pass, and the rest waits for a later pass.
    if (m_closing)
        return;
    const auto self = shared_from_this();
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

void RemoteClient::takeLinkEvent(SessionLink::Event &event)
{
    using Kind = SessionLink::Event::Kind;
    switch (event.kind) {
    case Kind::Data: {
        const bool outer = !std::exchange(m_delivering, true);
        if (m_events)
            m_events->clientReceived(this, event.data);
        if (outer)
            m_delivering = false;
        return;
    }
    case Kind::AdoptionFailed:
        m_closing = true;
        m_link->detachHandle();
        if (m_events)
            m_events->clientAdoptionFailed(this, event.text);
        release();
        return;
    case Kind::Ready:
    case Kind::PreambleFailed:
        m_identity = m_link->identity();
        m_key = m_identity.key;
        if (event.kind == Kind::Ready) {
            m_ready = true;
            if (m_events)
                m_events->clientReady(this);
            return;
        }
        m_closing = true;
        m_link->detachHandle();
        if (m_events)
            m_events->clientPreambleFailed(this, event.text);
        release();
        return;
    case Kind::MessageFault:
        if (m_events)
            m_events->clientFault(this, ClientEndReason(event.number));
        return;
    case Kind::IncompleteMessage:
        m_unfinishedReported = true;
        if (m_events)
            m_events->clientIncompleteMessage(this, event.number);
        return;
    case Kind::WriteLimit:
        if (m_events)
            m_events->clientFault(this, ClientEndReason::WriteLimit);
        return;
    case Kind::Ended:
        m_endedByWorker = true;
        setEndReason(ClientEndReason(event.number));
        if (event.error >= 0)
            qCCritical(lcCorvaneSession) << "zuClientSession::slotErrorHandle: "
                                         << QAbstractSocket::SocketError(event.error);
        reportEnd();
        for (int run = 1; run < event.reports; ++run)
            qCDebug(lcCorvaneSession) << m_descriptor << " Disconnected";
        return;
    }
}
