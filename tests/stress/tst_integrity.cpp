// Byte integrity both ways: eight clients stream pseudo-random bytes in randomly sized
// writes while the host broadcasts its own; what arrives hashes the same as what left.

#include "stresssupport.h"
#include "testsupport.h"

#include "server/qnettcpserver.h"

#include <QtCore/QCryptographicHash>
#include <QtTest/QtTest>

#include <memory>
#include <poll.h>
#include <thread>
#include <vector>

namespace {

constexpr int kClients = 8;
const qint64 kUpstreamBytes = stress::scaled(64) << 20; // from each client
const qint64 kDownstreamBytes = stress::scaled(64) << 20; // broadcast, to each client
constexpr qint64 kMaxWrite = 256 * 1024;
// How far the broadcast may run ahead of the slowest client, so that the host's write
// buffers stay small.
constexpr qint64 kWindow = qint64(8) << 20;

// The client's thread fills the plain fields and the test reads them only after joining it. Just
// received and done are polled while the thread runs, so those two are atomic.
struct Peer
{
    quint64 seed = 0;
    QString key;
    std::atomic<qint64> received{ 0 };
    std::atomic<bool> done{ false };
    bool failed = false;
    QByteArray sentHash;
    QByteArray receivedHash;
};

// One client: writes its stream in random sizes and reads the broadcast at the same time.
void runClient(quint16 port, Peer &client, std::atomic<int> &connected)
{
    const int fd = raw::connectTo(port);
    // done is set on this path too, since the test waits for it on every client, failed or not.
    if (fd < 0) {
        client.failed = true;
        client.done = true;
        return;
    }
    client.key = stress::keyOf(fd);
    ++connected;
    // With a blocking socket, a large send could hold this thread while broadcast bytes pile up
    // unread. Non-blocking lets one loop serve both directions.
    stress::setNonBlocking(fd, true);

    stress::Rng rng(client.seed);
    QCryptographicHash sent(QCryptographicHash::Sha256), received(QCryptographicHash::Sha256);
    std::vector<char> out(kMaxWrite), in(kMaxWrite);
    qint64 outStart = 0, outEnd = 0, toSend = kUpstreamBytes;
    // Four minutes is 240 s, less than the 250 s the test waits, so a stalled client gives up and
    // reports itself first.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(4);
    while ((toSend > 0 || outStart < outEnd || client.received < kDownstreamBytes)
           && std::chrono::steady_clock::now() < deadline) {
        // The buffer is refilled only once it is fully sent, and hashed once, when filled. If send
        // takes 600 bytes of a 1000-byte block, outStart becomes 600 and the next send offers the
        // other 400.
        if (outStart == outEnd && toSend > 0) {
            const qint64 size = std::min(toSend, rng.between(1, kMaxWrite));
            rng.fill(out.data(), size);
            sent.addData(QByteArray::fromRawData(out.data(), int(size)));
            outStart = 0;
            outEnd = size;
            toSend -= size;
        }
        // POLLOUT is requested only with bytes pending; a writable socket would otherwise wake
        // poll at once and spin the loop. The 100 ms timeout keeps the deadline checked on a
        // silent socket.
        pollfd p{ fd, short(POLLIN | (outStart < outEnd ? POLLOUT : 0)), 0 };
        if (::poll(&p, 1, 100) <= 0)
            continue;
        if (p.revents & POLLIN) {
            const ssize_t n = ::recv(fd, in.data(), in.size(), 0);
            if (n > 0) {
                received.addData(QByteArray::fromRawData(in.data(), int(n)));
                client.received += n;
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                break;
            }
        }
        if ((p.revents & POLLOUT) && outStart < outEnd) {
            const ssize_t n =
                    ::send(fd, out.data() + outStart, size_t(outEnd - outStart), MSG_NOSIGNAL);
            if (n > 0)
                outStart += n;
            else if (errno != EAGAIN && errno != EINTR)
                break;
        }
        if (p.revents & (POLLERR | POLLHUP))
            break;
    }
    // The loop stops at or above the expected count, so the inequality also catches surplus bytes.
    // Every early break ends up here as a shortfall, unless all bytes had already passed.
    client.failed = toSend > 0 || outStart < outEnd || client.received != kDownstreamBytes;
    client.sentHash = sent.result();
    client.receivedHash = received.result();
    ::close(fd);
    // Set last, so that done implies the result and both hashes are written.
    client.done = true;
}

} // namespace

class tst_Integrity : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void bothWaysUnderLoad();
};

void tst_Integrity::initTestCase()
{
    stress::QuietLog::install();
}

void tst_Integrity::bothWaysUnderLoad()
{
    QNetTcpServer server;
    // What the host received, per client, through the session that served it.
    struct Upstream
    {
        // QCryptographicHash cannot be copied, while QHash::value() returns a copy; the shared_ptr
        // around Upstream makes that copy refer to the same running hash.
        std::unique_ptr<QCryptographicHash> hash{ new QCryptographicHash(
                QCryptographicHash::Sha256) };
        qint64 bytes = 0;
    };
    // The receivers run in this object's thread, so the map and the counters need no lock. Entries
    // are not removed when a client disconnects, because they are compared after the clients have
    // closed.
    QHash<QString, std::shared_ptr<Upstream>> upstream;
    qint64 forwarded = 0;
    connect(&server, &QNetTcpServer::sgRecvData, this,
            [&](const QByteArray &data) { forwarded += data.size(); });
    connect(&server, &QNetTcpServer::sgConnect, this, [&](const QVariantMap &map) {
        if (stress::stateOf(map) == QLatin1String("connect"))
            upstream.insert(stress::keyOf(map), std::make_shared<Upstream>());
    });
    // Each block with its sender's key, as the server hands it on.
    connect(&server, &QNetTcpServer::sgRecvDataFrom, this,
            [&](const QString &key, const QByteArray &data) {
                // A block under an unknown key finds a null entry and is left out, which later
                // shows as a byte count that is too low.
                if (const std::shared_ptr<Upstream> entry = upstream.value(key)) {
                    entry->hash->addData(data);
                    entry->bytes += data.size();
                }
            });
    const quint16 port = freePort();
    QVERIFY(port);
    QVERIFY(server.startServer(QHostAddress(QHostAddress::LocalHost), port));

    // Peer holds atomics and cannot be moved, so each lives on the heap, where its thread's
    // reference stays valid.
    std::vector<std::unique_ptr<Peer>> clients;
    std::vector<std::thread> threads;
    std::atomic<int> connected{ 0 };
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back(new Peer);
        // A different seed per client gives each its own stream, so bytes credited to the wrong
        // client change the hash.
        clients.back()->seed = 0x5EED0000ULL + quint64(i);
    }
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < kClients; ++i)
        threads.emplace_back(runClient, port, std::ref(*clients[size_t(i)]), std::ref(connected));
    // The broadcast must not start earlier: a client that missed the first block could never reach
    // the full count.
    QTRY_COMPARE_WITH_TIMEOUT(upstream.size(), kClients, 20000);

    // The host broadcasts its own pseudo-random stream in random sizes, a window ahead
    // of the slowest reader, while the clients stream theirs.
    stress::Rng hostRng(0xB40ADCA57ULL);
    QCryptographicHash broadcastHash(QCryptographicHash::Sha256);
    qint64 broadcast = 0;
    QTimer broadcaster;
    connect(&broadcaster, &QTimer::timeout, this, [&] {
        qint64 slowest = kDownstreamBytes;
        for (const auto &client : clients)
            slowest = std::min<qint64>(slowest, client->received.load());
        // The window is checked before a block is added, so the lead can exceed it by almost one
        // block: from 8388607 bytes ahead, a block of 262144 makes it 8650751.
        while (broadcast < kDownstreamBytes && broadcast - slowest < kWindow) {
            const QByteArray block = hostRng.bytes(
                    std::min(kDownstreamBytes - broadcast, hostRng.between(1, kMaxWrite)));
            broadcastHash.addData(block);
            server.sendToAll(block);
            broadcast += block.size();
        }
    });
    broadcaster.start(1);

    // The wait runs the event loop, which drives both the broadcast timer and the host's
    // receivers.
    const bool finished = QTest::qWaitFor(
            [&] {
                bool all = true;
                for (const auto &client : clients)
                    all = all && client->done;
                return all;
            },
            250000);
    broadcaster.stop();
    for (std::thread &thread : threads)
        thread.join();
    // Checked only after the joins, since returning with a joinable std::thread would terminate
    // the process. The clients' own deadline bounds the joins.
    QVERIFY2(finished, "the clients did not finish in time");
    for (const auto &client : clients)
        QVERIFY2(!client->failed, qPrintable(client->key));
    // A client is done once the system has taken its bytes, which the host may still have to read,
    // so the total is awaited before the hashes are taken.
    QTRY_COMPARE_WITH_TIMEOUT(forwarded, kClients * kUpstreamBytes, 30000);
    const double seconds = timer.elapsed() / 1000.0;

    // One hash serves all clients, as each must have received the identical stream.
    const QByteArray sentDown = broadcastHash.result();
    for (const auto &client : clients) {
        const auto entry = upstream.value(client->key);
        QVERIFY(entry);
        QCOMPARE(entry->bytes, kUpstreamBytes);
        QCOMPARE(entry->hash->result().toHex(), client->sentHash.toHex());
        QCOMPARE(client->receivedHash.toHex(), sentDown.toHex());
    }
    server.stopServer();
    // Reached only when every comparison above has passed, which is why the mismatch count is
    // fixed text.
    stress::figure(
            QStringLiteral(
                    "byte integrity: %1 clients x %2 MiB up and %3 MiB broadcast down to each, "
                    "%4 MiB verified by SHA-256 in %5 s, 0 mismatches")
                    .arg(kClients)
                    .arg(kUpstreamBytes >> 20)
                    .arg(kDownstreamBytes >> 20)
                    .arg((kClients * (kUpstreamBytes + kDownstreamBytes)) >> 20)
                    .arg(seconds, 0, 'f', 1));
}

QTEST_GUILESS_MAIN(tst_Integrity)
#include "tst_integrity.moc"
