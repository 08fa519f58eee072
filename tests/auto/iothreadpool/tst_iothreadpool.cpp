// The I/O thread pool on its own: threads start with it and spread the work, and they end
// with it, including one that is still busy when the pool stops waiting for it; the same
// with threads that spin before they sleep; a call run on each, waited for.

#include "base/mailbox.h"
#include "server/iothreadpool.h"
#include "sockethelpers.h"

#include <QtCore/QSet>
#include <QtTest/QtTest>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

class tst_IoThreadPool : public QObject
{
    Q_OBJECT
private slots:
    void threadsStartSpreadAndEnd_data();
    void threadsStartSpreadAndEnd();
    void aThreadThatMissesTheStopEndsLaterAndFreesItself();
    void runOnEachReturnsOnceEveryThreadHasRun();
};

void tst_IoThreadPool::threadsStartSpreadAndEnd_data()
{
    QTest::addColumn<int>("spinMicroseconds");
    QTest::newRow("sleeping at once") << 0;
    QTest::newRow("spinning 1000 us") << 1000;
}

void tst_IoThreadPool::threadsStartSpreadAndEnd()
{
    QFETCH(int, spinMicroseconds);
    const int threadsBefore = threadCount();
    const int descriptorsBefore = descriptorCount();
    auto pool = std::make_unique<IoThreadPool>(4, IoThreadPool::kStopWaitMs, spinMicroseconds);
    QCOMPARE(pool->spinMicroseconds(), spinMicroseconds);
    // Running before the constructor returns.
    QCOMPARE(threadCount(), threadsBefore + 4);

    // Eight placements, two on each thread: each is counted the moment it is chosen.
    QHash<Mailbox *, int> perThread;
    std::vector<IoThreadPool::Placement> placements;
    for (int i = 0; i < 8; ++i) {
        placements.push_back(pool->leastLoaded());
        ++perThread[placements.back().mailbox.get()];
    }
    QCOMPARE(perThread.size(), 4);
    for (int n : std::as_const(perThread))
        QCOMPARE(n, 2);

    // A posted call runs on its thread, with that thread's context object.
    std::atomic<bool> onItsThread{ false };
    std::atomic<bool> ran{ false };
    QObject *const *context = placements.front().context;
    placements.front().mailbox->post([&] {
        onItsThread = *context && (*context)->thread() == QThread::currentThread()
                && QThread::currentThread() != qApp->thread();
        ran = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(ran.load(), 10000);
    QVERIFY(onItsThread.load());

    // Deferred deletions are taken there, asked on the thread or from another one: the spin
    // runs the loop by hand, and a deleteLater() must not wait for a loop level it never
    // leaves.
    std::atomic<int> deleted{ 0 };
    std::atomic<QObject *> remote{ nullptr };
    placements.front().mailbox->post([&] {
        auto *local = new QObject;
        auto *other = new QObject;
        QObject::connect(local, &QObject::destroyed, [&] { ++deleted; });
        QObject::connect(other, &QObject::destroyed, [&] { ++deleted; });
        local->deleteLater();
        remote = other;
    });
    QTRY_VERIFY_WITH_TIMEOUT(remote.load() != nullptr, 10000);
    remote.load()->deleteLater();
    QTRY_COMPARE_WITH_TIMEOUT(deleted.load(), 2, 10000);

    // Ended and joined when the destructor returns; their descriptors closed with them.
    for (auto &placement : placements)
        placement.load->fetch_sub(1);
    placements.clear();
    pool.reset();
    QCOMPARE(threadCount(), threadsBefore);
    QCOMPARE(descriptorCount(), descriptorsBefore);
}

void tst_IoThreadPool::aThreadThatMissesTheStopEndsLaterAndFreesItself()
{
    const int threadsBefore = threadCount();
    const int descriptorsBefore = descriptorCount();
    auto pool = std::make_unique<IoThreadPool>(1, 100);

    // The thread is held inside a call until the test lets it go. What it waits on is its own
    // (shared): the thread ends after this test, whose stack the next one reuses.
    struct Hold
    {
        std::mutex mutex;
        std::condition_variable changed;
        bool busy = false, released = false;
    };
    const auto hold = std::make_shared<Hold>();
    pool->leastLoaded().mailbox->post([hold] {
        std::unique_lock<std::mutex> lock(hold->mutex);
        hold->busy = true;
        hold->changed.notify_all();
        hold->changed.wait(lock, [&] { return hold->released; });
    });
    {
        std::unique_lock<std::mutex> lock(hold->mutex);
        QVERIFY(hold->changed.wait_for(lock, std::chrono::seconds(10), [&] { return hold->busy; }));
    }

    // The pool waits its bound, says so, and returns with the thread still running.
    QTest::ignoreMessage(QtWarningMsg, "An I/O thread did not stop in time; it is left running");
    pool.reset();
    QCOMPARE(threadCount(), threadsBefore + 1);

    // Let go, it ends its loop as asked and frees what it held: its descriptors close, and
    // the leak checkers see nothing left.
    {
        const std::lock_guard<std::mutex> lock(hold->mutex);
        hold->released = true;
        hold->changed.notify_all();
    }
    QTRY_COMPARE_WITH_TIMEOUT(threadCount(), threadsBefore, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(descriptorCount(), descriptorsBefore, 10000);
}

void tst_IoThreadPool::runOnEachReturnsOnceEveryThreadHasRun()
{
    IoThreadPool pool(4);
    // One call busy for a while on a thread: the others have run theirs long before, and the
    // call still returns only once that one has run too.
    std::mutex mutex;
    QSet<QThread *> threads;
    QVector<int> indexes;
    pool.runOnEach([&](int index) {
        if (index == 2)
            QThread::msleep(200);
        const std::lock_guard<std::mutex> lock(mutex);
        threads.insert(QThread::currentThread());
        indexes.append(index);
    });
    QCOMPARE(indexes.size(), 4);
    std::sort(indexes.begin(), indexes.end());
    QCOMPARE(indexes, QVector<int>({ 0, 1, 2, 3 }));
    QCOMPARE(threads.size(), 4);
    QVERIFY(!threads.contains(QThread::currentThread()));
    // Each index is the thread that placement() names.
    for (int i = 0; i < pool.count(); ++i) {
        QThread *ranOn = nullptr;
        pool.runOnEach([&](int index) {
            if (index == i)
                ranOn = QThread::currentThread();
        });
        QVERIFY(ranOn && *pool.placement(i).context
                && (*pool.placement(i).context)->thread() == ranOn);
    }
    // On threads that have ended, the calls are dropped, and it still returns.
    QCOMPARE(pool.stop(), 0);
    bool ran = false;
    pool.runOnEach([&](int) { ran = true; });
    QVERIFY(!ran);
}

QTEST_GUILESS_MAIN(tst_IoThreadPool)
#include "tst_iothreadpool.moc"
