// The token bucket on its own: it starts with one second's worth, refills continuously and
// exactly (fractions of a token carried from one refill to the next), never holds more than
// a second's worth, says when enough is back, and whatever the schedule of takes never
// lets out more than the burst and the rate over the time elapsed.

#include "base/ratebucket.h"

#include <QtTest/QtTest>

#include <limits>

namespace {
constexpr qint64 kSecond = 1000 * 1000 * 1000;
// An arbitrary origin: the bucket reads no clock of its own.
constexpr qint64 kStart = 5 * kSecond + 123;
} // namespace

class tst_RateBucket : public QObject
{
    Q_OBJECT

private slots:
    void refill_data();
    void refill();
    void waitUntil_data();
    void waitUntil();
    void neverAboveTheBound_data();
    void neverAboveTheBound();
    void rateChanges();
};

void tst_RateBucket::refill_data()
{
    QTest::addColumn<qint64>("rate");
    // The bucket is emptied at the start, then asked every step ns, steps times.
    QTest::addColumn<qint64>("step");
    QTest::addColumn<int>("steps");

    QTest::newRow("2 MB/s, 1 ms steps") << qint64(2000000) << qint64(1000000) << 500;
    QTest::newRow("3 per second, 100 ms steps (fractions carried)")
            << qint64(3) << qint64(100000000) << 9;
    QTest::newRow("7 per second, 1 ns steps") << qint64(7) << qint64(1) << 1000;
    QTest::newRow("1 per second, 333 ms steps") << qint64(1) << qint64(333333333) << 3;
    QTest::newRow("beyond 1e9 per second, 1 ns steps") << qint64(5000000001) << qint64(1) << 1000;
    QTest::newRow("the largest rate, 999 ms steps")
            << RateBucket::kMaxRate << qint64(999999999) << 1;
    QTest::newRow("a long silence fills it to a second's worth only")
            << qint64(1000) << qint64(3) * kSecond << 2;
}

void tst_RateBucket::refill()
{
    QFETCH(qint64, rate);
    QFETCH(qint64, step);
    QFETCH(int, steps);

    RateBucket bucket;
    bucket.setRate(rate, kStart);
    QCOMPARE(bucket.available(kStart), rate);
    bucket.take(rate);
    QCOMPARE(bucket.available(kStart), qint64(0));
    for (int i = 1; i <= steps; ++i) {
        const qint64 elapsed = step * i;
        // What the rate gives over the whole time, rounded down: what each step left below
        // one token is kept for the next.
        const long double exact = static_cast<long double>(rate) * elapsed / kSecond;
        const qint64 expected = qMin(rate, qint64(exact));
        QCOMPARE(bucket.available(kStart + elapsed), expected);
    }
}

void tst_RateBucket::waitUntil_data()
{
    QTest::addColumn<qint64>("rate");
    QTest::addColumn<qint64>("wanted");

    QTest::newRow("one token at 10 per second") << qint64(10) << qint64(1);
    QTest::newRow("a 64th at 2 MB/s") << qint64(2000000) << qint64(31250);
    QTest::newRow("one byte at 3 per second") << qint64(3) << qint64(1);
    QTest::newRow("more than the capacity waits for the capacity") << qint64(4) << qint64(9);
}

void tst_RateBucket::waitUntil()
{
    QFETCH(qint64, rate);
    QFETCH(qint64, wanted);

    RateBucket bucket;
    bucket.setRate(rate, kStart);
    QCOMPARE(bucket.nsUntil(wanted), qint64(0));
    bucket.take(rate);
    const qint64 wait = bucket.nsUntil(wanted);
    QVERIFY(wait > 0);
    QVERIFY(wait <= kSecond);
    // Woken then, the tokens are there; a nanosecond earlier, not yet.
    QCOMPARE(RateBucket(bucket).available(kStart + wait), qMin(wanted, rate));
    QVERIFY(RateBucket(bucket).available(kStart + wait - 1) < qMin(wanted, rate));
    // Once they are, nothing is to wait for.
    bucket.available(kStart + wait);
    QCOMPARE(bucket.nsUntil(wanted), qint64(0));
}

void tst_RateBucket::neverAboveTheBound_data()
{
    QTest::addColumn<qint64>("rate");
    QTest::addColumn<qint64>("maxGap");

    QTest::newRow("bytes, gaps up to 20 ms") << qint64(2000000) << qint64(20000000);
    QTest::newRow("connections, gaps up to 300 ms") << qint64(5) << qint64(300000000);
    QTest::newRow("gaps longer than a second") << qint64(1000) << qint64(3) * kSecond;
}

void tst_RateBucket::neverAboveTheBound()
{
    QFETCH(qint64, rate);
    QFETCH(qint64, maxGap);

    RateBucket bucket;
    bucket.setRate(rate, kStart);
    // A fixed pseudo-random schedule: takes of all or part of what is there, at uneven
    // times; some taken tokens go back unused.
    quint64 seed = 0x2545F4914F6CDD1DULL;
    const auto next = [&seed](quint64 bound) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return (seed >> 33) % bound;
    };
    qint64 now = kStart;
    qint64 taken = 0;
    qint64 lastFullAt = kStart;
    for (int i = 0; i < 5000; ++i) {
        now += qint64(next(quint64(maxGap)));
        const qint64 there = bucket.available(now);
        QVERIFY(there >= 0 && there <= rate);
        if (there == rate) {
            // Full: what it lets out from here on is bounded afresh.
            lastFullAt = now;
            taken = 0;
        }
        const qint64 take = next(4) == 0 ? there : qint64(next(quint64(there) + 1));
        bucket.take(take);
        taken += take;
        if (next(8) == 0 && take > 0) {
            bucket.giveBack(1);
            --taken;
        }
        const long double bound =
                rate + static_cast<long double>(rate) * (now - lastFullAt) / kSecond;
        QVERIFY2(taken <= bound,
                 qPrintable(QStringLiteral("%1 taken over %2 ns at %3 per second")
                                    .arg(taken)
                                    .arg(now - lastFullAt)
                                    .arg(rate)));
    }
}

void tst_RateBucket::rateChanges()
{
    RateBucket bucket;
    // Without a rate it holds nothing and nothing is to wait for.
    QCOMPARE(bucket.available(kStart), qint64(0));
    QCOMPARE(bucket.nsUntil(10), qint64(0));
    // A first rate starts full.
    bucket.setRate(100, kStart);
    QCOMPARE(bucket.available(kStart), qint64(100));
    bucket.take(60);
    // A higher one keeps what was there and refills at the new rate.
    bucket.setRate(1000, kStart);
    QCOMPARE(bucket.available(kStart), qint64(40));
    QCOMPARE(bucket.available(kStart + kSecond / 10), qint64(140));
    // A lower one keeps no more than its own second's worth.
    bucket.setRate(50, kStart + kSecond / 10);
    QCOMPARE(bucket.available(kStart + kSecond / 10), qint64(50));
    // Given back, it still holds no more than that.
    bucket.giveBack(20);
    QCOMPARE(bucket.available(kStart + kSecond / 10), qint64(50));
    // Off and on again: full again.
    bucket.take(50);
    bucket.setRate(0, kStart + kSecond / 5);
    bucket.setRate(50, kStart + kSecond / 5);
    QCOMPARE(bucket.available(kStart + kSecond / 5), qint64(50));
    // A rate beyond the largest is taken as the largest.
    bucket.setRate(std::numeric_limits<qint64>::max(), kStart);
    QCOMPARE(bucket.rate(), RateBucket::kMaxRate);
}

QTEST_GUILESS_MAIN(tst_RateBucket)
#include "tst_ratebucket.moc"
