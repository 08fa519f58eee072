#ifndef IOTHREADPOOL_H
#define IOTHREADPOOL_H

// Internal to the library.

#include <QtCore/QObject>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

class Mailbox;

/*
    The I/O threads of one server: each runs an event loop with the workers (LinkWorkers,
    each with its client's connection) placed on it, and takes its calls through a Mailbox. Made by
   the server when it starts listening with I/O threads, and destroyed with the server's stop: every
    thread ends its workers on itself, and each is waited for, bounded. Used from the
    server's thread.
*/
class IoThreadPool
{
public:
    // stopWaitMs bounds how long stop() waits for each thread to end; a thread that has run
    // out of work spins for spinMicroseconds before it sleeps (SpinningLoop).
    static constexpr unsigned long kStopWaitMs = 10000;
    explicit IoThreadPool(int count, unsigned long stopWaitMs = kStopWaitMs,
                          int spinMicroseconds = 0);
    // Stops the threads, if stop() has not.
    ~IoThreadPool();
    Q_DISABLE_COPY(IoThreadPool)

    // Ends every thread, side by side, and waits for each, bounded: a thread that does not
    // end in time is left running, and frees what it holds once it ends. Returns how many
    // were left so; the caller warns ("An I/O thread did not stop in time; it is left
    // running", kLateThreadWarning). Once only: the pool places nothing afterwards.
    int stop();
    static const char kLateThreadWarning[];

    int count() const { return int(m_threads.size()); }
    int spinMicroseconds() const { return m_spinMicroseconds; }
    // The thread with the fewest workers, counted from now until the worker made for it
    // is destroyed, and what runs calls there.
    struct Placement
    {
        std::shared_ptr<Mailbox> mailbox;
        // Live on the thread: the parent of the workers made there, and their count.
        QObject *const *context = nullptr;
        std::atomic<int> *load = nullptr;
    };
    Placement leastLoaded();

private:
    class IoThread;
    std::vector<std::unique_ptr<IoThread>> m_threads;
    const unsigned long m_stopWaitMs;
    const int m_spinMicroseconds;
    bool m_stopped = false;
};

#endif // IOTHREADPOOL_H
