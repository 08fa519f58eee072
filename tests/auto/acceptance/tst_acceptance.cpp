// Taking connections from the listening socket, by the host's thread or by every I/O thread at
// once: the client limit under a burst from many threads, a pause that leaves connections in
// the backlog until the resume, a drain that stops accepting, and stops and deletions while
// clients keep connecting.

#include "corvane.h"
#include "iomode.h"
#include "testsupport.h"

#include <QtTest/QtTest>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {

const QString kLimitWarning = QStringLiteral("Refusing connections at the client limit:  \"%1\"");

// Blocking clients connected from threads of their own, all at once; closed with the object.
class Burst
{
public:
    Burst(quint16 port, int threads, int each)
    {
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([this, port, each] {
                for (int i = 0; i < each; ++i) {
                    const int fd = raw::connectTo(port);
                    const std::lock_guard<std::mutex> lock(m_mutex);
                    (fd >= 0 ? m_fds : m_failed).push_back(fd);
                }
            });
        }
        for (std::thread &worker : workers)
            worker.join();
    }
    ~Burst()
    {
        for (const int fd : m_fds)
            ::close(fd);
    }
    Q_DISABLE_COPY(Burst)

    int connected() const { return int(m_fds.size()); }
    int failed() const { return int(m_failed.size()); }
    // How many the host has closed.
    int ended() const
    {
        int n = 0;
        for (const int fd : m_fds)
            n += raw::peerEnded(fd) ? 1 : 0;
        return n;
    }

private:
    std::mutex m_mutex;
    std::vector<int> m_fds;
    std::vector<int> m_failed;
};

// Threads that connect and close in a loop, as fast as they can, until stopped.
class ConnectLoop
{
public:
    ConnectLoop(quint16 port, int threads)
    {
        for (int t = 0; t < threads; ++t) {
            m_workers.emplace_back([this, port] {
                while (!m_stop.load()) {
                    const int fd = raw::connectTo(port);
                    if (fd < 0)
                        continue;
                    m_connected.fetch_add(1);
                    ::close(fd);
                }
            });
        }
    }
    ~ConnectLoop() { stop(); }
    Q_DISABLE_COPY(ConnectLoop)

    void stop()
    {
        m_stop.store(true);
        for (std::thread &worker : m_workers)
            worker.join();
        m_workers.clear();
    }
    int connected() const { return m_connected.load(); }

private:
    std::atomic<bool> m_stop{ false };
    std::atomic<int> m_connected{ 0 };
    std::vector<std::thread> m_workers;
};

int statistic(const Host &host, const char *name)
{
    return host.corvane()->statistics().value(QLatin1String(name)).toInt();
}

} // namespace

class tst_Acceptance : public QObject
{
    Q_OBJECT
private slots:
    void burstAtTheClientLimit_data();
    void burstAtTheClientLimit();
    void pauseLeavesConnectionsInTheBacklog_data();
    void pauseLeavesConnectionsInTheBacklog();
    void drainStopsAccepting();
    void endWhileClientsConnect_data();
    void endWhileClientsConnect();
};

void tst_Acceptance::burstAtTheClientLimit_data()
{
    QTest::addColumn<int>("maxClients");
    QTest::addColumn<int>("threads");
    QTest::addColumn<int>("each");
    QTest::newRow("4 of 64 from 8 threads") << 4 << 8 << 8;
    QTest::newRow("25 of 120 from 12 threads") << 25 << 12 << 10;
    QTest::newRow("no limit, 96 from 16 threads") << 0 << 16 << 6;
}

void tst_Acceptance::burstAtTheClientLimit()
{
    QFETCH(int, maxClients);
    QFETCH(int, threads);
    QFETCH(int, each);
    Host host;
    QSignalSpy warnings(host.object, &ICorvane::SignalWarning);
    QVERIFY(host.object->setProperty("maxClients", maxClients));
    const quint16 port = host.open();
    QVERIFY(port);

    const Burst burst(port, threads, each);
    QCOMPARE(burst.failed(), 0);
    const int total = threads * each;
    const int admitted = maxClients > 0 ? maxClients : total;
    // Exactly the limit is let in; every other connection is counted and closed.
    QTRY_COMPARE_WITH_TIMEOUT(host.trace.clientMaps(QStringLiteral("connect")).size(), admitted,
                              20000);
    QTRY_COMPARE_WITH_TIMEOUT(statistic(host, "refused"), total - admitted, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(burst.ended(), total - admitted, 20000);
    QTest::qWait(100);
    QCOMPARE(host.trace.clientMaps(QStringLiteral("connect")).size(), admitted);
    QCOMPARE(burst.ended(), total - admitted);
    QCOMPARE(statistic(host, "accepted"), admitted);
    QCOMPARE(statistic(host, "clients"), admitted);
    QCOMPARE(statistic(host, "peak_clients"), admitted);
    QCOMPARE(host.object->property("clientCount").toInt(), admitted);
    QCOMPARE(host.trace.countContaining(QStringLiteral("connecting ...")), admitted);
    // One run of refusals, one warning.
    const QStringList expected =
            maxClients > 0 ? QStringList(kLimitWarning.arg(maxClients)) : QStringList();
    QCOMPARE(host.trace.lines(QStringLiteral("warning")), expected);
    QCOMPARE(warnings.count(), expected.size());

    host.object->CloseServer();
    QCOMPARE(host.trace.clientMaps(QStringLiteral("Disconnect")).size(), admitted);
    QTRY_COMPARE_WITH_TIMEOUT(burst.ended(), total, 20000);
}

void tst_Acceptance::pauseLeavesConnectionsInTheBacklog_data()
{
    QTest::addColumn<bool>("midBurst");
    QTest::newRow("paused before the burst") << false;
    QTest::newRow("paused during the burst") << true;
}

void tst_Acceptance::pauseLeavesConnectionsInTheBacklog()
{
    QFETCH(bool, midBurst);
    constexpr int kThreads = 8;
    constexpr int kEach = 16;
    constexpr int kTotal = kThreads * kEach;
    // Outlives the host, whose deletion reports accepting off.
    QStringList accepting;
    Host host;
    QObject::connect(host.corvane(), &Corvane::acceptingChanged, host.object,
                     [&](bool on) { accepting << (on ? "on" : "off"); });
    const quint16 port = host.open();
    QVERIFY(port);

    std::unique_ptr<Burst> burst;
    int takenBeforePause = 0;
    if (midBurst) {
        // Paused while the burst is under way: whatever a thread took in the race is held
        // with the backlog, and nothing is let in from the pause to the resume but what was
        // admitted before it.
        std::thread connecting([&] { burst.reset(new Burst(port, kThreads, kEach)); });
        QVERIFY(QTest::qWaitFor(
                [&] { return !host.trace.clientMaps(QStringLiteral("connect")).isEmpty(); },
                20000));
        host.corvane()->pauseAccepting();
        const int admittedAtPause = statistic(host, "accepted");
        connecting.join();
        QTest::qWait(200);
        takenBeforePause = host.trace.clientMaps(QStringLiteral("connect")).size();
        QVERIFY(takenBeforePause >= admittedAtPause);
        QTest::qWait(200);
        QCOMPARE(host.trace.clientMaps(QStringLiteral("connect")).size(), takenBeforePause);
    } else {
        host.corvane()->pauseAccepting();
        burst.reset(new Burst(port, kThreads, kEach));
        QTest::qWait(200);
        QCOMPARE(host.trace.clientMaps(QStringLiteral("connect")).size(), 0);
    }
    QCOMPARE(burst->failed(), 0);
    QVERIFY(!host.corvane()->isAccepting());
    // Waiting, not refused.
    QCOMPARE(burst->ended(), 0);
    QCOMPARE(statistic(host, "refused"), 0);

    host.corvane()->resumeAccepting();
    QTRY_COMPARE_WITH_TIMEOUT(host.trace.clientMaps(QStringLiteral("connect")).size(), kTotal,
                              20000);
    QCOMPARE(accepting, QStringList({ "on", "off", "on" }));
    QObject::disconnect(host.corvane(), &Corvane::acceptingChanged, nullptr, nullptr);
    QCOMPARE(statistic(host, "accepted"), kTotal);
    QCOMPARE(statistic(host, "refused"), 0);
    QCOMPARE(burst->ended(), 0);
}

void tst_Acceptance::drainStopsAccepting()
{
    Host host;
    const quint16 port = host.open();
    QVERIFY(port);
    QTcpSocket kept;
    QVERIFY(!host.connectClient(kept, port).isEmpty());

    // Clients keep coming while the drain starts: each is served to its end or never
    // connects, and none is announced after the drain's last report.
    ConnectLoop loop(port, 4);
    QVERIFY(QTest::qWaitFor([&] { return loop.connected() >= 50; }, 20000));
    host.corvane()->drain(20000);
    QVERIFY(!host.corvane()->isAccepting());
    QVERIFY(!host.corvane()->isListening());
    loop.stop();
    QVERIFY(refusesConnections(QHostAddress::LocalHost, port));

    kept.disconnectFromHost();
    QVERIFY(QTest::qWaitFor(
            [&] { return host.trace.count(QStringLiteral("map: server close listen ")) == 1; },
            20000));
    QVERIFY(!host.corvane()->isDraining());
    const QStringList events = host.trace.events();
    QCOMPARE(events.mid(events.indexOf(QStringLiteral("map: server close listen ")))
                     .filter(QStringLiteral("map: client")),
             QStringList());
    QCOMPARE(host.trace.clientMaps(QStringLiteral("connect")).size(),
             host.trace.clientMaps(QStringLiteral("Disconnect")).size());
    QCOMPARE(host.object->property("clientCount").toInt(), 0);
}

void tst_Acceptance::endWhileClientsConnect_data()
{
    QTest::addColumn<QString>("end");
    QTest::newRow("stop") << "stop";
    QTest::newRow("pause, then stop") << "pause";
    QTest::newRow("delete") << "delete";
}

void tst_Acceptance::endWhileClientsConnect()
{
    QFETCH(QString, end);
    const int descriptorsBefore = descriptorCount();
    const int threadsBefore = settledThreadCount();
    {
        Host host;
        const quint16 port = host.open();
        QVERIFY(port);
        ConnectLoop loop(port, 4);
        // Each round ends the server in the middle of the connects, then listens again on the
        // same port: a notifier left on the old listener's descriptor would spin on it, or take
        // the connections of the new listener that got its number.
        for (int round = 0; round < 3; ++round) {
            const int seen = host.trace.clientMaps(QStringLiteral("connect")).size();
            QVERIFY(QTest::qWaitFor(
                    [&] {
                        return host.trace.clientMaps(QStringLiteral("connect")).size() >= seen + 20;
                    },
                    20000));
            if (end == QLatin1String("delete")) {
                CorvaneDelete(host.object);
                host.object = CorvaneCreate(QHostAddress::LocalHost, 0);
                host.trace.watch(host.object, &ICorvane::SignalConnect);
            } else {
                if (end == QLatin1String("pause"))
                    host.corvane()->pauseAccepting();
                host.object->CloseServer();
                QCOMPARE(host.object->property("clientCount").toInt(), 0);
                QCOMPARE(host.trace.clientMaps(QStringLiteral("connect")).size(),
                         host.trace.clientMaps(QStringLiteral("Disconnect")).size());
                if (end == QLatin1String("pause"))
                    host.corvane()->resumeAccepting();
            }
            host.object->OpenServer(QStringLiteral("127.0.0.1"), port);
            QVERIFY(host.object->property("listening").toBool());
        }
        loop.stop();
        // Still serving after all that.
        const int before = host.trace.clientMaps(QStringLiteral("connect")).size();
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(client.waitForConnected(10000));
        QTRY_VERIFY_WITH_TIMEOUT(host.trace.clientMaps(QStringLiteral("connect")).size() > before,
                                 20000);
    }
    // Nothing is left of the servers: no thread, no descriptor.
    QTRY_COMPARE_WITH_TIMEOUT(descriptorCount(), descriptorsBefore, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(threadCount(), threadsBefore, 20000);
}

QTEST_GUILESS_MAIN(tst_Acceptance)
#include "tst_acceptance.moc"
