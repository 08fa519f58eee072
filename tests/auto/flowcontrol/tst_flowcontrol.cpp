// Flow control end to end, over real loopback clients: a host whose thread falls behind a
// client that floods it with small messages or many clients that stream bytes (memory stays
// within readAheadLimit, the host's own timers keep firing, every message arrives in order),
// a client that never reads while it is paused or while the host's receiver runs a nested
// event loop (it is dropped at writeLimit), a client that pipelines short requests (no round
// waits on a delayed acknowledgement), and the object deleted by a receiver while complete
// messages of the same read are still to come (no warning for them).

#include "corvane.h"
#include "iomode.h"
#include "testsupport.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QHash>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QtTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include <malloc.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

namespace {

// ---------------------------------------------------------------------------------------
// The runner: what its figures mean, and how big a case may be on it.

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kHeapInstrumented = true;
#elif defined(__has_feature)
#  if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kHeapInstrumented = true;
#  else
constexpr bool kHeapInstrumented = false;
#  endif
#else
constexpr bool kHeapInstrumented = false;
#endif

bool underValgrind()
{
    static const bool found = [] {
        if (qgetenv("LD_PRELOAD").contains("vgpreload"))
            return true;
        std::FILE *maps = std::fopen("/proc/self/maps", "r");
        if (!maps)
            return false;
        char line[4096];
        bool seen = false;
        while (!seen && std::fgets(line, sizeof line, maps))
            seen = std::strstr(line, "vgpreload") != nullptr;
        std::fclose(maps);
        return seen;
    }();
    return found;
}

// The peak resident size says nothing where a tool owns the heap (the sanitizers' shadow
// memory and quarantine, valgrind's allocator).
bool peakMemoryIsMeaningful()
{
    return !kHeapInstrumented && !underValgrind();
}

// Timing bounds hold natively; under the sanitizers they are relaxed (timingFactor()), under
// valgrind, some twenty times slower, they are not asserted.
bool timingIsMeaningful()
{
    return !underValgrind();
}
int timingFactor()
{
    return kHeapInstrumented ? 4 : 1;
}
// How much longer a wait may take on this runner.
int slowFactor()
{
    return underValgrind() ? 20 : kHeapInstrumented ? 4 : 1;
}

// A payload size: the full one natively; a slow runner shrinks it as it shrinks the other
// tests' 64 MiB payloads (CORVANE_TEST_BIG_MIB), and a sanitizer build takes a quarter.
qint64 scaledBytes(qint64 full, qint64 minimum)
{
    bool ok = false;
    const int mib = qEnvironmentVariableIntValue("CORVANE_TEST_BIG_MIB", &ok);
    const qint64 size = !ok || mib <= 0 || mib >= 64 ? full : full * mib / 64;
    return std::max(minimum, kHeapInstrumented ? size / 4 : size);
}

// A count: the full one natively, a share of it with CORVANE_STRESS_PERCENT.
qint64 scaledCount(qint64 full, qint64 minimum)
{
    bool ok = false;
    const int percent = qEnvironmentVariableIntValue("CORVANE_STRESS_PERCENT", &ok);
    if (!ok || percent <= 0 || percent >= 100)
        return full;
    return std::max(minimum, full * percent / 100);
}

// ---------------------------------------------------------------------------------------
// Memory and figures.

constexpr qint64 kMiB = 1024 * 1024;

// A size from /proc/self/status ("VmHWM", "VmRSS") in bytes, -1 when it is not there.
// Plain stdio: the sender thread asks too.
qint64 statusBytes(const char *field)
{
    std::FILE *status = std::fopen("/proc/self/status", "r");
    if (!status)
        return -1;
    const size_t length = std::strlen(field);
    char line[256];
    qint64 kib = -1;
    while (std::fgets(line, sizeof line, status)) {
        if (std::strncmp(line, field, length) == 0 && line[length] == ':') {
            kib = std::strtoll(line + length + 1, nullptr, 10);
            break;
        }
    }
    std::fclose(status);
    return kib < 0 ? -1 : kib * 1024;
}

// Starts a new peak: freed heap goes back to the system, and VmHWM starts again from VmRSS
// (clear_refs 5). Returns the peak that a later VmHWM is measured from.
qint64 restartPeak()
{
    if (peakMemoryIsMeaningful())
        malloc_trim(0);
    if (std::FILE *refs = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", refs);
        std::fclose(refs);
    }
    return statusBytes("VmHWM");
}

QString mib(qint64 bytes)
{
    return QString::number(double(bytes) / kMiB, 'f', 1) + QStringLiteral(" MiB");
}

// One line of figures in the test's output, for the record of a run.
void figure(const QString &text)
{
    std::printf("flowcontrol: %s: %s\n", QTest::currentDataTag(), qPrintable(text));
    std::fflush(stdout);
}

// Lists in one text, so that a failed comparison shows them whole.
QString listed(const QStringList &lines)
{
    return lines.join(QLatin1String(" | "));
}

QString warningLine(const char *literal, const QString &text)
{
    return QStringLiteral("%1 \"%2\"").arg(QLatin1String(literal), text);
}

QVariantMap linesFraming()
{
    return { { QStringLiteral("mode"), QStringLiteral("lines") } };
}

// ---------------------------------------------------------------------------------------
// Clients.

QString keyOfClient(int fd)
{
    return QStringLiteral("127.0.0.1-%1").arg(raw::localPort(fd));
}

// A client connected to the host, then made non-blocking for a sender thread.
int nonBlockingClient(quint16 port)
{
    const int fd = raw::connectTo(port);
    if (fd >= 0)
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

bool sendAll(int fd, const QByteArray &bytes)
{
    for (qint64 at = 0; at < bytes.size();) {
        const ssize_t n =
                ::send(fd, bytes.constData() + at, size_t(bytes.size() - at), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
    }
    return true;
}

// Writes streams to their non-blocking sockets from a thread of its own, as fast as the
// sockets take them, so that the test's thread is all the host's. Each stream's source gives
// its next chunk, an empty one at its end. The sockets stay open until the sender is gone.
// Should the process grow by more than the runaway size meanwhile, it stops there: a host
// that buffers without bound would take the machine's memory.
class StreamSender
{
public:
    explicit StreamSender(qint64 runawayBytes) : m_runawayBytes(runawayBytes) { }
    ~StreamSender()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        for (const Stream &stream : m_streams)
            ::close(stream.fd);
    }
    StreamSender(const StreamSender &) = delete;
    StreamSender &operator=(const StreamSender &) = delete;

    // Before start(); the sender owns the socket from then on.
    void add(int fd, std::function<QByteArray()> source)
    {
        m_streams.push_back({ fd, std::move(source), QByteArray(), 0, false });
    }
    void start()
    {
        m_thread = std::thread([this] { run(); });
    }
    // Every stream written to its end.
    bool finished() const { return m_finished; }
    // The errno of a write that failed, 0 while none has.
    int error() const { return m_error; }
    // The growth over VmRSS at the start when the sender stopped for it, 0 while it has not.
    qint64 runaway() const { return m_runaway; }
    // Whether anything stopped it before the end.
    bool stopped() const { return m_error != 0 || m_runaway != 0; }

private:
    struct Stream
    {
        int fd;
        std::function<QByteArray()> source;
        QByteArray chunk;
        qint64 at;
        bool done;
    };

    void run()
    {
        const qint64 base = statusBytes("VmRSS");
        auto checked = std::chrono::steady_clock::now();
        std::vector<pollfd> polled;
        std::vector<Stream *> active;
        while (!m_stop) {
            polled.clear();
            active.clear();
            for (Stream &stream : m_streams) {
                if (!stream.done) {
                    polled.push_back({ stream.fd, POLLOUT, 0 });
                    active.push_back(&stream);
                }
            }
            if (active.empty()) {
                m_finished = true;
                return;
            }
            if (::poll(polled.data(), nfds_t(polled.size()), 20) < 0 && errno != EINTR) {
                m_error = errno;
                return;
            }
            for (size_t i = 0; i < polled.size(); ++i) {
                if (polled[i].revents == 0)
                    continue;
                // A MiB at most per stream and pass, so that the checks below come round.
                Stream &stream = *active[i];
                for (qint64 written = 0; written < kMiB;) {
                    if (stream.at == stream.chunk.size()) {
                        stream.chunk = stream.source();
                        stream.at = 0;
                        if (stream.chunk.isEmpty()) {
                            stream.done = true;
                            break;
                        }
                    }
                    const ssize_t n = ::send(stream.fd, stream.chunk.constData() + stream.at,
                                             size_t(stream.chunk.size() - stream.at),
                                             MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (n < 0 && errno == EINTR)
                        continue;
                    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                        break;
                    if (n <= 0) {
                        m_error = n < 0 ? errno : EPIPE;
                        return;
                    }
                    stream.at += n;
                    written += n;
                }
            }
            const auto now = std::chrono::steady_clock::now();
            if (now - checked >= std::chrono::milliseconds(20)) {
                checked = now;
                const qint64 growth = statusBytes("VmRSS") - base;
                if (base > 0 && growth > m_runawayBytes) {
                    m_runaway = growth;
                    return;
                }
            }
        }
    }

    const qint64 m_runawayBytes;
    std::vector<Stream> m_streams;
    std::thread m_thread;
    std::atomic<bool> m_stop{ false };
    std::atomic<bool> m_finished{ false };
    std::atomic<int> m_error{ 0 };
    std::atomic<qint64> m_runaway{ 0 };
};

// Far past any bound a case asserts (and past what a sanitizer's quarantine holds), and far
// below what the machine has.
const qint64 kRunawayBytes = (kHeapInstrumented ? 2048 : 1024) * kMiB;

// ---------------------------------------------------------------------------------------
// The host.

// Work the host does on its own thread: the first message it gets starts 200 ms of it, and
// once 100 ms have passed since a stretch of work, the next message starts another, so that
// the thread is busy two thirds of the time while messages come.
class HostWork
{
public:
    explicit HostWork(bool on) : m_on(on) { }
    void onMessage()
    {
        if (m_on && (!m_since.isValid() || m_since.elapsed() >= 100)) {
            QThread::msleep(200);
            m_since.start();
        }
    }

private:
    const bool m_on;
    QElapsedTimer m_since;
};

// A timer of the host's own, firing every interval: the longest time between two of its
// ticks (or from the last one to the end) while messages were being delivered.
class TickProbe
{
public:
    explicit TickProbe(int intervalMs)
    {
        m_clock.start();
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this] { tick(); });
        m_timer.start(intervalMs);
    }
    void begin()
    {
        m_measuring = true;
        m_last = m_clock.elapsed();
    }
    void end()
    {
        tick();
        m_measuring = false;
        m_timer.stop();
    }
    qint64 longestGap() const { return m_longest; }
    int ticks() const { return m_ticks; }

private:
    void tick()
    {
        const qint64 now = m_clock.elapsed();
        if (m_measuring) {
            m_longest = std::max(m_longest, now - m_last);
            ++m_ticks;
        }
        m_last = now;
    }

    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_longest = 0;
    int m_ticks = 0;
    bool m_measuring = false;
};

// The object with its log, status maps, warnings and endings. It keeps no messages itself:
// each case counts or checks them in its own receiver.
struct FlowHost
{
    HostTrace trace; // first: it outlives the object and keeps the reports of its deletion
    QObject context;
    Corvane *object = new Corvane;
    QStringList warnings;
    QList<QPair<QString, QString>> gone;
    quint16 port = 0;

    FlowHost()
    {
        trace.watch(object, &ICorvane::SignalConnect);
        QObject::connect(object, &ICorvane::SignalWarning, &context,
                         [this](const QString &line) { warnings << line; });
        QObject::connect(object, &Corvane::clientDisconnected, &context,
                         [this](const QString &key, const QString &reason) {
                             gone << qMakePair(key, reason);
                         });
    }
    ~FlowHost() { delete std::exchange(object, nullptr); }
    FlowHost(const FlowHost &) = delete;
    FlowHost &operator=(const FlowHost &) = delete;

    bool open(const QVariantMap &framing = QVariantMap())
    {
        if (!framing.isEmpty() && !object->setFraming(framing))
            return false;
        port = freePort();
        object->OpenServer(QStringLiteral("127.0.0.1"), port);
        return port != 0 && object->isListening();
    }
    bool waitForClient(const QString &key) const
    {
        return QTest::qWaitFor([&] { return object->clientKeys().contains(key); },
                               10000 * slowFactor());
    }
};

using Endings = QList<QPair<QString, QString>>;

// Runs the event loop until the condition holds, checked every 2 ms, or the time is up.
// Unlike QTest::qWaitFor(), which sleeps 10 ms between its passes, the loop always waits in
// the event dispatcher, so the host's sockets and timers are served the moment they are ready.
template<typename Condition>
bool runUntil(Condition condition, int timeoutMs)
{
    if (condition())
        return true;
    QEventLoop loop;
    QTimer check;
    check.setTimerType(Qt::PreciseTimer);
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (condition())
            loop.quit();
    });
    check.start(2);
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    deadline.start(timeoutMs);
    loop.exec();
    return condition();
}

} // namespace

class tst_FlowControl : public QObject
{
    Q_OBJECT
private slots:
    // A host that falls behind
    void floodOfEmptyLines_data();
    void floodOfEmptyLines();
    void manyStreamsWithinTheReadAhead_data();
    void manyStreamsWithinTheReadAhead();

    // A client that does not read
    void heldClientDroppedAtTheWriteLimit_data();
    void heldClientDroppedAtTheWriteLimit();

    // Round trips
    void pipelinedRequestsDoNotStall_data();
    void pipelinedRequestsDoNotStall();

    // Deletion
    void deletedWithMessagesToCome_data();
    void deletedWithMessagesToCome();

    // Settings
    void noDelayOnAcceptedSockets_data();
    void noDelayOnAcceptedSockets();
    void ioThreadsOutOfRangeAreRefused_data();
    void ioThreadsOutOfRangeAreRefused();
    void ioThreadsInRangeAreTaken_data();
    void ioThreadsInRangeAreTaken();
};

void tst_FlowControl::floodOfEmptyLines_data()
{
    QTest::addColumn<qint64>("readAheadLimit");
    QTest::addColumn<bool>("busyHost");
    QTest::newRow("read-ahead 1 MiB, host busy two thirds of the time") << qint64(kMiB) << true;
    QTest::newRow("read-ahead 1 MiB, host never busy") << qint64(kMiB) << false;
}

// One client sends millions of empty lines, far faster than the host takes them. What waits
// for the host's thread stays within the read-ahead limit, counted per message and not only
// by the bytes of the messages (an empty one has none); the host's own timer keeps firing,
// since no turn of its event loop delivers a whole read's worth of millions of messages;
// and every line arrives, in order.
void tst_FlowControl::floodOfEmptyLines()
{
    QFETCH(qint64, readAheadLimit);
    QFETCH(bool, busyHost);
    // Each block of lines starts with its number; the rest of its lines are empty.
    constexpr int kLinesPerBlock = 4096;
    // Both a size and a count of messages: a slow runner shrinks it both ways.
    const qint64 floodBytes = scaledCount(scaledBytes(6 * kMiB, kMiB), 64 * 1024);
    const qint64 blocks = floodBytes / kLinesPerBlock;
    const qint64 lines = blocks * kLinesPerBlock;
    qint64 sentBytes = 0;
    for (qint64 b = 0; b < blocks; ++b)
        sentBytes += kLinesPerBlock + QByteArray::number(b).size();

    FlowHost host;
    host.object->setReadAheadLimit(readAheadLimit);
    QVERIFY(host.open(linesFraming()));
    const int fd = nonBlockingClient(host.port);
    QVERIFY(fd >= 0);
    StreamSender sender(kRunawayBytes);
    sender.add(fd, [block = qint64(0), blocks]() mutable {
        QByteArray chunk;
        for (int i = 0; i < 16 && block < blocks; ++i, ++block)
            chunk += QByteArray::number(block) + QByteArray(kLinesPerBlock, '\n');
        return chunk;
    });
    const QString key = keyOfClient(fd);
    QVERIFY(host.waitForClient(key));

    HostWork work(busyHost);
    TickProbe probe(20);
    qint64 delivered = 0;
    QString mismatch;
    QObject::connect(
            host.object, qOverload<QString, QByteArray>(&ICorvane::RecvDatas), &host.context,
            [&](const QString &from, const QByteArray &line) {
                if (delivered == 0)
                    probe.begin();
                const bool numbered = delivered % kLinesPerBlock == 0;
                if (mismatch.isEmpty()
                    && (from != key
                        || (numbered ? line != QByteArray::number(delivered / kLinesPerBlock)
                                     : !line.isEmpty())))
                    mismatch = QStringLiteral("line %1 from %2 is \"%3\"")
                                       .arg(delivered)
                                       .arg(from, QString::fromLatin1(line.left(32)));
                if (++delivered == lines)
                    probe.end();
                work.onMessage();
            });

    const qint64 peakBefore = restartPeak();
    QElapsedTimer took;
    took.start();
    sender.start();
    const bool allDelivered =
            runUntil([&] { return delivered == lines || sender.stopped() || !host.gone.isEmpty(); },
                     60000 * slowFactor());
    const qint64 growth = statusBytes("VmHWM") - peakBefore;
    figure(QStringLiteral("%1 lines in %2 ms, VmHWM growth %3, longest timer gap %4 ms (%5 "
                          "ticks), runaway %6")
                   .arg(delivered)
                   .arg(took.elapsed())
                   .arg(mib(growth))
                   .arg(probe.longestGap())
                   .arg(probe.ticks())
                   .arg(mib(sender.runaway())));
    QVERIFY2(sender.runaway() == 0,
             qPrintable(QStringLiteral("the process grew by %1 with %2 of %3 lines delivered")
                                .arg(mib(sender.runaway()))
                                .arg(delivered)
                                .arg(lines)));
    QCOMPARE(sender.error(), 0);
    QCOMPARE(host.gone, Endings());
    QVERIFY2(allDelivered, qPrintable(QStringLiteral("%1 of %2 lines").arg(delivered).arg(lines)));
    QCOMPARE(mismatch, QString());
    QCOMPARE(delivered, lines);
    const QVariantMap info = host.object->clientInfo(key);
    QCOMPARE(info.value(QStringLiteral("messages_received")).toLongLong(), lines);
    QCOMPARE(info.value(QStringLiteral("bytes_received")).toLongLong(), sentBytes);
    QCOMPARE(listed(host.warnings), QString());

    if (timingIsMeaningful()) {
        // The host's own stretches of work, and time to spare for a loaded machine.
        const qint64 bound = ((busyHost ? 200 : 0) + 400) * timingFactor();
        QVERIFY2(probe.longestGap() <= bound,
                 qPrintable(QStringLiteral("the host's 20 ms timer went %1 ms without a tick "
                                           "(bound %2 ms)")
                                    .arg(probe.longestGap())
                                    .arg(bound)));
    }
    if (!peakMemoryIsMeaningful())
        QSKIP("the peak resident size is the tool's here, not the host's");
    const qint64 bound = 64 * kMiB + readAheadLimit;
    QVERIFY2(growth <= bound,
             qPrintable(QStringLiteral("VmHWM grew by %1, bound %2").arg(mib(growth), mib(bound))));
}

void tst_FlowControl::manyStreamsWithinTheReadAhead_data()
{
    QTest::addColumn<int>("clients");
    QTest::addColumn<qint64>("readAheadLimit");
    QTest::newRow("32 clients, read-ahead 256 KiB") << 32 << qint64(256 * 1024);
}

// Clients stream bytes (no framing) as fast as they can while the host's thread is busy two
// thirds of the time: what waits for that thread stays within the read-ahead limit for each
// client, so the process grows by no more than the clients times the limit and a fixed
// margin; and every byte arrives, in order, under its client's key.
void tst_FlowControl::manyStreamsWithinTheReadAhead()
{
    QFETCH(int, clients);
    QFETCH(qint64, readAheadLimit);
    clients = int(scaledCount(clients, std::min(clients, 4)));
    const qint64 perClient = scaledBytes(32 * kMiB, kMiB);
    // Each client's bytes repeat with a period that no read size lines up with; the window
    // holds two periods, so that any piece of up to one period is one stretch of it.
    constexpr int kPeriod = 65521;
    std::vector<QByteArray> windows;
    for (int c = 0; c < clients; ++c) {
        QByteArray window(2 * kPeriod, Qt::Uninitialized);
        for (int j = 0; j < window.size(); ++j)
            window[j] = char(((j % kPeriod) * 7 + (j % kPeriod) / 256 + c * 37) & 0xff);
        windows.push_back(window);
    }

    FlowHost host;
    host.object->setReadAheadLimit(readAheadLimit);
    QVERIFY(host.open());
    struct Received
    {
        int client;
        qint64 bytes;
        QString mismatch;
    };
    QHash<QString, Received> received;
    StreamSender sender(kRunawayBytes);
    for (int c = 0; c < clients; ++c) {
        const int fd = nonBlockingClient(host.port);
        QVERIFY(fd >= 0);
        sender.add(fd, [window = windows[size_t(c)], at = qint64(0), perClient]() mutable {
            if (at >= perClient)
                return QByteArray();
            const qint64 size = std::min<qint64>(perClient - at, kPeriod);
            const QByteArray piece =
                    QByteArray::fromRawData(window.constData() + at % kPeriod, int(size));
            at += size;
            return piece;
        });
        const QString key = keyOfClient(fd);
        received.insert(key, { c, 0, QString() });
        QVERIFY(host.waitForClient(key));
    }

    HostWork work(true);
    qint64 total = 0;
    QString stranger;
    QObject::connect(
            host.object, qOverload<QString, QByteArray>(&ICorvane::RecvDatas), &host.context,
            [&](const QString &from, const QByteArray &block) {
                const auto it = received.find(from);
                if (it == received.end()) {
                    stranger = from;
                    return;
                }
                Received &r = it.value();
                const QByteArray &window = windows[size_t(r.client)];
                for (qint64 at = 0; r.mismatch.isEmpty() && at < block.size();) {
                    const qint64 size = std::min<qint64>(block.size() - at, kPeriod);
                    if (std::memcmp(block.constData() + at,
                                    window.constData() + (r.bytes + at) % kPeriod, size_t(size))
                        != 0)
                        r.mismatch = QStringLiteral("%1 differs within the %2 bytes from %3")
                                             .arg(from)
                                             .arg(size)
                                             .arg(r.bytes + at);
                    at += size;
                }
                r.bytes += block.size();
                total += block.size();
                work.onMessage();
            });

    const qint64 expected = perClient * clients;
    const qint64 peakBefore = restartPeak();
    QElapsedTimer took;
    took.start();
    sender.start();
    const bool allDelivered =
            runUntil([&] { return total >= expected || sender.stopped() || !host.gone.isEmpty(); },
                     60000 * slowFactor());
    const qint64 growth = statusBytes("VmHWM") - peakBefore;
    figure(QStringLiteral("%1 clients, %2 of %3 delivered in %4 ms, VmHWM growth %5, runaway %6")
                   .arg(clients)
                   .arg(mib(total), mib(expected))
                   .arg(took.elapsed())
                   .arg(mib(growth), mib(sender.runaway())));
    QVERIFY2(sender.runaway() == 0,
             qPrintable(QStringLiteral("the process grew by %1 with %2 of %3 delivered")
                                .arg(mib(sender.runaway()), mib(total), mib(expected))));
    QCOMPARE(sender.error(), 0);
    QCOMPARE(host.gone, Endings());
    QVERIFY2(allDelivered, qPrintable(mib(total) + QStringLiteral(" of ") + mib(expected)));
    QCOMPARE(stranger, QString());
    for (auto it = received.cbegin(); it != received.cend(); ++it) {
        QCOMPARE(it.value().mismatch, QString());
        QCOMPARE(it.value().bytes, perClient);
        QCOMPARE(host.object->clientInfo(it.key())
                         .value(QStringLiteral("bytes_received"))
                         .toLongLong(),
                 perClient);
    }
    QCOMPARE(listed(host.warnings), QString());

    if (!peakMemoryIsMeaningful())
        QSKIP("the peak resident size is the tool's here, not the host's");
    const qint64 bound = clients * readAheadLimit + 60 * kMiB;
    QVERIFY2(growth <= bound,
             qPrintable(QStringLiteral("VmHWM grew by %1, bound %2").arg(mib(growth), mib(bound))));
}

void tst_FlowControl::heldClientDroppedAtTheWriteLimit_data()
{
    QTest::addColumn<bool>("nestedLoop");
    QTest::newRow("receiving paused by the receiver") << false;
    QTest::newRow("receiver in a nested event loop") << true;
}

// A client sends two lines at once and never reads. The receiver of its first line either
// pauses its receiving or runs a nested event loop, and the host sends it 64 KiB every
// millisecond. Either way the bytes waiting for it are counted as they pile up, and it is
// dropped at the write limit within a few seconds, during the nested loop when there is
// one, with the warning naming it; until then its pending bytes stay near the limit.
void tst_FlowControl::heldClientDroppedAtTheWriteLimit()
{
    QFETCH(bool, nestedLoop);
    constexpr qint64 kLimit = kMiB;
    constexpr int kBlock = 64 * 1024;
    // Enough for every buffer on the way several times over; a host that never drops the
    // client stops there.
    constexpr qint64 kSendCap = 256 * kMiB;
    const int dropWithinMs = 5000 * slowFactor();
    const int nestedLoopMs = 2000 * slowFactor();

    FlowHost host;
    host.object->setWriteLimit(kLimit);
    QVERIFY(host.open(linesFraming()));
    const int fd = raw::stalledClient(host.port);
    QVERIFY(fd >= 0);
    const QString key = keyOfClient(fd);
    QVERIFY(host.waitForClient(key));

    const QByteArray block = patternBytes(kBlock);
    QElapsedTimer sinceFirstSend;
    qint64 sent = 0;
    qint64 mostPending = 0;
    qint64 droppedAfterMs = -1;
    bool inNestedLoop = false;
    bool droppedInNestedLoop = false;
    bool paused = false;
    QByteArrayList messages;
    QTimer sending;
    sending.setTimerType(Qt::PreciseTimer);
    QObject::connect(&sending, &QTimer::timeout, &sending, [&] {
        if (!host.object->clientKeys().contains(key) || sent >= kSendCap) {
            sending.stop();
            return;
        }
        host.object->sendDatas(key, block);
        sent += block.size();
        const QVariantMap info = host.object->clientInfo(key);
        if (!info.isEmpty())
            mostPending =
                    std::max(mostPending, info.value(QStringLiteral("pending_bytes")).toLongLong());
    });
    QObject::connect(host.object, &Corvane::clientDisconnected, &host.context, [&] {
        droppedAfterMs = sinceFirstSend.isValid() ? sinceFirstSend.elapsed() : 0;
        droppedInNestedLoop = inNestedLoop;
    });
    QObject::connect(host.object, qOverload<QString, QByteArray>(&ICorvane::RecvDatas),
                     &host.context, [&](const QString &from, const QByteArray &message) {
                         messages << message;
                         if (messages.size() != 1 || from != key)
                             return;
                         if (!nestedLoop)
                             paused = host.object->pauseReceiving(from);
                         sinceFirstSend.start();
                         sending.start(1);
                         if (!nestedLoop)
                             return;
                         QEventLoop loop;
                         QObject::connect(host.object, &Corvane::clientDisconnected, &loop,
                                          &QEventLoop::quit);
                         QTimer::singleShot(nestedLoopMs, &loop, &QEventLoop::quit);
                         inNestedLoop = true;
                         loop.exec();
                         inNestedLoop = false;
                     });
    QVERIFY(sendAll(fd, "one\ntwo\n"));

    const bool dropped = runUntil([&] { return !host.gone.isEmpty(); }, 2 * dropWithinMs);
    sending.stop();
    figure(QStringLiteral("%1 sent, most pending %2, dropped after %3 ms")
                   .arg(mib(sent), mib(mostPending))
                   .arg(droppedAfterMs));
    QVERIFY2(dropped,
             qPrintable(QStringLiteral("not dropped after %1 were sent, %2 pending")
                                .arg(mib(sent), mib(mostPending))));
    QCOMPARE(host.gone, (Endings{ { key, QStringLiteral("write limit") } }));
    const QString line = warningLine("Dropped a client over the write limit: ", key);
    QCOMPARE(listed(host.trace.lines(QStringLiteral("warning"))), line);
    QCOMPARE(listed(host.warnings), line);
    QVERIFY2(droppedAfterMs <= dropWithinMs,
             qPrintable(QStringLiteral("dropped after %1 ms").arg(droppedAfterMs)));
    if (nestedLoop) {
        QVERIFY2(droppedInNestedLoop,
                 qPrintable(QStringLiteral("dropped after %1 ms, once the %2 ms loop was over")
                                    .arg(droppedAfterMs)
                                    .arg(nestedLoopMs)));
    } else {
        QVERIFY(paused);
        // Paused: nothing more of it is delivered, the rest of the same read included.
        QCOMPARE(messages, QByteArrayList{ "one" });
    }
    QVERIFY2(mostPending <= 2 * kLimit,
             qPrintable(QStringLiteral("%1 pending, limit %2").arg(mib(mostPending), mib(kLimit))));
    QCOMPARE(host.object->statistics().value(QStringLiteral("dropped")).toLongLong(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(raw::peerEnded(fd), 10000);
    ::close(fd);
}

void tst_FlowControl::pipelinedRequestsDoNotStall_data()
{
    // Invalid: the property left as it is.
    QTest::addColumn<QVariant>("noDelay");
    QTest::addColumn<QVariant>("ioSpin");
    QTest::newRow("default settings") << QVariant() << QVariant();
    QTest::newRow("noDelay set before OpenServer") << QVariant(true) << QVariant();
    // With I/O threads: each answer is taken by a thread that sleeps, or by one still
    // spinning after the request it read.
    QTest::newRow("I/O threads sleep at once") << QVariant() << QVariant(0);
    QTest::newRow("I/O threads spin 1000 us") << QVariant() << QVariant(1000);
}

// A client keeps 16 short requests in flight: it writes 16 lines at once, the host answers
// each from its receiver with one short line, and the client sends the next 16 once it has
// all 16 answers. The answers go out at once, not held back for the acknowledgement of the
// first (which the client delays), so a round takes a fraction of a millisecond to a few.
void tst_FlowControl::pipelinedRequestsDoNotStall()
{
    QFETCH(QVariant, noDelay);
    QFETCH(QVariant, ioSpin);
    constexpr int kInFlight = 16;
    const int rounds = int(scaledCount(120, 10));

    FlowHost host;
    if (noDelay.isValid())
        QVERIFY(host.object->setProperty("noDelay", noDelay));
    if (ioSpin.isValid())
        QVERIFY(host.object->setProperty("ioSpinMicroseconds", ioSpin));
    QVERIFY(host.open(linesFraming()));
    int refused = 0;
    QObject::connect(host.object, qOverload<QString, QByteArray>(&ICorvane::RecvDatas),
                     &host.context, [&](const QString &from, const QByteArray &request) {
                         refused += host.object->sendMessage(from, "re " + request) ? 0 : 1;
                     });
    const int fd = raw::connectTo(host.port);
    QVERIFY(fd >= 0);
    const QString key = keyOfClient(fd);
    QVERIFY(host.waitForClient(key));

    std::vector<qint64> roundUs;
    QString clientError;
    std::atomic<bool> done{ false };
    std::atomic<bool> stop{ false };
    std::thread client([&] {
        for (int round = 0; round < rounds && !stop; ++round) {
            QByteArray requests, answers;
            for (int i = 0; i < kInFlight; ++i) {
                const QByteArray request =
                        'q' + QByteArray::number(round) + '.' + QByteArray::number(i) + '\n';
                requests += request;
                answers += "re " + request;
            }
            const auto start = std::chrono::steady_clock::now();
            if (!sendAll(fd, requests)) {
                clientError = QStringLiteral("the requests of round %1 were not sent").arg(round);
                break;
            }
            QByteArray got;
            while (got.count('\n') < kInFlight && !stop) {
                pollfd readable{ fd, POLLIN, 0 };
                if (::poll(&readable, 1, 100) <= 0)
                    continue;
                char buffer[4096];
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    clientError = QStringLiteral("the connection ended in round %1").arg(round);
                    break;
                }
                got.append(buffer, int(n));
            }
            if (!clientError.isEmpty() || stop)
                break;
            roundUs.push_back(std::chrono::duration_cast<std::chrono::microseconds>(
                                      std::chrono::steady_clock::now() - start)
                                      .count());
            if (got != answers) {
                clientError = QStringLiteral("round %1 was answered \"%2\"")
                                      .arg(round)
                                      .arg(QString::fromLatin1(got.left(200)));
                break;
            }
        }
        done = true;
    });
    const bool finished = runUntil([&] { return done.load(); }, 60000 * slowFactor());
    stop = true;
    client.join();
    ::close(fd);

    QVERIFY(finished);
    QCOMPARE(clientError, QString());
    QCOMPARE(int(roundUs.size()), rounds);
    QCOMPARE(refused, 0);
    QCOMPARE(listed(host.warnings), QString());
    std::vector<qint64> sorted = roundUs;
    std::sort(sorted.begin(), sorted.end());
    const qint64 median = sorted[sorted.size() / 2];
    const qint64 p90 = sorted[sorted.size() * 9 / 10];
    figure(QStringLiteral("%1 rounds of %2, median %3 us, 90th percentile %4 us, slowest %5 us")
                   .arg(rounds)
                   .arg(kInFlight)
                   .arg(median)
                   .arg(p90)
                   .arg(sorted.back()));
    if (!timingIsMeaningful())
        return;
    QVERIFY2(median <= 10000 * timingFactor(),
             qPrintable(QStringLiteral("median round %1 us").arg(median)));
    QVERIFY2(p90 <= 25000 * timingFactor(),
             qPrintable(QStringLiteral("90th percentile %1 us").arg(p90)));
}

void tst_FlowControl::deletedWithMessagesToCome_data()
{
    QTest::addColumn<QByteArray>("sent");
    // 0: no message was unfinished, so there is no warning.
    QTest::addColumn<int>("unfinished");
    QTest::newRow("complete lines") << QByteArray("a\nbb\nccc\n") << 0;
    QTest::newRow("complete lines, then part of one") << QByteArray("a\nbb\nxyz") << 3;
}

// A client sends several lines in one write; the receiver of the first deletes the object.
// The complete lines that were still to come are not delivered and are no incomplete
// message: only an unfinished line after them is, and the warning counts its bytes alone.
void tst_FlowControl::deletedWithMessagesToCome()
{
    QFETCH(QByteArray, sent);
    QFETCH(int, unfinished);
    FlowHost host;
    QVERIFY(host.open(linesFraming()));
    const int fd = raw::connectTo(host.port);
    QVERIFY(fd >= 0);
    const QString key = keyOfClient(fd);
    QVERIFY(host.waitForClient(key));
    QByteArrayList messages;
    QObject::connect(host.object, qOverload<QString, QByteArray>(&ICorvane::RecvDatas),
                     &host.context, [&](const QString &, const QByteArray &message) {
                         messages << message;
                         delete std::exchange(host.object, nullptr);
                     });
    QVERIFY(sendAll(fd, sent));
    QVERIFY(runUntil([&] { return host.object == nullptr; }, 10000 * slowFactor()));

    QCOMPARE(messages, QByteArrayList{ "a" });
    const QStringList expected = unfinished == 0
            ? QStringList()
            : QStringList{ warningLine("Discarded an incomplete message: ",
                                       QStringLiteral("%1: %2 bytes").arg(key).arg(unfinished)) };
    QCOMPARE(listed(host.trace.lines(QStringLiteral("warning"))), listed(expected));
    QCOMPARE(listed(host.warnings), listed(expected));
    QCOMPARE(host.gone, (Endings{ { key, QStringLiteral("server closed") } }));
    QCOMPARE(host.trace.clientMaps(QStringLiteral("Disconnect")).size(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(raw::peerEnded(fd), 10000);
    ::close(fd);
}

void tst_FlowControl::noDelayOnAcceptedSockets_data()
{
    // Invalid: the property left at its default.
    QTest::addColumn<QVariant>("set");
    QTest::addColumn<bool>("on");
    QTest::newRow("default") << QVariant() << true;
    QTest::newRow("set to false") << QVariant(false) << false;
    QTest::newRow("set to true") << QVariant(true) << true;
}

// Property noDelay, read by OpenServer(): TCP_NODELAY on every accepted socket, on by default.
void tst_FlowControl::noDelayOnAcceptedSockets()
{
    QFETCH(QVariant, set);
    QFETCH(bool, on);
    const QMetaProperty property = Corvane::staticMetaObject.property(
            Corvane::staticMetaObject.indexOfProperty("noDelay"));
    QVERIFY(property.isValid());
    QVERIFY(property.isWritable());
    QCOMPARE(property.userType(), int(QMetaType::Bool));
    FlowHost host;
    QCOMPARE(host.object->property("noDelay"), QVariant(true));
    if (set.isValid())
        QVERIFY(host.object->setProperty("noDelay", set));
    QCOMPARE(host.object->property("noDelay"), QVariant(on));
    QVERIFY(host.open());
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, host.port);
    QVERIFY(client.waitForConnected(10000));
    QVERIFY(host.waitForClient(QStringLiteral("127.0.0.1-%1").arg(client.localPort())));
    const int fd = newestDescriptor(host.trace);
    QVERIFY(fd >= 0);
    QCOMPARE(raw::localPort(fd), host.port);
    int value = -1;
    socklen_t length = sizeof value;
    QCOMPARE(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &length), 0);
    QCOMPARE(value != 0, on);
    QCOMPARE(listed(host.warnings), QString());
}

void tst_FlowControl::ioThreadsOutOfRangeAreRefused_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("viaProperty");
    QTest::newRow("300") << 300 << false;
    QTest::newRow("-1") << -1 << false;
    QTest::newRow("257 through the property") << 257 << true;
}

// A count outside 0 to 256 is refused with a warning, and the count set before stays in force.
void tst_FlowControl::ioThreadsOutOfRangeAreRefused()
{
    QFETCH(int, count);
    QFETCH(bool, viaProperty);
    FlowHost host;
    host.object->setIoThreads(2);
    QCOMPARE(host.object->ioThreads(), 2);
    QCOMPARE(listed(host.warnings), QString());
    if (viaProperty)
        host.object->setProperty("ioThreads", count);
    else
        host.object->setIoThreads(count);
    QCOMPARE(host.object->ioThreads(), 2);
    const QString line = warningLine("Could not set the I/O threads. Error: ",
                                     QStringLiteral("%1 is not between 0 and 256").arg(count));
    QCOMPARE(listed(host.trace.lines(QStringLiteral("warning"))), line);
    QCOMPARE(listed(host.warnings), line);

    // The start runs the two threads.
    const int threadsBefore = settledThreadCount();
    QVERIFY(host.open());
    QTRY_COMPARE_WITH_TIMEOUT(threadCount(), threadsBefore + 2, 10000);
}

void tst_FlowControl::ioThreadsInRangeAreTaken_data()
{
    QTest::addColumn<int>("count");
    for (const int count : { 0, 1, 256 })
        QTest::addRow("%d", count) << count;
}

void tst_FlowControl::ioThreadsInRangeAreTaken()
{
    QFETCH(int, count);
    FlowHost host;
    host.object->setIoThreads(count == 1 ? 2 : 1);
    host.object->setIoThreads(count);
    QCOMPARE(host.object->ioThreads(), count);
    QCOMPARE(host.object->property("ioThreads"), QVariant(count));
    QCOMPARE(listed(host.trace.lines(QStringLiteral("warning"))), QString());
    QCOMPARE(listed(host.warnings), QString());
}

QTEST_GUILESS_MAIN(tst_FlowControl)
#include "tst_flowcontrol.moc"
