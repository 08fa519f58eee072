// How a client session ends: the log lines, reports and status maps of each way a
// connection can end, the close timer, and deletion in every order.

#include "teardownsupport.h"

#include "session/clientsession.h"
#include "corvane.h"
#include "server/qnettcpserver.h"

#include <QtCore/QPointer>
#include <QtCore/QSignalBlocker>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QtTest>

#include <functional>
#include <memory>

namespace {

const QString kLocalHost = QStringLiteral("127.0.0.1");
const QString kDisconnect = QStringLiteral("Disconnect");

// Number of connections to a signal; QObject::receivers() is protected, and naming it
// through a derived class is the lawful way to reach it from outside.
struct ReceiverCount : QObject
{
    static int of(const QObject *object, const char *signal)
    {
        return (object->*(&ReceiverCount::receivers))(signal);
    }
};

// The descriptor of every client, by its port, as the server's log lines and "connect"
// maps name them.
QMap<quint16, int> descriptorsByPort(const QStringList &events)
{
    static const QRegularExpression connecting(
            QStringLiteral("^debug: (\\d+)  connecting \\.\\.\\.$"));
    static const QRegularExpression connectMap(QStringLiteral("^map: client connect \\S+ (\\d+)$"));
    QMap<quint16, int> out;
    int descriptor = -1;
    for (const QString &e : events) {
        const QRegularExpressionMatch c = connecting.match(e);
        if (c.hasMatch())
            descriptor = c.captured(1).toInt();
        const QRegularExpressionMatch m = connectMap.match(e);
        if (m.hasMatch())
            out.insert(quint16(m.captured(1).toUInt()), descriptor);
    }
    return out;
}

void resetAndAbort(QTcpSocket &socket)
{
    raw::setResetOnClose(int(socket.socketDescriptor()));
    socket.abort();
}

} // namespace

class tst_Teardown : public QObject
{
    Q_OBJECT
private slots:
    void shutdownPaths_data();
    void shutdownPaths();
    void reportsReachTheServerInOrder_data();
    void reportsReachTheServerInOrder();
    void shutdownBeforeTheThreadStarts_data();
    void shutdownBeforeTheThreadStarts();
    void deletionWhileSessionsAreClosing_data();
    void deletionWhileSessionsAreClosing();

private:
    QString reach(QNetTcpServer &server, ClientSession *session, const HostTrace &trace);
};

// The host's view of the three ways a client goes: it closes or resets its connection,
// the server drops it, or the library object is deleted. Three clients, one of which
// goes in the first two cases and all of which go in the others.
void tst_Teardown::shutdownPaths_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("client closes") << "close";
    QTest::newRow("client resets") << "reset";
    QTest::newRow("CloseServer") << "CloseServer";
    QTest::newRow("deletion") << "delete";
}

void tst_Teardown::shutdownPaths()
{
    QFETCH(QString, how);
    HostTrace trace(HostTrace::WithClientPeer);
    auto corvane = std::make_unique<Corvane>();
    trace.watch(corvane.get(), &ICorvane::SignalConnect);
    const quint16 port = freePort();
    QVERIFY(port);
    corvane->OpenServer(kLocalHost, port);
    QCOMPARE(trace.count(QStringLiteral("map: server is Open success ")), 1);

    QTcpSocket clients[3];
    for (QTcpSocket &client : clients) {
        client.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(client.waitForConnected(5000));
    }
    QTRY_COMPARE_WITH_TIMEOUT(trace.clientMaps(QStringLiteral("connect")).size(), 3, 10000);
    const QMap<quint16, int> descriptors = descriptorsByPort(trace.events());
    QCOMPARE(descriptors.size(), 3);
    const int mark = trace.size();

    QStringList expected;
    if (how == QLatin1String("close") || how == QLatin1String("reset")) {
        QTcpSocket &leaving = clients[1];
        const quint16 leavingPort = leaving.localPort();
        expected << errorLine("RemoteHostClosedError")
                 << disconnectedLine(descriptors.value(leavingPort))
                 << clientEvent(kDisconnect, kLocalHost, leavingPort);
        if (how == QLatin1String("close"))
            leaving.disconnectFromHost();
        else
            resetAndAbort(leaving);
        QTRY_COMPARE_WITH_TIMEOUT(trace.clientMaps(kDisconnect).size(), 1, 10000);
        // Long enough for the close timer to tick and the session to go: nothing more is reported.
        QTest::qWait(250);
        QCOMPARE(trace.events().mid(mark), expected);
        QVERIFY(isClientMap(trace.clientMaps(kDisconnect).value(0), kLocalHost, leavingPort,
                            kDisconnect));

        // The others are still served; the key of the one that left is simply unknown now.
        corvane->sendDatas(QStringLiteral("%1-%2").arg(kLocalHost).arg(leavingPort), "gone");
        corvane->sendDatas(QByteArray("all"));
        for (QTcpSocket *client : { &clients[0], &clients[2] })
            QTRY_COMPARE_WITH_TIMEOUT((client->waitForReadyRead(20), client->bytesAvailable()),
                                      qint64(3), 5000);
        QCOMPARE(clients[0].readAll(), QByteArray("all"));
        QCOMPARE(clients[2].readAll(), QByteArray("all"));
        return;
    }

    // Dropped by the server: each client in ascending descriptor order runs its disconnect
    // handling twice (the second time from the abort) and is reported once; then the close.
    QList<int> order = descriptors.values();
    std::sort(order.begin(), order.end());
    for (int descriptor : qAsConst(order))
        expected << disconnectedLine(descriptor)
                 << clientEvent(kDisconnect, kLocalHost, descriptors.key(descriptor))
                 << disconnectedLine(descriptor);
    expected << QStringLiteral("map: server close listen ");
    if (how == QLatin1String("CloseServer"))
        corvane->CloseServer();
    else
        corvane.reset();
    // Everything is reported before the call returns.
    QCOMPARE(trace.events().mid(mark), expected);

    for (QTcpSocket &client : clients)
        QTRY_COMPARE_WITH_TIMEOUT(client.state(), QAbstractSocket::UnconnectedState, 5000);
    QTcpSocket late;
    late.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(!late.waitForConnected(5000));
    QCOMPARE(late.error(), QAbstractSocket::ConnectionRefusedError);
    QTest::qWait(250);
    QCOMPARE(trace.events().mid(mark), expected);
}

// Which registry still leads the server to the session: "d" when sendToAll reaches it, "k"
// when its key does. A write that reaches it either lands in its socket's buffer or, once
// the socket is closed, is refused with a warning.
QString tst_Teardown::reach(QNetTcpServer &server, ClientSession *session, const HostTrace &trace)
{
    const QString refused = QStringLiteral("device not open");
    const auto reached = [&](const std::function<void()> &send) {
        const qint64 buffered = session->m_socket->bytesToWrite();
        const int refusals = trace.countContaining(refused);
        send();
        return session->m_socket->bytesToWrite() > buffered
                || trace.countContaining(refused) > refusals;
    };
    QString out;
    out += reached([&] { server.sendToAll("?"); }) ? QLatin1Char('d') : QLatin1Char('-');
    // The key still finds the session (a session whose socket is closed takes no bytes).
    out += server.pendingBytes(session->key()) >= 0 ? QLatin1Char('k') : QLatin1Char('-');
    return out;
}

// Every report a session makes, in order, with what the server's registries still hold
// right after the server has handled it; the library's log lines and maps; the close timer.
void tst_Teardown::reportsReachTheServerInOrder_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QStringList>("reports");

    const QStringList errorPath = { "int -k", "int -k", "map --", "tg --" };
    QTest::newRow("client closes") << "close"
                                   << "RemoteHostClosedError" << errorPath;
    QTest::newRow("client resets") << "reset"
                                   << "RemoteHostClosedError" << errorPath;
    QTest::newRow("server drops") << "drop" << QString()
                                  << QStringList{ "int -k", "map --", "tg --", "int --", "tg --" };
    // A socket that no longer counts as connected raises no disconnected() when aborted; the
    // session still reports its disconnect itself.
    QTest::newRow("error on a socket no longer connected") << "unconnected"
                                                           << "AddressInUseError" << errorPath;
}

void tst_Teardown::reportsReachTheServerInOrder()
{
    QFETCH(QString, how);
    QFETCH(QString, error);
    QFETCH(QStringList, reports);

    HostTrace trace(HostTrace::WithClientPeer);
    QNetTcpServer server;
    trace.watch(&server, &QNetTcpServer::sgConnect);
    const quint16 port = freePort();
    QVERIFY(port);
    QVERIFY(server.startServer(QHostAddress::LocalHost, port));

    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(client.waitForConnected(5000));
    const quint16 clientPort = client.localPort();
    QTRY_COMPARE_WITH_TIMEOUT(trace.clientMaps(QStringLiteral("connect")).size(), 1, 10000);
    QPointer<ClientSession> session = server.findChildren<ClientSession *>().value(0);
    QVERIFY(session);
    const int descriptor = session->descriptor();
    QCOMPARE(session->key(), QStringLiteral("%1-%2").arg(kLocalHost).arg(clientPort));

    QStringList seen;
    connect(session, &ClientSession::disconnected, this,
            [&] { seen << QStringLiteral("int ") + reach(server, session, trace); });
    connect(session, &ClientSession::disconnectedTg, this,
            [&] { seen << QStringLiteral("tg ") + reach(server, session, trace); });
    connect(&server, &QNetTcpServer::sgConnect, this, [&](const QVariantMap &map) {
        if (map.value(QStringLiteral("client_state")) == kDisconnect)
            seen << QStringLiteral("map ") + reach(server, session, trace);
    });

    // The close timer, as it stands once the shutdown has run (before the event loop could
    // delete the session).
    struct
    {
        bool checked = false, closing = false, active = false, singleShot = true;
        int interval = 0, connections = 0;
    } timer;
    const auto checkTimer = [&] {
        if (timer.checked || !session)
            return;
        timer.checked = true;
        timer.closing = session->isClosing();
        timer.active = session->closeTimer().isActive();
        timer.singleShot = session->closeTimer().isSingleShot();
        timer.interval = session->closeTimer().interval();
        timer.connections = ReceiverCount::of(&session->closeTimer(), SIGNAL(timeout()));
    };
    // Connected after the session's own receiver: runs once its error handling has returned.
    connect(session->m_socket, &QAbstractSocket::errorOccurred, this, checkTimer);

    const int mark = trace.size();
    if (how == QLatin1String("close")) {
        client.disconnectFromHost();
    } else if (how == QLatin1String("reset")) {
        resetAndAbort(client);
    } else if (how == QLatin1String("drop")) {
        server.stopServer();
        checkTimer();
    } else {
        // The socket stops counting as connected without the session hearing of it; then the
        // socket itself reports a real error: binding to the server's listening port.
        {
            const QSignalBlocker blocker(session->m_socket);
            session->m_socket->abort();
        }
        QVERIFY(!session->m_socket->bind(QHostAddress::LocalHost, port));
    }
    QTRY_COMPARE_WITH_TIMEOUT(trace.clientMaps(kDisconnect).size(), 1, 10000);

    QStringList expected;
    if (!error.isEmpty())
        expected << errorLine(error.toLatin1().constData()) << disconnectedLine(descriptor)
                 << clientEvent(kDisconnect, kLocalHost, clientPort);
    else
        expected << disconnectedLine(descriptor) << clientEvent(kDisconnect, kLocalHost, clientPort)
                 << disconnectedLine(descriptor) << QStringLiteral("map: server close listen ");
    QCOMPARE(trace.libraryEvents().mid(mark), expected);
    QVERIFY(isClientMap(trace.clientMaps(kDisconnect).value(0), kLocalHost, clientPort,
                        kDisconnect));
    QCOMPARE(seen, reports);

    // One shutdown: the timer was connected once and started once, repeating every 100 ms.
    QVERIFY(timer.checked);
    QVERIFY(timer.closing);
    QVERIFY(timer.active);
    QVERIFY(!timer.singleShot);
    QCOMPARE(timer.interval, 100);
    QCOMPARE(timer.connections, 1);

    // The session goes by itself, and leaves nothing behind in the server: a later drop
    // finds no one to report.
    QTRY_VERIFY_WITH_TIMEOUT(session.isNull(), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(client.state(), QAbstractSocket::UnconnectedState, 5000);
    const int afterDeletion = trace.size();
    server.sendToAll("nobody");
    server.sendToClient(QStringLiteral("%1-%2").arg(kLocalHost).arg(clientPort), "nobody");
    server.stopServer();
    QCOMPARE(trace.events().mid(afterDeletion),
             QStringList{ QStringLiteral("map: server close listen ") });
    QCOMPARE(trace.clientMaps(kDisconnect).size(), 1);
}

// A host receiver of the "connect" map drops everything at once, so the session shuts
// down before the server starts its thread, and the thread is started afterwards.
void tst_Teardown::shutdownBeforeTheThreadStarts_data()
{
    QTest::addColumn<bool>("deleteServer");
    QTest::newRow("server deleted before the first tick") << true;
    QTest::newRow("first tick deletes the session") << false;
}

void tst_Teardown::shutdownBeforeTheThreadStarts()
{
    QFETCH(bool, deleteServer);
    HostTrace trace(HostTrace::WithClientPeer);
    QPointer<QNetTcpServer> server = new QNetTcpServer;
    trace.watch(server.data(), &QNetTcpServer::sgConnect);
    const quint16 port = freePort();
    QVERIFY(port);
    QVERIFY(server->startServer(QHostAddress::LocalHost, port));

    QPointer<ClientSession> session;
    bool closeReported = false, threadRanAtShutdown = true, closingAtShutdown = false;
    bool threadRanWhenServerWent = false, activeAtTick = false;
    int ticks = 0, ticksAtDeletion = -1;
    connect(server, &QNetTcpServer::sgConnect, this, [&](const QVariantMap &map) {
        if (map.value(QStringLiteral("client_state")) == QLatin1String("connect")) {
            session = server->findChildren<ClientSession *>().value(0);
            server->stopServer();
            return;
        }
        if (map.value(QStringLiteral("server_state")) != QLatin1String("close listen ") || !session
            || closeReported)
            return;
        closeReported = true;
        threadRanAtShutdown = session->isRunning();
        closingAtShutdown = session->isClosing() && session->closeTimer().isActive();
        connect(&session->closeTimer(), &QTimer::timeout, this, [&] {
            ++ticks;
            activeAtTick = session && session->closeTimer().isActive();
        });
        connect(session, &QObject::destroyed, this, [&] { ticksAtDeletion = ticks; });
        if (deleteServer) {
            // Deleted on the next pass of the event loop: the server has started the
            // session's thread by then, and no close-timer tick has run yet.
            QTimer::singleShot(0, this, [&] {
                threadRanWhenServerWent = session && session->isRunning();
                delete server;
            });
        }
    });

    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(client.waitForConnected(5000));
    const quint16 clientPort = client.localPort();
    QTRY_VERIFY_WITH_TIMEOUT(closeReported, 10000);
    QVERIFY(!threadRanAtShutdown);
    QVERIFY(closingAtShutdown);

    QTRY_VERIFY_WITH_TIMEOUT(session.isNull(), 5000);
    if (deleteServer) {
        QVERIFY(server.isNull());
        QVERIFY(threadRanWhenServerWent);
        QCOMPARE(ticks, 0);
    } else {
        QVERIFY(server);
        QVERIFY(ticksAtDeletion >= 1);
        QVERIFY(activeAtTick);
        delete server;
    }

    const int fd = descriptorsByPort(trace.events()).value(clientPort, -1);
    QVERIFY(fd >= 0);
    const QStringList expected = {
        QStringLiteral("debug: %1  connecting ...").arg(fd),
        QStringLiteral("debug: %1  client connected").arg(fd),
        clientEvent(QStringLiteral("connect"), kLocalHost, clientPort),
        disconnectedLine(fd),
        clientEvent(kDisconnect, kLocalHost, clientPort),
        disconnectedLine(fd),
        QStringLiteral("map: server close listen "),
    };
    QCOMPARE(trace.events().mid(trace.events().indexOf(expected.first())), expected);
    QTRY_COMPARE_WITH_TIMEOUT(client.state(), QAbstractSocket::UnconnectedState, 5000);
}

// The server goes while its sessions are closing: they go with it, and their close
// timers never tick again.
void tst_Teardown::deletionWhileSessionsAreClosing_data()
{
    QTest::addColumn<bool>("clientsClose");
    QTest::newRow("right after stopServer") << false;
    QTest::newRow("right after the clients closed") << true;
}

void tst_Teardown::deletionWhileSessionsAreClosing()
{
    QFETCH(bool, clientsClose);
    HostTrace trace(HostTrace::WithClientPeer);
    QPointer<QNetTcpServer> server = new QNetTcpServer;
    trace.watch(server.data(), &QNetTcpServer::sgConnect);
    const quint16 port = freePort();
    QVERIFY(port);
    QVERIFY(server->startServer(QHostAddress::LocalHost, port));

    QTcpSocket clients[3];
    for (QTcpSocket &client : clients) {
        client.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(client.waitForConnected(5000));
    }
    QTRY_COMPARE_WITH_TIMEOUT(trace.clientMaps(QStringLiteral("connect")).size(), 3, 10000);
    QList<QPointer<ClientSession>> sessions;
    for (ClientSession *session : server->findChildren<ClientSession *>())
        sessions << session;
    QCOMPARE(sessions.size(), 3);

    int ticks = 0, closingWhenServerWent = 0;
    const auto watchTimers = [&] {
        for (const QPointer<ClientSession> &session : qAsConst(sessions))
            if (session && session->isClosing())
                connect(&session->closeTimer(), &QTimer::timeout, this, [&ticks] { ++ticks; });
    };
    connect(server, &QObject::destroyed, this, [&] {
        for (const QPointer<ClientSession> &session : qAsConst(sessions))
            closingWhenServerWent +=
                    session && session->isClosing() && session->closeTimer().isActive() ? 1 : 0;
    });

    if (clientsClose) {
        // The deletion is requested inside the last report, before that session has even
        // stopped its thread, so it comes before the session's own deletion.
        connect(server, &QNetTcpServer::sgConnect, this, [&](const QVariantMap &map) {
            if (trace.clientMaps(QStringLiteral("Disconnect")).size() == 3 && server
                && map.value(QStringLiteral("client_state")) == QLatin1String("Disconnect")) {
                watchTimers();
                server->deleteLater();
            }
        });
        for (QTcpSocket &client : clients)
            client.disconnectFromHost();
        QTRY_VERIFY_WITH_TIMEOUT(server.isNull(), 10000);
        QVERIFY(closingWhenServerWent >= 1);
    } else {
        server->stopServer();
        watchTimers();
        delete server;
        QCOMPARE(closingWhenServerWent, 3);
    }
    for (const QPointer<ClientSession> &session : qAsConst(sessions))
        QVERIFY(session.isNull());
    QCOMPARE(trace.clientMaps(QStringLiteral("Disconnect")).size(), 3);

    // Nothing is left to tick.
    const int before = ticks;
    QTest::qWait(300);
    QCOMPARE(ticks, before);
    for (QTcpSocket &client : clients)
        QTRY_COMPARE_WITH_TIMEOUT(client.state(), QAbstractSocket::UnconnectedState, 5000);
}

QTEST_GUILESS_MAIN(tst_Teardown)
#include "tst_teardown.moc"
