// The listening server on its own: starting, accepting, registering and routing.

#include "session/clientsession.h"
#include "server/qnettcpserver.h"
#include "iomode.h"
#include "testsupport.h"

#include <QtCore/QRegularExpression>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QtTest>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace {

const QByteArray kMarker = QByteArrayLiteral("<end of test bytes>");

// What stands in the way of a start in startResult.
enum Obstacle { NoObstacle, OtherSocketHoldsPort, AlreadyListening };

// The accept hook made reachable, so that a test can hand the server any descriptor.
class HookedServer : public QNetTcpServer
{
public:
    using QNetTcpServer::incomingConnection;
};

// A server with its status maps and the log in one trace.
struct Server
{
    HostTrace trace; // declared first: it outlives the server
    HookedServer server;

    Server() { trace.watch(&server, &QNetTcpServer::sgConnect); }

    // Connects the client and returns the "connect" map the server emitted for it.
    QVariantMap connectClient(QTcpSocket &client, quint16 port,
                              const QHostAddress &address = QHostAddress::LocalHost)
    {
        return connectAndAwaitMap(trace, client, port, address);
    }
    ClientSession *newestSession() const
    {
        const auto sessions =
                server.findChildren<ClientSession *>(QString(), Qt::FindDirectChildrenOnly);
        return sessions.isEmpty() ? nullptr : sessions.constLast();
    }
};

quint16 peerPortOf(int fd)
{
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&address), &size) != 0)
        return 0;
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in *>(&address)->sin_port);
}

// A blocking IPv4 client socket connected from 127.0.0.1:fromPort (0: any) to the port.
// Address reuse lets two of them share one local port towards different listeners.
int rawClient(quint16 toPort, quint16 fromPort)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(fromPort);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    address.sin_port = htons(toPort);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether fd still is the path descriptor of "/" that the test opened. Once closed, its
// number may be taken again at any time: a session's thread opens descriptors of its own.
bool isRootPathDescriptor(int fd)
{
    struct stat root
    {
    }, self{};
    const int flags = ::fcntl(fd, F_GETFL);
    return flags != -1 && (flags & O_PATH) && ::stat("/", &root) == 0 && ::fstat(fd, &self) == 0
            && root.st_dev == self.st_dev && root.st_ino == self.st_ino;
}

quint16 localPortOf(int fd)
{
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size);
    return ntohs(address.sin_port);
}

} // namespace

class tst_QNetTcpServer : public QObject
{
    Q_OBJECT
private slots:
    void metaMethodTable();

    void startResult_data();
    void startResult();
    void portZeroIsReportedAsRequested();
    void listeningSocketFamily_data();
    void listeningSocketFamily();
    void backlogHoldsABurstBeforeAccepting();

    void acceptLogsReportsThenStarts();
    void unadoptableDescriptor_data();
    void unadoptableDescriptor();

    void keysCompareExactly_data();
    void keysCompareExactly();
    void equalKeysLaterConnectionIsRefused();

    void receivedBytesLeaveWithoutDescriptor();
};

void tst_QNetTcpServer::metaMethodTable()
{
    const QMetaObject &meta = QNetTcpServer::staticMetaObject;
    QCOMPARE(meta.className(), "QNetTcpServer");
    QCOMPARE(meta.superClass(), &QTcpServer::staticMetaObject);
    QCOMPARE(declaredMethods(meta),
             QStringList({
                     "public signal void sgRecvData(QByteArray)",
                     "public signal void sgConnected(QString)",
                     "public signal void sgConnect(QVariantMap)",
                     "public signal void sgWarning(QString)",
                     "public signal void sgRecvDataFrom(QString, QByteArray)",
                     "public slot void dataReceived(QString, QByteArray)",
                     "public slot void dataReceived(int, QByteArray)",
                     "public slot void slotDisconnected(int)",
                     "public slot void slotDisconnected(QString)",
             }));
    QCOMPARE(meta.propertyCount(), meta.propertyOffset());
    QCOMPARE(meta.enumeratorCount(), meta.enumeratorOffset());
    QCOMPARE(meta.classInfoCount(), meta.classInfoOffset());

    QNetTcpServer server;
    QCOMPARE(server.qt_metacast("QNetTcpServer"), static_cast<void *>(&server));
    QCOMPARE(server.qt_metacast("QTcpServer"), static_cast<void *>(&server));
    QCOMPARE(server.qt_metacast("Corvane"), nullptr);
    QVERIFY(!server.isListening());
    QCOMPARE(server.parent(), nullptr);
}

void tst_QNetTcpServer::startResult_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("obstacle");
    QTest::addColumn<bool>("listens");

    QTest::newRow("numeric text") << "127.0.0.1" << int(NoObstacle) << true;
    QTest::newRow("empty text") << "" << int(NoObstacle) << true;
    QTest::newRow("host name") << "localhost" << int(NoObstacle) << false;
    QTest::newRow("port in use") << "127.0.0.1" << int(OtherSocketHoldsPort) << false;
    QTest::newRow("already listening") << "127.0.0.1" << int(AlreadyListening) << false;
}

void tst_QNetTcpServer::startResult()
{
    QFETCH(QString, address);
    QFETCH(int, obstacle);
    QFETCH(bool, listens);

    Server s;
    const quint16 port = freePort();
    QVERIFY(port);
    QTcpServer holder;
    if (obstacle == OtherSocketHoldsPort)
        QVERIFY(holder.listen(QHostAddress::LocalHost, port));
    if (obstacle == AlreadyListening)
        QVERIFY(s.server.startServer(QHostAddress(QHostAddress::LocalHost), freePort()));
    s.trace.clear();

    QCOMPARE(s.server.startServer(address, port), listens);
    QCOMPARE(s.trace.maps().size(), listens ? 1 : 0);
    QCOMPARE(s.server.isListening(), listens || obstacle == AlreadyListening);
}

void tst_QNetTcpServer::portZeroIsReportedAsRequested()
{
    Server s;
    QVERIFY(s.server.startServer(QHostAddress(QHostAddress::LocalHost), 0));
    QCOMPARE(s.trace.events(),
             QStringList({ "map: server is Open success ",
                           "debug: Server started. Listening to port  0" }));
    QCOMPARE(
            mapMismatch(s.trace.maps().at(0), serverMapEntries("127.0.0.1", 0, "is Open success ")),
            QString());

    // It listens on the port the system picked, which nothing reports.
    QVERIFY(s.server.serverPort() != 0);
    QTcpSocket client;
    QVERIFY(!s.connectClient(client, s.server.serverPort()).isEmpty());
    s.trace.clear();
    s.server.stopServer();
    QCOMPARE(mapMismatch(s.trace.maps().constLast(),
                         serverMapEntries("127.0.0.1", 0, "close listen ")),
             QString());
}

// What the address text binds, the same in Qt 5.15 and Qt 6: a null address is IPv4's
// 0.0.0.0, and "::", an IPv6 address, is IPv6 only (Qt sets IPV6_V6ONLY for every IPv6
// address; only QHostAddress::Any would be dual-stack).
void tst_QNetTcpServer::listeningSocketFamily_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("family");
    QTest::addColumn<bool>("takesIPv4");

    QTest::newRow("empty text: IPv4") << "" << int(AF_INET) << true;
    QTest::newRow("0.0.0.0") << "0.0.0.0" << int(AF_INET) << true;
    QTest::newRow(":: is IPv6 only") << "::" << int(AF_INET6) << false;
}

void tst_QNetTcpServer::listeningSocketFamily()
{
    QFETCH(QString, address);
    QFETCH(int, family);
    QFETCH(bool, takesIPv4);
    const bool ipv6 = ipv6LoopbackAvailable();
    if (family == AF_INET6 && !ipv6)
        QSKIP("IPv6 is not available");

    Server s;
    const quint16 port = freePort(ipv6 ? QHostAddress::Any : QHostAddress::AnyIPv4);
    QVERIFY(port);
    QVERIFY(s.server.startServer(address, port));
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    QCOMPARE(::getsockname(int(s.server.socketDescriptor()), reinterpret_cast<sockaddr *>(&bound),
                           &size),
             0);
    QCOMPARE(int(bound.ss_family), family);

    QTcpSocket v4, v6;
    if (takesIPv4)
        QVERIFY(!s.connectClient(v4, port, QHostAddress(QHostAddress::LocalHost)).isEmpty());
    else
        QVERIFY(refusesConnections(QHostAddress::LocalHost, port));
    if (family == AF_INET6)
        QVERIFY(!s.connectClient(v6, port, QHostAddress(QHostAddress::LocalHostIPv6)).isEmpty());
    else if (ipv6)
        QVERIFY(refusesConnections(QHostAddress::LocalHostIPv6, port));
}

// The backlog is raised above Qt's 50 (Qt 5 always listens with 50; Qt 6 has a setting):
// with the host's event loop not running, the kernel completes the handshakes of more
// clients than that on its own. With a backlog of 50 only 51 would complete.
void tst_QNetTcpServer::backlogHoldsABurstBeforeAccepting()
{
    constexpr int kClients = 120; // below the kernel's smallest somaxconn default (128)
    Server s;
    const quint16 port = freePort();
    QVERIFY(port);
    QVERIFY(s.server.startServer(QHostAddress(QHostAddress::LocalHost), port));

    std::vector<int> fds;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    for (int i = 0; i < kClients; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        QVERIFY(fd >= 0);
        fds.push_back(fd);
        ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    }
    // No event loop runs here, so the server accepts none of them.
    int connected = 0;
    std::vector<pollfd> pending;
    for (int fd : fds)
        pending.push_back({ fd, POLLOUT, 0 });
    QElapsedTimer waited;
    waited.start();
    while (!pending.empty() && waited.elapsed() < 3000) {
        if (::poll(pending.data(), nfds_t(pending.size()), 100) <= 0)
            continue;
        for (auto it = pending.begin(); it != pending.end();) {
            if (!it->revents) {
                ++it;
                continue;
            }
            int error = -1;
            socklen_t length = sizeof error;
            if (::getsockopt(it->fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0)
                ++connected;
            it = pending.erase(it);
        }
    }
    for (int fd : fds)
        ::close(fd);
    QCOMPARE(connected, kClients);
}

void tst_QNetTcpServer::acceptLogsReportsThenStarts()
{
    Server s;
    const quint16 port = freePort();
    QVERIFY(s.server.startServer(QHostAddress(QHostAddress::LocalHost), port));
    s.trace.clear();

    // What a receiver of the "connect" map finds while the map is being delivered.
    ClientSession *session = nullptr;
    bool runningAtMap = true;
    connect(&s.server, &QNetTcpServer::sgConnect, &s.server, [&](const QVariantMap &map) {
        session = s.newestSession();
        runningAtMap = session && session->isRunning();
        // Registered before the map: both routes reach the new client already.
        s.server.sendToClient(keyOf(map), "early ");
        s.server.sendToAll("to all");
    });
    QTcpSocket client;
    const QVariantMap map = s.connectClient(client, port);
    QVERIFY(!runningAtMap);
    if (usesIoThreads()) {
        // The client's connection lives on an I/O thread: nothing here has a thread of its own.
        QVERIFY(!session);
    } else {
        QVERIFY(session);
        QTRY_VERIFY_WITH_TIMEOUT(session->isRunning(), 10000);
    }

    QVERIFY(!s.trace.events().isEmpty());
    const int fd = s.trace.events().constFirst().section(QLatin1Char(' '), 1, 1).toInt();
    QCOMPARE(peerPortOf(fd), client.localPort());
    QCOMPARE(s.trace.events(),
             QStringList({ QStringLiteral("debug: %1  connecting ...").arg(fd),
                           QStringLiteral("debug: %1  client connected").arg(fd),
                           "map: client connect" }));
    QCOMPARE(mapMismatch(map, clientMapEntries("127.0.0.1", client.localPort(), "connect")),
             QString());
    if (session) {
        QCOMPARE(session->key(), keyOf(map));
        QCOMPARE(session->parent(), &s.server);
    }
    QCOMPARE(receiveAtLeast(client, 12), QByteArray("early to all"));
}

void tst_QNetTcpServer::unadoptableDescriptor_data()
{
    QTest::addColumn<bool>("open");
    QTest::newRow("open descriptor that is no socket") << true;
    QTest::newRow("number that is not open") << false;
}

void tst_QNetTcpServer::unadoptableDescriptor()
{
    QFETCH(bool, open);

    // Qt adopts pipes and files as sockets; a path descriptor it refuses, yet it is open.
    int fd = -1;
    if (open) {
        fd = ::open("/", O_PATH | O_CLOEXEC);
        QVERIFY(fd >= 0);
    } else {
        fd = 1000;
        while (descriptorIsOpen(fd))
            ++fd;
    }
    // Closed here only if the server failed to close it.
    const auto closeIfLeft = qScopeGuard([fd, open] {
        if (open && isRootPathDescriptor(fd))
            ::close(fd);
    });
    const auto closed = [fd, open] {
        return open ? !isRootPathDescriptor(fd) : !descriptorIsOpen(fd);
    };

    Server s;
    const quint16 port = freePort();
    QVERIFY(s.server.startServer(QHostAddress::LocalHost, port));
    s.trace.clear();
    QSignalSpy warnings(&s.server, &QNetTcpServer::sgWarning);
    s.server.incomingConnection(fd);

    // Nothing is announced, registered or started: the descriptor is closed and the
    // session is gone before the hook returns.
    QVERIFY(closed());
    QCOMPARE(s.trace.events(),
             QStringList({ QStringLiteral("debug: %1  connecting ...").arg(fd),
                           "warning: Could not adopt a connection. Error:  \"Invalid socket "
                           "descriptor\"" }));
    QCOMPARE(warnings.size(), 1);
    QCOMPARE(warnings.at(0).at(0).toString(),
             QStringLiteral("Could not adopt a connection. Error:  \"Invalid socket descriptor\""));
    QCOMPARE(s.newestSession(), nullptr);
    s.trace.clear();
    s.server.sendToClient(QString(), "nobody");
    s.server.sendToAll("nobody");
    QCOMPARE(s.trace.events(), QStringList());

    // The next client is served as ever, and it is the only one dropped on stop.
    QTcpSocket client;
    const QVariantMap map = s.connectClient(client, port);
    QCOMPARE(mapMismatch(map, clientMapEntries("127.0.0.1", client.localPort(), "connect")),
             QString());
    s.server.sendToAll("to all");
    QCOMPARE(receiveAtLeast(client, 6), QByteArray("to all"));
    s.trace.clear();
    s.server.stopServer();
    QCOMPARE(s.trace.maps().size(), 2);
    QCOMPARE(mapMismatch(s.trace.maps().at(0),
                         clientMapEntries("127.0.0.1", client.localPort(), "Disconnect")),
             QString());
}

void tst_QNetTcpServer::keysCompareExactly_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("reaches");
    // The IPv4-mapped text of a dual-stack listener is the one key with letters in it.
    QTest::newRow("exact key") << "::ffff:127.0.0.1-%1" << true;
    QTest::newRow("upper-case hex") << "::FFFF:127.0.0.1-%1" << false;
    QTest::newRow("mixed case") << "::Ffff:127.0.0.1-%1" << false;
    QTest::newRow("plain IPv4 form") << "127.0.0.1-%1" << false;
}

void tst_QNetTcpServer::keysCompareExactly()
{
    QFETCH(QString, key);
    QFETCH(bool, reaches);
    if (!ipv6LoopbackAvailable())
        QSKIP("IPv6 is not available, so there is no dual-stack listener");

    Server s;
    const quint16 port = freePort(QHostAddress::Any);
    QVERIFY(port);
    QVERIFY(s.server.startServer(QHostAddress(QHostAddress::Any), port));
    QTcpSocket client;
    const QVariantMap map = s.connectClient(client, port);
    QCOMPARE(mapMismatch(map, clientMapEntries("::ffff:127.0.0.1", client.localPort(), "connect")),
             QString());

    s.server.sendToClient(key.arg(client.localPort()), "addressed");
    s.server.sendToAll(kMarker);
    QByteArray before;
    QVERIFY(receiveUntilMarker(client, kMarker, &before));
    QCOMPARE(before, reaches ? QByteArray("addressed") : QByteArray());
}

void tst_QNetTcpServer::equalKeysLaterConnectionIsRefused()
{
    // Two connections from one client address and port, to two listeners, handed to the
    // server: both would have the same key. The later one is closed before it is announced,
    // and the key stays with the earlier, which alone gets what is sent by it.
    DescriptorTaker first, second;
    QVERIFY(first.listen(QHostAddress::LocalHost, 0));
    QVERIFY(second.listen(QHostAddress::LocalHost, 0));
    const int earlierFd = rawClient(first.serverPort(), 0);
    QVERIFY(earlierFd >= 0);
    const int laterFd = rawClient(second.serverPort(), localPortOf(earlierFd));
    if (laterFd < 0) {
        ::close(earlierFd);
        QSKIP("two client sockets cannot share a local port here");
    }
    QTcpSocket earlier, later;
    QVERIFY(earlier.setSocketDescriptor(earlierFd));
    QVERIFY(later.setSocketDescriptor(laterFd));
    QVERIFY(first.waitForTaken(1));
    QVERIFY(second.waitForTaken(1));

    Server s;
    s.trace.watchText(&s.server, &QNetTcpServer::sgWarning, QStringLiteral("sgWarning"));
    s.server.incomingConnection(first.taken.at(0));
    s.server.incomingConnection(second.taken.at(0));
    const QList<QVariantMap> maps = s.trace.maps();
    QCOMPARE(maps.size(), 1);
    const QString key = keyOf(maps.at(0));
    QCOMPARE(key, QStringLiteral("127.0.0.1-%1").arg(localPortOf(earlierFd)));
    const QString warning =
            QStringLiteral("Dropped a connection before it was announced:  \"%1: the client key "
                           "is already in use\"")
                    .arg(key);
    QCOMPARE(s.trace.lines(QStringLiteral("warning")), QStringList{ warning });
    QCOMPARE(s.trace.lines(QStringLiteral("sgWarning")), QStringList{ warning });
    QCOMPARE(s.server.clientKeys(), QStringList{ key });
    QCOMPARE(s.server.clientCount(), 1);

    s.server.sendToClient(key, "by key ");
    s.server.sendToAll(kMarker);
    QByteArray before;
    QVERIFY(receiveUntilMarker(earlier, kMarker, &before));
    QCOMPARE(before, QByteArray("by key "));
    QTRY_COMPARE_WITH_TIMEOUT(later.state(), QAbstractSocket::UnconnectedState, 10000);
    QCOMPARE(later.readAll(), QByteArray());
}

void tst_QNetTcpServer::receivedBytesLeaveWithoutDescriptor()
{
    Server s;
    const quint16 port = freePort();
    QVERIFY(s.server.startServer(QHostAddress(QHostAddress::LocalHost), port));
    QSignalSpy received(&s.server, &QNetTcpServer::sgRecvData);
    QSignalSpy keyed(&s.server, &QNetTcpServer::sgRecvDataFrom);
    QSignalSpy connected(&s.server, &QNetTcpServer::sgConnected);
    QTcpSocket a, b;
    const QString keyA = keyOf(s.connectClient(a, port));
    const QString keyB = keyOf(s.connectClient(b, port));

    a.write(QByteArray("a\0a", 3));
    QVERIFY(received.wait(10000));
    b.write(QByteArray("b\0b", 3));
    QVERIFY(received.wait(10000));
    QCOMPARE(received.count(), 2);
    QCOMPARE(received.at(0), QVariantList{ QByteArray("a\0a", 3) });
    QCOMPARE(received.at(1), QVariantList{ QByteArray("b\0b", 3) });
    // Each block again, with the key of the session that read it.
    QCOMPARE(keyed.count(), 2);
    QCOMPARE(keyed.at(0), QVariantList({ keyA, QByteArray("a\0a", 3) }));
    QCOMPARE(keyed.at(1), QVariantList({ keyB, QByteArray("b\0b", 3) }));

    // The text-keyed overload is a slot that nothing uses: it forwards nothing.
    s.server.dataReceived(keyOf(s.trace.maps().constLast()), "ignored");
    QCOMPARE(received.count(), 2);
    QCOMPARE(keyed.count(), 2);
    a.disconnectFromHost();
    QVERIFY(QTest::qWaitFor([&] { return s.trace.events().contains("map: client Disconnect"); },
                            10000));
    s.server.stopServer();
    QCOMPARE(connected.count(), 0);
}

QTEST_GUILESS_MAIN(tst_QNetTcpServer)
#include "tst_qnettcpserver.moc"
