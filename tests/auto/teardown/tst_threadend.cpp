// A client that goes away while its session's thread cannot end yet: the owner thread
// never waits for that thread, and the session is not deleted before the thread has ended.

#include "teardownsupport.h"

#include "session/clientsession.h"
#include "server/qnettcpserver.h"

#include <QtCore/QPointer>
#include <QtCore/QSemaphore>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QtTest>

#include <atomic>

namespace {
const QString kLocalHost = QStringLiteral("127.0.0.1");
const QString kConnect = QStringLiteral("connect");
const QString kDisconnect = QStringLiteral("Disconnect");
} // namespace

class tst_ThreadEnd : public QObject
{
    Q_OBJECT
private slots:
    void clientLeavesWhileTheThreadIsBusy_data();
    void clientLeavesWhileTheThreadIsBusy();
};

void tst_ThreadEnd::clientLeavesWhileTheThreadIsBusy_data()
{
    QTest::addColumn<bool>("reset");
    QTest::newRow("client closes") << false;
    QTest::newRow("client resets") << true;
}

void tst_ThreadEnd::clientLeavesWhileTheThreadIsBusy()
{
    QFETCH(bool, reset);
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
    QTRY_COMPARE_WITH_TIMEOUT(trace.clientMaps(kConnect).size(), 1, 10000);
    QPointer<ClientSession> session = server.findChildren<ClientSession *>().value(0);
    QVERIFY(session);
    QTRY_VERIFY_WITH_TIMEOUT(session->isRunning(), 10000);

    // Keeps the session's thread busy, outside its event loop, until the gate opens (or
    // 30 s have passed, so that a regression fails instead of hanging).
    QSemaphore gate;
    std::atomic<bool> busy{ false };
    auto *probe = new QObject;
    probe->moveToThread(session);
    connect(session, &QThread::finished, probe, &QObject::deleteLater, Qt::DirectConnection);
    QMetaObject::invokeMethod(
            probe,
            [&] {
                busy = true;
                gate.tryAcquire(1, 30000);
                busy = false;
            },
            Qt::QueuedConnection);
    QTRY_VERIFY_WITH_TIMEOUT(busy.load(), 10000);

    int ticks = 0;
    const int mark = trace.size();
    if (reset)
        raw::setResetOnClose(int(client.socketDescriptor()));
    client.abort();
    QTRY_COMPARE_WITH_TIMEOUT(trace.clientMaps(kDisconnect).size(), 1, 10000);
    QVERIFY(isClientMap(trace.clientMaps(kDisconnect).value(0), kLocalHost, clientPort,
                        kDisconnect));
    QVERIFY(session);
    connect(&session->closeTimer(), &QTimer::timeout, this, [&ticks] { ++ticks; });

    // The owner thread's event loop goes on while the thread is still busy: the close
    // timer ticks again and again, and the session stays, its thread still running.
    QTRY_VERIFY_WITH_TIMEOUT(ticks >= 2, 10000);
    QVERIFY(busy.load());
    QVERIFY(session);
    QVERIFY(session->isRunning());
    QCOMPARE(trace.clientMaps(kDisconnect).size(), 1);

    // Once the thread can end, the session goes by itself.
    gate.release();
    QTRY_VERIFY_WITH_TIMEOUT(session.isNull(), 10000);
    QCOMPARE(trace.clientMaps(kDisconnect).size(), 1);
    const QStringList reports = trace.events().mid(mark).filter(QStringLiteral("map: "));
    QCOMPARE(reports, QStringList{ clientEvent(kDisconnect, kLocalHost, clientPort) });

    // And the server serves the next client.
    QTcpSocket next;
    next.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(next.waitForConnected(5000));
    QTRY_COMPARE_WITH_TIMEOUT(trace.clientMaps(kConnect).size(), 2, 10000);
    server.stopServer();
    QCOMPARE(trace.clientMaps(kDisconnect).size(), 2);
}

QTEST_GUILESS_MAIN(tst_ThreadEnd)
#include "tst_threadend.moc"
