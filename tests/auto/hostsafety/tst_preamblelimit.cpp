// maxClients counts the connections still in their preamble (a PROXY header not yet sent, a
// TLS handshake not yet done) as well as the clients announced: connections that never
// finish their preamble cannot take the process past its cap.

#include "corvane.h"
#include "hostsafetysupport.h"
#include "testcertificates.h"
#include "testsupport.h"

#include <QtNetwork/QSslSocket>
#include <QtTest/QtTest>

#include <memory>

namespace {

const QString kConnect = QStringLiteral("connect");
const QString kDisconnect = QStringLiteral("Disconnect");

enum Preamble { ProxyHeader, TlsHandshake };
enum Ending { PreambleFails, PreambleCompletes };

} // namespace

class tst_PreambleLimit : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void preamblesCountTowardsMaxClients_data();
    void preamblesCountTowardsMaxClients();

private:
    TestCertificates m_certificates;
    bool m_haveCertificates = false;
};

void tst_PreambleLimit::initTestCase()
{
    m_haveCertificates = QSslSocket::supportsSsl() && !TestCertificates::opensslProgram().isEmpty()
            && m_certificates.make();
}

void tst_PreambleLimit::preamblesCountTowardsMaxClients_data()
{
    QTest::addColumn<int>("preamble");
    QTest::addColumn<int>("ending");
    QTest::newRow("PROXY header, one fails") << int(ProxyHeader) << int(PreambleFails);
    QTest::newRow("PROXY header, one completes") << int(ProxyHeader) << int(PreambleCompletes);
    QTest::newRow("TLS handshake, one fails") << int(TlsHandshake) << int(PreambleFails);
    QTest::newRow("TLS handshake, one completes") << int(TlsHandshake) << int(PreambleCompletes);
}

// With maxClients 2 and two connections held in their preamble, a third is refused with the
// limit's warning. A preamble that fails frees its place, and the next connection is
// admitted; one that completes keeps it as a client, until that client goes.
void tst_PreambleLimit::preamblesCountTowardsMaxClients()
{
    QFETCH(int, preamble);
    QFETCH(int, ending);
    if (preamble == TlsHandshake && !m_haveCertificates)
        QSKIP("no OpenSSL or no openssl command to make the certificates");
    const bool tls = preamble == TlsHandshake;
    const QString what = tls ? QStringLiteral("TLS handshake") : QStringLiteral("PROXY header");

    Host host;
    QVERIFY(host.object->setProperty("maxClients", 2));
    if (tls)
        QVERIFY(host.corvane()->useTls(m_certificates.path("server.pem"),
                                       m_certificates.path("server.key")));
    else
        QVERIFY(host.object->setProperty("proxyProtocol", true));
    const quint16 port = host.open();
    QVERIFY(port);
    host.trace.clear();

    // A client that connects and holds its preamble; it finishes it with finish().
    std::vector<std::unique_ptr<QSslSocket>> clients;
    int sources = 0;
    const auto connectHeld = [&]() -> QSslSocket * {
        clients.emplace_back(new QSslSocket);
        QSslSocket *socket = clients.back().get();
        socket->setSslConfiguration(m_certificates.clientConfiguration());
        socket->setPeerVerifyName(QStringLiteral("localhost"));
        socket->connectToHost(QHostAddress::LocalHost, port);
        return socket->waitForConnected(10000) ? socket : nullptr;
    };
    // Finishes the preamble and returns the key its "connect" map will carry.
    const auto finish = [&](QSslSocket *socket) {
        if (tls) {
            socket->startClientEncryption();
            return QStringLiteral("127.0.0.1-%1").arg(socket->localPort());
        }
        ++sources;
        socket->write(safety::proxyV1(QStringLiteral("192.0.2.%1").arg(sources), 1000));
        return QStringLiteral("192.0.2.%1-1000").arg(sources);
    };
    const auto accepted = [&] {
        return host.trace.countContaining(QStringLiteral("  client connected"));
    };
    const auto connectsOf = [&](const QString &key) {
        int n = 0;
        for (const QVariantMap &m : host.trace.clientMaps(kConnect))
            n += keyOf(m) == key ? 1 : 0;
        return n;
    };
    // A raw connection that the server accepts and closes at once.
    const auto refused = [&] {
        const int fd = safety::connectClient(port);
        if (fd < 0)
            return false;
        const bool closed = QTest::qWaitFor([&] { return raw::peerEnded(fd); }, 10000);
        ::close(fd);
        return closed;
    };

    QSslSocket *first = connectHeld();
    QSslSocket *second = connectHeld();
    QVERIFY(first && second);
    QTRY_COMPARE_WITH_TIMEOUT(accepted(), 2, 10000);
    QVERIFY(host.trace.maps().isEmpty());

    // Two held preambles fill the cap.
    QVERIFY2(refused(), "a third connection was not refused");
    const QString limit = safety::clientLimitWarning(2);
    QCOMPARE(host.trace.lines(QStringLiteral("warning")), QStringList{ limit });
    QCOMPARE(host.trace.lines(QStringLiteral("SignalWarning")), QStringList{ limit });
    QCOMPARE(accepted(), 2);

    QStringList warnings{ limit };
    if (ending == PreambleFails) {
        const quint16 firstPort = first->localPort();
        first->abort();
        warnings << safety::unannouncedWarning(
                QStringLiteral("127.0.0.1-%1").arg(firstPort),
                QStringLiteral("closed before its %1 was complete").arg(what));
        QTRY_COMPARE_WITH_TIMEOUT(host.trace.lines(QStringLiteral("SignalWarning")), warnings,
                                  10000);
    } else {
        const QString key = finish(first);
        QTRY_COMPARE_WITH_TIMEOUT(connectsOf(key), 1, 10000);
        // One client and one preamble: still at the cap, and still in the same run of
        // refusals, so without a new warning.
        QVERIFY2(refused(), "a connection over the cap was not refused");
        QCOMPARE(accepted(), 2);
        QCOMPARE(host.trace.lines(QStringLiteral("SignalWarning")), warnings);
        first->disconnectFromHost();
        QTRY_COMPARE_WITH_TIMEOUT(host.trace.clientMaps(kDisconnect).size(), 1, 10000);
        QCOMPARE(keyOf(host.trace.clientMaps(kDisconnect).at(0)), key);
    }

    // A place is free: the next connection is admitted, and announced once its preamble is done.
    QSslSocket *next = connectHeld();
    QVERIFY(next);
    QTRY_COMPARE_WITH_TIMEOUT(accepted(), 3, 10000);
    const QString nextKey = finish(next);
    QTRY_COMPARE_WITH_TIMEOUT(connectsOf(nextKey), 1, 10000);
    next->write("hello");
    QVERIFY(host.waitForReceived(5));
    QCOMPARE(host.received(), QByteArray("hello"));
    QCOMPARE(host.trace.lines(QStringLiteral("warning")), warnings);
    QCOMPARE(host.trace.lines(QStringLiteral("SignalWarning")), warnings);

    // The second still holds its preamble, and counts: the cap is reached again.
    QVERIFY2(refused(), "a connection over the cap was not refused");
    warnings << limit;
    QCOMPARE(host.trace.lines(QStringLiteral("SignalWarning")), warnings);
}

QTEST_GUILESS_MAIN(tst_PreambleLimit)
#include "tst_preamblelimit.moc"
