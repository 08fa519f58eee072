#include "base/mailbox.h"

#include <QtCore/QObject>
#include <QtCore/QSocketNotifier>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <utility>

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
    m_atBatchEnd.clear();
}

void Mailbox::runPosted()
{
    // A call may destroy the notifier that runs this (a host deleting the library object).
    const std::shared_ptr<Mailbox> keep = shared_from_this();
    std::uint64_t count = 0;
    while (::read(m_eventFd, &count, sizeof count) < 0 && errno == EINTR) { }
    // The posters get the spare list, and with it the room the last batch grew: a list
    // grown anew for every batch costs the allocator more than the calls themselves.
    std::vector<std::function<void()>> calls = std::move(m_spare);
    calls.clear();
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        calls.swap(m_calls);
        m_woken = false;
    }
    // A call may run a nested event loop, in which this runs again with the calls posted
    // since: the calls of one client never depend on that (see SessionLink).
    // A batch has a share of the thread as a client's turn has: what is left once it is
    // spent goes first on the next pass, after the thread's timers and sockets.
    const auto spentAt = std::chrono::steady_clock::now() + kPassBudget;
    size_t ran = 0;
    while (ran < calls.size()) {
        calls[ran++]();
        if (ran < calls.size() && std::chrono::steady_clock::now() >= spentAt)
            break;
    }
    if (ran < calls.size())
        putBack(calls, ran);
    // Calls of a nested batch's end may have run already; those left run now.
    while (!m_atBatchEnd.empty()) {
        std::vector<std::function<void()>> ends;
        ends.swap(m_atBatchEnd);
        for (const std::function<void()> &end : ends)
            end();
    }
    calls.clear();
    if (calls.capacity() > m_spare.capacity())
        m_spare = std::move(calls);
}

void Mailbox::putBack(std::vector<std::function<void()>> &calls, size_t from)
{
    bool wake = false;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closed)
            return;
        m_calls.insert(m_calls.begin(), std::make_move_iterator(calls.begin() + qsizetype(from)),
                       std::make_move_iterator(calls.end()));
        wake = !std::exchange(m_woken, true);
    }
    calls.erase(calls.begin() + qsizetype(from), calls.end());
    const std::uint64_t one = 1;
    while (wake && ::write(m_eventFd, &one, sizeof one) < 0 && errno == EINTR) { }
}

void Mailbox::atBatchEnd(std::function<void()> call)
{
    m_atBatchEnd.push_back(std::move(call));
}
