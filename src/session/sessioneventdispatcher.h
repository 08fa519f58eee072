#ifndef SESSIONEVENTDISPATCHER_H
#define SESSIONEVENTDISPATCHER_H

// Internal to the library.

#include "base/qtcompat.h"

#include <condition_variable>
#include <mutex>

/*
    The event dispatcher of a session's thread. That thread runs an empty event loop
    and does no work, so its dispatcher only has to sleep until it is woken (an event
    was posted to the thread) or interrupted (its event loop was told to exit), and
    then send the thread's posted events. It registers no timers and no socket
    notifiers, which saves the thread the descriptor and the main context of Qt's
    default dispatcher.

    Give one to a thread with QThread::setEventDispatcher() right before start(): the
    thread deletes it when it finishes, but a thread that never starts leaks it.
    wakeUp() and interrupt() may be called from any thread.
*/
class SessionEventDispatcher : public CorvaneCompat::EventDispatcher
{
    Q_OBJECT
public:
    explicit SessionEventDispatcher(QObject *parent = nullptr);
    ~SessionEventDispatcher() override;

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;

    void registerSocketNotifier(QSocketNotifier *notifier) override;
    void unregisterSocketNotifier(QSocketNotifier *notifier) override;

    void registerTimer(int timerId, CorvaneCompat::TimerInterval interval, Qt::TimerType timerType,
                       QObject *object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject *object) override;
    QList<TimerInfo> registeredTimers(QObject *object) const override;
    int remainingTime(int timerId) override;

    void wakeUp() override;
    void interrupt() override;

private:
    Q_DISABLE_COPY(SessionEventDispatcher)

    std::mutex m_mutex;
    std::condition_variable m_condition;
    // Both set under m_mutex. A wake-up is kept until a processEvents() consumes it, so
    // one that arrives between two calls is not lost.
    bool m_wokenUp = false;
    bool m_interrupted = false;
};

#endif // SESSIONEVENTDISPATCHER_H
