// TLS as a host uses it: the shared library, certificates made by the openssl command, and
// real clients on loopback (QSslSocket, openssl s_client, Python's ssl module).

#include "corvane.h"
#include "testcertificates.h"
#include "testsupport.h"

#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslKey>
#include <QtNetwork/QSslSocket>
#include <QtTest/QtTest>

#include <cstring>

namespace {

// Tests compare both state strings exactly with a map's "client_state", so the lower-case first
// letter here and the capital in "Disconnect" must stay.
const QString kConnect = QStringLiteral("connect");
const QString kDisconnect = QStringLiteral("Disconnect");

// The shared host fixture, with the object's TLS members, every SignalWarning and the port.
struct TlsHost : Host
{
    // Filled by the connection made in the constructor. Tests compare it with the "warning" lines
    // of the trace, so a warning has to reach both the log and the signal.
    QStringList warnings;
    // 0 until a start succeeds. Each open() overwrites it, so a test that closes and opens again
    // must read it anew.
    quint16 port = 0;

    TlsHost()
    {
        // The lambda keeps the address of this fixture, so a copied or moved TlsHost would not
        // receive the lines.
        QObject::connect(object, &ICorvane::SignalWarning, object,
                         [this](const QString &line) { warnings << line; });
    }
    // Opens on a free loopback port; false when no start was reported.
    bool open()
    {
        // The base class's open() is named in full; an unqualified call would recurse into this
        // method.
        port = Host::open();
        return port != 0;
    }
    // Counts every map since the trace was last cleared, the server's own included. After open()
    // without a clear, the first client's connect is therefore map 2, at index 1. More maps than
    // asked for also satisfy it, so tests that need an exact number compare the size themselves.
    bool waitForMaps(int count, int timeoutMs = 15000)
    {
        return QTest::qWaitFor([&] { return trace.maps().size() >= count; }, timeoutMs);
    }
    // The library's warnings about connections dropped before their announcement, as logged.
    QStringList droppedWarnings() const
    {
        // The pattern is anchored at the start, so a warning that only mentions this text further
        // on is not counted. Comparing the result with `warnings` shows that no warning of another
        // kind came.
        return trace.lines(QStringLiteral("warning"))
                .filter(QRegularExpression(
                        QStringLiteral("^Dropped a connection before it was announced: ")));
    }
};

// A QSslSocket client that trusts the test CA (and only it) and checks the server's name.
struct TlsClient
{
    QSslSocket socket;

    // With both names left empty the client has no certificate to present; the "no client
    // certificate" case relies on that.
    TlsClient(const TestCertificates &certificates, const QString &certificate = QString(),
              const QString &key = QString())
    {
        // The configuration has to be in place before connectTo(), because the handshake takes its
        // certificates and trusted authorities from it.
        socket.setSslConfiguration(certificates.clientConfiguration(certificate, key));
    }
    void connectTo(quint16 port)
    {
        // The socket connects to the loopback address but checks the server's certificate against
        // "localhost". The call returns before anything is connected; waitForEncrypted() follows
        // it where the outcome matters.
        socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port,
                                      QStringLiteral("localhost"));
    }
    bool waitForEncrypted()
    {
        // Waiting this way keeps the event loop turning, which the host object in this same thread
        // needs to do its part. A failed handshake does not end the wait early: it shows as false
        // after the full 15 s.
        return QTest::qWaitFor([&] { return socket.isEncrypted(); }, 15000);
    }
    // Returns what has come when `count` is reached or 20 s are over, so the result can be shorter
    // or longer than asked. Callers compare the whole array, which catches both missing and
    // surplus bytes.
    QByteArray receive(int count)
    {
        QByteArray bytes;
        (void)QTest::qWaitFor(
                [&] {
                    // The condition itself drains the socket, so each evaluation adds only the
                    // bytes that came since the last one.
                    bytes += socket.readAll();
                    return bytes.size() >= count;
                },
                20000);
        return bytes;
    }
};

// Connects with TLS, sends `size` pattern bytes, reads `expect` bytes and writes them to
// stdout; the negotiated protocol goes to stderr. Optional client certificate and key.
const char kPythonClient[] = R"(
import socket, ssl, sys
port, cafile, size, expect = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
context = ssl.create_default_context(cafile=cafile)
if len(sys.argv) > 6:
    context.load_cert_chain(sys.argv[5], sys.argv[6])
with socket.create_connection(("127.0.0.1", port)) as raw:
    with context.wrap_socket(raw, server_hostname="localhost") as tls:
        tls.sendall(bytes((i * 7 + i // 256) & 0xff for i in range(size)))
        received = bytearray()
        while len(received) < expect:
            chunk = tls.recv(65536)
            if not chunk:
                break
            received += chunk
        sys.stdout.buffer.write(received)
        sys.stdout.flush()
        sys.stderr.write(tls.version())
)";

// Opens `count` TLS connections at once and sends `size` bytes on each, as fast as they
// go: client k sends the 64 KiB block ((i * 7 + k) & 0xff) over and over. Then it waits for
// the host's "done" and closes ("wait"), or ends at once in order: close_notify, its write
// side shut, read on until the host closes ("close").
const char kPythonStreams[] = R"(
import socket, ssl, sys, threading
port, cafile, count, size = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
ending = sys.argv[5]
context = ssl.create_default_context(cafile=cafile)
failed = []
def stream(k):
    try:
        block = bytes((i * 7 + k) & 0xff for i in range(65536))
        with socket.create_connection(("127.0.0.1", port)) as raw:
            with context.wrap_socket(raw, server_hostname="localhost") as tls:
                left = size
                while left > 0:
                    n = min(left, len(block))
                    tls.sendall(block[:n])
                    left -= n
                if ending == "close":
                    try:
                        tls.unwrap()
                    except (OSError, ValueError):
                        pass
                    # The host closes once it has read the end: until then, what it sends
                    # (session tickets) is read, so that the close resets nothing.
                    tls.shutdown(socket.SHUT_WR)
                    while tls.recv(65536):
                        pass
                    return
                # Closed only once the host has had it all: a close with the server's
                # unread session tickets here would reset the connection.
                heard = b""
                while not heard.endswith(b"done"):
                    chunk = tls.recv(4096)
                    if not chunk:
                        raise EOFError("closed before done")
                    heard += chunk
    except Exception as error:
        failed.append(repr(error))
threads = [threading.Thread(target=stream, args=(k,)) for k in range(count)]
for t in threads:
    t.start()
for t in threads:
    t.join()
sys.stderr.write("".join(failed))
sys.exit(1 if failed else 0)
)";

// The first three kinds are played with a bare socket, the others with a TlsClient. A new kind
// needs a row in failedHandshakes_data() and a branch in the switch of failedHandshakes(), which
// otherwise would start no client and wait for a warning in vain.
enum class FailingClient {
    Plaintext,
    Stalled,
    ResetMidHandshake,
    NoCertificate,
    ExpiredCertificate,
    ForeignCertificate,
    RefusesServerCertificate,
};

} // namespace

// Lets the enum travel in a QVariant, which addColumn() and QFETCH need. The macro specialises a
// Qt template, so it must stand outside the anonymous namespace.
Q_DECLARE_METATYPE(FailingClient)

class tst_Tls : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();

    // Setting TLS up
    void useTlsRefusesUnusableFiles_data();
    void useTlsRefusesUnusableFiles();
    void requireClientCertificatesRefusesUnusableFiles_data();
    void requireClientCertificatesRefusesUnusableFiles();
    void rsaCertificate();
    void hostConfiguration();
    void appliesFromTheNextOpen();

    // Clients
    void qsslSocketClientBothWays();
    void opensslClientBothWays();
    void pythonClientBothWays();
    void streamsBeyondTheReadAhead_data();
    void streamsBeyondTheReadAhead();
    void clientCertificateInMaps();
    void failedHandshakes_data();
    void failedHandshakes();
    void closeDuringHandshake();
    void writeLimitCountsEncryptedBytes();
    void proxyHeaderThenHandshake_data();
    void proxyHeaderThenHandshake();

private:
    // Waits for the process while the event loop (and so the server) runs.
    static bool finishes(QProcess &process)
    {
        // QProcess::waitForFinished() would block the event loop, and a client that waits for the
        // server would then never end. True says only that the process is not running, so callers
        // check the exit code too.
        return QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 20000);
    }
    // Gives the host the certificate that TlsClient and the scripts accept. It takes effect at the
    // next open(), so tests that want TLS from the start call it first.
    bool useServerCertificate(TlsHost &host)
    {
        return host.corvane()->useTls(m_certificates.path("server.pem"),
                                      m_certificates.path("server.key"));
    }

    // Written once by initTestCase() and only read afterwards, so the tests do not depend on each
    // other's order.
    TestCertificates m_certificates;
    // Empty when there is no python3. Tests built on a script then skip, and
    // clientCertificateInMaps() leaves out its second half.
    QString m_python;
};

// Qt Test runs this once before the tests. A failure or a skip here holds for the whole class, so
// no test runs without OpenSSL support in Qt or without the certificate files.
void tst_Tls::initTestCase()
{
    QVERIFY2(QSslSocket::supportsSsl(), "Qt found no OpenSSL (package libssl3)");
    if (TestCertificates::opensslProgram().isEmpty())
        QSKIP("no openssl command (package openssl; scripts/run-tests installs it)");
    QVERIFY2(m_certificates.make(), qPrintable(m_certificates.error()));
    m_python = QStandardPaths::findExecutable(QStringLiteral("python3"));
}

void tst_Tls::useTlsRefusesUnusableFiles_data()
{
    QTest::addColumn<QString>("certificate");
    QTest::addColumn<QString>("key");
    // "%1" stands for the certificate directory, known only when the test runs. A text may hold it
    // twice, since one arg() call replaces every occurrence.
    QTest::addColumn<QString>("error");

    QTest::newRow("certificate file missing")
            << "missing.pem"
            << "server.key"
            << "%1/missing.pem cannot be read: No such file or directory";
    QTest::newRow("key file missing") << "server.pem"
                                      << "missing.key"
                                      << "%1/missing.key cannot be read: No such file or directory";
    QTest::newRow("certificate not PEM") << "garbage.txt"
                                         << "server.key"
                                         << "%1/garbage.txt holds no PEM certificate";
    // The file is PEM but of another kind, so the check has to look at what the PEM block holds
    // and not just at its form.
    QTest::newRow("a request, not a certificate") << "server.csr"
                                                  << "server.key"
                                                  << "%1/server.csr holds no PEM certificate";
    QTest::newRow("key not PEM") << "server.pem"
                                 << "garbage.txt"
                                 << "%1/garbage.txt holds no PEM private key without a pass phrase";
    // The reverse of the row above it: readable PEM once more, but with no private key inside.
    QTest::newRow("a certificate for the key")
            << "server.pem"
            << "client.pem"
            << "%1/client.pem holds no PEM private key without a pass phrase";
    // Both keys are elliptic-curve keys, so comparing only the algorithm would let this pair
    // through. The next row covers keys of different algorithms.
    QTest::newRow("key of another certificate")
            << "server.pem"
            << "client.key"
            << "the private key in %1/client.key does not belong to the certificate in "
               "%1/server.pem";
    QTest::newRow("RSA key of another certificate")
            << "server.pem"
            << "rsaserver.key"
            << "the private key in %1/rsaserver.key does not belong to the certificate in "
               "%1/server.pem";
}

void tst_Tls::useTlsRefusesUnusableFiles()
{
    QFETCH(QString, certificate);
    QFETCH(QString, key);
    QFETCH(QString, error);
    const QString dir = m_certificates.directory();
    // The directory goes into the error first and the finished error then goes into the line. The
    // two spaces and the quotes are part of the logged text, so the comparison is exact.
    const QString line = QStringLiteral("Could not use TLS. Error:  \"%1\"").arg(error.arg(dir));

    TlsHost host;
    // Checked before the refused call too; otherwise the same check afterwards would not show that
    // the call changed nothing.
    QVERIFY(!host.corvane()->usesTls());
    QVERIFY(!host.corvane()->useTls(m_certificates.path(certificate), m_certificates.path(key)));
    // One call must give exactly one line, the same in the log and in the signal.
    QCOMPARE(host.trace.lines("warning"), QStringList{ line });
    QCOMPARE(host.warnings, QStringList{ line });
    QVERIFY(!host.corvane()->usesTls());
    QVERIFY(!host.object->property("tls").toBool());

    // A refused call leaves a working set-up as it was.
    QVERIFY(useServerCertificate(host));
    QVERIFY(!host.corvane()->useTls(m_certificates.path(certificate), m_certificates.path(key)));
    QVERIFY(host.object->property("tls").toBool());
    // The property alone would not show which certificate is in use. A completed handshake does:
    // the client accepts it only if the earlier certificate and key are still the ones being
    // served.
    QVERIFY(host.open());
    TlsClient client(m_certificates);
    client.connectTo(host.port);
    QVERIFY2(client.waitForEncrypted(), qPrintable(client.socket.errorString()));
}

void tst_Tls::requireClientCertificatesRefusesUnusableFiles_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("error");
    QTest::newRow("missing") << "missing.pem"
                             << "%1/missing.pem cannot be read: No such file or directory";
    QTest::newRow("not PEM") << "garbage.txt"
                             << "%1/garbage.txt holds no PEM certificate";
}

void tst_Tls::requireClientCertificatesRefusesUnusableFiles()
{
    QFETCH(QString, file);
    QFETCH(QString, error);
    const QString dir = m_certificates.directory();
    const QString line = QStringLiteral("Could not require client certificates. Error:  \"%1\"")
                                 .arg(error.arg(dir));

    TlsHost host;
    QVERIFY(useServerCertificate(host));
    // TLS itself is already set up here, so the refusal can only come from the file of
    // authorities.
    QVERIFY(!host.corvane()->requireClientCertificates(m_certificates.path(file)));
    QCOMPARE(host.trace.lines("warning"), QStringList{ line });
    QCOMPARE(host.warnings, QStringList{ line });

    // Still no client certificate asked for.
    QVERIFY(host.open());
    TlsClient client(m_certificates);
    client.connectTo(host.port);
    // The first map is the server's own, the second the client's connect. This client has no
    // certificate, so being announced at all already shows that none was demanded.
    QVERIFY(host.waitForMaps(2));
    QVERIFY(!host.trace.maps().at(1).contains(QStringLiteral("client_certificate")));
}

void tst_Tls::rsaCertificate()
{
    TlsHost host;
    QVERIFY(host.corvane()->useTls(m_certificates.path("rsaserver.pem"),
                                   m_certificates.path("rsaserver.key")));
    QVERIFY(host.open());
    TlsClient client(m_certificates);
    client.connectTo(host.port);
    QVERIFY2(client.waitForEncrypted(), qPrintable(client.socket.errorString()));
    // Shows that the RSA certificate was really served; the handshake alone would also succeed
    // with the elliptic-curve one the other tests use.
    QCOMPARE(client.socket.peerCertificate().publicKey().algorithm(), QSsl::Rsa);
    client.socket.write("rsa");
    QTRY_COMPARE_WITH_TIMEOUT(host.received(), QByteArray("rsa"), 10000);
}

// The configuration is completed step by step, and each step moves the refusal on to the next
// check: no certificate, then no key, then a key that does not match. Only with the right key is
// it accepted.
void tst_Tls::hostConfiguration()
{
    TlsHost host;
    // Incomplete configurations are refused and change nothing.
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    host.corvane()->setSslConfiguration(configuration);
    configuration.setLocalCertificate(
            QSslCertificate::fromPath(m_certificates.path("server.pem")).value(0));
    host.corvane()->setSslConfiguration(configuration);
    QFile keyFile(m_certificates.path("client.key"));
    QVERIFY(keyFile.open(QIODevice::ReadOnly));
    // The key parses as an elliptic-curve key, so the configuration does have a private key and
    // the refusal must come from the comparison with the certificate.
    configuration.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Ec));
    host.corvane()->setSslConfiguration(configuration);
    const QStringList refused = {
        "Could not use TLS. Error:  \"the configuration has no local certificate\"",
        "Could not use TLS. Error:  \"the configuration has no private key\"",
        "Could not use TLS. Error:  \"the configuration's private key does not belong to its "
        "certificate\"",
    };
    // Three calls, three lines, in the order of the calls.
    QCOMPARE(host.warnings, refused);
    QCOMPARE(host.trace.lines("warning"), refused);
    QVERIFY(!host.corvane()->usesTls());

    // Complete, and asking for TLS 1.0 or later: the server still speaks 1.2 or later.
    QFile serverKey(m_certificates.path("server.key"));
    QVERIFY(serverKey.open(QIODevice::ReadOnly));
    configuration.setPrivateKey(QSslKey(serverKey.readAll(), QSsl::Ec));
    configuration.setProtocol(QSsl::AnyProtocol);
    // The call goes by name through the meta-object, unlike the direct calls above. It returns
    // false when the object has no invokable method of that name for this argument type.
    QVERIFY(QMetaObject::invokeMethod(host.object, "setSslConfiguration",
                                      Q_ARG(QSslConfiguration, configuration)));
    QVERIFY(host.corvane()->usesTls());
    QVERIFY(host.open());

    TlsClient tls12(m_certificates);
    // sslConfiguration() returns a copy, so the change counts only once it is set on the socket
    // again, and that has to happen before connecting.
    QSslConfiguration only12 = tls12.socket.sslConfiguration();
    only12.setProtocol(QSsl::TlsV1_2);
    tls12.socket.setSslConfiguration(only12);
    tls12.connectTo(host.port);
    QVERIFY2(tls12.waitForEncrypted(), qPrintable(tls12.socket.errorString()));
    QCOMPARE(tls12.socket.sessionProtocol(), QSsl::TlsV1_2);
    TlsClient latest(m_certificates);
    latest.connectTo(host.port);
    QVERIFY2(latest.waitForEncrypted(), qPrintable(latest.socket.errorString()));
    // This client keeps its default protocol range, so the two sides settle on the newest version
    // both support. Together with the client above, this shows that 1.2 and 1.3 are both on offer.
    QCOMPARE(latest.socket.sessionProtocol(), QSsl::TlsV1_3);
    // The server's map and one connect for each of the two clients. Waiting here keeps the close
    // below from overtaking an announcement.
    QVERIFY(host.waitForMaps(3));

    // A null configuration switches TLS off for the next start.
    host.object->CloseServer();
    // A null configuration is taken as "no TLS", while the default one at the top of this test,
    // which also lacks a certificate, was refused as incomplete.
    host.corvane()->setSslConfiguration(QSslConfiguration());
    QVERIFY(!host.corvane()->usesTls());
    QVERIFY(host.open());
    QTcpSocket plain;
    plain.connectToHost(QHostAddress::LocalHost, host.port);
    QVERIFY(plain.waitForConnected(5000));
    plain.write("plain");
    // The bytes arrive as they were written, with no handshake. The two TLS clients sent nothing,
    // so the host has received just this word.
    QTRY_COMPARE_WITH_TIMEOUT(host.received(), QByteArray("plain"), 10000);
}

// Switches TLS on while a plaintext listen is running, then closes and opens again. The first
// client must still get through in plaintext and the second with TLS.
void tst_Tls::appliesFromTheNextOpen()
{
    TlsHost host;
    QVERIFY(host.open());
    QVERIFY(useServerCertificate(host));
    // Already true although the running listen is still plaintext: it tells what the next start
    // will use, not what the current one does.
    QVERIFY(host.corvane()->usesTls());

    // The listen that was running stays plaintext.
    QTcpSocket plain;
    plain.connectToHost(QHostAddress::LocalHost, host.port);
    QVERIFY(plain.waitForConnected(5000));
    plain.write("before");
    QTRY_COMPARE_WITH_TIMEOUT(host.received(), QByteArray("before"), 10000);

    host.object->CloseServer();
    QVERIFY(host.open());
    TlsClient client(m_certificates);
    client.connectTo(host.port);
    QVERIFY2(client.waitForEncrypted(), qPrintable(client.socket.errorString()));
    client.socket.write("after");
    // The host's received bytes add up over both listens, so the plaintext client's "before" still
    // stands in front.
    QTRY_COMPARE_WITH_TIMEOUT(host.received(), QByteArray("beforeafter"), 10000);
}

void tst_Tls::qsslSocketClientBothWays()
{
    TlsHost host;
    QVERIFY(useServerCertificate(host));
    QVERIFY(host.open());
    // Drops the reports of the start, so the client's connect is map 0 and the event list checked
    // at the end begins with this client.
    host.trace.clear();

    TlsClient client(m_certificates);
    client.connectTo(host.port);
    QVERIFY2(client.waitForEncrypted(), qPrintable(client.socket.errorString()));
    QVERIFY(host.waitForMaps(1));
    const QVariantMap connected = host.trace.maps().at(0);
    // mapMismatch() gives an empty string for a match. Comparing it with an empty string, instead
    // of testing a bool, puts the difference into the failure message.
    QCOMPARE(mapMismatch(connected,
                         clientMapEntries("127.0.0.1", client.socket.localPort(), kConnect)),
             QString());

    // Large enough to span many TLS records; every byte value, in order.
    const QByteArray up = patternBytes(300000);
    // Base64 makes 266668 bytes of the 200000 and gives other content than `up`, so a mere echo
    // could not pass for the answer.
    const QByteArray down = patternBytes(200000).toBase64();
    client.socket.write(up);
    QVERIFY(host.waitForReceived(up.size()));
    QCOMPARE(host.received(), up);
    host.object->sendDatas(keyOf(connected), down);
    QCOMPARE(client.receive(down.size()), down);

    client.socket.disconnectFromHost();
    QVERIFY(host.waitForMaps(2));
    // The port comes from the connect map, because the client's socket no longer knows its local
    // port once it has disconnected.
    QCOMPARE(mapMismatch(host.trace.maps().at(1),
                         clientMapEntries("127.0.0.1", connected.value("client_port").toInt(),
                                          kDisconnect)),
             QString());
    // The same reports, in the same order, as a plaintext client's.
    const QStringList events = host.trace.libraryEvents();
    // In order: connecting, connected, the connect map, the error line, disconnected, the
    // Disconnect map. An extra or missing report changes the count, so the positions below can be
    // relied on.
    QCOMPARE(events.size(), 6);
    QVERIFY(events.at(0).endsWith("  connecting ..."));
    QVERIFY(events.at(1).endsWith("  client connected"));
    QCOMPARE(events.at(2), QStringLiteral("map: client connect"));
    // An orderly close by the client is logged as this error too; it does not mean that the test's
    // connection broke.
    QCOMPARE(events.at(3),
             QStringLiteral("critical: zuClientSession::slotErrorHandle:  "
                            "QAbstractSocket::RemoteHostClosedError"));
    QVERIFY(events.at(4).endsWith("  Disconnected"));
    QCOMPARE(events.at(5), QStringLiteral("map: client Disconnect"));
    QVERIFY(host.warnings.isEmpty());
}

void tst_Tls::opensslClientBothWays()
{
    TlsHost host;
    QVERIFY(useServerCertificate(host));
    QVERIFY(host.open());

    QProcess client;
    // -verify_return_error ends the handshake if the server's certificate does not verify. -quiet
    // keeps session details out of the output, which is compared byte for byte. -nocommands
    // matters for the input: the pattern holds every byte value, and s_client would otherwise take
    // certain letters at the start of a line as commands.
    client.start(TestCertificates::opensslProgram(),
                 { "s_client", "-connect", QStringLiteral("127.0.0.1:%1").arg(host.port), "-CAfile",
                   m_certificates.path("ca.pem"), "-verify_return_error", "-verify_hostname",
                   "localhost", "-quiet", "-nocommands" });
    QVERIFY(client.waitForStarted());
    QVERIFY(host.waitForMaps(2));
    const QVariantMap connected = host.trace.maps().at(1);
    QCOMPARE(connected.value("client_state").toString(), kConnect);

    const QByteArray up = patternBytes(100000);
    const QByteArray down = patternBytes(150000);
    client.write(up);
    QVERIFY(host.waitForReceived(up.size()));
    QCOMPARE(host.received(), up);
    host.object->sendDatas(keyOf(connected), down);
    QByteArray received;
    QVERIFY(QTest::qWaitFor(
            [&] {
                // The output comes in pieces of any size, so they are gathered until the full
                // length is there. The comparison after the wait also catches surplus bytes.
                received += client.readAllStandardOutput();
                return received.size() >= down.size();
            },
            20000));
    QCOMPARE(received, down);

    // A killed process sends no close_notify, so this covers an ending without the orderly TLS
    // close. The Disconnect must still come, with the key of the connect.
    client.kill();
    QVERIFY(client.waitForFinished(10000));
    QVERIFY(host.waitForMaps(3));
    QCOMPARE(host.trace.maps().at(2).value("client_state").toString(), kDisconnect);
    QCOMPARE(keyOf(host.trace.maps().at(2)), keyOf(connected));
}

void tst_Tls::pythonClientBothWays()
{
    if (m_python.isEmpty())
        QSKIP("no python3 (scripts/run-tests installs it)");
    TlsHost host;
    QVERIFY(useServerCertificate(host));
    QVERIFY(host.open());

    const int upSize = 250000;
    const QByteArray down = patternBytes(70000);
    QProcess client;
    // The arguments must keep the order in which the script reads them: port, CA file, bytes to
    // send, bytes to expect. Two more would be taken as a client certificate and its key.
    client.start(m_python,
                 { "-c", kPythonClient, QString::number(host.port), m_certificates.path("ca.pem"),
                   QString::number(upSize), QString::number(down.size()) });
    QVERIFY(client.waitForStarted());
    QVERIFY(host.waitForReceived(upSize));
    // patternBytes() has to follow the script's formula, (i * 7 + i // 256) & 0xff. Byte 256, for
    // example, is (1792 + 1) & 0xff = 1 while byte 0 is 0, so a shift by a whole 256-byte row
    // shows as well.
    QCOMPARE(host.received(), patternBytes(upSize));
    // No wait is needed: a client is announced before its first bytes are handed over, and those
    // have all arrived.
    QCOMPARE(host.trace.maps().size(), 2);
    host.object->sendDatas(keyOf(host.trace.maps().at(1)), down);
    QVERIFY(finishes(client));
    QCOMPARE(client.exitCode(), 0);
    QCOMPARE(client.readAllStandardOutput(), down);
    // An exact comparison, so a traceback or a warning from Python fails the test as an older
    // protocol would.
    QCOMPARE(client.readAllStandardError(), QByteArray("TLSv1.3"));
    QVERIFY(host.waitForMaps(3));
    QCOMPARE(host.trace.maps().at(2).value("client_state").toString(), kDisconnect);
}

void tst_Tls::streamsBeyondTheReadAhead_data()
{
    QTest::addColumn<int>("clients");
    // Only a positive value is applied; -1 leaves the library's default in place.
    QTest::addColumn<qint64>("readAheadLimit");
    QTest::addColumn<bool>("slowHost");
    QTest::addColumn<QString>("ending");
    // Each set-up runs with both endings, which makes eight rows. The ending string is passed to
    // the script as it is and must be one the script knows.
    for (const char *ending : { "wait", "close" }) {
        const QString how = QLatin1String(ending) == QLatin1String("wait")
                ? QStringLiteral("waits for the host")
                : QStringLiteral("closes at once");
        QTest::addRow("1 client, 64 KiB read-ahead, %s", qPrintable(how))
                << 1 << qint64(64 * 1024) << false << QString::fromLatin1(ending);
        QTest::addRow("8 clients, 64 KiB read-ahead, %s", qPrintable(how))
                << 8 << qint64(64 * 1024) << false << QString::fromLatin1(ending);
        QTest::addRow("8 clients, 64 KiB read-ahead, slow host, %s", qPrintable(how))
                << 8 << qint64(64 * 1024) << true << QString::fromLatin1(ending);
        QTest::addRow("8 clients, default read-ahead, slow host, %s", qPrintable(how))
                << 8 << qint64(-1) << true << QString::fromLatin1(ending);
    }
}

void tst_Tls::streamsBeyondTheReadAhead()
{
    // A client whose bytes wait for the host stops being read, and is read again once the
    // host has taken them: every byte comes, in order, however often that happens.
    QFETCH(int, clients);
    QFETCH(qint64, readAheadLimit);
    QFETCH(bool, slowHost);
    QFETCH(QString, ending);
    if (m_python.isEmpty())
        QSKIP("no python3 (scripts/run-tests installs it)");
    TlsHost host;
    QVERIFY(useServerCertificate(host));
    // setProperty() returns false for a property the class does not declare, so a renamed property
    // fails here instead of quietly testing the default.
    if (readAheadLimit > 0)
        QVERIFY(host.object->setProperty("readAheadLimit", readAheadLimit));
    // 12 MiB a client; a slow runner (valgrind) shrinks it as it shrinks a 64 MiB payload.
    bool shrunk = false;
    const int bigMiB = qEnvironmentVariableIntValue("CORVANE_TEST_BIG_MIB", &shrunk);
    // Without the variable the factor is 64 / 64 and each client sends 12 MiB. A value of 16 gives
    // 12 MiB * 16 / 64 = 3 MiB. The multiplication comes first, in 64 bits, so the division loses
    // nothing that matters.
    const qint64 size = qint64(12 << 20) * (shrunk && bigMiB > 0 ? bigMiB : 64) / 64;
    QHash<QString, qint64> received;
    QHash<QString, int> mismatches;
    // Each client's block twice over, so that any 64 KiB window of it is one piece.
    QHash<QString, QByteArray> patternOf;
    QObject::connect(
            host.object, QOverload<QString, QByteArray>::of(&ICorvane::RecvDatas), host.object,
            [&](const QString &key, const QByteArray &data) {
                // Starts at 0 for a new key and counts the bytes seen so far, so it is also the
                // position in the client's stream where this piece begins.
                qint64 &offset = received[key];
                // The first byte tells the client: its block starts at (k & 0xff).
                QByteArray &pattern = patternOf[key];
                // The pattern is built from the first byte that comes. For i = 0 the formula gives
                // k itself, which identifies the client as long as there are no more than 256 of
                // them.
                if (offset == 0 && !data.isEmpty()) {
                    const int k = quint8(data.at(0));
                    pattern.resize(2 * 65536);
                    for (int i = 0; i < pattern.size(); ++i)
                        pattern[i] = char((i * 7 + k) & 0xff);
                }
                // Compares in steps of at most one block. With offset 100000 and a piece of 70000
                // bytes, the first step covers 65536 bytes from position 34464 of the pattern; the
                // second covers the other 4464 from the same position. Position plus length stays
                // below 2 * 65536, so the read never leaves the doubled block.
                for (int at = 0; at < data.size() && !pattern.isEmpty();) {
                    const int from = int((offset + at) % 65536);
                    const int n = qMin(65536, int(data.size()) - at);
                    if (std::memcmp(data.constData() + at, pattern.constData() + from, size_t(n))
                        != 0)
                        ++mismatches[key];
                    // Runs after a mismatch as well; the counter therefore tells how many steps
                    // differed, not how many bytes.
                    at += n;
                }
                offset += data.size();
                // True once for each client, when its last byte is in. A client with the ending
                // "wait" holds its connection open for this answer; with "close" the script reads
                // and drops whatever comes.
                if (offset == size)
                    host.object->sendDatas(key, QByteArray("done"));
                if (slowHost) {
                    // About 40 MB/s: far behind the I/O threads.
                    QElapsedTimer spent;
                    spent.start();
                    // Spinning holds this thread inside the slot without running other events, so
                    // what the clients send has to queue up. A 64 KiB piece costs 65536 * 25 ns,
                    // about 1.6 ms.
                    while (spent.nsecsElapsed() < qint64(data.size()) * 25)
                        ;
                }
            });
    QVERIFY(host.open());
    QProcess client;
    client.start(m_python,
                 { "-c", kPythonStreams, QString::number(host.port), m_certificates.path("ca.pem"),
                   QString::number(clients), QString::number(size), ending });
    QVERIFY(client.waitForStarted());
    const auto total = [&] {
        qint64 sum = 0;
        for (qint64 n : qAsConst(received))
            sum += n;
        return sum;
    };
    // The totals must be equal, not just large enough: surplus bytes would let the wait run out.
    // Eight clients at full size make 96 MiB.
    QVERIFY2(QTest::qWaitFor([&] { return total() == clients * size; }, 60000),
             qPrintable(QStringLiteral("%1 of %2 bytes").arg(total()).arg(clients * size)));
    QVERIFY(finishes(client));
    // The script exits with 1 if any of its streams failed, and its error output then names the
    // reasons.
    QVERIFY2(client.exitCode() == 0, client.readAllStandardError().constData());
    // The server's map, then each client's connect and Disconnect.
    QVERIFY(host.waitForMaps(1 + 2 * clients));
    // One key for each connection; two clients sharing a key would have mixed their streams.
    QCOMPARE(received.size(), clients);
    for (auto it = received.cbegin(); it != received.cend(); ++it) {
        QCOMPARE(it.value(), size);
        QCOMPARE(mismatches.value(it.key()), 0);
    }
    QVERIFY(host.warnings.isEmpty());
}

void tst_Tls::clientCertificateInMaps()
{
    TlsHost host;
    QVERIFY(useServerCertificate(host));
    QVERIFY(host.corvane()->requireClientCertificates(m_certificates.path("ca.pem")));
    QVERIFY(host.open());
    host.trace.clear();

    TlsClient client(m_certificates, "client.pem", "client.key");
    client.connectTo(host.port);
    QVERIFY(host.waitForMaps(1));
    const QString subject = QStringLiteral("CN=client one,O=Corvane tests");
    // Read while the client is still connected; after the close below the socket would not give it
    // any more.
    const quint16 port = client.socket.localPort();
    // The certificate's subject is expected in the Disconnect map as well as in the connect map,
    // so both are built here and differ only in their state.
    const auto withCertificate = [&](const QString &state) {
        MapEntries entries = clientMapEntries("127.0.0.1", port, state);
        entries.insert(1, { QStringLiteral("client_certificate"), subject });
        return entries;
    };
    QCOMPARE(mapMismatch(host.trace.maps().at(0), withCertificate(kConnect)), QString());
    client.socket.write("signed");
    QTRY_COMPARE_WITH_TIMEOUT(host.received(), QByteArray("signed"), 10000);

    host.object->CloseServer();
    // Checked without waiting: when CloseServer() returns, the client's Disconnect and then the
    // server's own report have been made.
    QCOMPARE(host.trace.maps().size(), 3);
    QCOMPARE(mapMismatch(host.trace.maps().at(1), withCertificate(kDisconnect)), QString());

    // Python presents its certificate the same way.
    if (m_python.isEmpty())
        return;
    QVERIFY(host.open());
    QProcess python;
    // Sends three bytes and expects none, so the script closes right after its handshake and its
    // sending.
    python.start(m_python,
                 { "-c", kPythonClient, QString::number(host.port), m_certificates.path("ca.pem"),
                   "3", "0", m_certificates.path("client.pem"),
                   m_certificates.path("client.key") });
    QVERIFY(finishes(python));
    QCOMPARE(python.exitCode(), 0);
    // The trace was not cleared after the first half: three maps from there, the new start's as
    // the fourth, and Python's connect as the fifth, at index 4.
    QVERIFY(host.waitForMaps(5));
    QCOMPARE(host.trace.maps().at(4).value("client_certificate").toString(), subject);
}

void tst_Tls::failedHandshakes_data()
{
    QTest::addColumn<FailingClient>("kind");
    // Used as a wildcard pattern, so "*" matches varying text. Other wildcard characters in a new
    // row would also be taken as such.
    QTest::addColumn<QString>("reason");
    // OpenSSL's own texts (the plaintext row) vary between its versions; Qt's do not.
    QTest::newRow("plaintext client")
            << FailingClient::Plaintext
            << "TLS handshake failed: Error during SSL handshake: error:*:SSL routines::*";
    QTest::newRow("stalled handshake")
            << FailingClient::Stalled << "no complete TLS handshake within 10000 ms";
    QTest::newRow("reset mid-handshake")
            << FailingClient::ResetMidHandshake << "closed before its TLS handshake was complete";
    QTest::newRow("no client certificate")
            << FailingClient::NoCertificate
            << "TLS handshake failed: The peer did not present any certificate";
    QTest::newRow("expired client certificate")
            << FailingClient::ExpiredCertificate
            << "TLS handshake failed: The certificate has expired";
    QTest::newRow("client certificate from another authority")
            << FailingClient::ForeignCertificate
            << "TLS handshake failed: The issuer certificate of a locally looked up certificate "
               "could not be found";
    // QSslSocket sends no alert when it refuses a certificate: it closes.
    QTest::newRow("client refuses the server's certificate")
            << FailingClient::RefusesServerCertificate
            << "closed before its TLS handshake was complete";
}

void tst_Tls::failedHandshakes()
{
    QFETCH(FailingClient, kind);
    QFETCH(QString, reason);

    TlsHost host;
    QVERIFY(useServerCertificate(host));
    QVERIFY(host.corvane()->requireClientCertificates(m_certificates.path("ca.pem")));
    QVERIFY(host.open());
    host.trace.clear();
    // Both counts are taken while the server is listening, so whatever a start needs is already in
    // them and only what the failed client leaves behind can raise them.
    const int threads = threadCount();
    const int descriptors = descriptorCount();

    // -1 means that there is no bare socket to look after. The variable does not hide the
    // namespace of the same name: before "::" the compiler looks only for namespaces and types.
    int raw = -1;
    quint16 clientPort = 0;
    std::unique_ptr<TlsClient> tls;
    switch (kind) {
    case FailingClient::Plaintext:
    case FailingClient::Stalled:
    case FailingClient::ResetMidHandshake:
        raw = raw::connectTo(host.port);
        QVERIFY(raw >= 0);
        clientPort = raw::localPort(raw);
        break;
    case FailingClient::NoCertificate:
        tls.reset(new TlsClient(m_certificates));
        break;
    case FailingClient::ExpiredCertificate:
        tls.reset(new TlsClient(m_certificates, "expired.pem", "expired.key"));
        break;
    case FailingClient::ForeignCertificate:
        tls.reset(new TlsClient(m_certificates, "stranger.pem", "stranger.key"));
        break;
    // The client's own certificate is good here, so the server has no reason to refuse. Only the
    // client's list of authorities is exchanged, which makes it reject the server's certificate.
    case FailingClient::RefusesServerCertificate: {
        tls.reset(new TlsClient(m_certificates, "client.pem", "client.key"));
        QSslConfiguration otherAuthority = tls->socket.sslConfiguration();
        otherAuthority.setCaCertificates(
                QSslCertificate::fromPath(m_certificates.path("otherca.pem")));
        tls->socket.setSslConfiguration(otherAuthority);
        break;
    }
    }
    // A stalled client enters none of these branches: it is connected and says nothing more.
    if (kind == FailingClient::Plaintext) {
        const QByteArray request = "GET / HTTP/1.0\r\n\r\n";
        QCOMPARE(::send(raw, request.constData(), size_t(request.size()), 0),
                 ssize_t(request.size()));
    } else if (kind == FailingClient::ResetMidHandshake) {
        // The first bytes of a ClientHello record, then a reset.
        const QByteArray partial = QByteArray::fromHex("16030100c8010000c40303");
        QCOMPARE(::send(raw, partial.constData(), size_t(partial.size()), 0),
                 ssize_t(partial.size()));
        // Lets the server accept the connection and read the first bytes before the reset arrives;
        // without the pause it might see nothing but the reset.
        QTest::qWait(100);
        raw::resetClose(raw);
        // The descriptor is closed already. Forgetting it keeps the clean-up below from polling
        // and closing it a second time.
        raw = -1;
    } else if (tls) {
        // The port is noted as soon as TCP is connected, because the socket loses it when the
        // failed handshake closes it. The connection has to be made before connectTo().
        QObject::connect(&tls->socket, &QAbstractSocket::connected, &tls->socket,
                         [&] { clientPort = tls->socket.localPort(); });
        tls->connectTo(host.port);
    }

    // The stalled client is dropped only after 10000 ms, so its wait must be longer than that.
    QVERIFY(QTest::qWaitFor([&] { return !host.warnings.isEmpty(); },
                            kind == FailingClient::Stalled ? 15000 : 10000));
    QCOMPARE(host.warnings.size(), 1);
    QCOMPARE(host.droppedWarnings(), host.warnings);
    const QString key = QStringLiteral("127.0.0.1-%1").arg(clientPort);
    const QString expected =
            QStringLiteral("Dropped a connection before it was announced:  \"%1: %2\"")
                    .arg(key, reason);
    // The whole line has to match the pattern, not just a part of it. A clientPort of 0 would mean
    // that the client never connected, and the key in the expected text would be worthless.
    QVERIFY2(clientPort != 0
                     && QRegularExpression(
                                QRegularExpression::anchoredPattern(
                                        QRegularExpression::wildcardToRegularExpression(expected)))
                                .match(host.warnings.first())
                                .hasMatch(),
             qPrintable(host.warnings.first()));

    // The server closed the connection, and nothing was announced or reported.
    if (raw >= 0) {
        QVERIFY(QTest::qWaitFor([&] { return raw::peerEnded(raw); }, 10000));
        ::close(raw);
    } else if (tls) {
        // The client's end has to be closed and freed before descriptors are counted, since both
        // ends belong to this process.
        QVERIFY(QTest::qWaitFor(
                [&] { return tls->socket.state() == QAbstractSocket::UnconnectedState; }, 10000));
        tls.reset();
    }
    // Gives a report that should not come a moment to arrive before its absence is checked.
    QTest::qWait(50);
    QVERIFY(host.trace.maps().isEmpty());
    QVERIFY(host.trace.lines("critical").isEmpty());
    // Tried again and again, since the server may still be clearing up after the warning. Fewer
    // than before is fine; only a rise means that something was left behind.
    QTRY_VERIFY2_WITH_TIMEOUT(threadCount() <= threads, qPrintable(QString::number(threadCount())),
                              10000);
    QTRY_VERIFY2_WITH_TIMEOUT(descriptorCount() <= descriptors,
                              qPrintable(QString::number(descriptorCount())), 10000);
    host.object->CloseServer();
    // The one map is the server's own report of the close, so the failed client was not announced
    // late either.
    QCOMPARE(host.trace.maps().size(), 1);
}

void tst_Tls::closeDuringHandshake()
{
    TlsHost host;
    QVERIFY(useServerCertificate(host));
    // Closing gives back all that listening took: the listening socket, and any I/O threads.
    const int idle = descriptorCount();
    QVERIFY(host.open());
    const int descriptors = descriptorCount();

    const int stalled = raw::connectTo(host.port);
    QVERIFY(stalled >= 0);
    // Two more descriptors: this client's end and the one the server accepted. Waiting for both
    // makes sure that the close below meets a connection in its handshake and not one still in the
    // listen queue.
    QTRY_VERIFY_WITH_TIMEOUT(descriptorCount() == descriptors + 2, 5000);
    host.trace.clear();
    host.object->CloseServer();
    // Only the server's own report: the client was never announced.
    QCOMPARE(host.trace.maps().size(), 1);
    // The trailing space belongs to the reported state.
    QCOMPARE(host.trace.maps().at(0).value("server_state").toString(),
             QStringLiteral("close listen "));
    // A handshake cut short by the host's own close is not a dropped connection, so it gives no
    // warning, unlike the cases in failedHandshakes().
    QVERIFY(host.warnings.isEmpty());
    QVERIFY(QTest::qWaitFor([&] { return raw::peerEnded(stalled); }, 10000));
    ::close(stalled);
    QTRY_COMPARE_WITH_TIMEOUT(descriptorCount(), idle, 10000);
}

void tst_Tls::writeLimitCountsEncryptedBytes()
{
    // Four blocks' worth. The reader is kept well below this by the pacing of the send loop, and
    // the stalled client is meant to exceed it.
    constexpr qint64 kLimit = 256 * 1024;
    constexpr int kBlock = 64 * 1024;
    constexpr int kBlocks = 128; // 8 MiB, more than loopback's socket buffers take in
    TlsHost host;
    QVERIFY(useServerCertificate(host));
    QVERIFY(host.object->setProperty("writeLimit", kLimit));
    QVERIFY(host.open());

    TlsClient reader(m_certificates);
    TlsClient stalled(m_certificates);
    for (TlsClient *client : { &reader, &stalled }) {
        client->connectTo(host.port);
        QVERIFY2(client->waitForEncrypted(), qPrintable(client->socket.errorString()));
    }
    // Once its small buffer is full the stalled client reads no more, and what the server
    // sends it waits encrypted, in the server's socket.
    stalled.socket.setReadBufferSize(4096);
    QVERIFY(host.waitForMaps(3));
    const QString stalledKey = QStringLiteral("127.0.0.1-%1").arg(stalled.socket.localPort());
    QByteArray received;
    connect(&reader.socket, &QIODevice::readyRead, this,
            [&] { received += reader.socket.readAll(); });

    const QByteArray block = patternBytes(kBlock);
    for (int sent = 0; sent < kBlocks; ++sent) {
        // Paces the sending by the reader. Block 2 goes out only when block 0 has arrived, so at
        // most two blocks, 128 KiB, are on their way to it, half the limit. For the first two
        // blocks the bound is negative or zero and the wait ends at once.
        QVERIFY(QTest::qWaitFor([&] { return received.size() >= qint64(sent - 1) * kBlock; },
                                10000));
        // Without a key the block goes to both clients, so the stalled one falls further behind
        // with every round.
        host.object->sendDatas(block);
    }
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), kBlocks * kBlock, 20000);
    QVERIFY(received == block.repeated(kBlocks));

    const QString line =
            QStringLiteral("Dropped a client over the write limit:  \"%1\"").arg(stalledKey);
    // Exactly one line, although many blocks follow after the drop: the client is gone by then and
    // is not reported again.
    QCOMPARE(host.warnings, QStringList{ line });
    const QList<QVariantMap> gone = host.trace.clientMaps(QStringLiteral("Disconnect"));
    // Only the stalled client has left; the reader, which had the same 8 MiB sent to it, is still
    // connected.
    QCOMPARE(gone.size(), 1);
    QCOMPARE(keyOf(gone.at(0)), stalledKey);
}

// Both rows describe the same original client in the two versions of the header, so the test
// expects one address and port for either.
void tst_Tls::proxyHeaderThenHandshake_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::newRow("version 1") << QByteArray("PROXY TCP4 203.0.113.7 192.0.2.1 40000 443\r\n");
    QTest::newRow("version 2") << QByteArray::fromHex("0d0a0d0a000d0a515549540a"
                                                      "2111000c"
                                                      "cb007107c0000201"
                                                      "9c4001bb");
}

void tst_Tls::proxyHeaderThenHandshake()
{
    QFETCH(QByteArray, header);
    TlsHost host;
    QVERIFY(useServerCertificate(host));
    // Set before open(), so that the connection made below is already met by a server that expects
    // the header.
    QVERIFY(host.object->setProperty("proxyProtocol", true));
    QVERIFY(host.open());
    host.trace.clear();

    // The header and the ClientHello leave together, so the server finds both in one read:
    // the header step must leave the handshake's bytes to the handshake.
    TlsClient client(m_certificates);
    // Connects without encryption, because connectToHostEncrypted() would start the handshake
    // before the header could be written. No separate name is given, so the certificate is checked
    // against the loopback address here and not against "localhost".
    client.socket.connectToHost(QStringLiteral("127.0.0.1"), host.port);
    QVERIFY(client.socket.waitForConnected(5000));
    client.socket.write(header);
    // The order matters: what is written before this call goes out in the clear, while bytes
    // written after it would be encrypted and the server would find no header.
    client.socket.startClientEncryption();
    QVERIFY2(client.waitForEncrypted(), qPrintable(client.socket.errorString()));
    QVERIFY(host.waitForMaps(1));
    // The client is announced with the address and port from the header, not with those of its
    // loopback socket.
    QCOMPARE(mapMismatch(host.trace.maps().at(0),
                         clientMapEntries("203.0.113.7", 40000, QStringLiteral("connect"))),
             QString());

    const QByteArray up = patternBytes(100000);
    client.socket.write(up);
    QVERIFY(host.waitForReceived(up.size()));
    QCOMPARE(host.received(), up);
    // The key is made from the header's address and port too, so answers reach the client under
    // the identity the host was told.
    host.object->sendDatas(QStringLiteral("203.0.113.7-40000"), "down");
    QCOMPARE(client.receive(4), QByteArray("down"));
    client.socket.disconnectFromHost();
    QVERIFY(host.waitForMaps(2));
    // The Disconnect must keep the header's identity; with the socket's own address a host could
    // not match it to the connect.
    QCOMPARE(mapMismatch(host.trace.maps().at(1),
                         clientMapEntries("203.0.113.7", 40000, QStringLiteral("Disconnect"))),
             QString());
    QVERIFY(host.warnings.isEmpty());
}

QTEST_GUILESS_MAIN(tst_Tls)
#include "tst_tls.moc"
