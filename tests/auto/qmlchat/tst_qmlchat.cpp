// The QML chat example as a user runs it: a real process, two real clients on loopback.

#include "testsupport.h"

#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QtTest>

class tst_QmlChat : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void linesGoToTheOtherClients();
    void aPortInUseEndsTheProgram();

private:
    // Starts the chat with the arguments; the port it reports, or 0.
    int start(const QStringList &arguments);
    // The next line the client receives, without its newline.
    static QString nextLine(QTcpSocket &client);

    QProcess m_chat;
    QByteArray m_output;
};

void tst_QmlChat::initTestCase()
{
    // The chat inherits the import path: CTest's, or the build tree's when run by hand.
    if (qEnvironmentVariableIsEmpty("QML_IMPORT_PATH")
        && qEnvironmentVariableIsEmpty("QML2_IMPORT_PATH")) {
        qputenv("QML_IMPORT_PATH", CORVANE_QML_IMPORT_PATH);
        qputenv("QML2_IMPORT_PATH", CORVANE_QML_IMPORT_PATH);
    }
}

void tst_QmlChat::cleanup()
{
    if (m_chat.state() != QProcess::NotRunning) {
        m_chat.terminate();
        if (!m_chat.waitForFinished(10000))
            m_chat.kill();
        m_chat.waitForFinished(10000);
    }
    m_chat.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    m_output.clear();
}

int tst_QmlChat::start(const QStringList &arguments)
{
    m_chat.setProcessChannelMode(QProcess::MergedChannels);
    m_chat.start(QStringLiteral(CORVANE_QML_CHAT_PATH), arguments);
    if (!m_chat.waitForStarted(10000))
        return 0;
    const QRegularExpression listening(QStringLiteral("chat: listening on port (\\d+)"));
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 20000 && m_chat.state() == QProcess::Running) {
        m_chat.waitForReadyRead(100);
        m_output += m_chat.readAll();
        const QRegularExpressionMatch match = listening.match(QString::fromUtf8(m_output));
        if (match.hasMatch())
            return match.captured(1).toInt();
    }
    return 0;
}

QString tst_QmlChat::nextLine(QTcpSocket &client)
{
    if (!QTest::qWaitFor([&] { return client.canReadLine(); }, 10000))
        return QStringLiteral("<no line>");
    return QString::fromUtf8(client.readLine()).chopped(1);
}

void tst_QmlChat::linesGoToTheOtherClients()
{
    const int port = start({});
    QVERIFY2(port > 0, m_output.constData());

    QTcpSocket alice, bob;
    alice.connectToHost(QHostAddress::LocalHost, quint16(port));
    QVERIFY(alice.waitForConnected(10000));
    const QString aliceKey = QStringLiteral("127.0.0.1-%1").arg(alice.localPort());
    QCOMPARE(nextLine(alice), QStringLiteral("welcome, %1 (1 here)").arg(aliceKey));
    bob.connectToHost(QHostAddress::LocalHost, quint16(port));
    QVERIFY(bob.waitForConnected(10000));
    const QString bobKey = QStringLiteral("127.0.0.1-%1").arg(bob.localPort());
    QCOMPARE(nextLine(bob), QStringLiteral("welcome, %1 (2 here)").arg(bobKey));
    QCOMPARE(nextLine(alice), bobKey + QStringLiteral(" joined"));

    // A line from one reaches the other, UTF-8 and all, and not its sender.
    alice.write("hello, bob ✓\n");
    QCOMPARE(nextLine(bob), aliceKey + QStringLiteral(": hello, bob ✓"));
    bob.write("hi\r\nbye\n");
    QCOMPARE(nextLine(alice), bobKey + QStringLiteral(": hi"));
    QCOMPARE(nextLine(alice), bobKey + QStringLiteral(": bye"));
    QVERIFY(!alice.waitForReadyRead(100));
    QCOMPARE(bob.bytesAvailable(), qint64(0));

    bob.disconnectFromHost();
    QCOMPARE(nextLine(alice), bobKey + QStringLiteral(" left (client closed)"));
}

void tst_QmlChat::aPortInUseEndsTheProgram()
{
    QTcpServer holder;
    QVERIFY(holder.listen(QHostAddress::LocalHost, 0));
    // The one run that ends by itself, so the one a leak check would run at: in a sanitizer
    // build it reports the object behind Qt 5's Qt.application, which QtQml leaves allocated at
    // exit, and nothing of the module (tst_qmltcpserver checks the module's own leaks in its
    // process).
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString asan = environment.value(QStringLiteral("ASAN_OPTIONS"));
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
                       asan.isEmpty() ? QStringLiteral("detect_leaks=0")
                                      : asan + QStringLiteral(":detect_leaks=0"));
    m_chat.setProcessEnvironment(environment);
    // The module listens on 127.0.0.1 by default.
    QCOMPARE(start({ QString::number(holder.serverPort()) }), 0);
    QVERIFY(m_chat.state() == QProcess::NotRunning || m_chat.waitForFinished(20000));
    m_output += m_chat.readAll();
    QCOMPARE(m_chat.exitCode(), 1);
    QVERIFY2(m_output.contains("chat: Could not start server. Error:  \""), m_output.constData());
}

QTEST_GUILESS_MAIN(tst_QmlChat)
#include "tst_qmlchat.moc"
