// The library as a host uses it: the shared library, the public header, real loopback clients.

#include "corvane.h"
#include "testsupport.h"

#include <QtCore/QMetaMethod>
#include <QtCore/QRegularExpression>
#include <QtCore/QThread>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QtTest>

#include <dlfcn.h>

#include <algorithm>
#include <memory>

namespace {

const QString kOpened = QStringLiteral("is Open success ");
const QString kClosed = QStringLiteral("close listen ");
const QByteArray kMarker = QByteArrayLiteral("<end of test bytes>");

// A host as the header describes one: the object made by CorvaneCreate, its status maps and
// the log in one trace, and every block that RecvDatas(QByteArray) delivered.
struct Host
{
    HostTrace trace; // declared first: it outlives the object and keeps the reports of its deletion
    ICorvane *object = CorvaneCreate(QHostAddress::LocalHost, 0);
    QList<QByteArray> blocks;

    Host()
    {
        trace.watch(object, &ICorvane::SignalConnect);
        QObject::connect(object, qOverload<QByteArray>(&ICorvane::RecvDatas), object,
                         [this](const QByteArray &block) { blocks << block; });
    }
    ~Host() { CorvaneDelete(object); }
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    // Opens on a port that is free on the address; returns it, or 0 when no start was reported.
    quint16 open(const QString &address = QStringLiteral("127.0.0.1"))
    {
        const quint16 port = freePort(address.isEmpty() ? QHostAddress(QHostAddress::LocalHost)
                                                        : QHostAddress(address));
        const int before = trace.maps().size();
        object->OpenServer(address, port);
        return port && trace.maps().size() == before + 1 ? port : 0;
    }

    // Connects the client and returns the "connect" map the host received for it.
    QVariantMap connectClient(QTcpSocket &client, quint16 port,
                              const QHostAddress &address = QHostAddress::LocalHost)
    {
        const int before = trace.maps().size();
        client.connectToHost(address, port);
        if (!client.waitForConnected(10000)
            || !QTest::qWaitFor([&] { return trace.maps().size() > before; }, 10000))
            return {};
        return trace.maps().at(before);
    }

    QByteArray received() const
    {
        QByteArray all;
        for (const QByteArray &block : blocks)
            all += block;
        return all;
    }
    bool waitForReceived(int size, int timeoutMs = 20000)
    {
        return QTest::qWaitFor([&] { return received().size() >= size; }, timeoutMs);
    }
};

// How sendRouting reaches the slot: a plain call, or one of the two meta-method entries.
enum Route { Call, InterfaceEntry, ClassEntry };

// Records every call of the registered callbacks, with what the host had seen by then.
struct CallbackCall
{
    int callback;
    QByteArray block;
    int recvDatasSeen;
    QThread *thread;
};
QList<CallbackCall> g_callbackCalls;
int g_recvDatasSeen = 0;
void firstCallback(QByteArray block)
{
    g_callbackCalls << CallbackCall{ 1, block, g_recvDatasSeen, QThread::currentThread() };
}
void secondCallback(QByteArray block)
{
    g_callbackCalls << CallbackCall{ 2, block, g_recvDatasSeen, QThread::currentThread() };
}

} // namespace

// Emits from whichever thread calls it; connected to the object's slots for the queued route.
class ForeignSender : public QObject
{
    Q_OBJECT
signals:
    void toAll(const QByteArray &bytes);
    void toOne(const QString &key, const QByteArray &bytes);
};

class tst_Corvane : public QObject
{
    Q_OBJECT
private slots:
    // The meta-object and the exported entry points
    void metaMethodTables_data();
    void metaMethodTables();
    void metaCastAnswersToBothClassNames();
    void entryPointsHaveUnadornedCNames();

    // Creating and deleting
    void constructionIgnoresItsArguments_data();
    void constructionIgnoresItsArguments();
    void deleteOfNullDoesNothing();
    void deleteWithClientsReportsDuringDeletion();
    void closeThenDeleteReportsCloseTwice();

    // Starting and stopping
    void openReportsMapThenLogLine_data();
    void openReportsMapThenLogLine();
    void failedOpenOnlyWarns_data();
    void failedOpenOnlyWarns();
    void portIsNarrowedToSixteenBits_data();
    void portIsNarrowedToSixteenBits();
    void closeBeforeAnyOpen();
    void reopenAfterClose_data();
    void reopenAfterClose();
    void secondOpenWhileListening_data();
    void secondOpenWhileListening();

    // Clients and their bytes
    void statusMapsOfOneClientsLife();
    void connectIsLoggedThenReported();
    void clientKeyFormedFromMap_data();
    void clientKeyFormedFromMap();
    void bytesCarriedExactly_data();
    void bytesCarriedExactly();
    void twoClientsArriveAsSeparateBlocks();
    void sendRouting_data();
    void sendRouting();
    void queuedSendFromAnotherThread_data();
    void queuedSendFromAnotherThread();
    void onRecvDataThroughMetaObject();
    void callbackRunsRightAfterRecvDatas();
    void callbackReplacedAndCleared();
    void unusedSignalsStaySilent();
};

void tst_Corvane::metaMethodTables_data()
{
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("superClass");
    QTest::addColumn<QStringList>("methods");

    QTest::newRow("ICorvane")
            << "ICorvane"
            << "QObject"
            << QStringList{
                   "public signal void RecvDatas(QByteArray m_data)",
                   "public signal void RecvDatas(QString m_IPAddress, QByteArray m_data)",
                   "public signal void SignalConnect(QVariantMap m_map)",
                   "public signal void SignalWarning(QString message)",
                   "public slot void sendDatas(QByteArray m_data)",
                   "public slot void sendDatas(QString IPAddress_port, QByteArray m_data)",
               };
    QTest::newRow("Corvane")
            << "Corvane"
            << "ICorvane"
            << QStringList{
                   "public signal void sgFrameReady(QByteArray)",
                   "public slot void sendDatas(QByteArray m_data)",
                   "public slot void sendDatas(QString IpAddress, QByteArray m_data)",
                   "protected slot void onRecvData(QByteArray mdata)",
               };
}

void tst_Corvane::metaMethodTables()
{
    QFETCH(QString, className);
    QFETCH(QString, superClass);
    QFETCH(QStringList, methods);

    const QMetaObject &meta = className == QLatin1String("Corvane") ? Corvane::staticMetaObject
                                                                    : ICorvane::staticMetaObject;
    QCOMPARE(QString::fromLatin1(meta.className()), className);
    QCOMPARE(QString::fromLatin1(meta.superClass()->className()), superClass);
    QCOMPARE(declaredMethods(meta), methods);
    QCOMPARE(meta.propertyCount(), meta.propertyOffset());
    QCOMPARE(meta.enumeratorCount(), meta.enumeratorOffset());
    QCOMPARE(meta.classInfoCount(), meta.classInfoOffset());
    QCOMPARE(meta.constructorCount(), 0);
}

void tst_Corvane::metaCastAnswersToBothClassNames()
{
    ICorvane *object = CorvaneCreate(QHostAddress::LocalHost, 0);
    QVERIFY(object);
    QCOMPARE(object->metaObject(), &Corvane::staticMetaObject);
    QCOMPARE(object->parent(), nullptr);
    QCOMPARE(object->qt_metacast("Corvane"), static_cast<void *>(qobject_cast<Corvane *>(object)));
    QCOMPARE(object->qt_metacast("ICorvane"), static_cast<void *>(object));
    QCOMPARE(object->qt_metacast("QObject"), static_cast<void *>(object));
    QCOMPARE(object->qt_metacast("QNetTcpServer"), nullptr);
    QCOMPARE(object->qt_metacast("ClientSession"), nullptr);
    CorvaneDelete(object);
}

void tst_Corvane::entryPointsHaveUnadornedCNames()
{
    using Create = ICorvane *(*)(const QHostAddress &, quint16);
    using Delete = void (*)(ICorvane *);
    const auto create = reinterpret_cast<Create>(::dlsym(RTLD_DEFAULT, "CorvaneCreate"));
    const auto destroy = reinterpret_cast<Delete>(::dlsym(RTLD_DEFAULT, "CorvaneDelete"));
    QVERIFY(create);
    QVERIFY(destroy);

    ICorvane *object = create(QHostAddress::LocalHost, 0);
    QVERIFY(qobject_cast<Corvane *>(object));
    destroy(object);
}

void tst_Corvane::constructionIgnoresItsArguments_data()
{
    QTest::addColumn<int>("how");
    QTest::newRow("Corvane() with the defaults") << 0;
    QTest::newRow("Corvane(loopback, free port)") << 1;
    QTest::newRow("CorvaneCreate(loopback, free port)") << 2;
}

void tst_Corvane::constructionIgnoresItsArguments()
{
    QFETCH(int, how);
    const quint16 port = freePort();
    QVERIFY(port);

    HostTrace trace;
    std::unique_ptr<ICorvane> object;
    if (how == 0)
        object.reset(new Corvane);
    else if (how == 1)
        object.reset(new Corvane(QHostAddress::LocalHost, port));
    else
        object.reset(CorvaneCreate(QHostAddress::LocalHost, port));
    trace.watch(object.get(), &ICorvane::SignalConnect);

    QVERIFY(refusesConnections(QHostAddress::LocalHost, port));
    QTest::qWait(20); // nothing is to happen: give it the chance
    QCOMPARE(trace.events(), QStringList());
}

void tst_Corvane::deleteOfNullDoesNothing()
{
    HostTrace trace;
    CorvaneDelete(nullptr);
    QCOMPARE(trace.events(), QStringList());
}

void tst_Corvane::deleteWithClientsReportsDuringDeletion()
{
    Host host;
    const quint16 port = host.open();
    QVERIFY(port);
    QTcpSocket a, b;
    QVERIFY(!host.connectClient(a, port).isEmpty());
    QVERIFY(!host.connectClient(b, port).isEmpty());
    host.trace.clear();

    CorvaneDelete(host.object);
    host.object = nullptr;

    // Everything below was reported before CorvaneDelete returned: no event loop ran since.
    QList<QVariantMap> maps = host.trace.maps();
    QCOMPARE(maps.size(), 3);
    QCOMPARE(mapMismatch(maps.takeLast(), serverMapEntries("127.0.0.1", port, kClosed)), QString());
    std::sort(maps.begin(), maps.end(), [](const QVariantMap &x, const QVariantMap &y) {
        return x.value("client_port").toInt() < y.value("client_port").toInt();
    });
    const int low = std::min(a.localPort(), b.localPort());
    const int high = std::max(a.localPort(), b.localPort());
    QCOMPARE(mapMismatch(maps.at(0), clientMapEntries("127.0.0.1", low, "Disconnect")), QString());
    QCOMPARE(mapMismatch(maps.at(1), clientMapEntries("127.0.0.1", high, "Disconnect")), QString());

    QTRY_COMPARE_WITH_TIMEOUT(a.state(), QAbstractSocket::UnconnectedState, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(b.state(), QAbstractSocket::UnconnectedState, 10000);
    QVERIFY(refusesConnections(QHostAddress::LocalHost, port));
}

void tst_Corvane::closeThenDeleteReportsCloseTwice()
{
    Host host;
    const quint16 port = host.open();
    QVERIFY(port);
    host.trace.clear();

    host.object->CloseServer();
    CorvaneDelete(host.object);
    host.object = nullptr;

    const QList<QVariantMap> maps = host.trace.maps();
    QCOMPARE(maps.size(), 2);
    for (const QVariantMap &map : maps)
        QCOMPARE(mapMismatch(map, serverMapEntries("127.0.0.1", port, kClosed)), QString());
}

void tst_Corvane::openReportsMapThenLogLine_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("connectTo");
    QTest::addColumn<QString>("reportedAddress");

    QTest::newRow("IPv4 loopback") << "127.0.0.1"
                                   << "127.0.0.1"
                                   << "127.0.0.1";
    QTest::newRow("empty text: every interface") << ""
                                                 << "127.0.0.1"
                                                 << "";
    QTest::newRow("0.0.0.0") << "0.0.0.0"
                             << "127.0.0.1"
                             << "0.0.0.0";
    QTest::newRow("IPv6 loopback") << "::1"
                                   << "::1"
                                   << "::1";
    QTest::newRow("::") << "::"
                        << "::1"
                        << "::";
}

void tst_Corvane::openReportsMapThenLogLine()
{
    QFETCH(QString, address);
    QFETCH(QString, connectTo);
    QFETCH(QString, reportedAddress);
    if (connectTo == QLatin1String("::1") && !ipv6LoopbackAvailable())
        QSKIP("IPv6 loopback is not available");

    Host host;
    const quint16 port = host.open(address);
    QVERIFY(port);
    QCOMPARE(host.trace.events(),
             QStringList(
                     { "map: server is Open success ",
                       QStringLiteral("debug: Server started. Listening to port  %1").arg(port) }));
    QCOMPARE(mapMismatch(host.trace.maps().at(0), serverMapEntries(reportedAddress, port, kOpened)),
             QString());

    QTcpSocket client;
    QVERIFY(!host.connectClient(client, port, QHostAddress(connectTo)).isEmpty());
}

void tst_Corvane::failedOpenOnlyWarns_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("portInUse");
    QTest::addColumn<QString>("error");

    // Qt's own text for a port that another socket holds.
    QString inUse;
    {
        QTcpServer holder, second;
        holder.listen(QHostAddress::LocalHost, 0);
        second.listen(QHostAddress::LocalHost, holder.serverPort());
        inUse = second.errorString();
    }
    QTest::newRow("port in use") << "127.0.0.1" << true << inUse;
    QTest::newRow("host name") << "localhost" << false << "localhost is not a numeric IP address";
    QTest::newRow("word") << "example" << false << "example is not a numeric IP address";
    // Qt's parser takes inet_aton's shorthands; "0" would mean every interface.
    QTest::newRow("three-part IPv4") << "1.2.3" << false << "1.2.3 is not a numeric IP address";
    QTest::newRow("two-part IPv4") << "127.1" << false << "127.1 is not a numeric IP address";
    QTest::newRow("single number") << "0" << false << "0 is not a numeric IP address";
    QTest::newRow("address with port")
            << "127.0.0.1:80" << false << "127.0.0.1:80 is not a numeric IP address";
}

void tst_Corvane::failedOpenOnlyWarns()
{
    QFETCH(QString, address);
    QFETCH(bool, portInUse);
    QFETCH(QString, error);

    Host host;
    // An earlier start leaves values that a failed start must not change.
    const quint16 earlier = host.open();
    QVERIFY(earlier);
    host.object->CloseServer();

    const quint16 port = freePort();
    QVERIFY(port);
    QTcpServer holder;
    if (portInUse)
        QVERIFY(holder.listen(QHostAddress::LocalHost, port));
    host.trace.clear();

    host.object->OpenServer(address, port);
    QCOMPARE(host.trace.events(),
             QStringList(
                     QStringLiteral("warning: Could not start server. Error:  \"%1\"").arg(error)));
    if (!portInUse)
        QVERIFY(refusesConnections(QHostAddress::LocalHost, port));
    QVERIFY(refusesConnections(QHostAddress::LocalHost, earlier));

    host.trace.clear();
    host.object->CloseServer();
    QCOMPARE(host.trace.maps().size(), 1);
    QCOMPARE(mapMismatch(host.trace.maps().at(0), serverMapEntries("127.0.0.1", earlier, kClosed)),
             QString());
}

void tst_Corvane::portIsNarrowedToSixteenBits_data()
{
    QTest::addColumn<int>("requested");
    QTest::addColumn<int>("listening");
    QTest::newRow("65616 -> 80") << 65616 << 80;
    QTest::newRow("-1 -> 65535") << -1 << 65535;
}

void tst_Corvane::portIsNarrowedToSixteenBits()
{
    QFETCH(int, requested);
    QFETCH(int, listening);
    {
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost, quint16(listening)))
            QSKIP(qPrintable(QStringLiteral("port %1 cannot be bound here: %2")
                                     .arg(listening)
                                     .arg(probe.errorString())));
    }

    Host host;
    host.object->OpenServer("127.0.0.1", requested);
    QCOMPARE(host.trace.events(),
             QStringList({ "map: server is Open success ",
                           QStringLiteral("debug: Server started. Listening to port  %1")
                                   .arg(listening) }));
    QCOMPARE(
            mapMismatch(host.trace.maps().at(0), serverMapEntries("127.0.0.1", listening, kOpened)),
            QString());
    QTcpSocket client;
    QVERIFY(!host.connectClient(client, quint16(listening)).isEmpty());
}

void tst_Corvane::closeBeforeAnyOpen()
{
    Host host;
    host.object->CloseServer();
    host.object->CloseServer();
    QCOMPARE(host.trace.events(),
             QStringList({ "map: server close listen ", "map: server close listen " }));
    for (const QVariantMap &map : host.trace.maps())
        QCOMPARE(mapMismatch(map, serverMapEntries("", 0, kClosed)), QString());
}

void tst_Corvane::reopenAfterClose_data()
{
    QTest::addColumn<bool>("samePort");
    QTest::newRow("same port") << true;
    QTest::newRow("another port") << false;
}

void tst_Corvane::reopenAfterClose()
{
    QFETCH(bool, samePort);
    Host host;
    const quint16 first = host.open();
    QVERIFY(first);
    host.trace.clear();

    host.object->CloseServer();
    QCOMPARE(host.trace.events(), QStringList("map: server close listen "));
    QCOMPARE(mapMismatch(host.trace.maps().at(0), serverMapEntries("127.0.0.1", first, kClosed)),
             QString());
    QVERIFY(refusesConnections(QHostAddress::LocalHost, first));
    host.trace.clear();

    const quint16 second = samePort ? first : freePort();
    QVERIFY(second);
    host.object->OpenServer("127.0.0.1", second);
    QCOMPARE(host.trace.events(),
             QStringList({ "map: server is Open success ",
                           QStringLiteral("debug: Server started. Listening to port  %1")
                                   .arg(second) }));
    QCOMPARE(mapMismatch(host.trace.maps().at(0), serverMapEntries("127.0.0.1", second, kOpened)),
             QString());
    QTcpSocket client;
    QVERIFY(!host.connectClient(client, second).isEmpty());
}

void tst_Corvane::secondOpenWhileListening_data()
{
    QTest::addColumn<bool>("samePort");
    QTest::addColumn<QString>("error");

    // Whatever Qt's server holds as its error text when listen() is called while listening.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    probe.listen(QHostAddress::LocalHost, 0);
    QTest::newRow("same port") << true << probe.errorString();
    QTest::newRow("another port") << false << probe.errorString();
}

void tst_Corvane::secondOpenWhileListening()
{
    QFETCH(bool, samePort);
    QFETCH(QString, error);
    Host host;
    const quint16 first = host.open();
    QVERIFY(first);
    const quint16 second = samePort ? first : freePort();
    QVERIFY(second);
    host.trace.clear();

    host.object->OpenServer("127.0.0.1", second);
    // Qt's own warning comes first; then the library's line. No map.
    QCOMPARE(host.trace.events(),
             QStringList({ "warning: QTcpServer::listen() called when already listening",
                           QStringLiteral("warning: Could not start server. Error:  \"%1\"")
                                   .arg(error) }));
    if (!samePort)
        QVERIFY(refusesConnections(QHostAddress::LocalHost, second));
    QTcpSocket client;
    QVERIFY(!host.connectClient(client, first).isEmpty());

    host.trace.clear();
    host.object->CloseServer();
    QCOMPARE(mapMismatch(host.trace.maps().constLast(),
                         serverMapEntries("127.0.0.1", first, kClosed)),
             QString());
}

void tst_Corvane::statusMapsOfOneClientsLife()
{
    Host host;
    const quint16 port = host.open();
    QVERIFY(port);
    QTcpSocket client;
    QVERIFY(!host.connectClient(client, port).isEmpty());
    const int clientPort = client.localPort();
    client.disconnectFromHost();
    QVERIFY(QTest::qWaitFor([&] { return host.trace.maps().size() == 3; }, 10000));
    host.object->CloseServer();

    const QList<QVariantMap> maps = host.trace.maps();
    QCOMPARE(maps.size(), 4);
    QCOMPARE(mapMismatch(maps.at(0), serverMapEntries("127.0.0.1", port, kOpened)), QString());
    QCOMPARE(mapMismatch(maps.at(1), clientMapEntries("127.0.0.1", clientPort, "connect")),
             QString());
    QCOMPARE(mapMismatch(maps.at(2), clientMapEntries("127.0.0.1", clientPort, "Disconnect")),
             QString());
    QCOMPARE(mapMismatch(maps.at(3), serverMapEntries("127.0.0.1", port, kClosed)), QString());
}

void tst_Corvane::connectIsLoggedThenReported()
{
    Host host;
    const quint16 port = host.open();
    QVERIFY(port);
    host.trace.clear();
    QTcpSocket client;
    QVERIFY(!host.connectClient(client, port).isEmpty());

    const QStringList events = host.trace.events();
    QCOMPARE(events.size(), 3);
    const QRegularExpressionMatch first =
            QRegularExpression(QStringLiteral("^debug: (\\d+)  connecting \\.\\.\\.$"))
                    .match(events.at(0));
    QVERIFY2(first.hasMatch(), qPrintable(events.at(0)));
    const QString descriptor = first.captured(1);
    QCOMPARE(events.at(1), QStringLiteral("debug: %1  client connected").arg(descriptor));
    QCOMPARE(events.at(2), QStringLiteral("map: client connect"));
}

void tst_Corvane::clientKeyFormedFromMap_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("connectTo");
    QTest::newRow("IPv4") << "127.0.0.1"
                          << "127.0.0.1";
    QTest::newRow("IPv6") << "::1"
                          << "::1";
}

void tst_Corvane::clientKeyFormedFromMap()
{
    QFETCH(QString, address);
    QFETCH(QString, connectTo);
    if (connectTo == QLatin1String("::1") && !ipv6LoopbackAvailable())
        QSKIP("IPv6 loopback is not available");

    Host host;
    const quint16 port = host.open(address);
    QVERIFY(port);
    QTcpSocket target, other;
    const QVariantMap targetMap = host.connectClient(target, port, QHostAddress(connectTo));
    QVERIFY(!host.connectClient(other, port, QHostAddress(connectTo)).isEmpty());
    QCOMPARE(mapMismatch(targetMap, clientMapEntries(address, target.localPort(), "connect")),
             QString());
    const QString key = keyOf(targetMap);
    QCOMPARE(key, QStringLiteral("%1-%2").arg(address).arg(target.localPort()));

    host.object->sendDatas(key, QByteArrayLiteral("for you"));
    host.object->sendDatas(kMarker);
    QByteArray before;
    QVERIFY(receiveUntilMarker(target, kMarker, &before));
    QCOMPARE(before, QByteArrayLiteral("for you"));
    QVERIFY(receiveUntilMarker(other, kMarker, &before));
    QCOMPARE(before, QByteArray());
}

void tst_Corvane::bytesCarriedExactly_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("text") << QByteArrayLiteral("hello, host");
    QTest::newRow("NUL bytes") << QByteArray("\0a\0\0b\0", 6);
    QTest::newRow("every byte value") << patternBytes(256);
    QTest::newRow("8 MiB stream") << patternBytes(8 << 20);
}

void tst_Corvane::bytesCarriedExactly()
{
    QFETCH(QByteArray, bytes);
    Host host;
    const quint16 port = host.open();
    QVERIFY(port);
    QTcpSocket client;
    const QVariantMap map = host.connectClient(client, port);
    QVERIFY(!map.isEmpty());

    client.write(bytes);
    QVERIFY(host.waitForReceived(bytes.size()));
    QVERIFY(host.received() == bytes);

    host.object->sendDatas(keyOf(map), bytes);
    host.object->sendDatas(kMarker);
    QByteArray before;
    QVERIFY(receiveUntilMarker(client, kMarker, &before));
    QVERIFY(before == bytes);
}

void tst_Corvane::twoClientsArriveAsSeparateBlocks()
{
    Host host;
    const quint16 port = host.open();
    QVERIFY(port);
    QTcpSocket a, b;
    QVERIFY(!host.connectClient(a, port).isEmpty());
    QVERIFY(!host.connectClient(b, port).isEmpty());

    a.write("from a");
    b.write("from b");
    QVERIFY(host.waitForReceived(12));
    QList<QByteArray> blocks = host.blocks;
    std::sort(blocks.begin(), blocks.end());
    QCOMPARE(blocks, QList<QByteArray>({ "from a", "from b" }));
}

void tst_Corvane::sendRouting_data()
{
    // The key pattern names client B by "%B"; a null pattern means sendDatas(bytes).
    QTest::addColumn<QString>("key");
    QTest::addColumn<int>("route");
    QTest::addColumn<QString>("reached");

    QTest::newRow("to all") << QString() << int(Call) << "ABC";
    QTest::newRow("to B by its key") << "127.0.0.1-%B" << int(Call) << "B";
    QTest::newRow("to all through ICorvane's meta-method")
            << QString() << int(InterfaceEntry) << "ABC";
    QTest::newRow("to B through ICorvane's meta-method")
            << "127.0.0.1-%B" << int(InterfaceEntry) << "B";
    QTest::newRow("to all through Corvane's meta-method") << QString() << int(ClassEntry) << "ABC";
    QTest::newRow("to B through Corvane's meta-method") << "127.0.0.1-%B" << int(ClassEntry) << "B";
    QTest::newRow("unknown port") << "127.0.0.1-1" << int(Call) << "";
    QTest::newRow("empty key") << "" << int(Call) << "";
    QTest::newRow("address alone") << "127.0.0.1" << int(Call) << "";
    QTest::newRow("port alone") << "%B" << int(Call) << "";
    QTest::newRow("colon instead of hyphen") << "127.0.0.1:%B" << int(Call) << "";
    QTest::newRow("leading zero in port") << "127.0.0.1-0%B" << int(Call) << "";
    QTest::newRow("trailing blank") << "127.0.0.1-%B " << int(Call) << "";
    QTest::newRow("host name for the address") << "localhost-%B" << int(Call) << "";
    QTest::newRow("IPv4-mapped form of the address") << "::ffff:127.0.0.1-%B" << int(Call) << "";
}

void tst_Corvane::sendRouting()
{
    QFETCH(QString, key);
    QFETCH(int, route);
    QFETCH(QString, reached);

    Host host;
    const quint16 port = host.open();
    QVERIFY(port);
    QTcpSocket clients[3];
    for (QTcpSocket &client : clients)
        QVERIFY(!host.connectClient(client, port).isEmpty());
    const QByteArray bytes("routed\0bytes", 12);

    const bool toAll = key.isNull();
    key.replace(QLatin1String("%B"), QString::number(clients[1].localPort()));
    if (route == Call) {
        if (toAll)
            host.object->sendDatas(bytes);
        else
            host.object->sendDatas(key, bytes);
    } else {
        const QMetaObject &meta =
                route == InterfaceEntry ? ICorvane::staticMetaObject : Corvane::staticMetaObject;
        const QMetaMethod method = meta.method(meta.indexOfMethod(
                toAll ? "sendDatas(QByteArray)" : "sendDatas(QString,QByteArray)"));
        QVERIFY(method.isValid());
        QCOMPARE(method.enclosingMetaObject(), &meta);
        QVERIFY(toAll ? method.invoke(host.object, Q_ARG(QByteArray, bytes))
                      : method.invoke(host.object, Q_ARG(QString, key), Q_ARG(QByteArray, bytes)));
    }
    host.object->sendDatas(kMarker);

    for (int i = 0; i < 3; ++i) {
        QByteArray before;
        QVERIFY(receiveUntilMarker(clients[i], kMarker, &before));
        QCOMPARE(before, reached.contains(QLatin1Char("ABC"[i])) ? bytes : QByteArray());
    }
    QCOMPARE(host.trace.lines("warning"), QStringList());
}

void tst_Corvane::queuedSendFromAnotherThread_data()
{
    QTest::addColumn<bool>("invoke");
    QTest::addColumn<bool>("toAll");
    QTest::newRow("invokeMethod, to all") << true << true;
    QTest::newRow("invokeMethod, to one") << true << false;
    QTest::newRow("queued connection, to all") << false << true;
    QTest::newRow("queued connection, to one") << false << false;
}

void tst_Corvane::queuedSendFromAnotherThread()
{
    QFETCH(bool, invoke);
    QFETCH(bool, toAll);
    Host host;
    const quint16 port = host.open();
    QVERIFY(port);
    QTcpSocket target, other;
    const QString key = keyOf(host.connectClient(target, port));
    QVERIFY(!host.connectClient(other, port).isEmpty());
    const QByteArray bytes("from\0a worker", 13);

    ForeignSender sender;
    QObject::connect(&sender, &ForeignSender::toAll, host.object,
                     qOverload<const QByteArray &>(&ICorvane::sendDatas));
    QObject::connect(&sender, &ForeignSender::toOne, host.object,
                     qOverload<QString, const QByteArray &>(&ICorvane::sendDatas));
    ICorvane *object = host.object;
    std::unique_ptr<QThread> worker(QThread::create([&] {
        if (invoke && toAll)
            QMetaObject::invokeMethod(object, "sendDatas", Qt::QueuedConnection,
                                      Q_ARG(QByteArray, bytes));
        else if (invoke)
            QMetaObject::invokeMethod(object, "sendDatas", Qt::QueuedConnection,
                                      Q_ARG(QString, key), Q_ARG(QByteArray, bytes));
        else if (toAll)
            emit sender.toAll(bytes);
        else
            emit sender.toOne(key, bytes);
    }));
    worker->start();
    QVERIFY(worker->wait(10000));
    // Queued behind the worker's call, so the marker arrives after its bytes.
    QMetaObject::invokeMethod(object, "sendDatas", Qt::QueuedConnection,
                              Q_ARG(QByteArray, kMarker));

    QByteArray before;
    QVERIFY(receiveUntilMarker(target, kMarker, &before));
    QVERIFY(before == bytes);
    QVERIFY(receiveUntilMarker(other, kMarker, &before));
    QVERIFY(before == (toAll ? bytes : QByteArray()));
    // Writing from the worker's thread would have made Qt warn about the socket's thread.
    QCOMPARE(host.trace.lines("warning"), QStringList());
}

void tst_Corvane::onRecvDataThroughMetaObject()
{
    Host host;
    const QByteArray bytes("in\0ward", 7);
    QVERIFY(QMetaObject::invokeMethod(host.object, "onRecvData", Q_ARG(QByteArray, bytes)));
    QCOMPARE(host.blocks, QList<QByteArray>{ bytes });
    QCOMPARE(host.trace.events(), QStringList());
}

void tst_Corvane::callbackRunsRightAfterRecvDatas()
{
    Host host;
    g_callbackCalls.clear();
    g_recvDatasSeen = 0;
    QVERIFY(host.object->regFunc(&firstCallback));
    // A host receiver made after regFunc() still runs before the callback.
    QObject::connect(host.object, qOverload<QByteArray>(&ICorvane::RecvDatas), host.object,
                     [] { ++g_recvDatasSeen; });
    const quint16 port = host.open();
    QVERIFY(port);
    QTcpSocket client;
    QVERIFY(!host.connectClient(client, port).isEmpty());

    const QList<QByteArray> sent = { "one", QByteArray("t\0wo", 4), "three" };
    for (const QByteArray &block : sent) {
        const int before = host.blocks.size();
        client.write(block);
        QVERIFY(QTest::qWaitFor([&] { return host.blocks.size() > before; }, 10000));
    }
    QCOMPARE(host.received(), sent.at(0) + sent.at(1) + sent.at(2));
    QCOMPARE(g_callbackCalls.size(), host.blocks.size());
    for (int i = 0; i < g_callbackCalls.size(); ++i) {
        QCOMPARE(g_callbackCalls.at(i).callback, 1);
        QCOMPARE(g_callbackCalls.at(i).block, host.blocks.at(i));
        QCOMPARE(g_callbackCalls.at(i).recvDatasSeen, i + 1);
        QCOMPARE(g_callbackCalls.at(i).thread, host.object->thread());
    }
}

void tst_Corvane::callbackReplacedAndCleared()
{
    Host host;
    g_callbackCalls.clear();
    const quint16 port = host.open();
    QVERIFY(port);
    QTcpSocket client;
    QVERIFY(!host.connectClient(client, port).isEmpty());
    auto sendAndWait = [&](const QByteArray &block) {
        const int size = host.received().size();
        client.write(block);
        return host.waitForReceived(size + block.size());
    };

    QVERIFY(host.object->regFunc(&firstCallback));
    QVERIFY(host.object->regFunc(&secondCallback));
    QVERIFY(sendAndWait("replaced"));
    QVERIFY(!g_callbackCalls.isEmpty());
    for (const CallbackCall &call : qAsConst(g_callbackCalls))
        QCOMPARE(call.callback, 2);

    g_callbackCalls.clear();
    QVERIFY(host.object->regFunc(nullptr));
    QVERIFY(sendAndWait("cleared"));
    QCOMPARE(g_callbackCalls.size(), 0);
    QVERIFY(host.received().endsWith("cleared"));
}

void tst_Corvane::unusedSignalsStaySilent()
{
    auto host = std::make_unique<Host>();
    QSignalSpy addressed(host->object, SIGNAL(RecvDatas(QString, QByteArray)));
    QSignalSpy warning(host->object, SIGNAL(SignalWarning(QString)));
    QSignalSpy frame(host->object, SIGNAL(sgFrameReady(QByteArray)));
    QVERIFY(addressed.isValid() && warning.isValid() && frame.isValid());

    host->object->OpenServer("localhost", freePort());
    const quint16 port = host->open();
    QVERIFY(port);
    host->object->OpenServer("127.0.0.1", port);
    QTcpSocket a, b;
    const QString keyA = keyOf(host->connectClient(a, port));
    QVERIFY(!host->connectClient(b, port).isEmpty());
    a.write("a");
    b.write("b");
    QVERIFY(host->waitForReceived(2));
    host->object->sendDatas(keyA, "to a");
    host->object->sendDatas("to all");
    QVERIFY(receiveAtLeast(b, 6).size() == 6);
    b.disconnectFromHost();
    QVERIFY(QTest::qWaitFor([&] { return host->trace.events().contains("map: client Disconnect"); },
                            10000));
    host->object->CloseServer();
    host.reset();

    QCOMPARE(addressed.count(), 0);
    // Both failed starts are reported as warnings; nothing else warns here.
    QCOMPARE(warning.count(), 2);
    QCOMPARE(warning.at(0).at(0).toString(),
             QStringLiteral(
                     "Could not start server. Error:  \"localhost is not a numeric IP address\""));
    QCOMPARE(frame.count(), 0);
}

QTEST_GUILESS_MAIN(tst_Corvane)
#include "tst_corvane.moc"
