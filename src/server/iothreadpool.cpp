#include "server/iothreadpool.h"

#include "base/logcategories.h"
#include "base/mailbox.h"
#include "base/spinningloop.h"

#include <QtCore/QDebug>
#include <QtCore/QEventLoop>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace {
// How long starting waits for one thread to reach its event loop: a bound for a thread held up
// by the system, never an ordinary one. (Stopping has the pool's own bound.)
constexpr unsigned long kStartWaitMs = 10000;
} // namespace

// One I/O thread: a thread of its own running a Qt event loop (Qt adopts it), with a context
// object made there and destroyed there once the loop has ended, with every worker under it.
// A std::thread rather than a QThread: joining it is an ordering every tool can see.
class IoThreadPool::IoThread
{
public:
    explicit IoThread(int spinMicroseconds)
        : m_spinMicroseconds(spinMicroseconds), m_thread([this] { run(); })
    {
    }
    ~IoThread()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    Q_DISABLE_COPY(IoThread)

    // Asks the loop to end; true once it has, within the time.
    void stop()
    {
        mailbox->post([this] { m_loop->quit(); });
    }
    bool waitEnded(unsigned long ms) { return waitFor(ms, m_ended); }
    // True once the thread runs its event loop: its dispatcher (and the descriptor that wakes
    // it) is made, so a server's descriptors are all open when its start returns.
    bool waitStarted(unsigned long ms) { return waitFor(ms, m_started); }
    // Leaves a thread that did not end in time to end on its own, and to free this object
    // then. False if it has ended meanwhile: it is joined and freed as usual.
    bool abandon()
    {
        const std::lock_guard<std::mutex> lock(m_endMutex);
        if (m_ended)
            return false;
        m_abandoned = true;
        m_thread.detach();
        return true;
    }

    const std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>();
    std::atomic<int> load{ 0 };
    // Read and written only on the thread itself, by run() and the calls it runs.
    QObject *context = nullptr;

private:
    void run()
    {
        {
            QEventLoop loop;
            QObject here;
            m_loop = &loop;
            context = &here;
            mailbox->attach(&here);
            {
                const std::lock_guard<std::mutex> lock(m_endMutex);
                m_started = true;
                m_endChanged.notify_all();
            }
            SpinningLoop::exec(loop, m_spinMicroseconds);
            // Calls still waiting are dropped; the workers go with their parent, here.
            mailbox->close();
            context = nullptr;
            m_loop = nullptr;
        }
        bool abandoned = false;
        {
            const std::lock_guard<std::mutex> lock(m_endMutex);
            m_ended = true;
            abandoned = m_abandoned;
            m_endChanged.notify_all();
        }
        // No one waits for this thread any more, and nothing else refers to this object: its
        // workers, the only users of its context and load, are gone with the loop.
        if (abandoned)
            delete this;
    }

    bool waitFor(unsigned long ms, const bool &flag)
    {
        std::unique_lock<std::mutex> lock(m_endMutex);
        return m_endChanged.wait_for(lock, std::chrono::milliseconds(ms), [&flag] { return flag; });
    }

    QEventLoop *m_loop = nullptr;
    const int m_spinMicroseconds;
    std::mutex m_endMutex;
    std::condition_variable m_endChanged;
    bool m_started = false;
    bool m_ended = false;
    bool m_abandoned = false;
    // Last: started once everything above is made.
    std::thread m_thread;
};

IoThreadPool::IoThreadPool(int count, unsigned long stopWaitMs, int spinMicroseconds)
    : m_stopWaitMs(stopWaitMs), m_spinMicroseconds(spinMicroseconds)
{
    m_threads.reserve(size_t(count));
    for (int i = 0; i < count; ++i)
        m_threads.emplace_back(new IoThread(spinMicroseconds));
    // Started side by side, then waited for, each bounded.
    for (const auto &thread : m_threads)
        thread->waitStarted(kStartWaitMs);
}

const char IoThreadPool::kLateThreadWarning[] =
        "An I/O thread did not stop in time; it is left running";

IoThreadPool::~IoThreadPool()
{
    if (const int late = stop(); late > 0) {
        for (int i = 0; i < late; ++i)
            qCWarning(lcCorvaneServer).noquote() << kLateThreadWarning;
    }
}

int IoThreadPool::stop()
{
    if (std::exchange(m_stopped, true))
        return 0;
    // Every thread is asked first, so that they all end side by side.
    for (const auto &thread : m_threads)
        thread->stop();
    int late = 0;
    for (auto &thread : m_threads) {
        // One that ends between the wait and the abandoning is joined as usual.
        if (thread->waitEnded(m_stopWaitMs) || !thread->abandon())
            continue;
        ++late;
        thread.release();
    }
    return late;
}

IoThreadPool::Placement IoThreadPool::leastLoaded()
{
    IoThread *least = m_threads.front().get();
    for (const auto &thread : m_threads) {
        if (thread->load.load(std::memory_order_relaxed)
            < least->load.load(std::memory_order_relaxed))
            least = thread.get();
    }
    // Counted now, so that a burst of connections spreads before the first worker is made.
    least->load.fetch_add(1, std::memory_order_relaxed);
    return { least->mailbox, &least->context, &least->load };
}
