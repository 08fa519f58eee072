// A client that resets right after connecting, before the server has run: the kernel
// completes the handshake from the backlog, so the server accepts a connection that is
// already gone. It is still named by the address and port the accept returned, never by an
// empty address and port 0 ("-0"), so two such clients never share a key.

#include "corvane.h"
#include "hostsafetysupport.h"
#include "testcertificates.h"
#include "testsupport.h"

#include <QtNetwork/QSslSocket>
#include <QtTest/QtTest>

namespace {

// The two states differ in the case of their first letter, and the expected maps are built from
// them exactly as spelled here.
const QString kConnect = QStringLiteral("connect");
const QString kDisconnect = QStringLiteral("Disconnect");

// The mode picks both the server's settings and the expected reports. Tls and
// ProxyResetBeforeHeader share one branch of the checks, because in both the client resets without
// having sent a byte.
enum Mode {
    Plain,
    Tls,
    ProxyResetBeforeHeader,
    ProxyResetAfterHeader,
};

} // namespace

class tst_EarlyReset : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void resetBeforeTheServerRuns_data();
    void resetBeforeTheServerRuns();

private:
    // Made once for all rows. The TLS rows hand the server paths taken from this object.
    TestCertificates m_certificates;
    bool m_haveCertificates = false;
};

void tst_EarlyReset::initTestCase()
{
    // The order matters: the openssl program is looked up only when Qt has SSL support, and make()
    // runs only when that program was found. A failure here fails nothing by itself; the flag
    // stays false and just the TLS rows are skipped.
    m_haveCertificates = QSslSocket::supportsSsl() && !TestCertificates::opensslProgram().isEmpty()
            && m_certificates.make();
}

// Family and mode travel as int, so the enum needs no metatype registration. The family is that of
// the real connection; the address inside a PROXY header is IPv4 in each row that sends one.
void tst_EarlyReset::resetBeforeTheServerRuns_data()
{
    QTest::addColumn<int>("family");
    QTest::addColumn<int>("mode");
    QTest::newRow("IPv4, plain") << int(AF_INET) << int(Plain);
    QTest::newRow("IPv6, plain") << int(AF_INET6) << int(Plain);
    QTest::newRow("IPv4, TLS") << int(AF_INET) << int(Tls);
    QTest::newRow("IPv6, TLS") << int(AF_INET6) << int(Tls);
    QTest::newRow("IPv4, PROXY, reset before the header")
            << int(AF_INET) << int(ProxyResetBeforeHeader);
    QTest::newRow("IPv6, PROXY, reset before the header")
            << int(AF_INET6) << int(ProxyResetBeforeHeader);
    QTest::newRow("IPv4, PROXY, reset after the header")
            << int(AF_INET) << int(ProxyResetAfterHeader);
}

// Runs in three steps: configure and open the host, let both clients connect and reset without
// returning to the event loop, then wait and compare the trace with what the mode allows. Anything
// that spins the event loop between open and the last reset would let the server accept a live
// connection, and the case under test would be lost.
void tst_EarlyReset::resetBeforeTheServerRuns()
{
    QFETCH(int, family);
    QFETCH(int, mode);
    if (family == AF_INET6 && !ipv6LoopbackAvailable())
        QSKIP("no IPv6 loopback");
    if (mode == Tls && !m_haveCertificates)
        QSKIP("no OpenSSL or no openssl command to make the certificates");
    const QString address = safety::loopbackText(family);

    Host host;
    if (mode == Tls)
        QVERIFY(host.corvane()->useTls(m_certificates.path("server.pem"),
                                       m_certificates.path("server.key")));
    if (mode == ProxyResetBeforeHeader || mode == ProxyResetAfterHeader)
        QVERIFY(host.object->setProperty("proxyProtocol", true));
    const quint16 port = host.open(address);
    QVERIFY(port);
    // Drops what opening the server reported, so the exact counts below cover only what the two
    // clients caused.
    host.trace.clear();

    // Two clients connect and reset while the server's thread is here, not in its event loop.
    constexpr int kClients = 2;
    // Both lists are indexed by client number. They are filled before the reset, since the
    // descriptor can't be asked for its port once it is closed.
    QList<quint16> ports;
    QStringList keys;
    for (int i = 0; i < kClients; ++i) {
        const int fd = safety::connectClient(port, family);
        QVERIFY(fd >= 0);
        ports << safety::localPort(fd);
        keys << safety::keyOf(fd, family);
        if (mode == ProxyResetAfterHeader)
            QVERIFY(safety::sendAll(
                    fd,
                    safety::proxyV1(QStringLiteral("192.0.2.%1").arg(10 + i), quint16(40000 + i))));
        raw::resetClose(fd);
    }
    // A precondition of the checks: with equal keys a warning could not be matched to its client.
    QVERIFY(keys.at(0) != keys.at(1));

    // Finds a client's first warning whatever reason it gives: the text is built with an empty
    // reason and loses its last character, which leaves a prefix to match. The result is a null
    // string when there is no such warning.
    const auto warningFor = [&](int i) {
        for (const QString &w : host.trace.lines(QStringLiteral("SignalWarning")))
            if (w.startsWith(safety::unannouncedWarning(keys.at(i), QString()).chopped(1)))
                return w;
        return QString();
    };
    // Keeps the order of the trace, so in the result index 0 is the earlier report and index 1 the
    // later one.
    const auto mapsOf = [&](const QString &clientAddress, quint16 clientPort) {
        QList<QVariantMap> out;
        for (const QVariantMap &m : host.trace.maps())
            if (m.value(QStringLiteral("client_address")) == clientAddress
                && m.value(QStringLiteral("client_port")) == int(clientPort))
                out << m;
        return out;
    };
    // What the host saw, for the failure messages: "<state> <key>" per client map, then the
    // warnings, then the clients' real keys.
    const auto report = [&] {
        QStringList seen;
        for (const QVariantMap &m : host.trace.maps())
            seen << m.value(QStringLiteral("client_state")).toString() + QLatin1Char(' ')
                            + keyOf(m);
        seen << host.trace.lines(QStringLiteral("warning"));
        return QStringLiteral("%1 (clients %2)")
                .arg(seen.join(QLatin1String(" | ")), keys.join(QLatin1Char(' ')));
    };

    switch (mode) {
    case Plain:
        // Each is announced by its own address and real port, then reported gone.
        QVERIFY2(QTest::qWaitFor([&] { return host.trace.maps().size() >= 2 * kClients; }, 10000),
                 qPrintable(report()));
        // The wait above ends as soon as four maps are there. Running the loop a little longer
        // gives a surplus report time to arrive, and the exact count then catches it.
        QTest::qWait(50);
        QCOMPARE(host.trace.maps().size(), 2 * kClients);
        for (int i = 0; i < kClients; ++i) {
            // Two maps for each client out of four in total leave no room for one under another
            // name. The order is checked too: "connect" first, then "Disconnect".
            const QList<QVariantMap> own = mapsOf(address, ports.at(i));
            QVERIFY2(own.size() == 2, qPrintable(report()));
            QCOMPARE(mapMismatch(own.at(0), clientMapEntries(address, ports.at(i), kConnect)),
                     QString());
            QCOMPARE(mapMismatch(own.at(1), clientMapEntries(address, ports.at(i), kDisconnect)),
                     QString());
        }
        QVERIFY(host.trace.lines(QStringLiteral("warning")).isEmpty());
        break;
    case Tls:
    case ProxyResetBeforeHeader: {
        // Never announced: one warning each, naming the connection by its real address.
        QVERIFY2(QTest::qWaitFor(
                         [&] {
                             return host.trace.lines(QStringLiteral("SignalWarning")).size()
                                     >= kClients;
                         },
                         10000),
                 qPrintable(report()));
        QTest::qWait(50);
        const QStringList warnings = host.trace.lines(QStringLiteral("warning"));
        // Whole lists are compared, so number, text and order must all agree.
        QCOMPARE(host.trace.lines(QStringLiteral("SignalWarning")), warnings);
        QVERIFY2(warnings.size() == kClients, qPrintable(report()));
        for (int i = 0; i < kClients; ++i) {
            const QString what =
                    mode == Tls ? QStringLiteral("TLS handshake") : QStringLiteral("PROXY header");
            const QString closed = safety::unannouncedWarning(
                    keys.at(i), QStringLiteral("closed before its %1 was complete").arg(what));
            const QString warning = warningFor(i);
            // A PROXY connection must give exactly the "closed" text. A TLS one may instead report
            // a failed handshake, whose error text varies, so only the part before it is compared,
            // again by cutting the last character.
            QVERIFY2(warning == closed
                             || (mode == Tls
                                 && warning.startsWith(
                                         safety::unannouncedWarning(keys.at(i),
                                                                    QStringLiteral("TLS handshake "
                                                                                   "failed: "))
                                                 .chopped(1))),
                     qPrintable(report()));
        }
        // Without a "connect" there must be no "Disconnect" either.
        QVERIFY(host.trace.maps().isEmpty());
        break;
    }
    case ProxyResetAfterHeader:
        // The header was read: the client it names is announced and reported gone. Not read:
        // the connection goes with a warning naming its real address. Nothing else.
        QVERIFY2(QTest::qWaitFor(
                         [&] {
                             // Each client is settled on its own, by two maps or by a warning, so
                             // one may be announced while the other is not.
                             for (int i = 0; i < kClients; ++i)
                                 if (mapsOf(QStringLiteral("192.0.2.%1").arg(10 + i),
                                            quint16(40000 + i))
                                                     .size()
                                             < 2
                                     && warningFor(i).isEmpty())
                                     return false;
                             return true;
                         },
                         10000),
                 qPrintable(report()));
        QTest::qWait(50);
        // The totals follow from what each client turned out to be: one announced and one refused
        // give 2 maps and 1 warning, two announced give 4 and 0.
        int expectedMaps = 0;
        int expectedWarnings = 0;
        for (int i = 0; i < kClients; ++i) {
            const QString named = QStringLiteral("192.0.2.%1").arg(10 + i);
            const QList<QVariantMap> own = mapsOf(named, quint16(40000 + i));
            // No map under the header's address means the client was not announced, so its warning
            // becomes mandatory; a missing one compares as a null string and fails.
            if (own.isEmpty()) {
                QCOMPARE(warningFor(i),
                         safety::unannouncedWarning(
                                 keys.at(i),
                                 QStringLiteral("closed before its PROXY header was complete")));
                ++expectedWarnings;
                continue;
            }
            QCOMPARE(own.size(), 2);
            QCOMPARE(mapMismatch(own.at(0), clientMapEntries(named, 40000 + i, kConnect)),
                     QString());
            QCOMPARE(mapMismatch(own.at(1), clientMapEntries(named, 40000 + i, kDisconnect)),
                     QString());
            expectedMaps += 2;
        }
        // Catches what the per-client checks can't see, such as a map under the real loopback
        // address or a warning for a client that was also announced.
        QCOMPARE(host.trace.maps().size(), expectedMaps);
        QCOMPARE(host.trace.lines(QStringLiteral("warning")).size(), expectedWarnings);
        break;
    }
    // Nothing is ever named "-0".
    for (const QString &event : host.trace.events())
        QVERIFY2(!event.contains(QLatin1String("\"-0")), qPrintable(event));
}

QTEST_GUILESS_MAIN(tst_EarlyReset)
#include "tst_earlyreset.moc"
