// Replies never reach another client: two connections with the same client key never share
// it. The later one is closed before it is announced, with a warning, and the client that
// holds the key keeps it, with everything sent to it. An echo host answers each keyed block
// to its sender, so a reply that went to the wrong connection shows.

#include "corvane.h"
#include "hostsafetysupport.h"
#include "testsupport.h"

#include <QtTest/QtTest>

namespace {

const QString kConnect = QStringLiteral("connect");
const QString kDisconnect = QStringLiteral("Disconnect");
const QString kKeyInUse = QStringLiteral("the client key is already in use");

// The host of a request/response protocol: every block goes back to the client that sent it.
struct EchoHost : Host
{
    EchoHost()
    {
        QObject::connect(object, qOverload<QString, QByteArray>(&ICorvane::RecvDatas), object,
                         [this](const QString &key, const QByteArray &block) {
                             object->sendDatas(key, block);
                         });
    }
};

// Closes the test's descriptors when a test ends, also when it fails early.
struct Descriptors
{
    QList<int> fds;
    ~Descriptors()
    {
        for (int fd : qAsConst(fds))
            if (fd >= 0)
                ::close(fd);
    }
    int add(int fd)
    {
        fds << fd;
        return fd;
    }
};

// What a client has received once at least `size` bytes have come (the event loop runs
// meanwhile), or by the timeout.
QByteArray receive(int fd, int size, int timeoutMs = 5000)
{
    QByteArray got;
    (void)QTest::qWaitFor(
            [&] {
                safety::drain(fd, got);
                return got.size() >= size;
            },
            timeoutMs);
    return got;
}

} // namespace

class tst_SameKey : public QObject
{
    Q_OBJECT
private slots:
    void proxyHeadersNameOneSource_data();
    void proxyHeadersNameOneSource();
    void oneClientPortTwoServerAddresses_data();
    void oneClientPortTwoServerAddresses();

private:
    // Checks that the client received exactly the bytes expected, and the other connection
    // nothing.
    static void checkAnswered(int client, const QByteArray &expected, int other);
    // Checks what the host saw of a later connection with the key: its warning (logged and as
    // SignalWarning), no map of its own, the key listed once, and the connection closed.
    void checkRefused(EchoHost &host, const QString &key, int refusedFd, int connectMaps);
};

void tst_SameKey::checkAnswered(int client, const QByteArray &expected, int other)
{
    const QByteArray got = receive(client, expected.size());
    QByteArray otherGot;
    safety::drain(other, otherGot);
    QVERIFY2(got == expected && otherGot.isEmpty(),
             qPrintable(QStringLiteral("the client got \"%1\", the other connection \"%2\"")
                                .arg(QString::fromLatin1(got), QString::fromLatin1(otherGot))));
}

void tst_SameKey::checkRefused(EchoHost &host, const QString &key, int refusedFd, int connectMaps)
{
    const QString warning = safety::unannouncedWarning(key, kKeyInUse);
    QCOMPARE(host.trace.lines(QStringLiteral("warning")), QStringList{ warning });
    QCOMPARE(host.trace.lines(QStringLiteral("SignalWarning")), QStringList{ warning });
    QCOMPARE(host.trace.clientMaps(kConnect).size(), connectMaps);
    QCOMPARE(host.corvane()->clientKeys(), QStringList{ key });
    QCOMPARE(host.corvane()->clientCount(), 1);
    QByteArray got;
    QVERIFY2(QTest::qWaitFor([&] { return !safety::drain(refusedFd, got); }, 10000),
             "the later connection was not closed");
    QCOMPARE(got, QByteArray());
}

void tst_SameKey::proxyHeadersNameOneSource_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::newRow("version 1") << QByteArray("PROXY TCP4 203.0.113.7 192.0.2.1 40000 443\r\n");
    QTest::newRow("version 2") << proxyHeaderV2(
            0x21, 0x11, byteValues({ 203, 0, 113, 7, 192, 0, 2, 1, 0x9c, 0x40, 0x01, 0xbb }));
}

// Two connections through the proxy whose headers name the same client (a proxy that
// reuses a source, or a forged header): the later one is refused.
void tst_SameKey::proxyHeadersNameOneSource()
{
    QFETCH(QByteArray, header);
    const QString key = QStringLiteral("203.0.113.7-40000");
    EchoHost host;
    QVERIFY(host.object->setProperty("proxyProtocol", true));
    const quint16 port = host.open();
    QVERIFY(port);
    Descriptors own;

    const int first = own.add(safety::connectClient(port));
    QVERIFY(first >= 0);
    QVERIFY(safety::sendAll(first, header));
    QTRY_COMPARE_WITH_TIMEOUT(host.trace.clientMaps(kConnect).size(), 1, 10000);
    QCOMPARE(keyOf(host.trace.clientMaps(kConnect).at(0)), key);

    // The later one sends its request with its header.
    const int later = own.add(safety::connectClient(port));
    QVERIFY(later >= 0);
    QVERIFY(safety::sendAll(later, header + "two"));
    QVERIFY(QTest::qWaitFor(
            [&] {
                return !host.trace.lines(QStringLiteral("SignalWarning")).isEmpty()
                        || host.trace.clientMaps(kConnect).size() > 1;
            },
            10000));

    // The first client's request is answered to it, and to nobody else.
    QVERIFY(safety::sendAll(first, "one"));
    checkAnswered(first, "one", later);
    if (QTest::currentTestFailed())
        return;
    host.object->sendDatas(key, "by key");
    checkAnswered(first, "by key", later);
    if (QTest::currentTestFailed())
        return;
    checkRefused(host, key, later, 1);
    if (QTest::currentTestFailed())
        return;
    // The later connection's bytes never reached the host.
    QCOMPARE(host.blocks, QList<QByteArray>{ QByteArray("one") });
    QCOMPARE(host.receivedByKey(), (QMap<QString, QByteArray>{ { key, QByteArray("one") } }));

    // The first is reported once, when it goes.
    ::close(first);
    own.fds.removeOne(first);
    QTRY_COMPARE_WITH_TIMEOUT(host.trace.clientMaps(kDisconnect).size(), 1, 10000);
    QCOMPARE(keyOf(host.trace.clientMaps(kDisconnect).at(0)), key);
}

void tst_SameKey::oneClientPortTwoServerAddresses_data()
{
    QTest::addColumn<bool>("resets");
    QTest::newRow("the first closes afterwards") << false;
    QTest::newRow("the first resets afterwards") << true;
}

// Without a proxy: one client address and port reaching the server on two of its addresses
// (127.0.0.1 and 127.0.0.2 on a server that listens on every IPv4 interface) makes two
// connections with one key. Once the first has gone, the key is free again.
void tst_SameKey::oneClientPortTwoServerAddresses()
{
    QFETCH(bool, resets);
    EchoHost host;
    const quint16 port = host.open(QString());
    QVERIFY(port);
    Descriptors own;

    const int first = own.add(safety::connectFromPort(0, "127.0.0.1", port));
    QVERIFY(first >= 0);
    const quint16 clientPort = safety::localPort(first);
    const QString key = QStringLiteral("127.0.0.1-%1").arg(clientPort);
    QTRY_COMPARE_WITH_TIMEOUT(host.trace.clientMaps(kConnect).size(), 1, 10000);
    QCOMPARE(keyOf(host.trace.clientMaps(kConnect).at(0)), key);

    const int later = own.add(safety::connectFromPort(clientPort, "127.0.0.2", port));
    if (later < 0)
        QSKIP("two client sockets cannot share a local port here");
    QVERIFY(safety::sendAll(later, "two"));
    QVERIFY(QTest::qWaitFor(
            [&] {
                return !host.trace.lines(QStringLiteral("SignalWarning")).isEmpty()
                        || host.trace.clientMaps(kConnect).size() > 1;
            },
            10000));

    QVERIFY(safety::sendAll(first, "one"));
    checkAnswered(first, "one", later);
    if (QTest::currentTestFailed())
        return;
    host.object->sendDatas(key, "by key");
    host.object->sendDatas("all");
    checkAnswered(first, "by keyall", later);
    if (QTest::currentTestFailed())
        return;
    checkRefused(host, key, later, 1);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(host.blocks, QList<QByteArray>{ QByteArray("one") });

    // The first goes, reported once; then the key can be had again, here from the same client
    // port towards a third address.
    if (resets)
        raw::resetClose(first);
    else
        ::close(first);
    own.fds.removeOne(first);
    QTRY_COMPARE_WITH_TIMEOUT(host.trace.clientMaps(kDisconnect).size(), 1, 10000);
    QCOMPARE(keyOf(host.trace.clientMaps(kDisconnect).at(0)), key);
    const int again = own.add(safety::connectFromPort(clientPort, "127.0.0.3", port));
    QVERIFY(again >= 0);
    QTRY_COMPARE_WITH_TIMEOUT(host.trace.clientMaps(kConnect).size(), 2, 10000);
    QCOMPARE(keyOf(host.trace.clientMaps(kConnect).at(1)), key);
    QVERIFY(safety::sendAll(again, "three"));
    QCOMPARE(receive(again, 5), QByteArray("three"));
    QCOMPARE(host.corvane()->clientKeys(), QStringList{ key });
    QCOMPARE(host.trace.lines(QStringLiteral("warning")).size(), 1);

    host.object->CloseServer();
    QCOMPARE(host.trace.clientMaps(kDisconnect).size(), 2);
}

QTEST_GUILESS_MAIN(tst_SameKey)
#include "tst_samekey.moc"
