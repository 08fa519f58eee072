// The rate limits end to end, over real loopback clients: a client that sends faster than
// readRateLimit is read no faster than the burst and the rate allow (checked at every block),
// reaches the rate within 10 %, loses nothing and gets every byte in order, shows
// "rate_limited" while held back, is not idle while it is, and its end comes after its last
// byte; connections beyond acceptRateLimit wait in the backlog, none refused, and are taken
// at the rate, with one warning per run of waiting, and a pause of the host's holds over the
// rate.

#include "corvane.h"
#include "iomode.h"
#include "testsupport.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QScopeGuard>
#include <QtCore/QTimer>
#include <QtTest/QSignalSpy>
#include <QtTest/QtTest>

#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <thread>
#include <vector>

namespace {

using raw::connectTo;
using raw::localPort;
using raw::peerEnded;

constexpr qint64 kNsPerSecond = 1000 * 1000 * 1000;

QString warningLine(const char *literal, const QString &text)
{
    return QStringLiteral("%1 \"%2\"").arg(QLatin1String(literal), text);
}

// Lines of 1 KiB that count up, so that a byte lost, doubled or out of order shows: as a
// stream of bytes, or as lines, one message each.
QByteArray countingLines(qint64 size)
{
    QByteArray out;
    out.reserve(int(size));
    for (int line = 0; out.size() < size; ++line)
        out += QByteArray::number(line).rightJustified(8, '0') + QByteArray(1015, '.') + '\n';
    out.truncate(int(size / 1024 * 1024));
    return out;
}

// A client on a thread of its own that writes its payload with blocking sends, as fast as TCP
// takes it, then keeps its connection open (or its read side only) until it is destroyed.
class Flooder
{
public:
    explicit Flooder(quint16 port) : m_fd(connectTo(port)) { }
    ~Flooder()
    {
        // A send still blocked (the test failed early) returns once the socket is shut.
        if (m_fd >= 0)
            ::shutdown(m_fd, SHUT_RDWR);
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Flooder(const Flooder &) = delete;
    Flooder &operator=(const Flooder &) = delete;

    int fd() const { return m_fd; }
    // With closeAfter, its write side is shut once everything is sent.
    void send(const QByteArray &payload, bool closeAfter = false)
    {
        m_thread = std::thread([fd = m_fd, payload, closeAfter] {
            qint64 sent = 0;
            while (sent < payload.size()) {
                const ssize_t n = ::send(fd, payload.constData() + sent,
                                         size_t(payload.size() - sent), MSG_NOSIGNAL);
                if (n <= 0)
                    return;
                sent += n;
            }
            if (closeAfter)
                ::shutdown(fd, SHUT_WR);
        });
    }

private:
    const int m_fd;
    std::thread m_thread;
};

// The key of the client on the other end of fd, as the host sees it.
QString keyOfFd(int fd)
{
    return QStringLiteral("127.0.0.1-%1").arg(localPort(fd));
}

} // namespace

class tst_RateLimits : public QObject
{
    Q_OBJECT

private slots:
    void properties();
    void readRate_data();
    void readRate();
    void endAfterHeldBack_data();
    void endAfterHeldBack();
    void acceptRate_data();
    void acceptRate();
    void acceptRateUnderPause();
};

void tst_RateLimits::properties()
{
    Host host;
    Corvane *corvane = host.corvane();
    QCOMPARE(corvane->property("readRateLimit").toLongLong(), qint64(0));
    QCOMPARE(corvane->property("acceptRateLimit").toInt(), 0);
    QVERIFY(corvane->setProperty("readRateLimit", qint64(3000000)));
    QVERIFY(corvane->setProperty("acceptRateLimit", 25));
    QCOMPARE(corvane->readRateLimit(), qint64(3000000));
    QCOMPARE(corvane->acceptRateLimit(), 25);
    // Below zero is no limit.
    corvane->setReadRateLimit(-5);
    corvane->setAcceptRateLimit(-1);
    QCOMPARE(corvane->readRateLimit(), qint64(0));
    QCOMPARE(corvane->acceptRateLimit(), 0);
}

void tst_RateLimits::readRate_data()
{
    QTest::addColumn<QString>("mode");
    // Set before the client connects, or only once it is connected.
    QTest::addColumn<bool>("setWhileConnected");

    QTest::newRow("bytes") << QStringLiteral("bytes") << false;
    QTest::newRow("lines") << QStringLiteral("lines") << false;
    QTest::newRow("bytes, set while connected") << QStringLiteral("bytes") << true;
}

void tst_RateLimits::readRate()
{
    QFETCH(QString, mode);
    QFETCH(bool, setWhileConnected);

    // A second's burst, then 2.5 s at the rate.
    constexpr qint64 kRate = 2000000;
    const QByteArray payload = countingLines(kRate * 7 / 2);
    // What one read may take beyond the bucket: Qt's buffer under the rate holds a 16th of it.
    constexpr qint64 kChunk = kRate / 16;

    Host host;
    Corvane *corvane = host.corvane();
    QVERIFY(corvane->setFraming({ { QStringLiteral("mode"), mode } }));
    if (!setWhileConnected)
        corvane->setReadRateLimit(kRate);
    const quint16 port = host.open();
    QVERIFY(port);

    QElapsedTimer clock;
    clock.start();
    Flooder client(port);
    QVERIFY(client.fd() >= 0);
    const QString key = keyOfFd(client.fd());
    QTRY_VERIFY_WITH_TIMEOUT(corvane->clientKeys().contains(key), 10000);
    if (setWhileConnected) {
        clock.restart();
        corvane->setReadRateLimit(kRate);
    }

    // Every block is checked against the bound as it comes.
    QByteArray received;
    QObject context;
    qint64 worstExcess = LLONG_MIN;
    qint64 burstDoneNs = -1;
    qint64 lastNs = 0;
    int blocksAfterBurst = 0;
    const bool lines = mode == QLatin1String("lines");
    QObject::connect(host.object, qOverload<QString, QByteArray>(&ICorvane::RecvDatas), &context,
                     [&](const QString &from, const QByteArray &block) {
                         if (from != key)
                             return;
                         received += block;
                         if (lines)
                             received += '\n';
                         if (burstDoneNs >= 0)
                             ++blocksAfterBurst;
                         lastNs = clock.nsecsElapsed();
                         const qint64 bound = kRate + kRate * lastNs / kNsPerSecond + kChunk;
                         worstExcess = qMax(worstExcess, qint64(received.size()) - bound);
                         if (burstDoneNs < 0 && received.size() >= kRate)
                             burstDoneNs = lastNs;
                     });
    // Whether the host saw the client held back, sampled as it goes.
    bool seenLimited = false;
    bool notABool = false;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, &context, [&] {
        const QVariant limited = corvane->clientInfo(key).value(QStringLiteral("rate_limited"));
        notABool = notABool || limited.userType() != QMetaType::Bool;
        seenLimited = seenLimited || limited.toBool();
    });
    sampler.start(20);

    client.send(payload);
    QTRY_VERIFY_WITH_TIMEOUT(received.size() >= payload.size(), 30000);
    sampler.stop();

    QVERIFY2(worstExcess <= 0,
             qPrintable(QStringLiteral("%1 bytes more than the burst and the rate allow")
                                .arg(worstExcess)));
    QVERIFY2(received == payload, "the bytes did not arrive whole and in order");
    // Over the whole run, less the burst: a delivery that lags behind the reads (a slow
    // build, a loaded machine) lowers it a little but cannot raise it.
    const double rate = double(received.size() - kRate) * kNsPerSecond / double(lastNs);
    QVERIFY2(rate >= kRate * 0.9 && rate <= kRate * 1.1,
             qPrintable(QStringLiteral("read at %1 bytes per second after the burst").arg(rate)));
    // Held back, a client is read again once about a 64th of a second's worth is back, not
    // for every few bytes that trickle in meanwhile: a handful of blocks per wake at most.
    if (!lines) {
        const qint64 wakes = 64 * (lastNs - burstDoneNs) / kNsPerSecond + 1;
        QVERIFY2(blocksAfterBurst <= 4 * wakes,
                 qPrintable(QStringLiteral("%1 blocks after the burst, for some %2 wakes")
                                    .arg(blocksAfterBurst)
                                    .arg(wakes)));
    }
    QVERIFY2(!notABool, "clientInfo() has no \"rate_limited\" bool");
    QVERIFY2(seenLimited, "clientInfo() never showed the client held back");
    // All read, nothing holds it back any more; it was never dropped.
    QTRY_VERIFY_WITH_TIMEOUT(
            !corvane->clientInfo(key).value(QStringLiteral("rate_limited")).toBool(), 5000);
    QVERIFY(corvane->clientKeys().contains(key));
    QCOMPARE(host.trace.clientMaps(QStringLiteral("Disconnect")).size(), 0);
    QCOMPARE(corvane->statistics().value(QStringLiteral("dropped")).toLongLong(), qint64(0));
    QCOMPARE(host.trace.lines(QStringLiteral("warning")), QStringList());
}

void tst_RateLimits::endAfterHeldBack_data()
{
    QTest::addColumn<QString>("mode");
    // The client closes its side once it has sent everything; else it stays silent, and
    // idleTimeout is shorter than the hold.
    QTest::addColumn<bool>("closes");

    QTest::newRow("silent, bytes") << QStringLiteral("bytes") << false;
    QTest::newRow("silent, lines") << QStringLiteral("lines") << false;
    QTest::newRow("closes, bytes") << QStringLiteral("bytes") << true;
    QTest::newRow("closes, lines") << QStringLiteral("lines") << true;
}

void tst_RateLimits::endAfterHeldBack()
{
    QFETCH(QString, mode);
    QFETCH(bool, closes);

    // The client sends two and a half seconds' worth at once and then nothing: the rate
    // holds its bytes back far longer than the idle timeout.
    constexpr qint64 kRate = 200000;
    constexpr int kIdleMs = 300;
    const QByteArray payload = countingLines(kRate * 5 / 2);

    Host host;
    Corvane *corvane = host.corvane();
    QVERIFY(corvane->setFraming({ { QStringLiteral("mode"), mode } }));
    corvane->setReadRateLimit(kRate);
    if (!closes)
        corvane->setIdleTimeout(kIdleMs);
    const quint16 port = host.open();
    QVERIFY(port);
    QSignalSpy gone(corvane, &Corvane::clientDisconnected);

    QElapsedTimer clock;
    clock.start();
    Flooder client(port);
    QVERIFY(client.fd() >= 0);
    const QString key = keyOfFd(client.fd());
    QByteArray received;
    qint64 lastNs = 0;
    qint64 receivedAtEnd = -1;
    QObject context;
    const bool lines = mode == QLatin1String("lines");
    QObject::connect(host.object, qOverload<QString, QByteArray>(&ICorvane::RecvDatas), &context,
                     [&](const QString &, const QByteArray &block) {
                         received += block;
                         if (lines)
                             received += '\n';
                         lastNs = clock.nsecsElapsed();
                     });
    QObject::connect(corvane, &Corvane::clientDisconnected, &context,
                     [&] { receivedAtEnd = received.size(); });
    client.send(payload, closes);

    QTRY_COMPARE_WITH_TIMEOUT(gone.count(), 1, 30000);
    QCOMPARE(gone.at(0).at(0).toString(), key);
    QCOMPARE(gone.at(0).at(1).toString(),
             closes ? QStringLiteral("client closed") : QStringLiteral("idle timeout"));
    // Gone only once everything was read, and the reading took far longer than the idle
    // timeout (the rate's bound alone says so).
    QCOMPARE(receivedAtEnd, qint64(payload.size()));
    QVERIFY2(received == payload, "the bytes did not arrive whole and in order");
    QVERIFY2(lastNs > kIdleMs * 4 * qint64(1000000),
             qPrintable(QStringLiteral("all read after %1 ns").arg(lastNs)));
    QCOMPARE(host.trace.lines(QStringLiteral("warning")),
             closes ? QStringList() : QStringList(warningLine("Dropped an idle client: ", key)));
}

void tst_RateLimits::acceptRate_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("count");

    QTest::newRow("10 per second, 30 at once") << 10 << 30;
    QTest::newRow("4 per second, 12 at once") << 4 << 12;
}

void tst_RateLimits::acceptRate()
{
    QFETCH(int, rate);
    QFETCH(int, count);

    Host host;
    Corvane *corvane = host.corvane();
    corvane->setAcceptRateLimit(rate);
    const quint16 port = host.open();
    QVERIFY(port);
    QSignalSpy accepting(corvane, &Corvane::acceptingChanged);
    QSignalSpy warnings(host.object, &ICorvane::SignalWarning);

    QElapsedTimer clock;
    std::vector<qint64> announcedNs;
    // The bucket is full at the start: no more than the burst and the rate since.
    qint64 worstExcess = LLONG_MIN;
    QObject context;
    QObject::connect(corvane, &Corvane::clientConnected, &context, [&] {
        announcedNs.push_back(clock.nsecsElapsed());
        const double bound = rate + double(rate) * double(announcedNs.back()) / kNsPerSecond;
        worstExcess = qMax(worstExcess, qint64(std::ceil(double(announcedNs.size()) - bound)));
    });
    // All at once: they wait in the backlog (paused) until the resume, so that a run of
    // waits never ends early for want of a client that has not connected yet.
    const auto connectMany = [port, corvane](int many, std::vector<int> *fds) {
        corvane->pauseAccepting();
        for (int i = 0; i < many; ++i) {
            const int fd = connectTo(port);
            if (fd < 0)
                return false;
            fds->push_back(fd);
        }
        return true;
    };
    const auto resume = [corvane, &clock] {
        if (!clock.isValid())
            clock.start();
        corvane->resumeAccepting();
    };
    std::vector<int> fds;
    const auto closeAll = qScopeGuard([&fds] {
        for (const int fd : fds)
            ::close(fd);
    });
    QVERIFY(connectMany(count, &fds));
    resume();
    QTRY_COMPARE_WITH_TIMEOUT(int(announcedNs.size()), count, count * 1000 / rate + 20000);

    QVERIFY2(worstExcess <= 0,
             qPrintable(
                     QStringLiteral("%1 more than the burst and the rate allow").arg(worstExcess)));
    // The burst at once, then the rest at the rate: beyond the burst, no faster than the rate
    // (the bound), and no more than 10 % slower.
    const double taken = double(count - rate) * kNsPerSecond / double(announcedNs.back());
    QVERIFY2(taken >= rate * 0.9,
             qPrintable(QStringLiteral("%1 per second beyond the burst").arg(taken)));
    const QString line =
            warningLine("Accepting at the rate limit: ", QStringLiteral("%1 per second").arg(rate));
    QCOMPARE(host.trace.lines(QStringLiteral("warning")), QStringList(line));
    QCOMPARE(warnings.count(), 1);
    QCOMPARE(warnings.at(0).at(0).toString(), line);
    // None refused or closed, and the host's accepting changed for its pause only.
    QCOMPARE(corvane->statistics().value(QStringLiteral("refused")).toLongLong(), qint64(0));
    for (const int fd : fds)
        QVERIFY(!peerEnded(fd));
    QCOMPARE(accepting.count(), 2);
    QVERIFY(corvane->isAccepting());

    // The backlog ran empty: a new run of waiting warns again, once.
    const int more = rate + rate / 2;
    QVERIFY(connectMany(more, &fds));
    resume();
    QTRY_COMPARE_WITH_TIMEOUT(int(announcedNs.size()), count + more, more * 1000 / rate + 20000);
    QCOMPARE(host.trace.lines(QStringLiteral("warning")), QStringList({ line, line }));
    QCOMPARE(warnings.count(), 2);
    QVERIFY2(worstExcess <= 0,
             qPrintable(
                     QStringLiteral("%1 more than the burst and the rate allow").arg(worstExcess)));
    QCOMPARE(accepting.count(), 4);
    for (int i = 0; i < accepting.count(); ++i)
        QCOMPARE(accepting.at(i).at(0).toBool(), i % 2 == 1);
    QVERIFY(corvane->isAccepting());
}

void tst_RateLimits::acceptRateUnderPause()
{
    constexpr int kRate = 5;
    constexpr int kCount = 15;

    Host host;
    Corvane *corvane = host.corvane();
    corvane->setAcceptRateLimit(kRate);
    const quint16 port = host.open();
    QVERIFY(port);
    QSignalSpy accepting(corvane, &Corvane::acceptingChanged);
    QSignalSpy announced(corvane, &Corvane::clientConnected);

    // Paused, the rate takes nothing.
    corvane->pauseAccepting();
    std::vector<int> fds;
    const auto closeAll = qScopeGuard([&fds] {
        for (const int fd : fds)
            ::close(fd);
    });
    for (int i = 0; i < kCount; ++i) {
        fds.push_back(connectTo(port));
        QVERIFY(fds.back() >= 0);
    }
    QTest::qWait(300);
    QCOMPARE(announced.count(), 0);

    // Resumed, the burst and then the rate; paused while the rate waits, the pause wins.
    corvane->resumeAccepting();
    QTRY_VERIFY_WITH_TIMEOUT(announced.count() > kRate, 10000);
    QVERIFY(corvane->isAccepting());
    corvane->pauseAccepting();
    // What an I/O thread took just before the pause still comes.
    QTest::qWait(100);
    const int whilePaused = announced.count();
    QVERIFY(whilePaused < kCount);
    QTest::qWait(1000 * 3 / kRate);
    QCOMPARE(announced.count(), whilePaused);

    corvane->resumeAccepting();
    QTRY_COMPARE_WITH_TIMEOUT(announced.count(), kCount, 20000);
    // The accepting property followed the host's pauses only; one run of waiting, one warning.
    QCOMPARE(accepting.count(), 4);
    QCOMPARE(accepting.at(0).at(0).toBool(), false);
    QCOMPARE(accepting.at(1).at(0).toBool(), true);
    QCOMPARE(accepting.at(2).at(0).toBool(), false);
    QCOMPARE(accepting.at(3).at(0).toBool(), true);
    QCOMPARE(host.trace.lines(QStringLiteral("warning")),
             QStringList(warningLine("Accepting at the rate limit: ",
                                     QStringLiteral("%1 per second").arg(kRate))));
    QCOMPARE(corvane->statistics().value(QStringLiteral("refused")).toLongLong(), qint64(0));
    for (const int fd : fds)
        QVERIFY(!peerEnded(fd));
}

QTEST_GUILESS_MAIN(tst_RateLimits)
#include "tst_ratelimits.moc"
