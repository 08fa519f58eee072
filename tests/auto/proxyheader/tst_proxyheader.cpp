// The PROXY header parser on its own: version 1 lines and version 2 blocks, complete,
// incomplete and invalid.

#include "session/proxyheader.h"
#include "testsupport.h"

#include <QtTest/QtTest>

namespace {

// The signature ends before the version byte, so the two zero arguments and the empty block don't
// affect these 12 bytes.
const QByteArray kV2Signature = proxyHeaderV2(0, 0, QByteArray()).left(12);

// 192.0.2.1:56324 to 198.51.100.2:443.
const QByteArray kTcp4Block = byteValues({ 192, 0, 2, 1, 198, 51, 100, 2, 0xdc, 0x04, 0x01, 0xbb });
// 2001:db8::1:65535 to 2001:db8::2:80.
const QByteArray kTcp6Block = QByteArray::fromHex("20010db8000000000000000000000001"
                                                  "20010db8000000000000000000000002"
                                                  "ffff0050");

QString endpoint(const QHostAddress &address, quint16 port)
{
    return address.isNull() ? QString() : QStringLiteral("%1 %2").arg(address.toString()).arg(port);
}

} // namespace

// Lets Qt Test keep the status in a table column and fetch it back. It must stand at global scope,
// outside the unnamed namespace, because it specialises a Qt template.
Q_DECLARE_METATYPE(ProxyHeader::Status)

class tst_ProxyHeader : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test pairs the slots by the _data suffix: it runs the _data slot first, then the test
    // slot once per row.
    void parse_data();
    void parse();
    void completeWhateverFollows_data();
    void completeWhateverFollows();
};

// Values in a row follow the order of the columns below. The length is that of the header alone,
// not of the input. Incomplete and invalid rows expect zeros, false and empty endpoints, and only
// invalid rows expect an error text.
void tst_ProxyHeader::parse_data()
{
    using S = ProxyHeader::Status;
    // parse() fetches the columns by these names and exact types. A bare string literal is stored
    // as a QString, so inputs must be streamed as QByteArray.
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<ProxyHeader::Status>("status");
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("version");
    QTest::addColumn<bool>("proxied");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("destination");
    QTest::addColumn<QString>("error");

    // 45 bytes with the CRLF. The first row appends "GET /", making 50, and still expects 45:
    // bytes after the header are not counted.
    const QByteArray tcp4 = "PROXY TCP4 192.0.2.1 198.51.100.2 56324 443\r\n";
    QTest::newRow("v1 TCP4") << tcp4 + "GET /" << S::Complete << tcp4.size() << 1 << true
                             << "192.0.2.1 56324"
                             << "198.51.100.2 443" << QString();
    // Two 15-character addresses and two 5-digit ports: 11 + 15 + 1 + 15 + 1 + 5 + 1 + 5 + 2 = 56.
    const QByteArray longest = "PROXY TCP4 255.255.255.255 255.255.255.255 65535 65535\r\n";
    QTest::newRow("v1 TCP4, longest line")
            << longest << S::Complete << 56 << 1 << true << "255.255.255.255 65535"
            << "255.255.255.255 65535" << QString();
    // A port of just "0" is valid; only a zero in front of other digits is refused, as in 0443
    // further down.
    QTest::newRow("v1 TCP4, port 0") << QByteArray("PROXY TCP4 0.0.0.0 10.0.0.1 0 1\r\n")
                                     << S::Complete << 33 << 1 << true << "0.0.0.0 0"
                                     << "10.0.0.1 1" << QString();
    // Upper-case hex digits are accepted. The expected text is lower case because it is printed
    // from the parsed address, not copied from the line.
    const QByteArray tcp6 = "PROXY TCP6 2001:db8::1 2001:DB8::2 65535 80\r\n";
    QTest::newRow("v1 TCP6") << tcp6 << S::Complete << tcp6.size() << 1 << true
                             << "2001:db8::1 65535"
                             << "2001:db8::2 80" << QString();
    // The address stays IPv6 and is not reduced to 192.0.2.1. A dotted tail is fine under TCP6,
    // while a plain IPv4 address there is an error.
    const QByteArray mapped = "PROXY TCP6 ::ffff:192.0.2.1 ::1 40000 7000\r\n";
    QTest::newRow("v1 TCP6, IPv4-mapped source")
            << mapped << S::Complete << mapped.size() << 1 << true << "::ffff:192.0.2.1 40000"
            << "::1 7000" << QString();
    QTest::newRow("v1 UNKNOWN, short form")
            << QByteArray("PROXY UNKNOWN\r\nhello") << S::Complete << 15 << 1 << false << QString()
            << QString() << QString();
    // 14 + 39 + 1 + 39 + 12 + 2 = 107 bytes, the longest line accepted. The runs of f are no
    // addresses, which shows that the fields after UNKNOWN are not checked.
    const QByteArray unknownLongest =
            "PROXY UNKNOWN " + QByteArray(39, 'f') + ' ' + QByteArray(39, 'f') + " 65535 65535\r\n";
    QTest::newRow("v1 UNKNOWN, the rest of the line ignored")
            << unknownLongest << S::Complete << 107 << 1 << false << QString() << QString()
            << QString();

    // In 0x21 the high half is version 2 and the low half the command PROXY; 0x11 is IPv4 with
    // TCP. The length is 16 fixed bytes plus the 12 of the block. Ports are big-endian: 0xdc04 is
    // 56324.
    QTest::newRow("v2 TCP4") << proxyHeaderV2(0x21, 0x11, kTcp4Block) + "data" << S::Complete << 28
                             << 2 << true << "192.0.2.1 56324"
                             << "198.51.100.2 443" << QString();
    QTest::newRow("v2 TCP6") << proxyHeaderV2(0x21, 0x21, kTcp6Block) << S::Complete << 52 << 2
                             << true << "2001:db8::1 65535"
                             << "2001:db8::2 80" << QString();
    // The extra 7 bytes are one TLV: a type, a two-byte length of 4 and four value bytes. They
    // count towards the header, 16 + 12 + 7 = 35, but leave the endpoints as they are.
    QTest::newRow("v2 TCP4 with TLVs after the addresses")
            << proxyHeaderV2(0x21, 0x11, kTcp4Block + byteValues({ 0x04, 0x00, 0x04, 1, 2, 3, 4 }))
                    + "data"
            << S::Complete << 35 << 2 << true << "192.0.2.1 56324"
            << "198.51.100.2 443" << QString();
    QTest::newRow("v2 LOCAL") << proxyHeaderV2(0x20, 0x00, QByteArray()) << S::Complete << 16 << 2
                              << false << QString() << QString() << QString();
    // The block is well formed, yet command 0 means that its addresses are not reported. Its 12
    // bytes still count, so they can't be taken for data.
    QTest::newRow("v2 LOCAL, its address block skipped")
            << proxyHeaderV2(0x20, 0x11, kTcp4Block) << S::Complete << 28 << 2 << false << QString()
            << QString() << QString();
    QTest::newRow("v2 PROXY, UNSPEC") << proxyHeaderV2(0x21, 0x00, QByteArray()) << S::Complete
                                      << 16 << 2 << false << QString() << QString() << QString();
    QTest::newRow("v2 PROXY, UDP over IPv4: the connection's endpoints stand")
            << proxyHeaderV2(0x21, 0x12, kTcp4Block) << S::Complete << 28 << 2 << false << QString()
            << QString() << QString();
    // A UNIX block holds two 108-byte paths, so 16 + 216 = 232 bytes are consumed although no
    // endpoint comes out of them.
    QTest::newRow("v2 PROXY, UNIX stream: the connection's endpoints stand")
            << proxyHeaderV2(0x21, 0x31, QByteArray(216, 'u')) << S::Complete << 232 << 2 << false
            << QString() << QString() << QString();

    // Truncated: the parser waits for more.
    QTest::newRow("nothing yet") << QByteArray() << S::Incomplete << 0 << 0 << false << QString()
                                 << QString() << QString();
    // These bytes can still grow into a valid signature, so they are not an error, unlike the
    // single "x" among the invalid rows.
    QTest::newRow("v1, part of the signature") << QByteArray("PROX") << S::Incomplete << 0 << 0
                                               << false << QString() << QString() << QString();
    QTest::newRow("v1, line without its CRLF yet")
            << tcp4.left(tcp4.size() - 2) << S::Incomplete << 0 << 0 << false << QString()
            << QString() << QString();
    // A CR as the last byte received may still get its LF. Only a CR followed by something else is
    // invalid.
    QTest::newRow("v1, CR but no LF yet") << tcp4.left(tcp4.size() - 1) << S::Incomplete << 0 << 0
                                          << false << QString() << QString() << QString();
    QTest::newRow("v2, part of the signature") << kV2Signature.left(7) << S::Incomplete << 0 << 0
                                               << false << QString() << QString() << QString();
    // 12 signature bytes, the version and command byte and the family byte make 14; the two length
    // bytes come next.
    QTest::newRow("v2, fixed part without its length")
            << proxyHeaderV2(0x21, 0x11, kTcp4Block).left(14) << S::Incomplete << 0 << 0 << false
            << QString() << QString() << QString();
    QTest::newRow("v2, address block one byte short")
            << proxyHeaderV2(0x21, 0x11, kTcp4Block).chopped(1) << S::Incomplete << 0 << 0 << false
            << QString() << QString() << QString();

    // Invalid.
    const auto bad = [](const char *name, const QByteArray &input, const QString &error) {
        // The error is compared as a whole, so rewording a message in the parser means changing
        // its row here.
        QTest::newRow(name) << input << S::Invalid << 0 << 0 << false << QString() << QString()
                            << error;
    };
    bad("wrong signature: plain data", "GET / HTTP/1.1\r\n", "wrong signature");
    bad("wrong signature: lower-case proxy", "proxy TCP4 192.0.2.1 198.51.100.2 1 2\r\n",
        "wrong signature");
    bad("wrong signature: at the first byte", "x", "wrong signature");
    // Index 11 holds the signature's closing LF. With a CR there the first 11 bytes still match,
    // so this fails only if all 12 are compared.
    bad("wrong signature: v2 off in its last byte",
        proxyHeaderV2(0x21, 0x11, kTcp4Block).replace(11, 1, "\r"), "wrong signature");
    // 14 + 93 = 107 bytes. The limit includes the CRLF, so nothing that follows could complete
    // this line and there is no point in waiting.
    bad("v1 oversized: no CRLF in the first 107 bytes", "PROXY UNKNOWN " + QByteArray(93, 'x'),
        "no CRLF in the first 107 bytes");
    bad("v1 oversized: CRLF after 107 bytes", "PROXY UNKNOWN " + QByteArray(93, 'x') + "\r\n",
        "no CRLF in the first 107 bytes");
    bad("v1 ends in a lone LF", "PROXY TCP4 192.0.2.1 198.51.100.2 56324 443\n",
        "the line does not end in CRLF");
    bad("v1 with a CR inside", "PROXY TCP4 192.0.2.1\r 198.51.100.2 56324 443\r\n",
        "a CR inside the line");
    bad("v1 unknown protocol", "PROXY UDP4 192.0.2.1 198.51.100.2 56324 443\r\n",
        "unknown protocol \"UDP4\"");
    bad("v1 too few fields", "PROXY TCP4 192.0.2.1 198.51.100.2 56324\r\n",
        "5 fields instead of 6");
    // Every blank separates, so two in a row enclose an empty field: 7 instead of 6. A blank
    // before the CRLF adds an empty last field in the same way.
    bad("v1 two blanks between fields", "PROXY TCP4 192.0.2.1  198.51.100.2 56324 443\r\n",
        "7 fields instead of 6");
    bad("v1 blank before the CRLF", "PROXY TCP4 192.0.2.1 198.51.100.2 56324 443 \r\n",
        "7 fields instead of 6");
    bad("v1 IPv4 with a leading zero", "PROXY TCP4 192.0.2.01 198.51.100.2 56324 443\r\n",
        "bad source address for TCP4");
    bad("v1 IPv4 out of range", "PROXY TCP4 192.0.2.256 198.51.100.2 56324 443\r\n",
        "bad source address for TCP4");
    bad("v1 IPv4 shorthand", "PROXY TCP4 127.1 198.51.100.2 56324 443\r\n",
        "bad source address for TCP4");
    bad("v1 IPv6 address under TCP4", "PROXY TCP4 ::1 198.51.100.2 56324 443\r\n",
        "bad source address for TCP4");
    bad("v1 IPv4 address under TCP6", "PROXY TCP6 192.0.2.1 ::1 56324 443\r\n",
        "bad source address for TCP6");
    bad("v1 IPv6 with a scope", "PROXY TCP6 fe80::1%eth0 ::1 56324 443\r\n",
        "bad source address for TCP6");
    bad("v1 IPv6 with too many groups", "PROXY TCP6 1:2:3:4:5:6:7:8:9 ::1 56324 443\r\n",
        "bad source address for TCP6");
    bad("v1 bad destination address", "PROXY TCP4 192.0.2.1 198.51.100 56324 443\r\n",
        "bad destination address for TCP4");
    // 65536 is one more than 16 bits hold and would wrap to port 0 if it were cut down.
    bad("v1 port out of range", "PROXY TCP4 192.0.2.1 198.51.100.2 65536 443\r\n",
        "bad source port");
    bad("v1 port with a sign", "PROXY TCP4 192.0.2.1 198.51.100.2 +1 443\r\n", "bad source port");
    bad("v1 port with a leading zero", "PROXY TCP4 192.0.2.1 198.51.100.2 56324 0443\r\n",
        "bad destination port");
    bad("v2 version 1", proxyHeaderV2(0x11, 0x11, kTcp4Block),
        "version 1 in a version 2 signature");
    bad("v2 unknown command", proxyHeaderV2(0x22, 0x11, kTcp4Block), "unknown command 2");
    // The message shows the whole byte, whether the family half (4 here) or the protocol half (3
    // in the next row) is the unknown one.
    bad("v2 unknown family", proxyHeaderV2(0x21, 0x41, kTcp4Block),
        "unknown family and protocol 0x41");
    bad("v2 unknown protocol", proxyHeaderV2(0x21, 0x13, kTcp4Block),
        "unknown family and protocol 0x13");
    bad("v2 wrong length: TCP4 block of 8 bytes", proxyHeaderV2(0x21, 0x11, kTcp4Block.left(8)),
        "an address block of 8 bytes, 12 needed");
    // TCP6 needs two 16-byte addresses and two 2-byte ports, 36 bytes; TCP4 needs 4 + 4 + 2 + 2 =
    // 12.
    bad("v2 wrong length: TCP6 with a TCP4-sized block", proxyHeaderV2(0x21, 0x21, kTcp4Block),
        "an address block of 12 bytes, 36 needed");
    // The last argument declares 12 bytes while none are sent. The declared length alone settles
    // it, so the answer is invalid rather than incomplete.
    bad("v2 wrong length, told before the block arrives",
        proxyHeaderV2(0x21, 0x21, QByteArray(), 12), "an address block of 12 bytes, 36 needed");
    // 16 + 65535 = 65551. The declared size is refused at once, so a caller never has to buffer
    // towards it.
    bad("v2 oversized", proxyHeaderV2(0x21, 0x11, kTcp4Block, 0xffff),
        "a header of 65551 bytes, more than 4096");
}

// QCOMPARE leaves the function at the first mismatch. The error is compared first so that a
// wrongly refused header shows the parser's reason and not just a differing status.
void tst_ProxyHeader::parse()
{
    QFETCH(QByteArray, input);
    QFETCH(ProxyHeader::Status, status);
    QFETCH(int, length);
    QFETCH(int, version);
    QFETCH(bool, proxied);
    QFETCH(QString, source);
    QFETCH(QString, destination);
    QFETCH(QString, error);

    const ProxyHeader header = ProxyHeader::parse(input);
    QCOMPARE(header.error, error);
    QCOMPARE(header.status, status);
    QCOMPARE(header.length, length);
    QCOMPARE(header.version, version);
    QCOMPARE(header.proxied, proxied);
    QCOMPARE(endpoint(header.sourceAddress, header.sourcePort), source);
    QCOMPARE(endpoint(header.destinationAddress, header.destinationPort), destination);
}

// A complete header is complete from its last byte on, whatever follows it; every shorter
// prefix is incomplete, never invalid.
void tst_ProxyHeader::completeWhateverFollows_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::newRow("v1") << QByteArray("PROXY TCP6 2001:db8::1 ::1 1 2\r\n");
    QTest::newRow("v2") << proxyHeaderV2(0x21, 0x21, kTcp6Block);
}

void tst_ProxyHeader::completeWhateverFollows()
{
    QFETCH(QByteArray, header);
    // Covers the cuts no table row names, from the empty input to one byte short, including the v1
    // line that ends in its CR.
    for (int n = 0; n < header.size(); ++n)
        QVERIFY2(ProxyHeader::parse(header.left(n)).status == ProxyHeader::Status::Incomplete,
                 qPrintable(QStringLiteral("prefix of %1 bytes").arg(n)));
    // The second CRLF must not be drawn into the header, and 5000 bytes exceed both the 107 and
    // the 4096 limit, which apply to the header and not to the input.
    for (const QByteArray &after : { QByteArray(), QByteArray("\r\n"), QByteArray(5000, '\0') }) {
        const ProxyHeader parsed = ProxyHeader::parse(header + after);
        QCOMPARE(parsed.status, ProxyHeader::Status::Complete);
        QCOMPARE(parsed.length, header.size());
    }
}

// Runs with a QCoreApplication, so no display is needed. The moc include below is required because
// the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(tst_ProxyHeader)
#include "tst_proxyheader.moc"
