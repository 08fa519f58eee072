// Bad input from the host and from the network: addresses and ports that are not what
// they should be, keys that name no client, sends at the wrong time or of odd sizes,
// and clients that leave early or close only half of their connection.

#include "testsupport.h"

#include <corvane.h>

#include <QtCore/QCryptographicHash>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QSignalSpy>
#include <QtTest/QtTest>

#include <sys/socket.h>

namespace {

// A server report carries its state under "server_state" and a client report under "client_state".
// The server key wins when it is present, and a map with neither gives an empty string.
QString stateOf(const QVariantMap &map)
{
    return map
            .value(map.contains(QStringLiteral("server_state")) ? QStringLiteral("server_state")
                                                                : QStringLiteral("client_state"))
            .toString();
}

// Turns the recorded reports into a list of states in the order they were emitted. It reads the
// first argument of every call as a map, so it suits a spy on SignalConnect but not one on a data
// or warning signal.
QStringList statesOf(const QSignalSpy &spy)
{
    QStringList out;
    for (const QList<QVariant> &call : spy)
        out << stateOf(call.at(0).toMap());
    return out;
}

QString keyOf(const QTcpSocket &socket)
{
    return QStringLiteral("127.0.0.1-%1").arg(socket.localPort());
}

// The size of the biggest payload; a slow runner (valgrind) may shrink it.
int bigPayloadBytes()
{
    bool ok = false;
    const int mib = qEnvironmentVariableIntValue("CORVANE_TEST_BIG_MIB", &ok);
    // The shift applies to whichever value was chosen, so a variable of 8 gives 8388608 bytes.
    // When it is unset, not a number, zero or negative, 64 is used, which gives 67108864 bytes.
    return (ok && mib > 0 ? mib : 64) << 20;
}

// Reads until the marker has arrived and returns everything before it; a null array
// if it did not arrive in time.
QByteArray readUntilMarker(QTcpSocket &socket, const QByteArray &marker, int timeoutMs = 20000)
{
    QByteArray before;
    if (!receiveUntilMarker(socket, marker, &before, timeoutMs))
        return QByteArray();
    // When the marker comes first, the collected array may still be null. It is swapped for an
    // empty, non-null one, so that isNull() on the result stands for a timeout alone.
    return before.isNull() ? QByteArray("") : before;
}

} // namespace

// Each test drives a Corvane over real loopback sockets and uses a spy on SignalConnect as its
// log. The order of the reports is part of what is checked: the open report is at index 0, the
// connects follow, and later ones are Disconnect and the closing of the listener. Many checks
// index into that log or skip a prefix of it, so an additional report anywhere breaks them.
class tst_BadInput : public QObject
{
    Q_OBJECT
private slots:
    void openWithAddressThatIsNotNumeric_data();
    void openWithAddressThatIsNotNumeric();
    void openWithEmptyAddressListensEverywhere();
    void openWithPortOutOfRange_data();
    void openWithPortOutOfRange();
    void sendToKeyThatNamesNoClient_data();
    void sendToKeyThatNamesNoClient();
    void sendBeforeOpenAndAfterClose();
    void sendZeroBytes();
    void sendBigPayload();
    void clientLeavesWithoutSending_data();
    void clientLeavesWithoutSending();
    void clientHalfClosesWhileHostSends();

private:
    // Opens on a fresh loopback port and connects n clients; false if any step failed.
    bool openWithClients(Corvane &server, QSignalSpy &maps, quint16 &port,
                         QList<QTcpSocket *> &clients, int n);
};

// The spy must already be watching the server and still be empty, because the open report is
// expected as its only entry as soon as OpenServer returns. The port and the connected sockets are
// handed back through the references.
bool tst_BadInput::openWithClients(Corvane &server, QSignalSpy &maps, quint16 &port,
                                   QList<QTcpSocket *> &clients, int n)
{
    port = freePort();
    if (!port)
        return false;
    server.OpenServer(QStringLiteral("127.0.0.1"), port);
    if (maps.size() != 1 || stateOf(maps.at(0).at(0).toMap()) != QLatin1String("is Open success "))
        return false;
    for (int i = 0; i < n; ++i) {
        // The test object is the parent, so a socket is still freed at the end if a failed check
        // leaves a test early. On the normal path the tests delete the sockets themselves with
        // qDeleteAll.
        auto *socket = new QTcpSocket(this);
        socket->connectToHost(QHostAddress::LocalHost, port);
        if (!socket->waitForConnected(5000))
            return false;
        clients << socket;
    }
    // waitForConnected only shows that the system completed the connection, not that the server
    // has taken it. Waiting for the reports closes that gap: with two clients there must be three,
    // one for the open and two for the connects.
    return QTest::qWaitFor([&] { return maps.size() == 1 + n; }, 10000);
}

void tst_BadInput::openWithAddressThatIsNotNumeric_data()
{
    QTest::addColumn<QString>("address");
    // Names are refused even when the system could resolve them, since only numeric addresses are
    // accepted.
    QTest::newRow("host name") << QStringLiteral("localhost");
    QTest::newRow("word") << QStringLiteral("loopback");
    QTest::newRow("octet out of range") << QStringLiteral("256.0.0.1");
    QTest::newRow("five parts") << QStringLiteral("127.0.0.1.5");
    QTest::newRow("with port") << QStringLiteral("127.0.0.1:80");
    QTest::newRow("bad IPv6") << QStringLiteral("::gg");
    // A blank must be refused like any other bad text and not be trimmed into the empty address,
    // which listens everywhere.
    QTest::newRow("blank") << QStringLiteral(" ");
}

void tst_BadInput::openWithAddressThatIsNotNumeric()
{
    QFETCH(QString, address);
    HostTrace trace;
    Corvane server;
    QSignalSpy maps(&server, &ICorvane::SignalConnect);
    const quint16 port = freePort();
    QVERIFY(port);
    server.OpenServer(address, port);

    // A start that fails is told by a warning alone; no report with a failure state is emitted.
    QCOMPARE(maps.size(), 0);
    QCOMPARE(trace.lines("warning"),
             QStringList(
                     { QStringLiteral(
                               "Could not start server. Error:  \"%1 is not a numeric IP address\"")
                               .arg(address) }));
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(!probe.waitForConnected(2000));
    // Nothing was stored: the close report still carries the never-started values.
    server.CloseServer();
    QCOMPARE(maps.size(), 1);
    const QVariantMap closed = maps.at(0).at(0).toMap();
    QCOMPARE(closed.value(QStringLiteral("server_address")).toString(), QString());
    QCOMPARE(closed.value(QStringLiteral("server_port")).toInt(), 0);
}

void tst_BadInput::openWithEmptyAddressListensEverywhere()
{
    Corvane server;
    QSignalSpy maps(&server, &ICorvane::SignalConnect);
    // The port has to be free on all interfaces, not just on loopback, because the server is about
    // to bind to all of them.
    const quint16 port = freePort(QHostAddress::Any);
    QVERIFY(port);
    server.OpenServer(QString(), port);
    QCOMPARE(maps.size(), 1);
    const QVariantMap open = maps.at(0).at(0).toMap();
    QCOMPARE(stateOf(open), QStringLiteral("is Open success "));
    // The report repeats the address as it was passed, not the wildcard address that was bound.
    QCOMPARE(open.value(QStringLiteral("server_address")).toString(), QString());
    QCOMPARE(open.value(QStringLiteral("server_port")).toInt(), int(port));

    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(client.waitForConnected(5000));
    QTRY_COMPARE_WITH_TIMEOUT(maps.size(), 2, 10000);
    QCOMPARE(stateOf(maps.at(1).at(0).toMap()), QStringLiteral("connect"));
}

void tst_BadInput::openWithPortOutOfRange_data()
{
    // Added to a free port: where the low 16 bits of the request would listen, as they did
    // before 1.4.
    QTest::addColumn<int>("offset");
    // Multiples of 65536 leave the low 16 bits alone. With free port 40000 the rows request
    // 105536, -25536 and 236608, and each of them cut to 16 bits is 40000 again.
    QTest::newRow("one past the range") << 65536;
    QTest::newRow("negative") << -65536;
    QTest::newRow("far past the range") << 3 * 65536;
}

void tst_BadInput::openWithPortOutOfRange()
{
    QFETCH(int, offset);
    Corvane server;
    QSignalSpy maps(&server, &ICorvane::SignalConnect);
    QSignalSpy warnings(&server, &ICorvane::SignalWarning);
    const quint16 port = freePort();
    QVERIFY(port);
    const int requested = int(port) + offset;
    const QString line =
            QStringLiteral("Could not start server. Error:  \"the port %1 is out of range\"")
                    .arg(requested);
    // The expected message has to be registered before the call that prints it. The test also
    // fails if the message never comes.
    QTest::ignoreMessage(QtWarningMsg, qPrintable(line));
    server.OpenServer(QStringLiteral("127.0.0.1"), requested);
    // A failed start like any other: its warning, no map, nothing listening.
    QCOMPARE(maps.size(), 0);
    QCOMPARE(warnings.size(), 1);
    QCOMPARE(warnings.at(0).at(0).toString(), line);
    QVERIFY(!server.isListening());
    QCOMPARE(server.serverPort(), 0);
    QTcpSocket client;
    // The probe goes to the free port itself, which is where a truncated request would have ended
    // up. A refusal, unlike a timeout, shows that nothing listens there.
    client.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(!client.waitForConnected(5000));
    QCOMPARE(client.error(), QAbstractSocket::ConnectionRefusedError);
}

// A pattern with %1 gets the real key put in its place. The words in angle brackets are names for
// edits that a plain substitution cannot express, and the test translates them.
void tst_BadInput::sendToKeyThatNamesNoClient_data()
{
    // Each row turns the client's real key into the key that is sent to.
    QTest::addColumn<QString>("pattern");
    QTest::newRow("empty") << QString();
    QTest::newRow("trailing blank") << QStringLiteral("%1 ");
    QTest::newRow("leading blank") << QStringLiteral(" %1");
    QTest::newRow("one more digit") << QStringLiteral("<digit>");
    QTest::newRow("colon instead of hyphen") << QStringLiteral("<colon>");
    QTest::newRow("leading zero in address") << QStringLiteral("<zero>");
    QTest::newRow("mapped IPv6 address") << QStringLiteral("::ffff:%1");
    QTest::newRow("host name") << QStringLiteral("<name>");
    QTest::newRow("huge") << QStringLiteral("<huge>");
}

void tst_BadInput::sendToKeyThatNamesNoClient()
{
    QFETCH(QString, pattern);
    Corvane server;
    QSignalSpy maps(&server, &ICorvane::SignalConnect);
    quint16 port = 0;
    QList<QTcpSocket *> clients;
    QVERIFY(openWithClients(server, maps, port, clients, 1));
    QTcpSocket &client = *clients.first();
    const QString key = keyOf(client);
    // Ties the key built from the client's socket to the address and port the server reported, so
    // that the wrong keys below are derived from one that really works.
    QCOMPARE(
            key,
            maps.at(1).at(0).toMap().value(QStringLiteral("client_address")).toString() + "-"
                    + QString::number(
                            maps.at(1).at(0).toMap().value(QStringLiteral("client_port")).toInt()));

    QString wrong;
    if (pattern == QLatin1String("<colon>"))
        wrong = QString(key).replace('-', ':');
    else if (pattern == QLatin1String("<zero>"))
        wrong = QString(key).replace(QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.01"));
    else if (pattern == QLatin1String("<name>"))
        wrong = QString(key).replace(QStringLiteral("127.0.0.1"), QStringLiteral("localhost"));
    else if (pattern == QLatin1String("<digit>"))
        wrong = key + QLatin1Char('0');
    else if (pattern == QLatin1String("<huge>"))
        wrong = key + QString(1 << 20, QLatin1Char('7'));
    else
        wrong = pattern.isEmpty() ? QString() : pattern.arg(key);
    // Catches a replacement that matched nothing, which would leave the real key in place and
    // defeat the row.
    QVERIFY(wrong != key);

    server.sendDatas(wrong, QByteArray("wrong"));
    // The marker, sent by the real key, arrives with nothing before it.
    server.sendDatas(key, QByteArray("marker"));
    QCOMPARE(readUntilMarker(client, "marker"), QByteArray(""));
    // Still only the open and the connect: a send to an unknown key neither disconnects the client
    // nor emits a report.
    QCOMPARE(maps.size(), 2);
    qDeleteAll(clients);
}

void tst_BadInput::sendBeforeOpenAndAfterClose()
{
    Corvane server;
    QSignalSpy maps(&server, &ICorvane::SignalConnect);
    server.sendDatas(QByteArray("early"));
    server.sendDatas(QStringLiteral("127.0.0.1-1"), QByteArray("early"));
    // This also meets the condition of openWithClients(), which needs the spy to be empty.
    QCOMPARE(maps.size(), 0);

    quint16 port = 0;
    QList<QTcpSocket *> clients;
    QVERIFY(openWithClients(server, maps, port, clients, 1));
    QTcpSocket &client = *clients.first();
    const QString key = keyOf(client);
    server.CloseServer();
    // The first two entries, open and connect, are skipped. Both remaining reports are there when
    // CloseServer returns, with the client's end ahead of the listener's.
    QCOMPARE(statesOf(maps).mid(2),
             QStringList({ QStringLiteral("Disconnect"), QStringLiteral("close listen ") }));
    QTRY_COMPARE_WITH_TIMEOUT(client.state(), QAbstractSocket::UnconnectedState, 10000);

    const int reports = maps.size();
    server.sendDatas(QByteArray("late"));
    server.sendDatas(key, QByteArray("late"));
    QTest::qWait(100); // nothing is supposed to happen
    QCOMPARE(maps.size(), reports);
    // Whatever had reached the socket before it closed would still be readable here, so this
    // covers the early sends as well as the late ones.
    QCOMPARE(client.readAll(), QByteArray());
    qDeleteAll(clients);
}

void tst_BadInput::sendZeroBytes()
{
    Corvane server;
    QSignalSpy maps(&server, &ICorvane::SignalConnect);
    quint16 port = 0;
    QList<QTcpSocket *> clients;
    QVERIFY(openWithClients(server, maps, port, clients, 2));
    // Covers a null array, an empty one and an empty one sent by key, followed by real data that
    // shows the connections still carry traffic.
    server.sendDatas(QByteArray());
    server.sendDatas(QByteArray(""));
    server.sendDatas(keyOf(*clients.at(0)), QByteArray());
    server.sendDatas(QByteArray("after"));
    for (QTcpSocket *client : qAsConst(clients)) {
        QCOMPARE(readUntilMarker(*client, "after"), QByteArray(""));
        QCOMPARE(client->state(), QAbstractSocket::ConnectedState);
    }
    // One open and two connects, so no empty send ended a connection.
    QCOMPARE(maps.size(), 3);
    qDeleteAll(clients);
}

void tst_BadInput::sendBigPayload()
{
    Corvane server;
    QSignalSpy maps(&server, &ICorvane::SignalConnect);
    quint16 port = 0;
    QList<QTcpSocket *> clients;
    QVERIFY(openWithClients(server, maps, port, clients, 2));
    QByteArray big(bigPayloadBytes(), Qt::Uninitialized);
    for (int i = 0; i < big.size(); ++i)
        big[i] = char((quint32(i) * 131u + (quint32(i) >> 13)) & 0xFFu);
    const QByteArray expected = QCryptographicHash::hash(big, QCryptographicHash::Sha256);

    // To everyone, then the same again to the first client by its key.
    server.sendDatas(big);
    server.sendDatas(keyOf(*clients.at(0)), big);
    // The test lets go of its array before any client has read, so the pending sends must keep the
    // data alive themselves.
    big.clear();
    for (int c = 0; c < clients.size(); ++c) {
        // The first client gets the broadcast and the keyed send, the second only the broadcast.
        const int copies = c == 0 ? 2 : 1;
        QCryptographicHash hash(QCryptographicHash::Sha256);
        qint64 received = 0, inCopy = 0;
        QList<QByteArray> hashes;
        QVERIFY(QTest::qWaitFor(
                [&] {
                    while (clients.at(c)->bytesAvailable() > 0) {
                        // A read is capped at what is left of the current copy, so no chunk spans
                        // two copies and each hash covers exactly one payload.
                        const QByteArray chunk = clients.at(c)->read(qMin<qint64>(
                                clients.at(c)->bytesAvailable(), bigPayloadBytes() - inCopy));
                        hash.addData(chunk);
                        inCopy += chunk.size();
                        received += chunk.size();
                        if (inCopy == bigPayloadBytes()) {
                            hashes << hash.result();
                            hash.reset();
                            inCopy = 0;
                        }
                    }
                    return received >= qint64(copies) * bigPayloadBytes();
                },
                120000));
        // The wait ends at this total or beyond it, so the exact comparison is what catches
        // surplus bytes.
        QCOMPARE(received, qint64(copies) * bigPayloadBytes());
        QCOMPARE(hashes.size(), copies);
        for (const QByteArray &h : qAsConst(hashes))
            QCOMPARE(h.toHex(), expected.toHex());
    }
    qDeleteAll(clients);
}

void tst_BadInput::clientLeavesWithoutSending_data()
{
    QTest::addColumn<bool>("reset");
    QTest::newRow("orderly close") << false;
    QTest::newRow("reset") << true;
}

void tst_BadInput::clientLeavesWithoutSending()
{
    QFETCH(bool, reset);
    Corvane server;
    QSignalSpy maps(&server, &ICorvane::SignalConnect);
    QSignalSpy data(&server, QOverload<QByteArray>::of(&ICorvane::RecvDatas));
    const quint16 port = freePort();
    QVERIFY(port);
    server.OpenServer(QStringLiteral("127.0.0.1"), port);

    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(client.waitForConnected(5000));
    const QString key = keyOf(client);
    // Gone before the host has even accepted it.
    if (reset)
        client.abort();
    else
        client.disconnectFromHost();
    // Open, connect and Disconnect: a client that is already gone is still announced before its
    // end is reported, so the host sees a matched pair.
    QTRY_COMPARE_WITH_TIMEOUT(maps.size(), 3, 10000);
    QCOMPARE(statesOf(maps),
             QStringList({ QStringLiteral("is Open success "), QStringLiteral("connect"),
                           QStringLiteral("Disconnect") }));
    // The Disconnect report must name the same client as the connect, although the peer has left
    // by then.
    QCOMPARE(maps.at(2).at(0).toMap().value(QStringLiteral("client_port")).toInt(),
             maps.at(1).at(0).toMap().value(QStringLiteral("client_port")).toInt());
    QCOMPARE(data.size(), 0);
    server.CloseServer();
    // With no client left, closing the server reports the listener only and does not repeat the
    // Disconnect.
    QCOMPARE(statesOf(maps).mid(3), QStringList({ QStringLiteral("close listen ") }));
}

void tst_BadInput::clientHalfClosesWhileHostSends()
{
    Corvane server;
    QSignalSpy maps(&server, &ICorvane::SignalConnect);
    QByteArray received;
    connect(&server, QOverload<QByteArray>::of(&ICorvane::RecvDatas), this,
            [&](const QByteArray &bytes) { received += bytes; });
    quint16 port = 0;
    QList<QTcpSocket *> clients;
    QVERIFY(openWithClients(server, maps, port, clients, 2));
    QTcpSocket &halfClosing = *clients.at(0);
    QTcpSocket &bystander = *clients.at(1);
    // The key and the port are taken now because the socket loses its port once it disconnects,
    // and both are needed after that.
    const QString key = keyOf(halfClosing);
    const int halfClosingPort = halfClosing.localPort();

    // The host keeps sending to everyone while the first client says goodbye and shuts
    // down its write side only.
    const QByteArray block(16 * 1024, 'h');
    qint64 broadcast = 0;
    QTimer sender;
    connect(&sender, &QTimer::timeout, this, [&] {
        server.sendDatas(block);
        server.sendDatas(key, block);
        // Counts only the bytes sent to everyone, which is what the bystander must receive. The
        // keyed block goes to the half-closing client alone and stays out of the total.
        broadcast += block.size();
    });
    sender.start(1);
    // Four blocks, 65536 bytes, are sent first, so the shutdown falls into running traffic.
    QVERIFY(QTest::qWaitFor([&] { return broadcast >= 4 * block.size(); }, 5000));
    halfClosing.write("bye");
    QVERIFY(halfClosing.waitForBytesWritten(5000));
    // The system call is used on the descriptor because it ends the write side alone; the client
    // can still read, which closing the socket through Qt would not leave possible.
    QCOMPARE(::shutdown(int(halfClosing.socketDescriptor()), SHUT_WR), 0);

    // The host hears the goodbye, then sees the client go: one report, no more.
    QTRY_COMPARE_WITH_TIMEOUT(maps.size(), 4, 10000);
    QCOMPARE(received, QByteArray("bye"));
    QCOMPARE(stateOf(maps.at(3).at(0).toMap()), QStringLiteral("Disconnect"));
    QCOMPARE(maps.at(3).at(0).toMap().value(QStringLiteral("client_port")).toInt(),
             halfClosingPort);
    // Sending goes on up to 64 blocks, 1 MiB in all, including sends by the key of the client that
    // left. The count checked after it shows that these cause no second Disconnect.
    QVERIFY(QTest::qWaitFor([&] { return broadcast >= 64 * block.size(); }, 5000));
    sender.stop();
    QCOMPARE(maps.size(), 4);

    // The other client got every broadcast byte, then a marker.
    server.sendDatas(QByteArray("end"));
    // The timer has stopped, so the marker is the last thing sent. It contains no 'h', and the
    // blocks contain nothing else, so the length and the letter count together show that no
    // foreign byte slipped in.
    const QByteArray seen = readUntilMarker(bystander, "end", 20000);
    QCOMPARE(qint64(seen.size()), broadcast);
    QCOMPARE(seen.count('h'), seen.size());
    // The host ends the whole connection after a half close, so the client's socket finishes
    // unconnected too.
    QTRY_COMPARE_WITH_TIMEOUT(halfClosing.state(), QAbstractSocket::UnconnectedState, 10000);
    server.CloseServer();
    // Skips the open, two connects and the first Disconnect. The single Disconnect left is the
    // bystander's.
    QCOMPARE(statesOf(maps).mid(4),
             QStringList({ QStringLiteral("Disconnect"), QStringLiteral("close listen ") }));
    qDeleteAll(clients);
}

QTEST_GUILESS_MAIN(tst_BadInput)
#include "tst_badinput.moc"
