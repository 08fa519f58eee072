#include "server/iothreadpool.h"

#include "base/logcategories.h"

#include <QtCore/QDebug>
#include <QtCore/QMetaObject>

namespace {
// How long stopping waits for one thread to end its loop. Ending it takes a pass of its
// event loop: this bounds a thread held up by the system, never an ordinary stop.
constexpr unsigned long kStopWaitMs = 10000;
} // namespace

// One I/O thread. Its context object is made on the server's thread and moved there, and is
// deleted on the thread itself once its event loop has ended, with every worker under it.
class IoThreadPool::IoThread : public QThread
{
public:
    IoThread()
    {
        m_context->moveToThread(this);
        setObjectName(QStringLiteral("corvane-io"));
    }
    ~IoThread() override
    {
        // Never destroyed while running: the pool leaks a thread it could not stop.
        if (!isRunning())
            delete m_context;
    }

    QObject *context() const { return m_context; }
    std::atomic<int> load{ 0 };

protected:
    void run() override
    {
        exec();
        // The workers' sockets are closed on the thread they live on.
        delete m_context;
        m_context = nullptr;
    }

private:
    QObject *m_context = new QObject;
};

IoThreadPool::IoThreadPool(int count)
{
    m_threads.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
        m_threads.emplace_back(new IoThread);
        m_threads.back()->start();
    }
}

IoThreadPool::~IoThreadPool()
{
    // Every thread is asked first, so that they all end side by side.
    for (const auto &thread : m_threads)
        thread->quit();
    for (auto &thread : m_threads) {
        if (thread->wait(kStopWaitMs))
            continue;
        // Qt aborts the process when a running QThread is destroyed: one that did not end in
        // time is left to end on its own, and its object is never freed.
        qCWarning(lcCorvaneServer) << "An I/O thread did not stop in time; it is left running";
        thread.release();
    }
}

void IoThreadPool::runOnLeastLoaded(
        std::function<void(QObject *context, std::atomic<int> *load)> call)
{
    IoThread *least = m_threads.front().get();
    for (const auto &thread : m_threads) {
        if (thread->load.load(std::memory_order_relaxed)
            < least->load.load(std::memory_order_relaxed))
            least = thread.get();
    }
    // Counted now, so that a burst of connections spreads before the first worker is made.
    least->load.fetch_add(1, std::memory_order_relaxed);
    QObject *const context = least->context();
    std::atomic<int> *const load = &least->load;
    QMetaObject::invokeMethod(
            context, [context, load, call = std::move(call)] { call(context, load); },
            Qt::QueuedConnection);
}
