// A broadcast under writeLimit while some clients have stopped reading and others have just
// reset: each drop changes the registry the broadcast walks, and still every client gets
// exactly what is due to it.

#include "corvane.h"
#include "hostsafetysupport.h"
#include "testsupport.h"

#include <QtTest/QtTest>

#include <algorithm>
#include <cstdio>

namespace {

const QString kConnect = QStringLiteral("connect");
const QString kDisconnect = QStringLiteral("Disconnect");

// What each client does, one letter per client in its connect order (so in descriptor order,
// the order the broadcast walks): R reads everything, S never reads (with a receive buffer
// too small to take much in), X never reads and resets right before a broadcast.
struct Peer
{
    QChar role;
    int fd = -1;
    QString key;
    QByteArray received;
};

} // namespace

class tst_BroadcastDrops : public QObject
{
    Q_OBJECT
private slots:
    void broadcastWhileClientsReset_data();
    void broadcastWhileClientsReset();
};

// The resets happen in the test's own thread between two broadcasts, without the event loop
// running in between: the kernel already holds each reset when the broadcast writes to that
// client, so the write fails inside the broadcast and the client is dropped there.
void tst_BroadcastDrops::broadcastWhileClientsReset_data()
{
    QTest::addColumn<QString>("roles");
    QTest::addColumn<bool>("allResetAtOnce");
    QTest::newRow("one reset per broadcast, between readers") << "RXRXRXR" << false;
    QTest::newRow("every reset before the first broadcast") << "RXXRXXR" << true;
    QTest::newRow("resets and stalled clients, one reset per broadcast") << "RXSRXSXR" << false;
    QTest::newRow("resets and stalled clients, all resets at once") << "XRSXXSRX" << true;
}

void tst_BroadcastDrops::broadcastWhileClientsReset()
{
    QFETCH(QString, roles);
    QFETCH(bool, allResetAtOnce);
    constexpr qint64 kLimit = 64 * 1024;
    constexpr int kBlock = 256 * 1024; // each broadcast exceeds the limit by itself
    constexpr int kMaxRounds = 200;

    Host host;
    QVERIFY(host.object->setProperty("writeLimit", kLimit));
    const quint16 port = host.open();
    QVERIFY(port);

    QVector<Peer> clients;
    const auto closeClients = qScopeGuard([&] {
        for (const Peer &c : qAsConst(clients))
            if (c.fd >= 0)
                ::close(c.fd);
    });
    for (const QChar role : roles) {
        Peer c;
        c.role = role;
        c.fd = safety::connectClient(port, AF_INET, role == QLatin1Char('S') ? 4096 : 0);
        QVERIFY(c.fd >= 0);
        c.key = safety::keyOf(c.fd);
        clients << c;
        // One at a time, so that the descriptors follow the letters.
        QTRY_COMPARE_WITH_TIMEOUT(host.trace.clientMaps(kConnect).size(), int(clients.size()),
                                  10000);
        QCOMPARE(keyOf(host.trace.clientMaps(kConnect).constLast()), c.key);
    }
    const auto disconnects = [&](const QString &key) {
        int n = 0;
        for (const QVariantMap &m : host.trace.clientMaps(kDisconnect))
            n += keyOf(m) == key ? 1 : 0;
        return n;
    };
    const auto indicesOf = [&](QChar role) {
        QList<int> out;
        for (int i = 0; i < clients.size(); ++i)
            if (clients.at(i).role == role)
                out << i;
        return out;
    };
    const QList<int> readers = indicesOf(QLatin1Char('R'));
    const QList<int> stalled = indicesOf(QLatin1Char('S'));
    QList<int> toReset = indicesOf(QLatin1Char('X'));

    QByteArray sent;
    int round = 0;
    const auto stalledRemain = [&] {
        return std::any_of(stalled.cbegin(), stalled.cend(),
                           [&](int i) { return disconnects(clients.at(i).key) == 0; });
    };
    for (; round < kMaxRounds && (!toReset.isEmpty() || stalledRemain()); ++round) {
        while (!toReset.isEmpty()) {
            Peer &c = clients[toReset.takeFirst()];
            raw::resetClose(c.fd);
            c.fd = -1;
            if (!allResetAtOnce)
                break;
        }
        QByteArray block = patternBytes(kBlock);
        block[0] = char(round); // a block lost or repeated shows
        host.object->sendDatas(block);
        sent += block;
        // The readers keep up before the next broadcast; a reader dropped ends the wait.
        const bool caughtUp = QTest::qWaitFor(
                [&] {
                    bool all = true;
                    for (int i : readers) {
                        Peer &c = clients[i];
                        safety::drain(c.fd, c.received);
                        if (disconnects(c.key) > 0)
                            return true;
                        all = all && c.received.size() >= sent.size();
                    }
                    return all;
                },
                20000);
        QVERIFY2(caughtUp, qPrintable(QStringLiteral("round %1").arg(round)));
        // I/O threads may have served the readers before the wait first looked, without the
        // host's loop running: it takes the drops they reported before the next broadcast.
        QCoreApplication::processEvents();
        for (int i : readers)
            QVERIFY2(disconnects(clients.at(i).key) == 0,
                     qPrintable(QStringLiteral("reader %1 dropped in round %2")
                                        .arg(clients.at(i).key)
                                        .arg(round)));
    }
    QVERIFY2(!stalledRemain(), "a stalled client was never dropped");
    // With I/O threads a reset found by the last broadcast is reported a hop later.
    const auto droppedReported = [&] {
        return std::all_of(clients.cbegin(), clients.cend(), [&](const Peer &c) {
            return c.role == QLatin1Char('R') || disconnects(c.key) > 0;
        });
    };
    QVERIFY(QTest::qWaitFor(droppedReported, 10000));

    // Every client that reset or fell behind was reported gone once; each stalled one with
    // its one warning. A reset client may or may not have been found over the limit first.
    const QStringList warnings = host.trace.lines(QStringLiteral("warning"));
    QStringList expectedWarnings;
    for (const Peer &c : qAsConst(clients)) {
        if (c.role == QLatin1Char('R'))
            continue;
        QVERIFY2(disconnects(c.key) == 1, qPrintable(c.key));
        const int warned = warnings.count(safety::writeLimitWarning(c.key));
        QVERIFY2(c.role == QLatin1Char('S') ? warned == 1 : warned <= 1, qPrintable(c.key));
        for (int i = 0; i < warned; ++i)
            expectedWarnings << safety::writeLimitWarning(c.key);
    }
    QStringList sortedWarnings = warnings;
    std::sort(sortedWarnings.begin(), sortedWarnings.end());
    std::sort(expectedWarnings.begin(), expectedWarnings.end());
    QCOMPARE(sortedWarnings, expectedWarnings);
    // Each logged warning also came as SignalWarning, with its text.
    QCOMPARE(host.trace.lines(QStringLiteral("SignalWarning")), warnings);
    for (int i : stalled) {
        QByteArray ignored;
        QVERIFY(QTest::qWaitFor([&] { return !safety::drain(clients.at(i).fd, ignored); }, 10000));
    }

    // The readers got every byte, in order, and are the clients left.
    QStringList readerKeys;
    for (int i : readers) {
        QCOMPARE(clients.at(i).received.size(), sent.size());
        QVERIFY(clients.at(i).received == sent);
        readerKeys << clients.at(i).key;
    }
    QStringList left = host.corvane()->clientKeys();
    std::sort(left.begin(), left.end());
    std::sort(readerKeys.begin(), readerKeys.end());
    QCOMPARE(left, readerKeys);

    // One "Disconnect" for every "connect".
    host.object->CloseServer();
    QCOMPARE(host.trace.clientMaps(kDisconnect).size(), clients.size());
    for (const Peer &c : qAsConst(clients))
        QCOMPARE(disconnects(c.key), 1);
    std::printf("broadcast: %d rounds of %d KiB, %d clients\n", round, kBlock / 1024,
                int(clients.size()));
}

QTEST_GUILESS_MAIN(tst_BroadcastDrops)
#include "tst_broadcastdrops.moc"
