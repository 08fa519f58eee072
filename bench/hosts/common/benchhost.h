#ifndef BENCHHOST_H
#define BENCHHOST_H

// The part every Qt benchmark host shares: the counters the load generator asks for
// and the line-based control channel on stdin/stdout.
//
// Commands (one per line on stdin), answers (one per line on stdout):
//   stats                          -> stats <bytes> <connects> <disconnects> <messages>
//   expect bytes|connects|disconnects|messages N
//                                  -> reached <what> N   (once the counter is at least N)
//   relay 0|1                      every received block is sent to every client
//   block SIZE                     the block that "send" broadcasts
//   send K                         broadcasts the block K times
//   drop                           -> dropped <nanoseconds>   (drops every client, stops listening)
//   framing bytes|lines|length [MAX]
//                                  -> framing ok | framing refused   (for the clients that
//                                     connect next; lines: "\n"-ended, the ending dropped;
//                                     length: a 4-byte big-endian length, then the body;
//                                     MAX: the largest message, default 1 MiB)
//   reply 0|1                      with lines framing, every line "<verb> <arg>" is answered
//                                  at once with the line "OK <arg>" to its sender
//   cpu                            -> cpu <host thread ns> <process ns>   (CPU time so far)
//   timer 1                        starts a 1 ms repeating precise timer on the host thread
//   timer 0                        -> timer <ticks> <p50 ns> <p99 ns> <max ns>   (stops it; each
//                                     tick's interval minus 1 ms, over the ticks since "timer 1")
//   quit                           leaves the event loop
// With a framing other than bytes, "bytes" counts the messages' bytes (endings and headers
// left out) and "messages" the messages the host application was given.
// Once listening the host prints "ready". End of stdin also ends the host.

#include <QtCore/QByteArray>
#include <QtCore/QObject>
#include <QtCore/QElapsedTimer>
#include <QtCore/QSocketNotifier>
#include <QtCore/QTimer>

#include <limits>
#include <vector>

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
    // mode is "bytes", "lines" or "length"; false when the host cannot frame that way.
    virtual bool setFraming(const QByteArray &mode, qint64 maxMessageSize) = 0;
    // Whether each line a client sends is answered with replyTo(line) (lines framing).
    virtual void setReply(bool on) = 0;

    // The answer to one request line (its ending dropped): "OK" and what follows the verb,
    // without an ending.
    static QByteArray replyTo(const QByteArray &request)
    {
        const auto space = request.indexOf(' ');
        QByteArray reply("OK", 2);
        if (space >= 0)
            reply.append(request.constData() + space, request.size() - space);
        return reply;
    }

    // Hot path: one compare unless an expectation has been reached.
    void addBytes(qint64 n)
    {
        m_bytes += n;
        if (m_bytes >= m_expectBytes)
            checkExpectations();
    }
    // One whole message of n bytes reached the host application.
    void addMessage(qint64 n)
    {
        m_bytes += n;
        if (++m_messages >= m_expectMessages || m_bytes >= m_expectBytes)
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

    // The largest message a framed mode takes unless the framing command says otherwise.
    static constexpr qint64 kDefaultMaxMessageSize = 1048576;

private:
    Q_DISABLE_COPY(BenchHost)

    void readControl();
    void runCommand(const QByteArray &line);
    void checkExpectations();
    void startTicks();
    void stopTicks();
    void onTick();

    static constexpr qint64 kNone = std::numeric_limits<qint64>::max();
    qint64 m_bytes = 0;
    qint64 m_connects = 0;
    qint64 m_disconnects = 0;
    qint64 m_messages = 0;
    qint64 m_expectBytes = kNone;
    qint64 m_expectConnects = kNone;
    qint64 m_expectDisconnects = kNone;
    qint64 m_expectMessages = kNone;
    QByteArray m_block;
    QByteArray m_input;
    QSocketNotifier *m_stdin = nullptr;
    // How late a host-thread timer fires while the clients keep the host busy.
    QTimer m_tick;
    QElapsedTimer m_tickClock;
    qint64 m_lastTick = -1;
    std::vector<qint64> m_lateness;
};

#endif // BENCHHOST_H
