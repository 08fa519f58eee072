// The example host as a user runs it: a real process on loopback.

#include "testcertificates.h"
#include "testsupport.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QSslSocket>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QtTest>

#include <signal.h>

// The relay built beside the tests, or with CORVANE_EXAMPLES_BIN set, the one installed there.
static QString relayProgram()
{
    // An empty variable counts the same as an unset one. When it is set, it names a directory, and
    // the program name is appended to it: "/opt/x" gives "/opt/x/" followed by CORVANE_RELAY_NAME.
    const QByteArray installed = qgetenv("CORVANE_EXAMPLES_BIN");
    return installed.isEmpty()
            ? QStringLiteral(CORVANE_RELAY_PATH)
            : QString::fromLocal8Bit(installed) + QStringLiteral("/" CORVANE_RELAY_NAME);
}

// Tests the relay from outside: each test function starts its own process, talks to it over
// sockets where it gets that far, and judges it by printed lines and exit code. Standard output is
// read as one JSON object per line and collected in a list named seen, in the order printed. Exit
// code 0 is expected after a signal, 1 when listening fails and 2 for arguments or TLS files that
// cannot be used.
class tst_Relay : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void relaysAndReportsUntilTerminated();
    void sinkCountsBytes();
    void echoAnswersTheSenderOnly();
    // Qt Test runs a function ending in _data first and then calls its partner once per row, so
    // the column names and types here must match the QFETCH lines there.
    void framedEchoAnswersWholeMessages_data();
    void framedEchoAnswersWholeMessages();
    void maxMessageSizeDropsTheClient();
    void warningsArePrintedAsJson_data();
    void warningsArePrintedAsJson();
    void limitFlagsReachTheLibrary();
    void statsIntervalPrintsStatistics();
    void badArguments_data();
    void badArguments();
    void tlsRelaysOnlyEncryptedClients();
    void unusableTlsFiles_data();
    void unusableTlsFiles();
    void drainOnSigterm_data();
    void drainOnSigterm();
    void localSocketEchoesToPython_data();
    void localSocketEchoesToPython();

private:
    // Returns the first object in seen whose key holds this string, reading more output until one
    // appears. An empty object means that none came within ten seconds.
    static QJsonObject waitForJson(QProcess &process, QList<QJsonObject> &seen, const QString &key,
                                   const QString &value);
    // Starts the relay with the arguments and waits until it has reported its start.
    static bool startListening(QProcess &relay, const QStringList &arguments,
                               QList<QJsonObject> &seen);

    // Made once in initTestCase() and shared by the TLS tests, which only ask it for paths and a
    // client configuration.
    TestCertificates m_certificates;
    // Stays false both when openssl is absent and when make() fails, so the TLS tests are skipped
    // in either case.
    bool m_haveCertificates = false;
};

// Qt Test calls this once before the first test function and before any data function, so
// m_haveCertificates is settled when unusableTlsFiles_data() reads it.
void tst_Relay::initTestCase()
{
    // Without the openssl command only the TLS cases are skipped.
    if (!TestCertificates::opensslProgram().isEmpty())
        m_haveCertificates = m_certificates.make();
}

bool tst_Relay::startListening(QProcess &relay, const QStringList &arguments,
                               QList<QJsonObject> &seen)
{
    // A started process is not yet a listening one, so a client that connected right after
    // waitForStarted() could be refused. The wait for the start line closes that gap. The space at
    // the end of the value is part of the printed text, and the comparison is exact.
    relay.start(relayProgram(), arguments);
    return relay.waitForStarted()
            && !waitForJson(relay, seen, "server_state", "is Open success ").isEmpty();
}

// Lines pass from the process to seen and stay there, so a later call can still find a line that
// an earlier call read while looking for something else. The reverse holds too: a repeated event,
// such as a second "connect", cannot be awaited this way, because the first one matches at once.
QJsonObject tst_Relay::waitForJson(QProcess &process, QList<QJsonObject> &seen, const QString &key,
                                   const QString &value)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 10000) {
        // Only whole lines are taken. A line that has arrived in part stays in the process buffer
        // until its newline comes, so the JSON parser does not see a fragment.
        while (process.canReadLine()) {
            // A line that is not a JSON object becomes an empty object and is still appended, so
            // the size of seen is the number of lines read.
            const QJsonObject object = QJsonDocument::fromJson(process.readLine()).object();
            seen << object;
        }
        // The search starts from the oldest entry on each round. Values that are not strings turn
        // into an empty string in toString(), so numeric fields such as a port cannot be looked up
        // here.
        for (const QJsonObject &object : qAsConst(seen))
            if (object.value(key).toString() == value)
                return object;
        // Waits in short steps so that the ten second limit is checked again even when the relay
        // prints nothing. It serves this process alone: sockets in the test get no events
        // meanwhile.
        process.waitForReadyRead(100);
    }
    return {};
}

void tst_Relay::relaysAndReportsUntilTerminated()
{
    const quint16 port = freePort();
    // A port of 0 counts as failure, since there would be no known port for the clients to connect
    // to.
    QVERIFY(port);
    QProcess relay;
    // Started by hand rather than through startListening(), because the start line itself is
    // examined below for address and port.
    relay.start(relayProgram(), { "--port", QString::number(port) });
    QVERIFY2(relay.waitForStarted(), "corvane-relay did not start");
    QList<QJsonObject> seen;
    const QJsonObject open = waitForJson(relay, seen, "server_state", "is Open success ");
    QCOMPARE(open.value("server_address").toString(), QStringLiteral("127.0.0.1"));
    QCOMPARE(open.value("server_port").toInt(), int(port));

    QTcpSocket a, b;
    a.connectToHost(QHostAddress::LocalHost, port);
    b.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(a.waitForConnected(5000));
    QVERIFY(b.waitForConnected(5000));
    // Both connects are printed before any data is relayed.
    waitForJson(relay, seen, "client_state", "connect");
    // The comma operator drops the result of waitForJson(); the call is there to move printed
    // lines into seen, which count_if() then counts. Waiting for "connect" alone would not do,
    // since it is satisfied by the first of the two clients.
    QTRY_COMPARE_WITH_TIMEOUT((waitForJson(relay, seen, "type", "client"),
                               std::count_if(seen.cbegin(), seen.cend(),
                                             [](const QJsonObject &o) {
                                                 return o.value("client_state") == "connect";
                                             })),
                              2, 5000);

    a.write("ping");
    // waitForReadyRead() lets the socket read what has arrived before bytesAvailable() is looked
    // at. The count must reach exactly 4, the length of "ping", so the readAll() after it cannot
    // catch only a part.
    QTRY_COMPARE_WITH_TIMEOUT((b.waitForReadyRead(50), b.bytesAvailable()), 4, 5000);
    QCOMPARE(b.readAll(), QByteArray("ping"));
    // With no --mode given the sender receives its own data as well, unlike "echo", where it is
    // the only one to receive it.
    QTRY_COMPARE_WITH_TIMEOUT((a.waitForReadyRead(50), a.bytesAvailable()), 4, 5000);
    QCOMPARE(a.readAll(), QByteArray("ping"));

    ::kill(relay.processId(), SIGTERM);
    QVERIFY(relay.waitForFinished(10000));
    // QProcess reports a death by an unhandled signal as CrashExit, so this shows that the relay
    // handled SIGTERM and left through its normal exit.
    QCOMPARE(relay.exitStatus(), QProcess::NormalExit);
    QCOMPARE(relay.exitCode(), 0);
    while (relay.canReadLine())
        seen << QJsonDocument::fromJson(relay.readLine()).object();
    // Each line is reduced to its one state text, and client_state is preferred where a line has
    // it. The list therefore checks order as well as content.
    QStringList states;
    for (const QJsonObject &o : qAsConst(seen))
        states << o.value(o.contains("client_state") ? "client_state" : "server_state").toString();
    // Both clients are still connected when the signal arrives, so the two "Disconnect" lines come
    // from the stop itself, and they must be printed before the server reports its own end.
    QCOMPARE(states,
             QStringList({ "is Open success ", "connect", "connect", "Disconnect", "Disconnect",
                           "close listen " }));
    // The sockets learn of the close only when they process events, hence the repeated short wait
    // instead of a single look at the state.
    QTRY_VERIFY_WITH_TIMEOUT(
            (a.waitForReadyRead(50), a.state() == QAbstractSocket::UnconnectedState), 5000);
}

// Sends 100000 bytes to a relay in sink mode and reads the total from the last line it prints.
// SIGINT is used here where most other tests send SIGTERM, so both signals are seen to end the
// relay with code 0.
void tst_Relay::sinkCountsBytes()
{
    const quint16 port = freePort();
    QVERIFY(port);
    QProcess relay;
    QList<QJsonObject> seen;
    QVERIFY(startListening(relay, { "--port", QString::number(port), "--mode", "sink" }, seen));

    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(client.waitForConnected(5000));
    client.write(QByteArray(100000, 'x'));
    QVERIFY(client.waitForBytesWritten(5000));
    client.disconnectFromHost();
    // The signal must come after the relay has seen this connection end; otherwise the stop could
    // cut the transfer short and the total would be too small.
    QVERIFY(!waitForJson(relay, seen, "client_state", "Disconnect").isEmpty());

    ::kill(relay.processId(), SIGINT);
    QVERIFY(relay.waitForFinished(10000));
    QCOMPARE(relay.exitCode(), 0);
    // waitForJson() has already taken the earlier lines, so this holds only what was printed
    // since. The trim removes the final newline, without which split() would give an empty last
    // element.
    const QList<QByteArray> lines = relay.readAll().trimmed().split('\n');
    QCOMPARE(QJsonDocument::fromJson(lines.last()).object().value("received_bytes").toInt(),
             100000);
    // Sink mode sends nothing back to the client.
    QCOMPARE(client.bytesAvailable(), 0);
}

void tst_Relay::echoAnswersTheSenderOnly()
{
    const quint16 port = freePort();
    QVERIFY(port);
    QProcess relay;
    QList<QJsonObject> seen;
    QVERIFY(startListening(relay, { "--port", QString::number(port), "--mode", "echo" }, seen));

    QTcpSocket a, b;
    a.connectToHost(QHostAddress::LocalHost, port);
    b.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(a.waitForConnected(5000));
    QVERIFY(b.waitForConnected(5000));
    // The length is given because the data contains a zero byte: six characters and the NUL make
    // 7. Without it the constructor would stop at the NUL, and the test would no longer show that
    // binary data passes unchanged.
    const QByteArray fromA("from a\0", 7);
    const QByteArray fromB = QByteArray("from b, a little longer");
    a.write(fromA);
    QCOMPARE(receiveAtLeast(a, fromA.size()), fromA);
    // By now a's own echo has been read in full, so whatever a receives from here on is either a
    // stray copy of b's data or the marker.
    b.write(fromB);
    QCOMPARE(receiveAtLeast(b, fromB.size()), fromB);
    // Had b's block gone to a too, it would come before the echo of a's marker.
    const QByteArray marker("<marker>");
    // Collects what a received ahead of the marker; it must stay empty.
    QByteArray before;
    a.write(marker);
    QVERIFY(receiveUntilMarker(a, marker, &before));
    QCOMPARE(before, QByteArray());

    ::kill(relay.processId(), SIGTERM);
    QVERIFY(relay.waitForFinished(10000));
    QCOMPARE(relay.exitCode(), 0);
}

// Each row gives the framing flags, the pieces in which the client writes, and the exact bytes
// expected back. Most rows cut a message in the middle, or even inside its delimiter, so the relay
// has to join the pieces before it can answer.
void tst_Relay::framedEchoAnswersWholeMessages_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArrayList>("chunks");
    QTest::addColumn<QByteArray>("echo");
    // Each message comes back framed again: the CR that reading drops does not.
    QTest::newRow("lines") << QStringList{ "--framing", "lines" }
                           << QByteArrayList{ "hel", "lo\r\nwor", "ld\n" }
                           << QByteArray("hello\nworld\n");
    // The delimiter is given in hex: 7c7c is "||". The first write ends after one bar and the
    // second begins with the other, so the delimiter is complete only across both. Both messages
    // come back with their delimiter, ten bytes in all.
    QTest::newRow("delimiter") << QStringList{ "--framing", "delimiter:7c7c" }
                               << QByteArrayList{ "one|", "|two||" } << QByteArray("one||two||");
    // The two byte field holds 3, high byte first, and the first write carries only "ab" of the
    // three bytes. The answer can come only after "c" has arrived. The sizes are explicit since
    // the data starts with a zero byte.
    QTest::newRow("length, 2 bytes")
            << QStringList{ "--framing", "length:2" }
            << QByteArrayList{ QByteArray("\0\3ab", 4), "c" } << QByteArray("\0\3abc", 5);
    // The field holds 7, which counts its own 4 bytes and the 3 of "abc". The last number, -4, is
    // added to it: 7 - 4 = 3 bytes of payload. In the echo the field must again say 7, so the
    // correction is undone when the message is framed for sending.
    QTest::newRow("length, a field that counts itself")
            << QStringList{ "--framing", "length:4:0:-4" }
            << QByteArrayList{ QByteArray("\0\0\0\7abc", 7) } << QByteArray("\0\0\0\7abc", 7);
}

void tst_Relay::framedEchoAnswersWholeMessages()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArrayList, chunks);
    QFETCH(QByteArray, echo);
    const quint16 port = freePort();
    QVERIFY(port);
    QProcess relay;
    QList<QJsonObject> seen;
    QVERIFY(startListening(
            relay, QStringList{ "--port", QString::number(port), "--mode", "echo" } + arguments,
            seen));
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(client.waitForConnected(5000));
    for (const QByteArray &chunk : chunks) {
        client.write(chunk);
        QVERIFY(client.waitForBytesWritten(5000));
        // The pause makes it likely that the relay reads the chunks separately. TCP does not
        // promise that, but the expected echo is the same if two of them arrive together.
        QTest::qWait(20);
    }
    QCOMPARE(receiveAtLeast(client, echo.size()), echo);

    ::kill(relay.processId(), SIGTERM);
    QVERIFY(relay.waitForFinished(10000));
    QCOMPARE(relay.exitCode(), 0);
}

// Runs line framing with a limit of 4 bytes and checks both sides of it: a message of exactly 4 is
// echoed, and a fifth byte costs the client its connection.
void tst_Relay::maxMessageSizeDropsTheClient()
{
    const quint16 port = freePort();
    QVERIFY(port);
    QProcess relay;
    QList<QJsonObject> seen;
    QVERIFY(startListening(relay,
                           { "--port", QString::number(port), "--mode", "echo", "--framing",
                             "lines", "--max-message-size", "4" },
                           seen));
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(client.waitForConnected(5000));
    // Five bytes go over the wire, yet the message passes a limit of 4, so the newline is not
    // counted.
    client.write("1234\n");
    QCOMPARE(receiveAtLeast(client, 5), QByteArray("1234\n"));
    // No newline follows. The relay must act as soon as 5 bytes without a line end are pending,
    // instead of storing more while it waits for one.
    client.write("12345");
    QVERIFY(client.waitForBytesWritten(5000));
    // Address and port joined by a hyphen, the form in which the warning names a client. The port
    // is taken now, while the socket is still connected, because it is reset once the connection
    // is gone.
    const QString key = QStringLiteral("127.0.0.1-%1").arg(client.localPort());
    // The two spaces before the quoted key belong to the logged text and must be kept, as
    // waitForJson() compares the whole string.
    QVERIFY(!waitForJson(relay, seen, "warning",
                         "Dropped a client over the message size limit:  \"" + key + "\"")
                     .isEmpty());
    QVERIFY(!waitForJson(relay, seen, "client_state", "Disconnect").isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(
            (client.waitForReadyRead(50), client.state() == QAbstractSocket::UnconnectedState),
            5000);

    ::kill(relay.processId(), SIGTERM);
    QVERIFY(relay.waitForFinished(10000));
    QCOMPARE(relay.exitCode(), 0);
}

void tst_Relay::warningsArePrintedAsJson_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("portInUse");
    QTest::addColumn<QString>("error");
    QTest::newRow("port in use") << "127.0.0.1" << true << portInUseErrorText();
    // A name is refused even though it would resolve to the loopback address: the address has to
    // be numeric.
    QTest::newRow("host name") << "localhost" << false << "localhost is not a numeric IP address";
}

void tst_Relay::warningsArePrintedAsJson()
{
    QFETCH(QString, address);
    QFETCH(bool, portInUse);
    QFETCH(QString, error);
    const quint16 port = freePort();
    QVERIFY(port);
    // Declared outside the condition so that it keeps the port occupied until the test ends. In
    // the row with the host name it does not listen at all.
    QTcpServer holder;
    if (portInUse)
        QVERIFY(holder.listen(QHostAddress::LocalHost, port));

    QProcess relay;
    relay.start(relayProgram(), { "--address", address, "--port", QString::number(port) });
    QVERIFY(relay.waitForFinished(10000));
    // A failure to listen gives 1, which keeps it apart from the 2 that badArguments() expects for
    // a wrong command line.
    QCOMPARE(relay.exitCode(), 1);
    // The warning, with the text the library logged; then, from the deletion of the library
    // object, the "close listen " map.
    const QList<QByteArray> lines = relay.readAllStandardOutput().trimmed().split('\n');
    QCOMPARE(lines.size(), 2);
    QCOMPARE(QJsonDocument::fromJson(lines.last()).object().value("server_state").toString(),
             QStringLiteral("close listen "));
    const QJsonObject warning = QJsonDocument::fromJson(lines.first()).object();
    // The warning is the only key, so a reader of the output can tell such a line from a state
    // line by its key.
    QCOMPARE(warning.keys(), QStringList{ "warning" });
    QCOMPARE(warning.value("warning").toString(),
             QStringLiteral("Could not start server. Error:  \"%1\"").arg(error));
    QVERIFY(relay.readAllStandardError().contains(CORVANE_RELAY_NAME ": could not listen"));
}

// Passes all the limit options together. The client cap and the PROXY header are checked by their
// effect; for keepalive, idle timeout and write limit the test shows that the relay accepts them
// and still serves.
void tst_Relay::limitFlagsReachTheLibrary()
{
    const quint16 port = freePort();
    QVERIFY(port);
    QProcess relay;
    QList<QJsonObject> seen;
    QVERIFY(startListening(relay,
                           { "--port", QString::number(port), "--max-clients", "1",
                             "--proxy-protocol", "--keepalive", "--idle-timeout", "60000",
                             "--write-limit", "1000000" },
                           seen));

    // The PROXY header names the client.
    QTcpSocket proxied;
    proxied.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(proxied.waitForConnected(5000));
    proxied.write("PROXY TCP4 192.0.2.1 127.0.0.1 4242 7000\r\n");
    QVERIFY(proxied.waitForBytesWritten(5000));
    const QJsonObject connected = waitForJson(relay, seen, "client_state", "connect");
    QCOMPARE(connected.value("client_address").toString(), QStringLiteral("192.0.2.1"));
    QCOMPARE(connected.value("client_port").toInt(), 4242);

    // One client is the cap: the next is closed at once, with one warning line.
    QTcpSocket refused;
    // The first socket stays open and so holds the single place. This one sends no PROXY header
    // and is still refused, so the cap does not wait for the header.
    refused.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(refused.waitForConnected(5000));
    const QJsonObject warning =
            waitForJson(relay, seen, "warning", "Refusing connections at the client limit:  \"1\"");
    QVERIFY2(!warning.isEmpty(), "no warning line");
    QTRY_VERIFY_WITH_TIMEOUT(
            (refused.waitForReadyRead(50), refused.state() == QAbstractSocket::UnconnectedState),
            5000);

    ::kill(relay.processId(), SIGTERM);
    QVERIFY(relay.waitForFinished(10000));
    QCOMPARE(relay.exitCode(), 0);
}

// Reads the raw lines itself instead of using waitForJson(), since it needs the exact bytes of
// each line and more than one line of the same kind.
void tst_Relay::statsIntervalPrintsStatistics()
{
    const quint16 port = freePort();
    QVERIFY(port);
    QProcess relay;
    QList<QJsonObject> seen;
    QVERIFY(startListening(relay, { "--port", QString::number(port), "--stats-interval", "1" },
                           seen));
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(client.waitForConnected(5000));
    client.write("hello");
    QCOMPARE(receiveAtLeast(client, 5), QByteArray("hello"));

    // Lines until two show the client and its bytes; each one compact JSON on its own line.
    QList<QJsonObject> statistics;
    QElapsedTimer timer;
    timer.start();
    // Lines printed before the client connected or before its data was sent back show lower
    // figures, so only those with one client and 5 bytes sent are counted. Asking for two of them
    // shows that the report repeats.
    const auto showsTheClient = [](const QJsonObject &figures) {
        return figures.value("clients").toInt() == 1 && figures.value("bytes_sent").toInt() == 5;
    };
    while (timer.elapsed() < 10000
           && std::count_if(statistics.cbegin(), statistics.cend(), showsTheClient) < 2) {
        while (relay.canReadLine()) {
            // Removes the newline, which would otherwise spoil the byte comparison below.
            const QByteArray line = relay.readLine().chopped(1);
            const QJsonObject object = QJsonDocument::fromJson(line).object();
            if (!object.contains("statistics"))
                continue;
            QCOMPARE(object.keys(), QStringList{ "statistics" });
            // Writing the parsed object out again must give the same bytes, which rules out extra
            // blanks or indentation in the line.
            QCOMPARE(line, QJsonDocument(object).toJson(QJsonDocument::Compact));
            statistics << object.value("statistics").toObject();
        }
        relay.waitForReadyRead(100);
    }
    QVERIFY2(std::count_if(statistics.cbegin(), statistics.cend(), showsTheClient) >= 2,
             qPrintable(QString::number(statistics.size())));
    const QJsonObject figures = statistics.last();
    // QJsonObject returns its keys sorted, so the expected list is alphabetical whatever order the
    // line had. The list is also complete: a figure added to the output has to be added here.
    QCOMPARE(figures.keys(),
             QStringList({ "accepted", "bytes_received", "bytes_sent", "clients", "dropped",
                           "peak_clients", "refused" }));
    QCOMPARE(figures.value("accepted").toInt(), 1);
    QCOMPARE(figures.value("peak_clients").toInt(), 1);
    // Received and sent are both 5, because the only client sent "hello" and got it back.
    QCOMPARE(figures.value("bytes_received").toInt(), 5);
    QCOMPARE(figures.value("refused").toInt(), 0);
    QCOMPARE(figures.value("dropped").toInt(), 0);

    ::kill(relay.processId(), SIGTERM);
    QVERIFY(relay.waitForFinished(10000));
    QCOMPARE(relay.exitCode(), 0);
}

// One command line per row, each wrong in a single way. Some are refused while the option is
// parsed, others only when the library is given a value that parsed well, and the outcome must be
// the same for both.
void tst_Relay::badArguments_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("port is not a number") << QStringList{ "--port", "seven" };
    // Ports end at 65535.
    QTest::newRow("port out of range") << QStringList{ "--port", "70000" };
    QTest::newRow("unknown mode") << QStringList{ "--mode", "mirror" };
    QTest::newRow("mode without its value") << QStringList{ "--mode" };
    QTest::newRow("unknown option") << QStringList{ "--verbose" };
    QTest::newRow("missing value") << QStringList{ "--port" };
    QTest::newRow("negative client limit") << QStringList{ "--max-clients", "-1" };
    // 3000000000 is above 2147483647, the largest 32 bit int, so a careless conversion would turn
    // it into some other number instead of an error.
    QTest::newRow("idle timeout beyond an int") << QStringList{ "--idle-timeout", "3000000000" };
    QTest::newRow("write limit is not a number") << QStringList{ "--write-limit", "1M" };
    QTest::newRow("stats interval zero") << QStringList{ "--stats-interval", "0" };
    QTest::newRow("stats interval in fractions") << QStringList{ "--stats-interval", "0.5" };
    QTest::newRow("stats interval without its value") << QStringList{ "--stats-interval" };
    QTest::newRow("negative drain timeout") << QStringList{ "--drain-timeout", "-1" };
    QTest::newRow("drain timeout is not a number") << QStringList{ "--drain-timeout", "soon" };
    QTest::newRow("unknown framing") << QStringList{ "--framing", "json" };
    QTest::newRow("framing without its value") << QStringList{ "--framing" };
    QTest::newRow("delimiter not hex") << QStringList{ "--framing", "delimiter:zz" };
    // A single hex digit is only half a byte.
    QTest::newRow("delimiter of an odd digit count") << QStringList{ "--framing", "delimiter:0" };
    QTest::newRow("length size not a number") << QStringList{ "--framing", "length:four" };
    QTest::newRow("length size 3, refused by the library")
            << QStringList{ "--framing", "length:3" };
    QTest::newRow("length with too many parts") << QStringList{ "--framing", "length:4:0:0:0" };
    QTest::newRow("max message size not a number")
            << QStringList{ "--framing", "lines", "--max-message-size", "1M" };
    // 2000000000 still fits an int, so parsing lets it through, but it is above 1 GiB, which is
    // 1073741824. The refusal therefore has to come from the library.
    QTest::newRow("max message size above 1 GiB, refused by the library")
            << QStringList{ "--framing", "lines", "--max-message-size", "2000000000" };
    QTest::newRow("max message size without a framing")
            << QStringList{ "--max-message-size", "100" };
    QTest::newRow("listen without unix:") << QStringList{ "--listen", "/tmp/relay.sock" };
    QTest::newRow("listen on an empty path") << QStringList{ "--listen", "unix:" };
    // A local socket has no port, so the two options exclude each other.
    QTest::newRow("listen with a port")
            << QStringList{ "--listen", "unix:/tmp/relay.sock", "--port", "7000" };
}

void tst_Relay::badArguments()
{
    QFETCH(QStringList, arguments);
    QProcess relay;
    relay.start(relayProgram(), arguments);
    // No signal is sent: the relay has to end by itself. One that accepted the arguments would go
    // on running and fail here after ten seconds.
    QVERIFY(relay.waitForFinished(10000));
    QCOMPARE(relay.exitCode(), 2);
    const QList<QByteArray> errorLines = relay.readAllStandardError().trimmed().split('\n');
    QVERIFY(errorLines.first().startsWith(CORVANE_RELAY_NAME ": "));
    // Standard output is kept for JSON, so a reader of it sees nothing from a relay that did not
    // start.
    QVERIFY(relay.readAllStandardOutput().isEmpty());
}

void tst_Relay::tlsRelaysOnlyEncryptedClients()
{
    if (!m_haveCertificates)
        QSKIP("no openssl command to make test certificates");
    const quint16 port = freePort();
    QVERIFY(port);
    QProcess relay;
    QList<QJsonObject> seen;
    // With --tls-client-ca the relay also demands a certificate from the client, so being
    // encrypted is not enough to be served.
    QVERIFY(startListening(relay,
                           { "--port", QString::number(port), "--tls-cert",
                             m_certificates.path("server.pem"), "--tls-key",
                             m_certificates.path("server.key"), "--tls-client-ca",
                             m_certificates.path("ca.pem") },
                           seen));

    // A plaintext client is never served: it is dropped unannounced, and bytes it sent
    // reach no one.
    QTcpSocket plain;
    plain.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(plain.waitForConnected(5000));
    // Saved while connected, because the socket forgets its local port when the connection closes,
    // and the check of standard error at the end needs it.
    const quint16 plainPort = plain.localPort();
    plain.write("GET / HTTP/1.0\r\n\r\n");
    QTRY_VERIFY_WITH_TIMEOUT(
            (plain.waitForReadyRead(50), plain.state() == QAbstractSocket::UnconnectedState),
            10000);

    QSslSocket client;
    client.setSslConfiguration(m_certificates.clientConfiguration("client.pem", "client.key"));
    // Connects to the numeric address but has the certificate checked against the name
    // "localhost", given as the third argument.
    client.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port, QStringLiteral("localhost"));
    QVERIFY2(client.waitForEncrypted(10000), qPrintable(client.errorString()));
    // The client's last handshake flight (its certificate) waits in the socket's buffer;
    // waitForJson() runs no event loop that would send it.
    client.flush();
    const QJsonObject connected = waitForJson(relay, seen, "client_state", "connect");
    // The relay reports the subject of the client's certificate, which shows that the line is
    // printed after the handshake, when that certificate is known.
    QCOMPARE(connected.value("client_certificate").toString(),
             QStringLiteral("CN=client one,O=Corvane tests"));
    QCOMPARE(connected.value("client_port").toInt(), int(client.localPort()));
    client.write("ping");
    QTRY_COMPARE_WITH_TIMEOUT((client.waitForReadyRead(50), client.bytesAvailable()), 4, 5000);
    QCOMPARE(client.readAll(), QByteArray("ping"));

    ::kill(relay.processId(), SIGTERM);
    QVERIFY(relay.waitForFinished(10000));
    QCOMPARE(relay.exitCode(), 0);
    while (relay.canReadLine())
        seen << QJsonDocument::fromJson(relay.readLine()).object();
    // The two lines are the encrypted client's connect and Disconnect. A third would mean that the
    // plaintext client had been announced.
    QCOMPARE(std::count_if(seen.cbegin(), seen.cend(),
                           [](const QJsonObject &o) { return o.contains("client_state"); }),
             2);
    // The port in the text ties the message to the plaintext client. The reason after the last
    // colon is left out of the comparison, since its wording belongs to the TLS library.
    QVERIFY(relay.readAllStandardError().contains(
            "Dropped a connection before it was announced:  \"127.0.0.1-"
            + QByteArray::number(plainPort) + ": TLS handshake failed: "));
}

void tst_Relay::unusableTlsFiles_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("error");
    // Skipping in the data function skips the whole test, so unusableTlsFiles() needs no check of
    // its own.
    if (!m_haveCertificates)
        QSKIP("no openssl command to make test certificates");
    const auto file = [this](const char *name) { return m_certificates.path(name); };
    QTest::newRow("certificate file missing")
            << QStringList{ "--tls-cert", file("missing.pem"), "--tls-key", file("server.key") }
            << "Could not use TLS. Error:  \"" + file("missing.pem")
                    + " cannot be read: No such file or directory\"";
    QTest::newRow("certificate not PEM")
            << QStringList{ "--tls-cert", file("garbage.txt"), "--tls-key", file("server.key") }
            << "Could not use TLS. Error:  \"" + file("garbage.txt")
                    + " holds no PEM certificate\"";
    // Both files are good in themselves; only the pair is wrong. The message has to name both, as
    // either could be the one to replace.
    QTest::newRow("key of another certificate")
            << QStringList{ "--tls-cert", file("server.pem"), "--tls-key", file("client.key") }
            << "Could not use TLS. Error:  \"the private key in " + file("client.key")
                    + " does not belong to the certificate in " + file("server.pem") + "\"";
    QTest::newRow("client CA not PEM")
            << QStringList{ "--tls-cert",       file("server.pem"), "--tls-key",
                            file("server.key"), "--tls-client-ca",  file("garbage.txt") }
            << "Could not require client certificates. Error:  \"" + file("garbage.txt")
                    + " holds no PEM certificate\"";
    // This error and the next begin with "--", which is how unusableTlsFiles() tells a missing
    // partner option from a bad file.
    QTest::newRow("certificate without key") << QStringList{ "--tls-cert", file("server.pem") }
                                             << "--tls-cert and --tls-key go together";
    QTest::newRow("client CA without certificate")
            << QStringList{ "--tls-client-ca", file("ca.pem") }
            << "--tls-client-ca needs --tls-cert and --tls-key";
}

void tst_Relay::unusableTlsFiles()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, error);
    const quint16 port = freePort();
    QVERIFY(port);
    QProcess relay;
    relay.start(relayProgram(), QStringList{ "--port", QString::number(port) } + arguments);
    QVERIFY(relay.waitForFinished(10000));
    // Unusable files count as a wrong command line and give 2, not the 1 of a failure to listen.
    QCOMPARE(relay.exitCode(), 2);
    const QList<QByteArray> errorLines = relay.readAllStandardError().trimmed().split('\n');
    QCOMPARE(QString::fromUtf8(errorLines.first()), CORVANE_RELAY_NAME ": " + error);
    // Bad files get one line; missing partners the usage text too, as other bad arguments.
    if (error.startsWith("--"))
        QVERIFY(errorLines.value(1).startsWith("usage: " CORVANE_RELAY_NAME " "));
    else
        QCOMPARE(errorLines.size(), 1);
    QVERIFY(relay.readAllStandardOutput().isEmpty());
    // Never served in plaintext instead.
    QVERIFY(refusesConnections(QHostAddress::LocalHost, port));
}

void tst_Relay::drainOnSigterm_data()
{
    QTest::addColumn<int>("drainTimeout");
    // What follows the first SIGTERM: the client leaving, another signal, or nothing.
    QTest::addColumn<QString>("then");
    // 20000 is longer than the ten seconds that drainOnSigterm() waits for the exit. If the client
    // leaving, or the second signal, did not end the drain, the deadline could not hide it and the
    // row would fail.
    QTest::newRow("the client leaves") << 20000 << "client leaves";
    QTest::newRow("a second SIGTERM stops at once") << 20000 << "SIGTERM";
    QTest::newRow("SIGINT stops at once") << 20000 << "SIGINT";
    // Long enough for the echo below on a loaded machine: at 200 ms the deadline could come
    // before the test had seen the port close and sent its ping.
    QTest::newRow("the deadline ends the client") << 3000 << "nothing";
}

// The first SIGTERM only starts the drain: the relay stops listening but goes on serving the
// client it has. What ends the drain then depends on the row, and in each case the exit must be
// normal and the printed states the same.
void tst_Relay::drainOnSigterm()
{
    QFETCH(int, drainTimeout);
    QFETCH(QString, then);
    const quint16 port = freePort();
    QVERIFY(port);
    QProcess relay;
    QList<QJsonObject> seen;
    QVERIFY(startListening(relay,
                           { "--port", QString::number(port), "--mode", "echo", "--drain-timeout",
                             QString::number(drainTimeout) },
                           seen));
    // A client that closes only when told: it sees the end of the relay's side and stays.
    const int client = raw::connectTo(port);
    QVERIFY(client >= 0);
    const int clientPort = raw::localPort(client);
    // The client must be announced before the signal, so that it is certainly one of those the
    // drain has to wait for.
    QVERIFY(!waitForJson(relay, seen, "client_state", "connect").isEmpty());

    ::kill(relay.processId(), SIGTERM);
    // The port is free at once; the client is still served.
    QTRY_VERIFY_WITH_TIMEOUT(refusesConnections(QHostAddress::LocalHost, port), 5000);
    // MSG_NOSIGNAL turns a write to a closed connection into an error return. Without it SIGPIPE
    // would kill the test program instead of failing this row.
    QCOMPARE(::send(client, "ping", 4, MSG_NOSIGNAL), ssize_t(4));
    QByteArray echoed;
    // The expression is evaluated again on each attempt and adds what has arrived since, so an
    // echo that comes in pieces still adds up to "ping".
    QTRY_COMPARE_WITH_TIMEOUT((echoed += raw::takeAvailable(client), echoed), QByteArray("ping"),
                              5000);
    QCOMPARE(relay.state(), QProcess::Running);

    // For "nothing" no branch applies, and the 3000 ms deadline has to end the client.
    if (then == QLatin1String("client leaves"))
        ::close(client);
    else if (then == QLatin1String("SIGTERM"))
        ::kill(relay.processId(), SIGTERM);
    else if (then == QLatin1String("SIGINT"))
        ::kill(relay.processId(), SIGINT);
    QVERIFY(relay.waitForFinished(10000));
    // In the first row the descriptor is already closed. A second close could hit an unrelated one
    // that has been given the same number since.
    if (then != QLatin1String("client leaves"))
        ::close(client);
    QCOMPARE(relay.exitStatus(), QProcess::NormalExit);
    QCOMPARE(relay.exitCode(), 0);
    while (relay.canReadLine())
        seen << QJsonDocument::fromJson(relay.readLine()).object();
    // The probes that found the port still open before the drain began are clients too.
    QStringList states;
    // Client lines are kept only if they carry the port of this test's client, which leaves out
    // the connections made by refusesConnections(). Lines without client_state are taken as server
    // lines.
    for (const QJsonObject &o : qAsConst(seen)) {
        if (!o.contains("client_state"))
            states << o.value("server_state").toString();
        else if (o.value("client_port").toInt() == clientPort)
            states << o.value("client_state").toString();
    }
    QCOMPARE(states, QStringList({ "is Open success ", "connect", "Disconnect", "close listen " }));
    // The last line still names the port, although the relay gave it up when the drain began.
    QCOMPARE(seen.last().value("server_port").toInt(), int(port));
}

void tst_Relay::localSocketEchoesToPython_data()
{
    QTest::addColumn<bool>("abstract");
    QTest::newRow("path") << false;
    QTest::newRow("abstract name") << true;
}

void tst_Relay::localSocketEchoesToPython()
{
    QFETCH(bool, abstract);
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    if (python.isEmpty())
        QSKIP("no python3 to connect with");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // An abstract name lives in no directory that could keep it apart from others, so the process
    // id makes it differ between test runs going on at the same time. The path needs no such help,
    // being inside a fresh temporary directory.
    const QString name = abstract
            ? QStringLiteral("@corvane-relay-test-%1").arg(QCoreApplication::applicationPid())
            : dir.filePath(QStringLiteral("relay.sock"));
    QProcess relay;
    QList<QJsonObject> seen;
    QVERIFY2(startListening(relay, { "--listen", QStringLiteral("unix:") + name, "--mode", "echo" },
                            seen),
             "the relay did not report its start");
    // startListening() has already read this line, so it is found in seen without waiting.
    const QJsonObject open = waitForJson(relay, seen, "server_state", "is Open success ");
    QCOMPARE(open.value("server_address").toString(), QStringLiteral("unix:") + name);
    QCOMPARE(open.value("server_port").toInt(), 0);
    // A path shows up as a file; an abstract name leaves nothing in the file system.
    QCOMPARE(QFileInfo::exists(name), !abstract);

    // Python's own client, as a user of the relay would write one.
    static const char script[] = "import socket, sys\n"
                                 "name = sys.argv[1]\n"
                                 "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
                                 "s.connect('\\0' + name[1:] if name.startswith('@') else name)\n"
                                 "s.sendall(b'over AF_UNIX\\n')\n"
                                 "got = b''\n"
                                 "while len(got) < 13:\n"
                                 "    chunk = s.recv(64)\n"
                                 "    if not chunk:\n"
                                 "        break\n"
                                 "    got += chunk\n"
                                 "s.close()\n"
                                 "sys.stdout.write(got.decode())\n";
    QProcess client;
    // The name goes in as an argument and not into the script text, so it needs no quoting. The
    // script replaces a leading "@" with the zero byte that marks an abstract address, and reads
    // until it has 13 bytes, the length of "over AF_UNIX" with its newline.
    client.start(python, { QStringLiteral("-c"), QString::fromLatin1(script), name });
    QVERIFY2(client.waitForFinished(10000), "the Python client did not finish");
    QCOMPARE(client.exitCode(), 0);
    QCOMPARE(client.readAllStandardOutput(), QByteArray("over AF_UNIX\n"));

    // The Python client is gone by now, but its lines are still in the process buffer or in seen.
    // The client's address is the name of the listening socket without "unix:", and its port is 0.
    const QJsonObject connected = waitForJson(relay, seen, "client_state", "connect");
    QCOMPARE(connected.value("client_address").toString(), name);
    QCOMPARE(connected.value("client_port").toInt(), 0);
    const QJsonObject left = waitForJson(relay, seen, "client_state", "Disconnect");
    QCOMPARE(left.value("client_address").toString(), name);

    ::kill(relay.processId(), SIGTERM);
    QVERIFY(relay.waitForFinished(10000));
    QCOMPARE(relay.exitCode(), 0);
    // The relay's stop removed its socket file.
    QVERIFY(!QFileInfo::exists(name));
}

// Supplies a main() with an event loop but no GUI, so the tests run without a display.
QTEST_GUILESS_MAIN(tst_Relay)
#include "tst_relay.moc"
