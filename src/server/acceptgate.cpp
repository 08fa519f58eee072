/*
 * Keeps one server's connection counts, accept rate and queue bound behind a single mutex shared
 * by the accepting threads and the server's thread. admit() raises m_posted, and m_inFlight too
 * for an admission; the server's thread pays that back with one land(), refusalTaken() or cancel()
 * per connection. A full queue makes hasRoom() return false and note that a thread waits, and a
 * later take calls the wake function.
 */
#include "server/acceptgate.h"

#include "base/posixsocket.h"

#include <climits>
#include <utility>

namespace {
// The most connections on their way from the I/O threads to the server's thread, and how few
// wake the threads again: a turn of the server's thread takes each batch in well under a
// millisecond.
constexpr int kMaxPosted = 32;
// Half the maximum, so a woken thread finds 16 free places instead of being woken for each single
// one.
constexpr int kWakeAtPosted = 16;
} // namespace

AcceptGate::~AcceptGate()
{
    // Descriptors handed out by takeHeld() are no longer in the list and belong to whoever took
    // them.
    for (const Held &held : m_held)
        PosixSocket::closeIfOpen(held.descriptor);
}

void AcceptGate::setMaxClients(int count)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_maxClients = count;
}

void AcceptGate::setAccepting(bool on)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_accepting = on;
    // The first accept failure after switching on counts as the start of a new run, so
    // noteFailure() returns true for it.
    if (on)
        m_failing = false;
}

bool AcceptGate::isAccepting() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_accepting;
}

void AcceptGate::setRegistered(int count)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_registered = count;
}

void AcceptGate::land()
{
    // Copied under the lock but called after its release: std::mutex is not recursive, so a wake
    // that came back into the gate would deadlock.
    std::function<void()> wake;
    {
        // In one step: counted twice meanwhile, a connection would make a concurrent
        // admission at the limit refuse one too many.
        const std::lock_guard<std::mutex> lock(m_mutex);
        --m_inFlight;
        ++m_registered;
        if (takenLocked())
            wake = m_wake;
    }
    if (wake)
        wake();
}

void AcceptGate::refusalTaken()
{
    std::function<void()> wake;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (takenLocked())
            wake = m_wake;
    }
    if (wake)
        wake();
}

bool AcceptGate::takenLocked()
{
    --m_posted;
    // Needs m_mutex held by the caller. With a thread waiting at 32 posted, the sixteenth take
    // brings the count to 16 and returns true; the next one finds m_waiting cleared and wakes
    // nobody again.
    if (!m_waiting || m_posted > kWakeAtPosted)
        return false;
    m_waiting = false;
    return true;
}

void AcceptGate::cancel(bool admitted)
{
    // Dropped with the server's calls as it stops: nothing is woken.
    const std::lock_guard<std::mutex> lock(m_mutex);
    // A refusal never raised m_inFlight, so only its post is taken back.
    if (admitted)
        --m_inFlight;
    --m_posted;
}

void AcceptGate::setWake(std::function<void()> wake)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_wake = std::move(wake);
    m_waiting = false;
}

bool AcceptGate::hasRoom()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (m_posted < kMaxPosted)
        return true;
    // Set under the same lock as the test, so no take can slip in between and leave the caller
    // waiting without a wake.
    m_waiting = true;
    return false;
}

int AcceptGate::inFlight() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_inFlight;
}

std::vector<AcceptGate::Held> AcceptGate::takeHeld()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return std::exchange(m_held, {});
}

void AcceptGate::holdAgain(std::vector<Held> held)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    // Held {A, B} with C arrived since becomes {A, B, C}, keeping the order of arrival.
    held.insert(held.end(), m_held.begin(), m_held.end());
    m_held = std::move(held);
}

void AcceptGate::setSetup(std::shared_ptr<const ConnectionSetup> setup)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_setup = std::move(setup);
}

std::shared_ptr<const ConnectionSetup> AcceptGate::setup() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    // The caller shares ownership, so its setup stays alive when setSetup() replaces it meanwhile.
    return m_setup;
}

AcceptGate::Admission AcceptGate::decide(int *maxClients)
{
    *maxClients = m_maxClients;
    // Needs m_mutex held; 0 means no limit. With a limit of 10, 7 registered and 3 in flight, 10 <
    // 10 fails and the connection is refused.
    if (m_maxClients == 0 || m_registered + m_inFlight < m_maxClients) {
        m_refusing = false;
        return Admission::Admit;
    }
    return std::exchange(m_refusing, true) ? Admission::Refuse : Admission::RefuseAndWarn;
}

AcceptGate::Admission AcceptGate::admitHere(int *maxClients)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    const Admission admission = decide(maxClients);
    // Already on the server's thread, so it skips m_inFlight and m_posted and needs no land().
    if (admission == Admission::Admit)
        ++m_registered;
    return admission;
}

AcceptGate::Admission AcceptGate::admit(int descriptor, const QHostAddress &peer, quint16 peerPort,
                                        int *maxClients)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    // A connection taken ends a run of failures (an empty backlog on one thread says nothing
    // of the descriptors another ran out of).
    m_failing = false;
    // A held connection enters no count, and *maxClients is left unset.
    if (!m_accepting) {
        m_held.push_back({ descriptor, peer, peerPort });
        return Admission::Held;
    }
    const Admission admission = decide(maxClients);
    if (admission == Admission::Admit)
        ++m_inFlight;
    // Refusals count too, as they also travel to the server's thread.
    ++m_posted;
    return admission;
}

void AcceptGate::setAcceptRate(int perSecond)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_acceptRate.store(qMax(perSecond, 0), std::memory_order_relaxed);
    m_acceptBucket.setRate(qMax(perSecond, 0), RateBucket::nowNs());
}

bool AcceptGate::takeAcceptToken(int *waitMs, int *ticket)
{
    *ticket = -1;
    if (m_acceptRate.load(std::memory_order_relaxed) == 0)
        return true;
    const std::lock_guard<std::mutex> lock(m_mutex);
    // The rate may have gone to 0 since the read without the lock; the ticket stays -1, so nothing
    // is given back later.
    if (m_acceptBucket.rate() == 0)
        return true;
    // Without a token the wait is rounded up to whole milliseconds, so the caller does not return
    // early: 1,500,000 ns gives 2 ms.
    if (m_acceptBucket.available(RateBucket::nowNs()) > 0) {
        m_acceptBucket.take(1);
        *ticket = m_rateWaits;
        return true;
    }
    *waitMs = int(qMax<qint64>(1, (m_acceptBucket.nsUntil(1) + 999999) / 1000000));
    return false;
}

void AcceptGate::returnAcceptToken(int ticket, bool noneWaiting)
{
    if (ticket < 0)
        return;
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_acceptBucket.giveBack(1);
    // If a token was taken with ticket 4 and another thread has since waited, m_rateWaits is 5 and
    // the run of waits goes on.
    if (noneWaiting && ticket == m_rateWaits)
        m_rateWarned = false;
}

AcceptGate::RateWait AcceptGate::waitForRate(int listening)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (!PosixSocket::hasPendingConnection(listening)) {
        m_rateWarned = false;
        return RateWait::None;
    }
    // Wraps harmlessly: only equality is asked.
    m_rateWaits = m_rateWaits == INT_MAX ? 0 : m_rateWaits + 1;
    return std::exchange(m_rateWarned, true) ? RateWait::Wait : RateWait::WaitAndWarn;
}

bool AcceptGate::noteFailure()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return !std::exchange(m_failing, true);
}
