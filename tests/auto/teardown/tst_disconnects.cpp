// The server's disconnect tracking: every session announced with a "connect" map is
// reported once, from its own identity; a registry entry is removed only by the session
// it names; nothing is left behind after a burst of clients.

#include "teardownsupport.h"

#include "session/clientsession.h"
#include "server/qnettcpserver.h"

#include <QtCore/QPointer>
#include <QtTest/QtTest>

#include <sys/resource.h>

#include <algorithm>
#include <memory>

namespace {

const QString kLocalHost = QStringLiteral("127.0.0.1");
const QString kConnect = QStringLiteral("connect");
const QString kDisconnect = QStringLiteral("Disconnect");

// Hands the server descriptors the test accepted itself, the way the listening socket would.
class InjectingServer : public QNetTcpServer
{
public:
    using QNetTcpServer::incomingConnection;
};

QString keyOf(quint16 port)
{
    return QStringLiteral("%1-%2").arg(kLocalHost).arg(port);
}

QStringList identities(const QList<QVariantMap> &maps)
{
    QStringList out;
    for (const QVariantMap &m : maps)
        out << m.value(QStringLiteral("client_address")).toString() + QLatin1Char(' ')
                        + m.value(QStringLiteral("client_port")).toString();
    std::sort(out.begin(), out.end());
    return out;
}

// What a raw client has received once at least the given number of bytes has arrived
// (the server writes from the event loop, which runs meanwhile), or by the timeout.
QByteArray receive(int fd, int size)
{
    QByteArray got;
    const bool arrived = QTest::qWaitFor(
            [&] {
                got += raw::takeAvailable(fd);
                return got.size() >= size;
            },
            5000);
    Q_UNUSED(arrived)
    return got;
}

// Counts only numbers below the soft limit: a tool such as valgrind keeps descriptors of
// its own above the limit it reports, and those are not the program's to use.
int highestOpenDescriptor()
{
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    int highest = -1;
    const QStringList entries =
            QDir(QStringLiteral("/proc/self/fd"))
                    .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
    for (const QString &e : entries) {
        const int fd = e.toInt();
        if (rlim_t(fd) < limit.rlim_cur)
            highest = std::max(highest, fd);
    }
    return highest;
}

// Closes the test's own descriptors when a test ends, also when it fails early.
struct Descriptors
{
    QList<int> fds;
    ~Descriptors()
    {
        for (int fd : qAsConst(fds))
            if (fd >= 0)
                ::close(fd);
    }
    int operator<<(int fd)
    {
        fds << fd;
        return fd;
    }
};

} // namespace

class tst_Disconnects : public QObject
{
    Q_OBJECT
private slots:
    void sameKeySessions_data();
    void sameKeySessions();
    void lateReportKeepsTheReusedDescriptor();
    void stopServerReportsInDescriptorOrder_data();
    void stopServerReportsInDescriptorOrder();
    void burstOfClients_data();
    void burstOfClients();
    void adoptionFailure_data();
    void adoptionFailure();
};

// Two live connections whose peers share address and port, so both sessions would have one
// key: the later one would take the key's replies from the earlier, so it is closed before
// it is announced (no map, no registry entry, a warning naming the key), and the earlier
// keeps the key and all its traffic. Once the earlier has gone, the key can be had again.
void tst_Disconnects::sameKeySessions_data()
{
    QTest::addColumn<bool>("reset");
    QTest::newRow("earlier closes afterwards") << false;
    QTest::newRow("earlier resets afterwards") << true;
}

void tst_Disconnects::sameKeySessions()
{
    QFETCH(bool, reset);
    Descriptors own;
    quint16 port1 = 0, port2 = 0, port3 = 0;
    const int listener1 = own << raw::listener(&port1);
    const int listener2 = own << raw::listener(&port2);
    const int listener3 = own << raw::listener(&port3);
    QVERIFY(listener1 >= 0 && listener2 >= 0 && listener3 >= 0);
    // Two clients bound to one local port, each connected to a different listener.
    // The server ends go to the server, which closes them.
    const raw::Pair earlier = raw::pair(listener1, port1, true);
    own << earlier.client;
    QVERIFY(earlier.server >= 0);
    const quint16 sharedPort = raw::localPort(earlier.client);
    const raw::Pair later = raw::pair(listener2, port2, true, sharedPort);
    own << later.client;
    QVERIFY(later.server >= 0);
    QCOMPARE(raw::localPort(later.client), sharedPort);
    const QString key = keyOf(sharedPort);
    const QString warning =
            QStringLiteral("Dropped a connection before it was announced:  \"%1: the client key "
                           "is already in use\"")
                    .arg(key);

    HostTrace trace(HostTrace::WithClientPeer);
    InjectingServer server;
    trace.watch(&server, &QNetTcpServer::sgConnect);
    trace.watchText(&server, &QNetTcpServer::sgWarning, QStringLiteral("sgWarning"));
    server.incomingConnection(earlier.server);
    server.incomingConnection(later.server);
    QCOMPARE(trace.clientMaps(kConnect).size(), 1);
    QVERIFY(isClientMap(trace.clientMaps(kConnect).at(0), kLocalHost, sharedPort, kConnect));
    QCOMPARE(trace.lines(QStringLiteral("warning")), QStringList{ warning });
    QCOMPARE(trace.lines(QStringLiteral("sgWarning")), QStringList{ warning });
    QCOMPARE(server.clientKeys(), QStringList{ key });
    QCOMPARE(server.clientCount(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(raw::peerEnded(later.client), 5000);

    // A write through the key, then one to all: only the earlier client gets them.
    server.sendToClient(key, "k");
    server.sendToAll("a");
    QCOMPARE(receive(earlier.client, 2), QByteArray("ka"));
    QCOMPARE(raw::takeAvailable(later.client), QByteArray());
    QTRY_COMPARE_WITH_TIMEOUT(server.findChildren<ClientSession *>().size(), 1, 5000);

    if (reset)
        raw::resetClose(earlier.client);
    else
        ::close(earlier.client);
    own.fds.removeOne(earlier.client);
    QTRY_COMPARE_WITH_TIMEOUT(trace.clientMaps(kDisconnect).size(), 1, 10000);
    QVERIFY(isClientMap(trace.clientMaps(kDisconnect).at(0), kLocalHost, sharedPort, kDisconnect));
    QCOMPARE(server.clientKeys(), QStringList());

    // The key is free again: a new connection from the same client port is announced.
    const raw::Pair again = raw::pair(listener3, port3, true, sharedPort);
    own << again.client;
    QVERIFY(again.server >= 0);
    server.incomingConnection(again.server);
    QCOMPARE(trace.clientMaps(kConnect).size(), 2);
    QCOMPARE(server.clientKeys(), QStringList{ key });
    server.sendToClient(key, "k");
    QCOMPARE(receive(again.client, 1), QByteArray("k"));
    QCOMPARE(trace.lines(QStringLiteral("warning")), QStringList{ warning });

    ::close(again.client);
    own.fds.removeOne(again.client);
    QTRY_COMPARE_WITH_TIMEOUT(trace.clientMaps(kDisconnect).size(), 2, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(server.findChildren<ClientSession *>().size(), 0, 5000);
    server.stopServer();
    QCOMPARE(trace.clientMaps(kDisconnect).size(), 2);
}

// A session that has been dropped and runs its disconnect handling once more, after its
// descriptor number went to a new client: it logs and reports again, and the server
// changes nothing, so the new client keeps both its entries.
void tst_Disconnects::lateReportKeepsTheReusedDescriptor()
{
    Descriptors own;
    quint16 listenPort = 0;
    const int listener = own << raw::listener(&listenPort);
    QVERIFY(listener >= 0);
    const raw::Pair old = raw::pair(listener, listenPort);
    own << old.client;
    QVERIFY(old.server >= 0);

    HostTrace trace(HostTrace::WithClientPeer);
    InjectingServer server;
    trace.watch(&server, &QNetTcpServer::sgConnect);
    const int descriptor = old.server;
    server.incomingConnection(descriptor);
    QPointer<ClientSession> dropped = server.findChildren<ClientSession *>().value(0);
    QVERIFY(dropped);
    const raw::Pair fresh = raw::pair(listener, listenPort);
    own << fresh.client;
    QVERIFY(fresh.server >= 0);
    server.stopServer();
    QCOMPARE(trace.clientMaps(kDisconnect).size(), 1);
    QVERIFY(!descriptorIsOpen(descriptor));

    // Nothing has run the event loop since, so the dropped session is still there.
    QCOMPARE(raw::moveTo(fresh.server, descriptor), descriptor);
    server.incomingConnection(descriptor);
    QVERIFY(dropped);
    ClientSession *current = nullptr;
    for (ClientSession *s : server.findChildren<ClientSession *>())
        if (s != dropped)
            current = s;
    QVERIFY(current);
    QCOMPARE(current->descriptor(), descriptor);
    QCOMPARE(dropped->descriptor(), descriptor);

    QSignalSpy byDescriptor(dropped.data(), &ClientSession::disconnected);
    QSignalSpy byKey(dropped.data(), &ClientSession::disconnectedTg);
    const int mark = trace.size();
    dropped->disconnect();
    QCOMPARE(byDescriptor.size(), 1);
    QCOMPARE(byDescriptor.at(0).at(0).toInt(), descriptor);
    QCOMPARE(byKey.size(), 1);
    QCOMPARE(byKey.at(0).at(0).toString(), keyOf(raw::localPort(old.client)));
    QCOMPARE(trace.libraryEvents().mid(mark), QStringList{ disconnectedLine(descriptor) });
    QCOMPARE(trace.clientMaps(kDisconnect).size(), 1);

    server.sendToClient(keyOf(raw::localPort(fresh.client)), "k");
    server.sendToAll("a");
    QCOMPARE(receive(fresh.client, 2), QByteArray("ka"));

    // And the new client is reported once when it goes.
    const quint16 freshPort = raw::localPort(fresh.client);
    ::close(fresh.client);
    own.fds.removeOne(fresh.client);
    QTRY_COMPARE_WITH_TIMEOUT(trace.clientMaps(kDisconnect).size(), 2, 10000);
    QVERIFY(isClientMap(trace.clientMaps(kDisconnect).at(1), kLocalHost, freshPort, kDisconnect));
    QTRY_COMPARE_WITH_TIMEOUT(server.findChildren<ClientSession *>().size(), 0, 5000);
}

// Registered in descending descriptor order, reported in ascending order; every client
// sees its connection end. A host receiver may call stopServer again from inside a report:
// the inner call drops the rest, and the outer one skips whoever has already gone.
void tst_Disconnects::stopServerReportsInDescriptorOrder_data()
{
    QTest::addColumn<bool>("reenter");
    QTest::newRow("one call") << false;
    QTest::newRow("host calls stopServer from the first report") << true;
}

void tst_Disconnects::stopServerReportsInDescriptorOrder()
{
    QFETCH(bool, reenter);
    Descriptors own;
    quint16 listenPort = 0;
    const int listener = own << raw::listener(&listenPort);
    QVERIFY(listener >= 0);
    const int base = highestOpenDescriptor() + 10;
    QList<int> clients;
    QMap<int, quint16> portByDescriptor;
    HostTrace trace(HostTrace::WithClientPeer);
    InjectingServer server;
    trace.watch(&server, &QNetTcpServer::sgConnect);
    for (int descriptor : { base + 30, base + 20, base + 10 }) {
        const raw::Pair p = raw::pair(listener, listenPort);
        own << p.client;
        QVERIFY(p.server >= 0);
        QCOMPARE(raw::moveTo(p.server, descriptor), descriptor);
        clients << p.client;
        portByDescriptor.insert(descriptor, raw::localPort(p.client));
        server.incomingConnection(descriptor);
    }

    QStringList expected;
    for (auto it = portByDescriptor.cbegin(); it != portByDescriptor.cend(); ++it) {
        expected << disconnectedLine(it.key()) << clientEvent(kDisconnect, kLocalHost, it.value());
        // The first client's second line comes after the whole inner call.
        if (!reenter || it != portByDescriptor.cbegin())
            expected << disconnectedLine(it.key());
    }
    expected << QStringLiteral("map: server close listen ");
    if (reenter) {
        expected << disconnectedLine(portByDescriptor.firstKey())
                 << QStringLiteral("map: server close listen ");
        connect(&server, &QNetTcpServer::sgConnect, this,
                [&, reentered = false](const QVariantMap &map) mutable {
                    if (!reentered && map.value(QStringLiteral("client_state")) == kDisconnect) {
                        reentered = true;
                        server.stopServer();
                    }
                });
    }
    const int mark = trace.size();
    server.stopServer();
    QCOMPARE(trace.libraryEvents().mid(mark), expected);
    for (int client : qAsConst(clients))
        QTRY_VERIFY_WITH_TIMEOUT(raw::peerEnded(client), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(server.findChildren<ClientSession *>().size(), 0, 5000);
}

// A few hundred clients that come and go, in batches: as many "Disconnect" maps as
// "connect" maps, each from its own identity, and afterwards no session object, thread or
// descriptor left. Clients that reset before the server accepts them are still named by the
// address and port the accept returned, so each keeps a key of its own.
void tst_Disconnects::burstOfClients_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("afterAccept");
    QTest::newRow("reset before accept") << "reset" << false;
    QTest::newRow("close before accept") << "close" << false;
    QTest::newRow("reset after accept") << "reset" << true;
    QTest::newRow("close after accept") << "close" << true;
    QTest::newRow("server drop") << "drop" << true;
}

void tst_Disconnects::burstOfClients()
{
    QFETCH(QString, how);
    QFETCH(bool, afterAccept);
    constexpr int kBatch = 50;
    constexpr int kBatches = 6;

    HostTrace trace(HostTrace::WithClientPeer);
    QNetTcpServer server;
    trace.watch(&server, &QNetTcpServer::sgConnect);
    const quint16 port = freePort();
    QVERIFY(port);
    QVERIFY(server.startServer(QHostAddress::LocalHost, port));

    QStringList clientIdentities;
    int total = 0;
    const auto round = [&](int clients) {
        QList<int> fds;
        for (int i = 0; i < clients; ++i) {
            const int fd = raw::connectTo(port);
            QVERIFY(fd >= 0);
            fds << fd;
            clientIdentities << kLocalHost + QLatin1Char(' ') + QString::number(raw::localPort(fd));
        }
        total += clients;
        if (afterAccept)
            QTRY_COMPARE_WITH_TIMEOUT(trace.clientMaps(kConnect).size(), total, 20000);
        if (how == QLatin1String("drop")) {
            server.stopServer();
            QVERIFY(server.startServer(QHostAddress::LocalHost, port));
        }
        for (int fd : qAsConst(fds)) {
            if (how == QLatin1String("reset"))
                raw::resetClose(fd);
            else
                ::close(fd);
        }
        QTRY_COMPARE_WITH_TIMEOUT(trace.clientMaps(kConnect).size(), total, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(trace.clientMaps(kDisconnect).size(), total, 20000);
    };

    // One small round first, so that whatever Qt sets up once is part of the baseline.
    round(5);
    if (QTest::currentTestFailed())
        return;
    QTRY_COMPARE_WITH_TIMEOUT(server.findChildren<ClientSession *>().size(), 0, 5000);
    const int threads = threadCount();
    const int descriptors = descriptorCount();

    for (int i = 0; i < kBatches; ++i) {
        round(kBatch);
        if (QTest::currentTestFailed())
            return;
    }
    QCOMPARE(trace.clientMaps(kConnect).size(), 5 + kBatch * kBatches);
    QCOMPARE(identities(trace.clientMaps(kDisconnect)), identities(trace.clientMaps(kConnect)));
    std::sort(clientIdentities.begin(), clientIdentities.end());
    QCOMPARE(identities(trace.clientMaps(kConnect)), clientIdentities);

    // An ended thread can take a moment to leave the process, so the baseline may still
    // count one; what matters is that nothing stays above it.
    QTRY_COMPARE_WITH_TIMEOUT(server.findChildren<ClientSession *>().size(), 0, 10000);
    QTRY_VERIFY2_WITH_TIMEOUT(threadCount() <= threads, qPrintable(QString::number(threadCount())),
                              10000);
    QTRY_VERIFY2_WITH_TIMEOUT(descriptorCount() <= descriptors,
                              qPrintable(QString::number(descriptorCount())), 10000);
    // Nobody is left in the registries either.
    const int mark = trace.size();
    server.sendToAll("nobody");
    server.stopServer();
    QCOMPARE(trace.events().mid(mark), QStringList{ QStringLiteral("map: server close listen ") });
}

// Descriptors the socket refuses to adopt (Qt refuses numbers that are not open): no
// client is announced, registered or started for them, each leaves one warning with
// Qt's reason, and nothing of them is left behind.
void tst_Disconnects::adoptionFailure_data()
{
    QTest::addColumn<QList<int>>("refused");
    QTest::addColumn<QStringList>("reasons");
    const int unused = highestOpenDescriptor() + 100;
    const QString invalid = QStringLiteral("Invalid socket descriptor");
    QTest::newRow("descriptors not open")
            << QList<int>{ unused, unused + 1 } << QStringList{ invalid, invalid };
    // Qt takes -1 for "no descriptor" and has no reason to give.
    QTest::newRow("negative descriptors")
            << QList<int>{ -1, -2 } << QStringList{ QStringLiteral("Unknown error"), invalid };
}

void tst_Disconnects::adoptionFailure()
{
    QFETCH(QList<int>, refused);
    QFETCH(QStringList, reasons);
    for (int fd : qAsConst(refused))
        QVERIFY(!descriptorIsOpen(fd));

    HostTrace trace(HostTrace::WithClientPeer);
    const int threads = threadCount();
    const int descriptors = descriptorCount();
    auto server = std::make_unique<InjectingServer>();
    trace.watch(server.get(), &QNetTcpServer::sgConnect);
    for (int fd : qAsConst(refused))
        server->incomingConnection(fd);

    QStringList expected;
    for (int i = 0; i < refused.size(); ++i)
        expected << QStringLiteral("debug: %1  connecting ...").arg(refused.at(i))
                 << QStringLiteral("warning: Could not adopt a connection. Error:  \"%1\"")
                            .arg(reasons.at(i));
    QCOMPARE(trace.libraryEvents(), expected);
    QCOMPARE(server->findChildren<ClientSession *>(), QList<ClientSession *>());
    QCOMPARE(threadCount(), threads);
    QCOMPARE(descriptorCount(), descriptors);

    // Nobody is registered: a send reaches no socket, and a stop drops nobody.
    const int mark = trace.size();
    server->sendToAll("x");
    server->sendToClient(QString(), "x");
    server->stopServer();
    QCOMPARE(trace.events().mid(mark), QStringList{ QStringLiteral("map: server close listen ") });
    server.reset();
    QCOMPARE(trace.clientMaps(kConnect).size(), 0);
    QCOMPARE(trace.clientMaps(kDisconnect).size(), 0);
}

QTEST_GUILESS_MAIN(tst_Disconnects)
#include "tst_disconnects.moc"
