// The library as a host uses it: the shared library, the public header, real loopback clients.

#include "corvane.h"
#include "iomode.h"
#include "testsupport.h"

#include <QtCore/QMetaMethod>
#include <QtCore/QRegularExpression>
#include <QtCore/QScopeGuard>
#include <QtCore/QThread>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QtTest>

#include <dlfcn.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

namespace {

// The trailing blank is part of the reported text. The trace lines expected further down, such as
// "map: server is Open success ", end with it too, so trimming it in one place makes the
// comparisons of the open and close tests disagree.
const QString kOpened = QStringLiteral("is Open success ");
const QString kClosed = QStringLiteral("close listen ");
// Sent after the bytes under test. TCP keeps the order of one connection, so whatever a client
// holds ahead of the marker is what earlier sends gave it, and an empty remainder shows that
// nothing was sent to it, without waiting for a timeout. A payload that held this text itself
// would make that split ambiguous.
const QByteArray kMarker = QByteArrayLiteral("<end of test bytes>");

// How the 1.1 members are reached: as C++ members of Corvane, or through the meta-object
// of an ICorvane* (property(), invokeMethod()), as a host that loaded the library at run
// time does.
enum Access { Member, MetaObject };

// Gives the calling test two rows, so its whole body runs once per way of access. The enum travels
// as an int because QtTest can store an int column without a meta-type declaration; the test
// functions fetch it as an int too.
void addAccessRows()
{
    QTest::addColumn<int>("access");
    QTest::newRow("C++ members of Corvane") << int(Member);
    QTest::newRow("meta-object of an ICorvane*") << int(MetaObject);
}

// The five properties as one line, such as "listening=true address=127.0.0.1 port=7000
// clients=1 keys=(127.0.0.1-50312)"; through the meta-object each value's type is checked.
QString propertiesOf(ICorvane *object, int access)
{
    // These start without values: the member branch fills all five, and the other branch either
    // fills all five or returns early with a complaint. A new branch has to do the same before the
    // line is built.
    bool listening;
    QString address;
    int port, count;
    QStringList keys;
    if (access == Member) {
        // The object has to be a Corvane here. ICorvane declares only the signals and the two
        // sendDatas() slots to the meta-object, so the getters are reached through the derived
        // class.
        const Corvane *corvane = qobject_cast<Corvane *>(object);
        listening = corvane->isListening();
        address = corvane->serverAddress();
        port = corvane->serverPort();
        count = corvane->clientCount();
        keys = corvane->clientKeys();
    } else {
        // property() gives an invalid QVariant for a name it does not know, so a renamed property
        // fails the type check below instead of passing as an empty value. The order here must
        // match the types array and the indices used after the loop.
        const QVariant values[] = { object->property("listening"),
                                    object->property("serverAddress"),
                                    object->property("serverPort"), object->property("clientCount"),
                                    object->property("clientKeys") };
        const int types[] = { QMetaType::Bool, QMetaType::QString, QMetaType::Int, QMetaType::Int,
                              QMetaType::QStringList };
        // The complaint is returned in place of the property line, so the caller's QCOMPARE fails
        // and prints it. If serverPort came back as a uint, for example, the result would be
        // "property 2 is a uint", counting from 0.
        for (int i = 0; i < 5; ++i)
            if (values[i].userType() != types[i])
                return QStringLiteral("property %1 is a %2").arg(i).arg(values[i].typeName());
        listening = values[0].toBool();
        address = values[1].toString();
        port = values[2].toInt();
        count = values[3].toInt();
        keys = values[4].toStringList();
    }
    // The two-string arg() fills %1 and %2 in one pass; the calls after it each fill the lowest
    // place marker still left. They must therefore stay in the order port, count, keys, or the
    // numbers would land under the wrong names.
    return QStringLiteral("listening=%1 address=%2 port=%3 clients=%4 keys=(%5)")
            .arg(QLatin1String(listening ? "true" : "false"), address)
            .arg(port)
            .arg(count)
            .arg(keys.join(QLatin1Char(' ')));
}

// The state expected before the first start and again after CloseServer(): the address and port of
// the last start do not show in the properties, although the close map still reports them.
QString notListening()
{
    return QStringLiteral("listening=false address= port=0 clients=0 keys=()");
}

// Returns true only if the method was found, could be called with these types and itself returned
// true. A failed invocation and a refused key both give false, so a test that expects false should
// also have a case that expects true through the same route.
bool closeClientBy(ICorvane *object, int access, const QString &key)
{
    if (access == Member)
        return qobject_cast<Corvane *>(object)->closeClient(key);
    bool closed = false;
    if (!QMetaObject::invokeMethod(object, "closeClient", Q_RETURN_ARG(bool, closed),
                                   Q_ARG(QString, key)))
        return false;
    return closed;
}

// Besides the library's own answers, where -1 stands for an unknown key, the meta-object route has
// two values of its own: -3 if the call could not be made, and -2 if it was made but left the
// return value untouched. Neither can be mistaken for a byte count or for -1.
qint64 pendingBytesBy(ICorvane *object, int access, const QString &key)
{
    if (access == Member)
        return qobject_cast<Corvane *>(object)->pendingBytes(key);
    qint64 pending = -2;
    if (!QMetaObject::invokeMethod(object, "pendingBytes", Q_RETURN_ARG(qint64, pending),
                                   Q_ARG(QString, key)))
        return -3;
    return pending;
}

// How sendRouting reaches the slot: a plain call, or one of the two meta-method entries.
enum Route { Call, InterfaceEntry, ClassEntry };

// Records every call of the registered callbacks, with what the host had seen by then.
struct CallbackCall
{
    // Tells which function ran, 1 for firstCallback and 2 for secondCallback, so that a test can
    // see whether a later regFunc() replaced the earlier one.
    int callback;
    QByteArray block;
    // Both counters are copied at the moment of the call. Comparing them with the call's index
    // later shows where the callback ran relative to the two RecvDatas signals.
    int recvDatasSeen;
    int keyedSeen;
    QThread *thread;
};
// regFunc() takes a plain function pointer, which carries no context, so the record has to be
// global. QtTest runs the test functions in one process, and the tests that read this list clear
// it first; otherwise calls from an earlier test would be counted.
QList<CallbackCall> g_callbackCalls;
int g_recvDatasSeen = 0;
int g_keyedSeen = 0;
void firstCallback(QByteArray block)
{
    g_callbackCalls << CallbackCall{ 1, block, g_recvDatasSeen, g_keyedSeen,
                                     QThread::currentThread() };
}
void secondCallback(QByteArray block)
{
    g_callbackCalls << CallbackCall{ 2, block, g_recvDatasSeen, g_keyedSeen,
                                     QThread::currentThread() };
}
// What the callback row of closeClientFromEachReceiver does from inside the callback.
std::function<void()> g_insideCallback;
// Ignores the block and runs whatever the test stored. The check is needed because calling an
// empty std::function throws std::bad_function_call, and the store is empty outside the test that
// fills it.
void callbackCallingHost(QByteArray)
{
    if (g_insideCallback)
        g_insideCallback();
}

} // namespace

// Emits from whichever thread calls it; connected to the object's slots for the queued route.
class ForeignSender : public QObject
{
    Q_OBJECT
signals:
    // The object itself stays in the thread that made it; what counts for an automatic connection
    // is the thread that emits. Emitted from a worker, the call is queued to the receiver's thread
    // with copies of the arguments, which works without registration because QString and
    // QByteArray are built-in meta-types.
    void toAll(const QByteArray &bytes);
    void toOne(const QString &key, const QByteArray &bytes);
};

// QtTest calls the private slots in order of declaration and runs a slot named x_data() before x()
// to fill its rows. The class has no members and no init() or cleanup(): a test that needs a
// server makes its own Host or object, so what tests share is confined to the globals above. A new
// test has to be declared here as a private slot to run at all.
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
    void failedOpenWarnsWithoutMap_data();
    void failedOpenWarnsWithoutMap();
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
    void signalsOverAWholeRun();

    // Since 1.1: who sent each block, the properties, and control of one client
    void keyedBlocksNameTheirSenders_data();
    void keyedBlocksNameTheirSenders();
    void propertiesFollowTheServer_data();
    void propertiesFollowTheServer();
    void serverPortIsTheBoundOneForPortZero_data();
    void serverPortIsTheBoundOneForPortZero();
    void closeClientDropsOneClient_data();
    void closeClientDropsOneClient();
    void closeClientFromEachReceiver_data();
    void closeClientFromEachReceiver();
    void pendingBytesOfAClientThatDoesNotRead_data();
    void pendingBytesOfAClientThatDoesNotRead();

    // Since 1.4
    void ioSpinMicrosecondsRange_data();
    void ioSpinMicrosecondsRange();
};

// The expected texts are compared literally, parameter names included. So renaming a parameter,
// changing a slot to an invokable method or reordering declarations fails the test. qint64 appears
// as qlonglong, the name Qt's meta-type system uses for it, as in the line for pendingBytes().
void tst_Corvane::metaMethodTables_data()
{
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("superClass");
    QTest::addColumn<QStringList>("methods");
    QTest::addColumn<QStringList>("properties");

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
               }
            << QStringList();
    // Both sendDatas() overloads appear again although ICorvane already lists them: the derived
    // class has entries of its own, with the first parameter spelled differently. sendRouting()
    // invokes both sets of entries on the same object.
    QTest::newRow("Corvane")
            << "Corvane"
            << "ICorvane"
            << QStringList{
                   "public signal void sgFrameReady(QByteArray)",
                   "public signal void clientConnected(QString key)",
                   "public signal void clientDisconnected(QString key, QString reason)",
                   "public signal void listeningChanged(bool listening)",
                   "public signal void clientCountChanged(int count)",
                   "public signal void clientKeysChanged()",
                   "public signal void acceptingChanged(bool accepting)",
                   "public signal void drainingChanged(bool draining)",
                   "public signal void ioSpinMicrosecondsChanged(int microseconds)",
                   "public signal void serverPortChanged(int port)",
                   "public signal void serverAddressChanged(QString address)",
                   "public signal void statisticsChanged()",
                   "public slot void sendDatas(QByteArray m_data)",
                   "public slot void sendDatas(QString IpAddress, QByteArray m_data)",
                   "protected slot void onRecvData(QByteArray mdata)",
                   "public slot bool closeClient(QString key)",
                   "public slot bool sendMessage(QByteArray message)",
                   "public slot bool sendMessage(QString key, QByteArray message)",
                   "public slot bool disconnectClient(QString key, int timeoutMs)",
                   "public slot bool disconnectClient(QString key)",
                   "public slot void pauseAccepting()",
                   "public slot void resumeAccepting()",
                   "public slot bool pauseReceiving(QString key)",
                   "public slot bool resumeReceiving(QString key)",
                   "public method qlonglong pendingBytes(QString key)",
                   "public method bool useTls(QString certificateFile, QString privateKeyFile)",
                   "public method void setSslConfiguration(QSslConfiguration configuration)",
                   "public method bool requireClientCertificates(QString caFile)",
                   "public method QVariantMap clientInfo(QString key)",
                   "public method bool setFraming(QVariantMap settings)",
                   "public method void drain(int timeoutMs)",
                   "public method bool setClientData(QString key, QVariant data)",
                   "public method QVariant clientData(QString key)",
                   "public method QString metricsText()",
               }
            << QStringList{
                   "bool listening read-only notify listeningChanged",
                   "QString serverAddress read-only notify serverAddressChanged",
                   "int serverPort read-only notify serverPortChanged",
                   "int clientCount read-only notify clientCountChanged",
                   "QStringList clientKeys read-only notify clientKeysChanged",
                   "int maxClients read-write",
                   "qlonglong writeLimit read-write",
                   "int idleTimeout read-write",
                   "bool keepAlive read-write",
                   "bool reusePort read-write",
                   "bool proxyProtocol read-write",
                   "bool tls read-only",
                   "int maxClientsPerAddress read-write",
                   "QVariantMap statistics read-only notify statisticsChanged",
                   "QVariantMap framing read-only",
                   "bool accepting read-only notify acceptingChanged",
                   "bool draining read-only notify drainingChanged",
                   "int ioThreads read-write",
                   "qlonglong readAheadLimit read-write",
                   "bool noDelay read-write",
                   "int ioSpinMicroseconds read-write notify ioSpinMicrosecondsChanged",
                   "QString metricsLabel read-write",
                   "int localSocketMode read-write",
                   "QVariantList allowedUids read-write",
                   "qlonglong readRateLimit read-write",
                   "int acceptRateLimit read-write",
               };
}

// Compares each class's own declarations with the table, separately for the interface and the
// derived class. A method added to one of them must be added to its row at the same position.
void tst_Corvane::metaMethodTables()
{
    QFETCH(QString, className);
    QFETCH(QString, superClass);
    QFETCH(QStringList, methods);
    QFETCH(QStringList, properties);

    const QMetaObject &meta = className == QLatin1String("Corvane") ? Corvane::staticMetaObject
                                                                    : ICorvane::staticMetaObject;
    QCOMPARE(QString::fromLatin1(meta.className()), className);
    QCOMPARE(QString::fromLatin1(meta.superClass()->className()), superClass);
    // The 1.0 methods keep their order; later ones only follow them (moc lists a class's
    // signals first, so 1.2's signals follow sgFrameReady()). Indices are looked up by
    // name or function pointer at run time, never compiled into a host.
    QCOMPARE(declaredMethods(meta), methods);
    QCOMPARE(declaredProperties(meta), properties);
    // The count includes what base classes declare and the offset is exactly that inherited part,
    // so equality means that this class adds none itself. Constructors are not inherited in the
    // meta-object, which is why their count is compared with zero instead.
    QCOMPARE(meta.enumeratorCount(), meta.enumeratorOffset());
    QCOMPARE(meta.classInfoCount(), meta.classInfoOffset());
    QCOMPARE(meta.constructorCount(), 0);
}

// Port 0 is harmless here, as creating an object does not start listening. The object is released
// through CorvaneDelete(), the counterpart of the call that made it.
void tst_Corvane::metaCastAnswersToBothClassNames()
{
    ICorvane *object = CorvaneCreate(QHostAddress::LocalHost, 0);
    QVERIFY(object);
    QCOMPARE(object->metaObject(), &Corvane::staticMetaObject);
    QCOMPARE(object->parent(), nullptr);
    // The results are void pointers, so each is compared with a pointer of the class that was
    // asked for, converted to void. A name outside the object's inheritance chain must give null,
    // which is what lets qobject_cast fail cleanly for a host.
    QCOMPARE(object->qt_metacast("Corvane"), static_cast<void *>(qobject_cast<Corvane *>(object)));
    QCOMPARE(object->qt_metacast("ICorvane"), static_cast<void *>(object));
    QCOMPARE(object->qt_metacast("QObject"), static_cast<void *>(object));
    QCOMPARE(object->qt_metacast("QNetTcpServer"), nullptr);
    QCOMPARE(object->qt_metacast("ClientSession"), nullptr);
    CorvaneDelete(object);
}

// Looks the functions up by name, as a host without link-time knowledge does. Finding
// "CorvaneCreate" under that plain name shows that it is exported without C++ name mangling. The
// function types written here must match the header by hand, because reinterpret_cast does not
// check them.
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

    using Version = const char *(*)();
    const auto version = reinterpret_cast<Version>(::dlsym(RTLD_DEFAULT, "CorvaneVersion"));
    QVERIFY(version);
    // QCOMPARE compares C strings by content, so the two calls need not return the same pointer.
    // The literal has to be changed together with the library's version.
    QCOMPARE(version(), "1.5.0");
    QCOMPARE(CorvaneVersion(), version());
}

void tst_Corvane::constructionIgnoresItsArguments_data()
{
    QTest::addColumn<int>("how");
    QTest::newRow("Corvane() with the defaults") << 0;
    QTest::newRow("Corvane(loopback, free port)") << 1;
    QTest::newRow("CorvaneCreate(loopback, free port)") << 2;
}

// Whichever way the object is made, the address and port given to it must not lead to a listening
// server. The port is a free one, so a successful connection could only mean that construction had
// started the server after all.
void tst_Corvane::constructionIgnoresItsArguments()
{
    QFETCH(int, how);
    const quint16 port = freePort();
    QVERIFY(port);

    // Declared before the object so that it is destroyed after it. Deletion reports a close map,
    // and that signal must still find a living trace.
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

// Passing null must return without reporting anything, so a host may hand over a pointer it has
// already cleared.
void tst_Corvane::deleteOfNullDoesNothing()
{
    HostTrace trace;
    CorvaneDelete(nullptr);
    QCOMPARE(trace.events(), QStringList());
}

// Deletion has to do what CloseServer() does: drop the clients, report each of them and then
// report the close. The host gets these signals while CorvaneDelete() is still running.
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
    // The object is gone, and the Host still holds the pointer. Clearing it keeps the Host from
    // touching a deleted object later; the trace belongs to the Host and can still be read.
    host.object = nullptr;

    // Everything below was reported before CorvaneDelete returned: no event loop ran since.
    QList<QVariantMap> maps = host.trace.maps();
    // Two Disconnect maps and the close map, which must be the last. takeLast() removes it, and
    // the other two are sorted by client port because the test does not fix the order in which
    // clients are dropped. With ports 50400 and 50312, the map at index 0 must be the one for
    // 50312.
    QCOMPARE(maps.size(), 3);
    QCOMPARE(mapMismatch(maps.takeLast(), serverMapEntries("127.0.0.1", port, kClosed)), QString());
    std::sort(maps.begin(), maps.end(), [](const QVariantMap &x, const QVariantMap &y) {
        return x.value("client_port").toInt() < y.value("client_port").toInt();
    });
    const int low = std::min(a.localPort(), b.localPort());
    const int high = std::max(a.localPort(), b.localPort());
    QCOMPARE(mapMismatch(maps.at(0), clientMapEntries("127.0.0.1", low, "Disconnect")), QString());
    QCOMPARE(mapMismatch(maps.at(1), clientMapEntries("127.0.0.1", high, "Disconnect")), QString());

    // The client sockets learn of the closed connections only when this thread's event loop runs,
    // so their state is polled and not read once.
    QTRY_COMPARE_WITH_TIMEOUT(a.state(), QAbstractSocket::UnconnectedState, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(b.state(), QAbstractSocket::UnconnectedState, 10000);
    QVERIFY(refusesConnections(QHostAddress::LocalHost, port));
}

// Deleting an already closed object reports the close a second time. Both maps carry the address
// and port of the last start, so closing does not clear the values that the map is built from.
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

// Compares the complete event list, so the order of map and log line is fixed and a further line
// would fail too. The two blanks before the port number belong to the log line. The connection at
// the end shows that the success report was true.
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

// Covers three kinds of refusal: a port already taken, a text that is not a full numeric address
// and a port outside the range. Error texts with %1 get the requested port filled in by the test,
// since the free port is not known until then.
void tst_Corvane::failedOpenWarnsWithoutMap_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("portInUse");
    // Added to a free port for the request; the free port is where a wrapped request would
    // listen, and the error names the request.
    QTest::addColumn<qint64>("portOffset");
    QTest::addColumn<QString>("error");

    QTest::newRow("port in use") << "127.0.0.1" << true << qint64(0) << portInUseErrorText();
    QTest::newRow("host name") << "localhost" << false << qint64(0)
                               << "localhost is not a numeric IP address";
    QTest::newRow("word") << "example" << false << qint64(0)
                          << "example is not a numeric IP address";
    // Qt's parser takes inet_aton's shorthands; "0" would mean every interface.
    QTest::newRow("three-part IPv4")
            << "1.2.3" << false << qint64(0) << "1.2.3 is not a numeric IP address";
    QTest::newRow("two-part IPv4")
            << "127.1" << false << qint64(0) << "127.1 is not a numeric IP address";
    QTest::newRow("single number") << "0" << false << qint64(0) << "0 is not a numeric IP address";
    QTest::newRow("address with port")
            << "127.0.0.1:80" << false << qint64(0) << "127.0.0.1:80 is not a numeric IP address";
    // Before 1.4 these listened on the low 16 bits of the request.
    QTest::newRow("port above 65535")
            << "127.0.0.1" << false << qint64(65536) << "the port %1 is out of range";
    QTest::newRow("port far above 65535")
            << "127.0.0.1" << false << qint64(16 * 65536) << "the port %1 is out of range";
    QTest::newRow("negative port")
            << "127.0.0.1" << false << qint64(-65536) << "the port %1 is out of range";
    QTest::newRow("out-of-range port on every interface")
            << "" << false << qint64(65536) << "the port %1 is out of range";
    // A bad address is named first.
    QTest::newRow("host name and out-of-range port")
            << "localhost" << false << qint64(65536) << "localhost is not a numeric IP address";
}

void tst_Corvane::failedOpenWarnsWithoutMap()
{
    QFETCH(QString, address);
    QFETCH(bool, portInUse);
    QFETCH(qint64, portOffset);
    QFETCH(QString, error);

    Host host;
    // An earlier start leaves values that a failed start must not change.
    const quint16 earlier = host.open();
    QVERIFY(earlier);
    host.object->CloseServer();

    const quint16 port = freePort();
    QVERIFY(port);
    // Occupies the port on the same loopback address for the rest of the test, so that the
    // library's own attempt meets a real conflict.
    QTcpServer holder;
    if (portInUse)
        QVERIFY(holder.listen(QHostAddress::LocalHost, port));
    host.trace.clear();

    // The sum is formed in 64 bits and then fits an int: the largest case is 65535 + 1048576 =
    // 1114111.
    const int requested = int(port + portOffset);
    // Guarded because arg() on a text without a place marker makes Qt log a warning, and that line
    // would turn up in the events compared below.
    if (error.contains(QLatin1String("%1")))
        error = error.arg(requested);
    host.object->OpenServer(address, requested);
    // The warning is logged, then emitted with the logged line's text.
    const QString warning = QStringLiteral("Could not start server. Error:  \"%1\"").arg(error);
    QCOMPARE(host.trace.events(),
             QStringList({ QStringLiteral("warning: ") + warning,
                           QStringLiteral("SignalWarning: ") + warning }));
    // Skipped for the port in use, because there the holder itself accepts connections.
    if (!portInUse)
        QVERIFY(refusesConnections(QHostAddress::LocalHost, port));
    QVERIFY(refusesConnections(QHostAddress::LocalHost, earlier));

    // The failed start must leave the stored address and port alone, so this close still reports
    // the earlier start's port and not the requested one.
    host.trace.clear();
    host.object->CloseServer();
    QCOMPARE(host.trace.maps().size(), 1);
    QCOMPARE(mapMismatch(host.trace.maps().at(0), serverMapEntries("127.0.0.1", earlier, kClosed)),
             QString());
}

// CloseServer() reports a close even when nothing was open, and does so on a repeated call. With
// no start before it, the map carries an empty address and port 0.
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

// The object can be started again after a close, including on the port it has just released. The
// trace is cleared between the two halves so that the second start's events can be compared
// completely.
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

// The text comes from Qt and not from the library, so it is taken from a plain QTcpServer put into
// the same situation. A literal here would tie the test to one wording of Qt.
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

// A second start while listening is refused, and the first server carries on: its port still
// accepts a client afterwards, and the other port must not have been opened.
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
    // Qt's own warning comes first (it is not the library's, so not emitted); then the
    // library's line and its signal. No map.
    const QString warning = QStringLiteral("Could not start server. Error:  \"%1\"").arg(error);
    QCOMPARE(host.trace.events(),
             QStringList({ "warning: QTcpServer::listen() called when already listening",
                           QStringLiteral("warning: ") + warning,
                           QStringLiteral("SignalWarning: ") + warning }));
    if (!samePort)
        QVERIFY(refusesConnections(QHostAddress::LocalHost, second));
    QTcpSocket client;
    QVERIFY(!host.connectClient(client, first).isEmpty());

    host.trace.clear();
    host.object->CloseServer();
    // The client is still connected, so CloseServer() reports its Disconnect first and the
    // server's own map is the last one. It names the first port, which shows that the refused
    // start did not overwrite the stored values.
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
    // Read while the socket is connected, because Qt resets a socket's local port to 0 once it has
    // disconnected.
    const int clientPort = client.localPort();
    client.disconnectFromHost();
    // The three maps are open, connect and Disconnect. Waiting for the third before CloseServer()
    // makes sure that the Disconnect comes from the client leaving and not from the server
    // dropping it.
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
    // The number in the line is the connection's descriptor, which the test cannot know
    // beforehand. It is captured here and then required in the second line, so both lines must
    // speak of the same connection.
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
    // The length is given explicitly because a QByteArray made from a plain C string would end at
    // the first NUL, here before the first letter. The six bytes are NUL, a, NUL, NUL, b, NUL.
    QTest::newRow("NUL bytes") << QByteArray("\0a\0\0b\0", 6);
    QTest::newRow("every byte value") << patternBytes(256);
    // 8 << 20 is 8388608 bytes, far more than one read or write passes on, so this row also checks
    // that the pieces are joined in order without loss.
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
    // TCP may deliver one write in several blocks, so the wait is for the total number of bytes
    // and the comparison is made on the joined blocks.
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
    // Twelve is the sum of both six-byte texts. The blocks are sorted before the comparison
    // because the order between two connections is not fixed; what matters is that bytes of
    // different clients are not merged into one block.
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
    // Empty but not null, so it is a keyed send that matches no client. It must not be taken for
    // the null pattern, which sends to all.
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

    // The null test separates sending to all from sending with an empty key; isEmpty() would merge
    // these two rows.
    const bool toAll = key.isNull();
    key.replace(QLatin1String("%B"), QString::number(clients[1].localPort()));
    if (route == Call) {
        if (toAll)
            host.object->sendDatas(bytes);
        else
            host.object->sendDatas(key, bytes);
    } else {
        // An index belongs to the meta-object it was looked up in, so the method is taken from the
        // chosen class and then invoked on the same Corvane object. Through either class's entry
        // the bytes must take the same path as a plain call.
        const QMetaObject &meta =
                route == InterfaceEntry ? ICorvane::staticMetaObject : Corvane::staticMetaObject;
        const QMetaMethod method = meta.method(meta.indexOfMethod(
                toAll ? "sendDatas(QByteArray)" : "sendDatas(QString,QByteArray)"));
        QVERIFY(method.isValid());
        // indexOfMethod() also finds methods of base classes. Without this check, the row for
        // Corvane's own entry would still pass if that entry vanished and the interface's were
        // found instead.
        QCOMPARE(method.enclosingMetaObject(), &meta);
        QVERIFY(toAll ? method.invoke(host.object, Q_ARG(QByteArray, bytes))
                      : method.invoke(host.object, Q_ARG(QString, key), Q_ARG(QByteArray, bytes)));
    }
    host.object->sendDatas(kMarker);

    for (int i = 0; i < 3; ++i) {
        QByteArray before;
        QVERIFY(receiveUntilMarker(clients[i], kMarker, &before));
        // The character at position i of "ABC" is the letter of client i. For a row with "B", the
        // second client must have the bytes ahead of the marker, and the first and third must have
        // nothing.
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

// Checks that a host may send from a worker thread if the call is queued. Both ways of queuing are
// covered: an explicit invokeMethod() and an automatic connection that Qt queues because the
// emitting thread differs from the receiver's.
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
    // The lambda uses the test's local variables by reference. That holds only because the test
    // waits for the thread to finish before any of them goes out of scope.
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
    // wait() blocks this thread without running its event loop, so the worker's queued call is
    // still undelivered when the marker is queued behind it. Sending the marker with a direct call
    // instead would let it overtake the bytes.
    QVERIFY(worker->wait(10000));
    // Queued behind the worker's call, so the marker arrives after its bytes.
    QMetaObject::invokeMethod(object, "sendDatas", Qt::QueuedConnection,
                              Q_ARG(QByteArray, kMarker));

    QByteArray before;
    QVERIFY(receiveUntilMarker(target, kMarker, &before));
    QVERIFY(before == bytes);
    QVERIFY(receiveUntilMarker(other, kMarker, &before));
    // When the bytes went to all, the second client must have them as well; otherwise it must have
    // nothing but the marker.
    QVERIFY(before == (toAll ? bytes : QByteArray()));
    // Writing from the worker's thread would have made Qt warn about the socket's thread.
    QCOMPARE(host.trace.lines("warning"), QStringList());
}

// The slot is protected, yet the meta-object can call it by name. It hands the block on to the
// host's receivers even though no server was opened, and it neither logs nor reports a map.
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
    g_keyedSeen = 0;
    QVERIFY(host.object->regFunc(&firstCallback));
    // A host receiver made after regFunc() still runs before the callback, and the keyed
    // signal comes after it.
    QObject::connect(host.object, qOverload<QByteArray>(&ICorvane::RecvDatas), host.object,
                     [] { ++g_recvDatasSeen; });
    QObject::connect(host.object, qOverload<QString, QByteArray>(&ICorvane::RecvDatas), host.object,
                     [] { ++g_keyedSeen; });
    const quint16 port = host.open();
    QVERIFY(port);
    QTcpSocket client;
    QVERIFY(!host.connectClient(client, port).isEmpty());

    const QList<QByteArray> sent = { "one", QByteArray("t\0wo", 4), "three" };
    // Waiting for a new block after each write keeps the three texts from being joined into one
    // block. A text may still arrive in pieces, which is why the calls below are compared with the
    // host's blocks and not with the number three.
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
        // The call with index i must have seen i + 1 unkeyed signals and only i keyed ones. For
        // the second block that is 2 and 1: its own RecvDatas(QByteArray) has been delivered, its
        // keyed signal has not.
        QCOMPARE(g_callbackCalls.at(i).recvDatasSeen, i + 1);
        QCOMPARE(g_callbackCalls.at(i).keyedSeen, i);
        // The callback has to run in the thread the object lives in, whatever thread read the
        // bytes, since a host's function may touch data that belongs to that thread.
        QCOMPARE(g_callbackCalls.at(i).thread, host.object->thread());
    }
}

// There is one callback at a time: a second regFunc() replaces the first, and null removes it.
// Calls are checked for their number and not for their count, as one write may come in several
// blocks.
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
    // Clearing counts as success, so regFunc() returns true for null too. The block still reaches
    // the host through the signals.
    QVERIFY(host.object->regFunc(nullptr));
    QVERIFY(sendAndWait("cleared"));
    QCOMPARE(g_callbackCalls.size(), 0);
    QVERIFY(host.received().endsWith("cleared"));
}

void tst_Corvane::signalsOverAWholeRun()
{
    // On the heap so that it can be destroyed in the middle of the test. The spies are separate
    // objects that keep what they recorded, so signals sent during deletion are counted as well.
    auto host = std::make_unique<Host>();
    QSignalSpy unkeyed(host->object, SIGNAL(RecvDatas(QByteArray)));
    QSignalSpy keyed(host->object, SIGNAL(RecvDatas(QString, QByteArray)));
    QSignalSpy warning(host->object, SIGNAL(SignalWarning(QString)));
    QSignalSpy frame(host->object, SIGNAL(sgFrameReady(QByteArray)));
    QVERIFY(unkeyed.isValid() && keyed.isValid() && warning.isValid() && frame.isValid());

    // The first of two refused starts, here for the host name; the one after host->open() fails
    // because the server is already listening. Together they account for the two SignalWarning
    // calls expected at the end.
    host->object->OpenServer("localhost", freePort());
    const quint16 port = host->open();
    QVERIFY(port);
    host->object->OpenServer("127.0.0.1", port);
    QTcpSocket a, b;
    const QString keyA = keyOf(host->connectClient(a, port));
    const QString keyB = keyOf(host->connectClient(b, port));
    a.write("a");
    // Waiting for one byte and then for two fixes the order of the blocks, so the keyed spy must
    // hold A's entry first and B's second.
    QVERIFY(host->waitForReceived(1));
    b.write("b");
    QVERIFY(host->waitForReceived(2));
    host->object->sendDatas(keyA, "to a");
    host->object->sendDatas("to all");
    // "to all" is six bytes. Getting exactly six shows that the "to a" sent just before did not
    // reach b.
    QVERIFY(receiveAtLeast(b, 6).size() == 6);
    b.disconnectFromHost();
    QVERIFY(QTest::qWaitFor([&] { return host->trace.events().contains("map: client Disconnect"); },
                            10000));
    host->object->CloseServer();
    // Must be read before the Host, and the trace with it, is destroyed. The filter drops Qt's own
    // line about listening twice, which has no matching signal.
    const QStringList libraryWarnings = host->trace.lines("warning").filter(
            QRegularExpression(QStringLiteral("^Could not start server")));
    host.reset();

    QCOMPARE(unkeyed.count(), 2);
    QCOMPARE(keyed.count(), 2);
    QCOMPARE(keyed.at(0), QVariantList({ keyA, QByteArray("a") }));
    QCOMPARE(keyed.at(1), QVariantList({ keyB, QByteArray("b") }));
    // Both failed starts, with the texts that were logged; Qt's own warning is not the library's.
    QCOMPARE(libraryWarnings.size(), 2);
    QCOMPARE(warning.count(), 2);
    QCOMPARE(warning.at(0).at(0).toString(), libraryWarnings.at(0));
    QCOMPARE(warning.at(1).at(0).toString(), libraryWarnings.at(1));
    QCOMPARE(frame.count(), 0);
}

void tst_Corvane::keyedBlocksNameTheirSenders_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("connectTo");
    QTest::addColumn<QString>("keyAddress");
    QTest::newRow("IPv4") << "127.0.0.1"
                          << "127.0.0.1"
                          << "127.0.0.1";
    QTest::newRow("IPv6") << "::1"
                          << "::1"
                          << "::1";
}

void tst_Corvane::keyedBlocksNameTheirSenders()
{
    QFETCH(QString, address);
    QFETCH(QString, connectTo);
    QFETCH(QString, keyAddress);
    if (address.contains(QLatin1Char(':')) && !ipv6LoopbackAvailable())
        QSKIP("IPv6 loopback is not available");
    // Twelve clients over twenty rounds give 240 writes, enough to mix the senders while each
    // round stays small.
    constexpr int kClients = 12;
    constexpr int kRounds = 20;

    Host host;
    const quint16 port = host.open(address);
    QVERIFY(port);
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    QStringList keys;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<QTcpSocket>());
        const QVariantMap map = host.connectClient(*clients.back(), port, QHostAddress(connectTo));
        QVERIFY(!map.isEmpty());
        keys << keyOf(map);
        QCOMPARE(keys.last(),
                 QStringLiteral("%1-%2").arg(keyAddress).arg(clients.back()->localPort()));
    }

    // Every client writes once per round, and each round is received before the next one
    // is written: the clients' blocks reach the host interleaved.
    QMap<QString, QByteArray> sent;
    int total = 0;
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kClients; ++i) {
            // The text names its client and round, and the run of dots makes the lengths differ
            // between clients. Client 5 in round 3 writes "client 5 round 3.;", as 5 % 4 is 1. A
            // block credited to the wrong key therefore shows in the comparison.
            const QByteArray block = QByteArray("client ") + QByteArray::number(i) + " round "
                    + QByteArray::number(round) + QByteArray(i % 4, '.') + ';';
            clients[i]->write(block);
            sent[keys.at(i)] += block;
            total += block.size();
        }
        // The total grows over the rounds, so this waits for the bytes of all rounds so far. The
        // message names the round that got stuck.
        QVERIFY2(host.waitForReceived(total), qPrintable(QStringLiteral("round %1").arg(round)));
    }
    QCOMPARE(host.pairingMismatch(), QString());
    const QMap<QString, QByteArray> received = host.receivedByKey();
    // QMap returns its keys sorted, so this compares the sets of senders regardless of who
    // connected first: no sender is missing and no unknown key has appeared. The loop below then
    // compares each client's bytes in the order they were written.
    QCOMPARE(received.keys(), sent.keys());
    for (const QString &key : keys)
        QCOMPARE(received.value(key), sent.value(key));
}

void tst_Corvane::propertiesFollowTheServer_data()
{
    addAccessRows();
}

// Follows the five properties through a start, arriving and leaving clients, a close, a second
// start and a refused start. They must agree with the maps at each step, also when they are read
// from inside a report.
void tst_Corvane::propertiesFollowTheServer()
{
    QFETCH(int, access);
    Host host;
    ICorvane *object = host.object;
    QCOMPARE(propertiesOf(object, access), notListening());

    // What a receiver finds while each client map is being reported.
    QStringList seenInReports;
    QObject receiverContext; // goes before the list does
    QObject::connect(object, &ICorvane::SignalConnect, &receiverContext,
                     [&](const QVariantMap &map) {
                         if (map.value("type") != "client")
                             return;
                         // Read while the signal is being delivered. A client must already be
                         // listed when its connect map arrives and no longer be listed when its
                         // Disconnect map does, so a receiver can rely on the properties without
                         // waiting.
                         const bool listed =
                                 object->property("clientKeys").toStringList().contains(keyOf(map));
                         seenInReports << QStringLiteral("%1 clients=%2 listed=%3")
                                                  .arg(map.value("client_state").toString())
                                                  .arg(object->property("clientCount").toInt())
                                                  .arg(QLatin1String(listed ? "yes" : "no"));
                     });

    const quint16 port = host.open();
    QVERIFY(port);
    QCOMPARE(
            propertiesOf(object, access),
            QStringLiteral("listening=true address=127.0.0.1 port=%1 clients=0 keys=()").arg(port));

    QTcpSocket a, b, c, d;
    const QString keyA = keyOf(host.connectClient(a, port));
    const QString keyB = keyOf(host.connectClient(b, port));
    const QString keyC = keyOf(host.connectClient(c, port));
    a.disconnectFromHost();
    // The departure of a has to be reported before d connects. Otherwise the counts recorded in
    // the reports could come in another order than the one expected below.
    QVERIFY(QTest::qWaitFor([&] { return !host.trace.clientMaps("Disconnect").isEmpty(); }, 10000));
    // The next client may be given the descriptor that a had, ahead of b's and c's.
    const QString keyD = keyOf(host.connectClient(d, port));
    QVERIFY(!keyA.isEmpty() && !keyB.isEmpty() && !keyC.isEmpty() && !keyD.isEmpty());
    // The keys are expected in order of descriptor and not of arrival. If a, b and c had 20, 21
    // and 22 and d is given the freed 20, the list must read D, B, C.
    const QStringList keys = host.keysByDescriptor({ keyB, keyC, keyD });
    QCOMPARE(keys.size(), 3);
    QCOMPARE(propertiesOf(object, access),
             QStringLiteral("listening=true address=127.0.0.1 port=%1 clients=3 keys=(%2)")
                     .arg(port)
                     .arg(keys.join(QLatin1Char(' '))));
    QCOMPARE(seenInReports,
             QStringList({ "connect clients=1 listed=yes", "connect clients=2 listed=yes",
                           "connect clients=3 listed=yes", "Disconnect clients=2 listed=no",
                           "connect clients=3 listed=yes" }));

    host.object->CloseServer();
    QCOMPARE(propertiesOf(object, access), notListening());
    // The first five entries were compared before the close, so only the new ones are looked at.
    // The clients leave one by one and the count has already gone down in each report: 2, 1, 0.
    QCOMPARE(seenInReports.mid(5),
             QStringList({ "Disconnect clients=2 listed=no", "Disconnect clients=1 listed=no",
                           "Disconnect clients=0 listed=no" }));

    // Re-opened on every IPv4 interface: the address shows as the start map shows it, empty.
    const quint16 second = host.open(QString());
    QVERIFY(second);
    QCOMPARE(propertiesOf(object, access),
             QStringLiteral("listening=true address= port=%1 clients=0 keys=()").arg(second));
    QTcpSocket e;
    const QString keyE = keyOf(host.connectClient(e, second));
    QCOMPARE(propertiesOf(object, access),
             QStringLiteral("listening=true address= port=%1 clients=1 keys=(%2)")
                     .arg(second)
                     .arg(keyE));

    // A failed start while listening changes nothing.
    host.object->OpenServer("localhost", second);
    QCOMPARE(propertiesOf(object, access),
             QStringLiteral("listening=true address= port=%1 clients=1 keys=(%2)")
                     .arg(second)
                     .arg(keyE));
    host.object->CloseServer();
    QCOMPARE(propertiesOf(object, access), notListening());
}

void tst_Corvane::serverPortIsTheBoundOneForPortZero_data()
{
    QTest::addColumn<int>("access");
    QTest::addColumn<QString>("address");
    QTest::newRow("IPv4, C++ members") << int(Member) << "127.0.0.1";
    QTest::newRow("IPv4, meta-object") << int(MetaObject) << "127.0.0.1";
    QTest::newRow("IPv6, meta-object") << int(MetaObject) << "::1";
}

// With port 0 the system chooses the port. The property must show the chosen one, as a host has no
// other way here to learn where to connect, while the maps and the log line repeat the 0 that was
// passed in.
void tst_Corvane::serverPortIsTheBoundOneForPortZero()
{
    QFETCH(int, access);
    QFETCH(QString, address);
    if (address == QLatin1String("::1") && !ipv6LoopbackAvailable())
        QSKIP("IPv6 loopback is not available");
    Host host;
    host.object->OpenServer(address, 0);
    // The map and the log line keep the port as given.
    QCOMPARE(host.trace.events(),
             QStringList({ "map: server is Open success ",
                           "debug: Server started. Listening to port  0" }));
    QCOMPARE(mapMismatch(host.trace.maps().at(0), serverMapEntries(address, 0, kOpened)),
             QString());
    const int bound = access == Member ? host.corvane()->serverPort()
                                       : host.object->property("serverPort").toInt();
    QVERIFY(bound > 0 && bound <= 65535);
    QCOMPARE(propertiesOf(host.object, access),
             QStringLiteral("listening=true address=%1 port=%2 clients=0 keys=()")
                     .arg(address)
                     .arg(bound));
    QTcpSocket client;
    const QVariantMap map = host.connectClient(client, quint16(bound), QHostAddress(address));
    QVERIFY2(!map.isEmpty(), "no client reached the bound port");
    QCOMPARE(client.peerPort(), quint16(bound));

    host.trace.clear();
    host.object->CloseServer();
    // The close map reports the request and not the bound port, so it matches the open map of the
    // same start.
    QCOMPARE(mapMismatch(host.trace.maps().constLast(), serverMapEntries(address, 0, kClosed)),
             QString());
    QCOMPARE(propertiesOf(host.object, access), notListening());
}

void tst_Corvane::closeClientDropsOneClient_data()
{
    addAccessRows();
}

void tst_Corvane::closeClientDropsOneClient()
{
    QFETCH(int, access);
    Host host;
    const quint16 port = host.open();
    QVERIFY(port);
    QTcpSocket a, b;
    const QString keyA = keyOf(host.connectClient(a, port));
    const QString keyB = keyOf(host.connectClient(b, port));
    const QStringList accepted = host.trace.lines("debug").filter(" connecting ...");
    QCOMPARE(accepted.size(), 2);
    // A log line such as "21  connecting ..." starts with the descriptor, so the part before the
    // first blank is the number. The first accepted line belongs to a, because b connected only
    // after a had been reported.
    const QString descriptorA = accepted.at(0).section(QLatin1Char(' '), 0, 0);
    host.trace.clear();

    // Dropped as CloseServer() drops each client, reported before closeClient() returns.
    QVERIFY(closeClientBy(host.object, access, keyA));
    // The list is compared right after the call, with no event loop in between, which shows that
    // the drop is reported synchronously. The Disconnected line is logged once before the map and
    // once after it.
    QCOMPARE(host.trace.events(),
             QStringList({ QStringLiteral("debug: %1  Disconnected").arg(descriptorA),
                           "map: client Disconnect",
                           QStringLiteral("debug: %1  Disconnected").arg(descriptorA) }));
    QCOMPARE(mapMismatch(host.trace.maps().at(0),
                         clientMapEntries("127.0.0.1", a.localPort(), "Disconnect")),
             QString());
    QCOMPARE(propertiesOf(host.object, access),
             QStringLiteral("listening=true address=127.0.0.1 port=%1 clients=1 keys=(%2)")
                     .arg(port)
                     .arg(keyB));
    // The comma expression lets the socket work for up to 10 ms and then yields its state, and the
    // macro evaluates it again on each try. This way the client notices that the server has closed
    // the connection.
    QTRY_COMPARE_WITH_TIMEOUT((a.waitForReadyRead(10), a.state()),
                              QAbstractSocket::UnconnectedState, 10000);

    // Once gone, and for keys that never were, nothing happens.
    host.trace.clear();
    QVERIFY(!closeClientBy(host.object, access, keyA));
    QVERIFY(!closeClientBy(host.object, access, QStringLiteral("127.0.0.1-1")));
    QVERIFY(!closeClientBy(host.object, access, QString()));
    // A trailing blank makes it another key: the match is exact, as it is for sendDatas(), so b
    // must stay connected.
    QVERIFY(!closeClientBy(host.object, access, keyB + QLatin1Char(' ')));
    QCOMPARE(host.trace.events(), QStringList());

    // The other client is still served, and the close reports it alone.
    host.object->sendDatas(kMarker);
    QByteArray before;
    QVERIFY(receiveUntilMarker(b, kMarker, &before));
    QCOMPARE(before, QByteArray());
    host.object->CloseServer();
    QCOMPARE(host.trace.libraryEvents().filter("map: "),
             QStringList({ "map: client Disconnect", "map: server close listen " }));
    QCOMPARE(keyOf(host.trace.maps().at(0)), keyB);
}

// Where closeClientFromEachReceiver calls closeClient().
enum Receiver {
    OwnConnect,
    OtherDisconnect,
    // CloseServer() is in the middle of dropping the clients when the receiver closes the one that
    // is still left, so the drop of one client happens inside the drop of another.
    DisconnectDuringClose,
    OwnUnkeyedBlock,
    OwnKeyedBlock,
    OwnBlockCallback,
    Warning
};

void tst_Corvane::closeClientFromEachReceiver_data()
{
    QTest::addColumn<int>("receiver");
    QTest::newRow("its own connect map") << int(OwnConnect);
    QTest::newRow("another client's Disconnect map") << int(OtherDisconnect);
    QTest::newRow("the other client's Disconnect map in CloseServer") << int(DisconnectDuringClose);
    QTest::newRow("its own block, RecvDatas(QByteArray)") << int(OwnUnkeyedBlock);
    QTest::newRow("its own block, RecvDatas(QString, QByteArray)") << int(OwnKeyedBlock);
    QTest::newRow("its own block, the regFunc callback") << int(OwnBlockCallback);
    QTest::newRow("a SignalWarning") << int(Warning);
}

// A host may call closeClient() from within any of these reports. In each case the call must
// succeed, the target must be disconnected, both clients must be reported gone once and the
// session threads must end.
void tst_Corvane::closeClientFromEachReceiver()
{
    QFETCH(int, receiver);
    const int threadsBefore = threadCount();
    Host host;
    Corvane *corvane = host.corvane();
    const quint16 port = host.open();
    QVERIFY(port);

    // Armed once: the receiver drops the target client, the one it is told of or the other.
    QString target, other;
    bool armed = false;
    int calls = 0;
    bool closed = false;
    QObject receiverContext; // goes before the state above does
    const auto forgetCallback = qScopeGuard([] { g_insideCallback = nullptr; });
    const auto closeTarget = [&](const QString &key) {
        if (!armed)
            return;
        // Cleared before closeClient(), because that call reports a Disconnect map at once and so
        // enters onMap again. Left set, the receiver would start a second drop from inside the
        // first.
        armed = false;
        ++calls;
        closed = corvane->closeClient(key);
    };
    const auto onMap = [&](const QVariantMap &map) {
        const QString state = map.value("client_state").toString();
        // The key is taken from the map because the target variable is still empty: it is assigned
        // only after connectClient() returns, which is later than this report.
        if (receiver == OwnConnect && state == "connect")
            closeTarget(keyOf(map));
        else if (receiver == OtherDisconnect && state == "Disconnect" && keyOf(map) == other)
            closeTarget(target);
        else if (receiver == DisconnectDuringClose && state == "Disconnect")
            closeTarget(keyOf(map) == target ? other : target);
    };
    QObject::connect(host.object, &ICorvane::SignalConnect, &receiverContext, onMap);
    QObject::connect(host.object, qOverload<QByteArray>(&ICorvane::RecvDatas), &receiverContext,
                     [&] {
                         if (receiver == OwnUnkeyedBlock)
                             closeTarget(target);
                     });
    QObject::connect(host.object, qOverload<QString, QByteArray>(&ICorvane::RecvDatas),
                     &receiverContext, [&](const QString &key) {
                         if (receiver == OwnKeyedBlock)
                             closeTarget(key);
                     });
    QObject::connect(host.object, &ICorvane::SignalWarning, &receiverContext, [&] {
        if (receiver == Warning)
            closeTarget(target);
    });
    // Set in each row, but it runs only in the row that registers the callback below. It refers to
    // local variables, so the scope guard above empties it on every way out of the test, a failed
    // check included.
    g_insideCallback = [&] { closeTarget(target); };
    if (receiver == OwnBlockCallback)
        QVERIFY(host.object->regFunc(&callbackCallingHost));

    QTcpSocket targetClient, otherClient;
    // For the connect row the receiver has to be ready before the first client arrives. In the
    // other rows it stays unarmed while the clients connect, so that setting up cannot trigger it.
    armed = receiver == OwnConnect;
    target = keyOf(host.connectClient(targetClient, port));
    other = keyOf(host.connectClient(otherClient, port));
    QVERIFY(!target.isEmpty() && !other.isEmpty());
    armed = true;
    switch (receiver) {
    case OwnConnect:
        // The drop has already happened during the connection, so the arming just above is taken
        // back; the later Disconnect maps must not cause another one.
        armed = false;
        break;
    case OtherDisconnect:
        otherClient.disconnectFromHost();
        break;
    case DisconnectDuringClose:
        host.object->CloseServer();
        break;
    case OwnUnkeyedBlock:
    case OwnKeyedBlock:
    case OwnBlockCallback:
        targetClient.write("last words");
        break;
    case Warning:
        // A host name is refused, which produces the SignalWarning this row needs while the server
        // keeps listening and both clients stay connected.
        host.object->OpenServer("localhost", port);
        break;
    }
    QTRY_COMPARE_WITH_TIMEOUT(calls, 1, 10000);
    QVERIFY(closed);
    QTRY_COMPARE_WITH_TIMEOUT((targetClient.waitForReadyRead(10), targetClient.state()),
                              QAbstractSocket::UnconnectedState, 10000);
    if (receiver == OwnUnkeyedBlock || receiver == OwnKeyedBlock || receiver == OwnBlockCallback) {
        // The block that led to the drop still comes with its key.
        QCOMPARE(host.pairingMismatch(), QString());
        QCOMPARE(host.receivedByKey().value(target), QByteArray("last words"));
    }
    // In the two rows left out, the other client has gone as well, by its own disconnect or by the
    // close. In the remaining rows it must still be listed, and alone.
    if (receiver != DisconnectDuringClose && receiver != OtherDisconnect)
        QCOMPARE(corvane->clientKeys(), QStringList(other));

    host.object->CloseServer();
    // The maps are counted only after deletion, so a client reported a second time by the close or
    // by the destructor would show as an extra entry in the list below.
    delete host.object;
    host.object = nullptr;
    // Each client reported gone exactly once, whichever way it went.
    QStringList gone;
    for (const QVariantMap &map : host.trace.clientMaps("Disconnect"))
        gone << keyOf(map);
    std::sort(gone.begin(), gone.end());
    QStringList both{ target, other };
    std::sort(both.begin(), both.end());
    QCOMPARE(gone, both);
    // Every session thread ends, that of a session dropped before its thread was started too
    // (a thread of an earlier test may still have been ending when the count was taken).
    QTRY_VERIFY_WITH_TIMEOUT(threadCount() <= threadsBefore, 10000);
}

void tst_Corvane::pendingBytesOfAClientThatDoesNotRead_data()
{
    addAccessRows();
}

// Shows that pendingBytes() counts what the system has not yet taken for one client, that a client
// which does not read leaves the others unaffected and that the count returns to 0 once it reads.
void tst_Corvane::pendingBytesOfAClientThatDoesNotRead()
{
    QFETCH(int, access);
    Host host;
    const quint16 port = host.open();
    QVERIFY(port);

    // A client with a small receive buffer that reads nothing until told to.
    const int stalled = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    QVERIFY(stalled >= 0);
    // Set before connect() so that it is in force from the handshake on. A small buffer keeps the
    // amount the system can absorb low, which leaves a remainder waiting in the server.
    const int small = 4096;
    ::setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const int before = host.trace.maps().size();
    sockaddr_in to = raw::loopback(port);
    QVERIFY(::connect(stalled, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0);
    // The system completes the connection before the server has accepted it, so connect()
    // returning is not enough. The new map is then found at the index that was the size before.
    QVERIFY(QTest::qWaitFor([&] { return host.trace.maps().size() > before; }, 10000));
    const QString stalledKey = keyOf(host.trace.maps().at(before));
    QCOMPARE(stalledKey, QStringLiteral("127.0.0.1-%1").arg(raw::localPort(stalled)));
    QTcpSocket reader;
    const QString readerKey = keyOf(host.connectClient(reader, port));
    QCOMPARE(pendingBytesBy(host.object, access, stalledKey), 0);

    // Handed over, nothing is written before the event loop runs (an I/O thread may start
    // at once); then the system takes what fits and the rest waits.
    const QByteArray bytes = patternBytes(16 << 20);
    host.object->sendDatas(stalledKey, bytes);
    const qint64 handedOver = pendingBytesBy(host.object, access, stalledKey);
    if (usesIoThreads())
        QVERIFY2(handedOver > 0 && handedOver <= bytes.size(),
                 qPrintable(QString::number(handedOver)));
    else
        QCOMPARE(handedOver, qint64(bytes.size()));
    // Falling below the full size shows that writing has begun; the check after the pause shows
    // that it has stopped short of the end because the client does not read.
    QTRY_VERIFY_WITH_TIMEOUT(pendingBytesBy(host.object, access, stalledKey) < bytes.size(), 10000);
    QTest::qWait(100); // the client still reads nothing: the rest stays
    QVERIFY(pendingBytesBy(host.object, access, stalledKey) > 0);

    // Another client is not held up.
    host.object->sendDatas(readerKey, kMarker);
    const qint64 markerPending = pendingBytesBy(host.object, access, readerKey);
    if (usesIoThreads())
        QVERIFY2(markerPending >= 0 && markerPending <= kMarker.size(),
                 qPrintable(QString::number(markerPending)));
    else
        QCOMPARE(markerPending, qint64(kMarker.size()));
    QByteArray nothing;
    QVERIFY(receiveUntilMarker(reader, kMarker, &nothing));
    // An I/O thread counts the bytes as passed on just after the system has them.
    QTRY_COMPARE_WITH_TIMEOUT(pendingBytesBy(host.object, access, readerKey), 0, 10000);
    QCOMPARE(pendingBytesBy(host.object, access, QStringLiteral("127.0.0.1-1")), -1);
    QCOMPARE(pendingBytesBy(host.object, access, QString()), -1);

    // Once the client reads, everything arrives and nothing is left waiting.
    QByteArray received;
    // The condition itself does the reading. Between its calls qWaitFor() runs the event loop,
    // which lets the server write more into the space that has just been freed.
    QVERIFY(QTest::qWaitFor(
            [&] {
                received += raw::takeAvailable(stalled);
                return received.size() >= bytes.size();
            },
            30000));
    QVERIFY(received == bytes);
    QTRY_COMPARE_WITH_TIMEOUT(pendingBytesBy(host.object, access, stalledKey), 0, 10000);

    ::close(stalled);
    QVERIFY(QTest::qWaitFor([&] { return !host.trace.clientMaps("Disconnect").isEmpty(); }, 10000));
    // Once the client is gone its key is unknown, so the answer is -1 and no longer 0, which means
    // connected with nothing waiting.
    QCOMPARE(pendingBytesBy(host.object, access, stalledKey), -1);
}

// Both ends of the range, the nearest values outside it and one far outside. Two rows go through
// setProperty(), so the limit is checked on that route with an accepted and with a refused value.
void tst_Corvane::ioSpinMicrosecondsRange_data()
{
    QTest::addColumn<int>("microseconds");
    QTest::addColumn<bool>("viaProperty");
    QTest::addColumn<bool>("taken");
    QTest::newRow("0") << 0 << false << true;
    QTest::newRow("1") << 1 << false << true;
    QTest::newRow("1000 through the property") << 1000 << true << true;
    QTest::newRow("-1") << -1 << false << false;
    QTest::newRow("1001") << 1001 << false << false;
    QTest::newRow("100000 through the property") << 100000 << true << false;
}

// 100 by default; 0 to 1000 is taken and notified once, anything else refused with a warning
// (logged and emitted alike) and the value before stays.
void tst_Corvane::ioSpinMicrosecondsRange()
{
    QFETCH(int, microseconds);
    QFETCH(bool, viaProperty);
    QFETCH(bool, taken);
    Host host;
    Corvane *object = host.corvane();
    QCOMPARE(object->ioSpinMicroseconds(), 100);
    // A starting value that is neither the default nor used in a row, so a refused call that fell
    // back to the default of 100 would be noticed. It is set before the spy and the clearing of
    // the trace, so its own notification is not counted.
    object->setIoSpinMicroseconds(7);
    QSignalSpy changed(object, &Corvane::ioSpinMicrosecondsChanged);
    host.trace.clear();

    if (viaProperty)
        object->setProperty("ioSpinMicroseconds", microseconds);
    else
        object->setIoSpinMicroseconds(microseconds);
    // The same value again changes nothing and notifies nothing.
    object->setIoSpinMicroseconds(object->ioSpinMicroseconds());

    if (taken) {
        QCOMPARE(object->ioSpinMicroseconds(), microseconds);
        QCOMPARE(object->property("ioSpinMicroseconds"), QVariant(microseconds));
        // One notification for the new value: the repeated set of the same value must not add a
        // second.
        QCOMPARE(changed.size(), 1);
        QCOMPARE(changed.at(0).at(0), QVariant(microseconds));
        QCOMPARE(host.trace.events(), QStringList());
        return;
    }
    QCOMPARE(object->ioSpinMicroseconds(), 7);
    QCOMPARE(changed.size(), 0);
    // The refused number appears in the text, so for 1001 it reads "1001 is not between 0 and
    // 1000" inside the quotation marks. The same line must be logged first and then emitted.
    const QString line =
            QStringLiteral("Could not set the I/O threads' spin. Error:  \"%1 is not between 0 "
                           "and 1000\"")
                    .arg(microseconds);
    QCOMPARE(host.trace.events(),
             QStringList({ QStringLiteral("warning: ") + line,
                           QStringLiteral("SignalWarning: ") + line }));
}

// Runs the tests under a QCoreApplication, which supplies the event loop that the sockets and
// queued calls need without requiring a display. The include after it brings in moc's code for the
// Q_OBJECT classes defined in this source file, which would not link without it.
QTEST_GUILESS_MAIN(tst_Corvane)
#include "tst_corvane.moc"
