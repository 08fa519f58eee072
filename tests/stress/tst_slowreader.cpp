// A client that stops reading while the host keeps sending to everyone: the others get
// every byte in time, nothing crashes, and what the stalled client costs the host in
// memory is measured and printed, without a write limit and with one.

#include "stresssupport.h"
#include "testsupport.h"

#include <corvane.h>

#include <QtCore/QCryptographicHash>
#include <QtTest/QtTest>

#include <memory>
#include <poll.h>
#include <thread>
#include <vector>

namespace {

// Blocks are 256 KiB and kTotal is a whole number of MiB, four blocks each, so the sender lands
// exactly on kTotal and the readers can be checked for equality. A total of 128 MiB is 512 blocks.
constexpr int kFastClients = 3;
const qint64 kTotal = stress::scaled(128) << 20;
constexpr int kBlock = 256 * 1024;
constexpr qint64 kWindow = qint64(8) << 20;

// Shared between one reading thread and the test thread. Only the atomics may be looked at while
// the thread runs; hash is a plain field and is read after the join. The atomics also make the
// type impossible to copy or move.
struct Reader
{
    int fd = -1;
    std::atomic<qint64> received{ 0 };
    std::atomic<bool> done{ false };
    QByteArray hash;
};

// Runs on its own thread and hashes as it reads, so no payload is kept. It ends on the expected
// count, the deadline, a closed peer or a socket error, and sets done in each case. So done alone
// does not mean success: callers must check received and hash too.
void readUntil(Reader &reader, qint64 expected)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    std::vector<char> buffer(kBlock);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (reader.received < expected && std::chrono::steady_clock::now() < deadline) {
        // The 100 ms timeout brings a silent socket back to the deadline check, which keeps the
        // later join bounded.
        pollfd p{ reader.fd, POLLIN, 0 };
        if (::poll(&p, 1, 100) <= 0)
            continue;
        const ssize_t n = ::recv(reader.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        // The read is not cut to what remains, so surplus bytes arriving with the last ones push
        // received past expected and fail the comparison.
        if (n > 0) {
            hash.addData(QByteArray::fromRawData(buffer.data(), int(n)));
            reader.received += n;
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            break;
        }
    }
    reader.hash = hash.result();
    reader.done = true;
}

} // namespace

// Each row runs the whole scenario against a fresh server. The test thread sends and runs the
// event loop while plain threads read from raw sockets.
class tst_SlowReader : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void stalledClientDoesNotHoldUpOthers_data();
    void stalledClientDoesNotHoldUpOthers();
};

void tst_SlowReader::initTestCase()
{
    stress::QuietLog::install();
}

void tst_SlowReader::stalledClientDoesNotHoldUpOthers_data()
{
    QTest::addColumn<qint64>("writeLimit");
    // The bounded case first, so that its figure is not flattered by the heap the other
    // leaves behind.
    QTest::newRow("with a write limit") << (stress::scaled(4) << 20);
    QTest::newRow("no write limit") << qint64(0);
}

void tst_SlowReader::stalledClientDoesNotHoldUpOthers()
{
    QFETCH(qint64, writeLimit);
    int connects = 0;
    int disconnects = 0;
    Corvane server;
    server.setWriteLimit(writeLimit);
    QStringList warnings;
    connect(&server, &ICorvane::SignalWarning, this,
            [&](const QString &warning) { warnings << warning; });
    // This one signal reports both arrivals and departures, told apart by an exact, case-sensitive
    // state. The lambdas run on the test's thread, so the plain counters need no lock.
    connect(&server, &ICorvane::SignalConnect, this, [&](const QVariantMap &map) {
        if (stress::stateOf(map) == QLatin1String("connect"))
            ++connects;
        else if (stress::stateOf(map) == QLatin1String("Disconnect"))
            ++disconnects;
    });
    const quint16 port = freePort();
    QVERIFY(port);
    server.OpenServer(QStringLiteral("127.0.0.1"), port);

    // The stalled client asks for a small receive buffer, so the kernel holds little for it
    // and nearly everything it is sent stays queued in the host.
    const int stalled = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connecting, because TCP settles its window scaling during the handshake.
    const int small = 4096;
    ::setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const sockaddr_in address = raw::loopback(port);
    QCOMPARE(::connect(stalled, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    // The client's local port is the peer port the host sees, so this key identifies the stalled
    // client in the expected warning.
    const QString stalledKey = QStringLiteral("127.0.0.1-%1").arg(raw::localPort(stalled));

    // Held by pointer so that a Reader keeps its address when the vector grows; the threads hold
    // references to them.
    std::vector<std::unique_ptr<Reader>> fast;
    std::vector<std::thread> threads;
    for (int i = 0; i < kFastClients; ++i) {
        fast.emplace_back(new Reader);
        fast.back()->fd = raw::connectTo(port);
        QVERIFY(fast.back()->fd >= 0);
    }
    // All four clients must be known to the host before the first send. One that joined later
    // would miss the start of the stream and its hash could not match.
    QTRY_COMPARE_WITH_TIMEOUT(connects, kFastClients + 1, 10000);
    for (auto &reader : fast)
        threads.emplace_back(readUntil, std::ref(*reader), kTotal);

    const qint64 rssBefore = stress::residentKiB();
    qint64 rssPeak = rssBefore;
    // A fixed seed gives the same bytes in each run. They are hashed as they are sent, since
    // keeping a copy for comparison would count towards the measured memory.
    stress::Rng rng(0x510ULL);
    QCryptographicHash sentHash(QCryptographicHash::Sha256);
    qint64 sent = 0;
    QElapsedTimer timer;
    timer.start();
    // A reader that keeps up has at most the window in flight; with a limit, the window stays
    // well under it, so only the stalled client can ever exceed it.
    const qint64 window = writeLimit > 0 ? std::min(kWindow, writeLimit / 2) : kWindow;
    QTimer sender;
    // Paced by the slowest of the fast readers; the stalled client is left out, or it would stop
    // the sending. With an 8 MiB window, 8 MiB sent and 1 MiB read by the slowest, this tick sends
    // four more blocks. The check comes before each block, so the window can be overrun by less
    // than one block.
    connect(&sender, &QTimer::timeout, this, [&] {
        qint64 slowest = kTotal;
        for (const auto &reader : fast)
            slowest = std::min<qint64>(slowest, reader->received.load());
        while (sent < kTotal && sent - slowest < window) {
            const QByteArray block = rng.bytes(kBlock);
            sentHash.addData(block);
            server.sendDatas(block);
            sent += block.size();
        }
        rssPeak = std::max(rssPeak, stress::residentKiB());
    });
    sender.start(1);
    // Waiting this way keeps the event loop running, which the sender timer depends on.
    const bool othersDone = QTest::qWaitFor(
            [&] {
                bool all = true;
                for (const auto &reader : fast)
                    all = all && reader->done;
                return all;
            },
            180000);
    sender.stop();
    // Joined before any check that can return, because destroying a joinable std::thread ends the
    // process. Clearing the vector makes the late reader its first entry further down.
    for (std::thread &thread : threads)
        thread.join();
    threads.clear();
    QVERIFY2(othersDone, "the clients that read did not get their bytes in time");
    const double othersSeconds = timer.elapsed() / 1000.0;
    rssPeak = std::max(rssPeak, stress::residentKiB());
    const QByteArray expected = sentHash.result();
    for (const auto &reader : fast) {
        QCOMPARE(reader->received.load(), kTotal);
        QCOMPARE(reader->hash.toHex(), expected.toHex());
    }

    if (writeLimit > 0) {
        // Dropped once the limit was passed, with one warning; the others never were.
        QCOMPARE(warnings,
                 QStringList(QStringLiteral("Dropped a client over the write limit:  \"%1\"")
                                     .arg(stalledKey)));
        // Counted before CloseServer, so disconnects caused by the shutdown cannot be mixed in.
        // The same order ties the ended connection checked next to the drop.
        QCOMPARE(disconnects, 1);
        QTRY_VERIFY_WITH_TIMEOUT(raw::peerEnded(stalled), 10000);
        server.CloseServer();
        for (const auto &reader : fast)
            ::close(reader->fd);
        ::close(stalled);
        stress::figure(QStringLiteral("slow reader with writeLimit %1 MiB: %2 MiB sent to each of "
                                      "%3 clients; the one that read nothing was dropped with "
                                      "one warning, the other %4 got all of it in %5 s (SHA-256 "
                                      "equal); host RSS grew %6 MiB")
                               .arg(writeLimit >> 20)
                               .arg(kTotal >> 20)
                               .arg(kFastClients + 1)
                               .arg(kFastClients)
                               .arg(othersSeconds, 0, 'f', 1)
                               .arg((rssPeak - rssBefore) / 1024));
        return;
    }
    QVERIFY(warnings.isEmpty());

    // The stalled client reads at last: nothing it was sent has been lost or reordered.
    Reader late;
    // Reuses the stalled socket while the server is still open, so what is queued in the host can
    // still arrive.
    late.fd = stalled;
    threads.emplace_back(readUntil, std::ref(late), kTotal);
    const bool lateDone = QTest::qWaitFor([&] { return late.done.load(); }, 180000);
    threads.front().join();
    // Received and hash are compared next because done is also set after a timeout or a broken
    // connection.
    QVERIFY(lateDone);
    QCOMPARE(late.received.load(), kTotal);
    QCOMPARE(late.hash.toHex(), expected.toHex());
    const qint64 rssAfter = stress::residentKiB();

    server.CloseServer();
    for (const auto &reader : fast)
        ::close(reader->fd);
    ::close(stalled);

    // %1 stands twice in the text and a single arg fills both. Memory is sampled in KiB, so
    // dividing by 1024 gives whole MiB, rounded towards zero.
    stress::figure(QStringLiteral("slow reader: %1 MiB sent to each of %2 clients while one read "
                                  "nothing; the other %3 "
                                  "got all of it in %4 s (SHA-256 equal); host RSS grew %5 MiB "
                                  "with the unread bytes "
                                  "queued for the stalled client (the queue has no bound); once it "
                                  "read, it got all "
                                  "%1 MiB intact, and RSS stood %6 MiB above the start")
                           .arg(kTotal >> 20)
                           .arg(kFastClients + 1)
                           .arg(kFastClients)
                           .arg(othersSeconds, 0, 'f', 1)
                           .arg((rssPeak - rssBefore) / 1024)
                           .arg((rssAfter - rssBefore) / 1024));
}

QTEST_GUILESS_MAIN(tst_SlowReader)
#include "tst_slowreader.moc"
