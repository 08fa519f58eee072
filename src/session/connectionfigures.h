#ifndef CONNECTIONFIGURES_H
#define CONNECTIONFIGURES_H

// Internal to the library.

#include <QtCore/QtGlobal>

#include <atomic>
#include <chrono>

// What a connection counts as it runs, where another thread may read it (relaxed: figures
// only, never used to hand anything over).
struct ConnectionFigures
{
    std::atomic<qint64> bytesReceived{ 0 };
    // Bytes handed to the socket that it has passed on to the system (published by whoever
    // reads them from another thread), and bytes dropped unwritten after the write limit's
    // verdict.
    std::atomic<qint64> bytesWritten{ 0 };
    std::atomic<qint64> bytesDropped{ 0 };
    std::atomic<qint64> messagesReceived{ 0 };
    // When the client last sent anything, in ns of the monotonic clock: whole ms on each end
    // would make a silence look up to 1 ms longer than it was.
    std::atomic<qint64> lastActivityNs{ nowNs() };
    // Bytes of a message the decoder holds unfinished, said before the whole messages ahead
    // of it are handed on.
    std::atomic<qint64> unfinishedMessageBytes{ 0 };
    // Held back by the read rate limit right now: its bytes wait in the kernel, so it is
    // not silent, whatever it last sent.
    std::atomic<bool> rateLimited{ false };

    static qint64 nowNs()
    {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
    }
    void touch() { lastActivityNs.store(nowNs(), std::memory_order_relaxed); }
    qint64 silentMs() const
    {
        if (rateLimited.load(std::memory_order_relaxed))
            return 0;
        return qMax<qint64>(0,
                            (nowNs() - lastActivityNs.load(std::memory_order_relaxed)) / 1000000);
    }
};

#endif // CONNECTIONFIGURES_H
