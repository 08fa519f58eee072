// proxyProtocol on, end to end: the header is consumed and the client it names is the one
// the host sees (maps, key, sendDatas); a bad, missing or slow header closes the connection
// with a warning and no map.

#include "corvane.h"
#include "testsupport.h"

#include <QtNetwork/QTcpSocket>
#include <QtTest/QtTest>

namespace {

// A host with proxyProtocol on, listening; its trace starts after the start.
struct ProxiedHost : Host
{
    // The Host base is constructed before this member, so object already exists here. The spy
    // counts from before the server opens, and clearing the trace doesn't reset it.
    QSignalSpy warnings{ object, &ICorvane::SignalWarning };
    quint16 port = 0;

    // Opening can fail without stopping the constructor, so each test checks that the port is not
    // 0 before it connects.
    ProxiedHost()
    {
        // Set before open(), so that the very first connection is already expected to bring a
        // header.
        object->setProperty("proxyProtocol", true);
        port = open();
        // Drops what starting the server recorded. The tests rely on this when they take map 0 as
        // the first client's or compare the full list of events.
        trace.clear();
    }
};

// 192.0.2.1:56324 to 198.51.100.2:7000, and 2001:db8::1:40000 to ::1:7000.
const QByteArray kTcp4Block = byteValues({ 192, 0, 2, 1, 198, 51, 100, 2, 0xdc, 0x04, 0x1b, 0x58 });
// The last four bytes are the ports, big-endian: 0x9c40 is 40000 and 0x1b58 is 7000.
const QByteArray kTcp6Block = QByteArray::fromHex("20010db8000000000000000000000001"
                                                  "00000000000000000000000000000001"
                                                  "9c401b58");

} // namespace

class tst_ProxyProtocol : public QObject
{
    Q_OBJECT
private slots:
    void headerNamesTheClient_data();
    // Each row gets a host of its own, so descriptors, maps and warnings don't carry over from one
    // to the next.
    void headerNamesTheClient();
    void badHeaderClosesQuietly_data();
    void badHeaderClosesQuietly();
    void closeServerDropsConnectionsStillWaiting();
    void offMeansBytesAreData();
};

void tst_ProxyProtocol::headerNamesTheClient_data()
{
    QTest::addColumn<QList<QByteArray>>("pieces"); // the header, in the pieces it arrives in
    QTest::addColumn<QString>("address"); // empty: the connection's own
    QTest::addColumn<int>("port");

    const QByteArray tcp4 = "PROXY TCP4 192.0.2.1 198.51.100.2 56324 7000\r\n";
    QTest::newRow("v1 TCP4") << QList<QByteArray>{ tcp4 } << "192.0.2.1" << 56324;
    QTest::newRow("v1 TCP4, in three pieces")
            << QList<QByteArray>{ tcp4.left(3), tcp4.mid(3, 20), tcp4.mid(23) } << "192.0.2.1"
            << 56324;
    QTest::newRow("v1 TCP6") << QList<QByteArray>{ "PROXY TCP6 2001:db8::1 ::1 40000 7000\r\n" }
                             << "2001:db8::1" << 40000;
    QTest::newRow("v2 TCP4") << QList<QByteArray>{ proxyHeaderV2(0x21, 0x11, kTcp4Block) }
                             << "192.0.2.1" << 56324;
    QTest::newRow("v2 TCP6") << QList<QByteArray>{ proxyHeaderV2(0x21, 0x21, kTcp6Block) }
                             << "2001:db8::1" << 40000;
    // The client's port is only known once it has connected, so the row leaves the address empty
    // and the test fills in both values.
    QTest::newRow("v1 UNKNOWN: the connection's own endpoints")
            << QList<QByteArray>{ "PROXY UNKNOWN\r\n" } << QString() << 0;
    QTest::newRow("v2 LOCAL: the connection's own endpoints")
            << QList<QByteArray>{ proxyHeaderV2(0x20, 0x00, QByteArray()) } << QString() << 0;
}

void tst_ProxyProtocol::headerNamesTheClient()
{
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(QString, address);
    QFETCH(int, port);

    ProxiedHost host;
    QSignalSpy &warnings = host.warnings;
    const quint16 serverPort = host.port;
    QVERIFY(serverPort);

    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, serverPort);
    QVERIFY(client.waitForConnected(10000));
    if (address.isEmpty()) {
        address = QStringLiteral("127.0.0.1");
        port = client.localPort();
    }
    // Nothing is announced before the header is complete.
    for (int i = 0; i < pieces.size(); ++i) {
        // Runs the event loop so that the host can handle the pieces sent so far. In the first
        // round nothing has been sent, which shows that connecting alone announces no one.
        QTest::qWait(30);
        QCOMPARE(host.trace.maps().size(), 0);
        // The last piece carries "hello" in the same write, so the end of the header and the first
        // data can reach the host in one read and have to be split there.
        client.write(i + 1 == pieces.size() ? pieces.at(i) + "hello" : pieces.at(i));
        QVERIFY(client.waitForBytesWritten(10000));
    }
    QTRY_COMPARE_WITH_TIMEOUT(host.trace.maps().size(), 1, 10000);
    const QVariantMap connected = host.trace.maps().at(0);
    QCOMPARE(mapMismatch(connected, clientMapEntries(address, port, "connect")), QString());
    // The descriptor differs from run to run, so it is read back from the trace to complete the
    // expected lines.
    const int fd = newestDescriptor(host.trace);
    // Comparing the whole list also rules out additional events. The two debug lines come before
    // the map.
    QCOMPARE(host.trace.libraryEvents(),
             QStringList({ QStringLiteral("debug: %1  connecting ...").arg(fd),
                           QStringLiteral("debug: %1  client connected").arg(fd),
                           "map: client connect" }));

    // Only what followed the header is data.
    QVERIFY(host.waitForReceived(5));
    QCOMPARE(host.received(), QByteArray("hello"));
    client.write(" again");
    // received() accumulates, so 11 is the 5 bytes of "hello" plus the 6 of " again".
    QVERIFY(host.waitForReceived(11));
    QCOMPARE(host.received(), QByteArray("hello again"));

    // The key is the named client's.
    const QString key = QStringLiteral("%1-%2").arg(address).arg(port);
    QCOMPARE(keyOf(connected), key);
    // The key is built from the address in the header, yet the bytes must come back over the real
    // connection from 127.0.0.1.
    host.object->sendDatas(key, "to you");
    QCOMPARE(receiveAtLeast(client, 6), QByteArray("to you"));

    client.disconnectFromHost();
    QTRY_COMPARE_WITH_TIMEOUT(host.trace.maps().size(), 2, 10000);
    // The disconnect map must name the same client as the connect map; otherwise a host could not
    // match the two.
    QCOMPARE(mapMismatch(host.trace.maps().at(1), clientMapEntries(address, port, "Disconnect")),
             QString());
    QCOMPARE(warnings.count(), 0);
}

void tst_ProxyProtocol::badHeaderClosesQuietly_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<bool>("closeAfter");
    QTest::addColumn<QString>("reason");

    QTest::newRow("wrong signature: no header at all")
            << QByteArray("GET / HTTP/1.0\r\n\r\n") << false
            << "malformed PROXY header: wrong signature";
    // 14 + 200 = 214 bytes without a CRLF. The connection is dropped for exceeding the limit, not
    // for running out of time.
    QTest::newRow("v1 oversized") << "PROXY UNKNOWN " + QByteArray(200, 'x') << false
                                  << "malformed PROXY header: no CRLF in the first 107 bytes";
    // The "hello" after the bad line must not reach the host as data; the test checks that no
    // block arrived.
    QTest::newRow("v1 bad address")
            << QByteArray("PROXY TCP4 192.0.2.999 198.51.100.2 56324 7000\r\nhello") << false
            << "malformed PROXY header: bad source address for TCP4";
    QTest::newRow("v1 family and address differ")
            << QByteArray("PROXY TCP6 192.0.2.1 ::1 56324 7000\r\n") << false
            << "malformed PROXY header: bad source address for TCP6";
    QTest::newRow("v2 wrong length") << proxyHeaderV2(0x21, 0x21, kTcp4Block) << false
                                     << "malformed PROXY header: an address block of 12 "
                                        "bytes, 36 needed";
    // The low half of 0x2f is the command, 15; the high half is still version 2.
    QTest::newRow("v2 unknown command") << proxyHeaderV2(0x2f, 0x11, kTcp4Block) << false
                                        << "malformed PROXY header: unknown command 15";
    // The only row where the client closes by itself. What it sent is a valid beginning, so the
    // reason is the early close and not a malformed header.
    QTest::newRow("truncated, then the peer closes")
            << QByteArray("PROXY TCP4 192.0.2.1 198.51") << true
            << "closed before its PROXY header was complete";
    // This row takes about five seconds, the time limit itself. The 10000 ms wait in the test has
    // to stay longer than that limit.
    QTest::newRow("missing: nothing sent within the time")
            << QByteArray() << false << "no complete PROXY header within 5000 ms";
}

void tst_ProxyProtocol::badHeaderClosesQuietly()
{
    QFETCH(QByteArray, sent);
    QFETCH(bool, closeAfter);
    QFETCH(QString, reason);

    ProxiedHost host;
    QSignalSpy &warnings = host.warnings;
    const quint16 serverPort = host.port;
    QVERIFY(serverPort);
    // Taken with the server already running and before the client connects, so a thread left over
    // from the dropped connection would show up in the comparison at the end.
    const int threadsBefore = settledThreadCount();

    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, serverPort);
    QVERIFY(client.waitForConnected(10000));
    // Built while the client is connected, because localPort() is 0 once the socket has closed.
    // The warning names the real peer, even where the header gave another address. The double
    // blank and the quotes are part of the text.
    const QString line =
            QStringLiteral("Dropped a connection before it was announced:  \"127.0.0.1-%1: %2\"")
                    .arg(client.localPort())
                    .arg(reason);
    // With nothing to write, waitForBytesWritten() returns false and would fail the row that sends
    // nothing.
    if (!sent.isEmpty()) {
        client.write(sent);
        QVERIFY(client.waitForBytesWritten(10000));
    }
    if (closeAfter)
        client.disconnectFromHost();

    QVERIFY(warnings.wait(10000));
    QCOMPARE(warnings.count(), 1);
    QCOMPARE(warnings.at(0).at(0).toString(), line);
    QTRY_COMPARE_WITH_TIMEOUT(client.state(), QAbstractSocket::UnconnectedState, 10000);
    // Leaves time for a late map or a second warning to appear before the exact list is compared.
    QTest::qWait(50);
    const int fd = newestDescriptor(host.trace);
    // The same line is expected twice: first as a logged warning, then as the argument of
    // SignalWarning.
    QCOMPARE(host.trace.libraryEvents(),
             QStringList({ QStringLiteral("debug: %1  connecting ...").arg(fd),
                           QStringLiteral("debug: %1  client connected").arg(fd),
                           QStringLiteral("warning: ") + line,
                           QStringLiteral("SignalWarning: ") + line }));
    QCOMPARE(host.trace.maps().size(), 0);
    QCOMPARE(host.blocks.size(), 0);
    QCOMPARE(threadCount(), threadsBefore);
    // The descriptor number may be reused as soon as it is closed, so an open one is accepted if
    // its local port is not the server's. A connection the server still held would have that port.
    QTRY_VERIFY_WITH_TIMEOUT(!descriptorIsOpen(fd) || raw::localPort(fd) != serverPort, 10000);
}

void tst_ProxyProtocol::closeServerDropsConnectionsStillWaiting()
{
    ProxiedHost host;
    QSignalSpy &warnings = host.warnings;
    const quint16 serverPort = host.port;
    QVERIFY(serverPort);
    QTcpSocket waiting, announced;
    waiting.connectToHost(QHostAddress::LocalHost, serverPort);
    QVERIFY(waiting.waitForConnected(10000));
    // Stops after the source address, so this connection is accepted but can't be announced.
    waiting.write("PROXY TCP4 192.0.2.1");
    announced.connectToHost(QHostAddress::LocalHost, serverPort);
    QVERIFY(announced.waitForConnected(10000));
    announced.write("PROXY TCP4 192.0.2.2 198.51.100.2 1000 7000\r\n");
    QTRY_COMPARE_WITH_TIMEOUT(host.trace.clientMaps(QStringLiteral("connect")).size(), 1, 10000);
    // The line "client connected" appears before the header is complete. Waiting for two of them
    // makes sure that both connections are accepted before the server closes; otherwise the
    // waiting one might not be tested at all.
    QTRY_VERIFY_WITH_TIMEOUT(host.trace.countContaining(QStringLiteral("client connected")) == 2,
                             10000);
    host.trace.clear();

    // The maps are checked right after the call with no wait, so they must be reported before
    // CloseServer() returns, the client's disconnect ahead of the server's own state.
    host.object->CloseServer();
    // The announced client is reported; the one still waiting just goes.
    QCOMPARE(host.trace.maps().size(), 2);
    QCOMPARE(
            mapMismatch(host.trace.maps().at(0), clientMapEntries("192.0.2.2", 1000, "Disconnect")),
            QString());
    QCOMPARE(host.trace.maps().at(1).value("server_state").toString(),
             QStringLiteral("close listen "));
    QTRY_COMPARE_WITH_TIMEOUT(waiting.state(), QAbstractSocket::UnconnectedState, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(announced.state(), QAbstractSocket::UnconnectedState, 10000);
    // Closing the server is no fault of the waiting client, so it gets none of the warnings that a
    // bad or late header causes.
    QCOMPARE(warnings.count(), 0);
}

// Uses a plain Host that never sets proxyProtocol, so this also pins down that the property is off
// by default.
void tst_ProxyProtocol::offMeansBytesAreData()
{
    Host host;
    const quint16 serverPort = host.open();
    QVERIFY(serverPort);
    QTcpSocket client;
    // The connect map arrives before a single byte is sent: with the property off, nothing is
    // waited for, and the key comes from the real connection.
    const QVariantMap connected = host.connectClient(client, serverPort);
    QCOMPARE(keyOf(connected), QStringLiteral("127.0.0.1-%1").arg(client.localPort()));
    const QByteArray header = "PROXY TCP4 192.0.2.1 198.51.100.2 56324 7000\r\n";
    client.write(header);
    // The complete line, CRLF included, must come through unchanged as 46 bytes of data.
    QVERIFY(host.waitForReceived(header.size()));
    QCOMPARE(host.received(), header);
}

QTEST_GUILESS_MAIN(tst_ProxyProtocol)
#include "tst_proxyprotocol.moc"
