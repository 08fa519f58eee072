// The host's own data per client: setClientData() and clientData() through every end a
// client can have, seen by the receivers of its "Disconnect" map and of clientDisconnected()
// and gone right after them, never handed to a later client under the same key; on real
// loopback sockets.

#include "corvane.h"
#include "testsupport.h"

#include <QtCore/QPointer>
#include <QtCore/QScopeGuard>
#include <QtTest/QtTest>

#include <memory>
#include <utility>

namespace {

// Data whose copies the test can count: the object holds copies while it keeps the data, and
// none once it has dropped it.
struct Token
{
    // Shared by the test and by each copy of the token that is still alive, so use_count() tells
    // how many there are. With the test's own pointer alone it is 1; a copy kept inside a QVariant
    // makes it more.
    std::shared_ptr<int> held;
};

} // namespace

// Lets a Token travel in a QVariant. The macro specialises a Qt template and has to stand at
// global scope, which is why the unnamed namespace is closed before it and opened again after it.
Q_DECLARE_METATYPE(Token)

namespace {

// How a client's connection ends.
enum class Ending {
    // Only the writing half is shut down; the test's descriptor stays open until its guard closes
    // it.
    ClientCloses,
    ClientResets,
    CloseClient,
    CloseServer,
    // The object is destroyed while the client is still connected, so the reports have to come out
    // during the deletion.
    Deletion,
    WriteLimit,
    IdleTimeout,
    MessageSizeLimit
};

QString rawKey(int fd)
{
    return QStringLiteral("127.0.0.1-%1").arg(raw::localPort(fd));
}

// Text in the form QDebug gives a literal followed by a QString: a space between them and quotes
// around the string. A literal that itself ends in a space therefore gives two spaces before the
// opening quote.
QString warningLine(const char *literal, const QString &text)
{
    return QStringLiteral("%1 \"%2\"").arg(QLatin1String(literal), text);
}

// What clientData() showed for the key, as text: the token's value, "none" for an invalid
// QVariant, or the value's type otherwise.
QString shown(const QVariant &data)
{
    // An invalid QVariant is how the object says that it keeps nothing, so it is told apart before
    // any conversion is tried.
    if (!data.isValid())
        return QStringLiteral("none");
    // A token that holds no pointer is not dereferenced; it falls through to the type name, as
    // does data of any other type. A QString is shown as "QString", whatever its text.
    if (data.canConvert<Token>() && data.value<Token>().held)
        return QString::number(*data.value<Token>().held);
    return QString::fromLatin1(data.typeName());
}

// A client that names itself with a PROXY header (v1), so that two connections can have one
// key. Returns the socket, or -1.
int connectProxied(quint16 port, int clientPort)
{
    // The caller owns the returned descriptor and must close it; on failure there is nothing left
    // to close.
    const int fd = raw::connectTo(port);
    if (fd < 0)
        return -1;
    const QByteArray header = QStringLiteral("PROXY TCP4 10.0.0.7 127.0.0.1 %1 %2\r\n")
                                      .arg(clientPort)
                                      .arg(port)
                                      .toLatin1();
    // A partly sent header counts as a failure too. MSG_NOSIGNAL turns a write to a closed
    // connection into an error return; without it SIGPIPE could end the whole test program.
    if (::send(fd, header.constData(), size_t(header.size()), MSG_NOSIGNAL) != header.size()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Every report of one object about clients, with what clientData() showed for the client
// inside its receiver.
class Watcher : public QObject
{
    Q_OBJECT
public:
    // One line per report, in the order the receivers ran. Tests compare the whole list, so an
    // extra, missing or swapped report fails them.
    QStringList events;
    // Run inside the receiver of the client's "Disconnect" map, and of clientDisconnected().
    std::function<void(const QString &key)> atDisconnectMap;
    // Either hook may be left empty. A hook runs before its receiver reads the data, so the line
    // recorded for that report already shows what the hook changed.
    std::function<void(const QString &key)> atClientDisconnected;

    explicit Watcher(Corvane *object) : m_object(object)
    {
        // Qt calls the receivers of a signal in the order they were connected. A test that has to
        // act before the watcher reads must make its own connection before it creates the watcher.
        connect(object, &ICorvane::SignalConnect, this, &Watcher::onMap);
        connect(object, &Corvane::clientDisconnected, this, &Watcher::onDisconnected);
        connect(object, &Corvane::clientCountChanged, this, &Watcher::onCount);
    }
    // The key of the last client that clientCountChanged() came for.
    QString lastKey;
    // Counts by the start of the line, so "clientCountChanged" matches whatever number follows it.
    // The tests wait on this count because it is the last report of a connect and of an end.
    int count(const QString &prefix) const
    {
        int n = 0;
        for (const QString &event : events)
            n += event.startsWith(prefix) ? 1 : 0;
        return n;
    }

private slots:
    void onMap(const QVariantMap &map)
    {
        // Maps of another type share the signal and leave neither an event nor a key.
        if (map.value(QStringLiteral("type")) != QLatin1String("client"))
            return;
        const QString key = keyOf(map);
        const QString state = map.value(QStringLiteral("client_state")).toString();
        // clientCountChanged() carries no key, so onCount() relies on the map having come first
        // and left it here.
        lastKey = key;
        // The states are compared as spelled, "connect" in lower case and "Disconnect" with a
        // capital.
        if (state == QLatin1String("Disconnect") && atDisconnectMap)
            atDisconnectMap(key);
        events << QStringLiteral("%1 map: %2").arg(state, shown(m_object->clientData(key)));
    }
    // The key comes with the signal here, so this receiver does not depend on lastKey.
    void onDisconnected(const QString &key, const QString &reason)
    {
        if (atClientDisconnected)
            atClientDisconnected(key);
        events << QStringLiteral("clientDisconnected %1: %2")
                          .arg(reason, shown(m_object->clientData(key)));
    }
    // The attempt to set data is made only at count 0. While a client remains, the && stops before
    // setClientData(), so its data is not overwritten with 1 and the line ends in "set false" all
    // the same. At count 0, "set false" means that the object refused.
    void onCount(int count)
    {
        // Once per change, after both of the client's reports: its data is gone by now, and
        // cannot be set again.
        events << QStringLiteral("clientCountChanged %1: %2, set %3")
                          .arg(count)
                          .arg(shown(m_object->clientData(lastKey)))
                          .arg(QLatin1String(count == 0 && m_object->setClientData(lastKey, 1)
                                                     ? "true"
                                                     : "false"));
    }

private:
    // Not owned. When the object is deleted first, Qt drops its connections, so no receiver uses
    // this pointer afterwards.
    Corvane *m_object;
};

} // namespace

// Needed for the test data column of this type and for QFETCH to read it back.
Q_DECLARE_METATYPE(Ending)

class tst_ClientData : public QObject
{
    Q_OBJECT
private slots:
    void setAndRead_data();
    void setAndRead();
    void noClientNoData_data();
    void noClientNoData();
    void eachEndDropsTheData_data();
    void eachEndDropsTheData();
    void setWhileTheEndIsReported_data();
    void setWhileTheEndIsReported();
    void laterClientUnderTheSameKeyStartsEmpty();
};

// Three pairs of values, each run through the C++ call and through the meta-object, make six rows.
// The two values of a pair differ in type, so replacing one with the other also changes the type
// kept.
void tst_ClientData::setAndRead_data()
{
    QTest::addColumn<bool>("metaObject");
    QTest::addColumn<QVariant>("first");
    QTest::addColumn<QVariant>("second");
    const QVariantMap map{ { QStringLiteral("user"), QStringLiteral("ada") },
                           { QStringLiteral("room"), 3 } };
    for (const bool meta : { false, true }) {
        const char *how = meta ? "meta-object" : "C++";
        QTest::addRow("int then text, %s", how) << meta << QVariant(42) << QVariant("forty-two");
        // The length is given because the bytes begin with NUL; without it the array would end
        // before its first byte.
        QTest::addRow("map then bytes, %s", how)
                << meta << QVariant(map) << QVariant(QByteArray("\0raw", 4));
        // QVariant(QString()) is valid although its text is empty. It must come back as itself and
        // not be taken for the invalid QVariant that clears the data.
        QTest::addRow("list then empty text, %s", how)
                << meta << QVariant(QStringList{ "a", "b" }) << QVariant(QString());
    }
}

void tst_ClientData::setAndRead()
{
    QFETCH(bool, metaObject);
    QFETCH(QVariant, first);
    QFETCH(QVariant, second);
    Host host;
    Corvane *object = host.corvane();
    // Both lambdas hide the route, so the checks below are the same for the direct call and the
    // call by name.
    const auto set = [&](const QString &key, const QVariant &data) {
        if (!metaObject)
            return object->setClientData(key, data);
        bool ok = false;
        const bool invoked =
                QMetaObject::invokeMethod(host.object, "setClientData", Q_RETURN_ARG(bool, ok),
                                          Q_ARG(QString, key), Q_ARG(QVariant, data));
        // False either when no method matched the name and arguments or when the object refused
        // the key.
        return invoked && ok;
    };
    const auto read = [&](const QString &key) {
        if (!metaObject)
            return object->clientData(key);
        // Starts from a text that no row uses: if the call by name fails, the result cannot be
        // mistaken for the invalid QVariant that several checks expect.
        QVariant data(QStringLiteral("invokeMethod failed"));
        QMetaObject::invokeMethod(host.object, "clientData", Q_RETURN_ARG(QVariant, data),
                                  Q_ARG(QString, key));
        return data;
    };
    const quint16 port = host.open();
    QVERIFY(port);
    QTcpSocket a, b;
    const QString keyA = keyOf(host.connectClient(a, port));
    const QString keyB = keyOf(host.connectClient(b, port));
    // A key of "-0" has an empty address and port 0 and names no client; the checks below would
    // then say nothing about two separate clients.
    QVERIFY(keyA != QLatin1String("-0") && keyB != QLatin1String("-0"));

    // Nothing until the host keeps something; each client keeps its own.
    QCOMPARE(read(keyA), QVariant());
    // The other client's data is read after a change to one, so a value stored under the wrong key
    // would show.
    QVERIFY(set(keyA, first));
    QCOMPARE(read(keyA), first);
    QCOMPARE(read(keyB), QVariant());
    QVERIFY(set(keyB, second));
    QCOMPARE(read(keyB), second);
    QCOMPARE(read(keyA), first);
    // Replaced, then cleared with an invalid QVariant.
    QVERIFY(set(keyA, second));
    QCOMPARE(read(keyA), second);
    // Clearing is a successful call: it returns true because the client exists, unlike the
    // refusals in noClientNoData().
    QVERIFY(set(keyA, QVariant()));
    QCOMPARE(read(keyA), QVariant());
    QCOMPARE(read(keyB), second);

    // A pointer in the data is the host's: the object never deletes what it points to.
    QObject owned;
    // Turns null once the object is destroyed, so the last check shows that dropping the data left
    // its target alive.
    QPointer<QObject> watch(&owned);
    QVERIFY(set(keyA, QVariant::fromValue(&owned)));
    QCOMPARE(read(keyA).value<QObject *>(), &owned);
    QVERIFY(object->closeClient(keyA));
    // Read without returning to the event loop: the data has to be gone by the time closeClient()
    // returns.
    QCOMPARE(read(keyA), QVariant());
    QVERIFY(watch);
}

void tst_ClientData::noClientNoData_data()
{
    QTest::addColumn<QString>("which");
    // This word matches no branch of the test, which then runs with the server listening, the
    // made-up key and no client at all.
    QTest::newRow("no client ever had the key") << "never";
    QTest::newRow("a connection not announced yet") << "preamble";
    QTest::newRow("a client reported gone") << "gone";
    QTest::newRow("not listening") << "stopped";
}

void tst_ClientData::noClientNoData()
{
    QFETCH(QString, which);
    Host host;
    Corvane *object = host.corvane();
    // A connection that has not sent its PROXY header yet is not announced.
    object->setProxyProtocol(which == QLatin1String("preamble"));
    const quint16 port = host.open();
    QVERIFY(port);
    // Well formed, so it is refused for want of a client and not for its shape. The rows that need
    // a real client's key replace it.
    QString key = QStringLiteral("127.0.0.1-1");
    int fd = -1;
    // Runs on every way out, including the early returns that QVERIFY and QCOMPARE make. It
    // captures by reference because the descriptor is assigned later.
    const auto closeFd = qScopeGuard([&fd] {
        if (fd >= 0)
            ::close(fd);
    });
    if (which == QLatin1String("preamble")) {
        fd = raw::connectTo(port);
        QVERIFY(fd >= 0);
        // The key the connection's real address would give. It must not work yet, although the
        // socket has been accepted.
        key = rawKey(fd);
        // Its accept has been logged: the connection is in its preamble now.
        QTRY_VERIFY_WITH_TIMEOUT(host.trace.countContaining(QStringLiteral("  connecting")) == 1,
                                 10000);
        QCOMPARE(object->clientCount(), 0);
    } else if (which == QLatin1String("gone")) {
        QTcpSocket client;
        key = keyOf(host.connectClient(client, port));
        // Data is stored first, so the checks at the end would find 5 if it outlived its client.
        QVERIFY(object->setClientData(key, 5));
        client.disconnectFromHost();
        QTRY_COMPARE_WITH_TIMEOUT(host.trace.clientMaps(QStringLiteral("Disconnect")).size(), 1,
                                  10000);
    } else if (which == QLatin1String("stopped")) {
        host.object->CloseServer();
    }
    // A refused set must also leave nothing behind, which is why the read follows it.
    QCOMPARE(object->setClientData(key, 5), false);
    QCOMPARE(object->clientData(key), QVariant());
    QCOMPARE(object->setClientData(QString(), 5), false);
    QCOMPARE(object->clientData(QString()), QVariant());
}

void tst_ClientData::eachEndDropsTheData_data()
{
    QTest::addColumn<Ending>("ending");
    QTest::addColumn<QString>("reason");
    QTest::newRow("client closes") << Ending::ClientCloses << "client closed";
    QTest::newRow("client resets") << Ending::ClientResets << "client error";
    QTest::newRow("closeClient") << Ending::CloseClient << "host closed";
    QTest::newRow("CloseServer") << Ending::CloseServer << "server closed";
    // Deleting the object gives the same reason as CloseServer(); only the calls that lead there
    // differ.
    QTest::newRow("object deleted") << Ending::Deletion << "server closed";
    QTest::newRow("write limit") << Ending::WriteLimit << "write limit";
    QTest::newRow("idle timeout") << Ending::IdleTimeout << "idle timeout";
    QTest::newRow("message size limit") << Ending::MessageSizeLimit << "message size limit";
}

void tst_ClientData::eachEndDropsTheData()
{
    QFETCH(Ending, ending);
    QFETCH(QString, reason);
    // Lives outside the inner block, so the count can be checked once more after the host and the
    // watcher are gone.
    const auto held = std::make_shared<int>(7);
    {
        Host host;
        Corvane *object = host.corvane();
        if (ending == Ending::WriteLimit)
            object->setWriteLimit(64 * 1024);
        if (ending == Ending::MessageSizeLimit)
            QVERIFY(object->setFraming({ { "mode", "lines" }, { "max_message_size", 16 } }));
        // Kept from the client's first report on: this receiver runs before the watcher's.
        bool kept = false;
        // The captures are references, so this lambda adds nothing to held.use_count(). The result
        // is kept in a variable because a QVERIFY in here would return from the lambda only and
        // let the test go on.
        connect(object, &ICorvane::SignalConnect, object, [&](const QVariantMap &map) {
            if (map.value(QStringLiteral("client_state")) == QLatin1String("connect"))
                kept = object->setClientData(keyOf(map), QVariant::fromValue(Token{ held }));
        });
        Watcher watcher(object);
        const quint16 port = host.open();
        QVERIFY(port);
        int fd = ending == Ending::WriteLimit ? raw::stalledClient(port) : raw::connectTo(port);
        QVERIFY(fd >= 0);
        // Sees the current value of fd: the reset case sets it to -1 and the guard then closes
        // nothing.
        const auto closeFd = qScopeGuard([&fd] {
            if (fd >= 0)
                ::close(fd);
        });
        const QString key = rawKey(fd);
        QTRY_COMPARE_WITH_TIMEOUT(watcher.count(QStringLiteral("clientCountChanged")), 1, 10000);
        QVERIFY(kept);
        QCOMPARE(shown(object->clientData(key)), QStringLiteral("7"));
        // Proves that the object really holds a copy; otherwise the later count of 1 would mean
        // nothing.
        QVERIFY(held.use_count() > 1);

        QStringList warnings;
        switch (ending) {
        case Ending::ClientCloses:
            ::shutdown(fd, SHUT_WR);
            break;
        case Ending::ClientResets:
            // Takes the descriptor away from the guard before it is closed, so the same number is
            // not closed a second time.
            raw::resetClose(std::exchange(fd, -1));
            break;
        case Ending::CloseClient:
            QVERIFY(object->closeClient(key));
            break;
        case Ending::CloseServer:
            object->CloseServer();
            break;
        case Ending::Deletion:
            // Leaves the host without a pointer to the deleted object. The checks after the switch
            // use that null to know that object must not be touched.
            CorvaneDelete(std::exchange(host.object, nullptr));
            break;
        case Ending::WriteLimit:
            // 8 << 20 is 8388608 bytes, 128 times the limit of 65536 set above, so one call is
            // enough to go over it.
            object->sendDatas(key, QByteArray(8 << 20, 'w'));
            warnings << warningLine("Dropped a client over the write limit: ", key);
            break;
        case Ending::IdleTimeout:
            // Set with the client already connected, so the timeout has to reach a connection made
            // before it.
            object->setIdleTimeout(200);
            warnings << warningLine("Dropped an idle client: ", key);
            break;
        case Ending::MessageSizeLimit:
            // 36 bytes with no line end: the limit of 16 is passed while the line is still
            // incomplete, so the drop cannot wait for its end.
            QCOMPARE(::send(fd, "a line far longer than sixteen bytes", 36, MSG_NOSIGNAL), 36);
            warnings << warningLine("Dropped a client over the message size limit: ", key);
            break;
        }
        QTRY_COMPARE_WITH_TIMEOUT(watcher.count(QStringLiteral("clientCountChanged")), 2, 10000);
        // The same order for every kind of end: the map, then clientDisconnected(), both with the
        // data still there, then the new count with the data gone. Only the reason differs.
        const QStringList expected{
            QStringLiteral("connect map: 7"),
            QStringLiteral("clientCountChanged 1: 7, set false"),
            QStringLiteral("Disconnect map: 7"),
            QStringLiteral("clientDisconnected %1: 7").arg(reason),
            QStringLiteral("clientCountChanged 0: none, set false"),
        };
        QCOMPARE(watcher.events, expected);
        // Ends that are not caused by a limit leave the list empty, so a stray warning fails them
        // too.
        QCOMPARE(host.trace.lines(QStringLiteral("warning")), warnings);
        // Every copy is gone with the report, not only at the object's deletion.
        QCOMPARE(held.use_count(), 1L);
        // After the deletion case object points to a destroyed object, and only the reports and
        // the count can be checked.
        if (host.object) {
            QCOMPARE(object->clientData(key), QVariant());
            QCOMPARE(object->setClientData(key, 1), false);
        }
    }
    QCOMPARE(held.use_count(), 1L);
}

void tst_ClientData::setWhileTheEndIsReported_data()
{
    QTest::addColumn<bool>("inMap");
    QTest::addColumn<bool>("clear");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("replaced in the Disconnect map's receiver")
            << true << false
            << QStringList{ "Disconnect map: 8", "clientDisconnected host closed: 8",
                            "clientCountChanged 0: none, set false" };
    // The hook runs one report later here, so the map still shows 7 and only clientDisconnected()
    // shows 8.
    QTest::newRow("replaced in clientDisconnected's receiver")
            << false << false
            << QStringList{ "Disconnect map: 7", "clientDisconnected host closed: 8",
                            "clientCountChanged 0: none, set false" };
    // Clearing lasts into the next report: the old value 7 must not come back there.
    QTest::newRow("cleared in the Disconnect map's receiver")
            << true << true
            << QStringList{ "Disconnect map: none", "clientDisconnected host closed: none",
                            "clientCountChanged 0: none, set false" };
}

void tst_ClientData::setWhileTheEndIsReported()
{
    // Until the last receiver of clientDisconnected() returns, the key still names the
    // client: its data can be read and set; after that it is dropped whatever was set.
    QFETCH(bool, inMap);
    QFETCH(bool, clear);
    QFETCH(QStringList, expected);
    const auto first = std::make_shared<int>(7);
    const auto second = std::make_shared<int>(8);
    Host host;
    Corvane *object = host.corvane();
    Watcher watcher(object);
    const quint16 port = host.open();
    QVERIFY(port);
    QTcpSocket client;
    const QString key = keyOf(host.connectClient(client, port));
    QTRY_COMPARE_WITH_TIMEOUT(watcher.count(QStringLiteral("clientCountChanged")), 1, 10000);
    QVERIFY(object->setClientData(key, QVariant::fromValue(Token{ first })));
    // Starts false, so the check at the end fails both when the object refused the data and when
    // the hook never ran.
    bool setResult = false;
    const auto replace = [&](const QString &gone) {
        setResult = object->setClientData(
                gone, clear ? QVariant() : QVariant::fromValue(Token{ second }));
    };
    if (inMap)
        watcher.atDisconnectMap = replace;
    else
        watcher.atClientDisconnected = replace;
    // Drops the connect reports, so the expected lists begin with the end and the wait below
    // counts from zero again.
    watcher.events.clear();

    QVERIFY(object->closeClient(key));
    QTRY_COMPARE_WITH_TIMEOUT(watcher.count(QStringLiteral("clientCountChanged")), 1, 10000);
    QCOMPARE(watcher.events, expected);
    QVERIFY(setResult);
    // The first token must be released whether it was replaced, cleared or dropped with the
    // client. The second must not stay behind for having been set during the end.
    QCOMPARE(first.use_count(), 1L);
    QCOMPARE(second.use_count(), 1L);
    QCOMPARE(object->clientData(key), QVariant());
}

void tst_ClientData::laterClientUnderTheSameKeyStartsEmpty()
{
    // Behind a proxy, a client's key comes from its PROXY header: two connections one after
    // the other can carry the same one.
    Host host;
    Corvane *object = host.corvane();
    object->setProxyProtocol(true);
    Watcher watcher(object);
    const quint16 port = host.open();
    QVERIFY(port);
    const QString key = QStringLiteral("10.0.0.7-4242");

    int fd = connectProxied(port, 4242);
    QVERIFY(fd >= 0);
    QTRY_COMPARE_WITH_TIMEOUT(watcher.count(QStringLiteral("clientCountChanged")), 1, 10000);
    QCOMPARE(object->clientKeys(), QStringList{ key });
    QVERIFY(object->setClientData(key, QStringLiteral("first client's")));
    ::close(fd);
    // The first client must be fully gone before the second connects, or two connections would
    // claim one key at the same time.
    QTRY_COMPARE_WITH_TIMEOUT(watcher.count(QStringLiteral("clientCountChanged")), 2, 10000);

    fd = connectProxied(port, 4242);
    QVERIFY(fd >= 0);
    // Captures by value, as fd does not change any more.
    const auto closeFd = qScopeGuard([fd] { ::close(fd); });
    QTRY_COMPARE_WITH_TIMEOUT(watcher.count(QStringLiteral("clientCountChanged")), 3, 10000);
    QCOMPARE(object->clientKeys(), QStringList{ key });
    QCOMPARE(object->clientData(key), QVariant());
    // The second "connect map: none" is the point of the test: already in the earliest report the
    // new client has no data. The extra parentheses keep the commas in the braces from splitting
    // the macro's arguments.
    QCOMPARE(watcher.events,
             (QStringList{ "connect map: none", "clientCountChanged 1: none, set false",
                           "Disconnect map: QString", "clientDisconnected client closed: QString",
                           "clientCountChanged 0: none, set false", "connect map: none",
                           "clientCountChanged 1: none, set false" }));
}

QTEST_GUILESS_MAIN(tst_ClientData)
#include "tst_clientdata.moc"
