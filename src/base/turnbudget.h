#ifndef TURNBUDGET_H
#define TURNBUDGET_H

// Internal to the library.

#include <QtCore/QElapsedTimer>

/*
    How much one client's deliveries may take of one pass of its thread's event loop: a
    client that sends faster than its receivers take its messages gets them in turns, the
    rest on a later pass, so that the thread's timers and its other clients run between.
    A turn ends after about a millisecond (or a great many deliveries), whichever comes first;
    one delivery is never cut.
*/
class TurnBudget
{
public:
    TurnBudget() { m_clock.start(); }

    // Counts one delivery; true once the turn has had its share. The clock is read every
    // few deliveries: for small messages, reading it each time would cost a sixth of one.
    bool spend()
    {
        ++m_spent;
        if (m_spent >= kMaxDeliveries)
            return true;
        return m_spent % kClockEvery == 0 && m_clock.nsecsElapsed() >= kMaxNs;
    }

    static constexpr int kMaxDeliveries = 65536;
    static constexpr int kClockEvery = 16;
    static constexpr qint64 kMaxNs = 1000 * 1000;

private:
    QElapsedTimer m_clock;
    int m_spent = 0;
};

#endif // TURNBUDGET_H
