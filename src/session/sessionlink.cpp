#include "session/sessionlink.h"

#include "base/mailbox.h"
#include "base/posixsocket.h"
#include "session/linkworker.h"
#include "session/remoteclient.h"

#include <utility>

SessionLink::SessionLink(std::shared_ptr<Mailbox> handleThread,
                         std::shared_ptr<Mailbox> workerThread,
                         std::shared_ptr<const std::atomic<qint64>> readAheadLimit,
                         std::shared_ptr<const std::atomic<qint64>> writeLimit)
    : m_handleThread(std::move(handleThread)),
      m_workerThread(std::move(workerThread)),
      m_readAheadLimit(std::move(readAheadLimit)),
      m_writeLimit(std::move(writeLimit))
{
}

SessionLink::~SessionLink() = default;

void SessionLink::attachHandle(RemoteClient *handle)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_handle = handle;
    if (!eventsEmpty())
        wakeHandleLocked();
}

void SessionLink::detachHandle()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_handle = nullptr;
    m_handleGone = true;
    m_events.clear();
    m_firstEvent = 0;
}

bool SessionLink::attachWorker(LinkWorker *worker, int descriptor)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (m_handleGone)
        return false;
    m_worker = worker;
    m_descriptor = descriptor;
    return true;
}

void SessionLink::detachWorker()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_worker = nullptr;
    m_descriptor = -1;
}

void SessionLink::closingDescriptor()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_descriptor = -1;
}

qint64 SessionLink::roundTripMicroseconds() const
{
    // Asked under the lock, so the descriptor cannot be closed and reused meanwhile.
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_descriptor < 0 ? -1 : PosixSocket::roundTripMicroseconds(m_descriptor);
}

bool SessionLink::isHeldBack() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_heldBack;
}

void SessionLink::toHandle(Event event, bool joinable)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (event.kind == Event::Kind::Data) {
        // Joined here, on the worker's thread, which has the cores to spare; the room a
        // joined block grows counts as it grows.
        if (joinable && !eventsEmpty() && m_events.back().kind == Event::Kind::Data
            && m_events.back().number == kJoinable
            && m_events.back().data.size() + event.data.size() <= kJoinedBlockMax) {
            QByteArray &block = m_events.back().data;
            const qint64 before = block.capacity();
            block.append(event.data);
            m_waitingBytes += block.capacity() - before;
            return;
        }
        m_waitingBytes += costOf(event);
    }
    if (joinable)
        event.number = kJoinable;
    else if (event.kind == Event::Kind::Ended)
        ++m_queuedEnds;
    m_events.push_back(std::move(event));
    wakeHandleLocked();
}

void SessionLink::writeLimitReached()
{
    overWriteLimit.store(true, std::memory_order_relaxed);
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_writeLimitQueued = true;
    wakeHandleLocked();
}

void SessionLink::wakeHandle()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    wakeHandleLocked();
}

void SessionLink::atWorkerTurnEnd(std::function<void()> call)
{
    m_workerThread->atBatchEnd(std::move(call));
}

void SessionLink::wakeHandleLocked()
{
    // One wake-up waiting at a time: the handle takes every event there is when it runs.
    if (!m_handle || std::exchange(m_handleWoken, true))
        return;
    // The handle is found again on its own thread, where it is destroyed, when the call runs.
    m_handleThread->post([self = shared_from_this()] {
        RemoteClient *handle = nullptr;
        {
            // Events that come while the handle reports (and its receivers run a nested event
            // loop) wake it again.
            const std::lock_guard<std::mutex> lock(self->m_mutex);
            handle = self->m_handle;
            self->m_handleWoken = false;
        }
        if (handle)
            handle->takeLinkEvents();
    });
}

void SessionLink::toWorker(std::function<void(LinkWorker &)> call)
{
    // The worker is found on its own thread, where it is made and destroyed, when the call
    // runs.
    m_workerThread->post([self = shared_from_this(), call = std::move(call)] {
        LinkWorker *worker = nullptr;
        {
            const std::lock_guard<std::mutex> lock(self->m_mutex);
            worker = self->m_worker;
        }
        if (worker)
            call(*worker);
    });
}

void SessionLink::sendToWorker(const QByteArray &data)
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_sends.push_back(data);
        if (std::exchange(m_sendsPosted, true))
            return;
    }
    m_workerThread->post([self = shared_from_this()] { self->takeSends(); });
}

void SessionLink::takeSends()
{
    std::vector<QByteArray> sends = std::move(m_spareSends);
    sends.clear();
    LinkWorker *worker = nullptr;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        sends.swap(m_sends);
        m_sendsPosted = false;
        worker = m_worker;
    }
    if (worker) {
        for (const QByteArray &data : sends)
            worker->write(data);
    }
    sends.clear();
    m_spareSends = std::move(sends);
}

bool SessionLink::takeNext(Event *event, bool takeData)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    // A limit's verdict does not wait behind data the host is not taking.
    if (std::exchange(m_writeLimitQueued, false)) {
        *event = Event{ Event::Kind::WriteLimit, {}, {}, 0, -1 };
        return true;
    }
    if (!takeData && m_queuedEnds > 0) {
        // A paused client that has gone reports its end; what it sent before is not read,
        // as a socket left unread keeps it.
        while (!eventsEmpty() && m_events[m_firstEvent].kind == Event::Kind::Data) {
            m_waitingBytes -= costOf(m_events[m_firstEvent]);
            popEvent();
        }
    }
    if (eventsEmpty() || (!takeData && m_events[m_firstEvent].kind == Event::Kind::Data)) {
        // Half of what held the worker back has been taken: it reads again.
        if (m_heldBack && !m_resumeAsked
            && m_waitingBytes <= m_readAheadLimit->load(std::memory_order_relaxed) / 2) {
            m_resumeAsked = true;
            toWorker([](LinkWorker &worker) { worker.resume(); });
        }
        return false;
    }
    *event = std::move(m_events[m_firstEvent]);
    popEvent();
    if (event->kind == Event::Kind::Data)
        m_waitingBytes -= costOf(*event);
    else if (event->kind == Event::Kind::Ended)
        --m_queuedEnds;
    return true;
}

void SessionLink::popEvent()
{
    ++m_firstEvent;
    if (m_firstEvent == m_events.size()) {
        // A list of a few keeps no room: most clients are idle most of the time.
        if (m_events.capacity() <= kKeptEvents)
            std::vector<Event>().swap(m_events);
        else
            m_events.clear();
        m_firstEvent = 0;
    } else if (m_firstEvent >= 64 && m_firstEvent * 2 >= m_events.size()) {
        // Taken events are dropped once they are the greater part.
        m_events.erase(m_events.begin(), m_events.begin() + qsizetype(m_firstEvent));
        m_firstEvent = 0;
    }
}

bool SessionLink::holdBackIfFull(qint64 holdAbove)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    const qint64 limit = m_readAheadLimit->load(std::memory_order_relaxed);
    if (limit <= 0 || m_waitingBytes + holdAbove < limit)
        return false;
    m_heldBack = true;
    return true;
}

qint64 SessionLink::readRoom() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    const qint64 limit = m_readAheadLimit->load(std::memory_order_relaxed);
    return limit <= 0 ? -1 : qMax<qint64>(0, limit - m_waitingBytes);
}

void SessionLink::resumed()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_heldBack = false;
    m_resumeAsked = false;
}

SessionLink::Identity SessionLink::identity() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    // The handle's copy shares no text with the worker's: what the host keeps of it, and
    // frees on its own thread (maybe in code that no thread checker sees), is its own.
    Identity copy = m_identity;
    for (QString *text : { &copy.key, &copy.peerName, &copy.address, &copy.clientCertificate,
                           &copy.tlsProtocol, &copy.tlsCipher }) {
        if (!text->isNull())
            *text = QString(text->constData(), text->size());
    }
    return copy;
}

void SessionLink::setIdentity(const Identity &identity)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_identity = identity;
}
