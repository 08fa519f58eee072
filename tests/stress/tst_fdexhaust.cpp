// Descriptor exhaustion, in a child process with a lowered descriptor limit: while no
// descriptor is left, accepting fails with a warning and is retried; once descriptors
// are free again, the waiting client is accepted and announced. Also after ordinary
// traffic, when accepting has already met an empty backlog before the descriptors ran out.

#include "stresssupport.h"
#include "testsupport.h"

#include <QtCore/QProcess>
#include <QtTest/QtTest>

// The warning for a refused accept, with Qt's text for EMFILE, ENFILE, ENOBUFS, ENOMEM, as
// logged and then as SignalWarning carries it.
static const QString kRefusalText =
        QStringLiteral("Could not accept a connection. Error:  \"Out of resources\"");
static const QString kRefusal = QStringLiteral("log W ") + kRefusalText;
static const QString kRefusalSignal = QStringLiteral("SignalWarning ") + kRefusalText;

class tst_FdExhaust : public QObject
{
    Q_OBJECT
private slots:
    void recoversOnceDescriptorsAreFree();
    void acceptsOnTheLastDescriptor();
    void recoversAfterOrdinaryTraffic();

private:
    // Runs the child and returns its lines; empty if it did not finish cleanly.
    static QStringList runChild(const QString &mode, QString *all);
};

QStringList tst_FdExhaust::runChild(const QString &mode, QString *all)
{
    const quint16 port = freePort();
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QStringLiteral(CORVANE_FDEXHAUST_CHILD), { QString::number(port), mode });
    if (!port || !child.waitForStarted(10000) || !child.waitForFinished(60000))
        return {};
    const QStringList out =
            QString::fromLocal8Bit(child.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    *all = out.join('\n');
    if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
        return {};
    return out;
}

void tst_FdExhaust::recoversOnceDescriptorsAreFree()
{
    QString all;
    const QStringList out = runChild(QStringLiteral("none-left"), &all);
    QVERIFY2(!out.isEmpty(), qPrintable(all));

    const int hoard = out.indexOf(QRegularExpression(QStringLiteral("^hoard \\d+ errno EMFILE$")));
    const int clientLine =
            out.indexOf(QRegularExpression(QStringLiteral("^client 127\\.0\\.0\\.1-\\d+$")));
    const int freed = out.indexOf(QRegularExpression(QStringLiteral("^freed \\d+$")));
    QVERIFY2(hoard >= 0 && clientLine > hoard && freed > clientLine, qPrintable(all));
    QCOMPARE(out.first(), QStringLiteral("map is Open success "));
    const QString key = out.at(clientLine).mid(7);

    // Between exhaustion and freeing: the refusal, logged once with the exact warning
    // line and emitted right after with the same text; the retries that find no
    // descriptor either are not logged again. (The child's figures of the time are not
    // events.)
    const QStringList between =
            out.mid(clientLine + 1, freed - clientLine - 1)
                    .filter(QRegularExpression(QStringLiteral("^(?!exhausted )")));
    QVERIFY2(between == QStringList({ kRefusal, kRefusalSignal }), qPrintable(all));

    // Afterwards the waiting client is accepted, announced and heard.
    const int connected = out.indexOf(QStringLiteral("map connect ") + key, freed);
    QVERIFY2(connected > freed, qPrintable(all));
    QVERIFY2(out.indexOf(QStringLiteral("data hello"), connected) > connected, qPrintable(all));
    QVERIFY2(out.indexOf(QStringLiteral("map Disconnect ") + key, connected) > connected,
             qPrintable(all));
    QVERIFY2(!out.contains(QStringLiteral("timeout")), qPrintable(all));
    // Recovered for good: the next client is accepted at once, and nothing is refused
    // any more.
    const int again = out.indexOf(QStringLiteral("data again"), connected);
    QVERIFY2(again > connected, qPrintable(all));
    const int secondConnect =
            out.indexOf(QRegularExpression(QStringLiteral("^map connect .*")), connected + 1);
    QVERIFY2(secondConnect > connected && secondConnect < again, qPrintable(all));
    QVERIFY2(out.indexOf(QRegularExpression(QStringLiteral("^(log W|SignalWarning) .*")), freed)
                     < 0,
             qPrintable(all));
    // The listening socket renewed after the episode is still close-on-exec: a child
    // process inherits none of the server's sockets (the listener and its two clients).
    QVERIFY2(out.contains(QStringLiteral("listener close-on-exec yes")), qPrintable(all));
    QVERIFY2(out.contains(QStringLiteral("child holds 0 of 3 server sockets")), qPrintable(all));
    stress::figure(QStringLiteral(
            "descriptor exhaustion: the refusal logged once while no descriptor was free for "
            "350 ms, retried every 100 ms; once freed, the waiting client was accepted and "
            "announced, "
            "and so was the next, with no further refusal"));
}

void tst_FdExhaust::acceptsOnTheLastDescriptor()
{
#ifdef CORVANE_UBSAN_BUILD
    // UBSan checks a dynamic type by probing memory through a pipe. Here the library meets
    // its session type for the first time with no descriptor left, so the check cannot
    // be made and is reported as a bad type.
    QSKIP("UBSan cannot check types in a process with no descriptor left");
#endif
    // The accept takes the one descriptor left; the session must not need another one
    // to get going.
    QString all;
    const QStringList out = runChild(QStringLiteral("one-left"), &all);
    QVERIFY2(!out.isEmpty(), qPrintable(all));
    const int clientLine =
            out.indexOf(QRegularExpression(QStringLiteral("^client 127\\.0\\.0\\.1-\\d+$")));
    QVERIFY2(clientLine > 0, qPrintable(all));
    const QString key = out.at(clientLine).mid(7);
    const int connected = out.indexOf(QStringLiteral("map connect ") + key, clientLine);
    const int freed = out.indexOf(QRegularExpression(QStringLiteral("^freed \\d+$")));
    QVERIFY2(connected > clientLine && freed > connected, qPrintable(all));
    QVERIFY2(out.indexOf(QStringLiteral("data hello"), connected) > connected, qPrintable(all));
    QVERIFY2(out.indexOf(QStringLiteral("data again"), connected) > connected, qPrintable(all));
    // The accept loop's next try meets an empty descriptor table: that may be refused,
    // and logged, until the hoard goes; nothing after that.
    for (int i = 0; i < freed; ++i) {
        if (out.at(i).startsWith(QLatin1String("log W ")))
            QVERIFY2(out.at(i) == kRefusal && out.value(i + 1) == kRefusalSignal, qPrintable(all));
        if (out.at(i).startsWith(QLatin1String("SignalWarning ")))
            QVERIFY2(out.at(i - 1) == kRefusal, qPrintable(all));
    }
    QVERIFY2(out.indexOf(QRegularExpression(QStringLiteral("^(log W|SignalWarning) .*")), freed)
                     < 0,
             qPrintable(all));
    stress::figure(QStringLiteral(
            "descriptor exhaustion: a client accepted on the last free descriptor was announced "
            "and served; its session thread started with no descriptor to spare"));
}

// Clients have come and gone first, so that accepting has already found the backlog empty
// (Qt's socket engine keeps the first error it meets: that one, not the refusal, would be
// what the server sees). Then the descriptors run out for a second while a client waits:
// the refusal is still warned about once, and the owner thread waits for its retries instead
// of trying to accept on every pass of its event loop. Once descriptors are free, the
// waiting client is accepted and announced.
void tst_FdExhaust::recoversAfterOrdinaryTraffic()
{
    // A thread that only waits for its retries and a 10 ms timer makes about a hundred passes
    // a second and spends a few ms; one that keeps accepting makes hundreds of thousands and
    // spends the whole second. The bounds lie far from both.
    constexpr int kMaxCpuMs = 500;
    constexpr int kMaxPasses = 1000;
    QString all;
    const QStringList out = runChild(QStringLiteral("after-traffic"), &all);
    QVERIFY2(!out.isEmpty(), qPrintable(all));

    // The traffic: five clients announced and reported gone, before the hoard.
    const int traffic = out.indexOf(QStringLiteral("traffic 5 clients"));
    QVERIFY2(traffic > 0, qPrintable(all));
    const QStringList before = out.mid(0, traffic);
    QCOMPARE(before.filter(QRegularExpression(QStringLiteral("^map connect "))).size(), 5);
    QCOMPARE(before.filter(QRegularExpression(QStringLiteral("^map Disconnect "))).size(), 5);

    const int hoard = out.indexOf(QRegularExpression(QStringLiteral("^hoard \\d+ errno EMFILE$")));
    const int clientLine =
            out.indexOf(QRegularExpression(QStringLiteral("^client 127\\.0\\.0\\.1-\\d+$")));
    const QRegularExpression figures(
            QStringLiteral("^exhausted (\\d+) ms: cpu (\\d+) ms, (\\d+) passes$"));
    const int exhausted = out.indexOf(figures);
    const int freed = out.indexOf(QRegularExpression(QStringLiteral("^freed \\d+$")));
    QVERIFY2(hoard > traffic && clientLine > hoard && exhausted > clientLine
                     && freed == exhausted + 1,
             qPrintable(all));
    const QString key = out.at(clientLine).mid(7);
    const QRegularExpressionMatch figure = figures.match(out.at(exhausted));
    const int exhaustedMs = figure.captured(1).toInt();
    const int cpuMs = figure.captured(2).toInt();
    const int passes = figure.captured(3).toInt();

    // Over the exhaustion: the refusal once, as logged and as emitted, and no spinning.
    const QStringList during = out.mid(clientLine + 1, exhausted - clientLine - 1);
    const bool refusedOnce = during == QStringList({ kRefusal, kRefusalSignal });
    QVERIFY2(refusedOnce && cpuMs <= kMaxCpuMs && passes <= kMaxPasses,
             qPrintable(QStringLiteral("while out of descriptors for %1 ms: %2; the owner "
                                       "thread spent %3 ms of CPU in %4 passes of its event "
                                       "loop (bounds %5 ms, %6 passes)")
                                .arg(exhaustedMs)
                                .arg(during.isEmpty() ? QStringLiteral("no warning")
                                                      : during.join(QLatin1String(" | ")))
                                .arg(cpuMs)
                                .arg(passes)
                                .arg(kMaxCpuMs)
                                .arg(kMaxPasses)));

    // Afterwards the waiting client is accepted, announced and heard, and so is the next,
    // with no further refusal.
    const int connected = out.indexOf(QStringLiteral("map connect ") + key, freed);
    QVERIFY2(connected > freed, qPrintable(all));
    QVERIFY2(out.indexOf(QStringLiteral("data hello"), connected) > connected, qPrintable(all));
    QVERIFY2(out.indexOf(QStringLiteral("data again"), connected) > connected, qPrintable(all));
    QVERIFY2(out.indexOf(QStringLiteral("map Disconnect ") + key, connected) > connected,
             qPrintable(all));
    QVERIFY2(out.indexOf(QRegularExpression(QStringLiteral("^(log W|SignalWarning) .*")), freed)
                     < 0,
             qPrintable(all));
    QVERIFY2(!out.contains(QStringLiteral("timeout")), qPrintable(all));
    stress::figure(QStringLiteral("descriptor exhaustion after ordinary traffic: the refusal "
                                  "logged once; out of descriptors for %1 ms, the owner thread "
                                  "spent %2 ms of CPU in %3 passes of its event loop; then the "
                                  "waiting client was accepted and announced")
                           .arg(exhaustedMs)
                           .arg(cpuMs)
                           .arg(passes));
}

QTEST_GUILESS_MAIN(tst_FdExhaust)
#include "tst_fdexhaust.moc"
