// Sixteen I/O threads under five thousand clients that send and then leave in four ways
// (close, reset, closed by the host, dropped by CloseServer) while the host broadcasts to
// all: every byte a client sent before an orderly end reaches the host under its own key,
// every client is reported once in order, and threads and descriptors come back.

#include "stresssupport.h"
#include "testsupport.h"

#include <corvane.h>

#include <QtCore/QMutex>
#include <QtTest/QtTest>

#include <poll.h>
#include <thread>
#include <vector>

namespace {

constexpr int kIoThreads = 16;
const int kClients = int(stress::scaled(5000, 8) / 4 * 4);
constexpr int kClientThreads = 4;
// Connects the host has not announced yet, across the client threads: more would overflow
// the listen backlog, and a dropped SYN waits a second for its retransmission.
constexpr int kUnannounced = 48;
constexpr int kBroadcastMs = 20;

// How a client ends, by its index: its payload's fifth byte says it to the host too.
enum class Ending : char { Closes, Resets, HostCloses, ServerCloses };
const char *const kReasons[] = { "client closed", "client error", "host closed", "server closed" };

Ending endingOf(int index)
{
    return Ending(index % 4);
}

// Four bytes of the payload's size (little-endian), the ending, then seeded bytes.
QByteArray payloadOf(int index)
{
    stress::Rng rng(0x10C0FFEEULL + quint64(index));
    const int size = int(rng.between(5, 4096));
    QByteArray out(size, Qt::Uninitialized);
    for (int i = 0; i < 4; ++i)
        out[i] = char((size >> (8 * i)) & 0xff);
    out[4] = char(endingOf(index));
    rng.fill(out.data() + 5, size - 5);
    return out;
}

// Every client its own local port, below the system's ephemeral range: a port the system
// picked could come again for a later client once an earlier one reset, and then two
// clients of the run would share a key.
constexpr quint16 kFirstLocalPort = 20000;
constexpr quint16 kLastLocalPort = 32000;

// A non-blocking connect from the next free port of the range; -1 when none is left.
int connectFromOwnPort(quint16 port, std::atomic<int> &nextLocalPort)
{
    for (;;) {
        const int local = nextLocalPort++;
        if (local > kLastLocalPort)
            return -1;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        // A port still in TIME_WAIT from an earlier run is taken again (the server's port
        // differs from run to run): without that, a few runs in a row use the range up.
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        const sockaddr_in from = raw::loopback(quint16(local));
        if (::bind(fd, reinterpret_cast<const sockaddr *>(&from), sizeof from) != 0) {
            // Held by someone else.
            ::close(fd);
            continue;
        }
        const sockaddr_in to = raw::loopback(port);
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0
            && errno != EINPROGRESS) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
}

struct Peer
{
    int fd = -1;
    QString key;
    qint64 sent = 0;
    bool failed = false;
    bool ended = false; // the host's end of a client it ends was seen
    QByteArray broadcast;
};

// Drives clients [first, first + count): connects a few at a time, sends each its payload
// at once, and ends it by its plan; those the host ends are read until their end comes.
void runClients(quint16 port, int first, int count, std::vector<Peer> &clients,
                const std::atomic<int> &announced, std::atomic<int> &started,
                std::atomic<int> &nextLocalPort)
{
    std::vector<int> connecting, open;
    int next = first;
    const int end = first + count;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(50);
    while (std::chrono::steady_clock::now() < deadline) {
        while (next < end && started.load() - announced.load() < kUnannounced) {
            ++started;
            Peer &client = clients[size_t(next)];
            client.fd = connectFromOwnPort(port, nextLocalPort);
            if (client.fd < 0)
                client.failed = true;
            else
                connecting.push_back(next);
            ++next;
        }
        if (next == end && connecting.empty() && open.empty())
            return;
        std::vector<pollfd> polls;
        for (int i : connecting)
            polls.push_back({ clients[size_t(i)].fd, POLLOUT, 0 });
        for (int i : open)
            polls.push_back({ clients[size_t(i)].fd, POLLIN, 0 });
        if (polls.empty() || ::poll(polls.data(), nfds_t(polls.size()), 5) <= 0)
            continue;
        std::vector<int> stillConnecting, stillOpen;
        for (size_t k = 0; k < polls.size(); ++k) {
            const bool wasConnecting = k < connecting.size();
            const int i = wasConnecting ? connecting[k] : open[k - connecting.size()];
            Peer &client = clients[size_t(i)];
            if (!polls[k].revents) {
                (wasConnecting ? stillConnecting : stillOpen).push_back(i);
                continue;
            }
            if (!wasConnecting) {
                if (stress::drain(client.fd, client.broadcast)) {
                    stillOpen.push_back(i);
                } else {
                    ::close(client.fd);
                    client.fd = -1;
                    client.ended = true;
                }
                continue;
            }
            if (stress::socketError(client.fd) != 0) {
                client.failed = true;
                ::close(client.fd);
                client.fd = -1;
                continue;
            }
            client.key = stress::keyOf(client.fd);
            const QByteArray payload = payloadOf(i);
            const ssize_t n =
                    ::send(client.fd, payload.constData(), size_t(payload.size()), MSG_NOSIGNAL);
            client.sent = qMax<ssize_t>(n, 0);
            client.failed = n != payload.size();
            switch (endingOf(i)) {
            case Ending::Closes:
                // Only the write side: a close with broadcast bytes unread would send a reset.
                // It is read on until the host closes too.
                ::shutdown(client.fd, SHUT_WR);
                stillOpen.push_back(i);
                break;
            case Ending::Resets:
                raw::resetClose(client.fd);
                client.fd = -1;
                break;
            case Ending::HostCloses:
            case Ending::ServerCloses:
                stillOpen.push_back(i);
                break;
            }
        }
        connecting.swap(stillConnecting);
        open.swap(stillOpen);
    }
    for (int i : open) {
        ::close(clients[size_t(i)].fd);
        clients[size_t(i)].fd = -1;
    }
    for (int i : connecting) {
        clients[size_t(i)].failed = true;
        ::close(clients[size_t(i)].fd);
        clients[size_t(i)].fd = -1;
    }
}

// The broadcast a client got: consecutive "b<n>;" blocks, the last one possibly cut short by
// the host's close. False on a gap, a repeat or foreign bytes.
bool isConsecutiveBroadcast(const QByteArray &stream)
{
    const QList<QByteArray> blocks = stream.split(';');
    qint64 previous = -1;
    for (int i = 0; i < blocks.size(); ++i) {
        const QByteArray &block = blocks.at(i);
        const bool last = i == blocks.size() - 1;
        if (last)
            return block.isEmpty() || ("b" + QByteArray::number(previous + 1)).startsWith(block)
                    || (previous < 0 && block.startsWith('b'));
        bool ok = false;
        const qint64 n = block.startsWith('b') ? block.mid(1).toLongLong(&ok) : -1;
        if (!ok || (previous >= 0 && n != previous + 1))
            return false;
        previous = n;
    }
    return true;
}

} // namespace

class tst_IoThreads : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void manyClientsOnSixteenThreads();
};

void tst_IoThreads::initTestCase()
{
    stress::QuietLog::install();
    rlimit limit{};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlim_t hard = limit.rlim_max == RLIM_INFINITY ? rlim_t(1) << 20 : limit.rlim_max;
    // Per client: our end and the library's socket, with room for the rest of the process.
    const rlim_t needed = rlim_t(2 * kClients + 512);
    if (stress::raiseDescriptorLimit(hard) < needed)
        QSKIP("the hard descriptor limit is too low for five thousand clients");
}

void tst_IoThreads::manyClientsOnSixteenThreads()
{
    const int threadsBefore = threadCount();
    const int descriptorsBefore = descriptorCount();

    struct Seen
    {
        int connects = 0;
        int disconnects = 0;
        int disorders = 0; // a report out of this client's order
        QString reason;
        QByteArray received;
        int expected = -1; // the payload's size, once its header has come
        Ending ending = Ending::Closes;
    };
    QHash<QString, Seen> seen;
    int connects = 0, disconnects = 0, serverStaysComplete = 0, strays = 0;
    std::atomic<int> announced{ 0 };
    QStringList warnings;

    auto server = std::make_unique<Corvane>();
    server->setProperty("ioThreads", kIoThreads);
    QCOMPARE(server->property("ioThreads").toInt(), kIoThreads);
    connect(server.get(), &ICorvane::SignalConnect, this, [&](const QVariantMap &map) {
        if (map.value(QStringLiteral("type")).toString() != QLatin1String("client"))
            return;
        Seen &client = seen[stress::keyOf(map)];
        const QString state = stress::stateOf(map);
        if (state == QLatin1String("connect")) {
            ++connects;
            ++announced;
            if (client.connects++ || client.disconnects)
                ++client.disorders;
        } else if (state == QLatin1String("Disconnect")) {
            ++disconnects;
            if (!client.connects || client.disconnects++)
                ++client.disorders;
        } else {
            ++strays;
        }
    });
    connect(server.get(), &Corvane::clientDisconnected, this,
            [&](const QString &key, const QString &reason) {
                Seen &client = seen[key];
                if (client.disconnects != 1 || !client.reason.isEmpty())
                    ++client.disorders;
                client.reason = reason;
            });
    connect(server.get(), QOverload<QString, QByteArray>::of(&ICorvane::RecvDatas), this,
            [&](const QString &key, const QByteArray &data) {
                Seen &client = seen[key];
                if (client.connects != 1 || client.disconnects)
                    ++client.disorders;
                client.received += data;
                if (client.expected < 0 && client.received.size() >= 5) {
                    client.expected = 0;
                    for (int i = 0; i < 4; ++i)
                        client.expected |= int(quint8(client.received.at(i))) << (8 * i);
                    client.ending = Ending(client.received.at(4));
                }
                if (client.received.size() != client.expected)
                    return;
                // Whole: the host ends these itself, from inside this receiver.
                if (client.ending == Ending::HostCloses)
                    server->closeClient(key);
                else if (client.ending == Ending::ServerCloses)
                    ++serverStaysComplete;
            });
    connect(server.get(), &ICorvane::SignalWarning, this,
            [&](const QString &message) { warnings << message; });

    server->OpenServer(QStringLiteral("127.0.0.1"), 0);
    QVERIFY(server->isListening());
    const quint16 port = quint16(server->serverPort());
    // The I/O threads start with the listening, and none comes per client.
    QTRY_COMPARE_WITH_TIMEOUT(threadCount(), threadsBefore + kIoThreads, 10000);

    std::vector<Peer> clients(static_cast<size_t>(kClients));
    std::atomic<int> started{ 0 };
    std::atomic<int> nextLocalPort{ kFirstLocalPort };
    std::atomic<int> threadsDone{ 0 };
    QElapsedTimer timer;
    timer.start();
    std::vector<std::thread> threads;
    const int share = kClients / kClientThreads;
    for (int t = 0; t < kClientThreads; ++t)
        threads.emplace_back([&, t] {
            const int first = t * share;
            runClients(port, first, t == kClientThreads - 1 ? kClients - first : share, clients,
                       announced, started, nextLocalPort);
            ++threadsDone;
        });

    // The host writes to all meanwhile.
    qint64 broadcasts = 0;
    int peakThreads = 0;
    QTimer broadcaster;
    connect(&broadcaster, &QTimer::timeout, this, [&] {
        server->sendDatas("b" + QByteArray::number(broadcasts++) + ';');
        peakThreads = qMax(peakThreads, threadCount());
    });
    broadcaster.start(kBroadcastMs);

    // Every client announced; all but those CloseServer drops gone; those heard in full.
    const int serverStays = kClients / 4;
    const bool settled = stress::waitFor(
            [&] {
                return connects == kClients && disconnects == kClients - serverStays
                        && serverStaysComplete == serverStays;
            },
            45000);
    const double settledSeconds = timer.elapsed() / 1000.0;
    broadcaster.stop();
    const QString progress = QStringLiteral("%1 of %2 announced, %3 gone, %4 of %5 staying heard")
                                     .arg(connects)
                                     .arg(kClients)
                                     .arg(disconnects)
                                     .arg(serverStaysComplete)
                                     .arg(serverStays);
    server->CloseServer();
    // CloseServer reports its maps before it returns.
    const int disconnectsAtClose = disconnects;
    const bool clientsDone = stress::waitFor([&] { return threadsDone == kClientThreads; }, 20000);
    for (std::thread &thread : threads)
        thread.join();
    QVERIFY(clientsDone);
    QCOMPARE(disconnectsAtClose, kClients);
    QCOMPARE(strays, 0);
    QCOMPARE(seen.size(), kClients);

    // Per client: what it sent against what the host heard under its key, and its end.
    int exact = 0, resetShort = 0, failed = 0, wrongCount = 0, wrongBytes = 0, wrongReason = 0,
        disordered = 0, notEnded = 0, badBroadcast = 0;
    qint64 bytesUp = 0, bytesDown = 0;
    QStringList faults;
    int faultsPerEnding[4] = {};
    for (int i = 0; i < kClients; ++i) {
        const Peer &client = clients[size_t(i)];
        if (client.failed || client.key.isEmpty()) {
            ++failed;
            continue;
        }
        const Seen host = seen.value(client.key);
        const QByteArray payload = payloadOf(i);
        const Ending ending = endingOf(i);
        bytesUp += host.received.size();
        bytesDown += client.broadcast.size();
        bool ok = true;
        if (host.connects != 1 || host.disconnects != 1 || host.disorders) {
            ++disordered;
            ok = false;
        }
        if (host.reason != QLatin1String(kReasons[int(ending)])) {
            ++wrongReason;
            ok = false;
        }
        if (ending == Ending::Resets) {
            // Reset before the host read it all: what came is a prefix, never more.
            if (!payload.startsWith(host.received)) {
                ++wrongBytes;
                ok = false;
            } else if (host.received.size() < payload.size()) {
                ++resetShort;
            }
        } else if (host.received.size() != client.sent) {
            ++wrongCount;
            ok = false;
        } else if (host.received != payload) {
            ++wrongBytes;
            ok = false;
        } else {
            ++exact;
        }
        if (ending == Ending::HostCloses || ending == Ending::ServerCloses) {
            if (!client.ended) {
                ++notEnded;
                ok = false;
            }
            if (!isConsecutiveBroadcast(client.broadcast)) {
                ++badBroadcast;
                ok = false;
            }
        }
        // A few of each ending: one kind's faults can follow from another's.
        if (!ok && faultsPerEnding[int(ending)]++ < 2)
            faults << QStringLiteral("%1 (ending %2): sent %3, host got %4, reason \"%5\"")
                              .arg(client.key)
                              .arg(kReasons[int(ending)])
                              .arg(client.sent)
                              .arg(host.received.size())
                              .arg(host.reason);
    }
    const QString summary =
            QStringLiteral("%1 failed, %2 wrong counts, %3 wrong bytes, %4 wrong reasons, %5 out "
                           "of order, %6 not ended, %7 broken broadcasts; %8")
                    .arg(failed)
                    .arg(wrongCount)
                    .arg(wrongBytes)
                    .arg(wrongReason)
                    .arg(disordered)
                    .arg(notEnded)
                    .arg(badBroadcast)
                    .arg(faults.join(QLatin1String("; ")));
    // Checked after the per-client counts, which say which clients the host did not hear out.
    QVERIFY2(settled, qPrintable(progress + QStringLiteral(": ") + summary));
    QVERIFY2(failed == 0 && wrongCount == 0 && wrongBytes == 0 && wrongReason == 0
                     && disordered == 0 && notEnded == 0 && badBroadcast == 0,
             qPrintable(summary));
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(QLatin1String(" | "))));
    // The clients threads and the I/O threads; never one per client.
    QVERIFY2(peakThreads <= threadsBefore + kIoThreads + kClientThreads,
             qPrintable(QStringLiteral("%1 threads at the peak, %2 before")
                                .arg(peakThreads)
                                .arg(threadsBefore)));

    // The I/O threads stop with the listening; sockets and wake-up descriptors go with them.
    QTRY_COMPARE_WITH_TIMEOUT(threadCount(), threadsBefore, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(descriptorCount(), descriptorsBefore, 20000);
    server.reset();
    QCOMPARE(threadCount(), threadsBefore);

    stress::figure(QStringLiteral("%1 I/O threads, %2 clients from %3 threads (%4 each closing, "
                                  "resetting, closed by the host, dropped by CloseServer) "
                                  "settled in %5 s, %6 broadcasts meanwhile")
                           .arg(kIoThreads)
                           .arg(kClients)
                           .arg(kClientThreads)
                           .arg(kClients / 4)
                           .arg(settledSeconds, 0, 'f', 1)
                           .arg(broadcasts));
    stress::figure(QStringLiteral("%1 bytes up, exact for all %2 clients that ended in order, "
                                  "%3 of %4 resets cut short (a prefix each); %5 bytes of "
                                  "broadcast down, consecutive for every client the host "
                                  "ended; one connect and one Disconnect each, reasons as "
                                  "they ended")
                           .arg(bytesUp)
                           .arg(exact)
                           .arg(resetShort)
                           .arg(kClients / 4)
                           .arg(bytesDown));
    stress::figure(QStringLiteral("peak %1 threads (%2 before: +%3 I/O, +%4 client); threads "
                                  "and descriptors back to baseline after CloseServer")
                           .arg(peakThreads)
                           .arg(threadsBefore)
                           .arg(kIoThreads)
                           .arg(kClientThreads));
}

QTEST_GUILESS_MAIN(tst_IoThreads)
#include "tst_iothreads.moc"
