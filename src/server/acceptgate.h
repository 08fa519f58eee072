#ifndef ACCEPTGATE_H
#define ACCEPTGATE_H

// Internal to the library.

#include "base/ratebucket.h"

#include <QtCore/QString>
#include <QtNetwork/QHostAddress>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

struct ConnectionSetup;

/*
    Admission to one server, shared by its I/O threads, which accept on its listening socket,
    and its own thread, which registers the clients: whether accepting is on (off while paused,
    draining or stopped), how many connections count against maxClients, and what a connection
    let in is set up with. Every decision is taken under one lock, so that a burst of accepts
    on several threads admits exactly as many as one thread taking them in turn would.

    A connection counts from its admission until the registry forgets it: the registry says
    how many it holds (setRegistered()), and those admitted on an I/O thread that the server's
    thread has not registered yet are in flight (land(), cancel()).
*/
class AcceptGate
{
public:
    AcceptGate() = default;
    // Closes the descriptors still held.
    ~AcceptGate();
    Q_DISABLE_COPY(AcceptGate)

    enum class Admission {
        Admit,
        // At the client limit; only the first refusal of a run (one that ends with the next
        // admission, as ClientLimits::admit() has it) asks for a warning.
        Refuse,
        RefuseAndWarn,
        // Accepting went off between the accept and this: the gate holds the descriptor for
        // the server's thread, which takes it once accepting is on again (or closes it).
        Held,
    };

    // From the server's thread.
    void setMaxClients(int count);
    void setAccepting(bool on);
    // What the registry holds now, after it let one go: counts only go down this way. A
    // connection counts from its admission on: those admitted here count as registered at
    // once, those admitted on an I/O thread once they land.
    void setRegistered(int count);
    // An admission in flight is about to be registered.
    void land();
    // A refusal the server's thread has reported.
    void refusalTaken();
    // An admission in flight that will never reach the registry, or a refusal never reported.
    void cancel(bool admitted = true);
    int inFlight() const;
    struct Held
    {
        int descriptor = -1;
        QHostAddress peer;
        quint16 peerPort = 0;
    };
    std::vector<Held> takeHeld();
    // Held again, ahead of any held since (accepting went off while they were being taken).
    void holdAgain(std::vector<Held> held);
    void setSetup(std::shared_ptr<const ConnectionSetup> setup);
    // Called on the server's thread when the I/O threads, held back by what waits for it, may
    // take connections again (see hasRoom()).
    void setWake(std::function<void()> wake);
    // For a connection the server's thread takes itself, whether accepting is on or not.
    // maxClients is the limit it was judged by, for the warning.
    Admission admitHere(int *maxClients);

    // From the I/O threads, for a descriptor just accepted: an admitted connection is in
    // flight until it lands or is cancelled.
    Admission admit(int descriptor, const QHostAddress &peer, quint16 peerPort, int *maxClients);
    bool isAccepting() const;
    // Whether the server's thread has room for another connection: the connections admitted
    // or refused on the I/O threads that it has not taken yet are bounded, so that a flood of
    // connects waits in the backlog, as it does when the server's thread accepts, rather than
    // in a queue ahead of its clients' data. False leaves the caller to stop watching until
    // the wake.
    bool hasRoom();
    // Accepting failed for want of descriptors or memory: true for the first failure of a
    // run, which a taken connection ends.
    bool noteFailure();
    std::shared_ptr<const ConnectionSetup> setup() const;

    // The accept rate, connections per second (0: none), with a burst of one second's
    // worth; set from the server's thread, judged on whichever thread accepts.
    void setAcceptRate(int perSecond);
    int acceptRate() const { return m_acceptRate.load(std::memory_order_relaxed); }
    // Before an accept: true with a token taken (always without a rate), and the ticket
    // to give it back with; false when the rate has none left, with *waitMs until the next
    // is back.
    bool takeAcceptToken(int *waitMs, int *ticket);
    // The accept took nothing: the token goes back; with nothing waiting, a run of waits is
    // over, unless another thread has waited since the token was taken (it saw a
    // connection after this accept found none).
    void returnAcceptToken(int ticket, bool noneWaiting);
    enum class RateWait {
        // Nothing waits in the backlog: a run of waits is over, the next connection wakes
        // the caller as any does.
        None,
        Wait,
        // The first wait of a run, which is warned about.
        WaitAndWarn,
    };
    // The rate has no token left: whether a connection waits on the listening socket, judged
    // under the gate's lock, so that what each thread sees is counted in the order seen.
    RateWait waitForRate(int listening);

private:
    mutable std::mutex m_mutex;
    bool m_accepting = false;
    int m_maxClients = 0;
    int m_registered = 0;
    int m_inFlight = 0;
    // Admissions and refusals on their way to the server's thread, and whether an I/O thread
    // waits for room.
    int m_posted = 0;
    bool m_waiting = false;
    std::function<void()> m_wake;
    bool m_refusing = false;
    bool m_failing = false;
    Admission decide(int *maxClients);
    // One post taken; true when the waiting threads are to be woken.
    bool takenLocked();
    std::vector<Held> m_held;
    std::shared_ptr<const ConnectionSetup> m_setup;
    // Read without the lock first: without a rate, an accept takes no lock for it.
    std::atomic<int> m_acceptRate{ 0 };
    RateBucket m_acceptBucket;
    bool m_rateWarned = false;
    int m_rateWaits = 0;
};

#endif // ACCEPTGATE_H
