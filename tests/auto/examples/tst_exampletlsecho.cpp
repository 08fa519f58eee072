// examples/tls-echo, run as a user runs it, with real TLS clients and certificates made
// afresh by openssl.
#include "exampleprocess.h"
#include "testcertificates.h"

#include <QtNetwork/QSslSocket>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QtTest>

// The certificates are made once, before the first test, and shared by all; each test, or data
// row, starts a server process of its own. A successful handshake is checked through the line the
// server prints, a refused one through its error output.
class tst_ExampleTlsEcho : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void echoesOverTls();
    void requiresClientCertificatesWhenAsked();
    void refusesUnusableFiles_data();
    void refusesUnusableFiles();

private:
    // The pair that belongs together; tests append further options to it.
    QStringList serverArguments() const
    {
        return { "--cert", m_certificates.path("server.pem"), "--key",
                 m_certificates.path("server.key") };
    }
    // Its files exist only after initTestCase() has succeeded, so nothing may rely on them
    // earlier.
    TestCertificates m_certificates;
};

void tst_ExampleTlsEcho::initTestCase()
{
    // Skipping here skips every test in the class. What the machine lacks is thus a skip, while a
    // failure to make the certificates with openssl present is an error.
    if (!QSslSocket::supportsSsl())
        QSKIP("Qt has no TLS backend here");
    if (TestCertificates::opensslProgram().isEmpty())
        QSKIP("no openssl command to make the test certificates");
    QVERIFY2(m_certificates.make(), qPrintable(m_certificates.error()));
}

void tst_ExampleTlsEcho::echoesOverTls()
{
    ExampleProcess echo(QStringLiteral(CORVANE_EXAMPLE_TLS_ECHO));
    QVERIFY2(echo.start(serverArguments()), qPrintable(echo.error()));

    QSslSocket client;
    // Must be set before connecting, as the handshake uses it.
    client.setSslConfiguration(m_certificates.clientConfiguration());
    client.connectToHostEncrypted(QStringLiteral("127.0.0.1"), echo.port());
    QVERIFY2(client.waitForEncrypted(10000), qPrintable(client.errorString()));
    const QString key = "127.0.0.1-" + QString::number(client.localPort());
    // Only the start is compared: "TLSv1." accepts 1.2 as well as 1.3.
    const QString connected = echo.readLine();
    QVERIFY2(connected.startsWith(key + " connected: TLSv1."), qPrintable(connected));

    QByteArray sent;
    // Counting numbers up to at least 1 MiB, so that a lost, repeated or swapped piece changes the
    // text. The last number may overshoot, hence the later comparison with sent.size().
    for (int i = 0; sent.size() < (1 << 20); ++i)
        sent += QByteArray::number(i) + ' ';
    client.write("ping\n");
    // 5 is the length of "ping\n". Reading it all leaves the buffer empty for the large echo.
    QTRY_COMPARE_WITH_TIMEOUT((client.waitForReadyRead(50), client.bytesAvailable()), 5, 10000);
    QCOMPARE(client.readAll(), QByteArray("ping\n"));
    client.write(sent);
    QByteArray echoed;
    // The expression is evaluated many times: each pass waits, appends what has newly arrived and
    // yields the total so far. readAll() removes what it returns, so no byte is appended twice.
    QTRY_COMPARE_WITH_TIMEOUT(
            (client.waitForReadyRead(50), echoed += client.readAll(), echoed.size()), sent.size(),
            20000);
    QCOMPARE(echoed, sent);
    client.disconnectFromHost();
    QCOMPARE(echo.readLine(), key + " gone: client closed");

    // A client that speaks plaintext is never announced: the warning names it.
    QTcpSocket plain;
    plain.connectToHost(QHostAddress::LocalHost, echo.port());
    QVERIFY(plain.waitForConnected(5000));
    const QByteArray plainKey = "127.0.0.1-" + QByteArray::number(plain.localPort());
    plain.write("GET / HTTP/1.0\r\n\r\n");
    // Plain HTTP text cannot open a TLS handshake, so the server must end the connection by
    // itself; the client only waits for that.
    QTRY_COMPARE_WITH_TIMEOUT((plain.waitForReadyRead(50), plain.state()),
                              QAbstractSocket::UnconnectedState, 10000);
    // The match stops before the reason for the failure, whose wording is left open.
    QTRY_VERIFY_WITH_TIMEOUT(
            (echo.standardError().contains("Dropped a connection before it was announced:  \""
                                           + plainKey + ": TLS handshake failed: ")),
            10000);
}

void tst_ExampleTlsEcho::requiresClientCertificatesWhenAsked()
{
    ExampleProcess echo(QStringLiteral(CORVANE_EXAMPLE_TLS_ECHO));
    QVERIFY2(echo.start(serverArguments()
                        + QStringList{ "--client-ca", m_certificates.path("ca.pem") }),
             qPrintable(echo.error()));

    QSslSocket anonymous;
    anonymous.setSslConfiguration(m_certificates.clientConfiguration());
    anonymous.connectToHostEncrypted(QStringLiteral("127.0.0.1"), echo.port());
    // Only the TCP connection is awaited. Under TLS 1.3 a client may finish its side of the
    // handshake before the server rejects the missing certificate, so its encrypted state would
    // prove nothing; the server's warning does.
    QVERIFY(anonymous.waitForConnected(5000));
    const QByteArray anonymousKey = "127.0.0.1-" + QByteArray::number(anonymous.localPort());
    // Polling also runs the event loop, which carries the anonymous client's handshake forward.
    QTRY_VERIFY_WITH_TIMEOUT(
            (echo.standardError().contains("Dropped a connection before it was announced:  \""
                                           + anonymousKey
                                           + ": TLS handshake failed: The peer did not present any "
                                             "certificate\"")),
            10000);

    QSslSocket client;
    client.setSslConfiguration(m_certificates.clientConfiguration("client.pem", "client.key"));
    client.connectToHostEncrypted(QStringLiteral("127.0.0.1"), echo.port());
    QVERIFY2(client.waitForEncrypted(10000), qPrintable(client.errorString()));
    // The first line read from this server. Had the anonymous client been announced, its line
    // would come first and the port would not match.
    const QString connected = echo.readLine();
    QVERIFY2(connected.startsWith("127.0.0.1-" + QString::number(client.localPort())
                                  + " connected: TLSv1."),
             qPrintable(connected));
    // The line ends with the subject of the certificate the client presented.
    QVERIFY2(connected.endsWith(", CN=client one,O=Corvane tests"), qPrintable(connected));
    client.write("signed\n");
    QTRY_COMPARE_WITH_TIMEOUT((client.waitForReadyRead(50), client.bytesAvailable()), 7, 10000);
    QCOMPARE(client.readAll(), QByteArray("signed\n"));
}

void tst_ExampleTlsEcho::refusesUnusableFiles_data()
{
    // Names and types must match the QFETCH calls in refusesUnusableFiles(), which runs once for
    // each row.
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QString>("warning");
    const QString missing = m_certificates.path("missing.pem");
    QTest::newRow("no such certificate")
            << QStringList{ "--cert", missing, "--key", m_certificates.path("server.key") }
            << "Could not use TLS. Error:  \"" + missing
                    + " cannot be read: No such file or directory\"";
    // Both files are readable and only the pairing is wrong, so the warning has to name both.
    QTest::newRow("not the certificate's key")
            << QStringList{ "--cert", m_certificates.path("server.pem"), "--key",
                            m_certificates.path("rsaserver.key") }
            << "Could not use TLS. Error:  \"the private key in "
                    + m_certificates.path("rsaserver.key")
                    + " does not belong to the certificate in " + m_certificates.path("server.pem")
                    + '"';
    // Certificate and key are the good pair here, which leaves the authority file as the sole
    // reason to refuse.
    QTest::newRow("no authority") << serverArguments()
                    + QStringList{ "--client-ca", m_certificates.path("garbage.txt") }
                                  << "Could not require client certificates. Error:  \""
                    + m_certificates.path("garbage.txt") + " holds no PEM certificate\"";
}

void tst_ExampleTlsEcho::refusesUnusableFiles()
{
    QFETCH(QStringList, files);
    QFETCH(QString, warning);
    ExampleProcess echo(QStringLiteral(CORVANE_EXAMPLE_TLS_ECHO));
    // Never serves plaintext instead: it exits with status 2 and the library's warning.
    QVERIFY(!echo.start(files));
    QProcess &process = echo.process();
    // The state is checked first because waitForFinished() returns false for a process that has
    // already ended.
    QVERIFY(process.state() == QProcess::NotRunning || process.waitForFinished(10000));
    // An exit code means something only after a normal exit, so this comes before the code is
    // compared.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 2);
    // Read after the process has ended, when it can write no more. The row's warning need only
    // occur somewhere in the output, and a mismatch prints all of it.
    const QString errors = QString::fromLocal8Bit(echo.standardError());
    QVERIFY2(errors.contains(warning), qPrintable(errors));
}

QTEST_GUILESS_MAIN(tst_ExampleTlsEcho)
#include "tst_exampletlsecho.moc"
