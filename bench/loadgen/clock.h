#ifndef LOADGEN_CLOCK_H
#define LOADGEN_CLOCK_H

#include <cstdint>
#include <ctime>

// Monotonic time in nanoseconds.
inline int64_t nowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A point in time after which a loop gives up.
class Deadline
{
public:
    explicit Deadline(int64_t ms) : m_end(nowNs() + ms * 1000000) { }
    bool expired() const { return nowNs() >= m_end; }
    // Milliseconds left, at least 0, at most cap.
    int remainingMs(int cap = 1000) const
    {
        const int64_t left = (m_end - nowNs()) / 1000000;
        return left <= 0 ? 0 : (left > cap ? cap : int(left));
    }

private:
    int64_t m_end;
};

#endif // LOADGEN_CLOCK_H
