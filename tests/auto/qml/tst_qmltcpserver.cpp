// The QML type as a QML application uses it: the module Corvane found through
// QML_IMPORT_PATH, the component's own script calling its methods, real loopback clients.

#include "testsupport.h"

#include <QtCore/QPointer>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QLocalSocket>
#include <QtNetwork/QTcpSocket>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>
#include <QtQml/QQmlExpression>
#include <QtTest/QtTest>

#include <memory>
#include <vector>

namespace {

// The text must match the logged message exactly, since ignoreMessage() compares it whole. The
// literals end in a space and the format adds another, so two spaces stand before the opening
// quote.
QString warningLine(const char *literal, const QString &text)
{
    return QStringLiteral("%1 \"%2\"").arg(QLatin1String(literal), text);
}

// Reads every byte the socket receives within the time, until it holds the size.
QByteArray receive(QTcpSocket &socket, int size)
{
    // The result of the wait is dropped on purpose: after a timeout the bytes that did arrive are
    // returned, and the caller's QCOMPARE shows what is missing. readAll() empties the socket, so
    // the pieces have to be gathered here, and the last one may take the total past the size.
    QByteArray bytes;
    (void)QTest::qWaitFor(
            [&] {
                bytes += socket.readAll();
                return bytes.size() >= size;
            },
            10000);
    return bytes;
}

QString keyOfClient(const QTcpSocket &client)
{
    return QStringLiteral("127.0.0.1-%1").arg(client.localPort());
}

} // namespace

// Deletes its target at once, from whichever signal it is connected to.
class Deleter : public QObject
{
    Q_OBJECT
public:
    explicit Deleter(QObject *target) : m_target(target) { }
public slots:
    // The slot takes no arguments, so a signal with any arguments can be connected to it. The
    // QPointer turns null once the target is gone, and deleting null does nothing, so a second
    // call is harmless.
    void deleteTarget() { delete m_target.data(); }

private:
    QPointer<QObject> m_target;
};

// Qt Test calls init() before each test function and each of its data rows, so every run has a new
// engine. The server's properties, methods and signals are reached by name through the
// meta-object, as no C++ header of the type is included.
class tst_QmlTcpServer : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void listeningStartsAndStops_data();
    void listeningStartsAndStops();
    void messagesInOrderWithTheirKeys();
    void eachEndingHasItsReason_data();
    void eachEndingHasItsReason();
    void framingFromQml_data();
    void framingFromQml();
    void sendsThatCannotBeFramed();
    void badFramingStartsNothing_data();
    void badFramingStartsNothing();
    void limitsReachTheServer();
    void outOfRangePortStartsNothing();
    void deletionWithClientsConnected_data();
    void deletionWithClientsConnected();
    void localSocketHost();

private:
    // Makes a TcpServer with the declaration's body; null (and a failure) when QML refuses it.
    // Completed unless asked not to, so that spies can watch the start a declaration makes.
    QObject *create(const QString &body, bool complete = true);
    // Finishes the creation that create() began with false as its second argument. It acts on the
    // component made last, so it belongs right after that create() and is called once for it.
    void complete();
    // Runs the script with the server as its scope, as a handler in the declaration would.
    QVariant run(QObject *server, const QString &script);
    // Connects the client and waits until the server has announced it.
    bool connectClient(QObject *server, QTcpSocket &client);

    // The order of these two matters: members are destroyed in reverse, so the component goes
    // before the engine it was made with.
    std::unique_ptr<QQmlEngine> m_engine;
    std::unique_ptr<QQmlComponent> m_component;
};

void tst_QmlTcpServer::initTestCase()
{
    // CTest names the build tree's module directory; run by hand (or under valgrind), the
    // test names it itself, the same way.
    if (qEnvironmentVariableIsEmpty("QML_IMPORT_PATH")
        && qEnvironmentVariableIsEmpty("QML2_IMPORT_PATH")) {
        // This has to happen before the first engine exists, because an engine reads its import
        // path when it is constructed. Both names are set, since which one is read depends on the
        // Qt version; if either is already there, neither is touched.
        qputenv("QML_IMPORT_PATH", CORVANE_QML_IMPORT_PATH);
        qputenv("QML2_IMPORT_PATH", CORVANE_QML_IMPORT_PATH);
    }
}

void tst_QmlTcpServer::init()
{
    // The component goes first, since it works with the old engine. Replacing that engine also
    // deletes the server of the run before, which create() made its child.
    m_component.reset();
    m_engine.reset(new QQmlEngine);
}

QObject *tst_QmlTcpServer::create(const QString &body, bool completeNow)
{
    // Kept as a member because completeCreate() must be called on the same component that began
    // the creation.
    m_component.reset(new QQmlComponent(m_engine.get()));
    const QString text = QStringLiteral("import Corvane 1.4\nTcpServer {\n%1\n}\n").arg(body);
    // The text comes from memory, so no such file need exist; the URL is only what errors and
    // relative paths refer to.
    m_component->setData(text.toUtf8(),
                         QUrl(QStringLiteral("file:///tst_qmltcpserver/Server.qml")));
    // beginCreate() makes the object and sets its plain properties, but leaves it incomplete until
    // completeCreate(). In the gap between the two a test can attach its spies.
    QObject *object = m_component->beginCreate(m_engine->rootContext());
    if (!object) {
        qWarning().noquote() << m_component->errorString();
        return nullptr;
    }
    // Deleted with the engine at the latest.
    object->setParent(m_engine.get());
    if (completeNow)
        complete();
    return object;
}

void tst_QmlTcpServer::complete()
{
    m_component->completeCreate();
}

QVariant tst_QmlTcpServer::run(QObject *server, const QString &script)
{
    // With the server as the scope object, a script can write listening = true or send(...)
    // without naming the server.
    QQmlExpression expression(qmlContext(server), server, script);
    const QVariant result = expression.evaluate();
    // A script that fails is only logged here, and the result is then an invalid QVariant, which
    // reads as false, 0 or an empty map in the caller's check.
    if (expression.hasError())
        qWarning().noquote() << "script failed:" << expression.error().toString();
    return result;
}

bool tst_QmlTcpServer::connectClient(QObject *server, QTcpSocket &client)
{
    // The port property gives the bound port while the server listens, so this works for a server
    // declared with port 0 too.
    client.connectToHost(QHostAddress::LocalHost, quint16(server->property("port").toInt()));
    if (!client.waitForConnected(10000))
        return false;
    const QString key = keyOfClient(client);
    // waitForConnected() can succeed as soon as the kernel has the connection, before the server
    // has taken it. The wait runs the event loop, which lets the server accept, and ends when the
    // key is listed.
    return QTest::qWaitFor(
            [&] { return server->property("clientKeys").toStringList().contains(key); }, 10000);
}

void tst_QmlTcpServer::listeningStartsAndStops_data()
{
    QTest::addColumn<bool>("declared");
    QTest::addColumn<bool>("freePort");
    QTest::newRow("declared, port 0") << true << false;
    QTest::newRow("declared, a free port") << true << true;
    QTest::newRow("set by script, port 0") << false << false;
}

void tst_QmlTcpServer::listeningStartsAndStops()
{
    QFETCH(bool, declared);
    QFETCH(bool, freePort);
    // The local bool hides the helper function of the same name, hence the leading colons. A
    // result of 0 means no port was found, which the next line rejects.
    const int requested = freePort ? ::freePort() : 0;
    QVERIFY(!freePort || requested);

    // Left incomplete, so the spies below are in place before the server can start.
    QObject *server = create(QStringLiteral("port: %1; listening: %2")
                                     .arg(requested)
                                     .arg(QLatin1String(declared ? "true" : "false")),
                             false);
    QVERIFY(server);
    QSignalSpy listening(server, SIGNAL(listeningChanged()));
    QSignalSpy port(server, SIGNAL(portChanged()));
    QSignalSpy disconnected(server, SIGNAL(clientDisconnected(QString, QString)));
    // A declaration starts only once complete, whatever the order of its properties.
    QCOMPARE(server->property("listening").toBool(), false);
    complete();
    QCOMPARE(server->property("listening").toBool(), declared);
    if (!declared) {
        // Completing a declaration with listening false binds nothing, so the port still shows the
        // 0 asked for.
        QCOMPARE(server->property("port").toInt(), 0);
        run(server, QStringLiteral("listening = true"));
    }
    QCOMPARE(server->property("listening").toBool(), true);
    QCOMPARE(listening.count(), 1);
    // Kept for later: once the server stops, the port property no longer shows the bound port.
    const int bound = server->property("port").toInt();
    QVERIFY(bound > 0);
    if (freePort)
        QCOMPARE(bound, requested);
    // Notified only when what it shows changes: 0 became the bound port.
    QCOMPARE(port.count(), freePort ? 0 : 1);
    QCOMPARE(server->property("errorString").toString(), QString());

    QTcpSocket client;
    QVERIFY(connectClient(server, client));
    run(server, QStringLiteral("listening = false"));
    QCOMPARE(server->property("listening").toBool(), false);
    QCOMPARE(listening.count(), 2);
    // After a stop the property goes back to the port asked for. With port 0 that is a second
    // change, from the bound port to 0; with a free port the value was the same throughout, so
    // there is no notification at all.
    QCOMPARE(server->property("port").toInt(), requested);
    QCOMPARE(port.count(), freePort ? 0 : 2);
    // The stop must have ended the client and reported it by the time the script returns, as
    // nothing here waits.
    QCOMPARE(disconnected.count(), 1);
    QCOMPARE(disconnected.at(0).at(1).toString(), QStringLiteral("server closed"));
    QVERIFY(refusesConnections(QHostAddress::LocalHost, quint16(bound)));
    // Set again to what it is: nothing.
    run(server, QStringLiteral("listening = false"));
    QCOMPARE(listening.count(), 2);

    run(server, QStringLiteral("listening = true"));
    QCOMPARE(server->property("listening").toBool(), true);
    // The third change after true and false. A new client can connect, so a stopped server can be
    // started again.
    QCOMPARE(listening.count(), 3);
    QTcpSocket again;
    QVERIFY(connectClient(server, again));
}

void tst_QmlTcpServer::messagesInOrderWithTheirKeys()
{
    // An echo server in QML: each line back to its sender, with the sender's key.
    QObject *server = create(QStringLiteral(R"(
        framing: ({ mode: "lines" })
        listening: true
        onMessageReceived: function(key, message) { send(key, key + " said " + message) }
    )"));
    QVERIFY(server);
    // The spies are attached after the server has started, so they count only what the clients
    // below cause.
    QSignalSpy connected(server, SIGNAL(clientConnected(QString)));
    QSignalSpy received(server, SIGNAL(messageReceived(QString, QString)));
    QSignalSpy count(server, SIGNAL(clientCountChanged()));
    QSignalSpy keys(server, SIGNAL(clientKeysChanged()));
    QSignalSpy statistics(server, SIGNAL(statisticsChanged()));

    QTcpSocket a, b;
    QVERIFY(connectClient(server, a));
    QVERIFY(connectClient(server, b));
    const QString keyA = keyOfClient(a), keyB = keyOfClient(b);
    QCOMPARE(connected.count(), 2);
    QCOMPARE(connected.at(0).at(0).toString(), keyA);
    QCOMPARE(connected.at(1).at(0).toString(), keyB);
    QCOMPARE(server->property("clientCount").toInt(), 2);
    QCOMPARE(server->property("clientKeys").toStringList().size(), 2);
    // Two clients give two notifications of each property: one per arrival, with no extra one for
    // the same change.
    QCOMPARE(count.count(), 2);
    QCOMPARE(keys.count(), 2);
    QCOMPARE(statistics.count(), 2);
    QCOMPARE(server->property("statistics").toMap().value("accepted").toInt(), 2);

    // UTF-8 both ways; a's lines split across writes, b's sent in one.
    const QStringList linesA{ QStringLiteral("one"), QStringLiteral("grüße ✓"),
                              QStringLiteral("three") };
    // The last entry is empty, so b sends ein, zwei and a bare newline. An empty line is a message
    // too and must be delivered as an empty string.
    const QStringList linesB{ QStringLiteral("ein"), QStringLiteral("zwei"), QString() };
    a.write(QByteArray("one\ngr\xc3\xbc"));
    b.write((linesB.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
    // Pushes the first part out before the second is queued, so that the server may have to join
    // the line from two reads. The cut falls inside the second word, after the ü.
    QVERIFY(a.waitForBytesWritten(5000));
    // The literal is broken after \x9f because the e that follows is a hex digit and would be
    // taken into the escape.
    a.write(QByteArray("\xc3\x9f"
                       "e \xe2\x9c\x93\nthree\n"));
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 6, 10000);
    QStringList fromA, fromB;
    // The order between the two clients is not fixed, only the order within each, so the messages
    // are sorted by key before they are compared.
    for (const QList<QVariant> &arguments : std::as_const(received)) {
        const QString key = arguments.at(0).toString();
        QVERIFY2(key == keyA || key == keyB, qPrintable(key));
        (key == keyA ? fromA : fromB) << arguments.at(1).toString();
    }
    QCOMPARE(fromA, linesA);
    QCOMPARE(fromB, linesB);

    QString echoA, echoB;
    for (const QString &line : linesA)
        echoA += keyA + QStringLiteral(" said ") + line + QLatin1Char('\n');
    for (const QString &line : linesB)
        echoB += keyB + QStringLiteral(" said ") + line + QLatin1Char('\n');
    // The size counts UTF-8 bytes, not characters: "grüße ✓" is 7 characters but 11 bytes. Waiting
    // for the character count could stop too early.
    QCOMPARE(QString::fromUtf8(receive(a, echoA.toUtf8().size())), echoA);
    QCOMPARE(QString::fromUtf8(receive(b, echoB.toUtf8().size())), echoB);

    // clientInfo() as its C++ counterpart has it.
    const QVariantMap info = run(server, QStringLiteral("clientInfo('%1')").arg(keyA)).toMap();
    QCOMPARE(info.value("key").toString(), keyA);
    QCOMPARE(info.value("messages_received").toInt(), 3);
    QVERIFY(run(server, QStringLiteral("clientInfo('nobody')")).toMap().isEmpty());

    b.disconnectFromHost();
    QTRY_COMPARE_WITH_TIMEOUT(server->property("clientCount").toInt(), 1, 10000);
    // Two arrivals and one departure make three notifications; the departure changes the count,
    // the keys and the statistics once each.
    QCOMPARE(count.count(), 3);
    QCOMPARE(keys.count(), 3);
    QCOMPARE(statistics.count(), 3);
    QCOMPARE(server->property("clientKeys").toStringList(), QStringList(keyA));
    QCOMPARE(server->property("statistics").toMap().value("clients").toInt(), 1);
}

void tst_QmlTcpServer::eachEndingHasItsReason_data()
{
    QTest::addColumn<QString>("settings");
    QTest::addColumn<QString>("ending");
    QTest::addColumn<QByteArray>("clientSends");
    QTest::addColumn<bool>("clientCloses");
    QTest::addColumn<QString>("reason");
    // Set where the script's own result must be true. False means the result is not looked at, as
    // for an assignment or a row without a script.
    QTest::addColumn<bool>("returned");

    QTest::newRow("the client closes") << ""
                                       << "" << QByteArray() << true << "client closed" << false;
    QTest::newRow("closeClient") << ""
                                 << "closeClient(key)" << QByteArray() << false << "host closed"
                                 << true;
    // The client's socket closes when the server's side ends, as Qt's sockets do.
    QTest::newRow("disconnectClient")
            << ""
            << "disconnectClient(key, 5000)" << QByteArray() << false << "host closed" << true;
    QTest::newRow("listening = false")
            << ""
            << "listening = false" << QByteArray() << false << "server closed" << false;
    // The client stays connected, so the drain cannot finish early; when its 50 run out, the
    // server ends the client with the same reason as a stop.
    QTest::newRow("drain, at its deadline")
            << ""
            << "drain(50)" << QByteArray() << false << "server closed" << false;
    QTest::newRow("idleTimeout") << "idleTimeout: 100"
                                 << "" << QByteArray() << false << "idle timeout" << false;
    // The line has 30 bytes before its newline, well over the limit of 8, so the server ends the
    // client itself.
    QTest::newRow("a line over max_message_size")
            << "framing: ({ mode: \"lines\", max_message_size: 8 })"
            << "" << QByteArray("a line longer than eight bytes\n") << false << "message size limit"
            << false;
}

void tst_QmlTcpServer::eachEndingHasItsReason()
{
    QFETCH(QString, settings);
    QFETCH(QString, ending);
    QFETCH(QByteArray, clientSends);
    QFETCH(bool, clientCloses);
    QFETCH(QString, reason);
    QFETCH(bool, returned);

    QObject *server = create(settings + QStringLiteral("\nlistening: true"));
    QVERIFY(server);
    QSignalSpy disconnected(server, SIGNAL(clientDisconnected(QString, QString)));
    QTcpSocket client;
    QVERIFY(connectClient(server, client));
    const QString key = keyOfClient(client);

    if (!clientSends.isEmpty())
        client.write(clientSends);
    if (!ending.isEmpty()) {
        const QString script =
                QString(ending).replace(QLatin1String("key"), QStringLiteral("'%1'").arg(key));
        const QVariant result = run(server, script);
        if (returned)
            QCOMPARE(result.toBool(), true);
    }
    if (clientCloses)
        client.disconnectFromHost();
    QTRY_COMPARE_WITH_TIMEOUT(disconnected.count(), 1, 10000);
    QCOMPARE(disconnected.at(0).at(0).toString(), key);
    QCOMPARE(disconnected.at(0).at(1).toString(), reason);
    QCOMPARE(server->property("clientCount").toInt(), 0);
    // Once only.
    QTest::qWait(50);
    // The wait above gives a second report of the same ending time to arrive before the count is
    // checked again.
    QCOMPARE(disconnected.count(), 1);
}

void tst_QmlTcpServer::framingFromQml_data()
{
    QTest::addColumn<QString>("framing");
    QTest::addColumn<QString>("script");
    QTest::addColumn<QByteArray>("clientSends");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<QByteArray>("clientReceives");

    // Without a framing the two sends run together: é takes two bytes in UTF-8, so the client gets
    // 7 bytes with nothing between héllo and the exclamation mark.
    QTest::newRow("bytes: send and broadcast as they are")
            << "({})"
            << "send(key, 'héllo'); broadcast('!')" << QByteArray() << QStringList()
            << QByteArray("h\xc3\xa9llo!");
    // The client ends its first line with \r\n and the second with \n. Both endings are cut off,
    // so the messages are in and put, while the server's own lines end in \n alone.
    QTest::newRow("lines: a newline after each")
            << "({ mode: 'lines' })"
            << "send(key, 'one'); broadcast('two')" << QByteArray("in\r\nput\n")
            << QStringList{ "in", "put" } << QByteArray("one\ntwo\n");
    QTest::newRow("delimiter: after each")
            << "({ mode: 'delimiter', delimiter: '||' })"
            << "send(key, 'a'); broadcast('b')" << QByteArray("x||y||") << QStringList{ "x", "y" }
            << QByteArray("a||b||");
    // The header 00 02 announces hi, and 00 00 an empty message, which is delivered too. The
    // lengths 6 and 7 are given because the data holds zero bytes, where a plain literal would
    // end. The literal is broken after \x03 because the letters abc are hex digits.
    QTest::newRow("length: a 2-byte big-endian header before each")
            << "({ mode: 'length', length_size: 2 })"
            << "send(key, 'abc'); broadcast('')" << QByteArray("\x00\x02hi\x00\x00", 6)
            << QStringList{ "hi", "" }
            << QByteArray("\x00\x03"
                          "abc\x00\x00",
                          7);
    // The length 1 is written as 01 00 00 00, lowest byte first. With keep_header the message
    // handed over has those 4 bytes before the q, 5 in all, but a sender still passes only the z
    // and the header is added.
    QTest::newRow("length: little-endian, header kept")
            << "({ mode: 'length', length_size: 4, big_endian: false, keep_header: true })"
            << "send(key, 'z')" << QByteArray("\x01\x00\x00\x00q", 5)
            << QStringList{ QString::fromLatin1("\x01\x00\x00\x00q", 5) }
            << QByteArray("\x01\x00\x00\x00z", 5);
    // The bytes 0, 255, 10 and 65 arrive unchanged as 00 ff 0a 41. The 10 is a newline, which
    // send() would refuse in this mode, and none is added at the end.
    QTest::newRow("sendBytes: an ArrayBuffer, not framed")
            << "({ mode: 'lines' })"
            << "sendBytes(key, new Uint8Array([0, 255, 10, 65]).buffer)" << QByteArray()
            << QStringList() << QByteArray("\x00\xff\x0a\x41", 4);
}

void tst_QmlTcpServer::framingFromQml()
{
    QFETCH(QString, framing);
    QFETCH(QString, script);
    QFETCH(QByteArray, clientSends);
    QFETCH(QStringList, messages);
    QFETCH(QByteArray, clientReceives);

    QObject *server = create(QStringLiteral("framing: %1\nlistening: true").arg(framing));
    QVERIFY(server);
    QSignalSpy warnings(server, SIGNAL(warning(QString)));
    QSignalSpy received(server, SIGNAL(messageReceived(QString, QString)));
    QTcpSocket client;
    QVERIFY(connectClient(server, client));
    const QString key = keyOfClient(client);

    // The server's sends are checked before the client writes anything, so the two directions
    // cannot be mixed up.
    run(server, QString(script).replace(QLatin1String("key"), QStringLiteral("'%1'").arg(key)));
    QCOMPARE(receive(client, clientReceives.size()), clientReceives);

    if (!clientSends.isEmpty()) {
        client.write(clientSends);
        QTRY_COMPARE_WITH_TIMEOUT(received.count(), messages.size(), 10000);
        for (int i = 0; i < messages.size(); ++i) {
            QCOMPARE(received.at(i).at(0).toString(), key);
            QCOMPARE(received.at(i).at(1).toString(), messages.at(i));
        }
    }
    // None of the framings or sends above may raise a warning, so a row that passes by luck but
    // logs one still fails.
    QCOMPARE(warnings.count(), 0);
    // The framing property shows the map with every key filled in.
    const QVariantMap shown = server->property("framing").toMap();
    QVERIFY(shown.contains("max_message_size"));
}

void tst_QmlTcpServer::sendsThatCannotBeFramed()
{
    QObject *server = create(QStringLiteral("framing: ({ mode: 'lines' })\nlistening: true"));
    QVERIFY(server);
    QSignalSpy warnings(server, SIGNAL(warning(QString)));
    QSignalSpy error(server, SIGNAL(errorStringChanged()));
    QTcpSocket client;
    QVERIFY(connectClient(server, client));
    const QString key = keyOfClient(client);

    // Each returns what its C++ counterpart returns.
    QCOMPARE(run(server, QStringLiteral("send('nobody', 'x')")), QVariant(false));
    QCOMPARE(run(server, QStringLiteral("closeClient('nobody')")), QVariant(false));
    QCOMPARE(run(server, QStringLiteral("disconnectClient('nobody')")), QVariant(false));
    // An unknown key is answered with false alone; it is not an error to report.
    QCOMPARE(warnings.count(), 0);

    const QString line =
            warningLine("Could not send a message. Error: ", "the message contains a newline");
    // ignoreMessage() has to come before the message and covers one occurrence, so it is repeated
    // for the second send. If the message does not come, the test fails.
    QTest::ignoreMessage(QtWarningMsg, qPrintable(line));
    // The doubled backslash leaves \n for the script, which turns it into a real newline inside
    // the message. In lines mode the receiver would see that as two messages, so the call returns
    // false.
    QCOMPARE(run(server, QStringLiteral("broadcast('two\\nlines')")), QVariant(false));
    QCOMPARE(warnings.count(), 1);
    QCOMPARE(warnings.at(0).at(0).toString(), line);
    QCOMPARE(server->property("errorString").toString(), line);
    QCOMPARE(error.count(), 1);
    // The same warning again: errorString stays, warning() reports it.
    QTest::ignoreMessage(QtWarningMsg, qPrintable(line));
    QCOMPARE(run(server, QStringLiteral("send('%1', 'two\\nlines')").arg(key)), QVariant(false));
    QCOMPARE(warnings.count(), 2);
    QCOMPARE(error.count(), 1);

    QCOMPARE(run(server, QStringLiteral("send('%1', 'fine')").arg(key)), QVariant(true));
    // TCP keeps the order, so anything sent of the two refused messages would stand before fine.
    // Getting just these 5 bytes shows that nothing of them went out.
    QCOMPARE(receive(client, 5), QByteArray("fine\n"));
}

void tst_QmlTcpServer::badFramingStartsNothing_data()
{
    QTest::addColumn<QString>("framing");
    QTest::addColumn<QString>("error");
    QTest::newRow("unknown mode") << "({ mode: 'json' })"
                                  << "'mode' must be 'bytes', 'lines', 'delimiter' or 'length'";
    QTest::newRow("unknown key") << "({ mode: 'lines', colour: 'red' })"
                                 << "unknown key 'colour'";
    QTest::newRow("length_size 3") << "({ mode: 'length', length_size: 3 })"
                                   << "'length_size' must be 1, 2, 4 or 8";
    // Seventeen bars, one byte over the longest delimiter allowed.
    QTest::newRow("delimiter of 17 bytes")
            << "({ mode: 'delimiter', delimiter: '|||||||||||||||||' })"
            << "'delimiter' must be 1 to 16 bytes";
}

void tst_QmlTcpServer::badFramingStartsNothing()
{
    QFETCH(QString, framing);
    QFETCH(QString, error);
    // The port is fixed beforehand so that the test can later connect to it and be refused; with
    // port 0 there would be nothing to try.
    const int port = freePort();
    QVERIFY(port);

    const QString line = warningLine("Could not use the framing. Error: ", error);
    QTest::ignoreMessage(QtWarningMsg, qPrintable(line));
    // The warning's handler already finds errorString set.
    QObject *server = create(QStringLiteral(R"(
        property string seenInHandler
        port: %1
        framing: %2
        listening: true
        onWarning: function(text) { seenInHandler = text + " / " + errorString }
    )")
                                     .arg(port)
                                     .arg(framing),
                             false);
    // The handler inside the declaration is in place from creation, while the spies below are
    // attached in the gap before completion. The one warning they count therefore comes from
    // completing the declaration.
    QVERIFY(server);
    QSignalSpy warnings(server, SIGNAL(warning(QString)));
    QSignalSpy listening(server, SIGNAL(listeningChanged()));
    complete();
    QCOMPARE(warnings.count(), 1);
    QCOMPARE(warnings.at(0).at(0).toString(), line);
    QCOMPARE(server->property("errorString").toString(), line);
    // The handler joins its argument and errorString with a slash, so the same line on both sides
    // shows that the property was set before the signal went out.
    QCOMPARE(server->property("seenInHandler").toString(), line + QStringLiteral(" / ") + line);
    QCOMPARE(server->property("listening").toBool(), false);
    QCOMPARE(listening.count(), 0);
    QVERIFY(refusesConnections(QHostAddress::LocalHost, quint16(port)));
    // The refused map is not shown as if it were in use; the property still gives the default
    // mode.
    QCOMPARE(server->property("framing").toMap().value("mode").toString(), QStringLiteral("bytes"));

    // Nor later, until a map is accepted.
    run(server, QStringLiteral("listening = true"));
    QCOMPARE(server->property("listening").toBool(), false);
    // The order within the script matters: the good map must be accepted before listening is set,
    // or the start would be refused as before. The warning count stays at 1 through both attempts.
    run(server, QStringLiteral("framing = { mode: 'lines' }; listening = true"));
    QCOMPARE(server->property("listening").toBool(), true);
    QCOMPARE(warnings.count(), 1);
    QTcpSocket client;
    QVERIFY(connectClient(server, client));
}

void tst_QmlTcpServer::limitsReachTheServer()
{
    QObject *server = create(QStringLiteral(R"(
        maxClients: 1
        writeLimit: 1000000
        ioThreads: 2
        listening: true
    )"));
    QVERIFY(server);
    QCOMPARE(server->property("maxClients").toInt(), 1);
    QCOMPARE(server->property("writeLimit").toDouble(), 1000000.0);
    QCOMPARE(server->property("ioThreads").toInt(), 2);
    // Attached after the limits were declared, so the ioThreads spy counts only the changes made
    // by the scripts below.
    QSignalSpy warnings(server, SIGNAL(warning(QString)));
    QSignalSpy ioThreads(server, SIGNAL(ioThreadsChanged()));

    QTcpSocket first, second;
    // Takes the only place that maxClients allows, so the next connection is over the limit.
    QVERIFY(connectClient(server, first));
    const QString refusal = warningLine("Refusing connections at the client limit: ", "1");
    QTest::ignoreMessage(QtWarningMsg, qPrintable(refusal));
    second.connectToHost(QHostAddress::LocalHost, quint16(server->property("port").toInt()));
    // Refused at maxClients: accepted by the kernel, closed at once, with a warning.
    QTRY_COMPARE_WITH_TIMEOUT(second.state(), QAbstractSocket::UnconnectedState, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(warnings.count(), 1, 10000);
    QCOMPARE(warnings.at(0).at(0).toString(), refusal);
    // The refused connection appears in the refused figure alone and is not counted as a client.
    QCOMPARE(server->property("clientCount").toInt(), 1);
    QCOMPARE(server->property("statistics").toMap().value("refused").toInt(), 1);

    // A count the library refuses: its warning, and the value stays.
    const QString line =
            warningLine("Could not set the I/O threads. Error: ", "300 is not between 0 and 256");
    QTest::ignoreMessage(QtWarningMsg, qPrintable(line));
    run(server, QStringLiteral("ioThreads = 300"));
    QCOMPARE(server->property("ioThreads").toInt(), 2);
    QCOMPARE(ioThreads.count(), 0);
    QCOMPARE(server->property("errorString").toString(), line);
    // Going from 2 to 0 is a real change and is notified once, unlike the refused 300 above. Both
    // values are taken while the server is listening.
    run(server, QStringLiteral("ioThreads = 0; idleTimeout = 60000"));
    QCOMPARE(ioThreads.count(), 1);
    QCOMPARE(server->property("idleTimeout").toInt(), 60000);
}

void tst_QmlTcpServer::outOfRangePortStartsNothing()
{
    // Where a wrapped request would listen.
    const int port = freePort();
    QVERIFY(port);
    // For example, 40000 + 65536 is 105536, which cut to 16 bits is 40000 again. The free port is
    // thus where a server would turn up if the number were cut instead of checked.
    const int requested = port + 65536;
    const QString line = warningLine("Could not start server. Error: ",
                                     QStringLiteral("the port %1 is out of range").arg(requested));
    QTest::ignoreMessage(QtWarningMsg, qPrintable(line));
    QObject *server = create(QStringLiteral("port: %1; listening: true").arg(requested), false);
    QVERIFY(server);
    QSignalSpy warnings(server, SIGNAL(warning(QString)));
    QSignalSpy listening(server, SIGNAL(listeningChanged()));
    complete();
    QCOMPARE(warnings.count(), 1);
    QCOMPARE(warnings.at(0).at(0).toString(), line);
    QCOMPARE(server->property("errorString").toString(), line);
    QCOMPARE(server->property("listening").toBool(), false);
    QCOMPARE(listening.count(), 0);
    // With nothing bound, the property keeps showing the number asked for, even though it cannot
    // be used.
    QCOMPARE(server->property("port").toInt(), requested);
    QVERIFY(refusesConnections(QHostAddress::LocalHost, quint16(port)));
}

void tst_QmlTcpServer::deletionWithClientsConnected_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("delete") << "delete";
    QTest::newRow("deleteLater") << "deleteLater";
    QTest::newRow("delete inside messageReceived") << "inside";
    QTest::newRow("with the engine") << "engine";
}

void tst_QmlTcpServer::deletionWithClientsConnected()
{
    QFETCH(QString, how);
    QObject *server = create(QStringLiteral(R"(
        property int ends
        framing: ({ mode: "lines" })
        listening: true
        onClientDisconnected: ++ends
    )"));
    QVERIFY(server);
    // Turns null when the server is destroyed, which tells the test that each way of deleting it
    // has worked.
    const QPointer<QObject> alive(server);
    // Sockets can be neither copied nor moved, so the vector holds pointers to them.
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.emplace_back(new QTcpSocket);
        QVERIFY(connectClient(server, *clients.back()));
    }
    // Read while the server still exists, for the last check of the test.
    const int port = server->property("port").toInt();
    QSignalSpy disconnected(server, SIGNAL(clientDisconnected(QString, QString)));

    if (how == QLatin1String("delete")) {
        delete server;
    } else if (how == QLatin1String("deleteLater")) {
        server->deleteLater();
        // deleteLater() only takes effect in the event loop, which this wait runs.
        QTRY_VERIFY_WITH_TIMEOUT(!alive, 10000);
    } else if (how == QLatin1String("inside")) {
        Deleter deleter(server);
        // Sender and receiver live in the same thread, so the slot runs inside the emit and the
        // server is destroyed while it is still delivering its own message. The deleter stays in
        // scope until the wait below is over.
        connect(server, SIGNAL(messageReceived(QString, QString)), &deleter, SLOT(deleteTarget()));
        // One full line makes one message and so one call of the slot; the other two clients stay
        // connected and idle.
        clients.at(1)->write("bye\n");
        QTRY_VERIFY_WITH_TIMEOUT(!alive, 10000);
    } else {
        // The same order as in init(): the component before its engine. The server is the engine's
        // child and is deleted with it.
        m_component.reset();
        m_engine.reset();
    }
    QVERIFY(!alive);
    // No QML handler ran during the deletion.
    QCOMPARE(disconnected.count(), 0);
    // Each client must see its connection end, so deleting the server closes the sockets instead
    // of leaving them open.
    for (const std::unique_ptr<QTcpSocket> &client : clients)
        QTRY_COMPARE_WITH_TIMEOUT(client->state(), QAbstractSocket::UnconnectedState, 10000);
    QVERIFY(refusesConnections(QHostAddress::LocalHost, quint16(port)));
}

void tst_QmlTcpServer::localSocketHost()
{
    // host takes a local socket's address as it is; the port stays 0.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("qml.sock"));
    // The unix: prefix is what selects a local socket; the rest is the path of the socket file.
    // The temporary directory keeps the name from clashing and is removed at the end.
    QObject *server = create(QStringLiteral(R"(
        host: "unix:%1"
        framing: ({ mode: "lines" })
        listening: true
        onMessageReceived: function(key, message) { send(key, key + " said " + message) }
    )")
                                     .arg(path));
    QVERIFY(server);
    QCOMPARE(server->property("listening").toBool(), true);
    QCOMPARE(server->property("port").toInt(), 0);
    QCOMPARE(server->property("errorString").toString(), QString());
    QVERIFY(QFileInfo(path).exists());

    QLocalSocket client;
    client.connectToServer(path);
    QVERIFY(client.waitForConnected(10000));
    // A local client has no address and port to be named by, so its key is unix- and a number, 1
    // for the first.
    QTRY_COMPARE_WITH_TIMEOUT(server->property("clientKeys").toStringList(),
                              QStringList{ QStringLiteral("unix-1") }, 10000);
    client.write("hello\n");
    QByteArray answer;
    // The condition is evaluated again on each try and readAll() empties the socket, so the pieces
    // are added up within it until the closing newline is there.
    QTRY_VERIFY_WITH_TIMEOUT((answer += client.readAll()).endsWith('\n'), 10000);
    QCOMPARE(answer, QByteArray("unix-1 said hello\n"));

    run(server, QStringLiteral("listening = false"));
    QCOMPARE(server->property("listening").toBool(), false);
    // Stopping also removes the socket file, so the path is free for the next server.
    QVERIFY(!QFileInfo(path).exists());
}

// Runs with a QCoreApplication: the type under test has no visual part, so neither a window nor a
// display is needed.
QTEST_GUILESS_MAIN(tst_QmlTcpServer)
#include "tst_qmltcpserver.moc"
