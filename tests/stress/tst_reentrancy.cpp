// A host that calls back into the library from inside its own receivers, round after
// round: nothing crashes, nothing is left running, and the reports come in their
// documented order.

#include "stresssupport.h"
#include "testsupport.h"

#include <corvane.h>

#include <QtTest/QtTest>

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
    constexpr int kRounds = 30;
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
    constexpr int kRounds = 40;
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
    constexpr int kMessages = 500;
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
    constexpr int kRounds = 50;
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
    constexpr int kRounds = 50;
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

QTEST_GUILESS_MAIN(tst_Reentrancy)
#include "tst_reentrancy.moc"
