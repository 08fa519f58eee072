// Twenty thousand connect/close cycles from many clients at once, closing in every way a
// client can: each announced client is reported gone exactly once, and afterwards the
// server holds no session, thread or descriptor more than before.

#include "stresssupport.h"
#include "testsupport.h"

#include "session/clientsession.h"
#include "server/qnettcpserver.h"

#include <QtTest/QtTest>

#include <poll.h>
#include <thread>
#include <vector>

namespace {

const int kCycles = int(stress::scaled(20000));
constexpr int kConcurrent = 64;

enum class Ending { Orderly, Reset, SendThenClose };

struct ClientRun
{
    int completed = 0;
    int failedConnects = 0;
    int endings[3] = { 0, 0, 0 };
    qint64 bytesSent = 0;
};

// Keeps at most kConcurrent clients that the host has not announced yet (more would
// overflow the listen backlog, and the kernel would silently drop them), and ends each,
// once connected, in a randomly chosen way: often before the host has even accepted it.
void runCycles(quint16 port, quint64 seed, const std::atomic<int> &announced, ClientRun &run)
{
    stress::Rng rng(seed);
    std::vector<int> inFlight(kConcurrent, -1);
    int started = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(4);
    auto refill = [&] {
        for (int &fd : inFlight)
            if (fd < 0 && started < kCycles && started - announced.load() < kConcurrent) {
                fd = stress::connectStart(port);
                ++started;
                if (fd < 0)
                    ++run.failedConnects;
            }
    };
    refill();
    char payload[256];
    while (std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> polls;
        std::vector<int *> owners;
        for (int &fd : inFlight)
            if (fd >= 0) {
                polls.push_back({ fd, POLLOUT, 0 });
                owners.push_back(&fd);
            }
        if (polls.empty()) {
            if (started == kCycles)
                break;
            std::this_thread::sleep_for(
                    std::chrono::microseconds(200)); // waiting for the host to catch up
            refill();
            continue;
        }
        if (::poll(polls.data(), nfds_t(polls.size()), 100) <= 0) {
            refill();
            continue;
        }
        for (size_t i = 0; i < polls.size(); ++i) {
            if (!polls[i].revents)
                continue;
            int &fd = *owners[i];
            if (stress::socketError(fd) != 0) {
                ++run.failedConnects;
                ::close(fd);
                fd = -1;
                continue;
            }
            const auto ending = Ending(rng.between(0, 2));
            ++run.endings[int(ending)];
            switch (ending) {
            case Ending::Orderly:
                ::close(fd);
                break;
            case Ending::Reset:
                raw::resetClose(fd);
                break;
            case Ending::SendThenClose: {
                const qint64 size = rng.between(1, qint64(sizeof payload));
                rng.fill(payload, size);
                if (::send(fd, payload, size_t(size), MSG_NOSIGNAL) == size)
                    run.bytesSent += size;
                ::close(fd);
                break;
            }
            }
            fd = -1;
            ++run.completed;
        }
        refill();
    }
    for (int fd : inFlight)
        if (fd >= 0)
            ::close(fd);
}

} // namespace

class tst_Cycles : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void connectCloseCycles();
};

void tst_Cycles::initTestCase()
{
    stress::QuietLog::install();
    stress::raiseDescriptorLimit(4 * kConcurrent + 1024);
}

void tst_Cycles::connectCloseCycles()
{
    const int threadsBefore = threadCount();
    const int descriptorsBefore = descriptorCount();

    int connects = 0, disconnects = 0, unmatched = 0;
    std::atomic<int> announced{ 0 };
    qint64 bytesReceived = 0;
    QHash<QString, int> openByKey; // "connect" maps not yet followed by a "Disconnect"
    QNetTcpServer server;
    connect(&server, &QNetTcpServer::sgConnect, this, [&](const QVariantMap &map) {
        const QString state = stress::stateOf(map);
        if (state == QLatin1String("connect")) {
            ++connects;
            ++announced;
            ++openByKey[stress::keyOf(map)];
        } else if (state == QLatin1String("Disconnect")) {
            ++disconnects;
            if (--openByKey[stress::keyOf(map)] < 0)
                ++unmatched;
        }
    });
    connect(&server, &QNetTcpServer::sgRecvData, this,
            [&](const QByteArray &data) { bytesReceived += data.size(); });

    const quint16 port = freePort();
    QVERIFY(port);
    QVERIFY(server.startServer(QHostAddress(QHostAddress::LocalHost), port));

    const quint64 seed = 0xC0FFEEULL;
    ClientRun run;
    QElapsedTimer timer;
    timer.start();
    std::atomic<bool> clientsDone{ false };
    std::thread clients([&] {
        runCycles(port, seed, announced, run);
        clientsDone = true;
    });
    const bool finished = stress::waitFor([&] { return clientsDone.load(); }, 250000);
    clients.join();
    QVERIFY2(finished, "the clients did not finish their cycles in time");
    QCOMPARE(run.failedConnects, 0);
    QCOMPARE(run.completed, kCycles);

    // Every client was accepted and announced, and every announcement is matched by
    // exactly one "Disconnect" for the same key.
    QTRY_COMPARE_WITH_TIMEOUT(connects, kCycles, 60000);
    QTRY_COMPARE_WITH_TIMEOUT(disconnects, kCycles, 60000);
    const double seconds = timer.elapsed() / 1000.0;
    QCOMPARE(unmatched, 0);
    int stillOpen = 0;
    for (int n : qAsConst(openByKey))
        stillOpen += n;
    QCOMPARE(stillOpen, 0);
    // Bytes sent right before a close are delivered before the disconnect.
    QCOMPARE(bytesReceived, run.bytesSent);

    // Back to the baseline: no session object, thread or descriptor is left behind.
    QTRY_COMPARE_WITH_TIMEOUT(server.findChildren<ClientSession *>().size(), 0, 20000);
    server.stopServer();
    QTRY_COMPARE_WITH_TIMEOUT(threadCount(), threadsBefore, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(descriptorCount(), descriptorsBefore, 20000);

    stress::figure(
            QStringLiteral("%1 connect/close cycles (%2 orderly, %3 reset, %4 send-then-close; %5 "
                           "at once) "
                           "in %6 s, %7 cycles/s; %1 connect and %1 Disconnect maps, 0 unmatched; "
                           "%8 bytes sent before closing, all received; sessions, threads and "
                           "descriptors back to baseline")
                    .arg(kCycles)
                    .arg(run.endings[0])
                    .arg(run.endings[1])
                    .arg(run.endings[2])
                    .arg(kConcurrent)
                    .arg(seconds, 0, 'f', 1)
                    .arg(kCycles / seconds, 0, 'f', 0)
                    .arg(run.bytesSent));
}

QTEST_GUILESS_MAIN(tst_Cycles)
#include "tst_cycles.moc"
