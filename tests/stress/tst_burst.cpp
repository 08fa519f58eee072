// A thousand clients at once: how long each waits for its connect, and that every one
// is announced, addressed by its own key and dropped in descriptor order.

#include "stresssupport.h"
#include "testsupport.h"

#include <corvane.h>

#include <QtCore/QSet>
#include <QtTest/QtTest>

#include <algorithm>
#include <poll.h>
#include <thread>
#include <vector>

namespace {

const int kClients = int(stress::scaled(1000));
// A client whose SYN the kernel dropped waits a whole second for the retransmission.
constexpr double kConnectBoundMs = 500.0;

struct Burst
{
    std::vector<int> fds;
    std::vector<double> connectMs;
    int failed = 0;
};

// Issues every connect at once, then waits for each to complete; meant for a thread of
// its own, so that the host's event loop keeps accepting meanwhile.
void runBurst(quint16 port, int count, Burst &out)
{
    using clock = std::chrono::steady_clock;
    std::vector<clock::time_point> started(static_cast<size_t>(count));
    out.fds.assign(size_t(count), -1);
    out.connectMs.assign(size_t(count), -1.0);
    for (int i = 0; i < count; ++i) {
        started[size_t(i)] = clock::now();
        out.fds[size_t(i)] = stress::connectStart(port);
        if (out.fds[size_t(i)] < 0)
            ++out.failed;
    }
    const auto deadline = clock::now() + std::chrono::seconds(20);
    std::vector<int> pending;
    for (int i = 0; i < count; ++i)
        if (out.fds[size_t(i)] >= 0)
            pending.push_back(i);
    while (!pending.empty() && clock::now() < deadline) {
        std::vector<pollfd> polls;
        for (int i : pending)
            polls.push_back({ out.fds[size_t(i)], POLLOUT, 0 });
        if (::poll(polls.data(), nfds_t(polls.size()), 100) <= 0)
            continue;
        std::vector<int> still;
        for (size_t k = 0; k < polls.size(); ++k) {
            const int i = pending[k];
            if (!polls[k].revents) {
                still.push_back(i);
                continue;
            }
            if (stress::socketError(out.fds[size_t(i)]) == 0)
                out.connectMs[size_t(i)] = stress::millisecondsSince(started[size_t(i)]);
            else
                ++out.failed;
        }
        pending.swap(still);
    }
    out.failed += int(pending.size());
}

void closeAll(const Burst &burst)
{
    for (int fd : burst.fds)
        if (fd >= 0)
            ::close(fd);
}

} // namespace

class tst_Burst : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void burstConnectsWithoutStalls();
    void thousandClientsHeld();

private:
    int m_threadsAtStart = 0;
};

void tst_Burst::initTestCase()
{
    m_threadsAtStart = threadCount();
    stress::QuietLog::install();
    // Per client: our end, the library's socket and, with some event dispatchers, its
    // thread's wake-up descriptor.
    const rlim_t needed = 3 * kClients + 256;
    if (stress::raiseDescriptorLimit(needed) < needed)
        QSKIP("the hard descriptor limit is too low for a thousand clients");
}

// A finished session thread leaves the process a moment after wait() has returned for it
// (under the sanitizers, a long one): the next case counts from a settled baseline.
void tst_Burst::cleanup()
{
    QTRY_COMPARE_WITH_TIMEOUT(threadCount(), m_threadsAtStart, 20000);
}

void tst_Burst::burstConnectsWithoutStalls()
{
    QList<QVariantMap> maps; // outlives the server, which reports during its deletion
    Corvane server;
    connect(&server, &ICorvane::SignalConnect, this, [&](const QVariantMap &map) { maps << map; });
    const quint16 port = freePort();
    QVERIFY(port);
    server.OpenServer(QStringLiteral("127.0.0.1"), port);
    QCOMPARE(maps.size(), 1);

    Burst burst;
    std::thread clients(runBurst, port, kClients, std::ref(burst));
    const bool announced = stress::waitFor([&] { return maps.size() == 1 + kClients; }, 30000);
    clients.join();
    QVERIFY2(announced,
             qPrintable(QStringLiteral("%1 of %2 clients announced")
                                .arg(maps.size() - 1)
                                .arg(kClients)));
    QCOMPARE(burst.failed, 0);

    std::vector<double> sorted = burst.connectMs;
    std::sort(sorted.begin(), sorted.end());
    const double worst = sorted.back();
    const double p99 = sorted[size_t(kClients * 99 / 100)];
    const auto stalled = std::count_if(sorted.cbegin(), sorted.cend(),
                                       [](double ms) { return ms > kConnectBoundMs; });
    stress::figure(QStringLiteral("burst of %1 connects: slowest %2 ms, p99 %3 ms, %4 over %5 ms")
                           .arg(kClients)
                           .arg(worst, 0, 'f', 1)
                           .arg(p99, 0, 'f', 1)
                           .arg(stalled)
                           .arg(kConnectBoundMs));
    QVERIFY2(worst <= kConnectBoundMs,
             qPrintable(QStringLiteral("%1 clients waited over %2 ms for their connect")
                                .arg(stalled)
                                .arg(kConnectBoundMs)));

    server.CloseServer();
    closeAll(burst);
}

void tst_Burst::thousandClientsHeld()
{
    // The previous test's session threads have been waited for, but on a loaded machine the
    // system may list them for a while after that: count from the test case's own baseline.
    QTRY_COMPARE_WITH_TIMEOUT(threadCount(), m_threadsAtStart, 20000);
    const int threadsBefore = threadCount();
    const int descriptorsBefore = descriptorCount();

    QList<QVariantMap> maps; // outlives the server, which reports during its deletion
    Corvane server;
    connect(&server, &ICorvane::SignalConnect, this, [&](const QVariantMap &map) { maps << map; });
    const quint16 port = freePort();
    QVERIFY(port);
    server.OpenServer(QStringLiteral("127.0.0.1"), port);
    QCOMPARE(stress::stateOf(maps.value(0)), QStringLiteral("is Open success "));

    Burst burst;
    std::thread clients(runBurst, port, kClients, std::ref(burst));
    const bool announced = stress::waitFor([&] { return maps.size() == 1 + kClients; }, 30000);
    clients.join();
    QVERIFY(announced);
    QCOMPARE(burst.failed, 0);

    // One "connect" per client, every key distinct and naming one of our clients.
    QSet<QString> announcedKeys;
    for (int i = 1; i <= kClients; ++i) {
        QCOMPARE(stress::stateOf(maps.at(i)), QStringLiteral("connect"));
        announcedKeys.insert(stress::keyOf(maps.at(i)));
    }
    QCOMPARE(announcedKeys.size(), kClients);
    QSet<QString> clientKeys;
    for (int fd : burst.fds)
        clientKeys.insert(stress::keyOf(fd));
    QCOMPARE(clientKeys, announcedKeys);

    // Each key reaches exactly its own client: the broadcast marker that follows shows
    // anything misrouted, because it would arrive before the marker.
    for (int fd : burst.fds)
        server.sendDatas(stress::keyOf(fd), ("for " + stress::keyOf(fd) + ";").toLatin1());
    server.sendDatas(QByteArray("end;"));
    std::vector<QByteArray> received(static_cast<size_t>(kClients));
    const bool delivered = QTest::qWaitFor(
            [&] {
                bool all = true;
                for (int i = 0; i < kClients; ++i) {
                    stress::drain(burst.fds[size_t(i)], received[size_t(i)]);
                    all = all && received[size_t(i)].endsWith("end;");
                }
                return all;
            },
            30000);
    QVERIFY(delivered);
    int misrouted = 0;
    for (int i = 0; i < kClients; ++i)
        if (received[size_t(i)]
            != ("for " + stress::keyOf(burst.fds[size_t(i)]) + ";end;").toLatin1())
            ++misrouted;
    QCOMPARE(misrouted, 0);

    // CloseServer reports every client once, in ascending order of the server's descriptors.
    const QHash<quint16, int> descriptorByPort = stress::acceptedDescriptorsByPeerPort(port);
    QCOMPARE(descriptorByPort.size(), kClients);
    maps.clear();
    server.CloseServer();
    QCOMPARE(maps.size(), kClients + 1);
    QCOMPARE(stress::stateOf(maps.last()), QStringLiteral("close listen "));
    QSet<QString> droppedKeys;
    int previousDescriptor = -1;
    for (int i = 0; i < kClients; ++i) {
        QCOMPARE(stress::stateOf(maps.at(i)), QStringLiteral("Disconnect"));
        droppedKeys.insert(stress::keyOf(maps.at(i)));
        const int descriptor = descriptorByPort.value(
                quint16(maps.at(i).value(QStringLiteral("client_port")).toInt()), -1);
        QVERIFY2(descriptor > previousDescriptor, "Disconnect maps out of descriptor order");
        previousDescriptor = descriptor;
    }
    QCOMPARE(droppedKeys, announcedKeys);

    closeAll(burst);
    QTRY_COMPARE_WITH_TIMEOUT(threadCount(), threadsBefore, 20000);
    // The sessions go by deferred deletion; their sockets and wake-up descriptors with them.
    QTRY_COMPARE_WITH_TIMEOUT(descriptorCount(), descriptorsBefore, 20000);
    stress::figure(
            QStringLiteral(
                    "%1 clients held, %1 distinct keys, 0 misrouted sends, 0 lost maps, "
                    "Disconnect maps in descriptor order, threads and descriptors back to baseline")
                    .arg(kClients));
}

QTEST_GUILESS_MAIN(tst_Burst)
#include "tst_burst.moc"
