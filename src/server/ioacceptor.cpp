#include "server/ioacceptor.h"

#include "base/posixsocket.h"
#include "server/acceptgate.h"

#include <QtCore/QSocketNotifier>
#include <QtCore/QTimer>

#include <utility>

namespace {
// How many connections one wake of the thread takes before its clients get their turn again:
// each costs a socket and a worker here, so a batch stays well under a millisecond.
constexpr int kAcceptBatch = 8;
// How long accepting stays off after the system refused a descriptor.
constexpr int kAcceptRetryMs = 100;
} // namespace

IoAcceptor::IoAcceptor(int listening, std::shared_ptr<AcceptGate> gate, Calls calls,
                       QObject *parent)
    : QObject(parent),
      m_listening(listening),
      m_gate(std::move(gate)),
      m_calls(std::move(calls)),
      m_notifier(new QSocketNotifier(listening, QSocketNotifier::Read, this))
{
    m_notifier->setEnabled(m_gate->isAccepting());
    QObject::connect(m_notifier, &QSocketNotifier::activated, this, &IoAcceptor::acceptConnections);
}

IoAcceptor::~IoAcceptor() = default;

void IoAcceptor::setWatching(bool on)
{
    m_notifier->setEnabled(on && m_gate->isAccepting());
}

void IoAcceptor::acceptConnections()
{
    // Paused since the last wake: the backlog keeps what waits.
    if (!m_gate->isAccepting()) {
        m_notifier->setEnabled(false);
        return;
    }
    for (int taken = 0; taken < kAcceptBatch; ++taken) {
        // The server's thread has enough to take for now: the backlog holds the rest until
        // it wakes this thread (setWatching()).
        if (!m_gate->hasRoom()) {
            m_notifier->setEnabled(false);
            return;
        }
        int waitMs = 0;
        int ticket = -1;
        if (!m_gate->takeAcceptToken(&waitMs, &ticket)) {
            waitForRate(waitMs);
            return;
        }
        const PosixSocket::Accepted accepted = PosixSocket::accept(m_listening);
        if (accepted.failure != PosixSocket::AcceptFailure::None)
            m_gate->returnAcceptToken(ticket,
                                      accepted.failure == PosixSocket::AcceptFailure::NoneWaiting);
        switch (accepted.failure) {
        case PosixSocket::AcceptFailure::None: {
            int maxClients = 0;
            switch (m_gate->admit(accepted.descriptor, accepted.peer, accepted.peerPort,
                                  &maxClients)) {
            case AcceptGate::Admission::Admit:
                m_calls.serve(accepted.descriptor, accepted.peer, accepted.peerPort);
                break;
            case AcceptGate::Admission::Refuse:
                m_calls.refuse(accepted.descriptor, false, maxClients);
                break;
            case AcceptGate::Admission::RefuseAndWarn:
                m_calls.refuse(accepted.descriptor, true, maxClients);
                break;
            case AcceptGate::Admission::Held:
                m_notifier->setEnabled(false);
                return;
            }
            break;
        }
        case PosixSocket::AcceptFailure::NoneWaiting:
            return;
        case PosixSocket::AcceptFailure::Dropped:
            break;
        case PosixSocket::AcceptFailure::OutOfResources:
        case PosixSocket::AcceptFailure::Other:
            // The connection stays in the backlog; this thread tries again a while later,
            // and the gate warns once for every thread until a connection can be taken.
            m_notifier->setEnabled(false);
            QTimer::singleShot(kAcceptRetryMs, this, [this] { setWatching(true); });
            if (m_gate->noteFailure())
                m_calls.warnFailure(accepted.error);
            return;
        }
    }
    // The rest wait for the next pass of this thread's loop: the notifier fires again.
}

void IoAcceptor::waitForRate(int waitMs)
{
    // With nothing waiting, the next connection wakes this thread as any does.
    const AcceptGate::RateWait wait = m_gate->waitForRate(m_listening);
    if (wait == AcceptGate::RateWait::None)
        return;
    m_notifier->setEnabled(false);
    if (!std::exchange(m_rateWaitArmed, true)) {
        // A pause meanwhile holds: setWatching() asks the gate.
        QTimer::singleShot(waitMs, Qt::PreciseTimer, this, [this] {
            m_rateWaitArmed = false;
            setWatching(true);
        });
    }
    if (wait == AcceptGate::RateWait::WaitAndWarn)
        m_calls.warnRate(m_gate->acceptRate());
}
