#include "base/mailbox.h"

#include <QtCore/QObject>
#include <QtCore/QSocketNotifier>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <utility>

namespace {
using Clock = std::chrono::steady_clock;
// How long the calls of one wake-up may run before the thread's event loop has its turn.
constexpr Clock::duration kTurn = std::chrono::microseconds(500);
// When the turn of the calls running on this thread ends; none outside them.
thread_local const Clock::time_point *t_turnEnds = nullptr;
} // namespace

Mailbox::Mailbox() : m_eventFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (m_eventFd < 0)
        qFatal("Corvane: could not make an eventfd for an I/O thread (errno %d)", errno);
}

Mailbox::~Mailbox()
{
    ::close(m_eventFd);
}

void Mailbox::attach(QObject *parent)
{
    auto *notifier = new QSocketNotifier(m_eventFd, QSocketNotifier::Read, parent);
    m_notifier = notifier;
    // The notifier goes with its parent; the mailbox itself lives on while anyone posts.
    QObject::connect(notifier, &QSocketNotifier::activated, notifier,
                     [self = shared_from_this()] { self->runPosted(); });
}

void Mailbox::post(std::function<void()> call)
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closed)
            return;
        m_calls.push_back(std::move(call));
        if (std::exchange(m_woken, true))
            return;
    }
    writeWake();
}

void Mailbox::writeWake()
{
    const std::uint64_t one = 1;
    // Fails only when the counter is full, which a wake-up already pending cannot make it.
    while (::write(m_eventFd, &one, sizeof one) < 0 && errno == EINTR) { }
}

void Mailbox::close()
{
    // Later: this may run inside the notifier's own signal.
    if (m_notifier) {
        m_notifier->setEnabled(false);
        m_notifier->deleteLater();
    }
    std::vector<std::function<void()>> dropped;
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_closed = true;
    dropped.swap(m_calls);
}

void Mailbox::runPosted()
{
    // A call may destroy the notifier that runs this (a host deleting the library object).
    const std::shared_ptr<Mailbox> keep = shared_from_this();
    std::uint64_t count = 0;
    while (::read(m_eventFd, &count, sizeof count) < 0 && errno == EINTR) { }
    std::vector<std::function<void()>> calls;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        calls.swap(m_calls);
        m_woken = false;
    }
    // A call may run a nested event loop, in which this runs again with the calls posted
    // since: the calls of one client never depend on that (see SessionLink).
    const Clock::time_point turnEnds = Clock::now() + kTurn;
    const Clock::time_point *const outerTurn = std::exchange(t_turnEnds, &turnEnds);
    for (auto call = calls.begin(); call != calls.end(); ++call) {
        (*call)();
        if (std::next(call) == calls.end() || Clock::now() < turnEnds)
            continue;
        // The rest go first at the next wake-up, once the event loop has had its turn.
        bool wake = false;
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            if (m_closed)
                continue;
            m_calls.insert(m_calls.begin(), std::make_move_iterator(std::next(call)),
                           std::make_move_iterator(calls.end()));
            wake = !std::exchange(m_woken, true);
        }
        if (wake)
            writeWake();
        break;
    }
    t_turnEnds = outerTurn;
}

bool Mailbox::turnIsOver()
{
    return t_turnEnds && Clock::now() >= *t_turnEnds;
}
