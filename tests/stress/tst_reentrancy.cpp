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

// The warnings whose SignalWarning receiver runs a nested event loop, and what happens in it.
enum Warning {
    WarnWriteLimit, // A, which reads nothing, is over writeLimit after a broadcast
    WarnIdle, // A has sent nothing for idleTimeout
    WarnClientLimit, // B is refused at maxClients 1, with A connected
    WarnPreamble, // with proxyProtocol, A sends no PROXY header but text
};
enum WarningAction {
    InWarningDeletesLater, // the host calls deleteLater() on the object
    InWarningALeaves, // A, the client the warning names (WarnClientLimit: the one there), closes
    InWarningCConnects, // another client comes (WarnClientLimit: and is refused)
    InWarningALeavesCConnects, // A leaves, then another client comes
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
    void nestedEventLoopInWarning_data();
    void nestedEventLoopInWarning();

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

// The SignalWarning receiver runs a nested event loop: after a write-limit drop's warning, an
// idle drop's, a refusal at maxClients, a connection's failed PROXY header. Meanwhile the
// client the warning names leaves, another client comes, or the host calls deleteLater().
// The client warned about is the one reported gone and no other (a session freed in the
// loop leaves its address to the next one made there), every client is reported once, the
// deletion reports as a deletion does, and afterwards a new client is served.
void tst_Reentrancy::nestedEventLoopInWarning_data()
{
    QTest::addColumn<int>("warning");
    QTest::addColumn<int>("action");
    QTest::addColumn<QStringList>("expected");

    const QString in = QStringLiteral("loop in"), out = QStringLiteral("loop out");
    const QString connectA = QStringLiteral("connect A"), connectC = QStringLiteral("connect C");
    const QString goneA = QStringLiteral("Disconnect A");

    // The drops of writeLimit and idleTimeout: the warning comes first, the drop after it.
    for (const Warning warning : { WarnWriteLimit, WarnIdle }) {
        const char *name = warning == WarnWriteLimit ? "write limit" : "idle";
        const QString warned = QStringLiteral("warning %1 A").arg(QLatin1String(name));
        QTest::addRow("%s: deleteLater", name)
                << int(warning) << int(InWarningDeletesLater)
                << QStringList{ kOpen, connectA, warned, in, out, goneA, kClose };
        QTest::addRow("%s: the client leaves", name)
                << int(warning) << int(InWarningALeaves)
                << QStringList{ kOpen, connectA, warned, in, goneA, out };
        QTest::addRow("%s: another client connects", name)
                << int(warning) << int(InWarningCConnects)
                << QStringList{ kOpen, connectA, warned, in, connectC, out, goneA };
        QTest::addRow("%s: the client leaves, another connects", name)
                << int(warning) << int(InWarningALeavesCConnects)
                << QStringList{ kOpen, connectA, warned, in, goneA, connectC, out };
    }

    // A refusal at maxClients 1: B gets no session and no map.
    const QString refused = QStringLiteral("warning client limit 1");
    QTest::newRow("client limit: deleteLater")
            << int(WarnClientLimit) << int(InWarningDeletesLater)
            << QStringList{ kOpen, connectA, refused, in, out, goneA, kClose };
    QTest::newRow("client limit: the client there leaves, another connects")
            << int(WarnClientLimit) << int(InWarningALeavesCConnects)
            << QStringList{ kOpen, connectA, refused, in, goneA, connectC, out };
    // Still at the cap, and in the same run of refusals: C goes without a warning.
    QTest::newRow("client limit: another client is refused")
            << int(WarnClientLimit) << int(InWarningCConnects)
            << QStringList{ kOpen, connectA, refused, in, out };

    // A connection without its PROXY header: never announced, warned about once.
    const QString malformed =
            QStringLiteral("warning unannounced A: malformed PROXY header: wrong signature");
    QTest::newRow("PROXY header: deleteLater") << int(WarnPreamble) << int(InWarningDeletesLater)
                                               << QStringList{ kOpen, malformed, in, out, kClose };
    QTest::newRow("PROXY header: the client leaves") << int(WarnPreamble) << int(InWarningALeaves)
                                                     << QStringList{ kOpen, malformed, in, out };
    QTest::newRow("PROXY header: another client connects")
            << int(WarnPreamble) << int(InWarningCConnects)
            << QStringList{ kOpen, malformed, in, connectC, out };
    QTest::newRow("PROXY header: the client leaves, another connects")
            << int(WarnPreamble) << int(InWarningALeavesCConnects)
            << QStringList{ kOpen, malformed, in, connectC, out };
}

void tst_Reentrancy::nestedEventLoopInWarning()
{
    QFETCH(int, warning);
    QFETCH(int, action);
    QFETCH(QStringList, expected);
    const QString address = QStringLiteral("127.0.0.1");
    const quint16 port = freePort();
    QVERIFY(port);

    QStringList lines;
    // Client key -> letter: a client's own key, and the one its PROXY header names.
    QHash<QString, QString> names;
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
    // The warnings by their kind and the letter of the client they name (the key quoted after
    // the logger's two blanks); any other text as it is.
    const auto label = [&](const QString &text) {
        for (auto it = names.cbegin(); it != names.cend(); ++it) {
            const QString key = QStringLiteral("  \"") + it.key();
            if (text == QStringLiteral("Dropped a client over the write limit:") + key + '"')
                return QStringLiteral("write limit ") + it.value();
            if (text == QStringLiteral("Dropped an idle client:") + key + '"')
                return QStringLiteral("idle ") + it.value();
            const QString unannounced =
                    QStringLiteral("Dropped a connection before it was announced:") + key + ": ";
            if (text.startsWith(unannounced) && text.endsWith('"'))
                return QStringLiteral("unannounced %1: %2")
                        .arg(it.value(), text.mid(unannounced.size()).chopped(1));
        }
        if (text == QStringLiteral("Refusing connections at the client limit:  \"1\""))
            return QStringLiteral("client limit 1");
        return text;
    };

    QPointer<Corvane> server;
    // Only the first object has the limits and the PROXY protocol set: after deleteLater()
    // the new client is served by a plain one.
    bool firstObject = true;
    const auto deleteServer = qScopeGuard([&] { delete server.data(); });
    const auto attach = [&] {
        server = new Corvane;
        connect(server, &ICorvane::SignalConnect, this, [&](const QVariantMap &map) {
            const QString state = stress::stateOf(map);
            lines << (map.value(QStringLiteral("type")).toString() == QLatin1String("client")
                              ? state + QLatin1Char(' ')
                                      + names.value(stress::keyOf(map), QStringLiteral("?"))
                              : state);
        });
        connect(server, QOverload<QByteArray>::of(&ICorvane::RecvDatas), this,
                [&](const QByteArray &data) {
                    lines << QStringLiteral("data ") + QString::fromLatin1(data);
                });
        connect(server, &ICorvane::SignalWarning, this, [&](const QString &text) {
            lines << QStringLiteral("warning ") + label(text);
            if (!armed)
                return;
            // One idle drop is enough: the clients that come meanwhile are silent too.
            if (warning == WarnIdle)
                server->setIdleTimeout(0);
            nest();
        });
    };
    const bool proxied = warning == WarnPreamble;
    quint16 nextSource = 1000;
    const auto connectClient = [&](const QString &letter) {
        const int fd = warning == WarnWriteLimit && letter == QLatin1String("A")
                ? raw::stalledClient(port)
                : raw::connectTo(port);
        if (fd >= 0)
            names.insert(stress::keyOf(fd), letter);
        fds.insert(letter, fd);
        // With the PROXY protocol, every client but A sends a header naming a source of its own.
        if (fd >= 0 && proxied && firstObject && letter != QLatin1String("A")) {
            const QByteArray header = QStringLiteral("PROXY TCP4 192.0.2.7 192.0.2.1 %1 7000\r\n")
                                              .arg(++nextSource)
                                              .toLatin1();
            names.insert(QStringLiteral("192.0.2.7-%1").arg(nextSource), letter);
            stress::sendAll(fd, header.constData(), header.size());
        }
        return fd >= 0;
    };
    const auto seen = [&](const QString &line) { return lines.contains(line); };
    const auto send = [&](const QString &letter, const QByteArray &bytes) {
        stress::sendAll(fds.value(letter), bytes.constData(), bytes.size());
    };
    const auto leave = [&](const QString &letter) {
        ::close(fds.value(letter));
        fds.insert(letter, -1);
    };
    const auto receivedBy = [&](const QString &letter, const QByteArray &bytes) {
        stress::drain(fds.value(letter), received[letter]);
        return received.value(letter) == bytes;
    };

    // The steps inside the loop. A closed client that was never announced shows nothing; the
    // loop's last 300 ms give the server time to see it.
    const auto always = [] { return true; };
    const bool aAnnounced = warning != WarnPreamble;
    if (action == InWarningDeletesLater)
        steps << Step{ [&] { server->deleteLater(); }, always };
    if (action == InWarningALeaves || action == InWarningALeavesCConnects)
        steps << Step{ [&] { leave(QStringLiteral("A")); },
                       [&, aAnnounced] {
                           return !aAnnounced || seen(QStringLiteral("Disconnect A"));
                       } };
    if (action == InWarningCConnects || action == InWarningALeavesCConnects) {
        const bool refusedC = warning == WarnClientLimit && action == InWarningCConnects;
        steps << Step{ [&] { QVERIFY(connectClient(QStringLiteral("C"))); },
                       [&, refusedC] {
                           return refusedC ? raw::peerEnded(fds.value(QStringLiteral("C")))
                                           : seen(QStringLiteral("connect C"));
                       } };
    }

    // Up to the warning that runs the loop.
    attach();
    if (warning == WarnWriteLimit)
        server->setWriteLimit(64 * 1024);
    if (warning == WarnClientLimit)
        server->setMaxClients(1);
    if (proxied)
        server->setProxyProtocol(true);
    server->OpenServer(address, port);
    if (aAnnounced) {
        QVERIFY(connectClient(QStringLiteral("A")));
        QVERIFY(stress::waitFor([&] { return seen(QStringLiteral("connect A")); }, 10000));
    }
    armed = true;
    switch (warning) {
    case WarnWriteLimit:
        server->sendDatas(QByteArray(8 * 1024 * 1024, 'x'));
        break;
    case WarnIdle:
        server->setIdleTimeout(200);
        break;
    case WarnClientLimit:
        QVERIFY(connectClient(QStringLiteral("B")));
        break;
    case WarnPreamble:
        QVERIFY(connectClient(QStringLiteral("A")));
        send(QStringLiteral("A"), "GET / HTTP/1.0\r\n\r\n");
        break;
    }
    QVERIFY2(stress::waitFor([&] { return seen(QStringLiteral("loop out")); }, 20000),
             qPrintable(lines.join(QLatin1String(" | "))));
    QVERIFY2(nestedOk, qPrintable(lines.join(QLatin1String(" | "))));
    if (action == InWarningDeletesLater)
        QVERIFY(stress::waitFor([&] { return server.isNull(); }, 10000));
    else
        QVERIFY(stress::waitFor([&] { return lines.size() >= expected.size(); }, 1000));
    // Whatever else would come wrongly (a second warning, a drop of the wrong client) has
    // had its time to come.
    QTest::qWait(200);
    QVERIFY2(lines == expected,
             qPrintable(QStringLiteral("seen: %1; expected: %2")
                                .arg(lines.join(QLatin1String(" | ")),
                                     expected.join(QLatin1String(" | ")))));

    // Still serving: a new client is announced, heard and reached by its key.
    if (!server) {
        firstObject = false;
        attach();
        server->OpenServer(address, port);
    }
    server->setMaxClients(0);
    QVERIFY(connectClient(QStringLiteral("N")));
    QVERIFY(stress::waitFor([&] { return seen(QStringLiteral("connect N")); }, 10000));
    send(QStringLiteral("N"), "from N");
    QVERIFY(stress::waitFor([&] { return seen(QStringLiteral("data from N")); }, 10000));
    // N's key is the one its header named, when it sent one.
    QString keyN = stress::keyOf(fds.value(QStringLiteral("N")));
    for (auto it = names.cbegin(); it != names.cend(); ++it)
        if (it.value() == QLatin1String("N") && it.key().startsWith(QLatin1String("192.0.2.")))
            keyN = it.key();
    server->sendDatas(keyN, "to N");
    QVERIFY(stress::waitFor([&] { return receivedBy(QStringLiteral("N"), "to N"); }, 10000));
    delete server;

    // Every client that was announced is reported once, after its "connect"; the others
    // (refused, or never past their header) never are.
    for (const QString &letter : fds.keys()) {
        const QString connected = kConnect + ' ' + letter, gone = kDisconnect + ' ' + letter;
        const bool announced = !(warning == WarnClientLimit && letter == QLatin1String("B"))
                && !(warning == WarnClientLimit && action == InWarningCConnects
                     && letter == QLatin1String("C"))
                && !(proxied && letter == QLatin1String("A"));
        QVERIFY2(lines.count(connected) == (announced ? 1 : 0), qPrintable(letter));
        QVERIFY2(lines.count(gone) == (announced ? 1 : 0), qPrintable(letter));
        if (announced)
            QVERIFY(lines.indexOf(gone) > lines.indexOf(connected));
    }
}

QTEST_GUILESS_MAIN(tst_Reentrancy)
#include "tst_reentrancy.moc"
