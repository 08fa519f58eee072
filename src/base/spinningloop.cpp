#include "base/spinningloop.h"

#include <QtCore/QEventLoop>
#include <QtCore/QMetaObject>

#include <sched.h>

#include <chrono>

namespace {

void spin(QEventLoop &loop, std::chrono::microseconds bound)
{
    using Clock = std::chrono::steady_clock;
    Clock::time_point lastWork = Clock::now();
    while (loop.isRunning()) {
        // A pass that found nothing to do costs a poll of the thread's descriptors.
        if (loop.processEvents(QEventLoop::AllEvents)) {
            lastWork = Clock::now();
            continue;
        }
        if (Clock::now() - lastWork < bound) {
            sched_yield();
            continue;
        }
        loop.processEvents(QEventLoop::WaitForMoreEvents);
        lastWork = Clock::now();
    }
}

} // namespace

void SpinningLoop::exec(QEventLoop &loop, int spinMicroseconds)
{
    if (spinMicroseconds <= 0) {
        loop.exec();
        return;
    }
    // The spin runs inside exec(), so that the loop counts as running: its quit() ends the
    // spin and then exec(), and deleteLater() is taken as in any event loop.
    QMetaObject::invokeMethod(
            &loop,
            [&loop, spinMicroseconds] { spin(loop, std::chrono::microseconds(spinMicroseconds)); },
            Qt::QueuedConnection);
    loop.exec();
}
