#include "session/sessioneventdispatcher.h"

#include "base/logcategories.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDebug>

SessionEventDispatcher::SessionEventDispatcher(QObject *parent)
    : CorvaneCompat::EventDispatcher(parent)
{
}

SessionEventDispatcher::~SessionEventDispatcher() = default;

bool SessionEventDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags)
{
    {
        // Only the interruption is cleared here: a wake-up that came in since the last
        // call (QEventLoop::exit() calls interrupt() after setting its exit flag, which
        // the loop may already have read) must still keep the next wait from blocking.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_interrupted = false;
    }
    emit awake();
    QCoreApplication::sendPostedEvents();

    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_interrupted)
        return false;
    if (flags & QEventLoop::WaitForMoreEvents) {
        if (!m_wokenUp) {
            lock.unlock();
            emit aboutToBlock();
            lock.lock();
        }
        m_condition.wait(lock, [this] { return m_wokenUp || m_interrupted; });
    }
    const bool woken = m_wokenUp;
    const bool interrupted = m_interrupted;
    m_wokenUp = false;
    lock.unlock();

    if (woken && !interrupted) {
        emit awake();
        QCoreApplication::sendPostedEvents();
    }
    return woken;
}

void SessionEventDispatcher::registerSocketNotifier(QSocketNotifier *)
{
    qCWarning(lcCorvaneSession,
              "SessionEventDispatcher: socket notifiers are not supported on this thread");
}

void SessionEventDispatcher::unregisterSocketNotifier(QSocketNotifier *) { }

void SessionEventDispatcher::registerTimer(int, CorvaneCompat::TimerInterval, Qt::TimerType,
                                           QObject *)
{
    qCWarning(lcCorvaneSession, "SessionEventDispatcher: timers are not supported on this thread");
}

bool SessionEventDispatcher::unregisterTimer(int)
{
    return false;
}

bool SessionEventDispatcher::unregisterTimers(QObject *)
{
    return false;
}

QList<QAbstractEventDispatcher::TimerInfo> SessionEventDispatcher::registeredTimers(QObject *) const
{
    return {};
}

int SessionEventDispatcher::remainingTime(int)
{
    return -1;
}

void SessionEventDispatcher::wakeUp()
{
    // Notified under the lock: the woken thread cannot get past its own locking, finish,
    // and delete this dispatcher before the notification is done.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_wokenUp = true;
    m_condition.notify_one();
}

void SessionEventDispatcher::interrupt()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_interrupted = true;
    m_wokenUp = true;
    m_condition.notify_one();
}
