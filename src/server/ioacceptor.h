#ifndef IOACCEPTOR_H
#define IOACCEPTOR_H

// Internal to the library.

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtNetwork/QHostAddress>

#include <functional>
#include <memory>

class AcceptGate;
class QSocketNotifier;

/*
    Takes connections from a server's listening socket on one I/O thread. Each I/O thread has
    its own, all on the one listening descriptor: every one woken accepts without blocking, a
    batch at a time, and those that lose the race find nothing waiting. The gate says whether
    each connection taken is let in; what follows is the caller's (Calls). Made, used and
    destroyed on its I/O thread; destroyed before the listening descriptor is closed.
*/
class IoAcceptor : public QObject
{
public:
    struct Calls
    {
        // An admitted connection: the descriptor is the callee's.
        std::function<void(int descriptor, const QHostAddress &peer, quint16 peerPort)> serve;
        // One refused at the client limit (warn: the first of a run), judged by that limit;
        // the descriptor is the callee's.
        std::function<void(int descriptor, bool warn, int maxClients)> refuse;
        // The first failure of a run for want of descriptors or memory, with Qt's text.
        std::function<void(const QString &error)> warnFailure;
        // The first wait of a run for the accept rate, at that many per second.
        std::function<void(int perSecond)> warnRate;
    };

    IoAcceptor(int listening, std::shared_ptr<AcceptGate> gate, Calls calls, QObject *parent);
    ~IoAcceptor() override;
    Q_DISABLE_COPY(IoAcceptor)

    // Watches the listening socket while on and while the gate is accepting.
    void setWatching(bool on);

private:
    void acceptConnections();
    // The accept rate has no token left: watching stops until the next is back, unless
    // nothing waits.
    void waitForRate(int waitMs);

    const int m_listening;
    const std::shared_ptr<AcceptGate> m_gate;
    const Calls m_calls;
    QSocketNotifier *const m_notifier;
    bool m_rateWaitArmed = false;
};

#endif // IOACCEPTOR_H
