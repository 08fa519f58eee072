// Descriptor exhaustion, in a child process with a lowered descriptor limit: while no
// descriptor is left, accepting fails with a warning and is retried; once descriptors
// are free again, the waiting client is accepted and announced.

#include "stresssupport.h"
#include "testsupport.h"

#include <QtCore/QProcess>
#include <QtTest/QtTest>

class tst_FdExhaust : public QObject
{
    Q_OBJECT
private slots:
    void recoversOnceDescriptorsAreFree();
};

void tst_FdExhaust::recoversOnceDescriptorsAreFree()
{
    const quint16 port = freePort();
    QVERIFY(port);
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QStringLiteral(CORVANE_FDEXHAUST_CHILD), {QString::number(port)});
    QVERIFY(child.waitForStarted(10000));
    QVERIFY2(child.waitForFinished(60000), "the child did not finish");
    const QStringList out = QString::fromLocal8Bit(child.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    const QString all = out.join('\n');
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QVERIFY2(child.exitCode() == 0, qPrintable(all));

    const int hoard = out.indexOf(QRegularExpression(QStringLiteral("^hoard \\d+ errno EMFILE$")));
    const int clientLine = out.indexOf(QRegularExpression(QStringLiteral("^client 127\\.0\\.0\\.1-\\d+$")));
    const int freed = out.indexOf(QRegularExpression(QStringLiteral("^freed \\d+$")));
    QVERIFY2(hoard >= 0 && clientLine > hoard && freed > clientLine, qPrintable(all));
    QCOMPARE(out.first(), QStringLiteral("map is Open success "));
    const QString key = out.at(clientLine).mid(7);

    // Between exhaustion and freeing: only the refusals, each the exact warning line,
    // at least two (the first refusal, then the retry 100 ms later).
    // Qt's text for a refused accept (EMFILE, ENFILE, ENOBUFS, ENOMEM).
    const QString warning = QStringLiteral("log W Could not accept a connection. Error:  \"Out of resources\"");
    int refusals = 0;
    for (int i = clientLine + 1; i < freed; ++i) {
        QVERIFY2(out.at(i) == warning, qPrintable(all));
        ++refusals;
    }
    QVERIFY2(refusals >= 2, qPrintable(all));

    // Afterwards the waiting client is accepted, announced and heard.
    const int connected = out.indexOf(QStringLiteral("map connect ") + key, freed);
    QVERIFY2(connected > freed, qPrintable(all));
    QVERIFY2(out.indexOf(QStringLiteral("data hello"), connected) > connected, qPrintable(all));
    QVERIFY2(out.indexOf(QStringLiteral("map Disconnect ") + key, connected) > connected, qPrintable(all));
    QVERIFY2(!out.contains(QStringLiteral("timeout")), qPrintable(all));
    // Recovered for good: the next client is accepted at once, and nothing is refused
    // any more.
    const int again = out.indexOf(QStringLiteral("data again"), connected);
    QVERIFY2(again > connected, qPrintable(all));
    const int secondConnect = out.indexOf(QRegularExpression(QStringLiteral("^map connect .*")), connected + 1);
    QVERIFY2(secondConnect > connected && secondConnect < again, qPrintable(all));
    QVERIFY2(out.indexOf(QRegularExpression(QStringLiteral("^log W .*")), freed) < 0, qPrintable(all));
    stress::figure(QStringLiteral("descriptor exhaustion: %1 accept refusals while no descriptor was free (each logged "
                                  "and retried 100 ms later), then the waiting client was accepted and announced, and so was the next, "
                                  "with no further refusal")
                       .arg(refusals));
}

QTEST_GUILESS_MAIN(tst_FdExhaust)
#include "tst_fdexhaust.moc"
