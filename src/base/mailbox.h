#ifndef MAILBOX_H
#define MAILBOX_H

// Internal to the library.

#include <QtCore/QPointer>
#include <QtCore/QtGlobal>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class QObject;
class QSocketNotifier;

/*
    Calls handed from any thread to the one thread that runs them, in the order posted. The
    calls wait under a mutex and one eventfd wakes the thread, whose event loop watches it
    (attach()); a batch of calls costs one wake-up, and everything a call carries is handed
    over under the mutex, which is all the ordering ThreadSanitizer needs to see. Shared by
    the posters and the owner; after close(), posts are dropped.
*/
class Mailbox : public std::enable_shared_from_this<Mailbox>
{
public:
    Mailbox();
    ~Mailbox();
    Q_DISABLE_COPY(Mailbox)

    // Called on the thread that runs the calls: they run from its event loop, as long as
    // the parent lives. Calls posted before are run then.
    void attach(QObject *parent);
    // From any thread.
    void post(std::function<void()> call);
    // On the running thread, from a call: runs the given call once the batch it belongs to
    // has run (each call once per batch is the caller's business).
    void atBatchEnd(std::function<void()> call);
    // Drops the calls waiting and every later one, and stops watching; on the running thread.
    void close();

    // How long one pass runs calls before the rest wait for the next pass.
    static constexpr std::chrono::microseconds kPassBudget{ 1000 };

private:
    void runPosted();
    // Puts the calls from that index on back ahead of those posted since.
    void putBack(std::vector<std::function<void()>> &calls, size_t from);

    int m_eventFd = -1;
    // Used on the running thread only.
    QPointer<QSocketNotifier> m_notifier;
    std::mutex m_mutex;
    std::vector<std::function<void()>> m_calls;
    // Used on the running thread only.
    std::vector<std::function<void()>> m_atBatchEnd;
    std::vector<std::function<void()>> m_spare;
    bool m_woken = false;
    bool m_closed = false;
};

#endif // MAILBOX_H
