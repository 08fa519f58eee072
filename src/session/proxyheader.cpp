/*
 * Recognizes a PROXY protocol header, text version 1 or binary version 2, at the start of a
 * connection's bytes and extracts the endpoints it announces. The signature selects the parser,
 * and a prefix too short to decide on yields a default-constructed ProxyHeader, so the caller can
 * try again with more bytes. No state is kept between calls: each one must get the bytes from the
 * very first on. A complete result gives the header's length, and its endpoints are filled in just
 * when proxied is set.
 */
#include "session/proxyheader.h"

#include <QtCore/QList>

#include <algorithm>

namespace {

const char kV1Signature[] = "PROXY ";
constexpr int kV1SignatureLength = 6;
// Holds a NUL at index 4, so string functions would stop short; the length is therefore given
// separately.
const char kV2Signature[] = "\r\n\r\n\0\r\nQUIT\n";
constexpr int kV2SignatureLength = 12;
// The 12 signature bytes, one byte for version and command, one for family and protocol, and two
// for the length of what follows.
constexpr int kV2FixedLength = 16;

ProxyHeader invalid(const QString &error)
{
    ProxyHeader header;
    header.status = ProxyHeader::Status::Invalid;
    header.error = error;
    return header;
}

// The length counts from the first byte of the signature to the end of the header. Endpoints and
// proxied are left for the parser to set.
ProxyHeader complete(int version, int length)
{
    ProxyHeader header;
    header.status = ProxyHeader::Status::Complete;
    header.version = version;
    header.length = length;
    return header;
}

// True when the bytes so far agree with the start of the signature.
bool startsLike(const QByteArray &bytes, const char *signature, int signatureLength)
{
    // Compares as many bytes as both sides have, so a partial signature matches, and so does empty
    // input.
    const int n = qMin(bytes.size(), signatureLength);
    return std::equal(bytes.constData(), bytes.constData() + n, signature);
}

// A decimal number of 1 to maxDigits digits, without a leading zero, at most max.
bool parseDecimal(const QByteArray &text, int maxDigits, uint max, uint *value)
{
    // Bounding the digits first keeps the sum below from overflowing: the callers allow at most 5,
    // so 99999 is the largest result before it is compared with max.
    if (text.isEmpty() || text.size() > maxDigits || (text.size() > 1 && text.at(0) == '0'))
        return false;
    uint result = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        result = result * 10 + uint(c - '0');
    }
    *value = result;
    return result <= max;
}

// Four decimal numbers of 0 to 255 joined by dots: no leading zeros, no shorthand.
bool parseIPv4(const QByteArray &text, QHostAddress *address)
{
    // split() keeps empty parts, so "1..2.3" has four parts and fails on the empty one, while
    // "1.2.3.4." has five.
    const QList<QByteArray> parts = text.split('.');
    if (parts.size() != 4)
        return false;
    quint32 value = 0;
    for (const QByteArray &part : parts) {
        uint byte = 0;
        if (!parseDecimal(part, 3, 255, &byte))
            return false;
        value = (value << 8) | byte;
    }
    *address = QHostAddress(value);
    return true;
}

// Hexadecimal groups and colons (a dotted IPv4 tail allowed, as a sender's inet_ntop writes a
// mapped address); no scope, no brackets.
bool parseIPv6(const QByteArray &text, QHostAddress *address)
{
    if (text.isEmpty() || text.size() > 45)
        return false;
    for (const char c : text) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex && c != ':' && c != '.')
            return false;
    }
    return address->setAddress(QString::fromLatin1(text))
            && address->protocol() == QAbstractSocket::IPv6Protocol;
}

ProxyHeader parseV1(const QByteArray &bytes)
{
    const int newline = bytes.indexOf('\n');
    // A newline beyond the limit counts as none. Below the limit and without a newline the line
    // may still be arriving, so the default result asks for more.
    if (newline < 0 || newline >= ProxyHeader::kMaxV1Length) {
        if (bytes.size() >= ProxyHeader::kMaxV1Length)
            return invalid(
                    QStringLiteral("no CRLF in the first %1 bytes").arg(ProxyHeader::kMaxV1Length));
        return ProxyHeader();
    }
    if (newline == 0 || bytes.at(newline - 1) != '\r')
        return invalid(QStringLiteral("the line does not end in CRLF"));
    const QByteArray line = bytes.left(newline - 1);
    if (line.contains('\r'))
        return invalid(QStringLiteral("a CR inside the line"));

    // Each single space separates, so a doubled space makes an empty field and the count below no
    // longer fits.
    const QList<QByteArray> fields = line.split(' ');
    const QByteArray &protocol = fields.value(1);
    // "The receiver must ignore anything presented before the CRLF is found."
    if (protocol == "UNKNOWN")
        return complete(1, newline + 1);
    const bool v4 = protocol == "TCP4";
    if (!v4 && protocol != "TCP6")
        return invalid(QStringLiteral("unknown protocol \"%1\"")
                               .arg(QString::fromLatin1(protocol.left(16))));
    // The signature word, the protocol, two addresses and two ports.
    if (fields.size() != 6)
        return invalid(QStringLiteral("%1 fields instead of 6").arg(fields.size()));

    // Filled in step by step; a failure further down returns a fresh invalid() result, so no
    // half-read endpoints get out.
    ProxyHeader header = complete(1, newline + 1);
    header.proxied = true;
    const auto parseAddress = v4 ? parseIPv4 : parseIPv6;
    if (!parseAddress(fields.at(2), &header.sourceAddress))
        return invalid(QStringLiteral("bad source address for %1").arg(QLatin1String(protocol)));
    if (!parseAddress(fields.at(3), &header.destinationAddress))
        return invalid(
                QStringLiteral("bad destination address for %1").arg(QLatin1String(protocol)));
    uint source = 0, destination = 0;
    if (!parseDecimal(fields.at(4), 5, 65535, &source))
        return invalid(QStringLiteral("bad source port"));
    if (!parseDecimal(fields.at(5), 5, 65535, &destination))
        return invalid(QStringLiteral("bad destination port"));
    header.sourcePort = quint16(source);
    header.destinationPort = quint16(destination);
    return header;
}

quint16 readPort(const uchar *p)
{
    // Ports are sent high byte first: 0x01 0xbb is 443.
    return quint16((p[0] << 8) | p[1]);
}

quint32 readIPv4(const uchar *p)
{
    return (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | p[3];
}

ProxyHeader parseV2(const QByteArray &bytes)
{
    if (bytes.size() < kV2FixedLength)
        return ProxyHeader();
    const auto *p = reinterpret_cast<const uchar *>(bytes.constData());
    const int version = p[12] >> 4, command = p[12] & 0x0f;
    const int family = p[13] >> 4, protocol = p[13] & 0x0f;
    const int addressLength = (p[14] << 8) | p[15];
    const int length = kV2FixedLength + addressLength;
    // These checks need just the 16 fixed bytes, so a bad header is refused at once instead of
    // after its announced length has arrived.
    if (version != 2)
        return invalid(QStringLiteral("version %1 in a version 2 signature").arg(version));
    if (command > 1)
        return invalid(QStringLiteral("unknown command %1").arg(command));
    if (family > 3 || protocol > 2)
        return invalid(QStringLiteral("unknown family and protocol 0x%1")
                               .arg(p[13], 2, 16, QLatin1Char('0')));
    if (length > ProxyHeader::kMaxV2Length)
        return invalid(QStringLiteral("a header of %1 bytes, more than %2")
                               .arg(length)
                               .arg(ProxyHeader::kMaxV2Length));
    // The length is checked against the family before waiting for the rest.
    static const int addressSizes[] = { 0, 12, 36, 216 };
    // Two addresses and two ports: 4 + 4 + 2 + 2 = 12 for IPv4 and 16 + 16 + 2 + 2 = 36 for IPv6;
    // two 108-byte paths make 216. The family test above keeps the index within the table. A
    // longer block is accepted: the extra bytes count in the length but are not read.
    if (command == 1 && protocol != 0 && addressLength < addressSizes[family])
        return invalid(QStringLiteral("an address block of %1 bytes, %2 needed")
                               .arg(addressLength)
                               .arg(addressSizes[family]));
    if (bytes.size() < length)
        return ProxyHeader();

    ProxyHeader header = complete(2, length);
    // LOCAL: the proxy's own connection (a health check); UNSPEC, UDP and UNIX: nothing a TCP
    // server can use. The connection's endpoints stand.
    if (command == 0 || protocol != 1 || (family != 1 && family != 2))
        return header;
    header.proxied = true;
    // The reads below stay inside the buffer because the block was checked against its family's
    // size and the whole header has arrived. Loosening either check would break that.
    const uchar *a = p + kV2FixedLength;
    if (family == 1) {
        header.sourceAddress = QHostAddress(readIPv4(a));
        header.destinationAddress = QHostAddress(readIPv4(a + 4));
        header.sourcePort = readPort(a + 8);
        header.destinationPort = readPort(a + 10);
    } else {
        // This constructor reads 16 bytes in network order from the pointer, hence the destination
        // at 16 and the ports at 32 and 34.
        header.sourceAddress = QHostAddress(a);
        header.destinationAddress = QHostAddress(a + 16);
        header.sourcePort = readPort(a + 32);
        header.destinationPort = readPort(a + 34);
    }
    return header;
}

} // namespace

ProxyHeader ProxyHeader::parse(const QByteArray &bytes)
{
    // The two signatures differ in their first byte, so just empty input matches both; it goes to
    // parseV2(), which finds too few bytes and returns the default result.
    if (startsLike(bytes, kV2Signature, kV2SignatureLength))
        return parseV2(bytes);
    // A piece such as "PRO" still agrees with the signature but is too short to parse, so it waits
    // for more bytes.
    if (startsLike(bytes, kV1Signature, kV1SignatureLength))
        return bytes.size() < kV1SignatureLength ? ProxyHeader() : parseV1(bytes);
    return invalid(QStringLiteral("wrong signature"));
}
