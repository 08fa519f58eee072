#ifndef BENCHHOST_H
#define BENCHHOST_H

// The part every Qt benchmark host shares: the counters the load generator asks for
// and the line-based control channel on stdin/stdout.
//
// Commands (one per line on stdin), answers (one per line on stdout):
//   stats                          -> stats <bytes> <connects> <disconnects>
//   expect bytes|connects|disconnects N
//                                  -> reached <what> N   (once the counter is at least N)
//   relay 0|1                      every received block is sent to every client
//   block SIZE                     the block that "send" broadcasts
//   send K                         broadcasts the block K times
//   drop                           -> dropped <nanoseconds>   (drops every client, stops listening)
//   quit                           leaves the event loop
// Once listening the host prints "ready". End of stdin also ends the host.

#include <QtCore/QByteArray>
#include <QtCore/QObject>
#include <QtCore/QSocketNotifier>

#include <limits>

class BenchHost : public QObject
{
    Q_OBJECT
public:
    explicit BenchHost(QObject *parent = nullptr);
    ~BenchHost() override;

    // Starts reading commands; call once the host listens (prints "ready").
    void startControl();

protected:
    virtual void setRelay(bool on) = 0;
    virtual void broadcast(const QByteArray &block, int count) = 0;
    // Drops every client and stops listening; returns only when that is done.
    virtual void dropAll() = 0;

    // Hot path: one compare unless an expectation has been reached.
    void addBytes(qint64 n)
    {
        m_bytes += n;
        if (m_bytes >= m_expectBytes)
            checkExpectations();
    }
    void addConnect()
    {
        if (++m_connects >= m_expectConnects)
            checkExpectations();
    }
    void addDisconnect()
    {
        if (++m_disconnects >= m_expectDisconnects)
            checkExpectations();
    }
    static void printLine(const QByteArray &line);

private:
    Q_DISABLE_COPY(BenchHost)

    void readControl();
    void runCommand(const QByteArray &line);
    void checkExpectations();

    static constexpr qint64 kNone = std::numeric_limits<qint64>::max();
    qint64 m_bytes = 0;
    qint64 m_connects = 0;
    qint64 m_disconnects = 0;
    qint64 m_expectBytes = kNone;
    qint64 m_expectConnects = kNone;
    qint64 m_expectDisconnects = kNone;
    QByteArray m_block;
    QByteArray m_input;
    QSocketNotifier *m_stdin = nullptr;
};

#endif // BENCHHOST_H
