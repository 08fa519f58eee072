#ifndef IOTHREADPOOL_H
#define IOTHREADPOOL_H

// Internal to the library.

#include <QtCore/QObject>
#include <QtCore/QThread>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

/*
    The I/O threads of one server: each runs an event loop with the workers (sessions with
    their sockets) placed on it. Made by the server when it starts listening with I/O
    threads, and stopped with the server: stop() ends every worker on its own thread and
    waits for each thread, bounded. Used from the server's thread.
*/
class IoThreadPool
{
public:
    explicit IoThreadPool(int count);
    ~IoThreadPool();
    Q_DISABLE_COPY(IoThreadPool)

    int count() const { return int(m_threads.size()); }
    // Runs the call on the thread with the fewest workers, with an object living there as
    // the parent of what the call makes; a worker made there counts until it is destroyed.
    void runOnLeastLoaded(std::function<void(QObject *context, std::atomic<int> *load)> call);

private:
    class IoThread;
    std::vector<std::unique_ptr<IoThread>> m_threads;
};

#endif // IOTHREADPOOL_H
