// The typed events and figures as a host uses them: clientConnected/clientDisconnected and
// the notifying properties in their order beside the status maps, clientInfo(), statistics,
// maxClientsPerAddress, the library's logging categories and TLS renewed while listening;
// through C++ members and through the meta-object of an ICorvane *, on real loopback sockets.

#include "corvane.h"
#include "iomode.h"
#include "testcertificates.h"
#include "testsupport.h"

#include <QtCore/QDateTime>
#include <QtCore/QLoggingCategory>
#include <QtCore/QMetaProperty>
#include <QtCore/QScopeGuard>
#include <QtNetwork/QSslCipher>
#include <QtNetwork/QSslKey>
#include <QtNetwork/QSslSocket>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QtTest>

#include <memory>
#include <vector>

namespace {

// How the members are reached: as C++ members of Corvane (function-pointer connects), or
// through the meta-object of an ICorvane * (SIGNAL() strings, property(), invokeMethod()).
enum Access { Member, MetaObject };

// The column is an int, so the rows cast the enum value and QFETCH reads it back as int. It is
// added wherever this is called, so a row has to give its values in that same order.
void addAccessColumn()
{
    QTest::addColumn<int>("access");
}

QString warningLine(const char *literal, const QString &text)
{
    // Rebuilds the text of a warning that is made of a literal and a quoted value. The literals
    // end in a space and the pattern adds another, so "Dropped an idle client: " with key K gives
    // two spaces before the quoted K.
    return QStringLiteral("%1 \"%2\"").arg(QLatin1String(literal), text);
}

QString rawKey(int fd)
{
    // Asks the open descriptor for its port, so it has to be called before the socket is closed or
    // reset.
    return QStringLiteral("127.0.0.1-%1").arg(raw::localPort(fd));
}

QVariantMap clientInfoOf(ICorvane *object, int access, const QString &key)
{
    if (access == Member)
        return qobject_cast<Corvane *>(object)->clientInfo(key);
    QVariantMap info;
    // Finds the method by its name and argument types at run time. An empty map is a valid answer
    // for an unknown client, so a failed call is marked with an entry of its own and cannot be
    // taken for one.
    if (!QMetaObject::invokeMethod(object, "clientInfo", Q_RETURN_ARG(QVariantMap, info),
                                   Q_ARG(QString, key)))
        info.insert(QStringLiteral("invokeMethod"), QStringLiteral("failed"));
    return info;
}

QVariantMap statisticsOf(ICorvane *object, int access)
{
    if (access == Member)
        return qobject_cast<Corvane *>(object)->statistics();
    // Through the meta-object the statistics are read as a property, not called as a method.
    return object->property("statistics").toMap();
}

// The statistics as one line in a fixed order, so that a mismatch shows every figure.
QString figures(const QVariantMap &statistics)
{
    // A name that is missing from the map shows as "name=" with nothing behind it, so it fails the
    // comparison visibly.
    QStringList parts;
    for (const char *name : { "clients", "peak_clients", "accepted", "refused", "dropped",
                              "bytes_received", "bytes_sent" })
        parts << QStringLiteral("%1=%2").arg(QLatin1String(name),
                                             statistics.value(QLatin1String(name)).toString());
    // Seven names are listed above. With more or fewer entries in the map the full list of keys is
    // appended, so an added figure breaks the tests until it is listed here too.
    if (statistics.size() != 7)
        parts << QStringLiteral("keys=(%1)").arg(statistics.keys().join(QLatin1Char(',')));
    return parts.join(QLatin1Char(' '));
}

// Every report of the object in one list, in the order they came: the status maps
// ("map: client connect <key>"), the warnings, the typed signals, each notify signal with the
// property's value read inside its receiver.
class Recorder : public QObject
{
    Q_OBJECT
public:
    // Tests compare this list as a whole, so a report that is missing, doubled or out of place
    // makes them fail. Some clear it between two steps.
    QStringList events;

    Recorder(ICorvane *object, int access) : m_object(object), m_access(access)
    {
        // Function-pointer connects are checked by the compiler, so this branch leaves m_connected
        // at its initial true. The other branch looks the signals up by text at run time and has
        // to collect the results.
        if (access == Member) {
            auto *corvane = qobject_cast<Corvane *>(object);
            connect(corvane, &ICorvane::SignalConnect, this, &Recorder::onMap);
            connect(corvane, &ICorvane::SignalWarning, this, &Recorder::onWarning);
            connect(corvane, &Corvane::clientConnected, this, &Recorder::onConnected);
            connect(corvane, &Corvane::clientDisconnected, this, &Recorder::onDisconnected);
            connect(corvane, &Corvane::listeningChanged, this, &Recorder::onListening);
            connect(corvane, &Corvane::clientCountChanged, this, &Recorder::onCount);
            connect(corvane, &Corvane::clientKeysChanged, this, &Recorder::onKeys);
            return;
        }
        // One failed connect makes the whole chain false. Tests check isConnected() first, so a
        // renamed signal shows up there and not as a puzzling gap in the events.
        m_connected =
                connect(object, SIGNAL(SignalConnect(QVariantMap)), this, SLOT(onMap(QVariantMap)))
                && connect(object, SIGNAL(SignalWarning(QString)), this, SLOT(onWarning(QString)))
                && connect(object, SIGNAL(clientConnected(QString)), this,
                           SLOT(onConnected(QString)))
                && connect(object, SIGNAL(clientDisconnected(QString, QString)), this,
                           SLOT(onDisconnected(QString, QString)))
                && connect(object, SIGNAL(listeningChanged(bool)), this, SLOT(onListening(bool)))
                && connect(object, SIGNAL(clientCountChanged(int)), this, SLOT(onCount(int)))
                && connect(object, SIGNAL(clientKeysChanged()), this, SLOT(onKeys()));
    }
    bool isConnected() const { return m_connected; }
    int count(const QString &prefix) const
    {
        // Counts by prefix, so a test can wait for a kind of event without knowing the key or the
        // values behind it.
        int n = 0;
        for (const QString &event : events)
            n += event.startsWith(prefix) ? 1 : 0;
        return n;
    }
    void forget() { m_object = nullptr; }

private slots:
    void onMap(const QVariantMap &map)
    {
        // Server maps are written with their state alone, client maps with state and key.
        // kStarted, kStopped, arrival() and departure() spell the same texts.
        const bool server = map.value(QStringLiteral("type")) == QLatin1String("server");
        if (server)
            events << QStringLiteral("map: server ")
                            + map.value(QStringLiteral("server_state")).toString();
        else
            events << QStringLiteral("map: client %1 %2")
                              .arg(map.value(QStringLiteral("client_state")).toString(),
                                   keyOf(map));
    }
    void onWarning(const QString &text) { events << QStringLiteral("warning: ") + text; }
    void onConnected(const QString &key) { events << QStringLiteral("clientConnected ") + key; }
    void onDisconnected(const QString &key, const QString &reason)
    {
        events << QStringLiteral("clientDisconnected %1 %2").arg(key, reason);
    }
    void onListening(bool listening)
    {
        // Reads the property inside the receiver and writes it next to the signal's argument. The
        // two agree only if the new value is in place before the signal goes out. When the object
        // is deleted this runs during the deletion, so the object is still read then.
        const bool now = m_access == Member ? qobject_cast<Corvane *>(m_object)->isListening()
                                            : m_object->property("listening").toBool();
        events << QStringLiteral("listeningChanged %1 listening=%2")
                          .arg(QLatin1String(listening ? "true" : "false"),
                               QLatin1String(now ? "true" : "false"));
    }
    void onCount(int count)
    {
        const int now = m_access == Member ? qobject_cast<Corvane *>(m_object)->clientCount()
                                           : m_object->property("clientCount").toInt();
        // Both numbers are kept, so "clientCountChanged 1 clientCount=0" would show a signal sent
        // ahead of its value.
        events << QStringLiteral("clientCountChanged %1 clientCount=%2").arg(count).arg(now);
    }
    void onKeys()
    {
        // The signal has no argument, so the list is read from the object alone.
        const QStringList now = m_access == Member
                ? qobject_cast<Corvane *>(m_object)->clientKeys()
                : m_object->property("clientKeys").toStringList();
        events << QStringLiteral("clientKeysChanged clientKeys=(%1)").arg(now.join(' '));
    }

private:
    // Not owned. The recorder reads from it when a signal arrives, so the object has to be alive
    // at that moment.
    ICorvane *m_object;
    const int m_access;
    bool m_connected = true;
};

// What the object reports for one client's arrival and for its end.
QStringList arrival(const QString &key, int countAfter, const QStringList &keysAfter)
{
    // The number stands twice in the pattern and one argument fills both places: 2 gives
    // "clientCountChanged 2 clientCount=2". The four entries are in the order the object reports
    // them, and clientKeysChanged is the last.
    return { QStringLiteral("map: client connect ") + key, QStringLiteral("clientConnected ") + key,
             QStringLiteral("clientCountChanged %1 clientCount=%1").arg(countAfter),
             QStringLiteral("clientKeysChanged clientKeys=(%1)").arg(keysAfter.join(' ')) };
}

QStringList departure(const QString &key, const QString &reason, int countAfter,
                      const QStringList &keysAfter)
{
    // Mirrors arrival(): map, typed signal, count, keys. The count and the list are those that
    // remain after the client is gone.
    return { QStringLiteral("map: client Disconnect ") + key,
             QStringLiteral("clientDisconnected %1 %2").arg(key, reason),
             QStringLiteral("clientCountChanged %1 clientCount=%1").arg(countAfter),
             QStringLiteral("clientKeysChanged clientKeys=(%1)").arg(keysAfter.join(' ')) };
}

// The state text ends in a space, which belongs to the value the map carries.
const QStringList kStarted = { QStringLiteral("map: server is Open success "),
                               QStringLiteral("listeningChanged true listening=true") };
// The first entry alone is what CloseServer() reports when the server was not listening; together
// they are the reports of a real stop.
const QStringList kStopped = { QStringLiteral("map: server close listen "),
                               QStringLiteral("listeningChanged false listening=false") };

// How a client's connection ends in the reasons table.
enum class Ending {
    ClientCloses,
    ClientResets,
    ResetMetBySend,
    CloseClient,
    CloseServer,
    Deletion,
    WriteLimit,
    IdleTimeout
};

// A QML-like binding: reads the property inside the receiver of its notify signal, connected
// through the meta-object, and keeps every value it saw.
class Binding : public QObject
{
    Q_OBJECT
public:
    QVariantList values;

    Binding(QObject *object, const char *name) : m_object(object)
    {
        // An unknown name gives index -1 and an invalid property, which has no notify signal. The
        // connect is then not tried and isConnected() stays false.
        const QMetaObject *meta = object->metaObject();
        m_property = meta->property(meta->indexOfProperty(name));
        const int slot = metaObject()->indexOfSlot("update()");
        // Connects by index, so one class can follow whatever property it is given. The slot takes
        // no arguments and so fits notify signals with and without one.
        m_connected = m_property.hasNotifySignal()
                && QMetaObject::connect(object, m_property.notifySignalIndex(), this, slot);
    }
    bool isConnected() const { return m_connected; }

private slots:
    // The value comes from the property and not from the signal, so what is stored is what a
    // binding would see at that moment.
    void update() { values << m_property.read(m_object); }

private:
    QObject *m_object;
    QMetaProperty m_property;
    bool m_connected = false;
};

// A client that names itself with a PROXY header (v1) once connected.
bool connectProxied(QTcpSocket &socket, quint16 port, const QString &address, int clientPort)
{
    // Uses the blocking calls of the socket, so it returns without running the event loop. The
    // caller still has to wait for the server to take the connection.
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(10000))
        return false;
    // A colon marks an IPv6 address, which needs the TCP6 form and an IPv6 destination in the
    // header.
    const bool six = address.contains(QLatin1Char(':'));
    const QString header = QStringLiteral("PROXY %1 %2 %3 %4 %5\r\n")
                                   .arg(QLatin1String(six ? "TCP6" : "TCP4"), address,
                                        QLatin1String(six ? "::1" : "127.0.0.1"))
                                   .arg(clientPort)
                                   .arg(port);
    socket.write(header.toLatin1());
    // Hands the header to the system before returning, so it goes out even if the caller does not
    // run events for this socket next.
    return socket.waitForBytesWritten(10000);
}

// One captured log line: its category, level and text.
struct LogLine
{
    QString category;
    QtMsgType type;
    QString text;
};

// The message handler is a plain function and cannot carry state, so the list it writes to is
// reached through this pointer. Null means that lines are dropped.
QList<LogLine> *s_captured = nullptr;

void captureLine(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    // The category is copied into a string, because the context it comes from belongs to the
    // logging call.
    if (s_captured)
        s_captured->append({ QString::fromLatin1(context.category), type, text });
}

QString levelName(QtMsgType type)
{
    // The words are those that appear in the expected lines and in the levels column of
    // libraryLogsInItsOwnCategories().
    switch (type) {
    case QtDebugMsg:
        return QStringLiteral("debug");
    case QtInfoMsg:
        return QStringLiteral("info");
    case QtWarningMsg:
        return QStringLiteral("warning");
    case QtCriticalMsg:
        return QStringLiteral("critical");
    case QtFatalMsg:
        return QStringLiteral("fatal");
    }
    return QString();
}

} // namespace

// Lets the enum be the type of a test data column and be fetched with QFETCH. It stands outside
// the namespace because it specialises a Qt template, and before the tests that use it.
Q_DECLARE_METATYPE(Ending)

class tst_Events : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();

    // Typed signals and notify order
    void eachEndHasItsReason_data();
    void eachEndHasItsReason();
    void listeningNotifiesRealChangesOnly_data();
    void listeningNotifiesRealChangesOnly();
    void bindingsFollowEveryChange();
    void addressAndPortNotifyWithListening_data();
    void addressAndPortNotifyWithListening();

    // Figures
    void clientInfoOfAPlainClient_data();
    void clientInfoOfAPlainClient();
    void clientInfoOfATlsClient_data();
    void clientInfoOfATlsClient();
    void statisticsCountAScriptedRun_data();
    void statisticsCountAScriptedRun();

    // Limits, logging, TLS
    void maxClientsPerAddress_data();
    void maxClientsPerAddress();
    void libraryLogsInItsOwnCategories_data();
    void libraryLogsInItsOwnCategories();
    void tlsRenewedWhileListening();

private:
    TestCertificates m_certificates;
    // False when there is no openssl command or the certificates could not be made; the TLS tests
    // check it before they start.
    bool m_haveCertificates = false;
};

void tst_Events::initTestCase()
{
    // Without the openssl command only the TLS cases are skipped.
    if (!TestCertificates::opensslProgram().isEmpty())
        m_haveCertificates = m_certificates.make();
}

// Eight endings, each reached through both kinds of access, give sixteen rows. The reason column
// holds the exact text the typed signal must carry.
void tst_Events::eachEndHasItsReason_data()
{
    QTest::addColumn<Ending>("ending");
    QTest::addColumn<QString>("reason");
    addAccessColumn();
    const struct
    {
        const char *name;
        Ending ending;
        const char *reason;
    } rows[] = {
        { "client closes in order", Ending::ClientCloses, "client closed" },
        { "client resets", Ending::ClientResets, "client error" },
        { "client resets, a send meets it first", Ending::ResetMetBySend, "client error" },
        { "closeClient", Ending::CloseClient, "host closed" },
        { "CloseServer", Ending::CloseServer, "server closed" },
        { "object deleted", Ending::Deletion, "server closed" },
        { "write limit", Ending::WriteLimit, "write limit" },
        { "idle timeout", Ending::IdleTimeout, "idle timeout" },
    };
    for (const auto &row : rows) {
        QTest::addRow("%s, C++", row.name) << row.ending << row.reason << int(Member);
        QTest::addRow("%s, meta-object", row.name) << row.ending << row.reason << int(MetaObject);
    }
}

// Brings one client in, ends it in the way the row says, and compares the complete list of events
// from the start of the server to its stop. A second report for the same ending would therefore
// fail the test.
void tst_Events::eachEndHasItsReason()
{
    QFETCH(Ending, ending);
    QFETCH(QString, reason);
    QFETCH(int, access);
    Host host;
    // Declared after the host and so destroyed before it: what the host reports while it is taken
    // down at the end is not recorded.
    Recorder recorder(host.object, access);
    QVERIFY(recorder.isConnected());
    // Set before the client connects. The limit is 65536 bytes, which the single word sent to the
    // reset client stays far below, and the 8 MiB block exceeds.
    if (ending == Ending::WriteLimit || ending == Ending::ResetMetBySend)
        QVERIFY(host.object->setProperty("writeLimit", 64 * 1024));
    const quint16 port = host.open();
    QVERIFY(port);

    int fd = ending == Ending::WriteLimit ? raw::stalledClient(port) : raw::connectTo(port);
    QVERIFY(fd >= 0);
    // Holds the descriptor by reference. The cases that reset the connection put -1 into it, so
    // the guard does not close a number that may belong to another file by then.
    const auto closeFd = qScopeGuard([&fd] {
        if (fd >= 0)
            ::close(fd);
    });
    // Taken while the socket is open, as some of the endings below close it.
    const QString key = rawKey(fd);
    // clientKeysChanged is the last of the four reports of an arrival, so after this the arrival
    // is complete in the list.
    QTRY_COMPARE_WITH_TIMEOUT(recorder.count(QStringLiteral("clientKeysChanged")), 1, 10000);

    QStringList expected = kStarted + arrival(key, 1, { key });
    // Built for no remaining clients. The write limit and the idle timeout put their warning in
    // front of it further down.
    QStringList end = departure(key, reason, 0, {});
    bool stopped = false;
    switch (ending) {
    // Closes just the client's write side. The descriptor stays open, so the test can check later
    // that the server has closed as well.
    case Ending::ClientCloses:
        ::shutdown(fd, SHUT_WR);
        break;
    case Ending::ClientResets:
        // The descriptor is replaced by -1 in the same step in which it is handed over, so neither
        // the guard nor the later check uses it again.
        raw::resetClose(std::exchange(fd, -1));
        break;
    case Ending::ResetMetBySend:
        // With a write limit the send is pushed to the socket at once, before the socket's
        // read side has been told of the reset.
        raw::resetClose(std::exchange(fd, -1));
        host.object->sendDatas(key, QByteArray("late"));
        break;
    case Ending::CloseClient:
        QVERIFY(qobject_cast<Corvane *>(host.object)->closeClient(key));
        break;
    case Ending::CloseServer:
        // The server stops as part of this ending, so its stop reports follow the client's, and
        // the extra CloseServer() at the end has less to report.
        host.object->CloseServer();
        stopped = true;
        break;
    case Ending::Deletion:
        // The host's pointer is null before the deletion starts, so nothing in the test can reach
        // the half-deleted object through it. The recorder has its own pointer and goes on reading
        // during the deletion.
        CorvaneDelete(std::exchange(host.object, nullptr));
        stopped = true;
        break;
    case Ending::WriteLimit:
        // 8 << 20 is 8388608 bytes, far more than the limit of 65536. The warning is expected
        // ahead of the reports of the departure.
        host.object->sendDatas(key, QByteArray(8 << 20, 'w'));
        end.prepend(QStringLiteral("warning: ")
                    + warningLine("Dropped a client over the write limit: ", key));
        break;
    case Ending::IdleTimeout:
        // Set while the client is already connected and silent, so the timeout has to apply to
        // existing connections as well.
        QVERIFY(host.object->setProperty("idleTimeout", 200));
        end.prepend(QStringLiteral("warning: ") + warningLine("Dropped an idle client: ", key));
        break;
    }
    // In the two cases that stop the server or delete the object, the stop reports come after the
    // client's departure.
    expected += end;
    if (stopped)
        expected += kStopped;
    QTRY_COMPARE_WITH_TIMEOUT(recorder.count(QStringLiteral("clientDisconnected")), 1, 10000);
    // Nothing more comes for it, not even once its socket has ended on both sides; a stop
    // now reports the server only, and listeningChanged only if it was still listening.
    if (fd >= 0)
        QTRY_VERIFY_WITH_TIMEOUT(raw::peerEnded(fd), 10000);
    QTest::qWait(50);
    // Null after the deletion case, which has nothing left to close. If the server was stopped
    // already, closing again gives just the server's map, because listening does not change a
    // second time.
    if (host.object) {
        host.object->CloseServer();
        expected += stopped ? QStringList(kStopped.first()) : kStopped;
    }
    // One comparison for the whole run: it covers the order, the values read inside the receivers,
    // and that nothing came twice.
    QCOMPARE(recorder.events, expected);
}

void tst_Events::listeningNotifiesRealChangesOnly_data()
{
    addAccessColumn();
    QTest::newRow("C++") << int(Member);
    QTest::newRow("meta-object") << int(MetaObject);
}

// listeningChanged may come only when the value really changes. The test mixes successful starts
// and stops with calls that change nothing, and empties the list after each step to look at one
// call at a time.
void tst_Events::listeningNotifiesRealChangesOnly()
{
    QFETCH(int, access);
    Host host;
    Recorder recorder(host.object, access);
    QVERIFY(recorder.isConnected());
    // A port number is chosen beforehand because the test calls OpenServer() itself, several times
    // with the same port.
    const quint16 port = freePort();
    QVERIFY(port);

    // Closing while not listening: the map, no change.
    host.object->CloseServer();
    // CloseServer() sends its map even when there was nothing to close, but no listeningChanged.
    QCOMPARE(recorder.events, QStringList("map: server close listen "));
    recorder.events.clear();

    // A failed start: its warning only.
    host.object->OpenServer(QStringLiteral("localhost"), port);
    QCOMPARE(recorder.events,
             QStringList(QStringLiteral("warning: ")
                         + warningLine("Could not start server. Error: ",
                                       "localhost is not a numeric IP address")));
    recorder.events.clear();

    host.object->OpenServer(QStringLiteral("127.0.0.1"), port);
    QCOMPARE(recorder.events, kStarted);
    recorder.events.clear();

    // A second start while listening fails and changes nothing (Qt warns too; the host's
    // trace takes that line).
    host.object->OpenServer(QStringLiteral("127.0.0.1"), port);
    // Just the beginning of the warning is compared, as the rest is the error text of the failed
    // start. The size check then shows that this warning was the only report, without a map or a
    // change.
    QCOMPARE(recorder.count(QStringLiteral("warning: Could not start server. Error: ")), 1);
    QCOMPARE(recorder.events.size(), 1);
    recorder.events.clear();

    host.object->CloseServer();
    QCOMPARE(recorder.events, kStopped);
    recorder.events.clear();
    host.object->CloseServer();
    // The second stop in a row behaves like the one before the first start.
    QCOMPARE(recorder.events, QStringList("map: server close listen "));
    recorder.events.clear();

    // Open again after a stop: a change again.
    host.object->OpenServer(QStringLiteral("127.0.0.1"), port);
    QCOMPARE(recorder.events, kStarted);
}

// Follows four properties through three arrivals and three departures, each departure with another
// cause, and compares every value a binding would have seen on the way.
void tst_Events::bindingsFollowEveryChange()
{
    Host host;
    Binding listening(host.object, "listening");
    Binding count(host.object, "clientCount");
    Binding keys(host.object, "clientKeys");
    Binding statistics(host.object, "statistics");
    // A binding whose property has no notify signal would stay empty; these checks report that
    // directly.
    QVERIFY(listening.isConnected());
    QVERIFY(count.isConnected());
    QVERIFY(keys.isConnected());
    QVERIFY(statistics.isConnected());
    Recorder recorder(host.object, MetaObject);
    const quint16 port = host.open();
    QVERIFY(port);

    std::vector<std::unique_ptr<QTcpSocket>> clients;
    QStringList clientKeys;
    // connectClient() returns the client's map, so the clients come in one after another and the
    // counts 1, 2 and 3 are seen separately.
    for (int i = 0; i < 3; ++i) {
        clients.emplace_back(new QTcpSocket);
        const QVariantMap map = host.connectClient(*clients.back(), port);
        QVERIFY(!map.isEmpty());
        clientKeys << keyOf(map);
    }
    // The count notifies after the map that connectClient() waits for, so the last value is polled
    // for.
    QTRY_COMPARE_WITH_TIMEOUT(count.values.size(), 3, 10000);
    // The second leaves by itself, the first is dropped by the host.
    clients.at(1)->disconnectFromHost();
    // Waits for the fourth value, so that the departure of the second client is reported before
    // the host drops the first.
    QTRY_COMPARE_WITH_TIMEOUT(count.values.size(), 4, 10000);
    // The values are compared with no event loop run after closeClient() and CloseServer(), so
    // both have to report before they return.
    QVERIFY(qobject_cast<Corvane *>(host.object)->closeClient(clientKeys.at(0)));
    host.object->CloseServer();

    QCOMPARE(listening.values, QVariantList({ true, false }));
    // Up to 3 with the arrivals, then 2 when the second client leaves, 1 when the host drops the
    // first, and 0 with the stop, which takes the third.
    QCOMPARE(count.values, QVariantList({ 1, 2, 3, 2, 1, 0 }));
    // The numbers in these names count the changes: after the first arrival, the second, the
    // fourth change (second client gone) and the fifth (first client gone). The third is the full
    // list and the sixth is empty.
    const QStringList after1{ clientKeys.at(0) };
    const QStringList after2 = clientKeys.mid(0, 2);
    const QStringList after4{ clientKeys.at(0), clientKeys.at(2) };
    const QStringList after5{ clientKeys.at(2) };
    // The keys come in ascending descriptors; with I/O threads that order need not be the
    // order the clients came in, so there each list is compared as a set.
    QVariantList keysSeen = keys.values;
    QVariantList keysExpected{ after1, after2, clientKeys, after4, after5, QStringList() };
    if (usesIoThreads()) {
        // Both sides are sorted list by list, so the comparison still checks which keys are in
        // each one and the sequence of the lists.
        for (QVariantList *lists : { &keysSeen, &keysExpected }) {
            for (QVariant &value : *lists) {
                QStringList list = value.toStringList();
                list.sort();
                value = list;
            }
        }
    }
    QCOMPARE(keysSeen, keysExpected);
    // The statistics notify as often as clients come and go, each time with the figures new.
    QStringList figuresSeen;
    // Three of the figures are enough to see that each notification carries new values. They are
    // written as text so that a mismatch is readable.
    for (const QVariant &value : std::as_const(statistics.values)) {
        const QVariantMap map = value.toMap();
        figuresSeen << QStringLiteral("clients=%1 peak=%2 accepted=%3")
                               .arg(map.value("clients").toInt())
                               .arg(map.value("peak_clients").toInt())
                               .arg(map.value("accepted").toInt());
    }
    // The peak and the accepted count stay at 3 while the clients go down to 0: a departure takes
    // nothing away from them.
    QCOMPARE(figuresSeen,
             QStringList({ "clients=1 peak=1 accepted=1", "clients=2 peak=2 accepted=2",
                           "clients=3 peak=3 accepted=3", "clients=2 peak=3 accepted=3",
                           "clients=1 peak=3 accepted=3", "clients=0 peak=3 accepted=3" }));
    // Each notify right after its map and typed signal, clientKeysChanged after the count.
    QStringList expected = kStarted;
    // Pieces the run together from the same helpers as the single endings, each with its own
    // reason: "client closed", "host closed" and "server closed".
    expected += arrival(clientKeys.at(0), 1, after1);
    expected += arrival(clientKeys.at(1), 2, after2);
    expected += arrival(clientKeys.at(2), 3, clientKeys);
    expected += departure(clientKeys.at(1), QStringLiteral("client closed"), 2, after4);
    expected += departure(clientKeys.at(0), QStringLiteral("host closed"), 1, after5);
    expected += departure(clientKeys.at(2), QStringLiteral("server closed"), 0, {});
    expected += kStopped;
    QCOMPARE(recorder.events, expected);
}

// The shown column is what serverAddress must read while listening. It is empty when the server
// listens on every interface, and in that row the address does not change at all.
void tst_Events::addressAndPortNotifyWithListening_data()
{
    QTest::addColumn<QString>("address");
    // serverAddress while listening.
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("stop");
    QTest::newRow("IPv4 loopback, CloseServer") << "127.0.0.1"
                                                << "127.0.0.1"
                                                << "close";
    QTest::newRow("IPv4 loopback, drain") << "127.0.0.1"
                                          << "127.0.0.1"
                                          << "drain";
    QTest::newRow("IPv4 loopback, deletion") << "127.0.0.1"
                                             << "127.0.0.1"
                                             << "delete";
    QTest::newRow("every IPv4 interface, CloseServer") << ""
                                                       << ""
                                                       << "close";
    QTest::newRow("IPv6 loopback, CloseServer") << "::1"
                                                << "::1"
                                                << "close";
}

// serverPort and serverAddress have notify signals of their own. The test fixes when they come,
// that they come before listeningChanged, and that they stay silent when nothing changed.
void tst_Events::addressAndPortNotifyWithListening()
{
    QFETCH(QString, address);
    QFETCH(QString, shown);
    QFETCH(QString, stop);
    if (address == QLatin1String("::1") && !ipv6LoopbackAvailable())
        QSKIP("IPv6 loopback is not available");

    HostTrace trace; // takes the library's log lines
    Corvane *corvane = new Corvane;
    // Reaches the pointer by reference. The deletion row sets it to null, and deleting null does
    // nothing, so the object is deleted once in every row.
    auto deleteObject = qScopeGuard([&] { delete corvane; });
    // What each notify carries and what its property reads inside the receiver, through the
    // meta-object, as a QML binding reads it.
    QStringList events;
    // Context of the three connections. It is declared after the list and the deletion guard and
    // so is destroyed before both, which cuts the connections before the list goes away and before
    // the guard deletes the object.
    QObject context;
    QObject::connect(corvane, &Corvane::serverPortChanged, &context, [&](int port) {
        events << QStringLiteral("port %1 serverPort=%2")
                          .arg(port)
                          .arg(corvane->property("serverPort").toInt());
    });
    QObject::connect(corvane, &Corvane::serverAddressChanged, &context, [&](const QString &text) {
        events << QStringLiteral("address %1 serverAddress=%2")
                          .arg(text, corvane->property("serverAddress").toString());
    });
    QObject::connect(corvane, &Corvane::listeningChanged, &context, [&](bool listening) {
        events << QStringLiteral("listening %1").arg(QLatin1String(listening ? "true" : "false"));
    });
    // The bindings read the same two properties by name, as a second view beside the signals'
    // arguments. Their values are compared at the end.
    Binding portBinding(corvane, "serverPort");
    Binding addressBinding(corvane, "serverAddress");
    QVERIFY(portBinding.isConnected());
    QVERIFY(addressBinding.isConnected());

    // Nothing changes before a start, nor with a failed one.
    corvane->CloseServer();
    corvane->OpenServer(QStringLiteral("localhost"), 0);
    // 65536 is one more than the largest port number, so this start fails because of the port,
    // where the one before fails because of the address.
    corvane->OpenServer(address, 65536);
    QCOMPARE(events, QStringList());

    corvane->OpenServer(address, 0);
    // Port 0 leaves the choice to the system, so the real number has to be read back before the
    // expected texts can be built.
    const int bound = corvane->serverPort();
    QVERIFY(bound > 0);
    QStringList expected{ QStringLiteral("port %1 serverPort=%1").arg(bound) };
    // With an empty address the property is empty both before and after the start. Its value does
    // not change, so no notification is expected.
    if (!shown.isEmpty())
        expected << QStringLiteral("address %1 serverAddress=%1").arg(shown);
    expected << QStringLiteral("listening true");
    QCOMPARE(events, expected);
    events.clear();

    // A second start while listening fails and changes nothing.
    corvane->OpenServer(address, 0);
    QCOMPARE(events, QStringList());

    if (stop == QLatin1String("close")) {
        corvane->CloseServer();
    } else if (stop == QLatin1String("drain")) {
        // There are no clients, so the drain is over within the call and the reports are there
        // without waiting.
        corvane->drain(1000);
    } else {
        // The receivers read the properties while the deletion reports.
        delete corvane;
        corvane = nullptr;
    }
    // The stop has the same order as the start: the port goes to 0, the address becomes empty,
    // then listening turns false. The two spaces in the address line stand around the empty
    // argument.
    expected = QStringList{ QStringLiteral("port 0 serverPort=0") };
    if (!shown.isEmpty())
        expected << QStringLiteral("address  serverAddress=");
    expected << QStringLiteral("listening false");
    QCOMPARE(events, expected);
    // Two values in all, one for the start and one for the stop. The failed starts and the start
    // while listening added none.
    QCOMPARE(portBinding.values, QVariantList({ bound, 0 }));
    QCOMPARE(addressBinding.values,
             shown.isEmpty() ? QVariantList() : QVariantList({ shown, QString() }));
}

void tst_Events::clientInfoOfAPlainClient_data()
{
    addAccessColumn();
    QTest::addColumn<bool>("proxied");
    QTest::newRow("C++") << int(Member) << false;
    QTest::newRow("meta-object") << int(MetaObject) << false;
    QTest::newRow("behind a PROXY header, C++") << int(Member) << true;
    QTest::newRow("behind a PROXY header, meta-object") << int(MetaObject) << true;
}

// Checks each entry of clientInfo() against something the test can measure itself: the socket's
// port, the bytes it sent and read, and the times around the connect.
void tst_Events::clientInfoOfAPlainClient()
{
    QFETCH(int, access);
    QFETCH(bool, proxied);
    Host host;
    // Set before the server opens, so the client's first bytes are already read as a header in the
    // proxied rows.
    QVERIFY(host.object->setProperty("proxyProtocol", proxied));
    const quint16 port = host.open();
    QVERIFY(port);
    QCOMPARE(clientInfoOf(host.object, access, QStringLiteral("127.0.0.1-1")), QVariantMap());

    QTcpSocket client;
    // Together with the time taken after the map has come, this encloses the moment the server may
    // report as connected_at.
    const QDateTime before = QDateTime::currentDateTimeUtc();
    if (proxied)
        QVERIFY(connectProxied(client, port, QStringLiteral("192.0.2.1"), 56324));
    else
        client.connectToHost(QHostAddress::LocalHost, port);
    QTRY_COMPARE_WITH_TIMEOUT(host.trace.clientMaps(QStringLiteral("connect")).size(), 1, 10000);
    const QDateTime after = QDateTime::currentDateTimeUtc();
    // Behind the header the client is known by the address and port named there, not by those of
    // its socket. The key follows from the two.
    const QString address = proxied ? QStringLiteral("192.0.2.1") : QStringLiteral("127.0.0.1");
    const int clientPort = proxied ? 56324 : int(client.localPort());
    const QString key = QStringLiteral("%1-%2").arg(address).arg(clientPort);
    QCOMPARE(keyOf(host.trace.clientMaps(QStringLiteral("connect")).at(0)), key);

    // The client sends N bytes; the host sends M that the client reads.
    // The silence starts after the last bytes came, so within the time since they were sent.
    const QByteArray fromClient = patternBytes(12345);
    // Started before the write, so it runs at least as long as the silence the server measures
    // from the arrival of the bytes. That makes it an upper bound for idle_ms.
    QElapsedTimer sinceSent;
    sinceSent.start();
    client.write(fromClient);
    QVERIFY(host.waitForReceived(fromClient.size()));
    const QByteArray toClient = patternBytes(54321);
    host.object->sendDatas(key, toClient);
    // Reading everything on the client's side makes sure that nothing is still queued when
    // bytes_sent and pending_bytes are looked at.
    QCOMPARE(receiveAtLeast(client, toClient.size()), toClient);

    const QVariantMap info = clientInfoOf(host.object, access, key);
    // The keys of the map come sorted, so the expected list is alphabetical. The exact list means
    // that a new entry in clientInfo() has to be added here.
    QCOMPARE(info.keys(),
             QStringList({ "address", "bytes_received", "bytes_sent", "closing", "connected_at",
                           "idle_ms", "key", "messages_received", "pending_bytes", "port",
                           "rate_limited", "receiving", "rtt_us", "tls" }));
    QCOMPARE(info.value("key"), QVariant(key));
    QCOMPARE(info.value("address"), QVariant(address));
    QCOMPARE(info.value("port"), QVariant(clientPort));
    QCOMPARE(info.value("tls"), QVariant(false));
    // No read rate is set: nothing holds it back.
    QCOMPARE(info.value("rate_limited"), QVariant(false));
    const QVariant connectedAt = info.value("connected_at");
    QCOMPARE(connectedAt.userType(), int(QMetaType::QDateTime));
    // The time must be given in UTC and not in local time, which the comparison of two moments
    // alone would not show.
    QCOMPARE(connectedAt.toDateTime().timeSpec(), Qt::UTC);
    QVERIFY2(connectedAt.toDateTime() >= before && connectedAt.toDateTime() <= after,
             qPrintable(connectedAt.toDateTime().toString(Qt::ISODateWithMs)));
    QCOMPARE(info.value("bytes_received").toLongLong(), qint64(fromClient.size()));
    QCOMPARE(info.value("bytes_sent").toLongLong(), qint64(toClient.size()));
    QCOMPARE(info.value("pending_bytes").toLongLong(), 0);
    const qint64 idle = info.value("idle_ms").toLongLong();
    QVERIFY2(idle >= 0 && idle <= sinceSent.elapsed(), qPrintable(QString::number(idle)));
    const qint64 rtt = info.value("rtt_us").toLongLong();
    // -1 is accepted as well as a measured value. A measured one must lie below ten seconds, which
    // is 10000000 in this unit.
    QVERIFY2(rtt == -1 || (rtt >= 0 && rtt < 10 * 1000 * 1000), qPrintable(QString::number(rtt)));
    // The figures are carried as 64-bit values; a comparison of the numbers alone would not notice
    // a narrower type.
    for (const char *name :
         { "bytes_received", "bytes_sent", "pending_bytes", "idle_ms", "rtt_us" })
        QVERIFY2(info.value(name).userType() == QMetaType::LongLong, name);

    // Silence counts up; bytes from the client start it again.
    QTRY_VERIFY_WITH_TIMEOUT(
            clientInfoOf(host.object, access, key).value("idle_ms").toLongLong() >= 100, 10000);
    // The silence has just reached at least 100 ms, so a value below 100 after this byte can come
    // only from a fresh count.
    client.write("x");
    QVERIFY(host.waitForReceived(fromClient.size() + 1));
    const QVariantMap later = clientInfoOf(host.object, access, key);
    QVERIFY(later.value("idle_ms").toLongLong() < 100);
    // 12345 bytes from before and this one make 12346: the counter goes on and does not start
    // again with the silence.
    QCOMPARE(later.value("bytes_received").toLongLong(), qint64(fromClient.size() + 1));

    // Gone: an empty map again.
    client.disconnectFromHost();
    QTRY_COMPARE_WITH_TIMEOUT(host.trace.clientMaps(QStringLiteral("Disconnect")).size(), 1, 10000);
    QCOMPARE(clientInfoOf(host.object, access, key), QVariantMap());
}

void tst_Events::clientInfoOfATlsClient_data()
{
    QTest::addColumn<bool>("clientCertificate");
    addAccessColumn();
    QTest::newRow("server certificate, C++") << false << int(Member);
    QTest::newRow("server certificate, meta-object") << false << int(MetaObject);
    QTest::newRow("client certificate required, meta-object") << true << int(MetaObject);
}

// Looks at the entries that TLS adds to clientInfo() and compares protocol and cipher with what
// the client's own socket negotiated.
void tst_Events::clientInfoOfATlsClient()
{
    QFETCH(bool, clientCertificate);
    QFETCH(int, access);
    if (!m_haveCertificates)
        QSKIP("no openssl command to make test certificates");
    Host host;
    auto *corvane = qobject_cast<Corvane *>(host.object);
    QVERIFY(corvane->useTls(m_certificates.path("server.pem"), m_certificates.path("server.key")));
    // Set before the server opens, so the client has to present its certificate in the first
    // handshake.
    if (clientCertificate)
        QVERIFY(corvane->requireClientCertificates(m_certificates.path("ca.pem")));
    const quint16 port = host.open();
    QVERIFY(port);

    QSslSocket client;
    client.setSslConfiguration(
            clientCertificate ? m_certificates.clientConfiguration("client.pem", "client.key")
                              : m_certificates.clientConfiguration());
    client.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port, QStringLiteral("localhost"));
    // The client is encrypted when the map is there, which the next line checks: a TLS client is
    // announced after its handshake and not when it is accepted.
    QTRY_COMPARE_WITH_TIMEOUT(host.trace.clientMaps(QStringLiteral("connect")).size(), 1, 15000);
    QVERIFY(client.isEncrypted());
    const QString key = QStringLiteral("127.0.0.1-%1").arg(client.localPort());

    const QByteArray fromClient = patternBytes(3000);
    client.write(fromClient);
    QVERIFY(host.waitForReceived(fromClient.size()));
    // A TLS record holds at most 16384 bytes of data, so 70000 bytes need at least five of them.
    // Counting the encrypted bytes would give a visibly larger figure.
    const QByteArray toClient = patternBytes(70000);
    host.object->sendDatas(key, toClient);
    QCOMPARE(receiveAtLeast(client, toClient.size()), toClient);

    const QVariantMap info = clientInfoOf(host.object, access, key);
    QStringList keys{ "address",       "bytes_received",
                      "bytes_sent",    "closing",
                      "connected_at",  "idle_ms",
                      "key",           "messages_received",
                      "pending_bytes", "port",
                      "rate_limited",  "receiving",
                      "rtt_us",        "tls",
                      "tls_cipher",    "tls_protocol" };
    // Index 3 is the place between "bytes_sent" and "closing", which keeps the list in the sorted
    // order the map returns.
    if (clientCertificate)
        keys.insert(3, QStringLiteral("client_certificate"));
    QCOMPARE(info.keys(), keys);
    QCOMPARE(info.value("tls"), QVariant(true));
    const QString protocol = info.value("tls_protocol").toString();
    // Expects TLSv1.2 whenever the client did not negotiate 1.3, so a lower version would fail the
    // comparison.
    QCOMPARE(protocol,
             QLatin1String(client.sessionProtocol() == QSsl::TlsV1_3 ? "TLSv1.3" : "TLSv1.2"));
    QVERIFY(!info.value("tls_cipher").toString().isEmpty());
    QCOMPARE(info.value("tls_cipher").toString(), client.sessionCipher().name());
    if (clientCertificate)
        QCOMPARE(info.value("client_certificate").toString(),
                 QStringLiteral("CN=client one,O=Corvane tests"));
    // The figures count the bytes the host and the client see, not the encrypted ones.
    QCOMPARE(info.value("bytes_received").toLongLong(), qint64(fromClient.size()));
    QCOMPARE(info.value("bytes_sent").toLongLong(), qint64(toClient.size()));
    // The client has read the whole answer, so nothing may be left waiting on the server's side.
    QCOMPARE(info.value("pending_bytes").toLongLong(), 0);
}

void tst_Events::statisticsCountAScriptedRun_data()
{
    addAccessColumn();
    QTest::newRow("C++") << int(Member);
    QTest::newRow("meta-object") << int(MetaObject);
}

// One long run in which the expected figures are carried forward from step to step. Each step
// changes a known part of them, so the steps depend on one another and cannot be reordered.
void tst_Events::statisticsCountAScriptedRun()
{
    QFETCH(int, access);
    Host host;
    // Asks the object anew each time it is called, so it can be used before and after each step.
    const auto stats = [&] { return figures(statisticsOf(host.object, access)); };
    // Builds the same line as figures(), so both have to change together if a name or the order
    // does.
    const auto expect = [](int clients, int peak, int accepted, int refused, int dropped,
                           qint64 received, qint64 sent) {
        return QStringLiteral("clients=%1 peak_clients=%2 accepted=%3 refused=%4 dropped=%5 "
                              "bytes_received=%6 bytes_sent=%7")
                .arg(clients)
                .arg(peak)
                .arg(accepted)
                .arg(refused)
                .arg(dropped)
                .arg(received)
                .arg(sent);
    };
    QCOMPARE(stats(), expect(0, 0, 0, 0, 0, 0, 0));
    QVERIFY(host.object->setProperty("maxClientsPerAddress", 2));
    const quint16 port = host.open();
    QVERIFY(port);
    // These two counters are what the steps wait for: a new client shows as a map, a refused one
    // as a warning.
    const auto connects = [&] { return host.trace.clientMaps(QStringLiteral("connect")).size(); };
    const auto warnings = [&] { return host.trace.lines(QStringLiteral("warning")).size(); };

    QTcpSocket a, b, c, d, e;
    QVERIFY(!host.connectClient(a, port).isEmpty());
    QVERIFY(!host.connectClient(b, port).isEmpty());
    // The address limit.
    c.connectToHost(QHostAddress::LocalHost, port);
    QTRY_COMPARE_WITH_TIMEOUT(warnings(), 1, 10000);
    // The refused connection raises just the refused figure; it is not counted as accepted and
    // does not touch the peak.
    QCOMPARE(stats(), expect(2, 2, 2, 1, 0, 0, 0));
    // Another loopback address is another address.
    QVERIFY(d.bind(QHostAddress(QStringLiteral("127.0.0.2")), 0));
    QVERIFY(!host.connectClient(d, port).isEmpty());
    // The client limit.
    QVERIFY(host.object->setProperty("maxClients", 3));
    e.connectToHost(QHostAddress::LocalHost, port);
    QTRY_COMPARE_WITH_TIMEOUT(warnings(), 2, 10000);
    // 0 takes the limit away again. Three clients are connected at this point, so the next ones
    // could not get in otherwise.
    QVERIFY(host.object->setProperty("maxClients", 0));
    // The limit was 3 with three clients present, so the fourth is the second one refused.
    QCOMPARE(stats(), expect(3, 3, 3, 2, 0, 0, 0));

    // A key in use and a failed PROXY header.
    QVERIFY(host.object->setProperty("proxyProtocol", true));
    QTcpSocket f, g, h;
    QVERIFY(connectProxied(f, port, QStringLiteral("192.0.2.1"), 4242));
    QTRY_COMPARE_WITH_TIMEOUT(connects(), 4, 10000);
    // Names the same address and port as the client before, so its key is taken and the connection
    // is refused with a warning.
    QVERIFY(connectProxied(g, port, QStringLiteral("192.0.2.1"), 4242));
    QTRY_COMPARE_WITH_TIMEOUT(warnings(), 3, 10000);
    h.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(h.waitForConnected(10000));
    // Not a PROXY header, so the connection fails in its preamble and counts as refused.
    h.write("GET / HTTP/1.0\r\n\r\n");
    QTRY_COMPARE_WITH_TIMEOUT(warnings(), 4, 10000);
    // The property was on just for these three connections. The clients that came in without a
    // header stay connected through both changes.
    QVERIFY(host.object->setProperty("proxyProtocol", false));
    // Accepted are a, b, d and f; refused are c, e, g and h.
    QCOMPARE(stats(), expect(4, 4, 4, 4, 0, 0, 0));

    // Bytes both ways; the PROXY header is no data.
    a.write(QByteArray(100, 'a'));
    b.write(QByteArray(50, 'b'));
    d.write(QByteArray(25, 'd'));
    f.write(QByteArray(10, 'f'));
    // 100 + 50 + 25 + 10 bytes. The header that f sent first is not part of the sum.
    QVERIFY(host.waitForReceived(185));
    host.object->sendDatas(patternBytes(1000));
    // The block before went to all four clients, this one goes to a alone: 4 * 1000 + 300 gives
    // the 4300 expected below.
    host.object->sendDatas(QStringLiteral("127.0.0.1-%1").arg(a.localPort()), patternBytes(300));
    // a gets 1300 bytes and the others 1000 each. Reading them all makes sure that the whole
    // amount has really been sent before it is compared.
    QCOMPARE(receiveAtLeast(a, 1300).size(), 1300);
    for (QTcpSocket *client : { &b, &d, &f })
        QCOMPARE(receiveAtLeast(*client, 1000).size(), 1000);
    QCOMPARE(stats(), expect(4, 4, 4, 4, 0, 185, 4300));

    // A client that leaves keeps its bytes in the counts.
    a.disconnectFromHost();
    QTRY_COMPARE_WITH_TIMEOUT(host.trace.clientMaps(QStringLiteral("Disconnect")).size(), 1, 10000);
    QCOMPARE(stats(), expect(3, 4, 4, 4, 0, 185, 4300));

    // Dropped at idleTimeout: every one left is silent.
    QVERIFY(host.object->setProperty("idleTimeout", 200));
    // Waits for four maps: the one of the client that left by itself and three from the timeout.
    // Those three are the ones counted as dropped.
    QTRY_COMPARE_WITH_TIMEOUT(host.trace.clientMaps(QStringLiteral("Disconnect")).size(), 4, 10000);
    // Switched off again, so the client of the next step is dropped for its queue and not for its
    // silence.
    QVERIFY(host.object->setProperty("idleTimeout", 0));
    QCOMPARE(stats(), expect(0, 4, 4, 4, 3, 185, 4300));

    // Dropped at writeLimit: only what the system took counts as sent.
    QVERIFY(host.object->setProperty("writeLimit", 64 * 1024));
    // A client that does not take the data away, so the server's queue can grow past the 65536
    // bytes allowed.
    const int stalled = raw::stalledClient(port);
    QVERIFY(stalled >= 0);
    const auto closeStalled = qScopeGuard([stalled] { ::close(stalled); });
    QTRY_COMPARE_WITH_TIMEOUT(connects(), 5, 10000);
    constexpr int kBig = 16 << 20;
    // 16 << 20 is 16777216 bytes, many times the limit, so the client is dropped while most of the
    // block is still waiting.
    host.object->sendDatas(rawKey(stalled), QByteArray(kBig, 's'));
    QTRY_COMPARE_WITH_TIMEOUT(host.trace.clientMaps(QStringLiteral("Disconnect")).size(), 5, 10000);
    const QVariantMap last = statisticsOf(host.object, access);
    const qint64 sent = last.value("bytes_sent").toLongLong();
    // How much the system takes before the drop is not predictable. The figure must have grown
    // beyond the earlier 4300, but by less than the whole block.
    QVERIFY2(sent > 4300 && sent < 4300 + kBig, qPrintable(QString::number(sent)));
    // The measured amount is put into the expected line, so the other six figures are still
    // checked exactly: a fifth client accepted, a fourth one dropped, and the peak unchanged.
    QCOMPARE(stats(), expect(0, 4, 5, 4, 4, 185, sent));
    // The value types: int for the client counts, qint64 for the others.
    QCOMPARE(last.value("clients").userType(), int(QMetaType::Int));
    QCOMPARE(last.value("peak_clients").userType(), int(QMetaType::Int));
    for (const char *name : { "accepted", "refused", "dropped", "bytes_received", "bytes_sent" })
        QVERIFY2(last.value(name).userType() == QMetaType::LongLong, name);
}

void tst_Events::maxClientsPerAddress_data()
{
    QTest::addColumn<bool>("proxied");
    QTest::addColumn<QString>("address"); // the one at its limit
    QTest::addColumn<QString>("other");
    QTest::newRow("direct, another loopback address") << false << "127.0.0.1"
                                                      << "127.0.0.2";
    QTest::newRow("behind a PROXY header, TCP4 and TCP6") << true << "192.0.2.1"
                                                          << "::1";
}

// Fills one address to its limit of 2 and checks who is still let in: another address, and a new
// client from the full one after a place has become free.
void tst_Events::maxClientsPerAddress()
{
    QFETCH(bool, proxied);
    QFETCH(QString, address);
    QFETCH(QString, other);
    Host host;
    Recorder recorder(host.object, MetaObject);
    QVERIFY(host.object->setProperty("maxClientsPerAddress", 2));
    QCOMPARE(host.object->property("maxClientsPerAddress"), QVariant(2));
    QVERIFY(host.object->setProperty("proxyProtocol", proxied));
    const quint16 port = host.open();
    QVERIFY(port);
    // Made-up client ports for the PROXY headers. Each connection gets the next number, so the
    // keys differ and none is refused for a key in use.
    int nextPort = 40000;
    const auto connectFrom = [&](QTcpSocket &socket, const QString &from) {
        if (proxied)
            return connectProxied(socket, port, from, nextPort++);
        if (from != QLatin1String("127.0.0.1") && !socket.bind(QHostAddress(from), 0))
            return false;
        socket.connectToHost(QHostAddress::LocalHost, port);
        return socket.waitForConnected(10000);
    };
    const auto connects = [&] { return host.trace.clientMaps(QStringLiteral("connect")).size(); };
    const QString line =
            warningLine("Refusing connections from an address at its limit: ", address);

    std::vector<std::unique_ptr<QTcpSocket>> admitted;
    for (int i = 0; i < 2; ++i) {
        admitted.emplace_back(new QTcpSocket);
        QVERIFY(connectFrom(*admitted.back(), address));
        // Waits for each client before the next connects, so the count for the address is up to
        // date when the third one arrives.
        QTRY_COMPARE_WITH_TIMEOUT(connects(), i + 1, 10000);
    }
    // The third and fourth are closed unannounced; the run of refusals warns once.
    const int mapsBefore = host.trace.maps().size();
    QTcpSocket third, fourth;
    QVERIFY(connectFrom(third, address));
    // The comma expression first gives the socket 20 ms to notice that the server has closed, and
    // then reads its state. The macro repeats both until the state fits or the time is up.
    QTRY_COMPARE_WITH_TIMEOUT((third.waitForReadyRead(20), third.state()),
                              QAbstractSocket::UnconnectedState, 10000);
    QVERIFY(connectFrom(fourth, address));
    QTRY_COMPARE_WITH_TIMEOUT((fourth.waitForReadyRead(20), fourth.state()),
                              QAbstractSocket::UnconnectedState, 10000);
    // No map was added: a refused connection is neither announced nor reported as gone.
    QCOMPARE(host.trace.maps().size(), mapsBefore);
    QCOMPARE(host.trace.lines(QStringLiteral("warning")), QStringList(line));
    // The recorder sees the warning as a signal, while the trace above has it among its own lines.
    // Both must hold one entry for two refusals.
    QCOMPARE(recorder.count(QStringLiteral("warning: ")), 1);
    QCOMPARE(recorder.count(QStringLiteral("clientConnected")), 2);

    // Another address still gets in.
    QTcpSocket elsewhere;
    QVERIFY(connectFrom(elsewhere, other));
    QTRY_COMPARE_WITH_TIMEOUT(connects(), 3, 10000);
    QCOMPARE(host.trace.clientMaps(QStringLiteral("connect"))
                     .at(2)
                     .value(QStringLiteral("client_address"))
                     .toString(),
             other);
    QTcpSocket local;
    if (proxied) {
        // Behind a proxy the connection's own address does not count: the proxy is
        // 127.0.0.1 for every one of them.
        QVERIFY(connectFrom(local, QStringLiteral("127.0.0.1")));
        QTRY_COMPARE_WITH_TIMEOUT(connects(), 4, 10000);
    }
    // 3 in the direct row and 4 behind the proxy, where one client more was let in, so the later
    // checks count from here.
    const int admittedSoFar = connects();

    // One leaves: a new one from there is admitted, and the next refusal warns again.
    admitted.front()->disconnectFromHost();
    QTRY_COMPARE_WITH_TIMEOUT(host.trace.clientMaps(QStringLiteral("Disconnect")).size(), 1, 10000);
    // Replaces the socket that has left and reuses its place in the list.
    admitted.front().reset(new QTcpSocket);
    QVERIFY(connectFrom(*admitted.front(), address));
    QTRY_COMPARE_WITH_TIMEOUT(connects(), admittedSoFar + 1, 10000);
    QTcpSocket fifth;
    QVERIFY(connectFrom(fifth, address));
    QTRY_COMPARE_WITH_TIMEOUT((fifth.waitForReadyRead(20), fifth.state()),
                              QAbstractSocket::UnconnectedState, 10000);
    // The same line a second time: admitting a client from the address ended the first run of
    // refusals, so the next refusal warns anew.
    QCOMPARE(host.trace.lines(QStringLiteral("warning")), QStringList({ line, line }));
    QCOMPARE(recorder.count(QStringLiteral("warning: ")), 2);
    QCOMPARE(connects(), admittedSoFar + 1);
    // The third, fourth and fifth socket. The figure counts each refusal, whether or not it gave a
    // warning.
    QCOMPARE(statisticsOf(host.object, MetaObject).value("refused").toLongLong(), 3);
}

// The levels column says which of the library's lines must survive the filter rule. The host's own
// line has to survive in all three rows.
void tst_Events::libraryLogsInItsOwnCategories_data()
{
    QTest::addColumn<QString>("rules");
    QTest::addColumn<QStringList>("levels"); // the library's levels that still print
    QTest::newRow("no rule") << QString() << QStringList{ "debug", "warning", "critical" };
    QTest::newRow("corvane.*=false") << "corvane.*=false" << QStringList();
    QTest::newRow("corvane.*.debug=false")
            << "corvane.*.debug=false" << QStringList{ "warning", "critical" };
}

// Runs a short fixed scene under a filter rule, catches what is logged and compares it with the
// complete list of lines, reduced to the levels the rule lets through.
void tst_Events::libraryLogsInItsOwnCategories()
{
    QFETCH(QString, rules);
    QFETCH(QStringList, levels);
    QList<LogLine> captured;
    // Set before the handler is installed, so no line reaches the handler without a place to go.
    s_captured = &captured;
    const QtMessageHandler previous = qInstallMessageHandler(captureLine);
    QLoggingCategory::setFilterRules(rules);
    // Created after the list, so it runs before the list is destroyed: by then the earlier handler
    // is back and the pointer is null. It also runs when a check fails in between, so later tests
    // find the logging as it was.
    const auto restore = qScopeGuard([previous] {
        QLoggingCategory::setFilterRules(QString());
        qInstallMessageHandler(previous);
        s_captured = nullptr;
    });

    // No HostTrace here: it would take the lines before this handler sees them.
    const quint16 port = freePort();
    QVERIFY(port);
    {
        ICorvane *object = CorvaneCreate(QHostAddress::LocalHost, 0);
        // Belongs to the inner block, so the object is deleted while lines are still being caught
        // and a line logged by the deletion would be compared too.
        const auto deleteObject = qScopeGuard([object] { CorvaneDelete(object); });
        QSignalSpy maps(object, &ICorvane::SignalConnect);
        object->OpenServer(QStringLiteral("localhost"), port);
        object->OpenServer(QStringLiteral("127.0.0.1"), port);
        // The failed start before gives a warning but no map, so this one belongs to the
        // successful start.
        QCOMPARE(maps.count(), 1);
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, port);
        QTRY_COMPARE_WITH_TIMEOUT(maps.count(), 2, 10000);
        client.disconnectFromHost();
        QTRY_COMPARE_WITH_TIMEOUT(maps.count(), 3, 10000);
        // Logged through Qt's default category, in the middle of the library's lines. No rule in
        // the table may silence it.
        qDebug("a line of the host");
        object->CloseServer();
    }
    QStringList library, hosts;
    int descriptor = -1;
    for (const LogLine &line : qAsConst(captured)) {
        const QString text =
                QStringLiteral("%1 %2: %3").arg(line.category, levelName(line.type), line.text);
        // Separates the lines by their category prefix, so the two sets can be compared on their
        // own. Lines that are neither are ignored.
        if (line.category.startsWith(QLatin1String("corvane.")))
            library << text;
        else if (line.text == QLatin1String("a line of the host"))
            hosts << text;
        // The lines about a connection begin with its descriptor, which differs from run to run,
        // so it is read from the first of them. When the rule hides that line the value stays -1,
        // but the expected lines that use it are debug lines and are left out as well.
        if (line.text.endsWith(QLatin1String("  connecting ...")))
            descriptor = line.text.section(QLatin1Char(' '), 0, 0).toInt();
    }
    QCOMPARE(hosts, QStringList("default debug: a line of the host"));
    const QString d = QString::number(descriptor);
    // What the scene logs when nothing is filtered, in order. Double spaces come from a text that
    // ends in a space with the separator of the debug stream added to it.
    const QStringList all{
        "corvane.server warning: Could not start server. Error:  "
        "\"localhost is not a numeric IP address\"",
        "corvane.server debug: Server started. Listening to port  " + QString::number(port),
        "corvane.server debug: " + d + "  connecting ...",
        "corvane.session debug: " + d + "  client connected",
        "corvane.session critical: zuClientSession::slotErrorHandle:  "
        "QAbstractSocket::RemoteHostClosedError",
        "corvane.session debug: " + d + "  Disconnected",
    };
    QStringList expected;
    // The second word of a line is its level with a colon, such as "warning:"; without its last
    // character it can be looked up in the levels of the row.
    for (const QString &line : all)
        if (levels.contains(line.section(QLatin1Char(' '), 1, 1).chopped(1)))
            expected << line;
    QCOMPARE(library, expected);
}

// Changes the TLS settings four times while the server listens. A change must apply to new
// connections alone, so the first sixteen clients stay open through the whole test and are checked
// again at the end.
void tst_Events::tlsRenewedWhileListening()
{
    if (!m_haveCertificates)
        QSKIP("no openssl command to make test certificates");
    constexpr int kClients = 16;
    Host host;
    auto *corvane = qobject_cast<Corvane *>(host.object);
    // An echo host.
    connect(host.object, qOverload<QString, QByteArray>(&ICorvane::RecvDatas), host.object,
            [&host](const QString &key, const QByteArray &block) {
                // Sending each block back lets the test check an open connection in both
                // directions.
                host.object->sendDatas(key, block);
            });
    QVERIFY(corvane->useTls(m_certificates.path("server.pem"), m_certificates.path("server.key")));
    const quint16 port = host.open();
    QVERIFY(port);
    // value(0) gives a null certificate when the file holds none. The check below rules that out
    // and makes sure the two differ, since the rest of the test tells the settings apart by them.
    const QSslCertificate first =
            QSslCertificate::fromPath(m_certificates.path("server.pem"), QSsl::Pem).value(0);
    const QSslCertificate second =
            QSslCertificate::fromPath(m_certificates.path("rsaserver.pem"), QSsl::Pem).value(0);
    QVERIFY(!first.isNull() && !second.isNull() && first != second);

    // Starts a connection and returns without waiting for the handshake. The caller owns the
    // socket and puts it into a smart pointer. Without arguments the client presents no
    // certificate of its own.
    const auto newClient = [&](const QString &certificate = QString(),
                               const QString &key = QString()) {
        auto *client = new QSslSocket;
        client->setSslConfiguration(m_certificates.clientConfiguration(certificate, key));
        client->connectToHostEncrypted(QStringLiteral("127.0.0.1"), port,
                                       QStringLiteral("localhost"));
        return client;
    };
    const auto connects = [&] { return host.trace.clientMaps(QStringLiteral("connect")).size(); };
    // True when exactly the sent bytes have come back within ten seconds.
    const auto echoes = [](QSslSocket &client, const QByteArray &bytes) {
        client.write(bytes);
        return receiveAtLeast(client, bytes.size(), 10000) == bytes;
    };

    std::vector<std::unique_ptr<QSslSocket>> clients;
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back(newClient());
    // All sixteen handshakes run side by side in the event loop of this wait.
    QTRY_COMPARE_WITH_TIMEOUT(connects(), kClients, 20000);
    for (auto &client : clients) {
        QVERIFY(client->isEncrypted());
        QCOMPARE(client->peerCertificate(), first);
    }

    // Rotated while listening: nobody is dropped, each still echoes, new clients see the new
    // certificate.
    QVERIFY(corvane->useTls(m_certificates.path("rsaserver.pem"),
                            m_certificates.path("rsaserver.key")));
    // These connections were made with the old certificate. A different text for each client would
    // show an answer that went to the wrong one.
    for (int i = 0; i < kClients; ++i)
        QVERIFY2(echoes(*clients.at(i), "still here " + QByteArray::number(i)),
                 qPrintable(QString::number(i)));
    std::unique_ptr<QSslSocket> renewed(newClient());
    QTRY_COMPARE_WITH_TIMEOUT(connects(), kClients + 1, 15000);
    // The new certificate is used without a stop and a new start of the server.
    QCOMPARE(renewed->peerCertificate(), second);
    QVERIFY(echoes(*renewed, "renewed"));

    // A refused call keeps what is in force.
    QVERIFY(!corvane->useTls(m_certificates.path("garbage.txt"),
                             m_certificates.path("server.key")));
    std::unique_ptr<QSslSocket> afterRefusal(newClient());
    QTRY_COMPARE_WITH_TIMEOUT(connects(), kClients + 2, 15000);
    // The refused call has not half-replaced the settings: new clients still get the certificate
    // from the last successful one.
    QCOMPARE(afterRefusal->peerCertificate(), second);

    // A host-built configuration, then client certificates required, both while listening.
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // Goes back to the first certificate, so its use by a new client proves that this
    // configuration is in force and not the one before.
    configuration.setLocalCertificate(first);
    QFile keyFile(m_certificates.path("server.key"));
    QVERIFY(keyFile.open(QIODevice::ReadOnly));
    // The key is read as an elliptic-curve key, so the algorithm named here has to fit the key
    // file.
    configuration.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Ec));
    corvane->setSslConfiguration(configuration);
    std::unique_ptr<QSslSocket> hostBuilt(newClient());
    QTRY_COMPARE_WITH_TIMEOUT(connects(), kClients + 3, 15000);
    QCOMPARE(hostBuilt->peerCertificate(), first);

    QVERIFY(corvane->requireClientCertificates(m_certificates.path("ca.pem")));
    // Taken just before the client without a certificate connects, because earlier steps have
    // already left warnings behind.
    const int warningsBefore = host.trace.lines(QStringLiteral("warning")).size();
    std::unique_ptr<QSslSocket> anonymous(newClient());
    QTRY_VERIFY_WITH_TIMEOUT(host.trace.lines(QStringLiteral("warning")).size() > warningsBefore,
                             15000);
    // The client without a certificate was turned away with a warning and was not announced.
    QCOMPARE(connects(), kClients + 3);
    std::unique_ptr<QSslSocket> named(newClient("client.pem", "client.key"));
    QTRY_COMPARE_WITH_TIMEOUT(connects(), kClients + 4, 15000);
    // The subject of the accepted certificate is part of the client's "connect" map, in the same
    // form that clientInfo() shows.
    QCOMPARE(host.trace.clientMaps(QStringLiteral("connect"))
                     .last()
                     .value(QStringLiteral("client_certificate"))
                     .toString(),
             QStringLiteral("CN=client one,O=Corvane tests"));

    // The first clients were never touched.
    QCOMPARE(host.trace.clientMaps(QStringLiteral("Disconnect")).size(), 0);
    for (int i = 0; i < kClients; ++i) {
        QVERIFY2(echoes(*clients.at(i), "at the end " + QByteArray::number(i)),
                 qPrintable(QString::number(i)));
        // The old sessions still show the certificate of their own handshake, though the settings
        // have changed several times since.
        QCOMPARE(clients.at(i)->peerCertificate(), first);
    }
    // The sixteen from the start plus the renewed one, the one after the refused call, the one of
    // the host-built configuration and the one with a certificate: 20 in all.
    QCOMPARE(qobject_cast<Corvane *>(host.object)->clientCount(), kClients + 4);
}

// Runs without a GUI application. The moc file is included because Recorder, Binding and the test
// class carry Q_OBJECT in this source file and need their generated code compiled with it.
QTEST_GUILESS_MAIN(tst_Events)
#include "tst_events.moc"
