// The session thread's own event dispatcher: a thread given one must start, quit, exit,
// finish and be waited for exactly as with Qt's default dispatcher, deliver the events
// posted to it, and cost no descriptor.

#include "session/clientsession.h"
#include "server/qnettcpserver.h"
#include "session/sessioneventdispatcher.h"
#include "testsupport.h"

#include <QtCore/QAtomicInt>
#include <QtCore/QDir>
#include <QtCore/QEventLoop>
#include <QtCore/QPointer>
#include <QtCore/QSemaphore>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QtTest>

#include <memory>
#include <vector>

namespace {

// Runs the default event loop, like a session's thread, and keeps what exec() returned.
// The gate, when set, holds run() back before the loop starts.
class LoopThread : public QThread
{
public:
    QSemaphore *gate = nullptr;
    QAtomicInt result = -12345;

protected:
    void run() override
    {
        if (gate)
            gate->acquire();
        result.storeRelaxed(exec());
    }
};

enum class Dispatcher { QtDefault, Session };

// The dispatcher goes in right before start(), as the server does it.
void startWith(QThread *thread, Dispatcher dispatcher)
{
    if (dispatcher == Dispatcher::Session)
        thread->setEventDispatcher(new SessionEventDispatcher);
    thread->start();
}

int openDescriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd"))
                       .entryList(QDir::NoDotAndDotDot | QDir::AllEntries)
                       .size());
}

// An object living in a given thread that reports, from that thread, what reached it.
class Probe : public QObject
{
    Q_OBJECT
public:
    QAtomicInt calls = 0;
    QAtomicInt callsOnOwnThread = 0;
public slots:
    void touch()
    {
        calls.fetchAndAddRelaxed(1);
        if (QThread::currentThread() == thread())
            callsOnOwnThread.fetchAndAddRelaxed(1);
    }
};

} // namespace

Q_DECLARE_METATYPE(Dispatcher)

class tst_SessionEventDispatcher : public QObject
{
    Q_OBJECT
private slots:
    void startQuitWaitCycles_data();
    void startQuitWaitCycles();
    void quitBeforeTheLoopRuns_data();
    void quitBeforeTheLoopRuns();
    void quitFromAnotherThread_data();
    void quitFromAnotherThread();
    void postedEventsAreDelivered_data();
    void postedEventsAreDelivered();
    void interruptAndWakeUpEndAWait();
    void requestsBeforeTheCallAreNotLost_data();
    void requestsBeforeTheCallAreNotLost();
    void processEventsWithoutWaitingReturns();
    void threadDeletesItsDispatcher();
    void threadsCostNoDescriptor();
    void sessionThreadsUseIt();
    void droppingWhileTheHostRunsAnEventLoop();
};

void tst_SessionEventDispatcher::startQuitWaitCycles_data()
{
    QTest::addColumn<Dispatcher>("dispatcher");
    QTest::addColumn<bool>("waitForStarted");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("Qt default, quit at once") << Dispatcher::QtDefault << false << 0;
    QTest::newRow("session, quit at once") << Dispatcher::Session << false << 0;
    QTest::newRow("Qt default, quit once started") << Dispatcher::QtDefault << true << 0;
    QTest::newRow("session, quit once started") << Dispatcher::Session << true << 0;
    QTest::newRow("Qt default, exit(3) once started") << Dispatcher::QtDefault << true << 3;
    QTest::newRow("session, exit(3) once started") << Dispatcher::Session << true << 3;
}

void tst_SessionEventDispatcher::startQuitWaitCycles()
{
    QFETCH(Dispatcher, dispatcher);
    QFETCH(bool, waitForStarted);
    QFETCH(int, exitCode);

    // One thread object restarted many times also covers Qt's fallback to its default
    // dispatcher after the first run; fresh objects cover the session's case.
    for (int cycle = 0; cycle < 2000; ++cycle) {
        LoopThread thread;
        QSemaphore started;
        QAtomicInt finished = 0;
        connect(
                &thread, &QThread::started, &thread, [&] { started.release(); },
                Qt::DirectConnection);
        connect(
                &thread, &QThread::finished, &thread, [&] { finished.fetchAndAddRelaxed(1); },
                Qt::DirectConnection);
        startWith(&thread, dispatcher);
        QVERIFY(thread.isRunning());
        if (waitForStarted)
            QVERIFY2(started.tryAcquire(1, 5000), "the thread did not start");
        if (exitCode)
            thread.exit(exitCode);
        else
            thread.quit();
        QVERIFY2(thread.wait(5000), qPrintable(QStringLiteral("cycle %1 did not end").arg(cycle)));
        QVERIFY(!thread.isRunning());
        QVERIFY(thread.isFinished());
        QCOMPARE(started.available() + (waitForStarted ? 1 : 0), 1);
        QCOMPARE(finished.loadRelaxed(), 1);
        // QThread::exec() gives the code back; a request that lands while exec() is
        // setting its loop up ends that loop with -1, with any dispatcher.
        const int result = thread.result.loadRelaxed();
        QVERIFY2(result == exitCode || result == -1, qPrintable(QString::number(result)));
    }
}

void tst_SessionEventDispatcher::quitBeforeTheLoopRuns_data()
{
    QTest::addColumn<Dispatcher>("dispatcher");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("Qt default, quit") << Dispatcher::QtDefault << 0;
    QTest::newRow("session, quit") << Dispatcher::Session << 0;
    QTest::newRow("Qt default, exit(7)") << Dispatcher::QtDefault << 7;
    QTest::newRow("session, exit(7)") << Dispatcher::Session << 7;
}

void tst_SessionEventDispatcher::quitBeforeTheLoopRuns()
{
    QFETCH(Dispatcher, dispatcher);
    QFETCH(int, exitCode);
    QSemaphore gate;
    LoopThread thread;
    thread.gate = &gate;
    startWith(&thread, dispatcher);
    QVERIFY(thread.isRunning());
    thread.exit(exitCode);
    QVERIFY(!thread.wait(
            50)); // held at the gate: "still running" until the loop has seen the request
    QVERIFY(thread.isRunning());
    gate.release();
    QVERIFY2(thread.wait(5000), "a quit made before the loop ran was lost");
    QCOMPARE(thread.result.loadRelaxed(), exitCode);
    QVERIFY(thread.isFinished());
}

void tst_SessionEventDispatcher::quitFromAnotherThread_data()
{
    QTest::addColumn<Dispatcher>("dispatcher");
    QTest::newRow("Qt default") << Dispatcher::QtDefault;
    QTest::newRow("session") << Dispatcher::Session;
}

void tst_SessionEventDispatcher::quitFromAnotherThread()
{
    QFETCH(Dispatcher, dispatcher);
    for (int cycle = 0; cycle < 200; ++cycle) {
        LoopThread target;
        QAtomicInt finished = 0;
        connect(
                &target, &QThread::finished, &target, [&] { finished.fetchAndAddRelaxed(1); },
                Qt::DirectConnection);
        startWith(&target, dispatcher);
        std::unique_ptr<QThread> quitter(QThread::create([&target] { target.exit(5); }));
        quitter->start();
        QVERIFY(quitter->wait(5000));
        QVERIFY2(target.wait(5000), "quit() from a third thread did not end the loop");
        const int result = target.result.loadRelaxed();
        QVERIFY2(result == 5 || result == -1, qPrintable(QString::number(result)));
        QCOMPARE(finished.loadRelaxed(), 1);
    }
}

void tst_SessionEventDispatcher::postedEventsAreDelivered_data()
{
    QTest::addColumn<Dispatcher>("dispatcher");
    QTest::addColumn<bool>("postBeforeStart");
    QTest::newRow("Qt default, posted while running") << Dispatcher::QtDefault << false;
    QTest::newRow("session, posted while running") << Dispatcher::Session << false;
    QTest::newRow("Qt default, posted before start") << Dispatcher::QtDefault << true;
    QTest::newRow("session, posted before start") << Dispatcher::Session << true;
}

void tst_SessionEventDispatcher::postedEventsAreDelivered()
{
    QFETCH(Dispatcher, dispatcher);
    QFETCH(bool, postBeforeStart);
    LoopThread thread;
    auto *probe = new Probe;
    auto *doomed = new QObject;
    probe->moveToThread(&thread);
    doomed->moveToThread(&thread);
    QAtomicInt destroyedOnThread = 0;
    connect(
            doomed, &QObject::destroyed, doomed,
            [&] {
                if (QThread::currentThread() == &thread)
                    destroyedOnThread.storeRelaxed(1);
            },
            Qt::DirectConnection);
    connect(&thread, &QThread::finished, probe, &QObject::deleteLater, Qt::DirectConnection);

    auto post = [&] {
        for (int i = 0; i < 100; ++i)
            QMetaObject::invokeMethod(probe, "touch", Qt::QueuedConnection);
        QMetaObject::invokeMethod(
                probe, [probe] { probe->touch(); }, Qt::QueuedConnection);
        doomed->deleteLater();
    };
    if (postBeforeStart) {
        // Installed (and posted to) before the thread exists: nothing may be lost.
        if (dispatcher == Dispatcher::Session)
            thread.setEventDispatcher(new SessionEventDispatcher);
        post();
        thread.start();
    } else {
        startWith(&thread, dispatcher);
        post();
    }
    QTRY_COMPARE_WITH_TIMEOUT(probe->calls.loadRelaxed(), 101, 5000);
    QCOMPARE(probe->callsOnOwnThread.loadRelaxed(), 101);
    QTRY_COMPARE_WITH_TIMEOUT(destroyedOnThread.loadRelaxed(), 1, 5000);
    QVERIFY2(thread.isRunning(), "delivering posted events must not end the loop");

    // Posted later again, after the loop has gone back to sleep.
    QTest::qWait(20);
    QMetaObject::invokeMethod(probe, "touch", Qt::QueuedConnection);
    QTRY_COMPARE_WITH_TIMEOUT(probe->calls.loadRelaxed(), 102, 5000);

    thread.quit();
    QVERIFY(thread.wait(5000));
    QCOMPARE(thread.result.loadRelaxed(), 0);
}

void tst_SessionEventDispatcher::interruptAndWakeUpEndAWait()
{
    // A thread that calls processEvents() itself, so that the return value is seen.
    SessionEventDispatcher *dispatcher = nullptr;
    QSemaphore blocked;
    QSemaphore next;
    QAtomicInt firstResult = -1;
    QAtomicInt secondResult = -1;
    std::unique_ptr<QThread> thread(QThread::create([&] {
        dispatcher = static_cast<SessionEventDispatcher *>(QAbstractEventDispatcher::instance());
        connect(
                dispatcher, &QAbstractEventDispatcher::aboutToBlock, dispatcher,
                [&] { blocked.release(); }, Qt::DirectConnection);
        firstResult.storeRelaxed(dispatcher->processEvents(QEventLoop::WaitForMoreEvents) ? 1 : 0);
        next.acquire();
        secondResult.storeRelaxed(dispatcher->processEvents(QEventLoop::WaitForMoreEvents) ? 1 : 0);
    }));
    auto *own = new SessionEventDispatcher;
    thread->setEventDispatcher(own);
    thread->start();

    QVERIFY2(blocked.tryAcquire(1, 5000), "processEvents() did not go to sleep");
    QCOMPARE(QAbstractEventDispatcher::instance(thread.get()), own);
    own->interrupt();
    QTRY_VERIFY_WITH_TIMEOUT(firstResult.loadRelaxed() != -1, 5000);

    next.release();
    QVERIFY2(blocked.tryAcquire(1, 5000), "the second processEvents() did not go to sleep");
    own->wakeUp();
    QTRY_COMPARE_WITH_TIMEOUT(secondResult.loadRelaxed(), 1, 5000);
    QVERIFY(thread->wait(5000));
}

void tst_SessionEventDispatcher::requestsBeforeTheCallAreNotLost_data()
{
    QTest::addColumn<bool>("interrupt");
    QTest::newRow("interrupt()") << true;
    QTest::newRow("wakeUp()") << false;
}

void tst_SessionEventDispatcher::requestsBeforeTheCallAreNotLost()
{
    // QEventLoop::exec() reads its exit flag and then calls processEvents(); an exit()
    // from another thread in between interrupts a dispatcher that is not waiting yet.
    // The next wait must not block, or the loop would never see the flag.
    QFETCH(bool, interrupt);
    QSemaphore requested;
    QAtomicInt returned = 0;
    std::unique_ptr<QThread> thread(QThread::create([&] {
        requested.acquire();
        QAbstractEventDispatcher::instance()->processEvents(QEventLoop::WaitForMoreEvents);
        returned.storeRelaxed(1);
    }));
    auto *dispatcher = new SessionEventDispatcher;
    thread->setEventDispatcher(dispatcher);
    thread->start();
    if (interrupt)
        dispatcher->interrupt();
    else
        dispatcher->wakeUp();
    requested.release();
    const bool ended = thread->wait(2000);
    if (!ended) {
        dispatcher->wakeUp(); // let the thread go before failing
        QVERIFY(thread->wait(5000));
    }
    QVERIFY2(ended, "a request made before processEvents() was lost");
    QCOMPARE(returned.loadRelaxed(), 1);
}

void tst_SessionEventDispatcher::processEventsWithoutWaitingReturns()
{
    QAtomicInt returned = 0;
    std::unique_ptr<QThread> thread(QThread::create([&] {
        QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance();
        for (int i = 0; i < 1000; ++i)
            dispatcher->processEvents(QEventLoop::AllEvents);
        QCoreApplication::processEvents();
        returned.storeRelaxed(1);
    }));
    thread->setEventDispatcher(new SessionEventDispatcher);
    thread->start();
    QVERIFY2(thread->wait(5000), "processEvents() without WaitForMoreEvents blocked");
    QCOMPARE(returned.loadRelaxed(), 1);
}

void tst_SessionEventDispatcher::threadDeletesItsDispatcher()
{
    LoopThread thread;
    QPointer<SessionEventDispatcher> dispatcher = new SessionEventDispatcher;
    thread.setEventDispatcher(dispatcher);
    QCOMPARE(thread.eventDispatcher(), dispatcher.data());
    thread.start();
    thread.quit();
    QVERIFY(thread.wait(5000));
    QVERIFY2(dispatcher.isNull(), "the finished thread kept its dispatcher");

    // A restarted thread gets Qt's default dispatcher again and still behaves.
    thread.start();
    QTRY_VERIFY_WITH_TIMEOUT(thread.eventDispatcher() != nullptr, 5000);
    QVERIFY(!qobject_cast<SessionEventDispatcher *>(thread.eventDispatcher()));
    thread.exit(4);
    QVERIFY(thread.wait(5000));
    QCOMPARE(thread.result.loadRelaxed(), 4);
}

void tst_SessionEventDispatcher::threadsCostNoDescriptor()
{
    constexpr int kThreads = 50;
    std::vector<std::unique_ptr<LoopThread>> threads;
    const int before = openDescriptors();
    QSemaphore started;
    for (int i = 0; i < kThreads; ++i) {
        threads.push_back(std::make_unique<LoopThread>());
        connect(
                threads.back().get(), &QThread::started, threads.back().get(),
                [&started] { started.release(); }, Qt::DirectConnection);
        startWith(threads.back().get(), Dispatcher::Session);
    }
    QVERIFY2(started.tryAcquire(kThreads, 5000), "not every thread started");
    // Every thread has set its dispatcher up by now.
    QCOMPARE(openDescriptors(), before);
    for (auto &thread : threads)
        thread->quit();
    for (auto &thread : threads)
        QVERIFY(thread->wait(5000));
    QCOMPARE(openDescriptors(), before);
}

void tst_SessionEventDispatcher::sessionThreadsUseIt()
{
    // Each connected client costs its socket and nothing more; its session's thread
    // runs on this dispatcher and goes away with the client.
    QNetTcpServer server;
    const quint16 port = freePort();
    QVERIFY(port);
    QVERIFY(server.startServer(QHostAddress(QHostAddress::LocalHost), port));
    QSignalSpy maps(&server, &QNetTcpServer::sgConnect);
    const int before = openDescriptors();

    constexpr int kClients = 20;
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<QTcpSocket>());
        clients.back()->connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(clients.back()->waitForConnected(5000));
    }
    QTRY_COMPARE_WITH_TIMEOUT(maps.count(), kClients, 5000);
    const QList<ClientSession *> sessions = server.findChildren<ClientSession *>();
    QCOMPARE(sessions.size(), kClients);
    std::vector<QPointer<ClientSession>> alive;
    for (ClientSession *session : sessions) {
        QTRY_VERIFY_WITH_TIMEOUT(session->isRunning() && session->eventDispatcher(), 5000);
        QVERIFY(qobject_cast<SessionEventDispatcher *>(session->eventDispatcher()));
        alive.emplace_back(session);
    }
    // The test's client sockets and the sessions' sockets: two per client, no more.
    QCOMPARE(openDescriptors() - before, 2 * kClients);

    clients.front()->disconnectFromHost();
    QTRY_VERIFY_WITH_TIMEOUT(
            std::count_if(alive.begin(), alive.end(), [](const auto &p) { return p.isNull(); })
                    == 1,
            5000);
    server.stopServer();
    QTRY_VERIFY_WITH_TIMEOUT(
            std::all_of(alive.begin(), alive.end(), [](const auto &p) { return p.isNull(); }),
            5000);
}

void tst_SessionEventDispatcher::droppingWhileTheHostRunsAnEventLoop()
{
    // The dropped sessions' threads end while later sessions are still being dropped; a
    // host receiver that runs an event loop lets their deferred deletions happen in the
    // middle of the drop. Each session must still be reported once, in order, and none
    // may be touched after its deletion (the sanitizer builds check that part).
    QNetTcpServer server;
    const quint16 port = freePort();
    QVERIFY(port);
    QVERIFY(server.startServer(QHostAddress(QHostAddress::LocalHost), port));
    QStringList states;
    bool spin = false;
    connect(&server, &QNetTcpServer::sgConnect, this, [&](const QVariantMap &map) {
        const QString state =
                map.value(QStringLiteral("client_state"), map.value(QStringLiteral("server_state")))
                        .toString();
        states << state;
        if (spin && state == QLatin1String("Disconnect")) {
            QEventLoop loop;
            QTimer::singleShot(10, &loop, &QEventLoop::quit);
            loop.exec(); // the host's own event loop, not a wait for anything
        }
    });

    constexpr int kClients = 12;
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<QTcpSocket>());
        clients.back()->connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(clients.back()->waitForConnected(5000));
    }
    QTRY_COMPARE_WITH_TIMEOUT(states.count(QStringLiteral("connect")), kClients, 5000);
    std::vector<QPointer<ClientSession>> sessions;
    for (ClientSession *session : server.findChildren<ClientSession *>()) {
        QTRY_VERIFY_WITH_TIMEOUT(session->isRunning(), 5000);
        sessions.emplace_back(session);
    }
    QCOMPARE(int(sessions.size()), kClients);

    states.clear();
    spin = true;
    server.stopServer();
    QStringList expected;
    for (int i = 0; i < kClients; ++i)
        expected << QStringLiteral("Disconnect");
    expected << QStringLiteral("close listen ");
    QCOMPARE(states, expected);
    QTRY_VERIFY_WITH_TIMEOUT(
            std::all_of(sessions.begin(), sessions.end(), [](const auto &p) { return p.isNull(); }),
            5000);
}

QTEST_GUILESS_MAIN(tst_SessionEventDispatcher)
#include "tst_sessioneventdispatcher.moc"
