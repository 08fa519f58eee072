// A host that calls back into the library from inside its own receivers, round after
// round: nothing crashes, nothing is left running, and the reports come in their
// documented order.

#include "stresssupport.h"
#include "testsupport.h"

#include <corvane.h>

#include <QtCore/QEventLoop>
#include <QtCore/QPointer>
#include <QtTest/QtTest>

#include <sys/ioctl.h>

#include <algorithm>
#include <functional>
#include <thread>
#include <vector>

namespace {

const QString kConnect = QStringLiteral("connect");
const QString kDisconnect = QStringLiteral("Disconnect");
const QString kOpen = QStringLiteral("is Open success ");
const QString kClose = QStringLiteral("close listen ");

// "state" for server maps, "state key" for client maps: one comparable line per report.
QString line(const QVariantMap &map)
{
    const QString state = stress::stateOf(map);
    return map.value(QStringLiteral("type")).toString() == QLatin1String("client")
            ? state + QLatin1Char(' ') + stress::keyOf(map)
            : state;
}

void closeAll(std::vector<int> &fds)
{
    for (int fd : fds)
        ::close(fd);
    fds.clear();
}

// The receivers that run a nested event loop, and what happens while it runs.
enum Receiver {
    OnOpen,
    OnConnect,
    OnRecv,
    OnDisconnect, // of a client that left
    OnDroppedDisconnect, // of a client that CloseServer drops
    OnCloseListen
};
enum Action {
    ClientLeaves,
    ClientResets,
    ClientConnects,
    ClientSends,
    ClientSendsAgain, // A, while its own bytes are being reported
    HostCloses,
    HostRestarts, // CloseServer, then OpenServer on the same port
    HostSends, // sendDatas to all and by key
    HostDeletesLater,
};

// One step inside the nested loop: what to do, and what shows that it is done.
struct Step
{
    std::function<void()> act;
    std::function<bool()> done;
};

// Runs a nested event loop, as a modal dialog in a receiver would: each step's action
// runs once the previous step is done. After the last step the loop goes on for a while,
// long enough for close timers to tick and deferred deletions to run inside it. False if
// the steps did not get done in time.
bool runNestedLoop(const QVector<Step> &steps)
{
    QEventLoop loop;
    QTimer tick, deadline;
    int next = 0;
    bool ok = false;
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        if (next > 0 && !steps.at(next - 1).done())
            return;
        if (next == steps.size()) {
            tick.stop();
            ok = true;
            deadline.start(300);
            return;
        }
        steps.at(next++).act();
    });
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    tick.start(5);
    deadline.start(15000);
    loop.exec();
    return ok;
}

} // namespace

class tst_Reentrancy : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void closeFromConnectReceiver();
    void closeFromDisconnectReceiver_data();
    void closeFromDisconnectReceiver();
    void sendFromRecvReceiver();
    void openFromCloseListenReceiver();
    void deleteRightAfterClose();
    void nestedEventLoop_data();
    void nestedEventLoop();

private:
    // Connects n clients and waits until the host has announced all of them.
    bool connectClients(quint16 port, int n, std::vector<int> &into, const QStringList &lines);

    int m_threadsBefore = 0;
};

void tst_Reentrancy::initTestCase()
{
    stress::QuietLog::install();
}

void tst_Reentrancy::init()
{
    m_threadsBefore = threadCount();
}

void tst_Reentrancy::cleanup()
{
    // Every session thread ends, including those started after their session had closed.
    QTRY_COMPARE_WITH_TIMEOUT(threadCount(), m_threadsBefore, 20000);
}

bool tst_Reentrancy::connectClients(quint16 port, int n, std::vector<int> &into,
                                    const QStringList &lines)
{
    const int before = int(lines.filter(QRegularExpression(QStringLiteral("^connect "))).size());
    for (int i = 0; i < n; ++i) {
        const int fd = raw::connectTo(port);
        if (fd < 0)
            return false;
        into.push_back(fd);
    }
    return stress::waitFor(
            [&] {
                return lines.filter(QRegularExpression(QStringLiteral("^connect "))).size()
                        == before + n;
            },
            10000);
}

void tst_Reentrancy::closeFromConnectReceiver()
{
    const int kRounds = int(stress::scaled(30, 3));
    QStringList lines;
    Corvane server;
    bool armed = false;
    connect(&server, &ICorvane::SignalConnect, this, [&](const QVariantMap &map) {
        lines << line(map);
        if (armed && stress::stateOf(map) == kConnect) {
            armed = false;
            server.CloseServer();
        }
    });
    const quint16 port = freePort();
    QVERIFY(port);
    for (int round = 0; round < kRounds; ++round) {
        lines.clear();
        server.OpenServer(QStringLiteral("127.0.0.1"), port);
        armed = true;
        const int fd = raw::connectTo(port);
        QVERIFY(fd >= 0);
        const QString key = stress::keyOf(fd);
        QVERIFY(stress::waitFor([&] { return lines.size() == 4; }, 10000));
        QCOMPARE(lines,
                 QStringList({ kOpen, kConnect + ' ' + key, kDisconnect + ' ' + key, kClose }));
        // The client was dropped, and the server no longer listens.
        QByteArray none;
        QVERIFY(stress::waitFor([&] { return !stress::drain(fd, none); }, 10000));
        QVERIFY(none.isEmpty());
        ::close(fd);
        QCOMPARE(raw::connectTo(port), -1);
        // The session's thread was started only after its shutdown had run; its close
        // timer still ends it.
        QVERIFY(stress::waitFor([&] { return threadCount() == m_threadsBefore; }, 10000));
    }
    stress::figure(QStringLiteral("re-entrancy: CloseServer from a \"connect\" receiver, %1 "
                                  "rounds, reports in order, "
                                  "threads back to baseline")
                           .arg(kRounds));
}

void tst_Reentrancy::closeFromDisconnectReceiver_data()
{
    QTest::addColumn<bool>("clientLeaves");
    // A client leaves, and the receiver of its "Disconnect" closes the server once.
    QTest::newRow("client leaves") << true;
    // The host closes, and the receiver calls CloseServer again for every "Disconnect".
    QTest::newRow("nested closes") << false;
}

void tst_Reentrancy::closeFromDisconnectReceiver()
{
    QFETCH(bool, clientLeaves);
    const int kRounds = int(stress::scaled(40, 3));
    constexpr int kClients = 5;
    QStringList lines;
    Corvane server;
    bool armed = false;
    connect(&server, &ICorvane::SignalConnect, this, [&](const QVariantMap &map) {
        lines << line(map);
        if (armed && stress::stateOf(map) == kDisconnect) {
            armed = !clientLeaves;
            server.CloseServer();
        }
    });
    const quint16 port = freePort();
    QVERIFY(port);
    for (int round = 0; round < kRounds; ++round) {
        lines.clear();
        std::vector<int> clients;
        server.OpenServer(QStringLiteral("127.0.0.1"), port);
        QVERIFY(connectClients(port, kClients, clients, lines));
        QStringList ordered = stress::keysInDescriptorOrder(port, clients);
        QStringList expected;
        lines.clear();
        armed = true;
        if (clientLeaves) {
            const int leaving = round % kClients;
            const QString key = stress::keyOf(clients[size_t(leaving)]);
            ::close(clients[size_t(leaving)]);
            clients.erase(clients.begin() + leaving);
            ordered.removeOne(key);
            expected << kDisconnect + ' ' + key;
            for (const QString &k : qAsConst(ordered))
                expected << kDisconnect + ' ' + k;
            expected << kClose;
            QVERIFY(stress::waitFor([&] { return lines.size() == expected.size(); }, 10000));
        } else {
            server.CloseServer();
            for (const QString &k : qAsConst(ordered))
                expected << kDisconnect + ' ' + k;
            // One "close listen " per CloseServer: the outer call and one per receiver call.
            for (int i = 0; i <= kClients; ++i)
                expected << kClose;
            armed = false;
        }
        QCOMPARE(lines, expected);
        closeAll(clients);
    }
    stress::figure(QStringLiteral("re-entrancy: CloseServer from a \"Disconnect\" receiver (%1), "
                                  "%2 rounds of %3 clients, "
                                  "one Disconnect each, in descriptor order")
                           .arg(QTest::currentDataTag())
                           .arg(kRounds)
                           .arg(kClients));
}

void tst_Reentrancy::sendFromRecvReceiver()
{
    constexpr int kClients = 4;
    const int kMessages = int(stress::scaled(500, 10));
    QStringList lines;
    Corvane server;
    connect(&server, &ICorvane::SignalConnect, this,
            [&](const QVariantMap &map) { lines << line(map); });
    QString monitorKey;
    qint64 echoed = 0;
    // Every block goes back out from inside the receiver: to everyone, and once more to
    // the first client by its key.
    connect(&server, QOverload<QByteArray>::of(&ICorvane::RecvDatas), this,
            [&](const QByteArray &data) {
                server.sendDatas(data);
                server.sendDatas(monitorKey, data);
                echoed += data.size();
            });
    const quint16 port = freePort();
    QVERIFY(port);
    server.OpenServer(QStringLiteral("127.0.0.1"), port);
    std::vector<int> clients;
    QVERIFY(connectClients(port, kClients, clients, lines));
    monitorKey = stress::keyOf(clients.front());

    // Client i sends only the letter 'a' + i, in random sizes, from a thread of its own.
    std::vector<qint64> sent(kClients, 0);
    std::atomic<int> sendFailures{ 0 };
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([&, i] {
            stress::Rng rng(quint64(i) + 1);
            for (int m = 0; m < kMessages; ++m) {
                const QByteArray message(int(rng.between(1, 200)), char('a' + i));
                if (stress::sendAll(clients[size_t(i)], message.constData(), message.size()))
                    sent[size_t(i)] += message.size();
                else
                    ++sendFailures;
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    qint64 total = 0;
    for (qint64 n : sent)
        total += n;
    QCOMPARE(sendFailures.load(), 0);
    std::vector<QByteArray> received(kClients);
    const bool delivered = stress::waitFor(
            [&] {
                bool all = true;
                for (int i = 0; i < kClients; ++i) {
                    stress::drain(clients[size_t(i)], received[size_t(i)]);
                    all = all && received[size_t(i)].size() >= (i == 0 ? 2 : 1) * total;
                }
                return all;
            },
            60000);
    QVERIFY(delivered);
    QCOMPARE(echoed, total);
    for (int i = 0; i < kClients; ++i) {
        const int copies = i == 0 ? 2 : 1;
        QCOMPARE(qint64(received[size_t(i)].size()), copies * total);
        for (int j = 0; j < kClients; ++j)
            QCOMPARE(qint64(received[size_t(i)].count(char('a' + j))), copies * sent[size_t(j)]);
    }
    server.CloseServer();
    closeAll(clients);
    stress::figure(QStringLiteral("re-entrancy: sendDatas (to all and by key) from a RecvDatas "
                                  "receiver, %1 clients x %2 "
                                  "messages, %3 bytes echoed, every byte delivered")
                           .arg(kClients)
                           .arg(kMessages)
                           .arg(total));
}

void tst_Reentrancy::openFromCloseListenReceiver()
{
    const int kRounds = int(stress::scaled(50, 3));
    QStringList lines;
    Corvane server;
    bool armed = false;
    quint16 port = freePort();
    QVERIFY(port);
    connect(&server, &ICorvane::SignalConnect, this, [&](const QVariantMap &map) {
        lines << line(map);
        if (armed && stress::stateOf(map) == kClose) {
            armed = false;
            server.OpenServer(QStringLiteral("127.0.0.1"), port);
        }
    });
    server.OpenServer(QStringLiteral("127.0.0.1"), port);
    std::vector<int> clients;
    for (int round = 0; round < kRounds; ++round) {
        QVERIFY(connectClients(port, 2, clients, lines));
        const QStringList ordered = stress::keysInDescriptorOrder(port, clients);
        lines.clear();
        armed = true;
        server.CloseServer();
        QCOMPARE(lines,
                 QStringList({ kDisconnect + ' ' + ordered.at(0), kDisconnect + ' ' + ordered.at(1),
                               kClose, kOpen }));
        closeAll(clients);
        // Listening again, at once: the next round's clients are accepted and announced.
    }
    lines.clear();
    server.CloseServer();
    QCOMPARE(lines, QStringList({ kClose }));
    stress::figure(QStringLiteral("re-entrancy: OpenServer from a \"close listen \" receiver, %1 "
                                  "rounds, listening again "
                                  "each time")
                           .arg(kRounds));
}

void tst_Reentrancy::deleteRightAfterClose()
{
    const int kRounds = int(stress::scaled(50, 3));
    stress::Rng rng(0xDE1E7EULL);
    int mapsAfterDelete = 0;
    for (int round = 0; round < kRounds; ++round) {
        QStringList lines;
        ICorvane *server = CorvaneCreate(QHostAddress::Any, 0);
        bool deleted = false;
        connect(server, &ICorvane::SignalConnect, this, [&](const QVariantMap &map) {
            lines << line(map);
            if (deleted)
                ++mapsAfterDelete;
        });
        const quint16 port = freePort();
        QVERIFY(port);
        server->OpenServer(QStringLiteral("127.0.0.1"), port);
        std::vector<int> clients;
        QVERIFY(connectClients(port, int(rng.between(1, 8)), clients, lines));
        QStringList ordered = stress::keysInDescriptorOrder(port, clients);

        // Some clients reset first, so that their sessions are still closing (close timer
        // running, deletion pending) when the object goes.
        const int resets = int(rng.between(0, qint64(clients.size())));
        QStringList gone;
        for (int i = 0; i < resets; ++i) {
            gone << stress::keyOf(clients[size_t(i)]);
            raw::setResetOnClose(clients[size_t(i)]);
            ::close(clients[size_t(i)]);
        }
        clients.erase(clients.begin(), clients.begin() + resets);
        QVERIFY(stress::waitFor(
                [&] {
                    return lines.filter(QRegularExpression(QStringLiteral("^Disconnect "))).size()
                            == resets;
                },
                10000));
        for (const QString &key : qAsConst(gone))
            ordered.removeOne(key);

        lines.clear();
        server->CloseServer();
        CorvaneDelete(server);
        deleted = true;
        QStringList expected;
        for (const QString &key : qAsConst(ordered))
            expected << kDisconnect + ' ' + key;
        // CloseServer's report, then the deletion's own.
        expected << kClose << kClose;
        QCOMPARE(lines, expected);
        closeAll(clients);
        // Pending deletions and timers of the sessions went with the object.
        QTest::qWait(20);
    }
    QCOMPARE(mapsAfterDelete, 0);
    stress::figure(QStringLiteral("re-entrancy: CorvaneDelete right after CloseServer with "
                                  "sessions still closing, %1 "
                                  "rounds, no report after the deletion")
                           .arg(kRounds));
}

// Every receiver of the library's reports runs a nested event loop, during which a client
// comes, sends or goes, or the host closes, restarts, sends or asks for the object's
// deletion. The reports are those of the same run without the loop ("loop in" and "loop
// out" mark which of them came while it ran; A is the client whose report started the
// loop, C one that connects during it), nothing is used after it was freed (this runs
// under the sanitizers and valgrind), and afterwards a new client is served.
void tst_Reentrancy::nestedEventLoop_data()
{
    QTest::addColumn<int>("receiver");
    QTest::addColumn<int>("action");
    QTest::addColumn<QStringList>("expected");

    const QString in = QStringLiteral("loop in"), out = QStringLiteral("loop out");
    const QString connectA = QStringLiteral("connect A"), connectC = QStringLiteral("connect C");
    const QString goneA = QStringLiteral("Disconnect A"), goneC = QStringLiteral("Disconnect C");
    const QString dataA = QStringLiteral("data from A"), dataC = QStringLiteral("data from C");
    const QString hello = QStringLiteral("data hello");

    // "is Open success ": the server listens, no client yet.
    QTest::newRow("open: a client comes and leaves")
            << int(OnOpen) << int(ClientLeaves) << QStringList{ kOpen, in, connectC, goneC, out };
    QTest::newRow("open: a client comes and resets")
            << int(OnOpen) << int(ClientResets) << QStringList{ kOpen, in, connectC, goneC, out };
    QTest::newRow("open: a client connects")
            << int(OnOpen) << int(ClientConnects) << QStringList{ kOpen, in, connectC, out };
    QTest::newRow("open: a client sends")
            << int(OnOpen) << int(ClientSends) << QStringList{ kOpen, in, connectC, dataC, out };
    QTest::newRow("open: CloseServer")
            << int(OnOpen) << int(HostCloses) << QStringList{ kOpen, in, kClose, out };
    QTest::newRow("open: CloseServer, OpenServer")
            << int(OnOpen) << int(HostRestarts) << QStringList{ kOpen, in, kClose, kOpen, out };
    QTest::newRow("open: sendDatas")
            << int(OnOpen) << int(HostSends) << QStringList{ kOpen, in, connectC, out };
    QTest::newRow("open: deleteLater")
            << int(OnOpen) << int(HostDeletesLater) << QStringList{ kOpen, in, out, kClose };

    // "connect" of A.
    QTest::newRow("connect: the client leaves") << int(OnConnect) << int(ClientLeaves)
                                                << QStringList{ kOpen, connectA, in, goneA, out };
    QTest::newRow("connect: the client resets") << int(OnConnect) << int(ClientResets)
                                                << QStringList{ kOpen, connectA, in, goneA, out };
    QTest::newRow("connect: another client connects")
            << int(OnConnect) << int(ClientConnects)
            << QStringList{ kOpen, connectA, in, connectC, out };
    QTest::newRow("connect: the client sends")
            << int(OnConnect) << int(ClientSends) << QStringList{ kOpen, connectA, in, dataA, out };
    QTest::newRow("connect: CloseServer") << int(OnConnect) << int(HostCloses)
                                          << QStringList{ kOpen, connectA, in, goneA, kClose, out };
    QTest::newRow("connect: CloseServer, OpenServer")
            << int(OnConnect) << int(HostRestarts)
            << QStringList{ kOpen, connectA, in, goneA, kClose, kOpen, out };
    QTest::newRow("connect: sendDatas")
            << int(OnConnect) << int(HostSends) << QStringList{ kOpen, connectA, in, out };
    QTest::newRow("connect: deleteLater") << int(OnConnect) << int(HostDeletesLater)
                                          << QStringList{ kOpen, connectA, in, out, goneA, kClose };

    // RecvDatas of A's "hello". A's own socket does not raise readyRead again while its
    // first one is running (Qt's rule): what A sends during the loop is reported after it.
    QTest::newRow("RecvDatas: the client leaves")
            << int(OnRecv) << int(ClientLeaves)
            << QStringList{ kOpen, connectA, hello, in, goneA, out };
    QTest::newRow("RecvDatas: the client resets")
            << int(OnRecv) << int(ClientResets)
            << QStringList{ kOpen, connectA, hello, in, goneA, out };
    QTest::newRow("RecvDatas: another client connects")
            << int(OnRecv) << int(ClientConnects)
            << QStringList{ kOpen, connectA, hello, in, connectC, out };
    QTest::newRow("RecvDatas: the client sends again")
            << int(OnRecv) << int(ClientSendsAgain)
            << QStringList{ kOpen, connectA, hello, in, out, QStringLiteral("data again") };
    QTest::newRow("RecvDatas: another client sends")
            << int(OnRecv) << int(ClientSends)
            << QStringList{ kOpen, connectA, hello, in, connectC, dataC, out };
    QTest::newRow("RecvDatas: CloseServer")
            << int(OnRecv) << int(HostCloses)
            << QStringList{ kOpen, connectA, hello, in, goneA, kClose, out };
    QTest::newRow("RecvDatas: CloseServer, OpenServer")
            << int(OnRecv) << int(HostRestarts)
            << QStringList{ kOpen, connectA, hello, in, goneA, kClose, kOpen, out };
    QTest::newRow("RecvDatas: sendDatas")
            << int(OnRecv) << int(HostSends) << QStringList{ kOpen, connectA, hello, in, out };
    QTest::newRow("RecvDatas: deleteLater")
            << int(OnRecv) << int(HostDeletesLater)
            << QStringList{ kOpen, connectA, hello, in, out, goneA, kClose };

    // "Disconnect" of A, which has left.
    QTest::newRow("Disconnect: another client comes and leaves")
            << int(OnDisconnect) << int(ClientLeaves)
            << QStringList{ kOpen, connectA, goneA, in, connectC, goneC, out };
    QTest::newRow("Disconnect: another client comes and resets")
            << int(OnDisconnect) << int(ClientResets)
            << QStringList{ kOpen, connectA, goneA, in, connectC, goneC, out };
    QTest::newRow("Disconnect: another client connects")
            << int(OnDisconnect) << int(ClientConnects)
            << QStringList{ kOpen, connectA, goneA, in, connectC, out };
    QTest::newRow("Disconnect: another client sends")
            << int(OnDisconnect) << int(ClientSends)
            << QStringList{ kOpen, connectA, goneA, in, connectC, dataC, out };
    QTest::newRow("Disconnect: CloseServer")
            << int(OnDisconnect) << int(HostCloses)
            << QStringList{ kOpen, connectA, goneA, in, kClose, out };
    QTest::newRow("Disconnect: CloseServer, OpenServer")
            << int(OnDisconnect) << int(HostRestarts)
            << QStringList{ kOpen, connectA, goneA, in, kClose, kOpen, out };
    QTest::newRow("Disconnect: sendDatas")
            << int(OnDisconnect) << int(HostSends)
            << QStringList{ kOpen, connectA, goneA, in, connectC, out };
    QTest::newRow("Disconnect: deleteLater")
            << int(OnDisconnect) << int(HostDeletesLater)
            << QStringList{ kOpen, connectA, goneA, in, out, kClose };

    // "Disconnect" of A, which CloseServer drops: the server still listens, and a client
    // that comes in meanwhile is dropped too before "close listen ".
    QTest::newRow("dropped: another client comes and leaves")
            << int(OnDroppedDisconnect) << int(ClientLeaves)
            << QStringList{ kOpen, connectA, goneA, in, connectC, goneC, out, kClose };
    QTest::newRow("dropped: another client connects")
            << int(OnDroppedDisconnect) << int(ClientConnects)
            << QStringList{ kOpen, connectA, goneA, in, connectC, out, goneC, kClose };
    QTest::newRow("dropped: another client sends")
            << int(OnDroppedDisconnect) << int(ClientSends)
            << QStringList{ kOpen, connectA, goneA, in, connectC, dataC, out, goneC, kClose };
    QTest::newRow("dropped: CloseServer")
            << int(OnDroppedDisconnect) << int(HostCloses)
            << QStringList{ kOpen, connectA, goneA, in, kClose, out, kClose };
    QTest::newRow("dropped: CloseServer, OpenServer")
            << int(OnDroppedDisconnect) << int(HostRestarts)
            << QStringList{ kOpen, connectA, goneA, in, kClose, kOpen, out, kClose };
    QTest::newRow("dropped: sendDatas")
            << int(OnDroppedDisconnect) << int(HostSends)
            << QStringList{ kOpen, connectA, goneA, in, connectC, out, goneC, kClose };
    QTest::newRow("dropped: deleteLater")
            << int(OnDroppedDisconnect) << int(HostDeletesLater)
            << QStringList{ kOpen, connectA, goneA, in, out, kClose, kClose };

    // "close listen " of a CloseServer that dropped A. A client needs the server
    // listening again first.
    QTest::newRow("close listen: OpenServer, a client comes and leaves")
            << int(OnCloseListen) << int(ClientLeaves)
            << QStringList{ kOpen, connectA, goneA, kClose, in, kOpen, connectC, goneC, out };
    QTest::newRow("close listen: OpenServer, a client sends")
            << int(OnCloseListen) << int(ClientSends)
            << QStringList{ kOpen, connectA, goneA, kClose, in, kOpen, connectC, dataC, out };
    QTest::newRow("close listen: CloseServer")
            << int(OnCloseListen) << int(HostCloses)
            << QStringList{ kOpen, connectA, goneA, kClose, in, kClose, out };
    QTest::newRow("close listen: CloseServer, OpenServer")
            << int(OnCloseListen) << int(HostRestarts)
            << QStringList{ kOpen, connectA, goneA, kClose, in, kClose, kOpen, out };
    QTest::newRow("close listen: deleteLater")
            << int(OnCloseListen) << int(HostDeletesLater)
            << QStringList{ kOpen, connectA, goneA, kClose, in, out, kClose };
}

void tst_Reentrancy::nestedEventLoop()
{
    QFETCH(int, receiver);
    QFETCH(int, action);
    QFETCH(QStringList, expected);
    const QString address = QStringLiteral("127.0.0.1");
    const quint16 port = freePort();
    QVERIFY(port);

    QStringList lines;
    QHash<QString, QString> names; // client key -> letter
    QHash<QString, int> fds; // letter -> client descriptor, -1 once closed
    QHash<QString, QByteArray> received; // letter -> bytes the client got
    const auto closeClients = qScopeGuard([&] {
        for (int fd : qAsConst(fds))
            if (fd >= 0)
                ::close(fd);
    });
    bool armed = false;
    bool nestedOk = false;
    QVector<Step> steps;
    const auto nest = [&] {
        armed = false;
        lines << QStringLiteral("loop in");
        nestedOk = runNestedLoop(steps);
        lines << QStringLiteral("loop out");
    };

    QPointer<Corvane> server;
    // Also when a check fails early: its receivers use this function's locals.
    const auto deleteServer = qScopeGuard([&] { delete server.data(); });
    const auto attach = [&] {
        server = new Corvane;
        connect(server, &ICorvane::SignalConnect, this, [&](const QVariantMap &map) {
            const QString state = stress::stateOf(map);
            lines << (map.value(QStringLiteral("type")).toString() == QLatin1String("client")
                              ? state + QLatin1Char(' ')
                                      + names.value(stress::keyOf(map), QStringLiteral("?"))
                              : state);
            const QString trigger = receiver == OnOpen                            ? kOpen
                    : receiver == OnConnect                                       ? kConnect
                    : receiver == OnDisconnect || receiver == OnDroppedDisconnect ? kDisconnect
                                                                                  : kClose;
            if (armed && receiver != OnRecv && state == trigger)
                nest();
        });
        connect(server, QOverload<QByteArray>::of(&ICorvane::RecvDatas), this,
                [&](const QByteArray &data) {
                    lines << QStringLiteral("data ") + QString::fromLatin1(data);
                    if (armed && receiver == OnRecv)
                        nest();
                });
    };
    const auto connectClient = [&](const QString &letter) {
        const int fd = raw::connectTo(port);
        if (fd >= 0)
            names.insert(stress::keyOf(fd), letter);
        fds.insert(letter, fd);
        return fd >= 0;
    };
    const auto seen = [&](const QString &line) { return lines.contains(line); };
    const auto send = [&](const QString &letter, const QByteArray &bytes) {
        stress::sendAll(fds.value(letter), bytes.constData(), bytes.size());
    };
    const auto leave = [&](const QString &letter, bool reset) {
        if (reset)
            raw::resetClose(fds.value(letter));
        else
            ::close(fds.value(letter));
        fds.insert(letter, -1);
    };
    const auto receivedBy = [&](const QString &letter, const QByteArray &bytes) {
        stress::drain(fds.value(letter), received[letter]);
        return received.value(letter) == bytes;
    };

    // The steps inside the loop. A is there while its "connect" or RecvDatas runs;
    // otherwise the client that acts is C, which connects first.
    const bool aThere = receiver == OnConnect || receiver == OnRecv;
    const QString actor =
            aThere && action != ClientConnects && !(receiver == OnRecv && action == ClientSends)
            ? QStringLiteral("A")
            : QStringLiteral("C");
    const bool needsClient = action == ClientLeaves || action == ClientResets
            || action == ClientConnects || action == ClientSends || action == HostSends;
    const auto always = [] { return true; };
    if (receiver == OnCloseListen && needsClient)
        steps << Step{ [&] { server->OpenServer(address, port); }, always };
    if (needsClient && actor == QLatin1String("C"))
        steps << Step{ [&] { QVERIFY(connectClient(QStringLiteral("C"))); },
                       [&] { return seen(QStringLiteral("connect C")); } };
    switch (action) {
    case ClientLeaves:
    case ClientResets:
        steps << Step{ [&, actor] { leave(actor, action == ClientResets); },
                       [&, actor] { return seen(kDisconnect + ' ' + actor); } };
        break;
    case ClientConnects:
        break;
    case ClientSendsAgain:
        // Nothing reports these bytes during the loop: it goes on once the server's socket
        // has taken them from the system.
        steps << Step{ [&] { send(QStringLiteral("A"), "again"); },
                       [&] {
                           const int accepted = stress::acceptedDescriptorsByPeerPort(port).value(
                                   raw::localPort(fds.value(QStringLiteral("A"))), -1);
                           int waiting = -1;
                           return ::ioctl(accepted, FIONREAD, &waiting) == 0 && waiting == 0;
                       } };
        break;
    case ClientSends:
        steps << Step{ [&, actor] { send(actor, "from " + actor.toLatin1()); },
                       [&, actor] { return seen(QStringLiteral("data from ") + actor); } };
        break;
    case HostCloses:
        steps << Step{ [&] { server->CloseServer(); }, always };
        break;
    case HostRestarts:
        steps << Step{ [&] {
                          server->CloseServer();
                          server->OpenServer(address, port);
                      },
                       always };
        break;
    case HostSends:
        steps << Step{ [&, actor] {
                          server->sendDatas(QByteArray("to all "));
                          for (auto it = names.cbegin(); it != names.cend(); ++it)
                              if (it.value() == actor)
                                  server->sendDatas(it.key(), "by key");
                      },
                       [&, actor] { return receivedBy(actor, "to all by key"); } };
        break;
    case HostDeletesLater:
        steps << Step{ [&] { server->deleteLater(); }, always };
        break;
    }

    // Up to the report that runs the loop.
    attach();
    if (receiver != OnOpen)
        server->OpenServer(address, port);
    if (receiver != OnOpen && receiver != OnConnect) {
        QVERIFY(connectClient(QStringLiteral("A")));
        QVERIFY(stress::waitFor([&] { return seen(QStringLiteral("connect A")); }, 10000));
    }
    armed = true;
    switch (receiver) {
    case OnOpen:
        server->OpenServer(address, port);
        break;
    case OnConnect:
        QVERIFY(connectClient(QStringLiteral("A")));
        break;
    case OnRecv:
        send(QStringLiteral("A"), "hello");
        break;
    case OnDisconnect:
        leave(QStringLiteral("A"), false);
        break;
    case OnDroppedDisconnect:
    case OnCloseListen:
        server->CloseServer();
        break;
    }
    QVERIFY(stress::waitFor([&] { return seen(QStringLiteral("loop out")); }, 20000));
    QVERIFY2(nestedOk, qPrintable(lines.join(QLatin1String(" | "))));
    if (action == HostDeletesLater)
        QVERIFY(stress::waitFor([&] { return server.isNull(); }, 10000));
    else
        QVERIFY(stress::waitFor([&] { return lines.size() >= expected.size(); }, 1000));
    QCOMPARE(lines, expected);

    // Still serving: a new client is announced, heard and reached by its key.
    if (!server)
        attach();
    if (lines.lastIndexOf(kClose) > lines.lastIndexOf(kOpen))
        server->OpenServer(address, port);
    QVERIFY(connectClient(QStringLiteral("N")));
    QVERIFY(stress::waitFor([&] { return seen(QStringLiteral("connect N")); }, 10000));
    send(QStringLiteral("N"), "from N");
    QVERIFY(stress::waitFor([&] { return seen(QStringLiteral("data from N")); }, 10000));
    server->sendDatas(stress::keyOf(fds.value(QStringLiteral("N"))), "to N");
    QVERIFY(stress::waitFor([&] { return receivedBy(QStringLiteral("N"), "to N"); }, 10000));
    delete server;

    // One "Disconnect" for every "connect", after it.
    for (const QString &letter : fds.keys()) {
        const QString connected = kConnect + ' ' + letter, gone = kDisconnect + ' ' + letter;
        QCOMPARE(lines.count(connected), 1);
        QCOMPARE(lines.count(gone), 1);
        QVERIFY(lines.indexOf(gone) > lines.indexOf(connected));
    }
}

QTEST_GUILESS_MAIN(tst_Reentrancy)
#include "tst_reentrancy.moc"
