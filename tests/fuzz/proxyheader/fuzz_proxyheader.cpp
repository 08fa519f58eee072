// ProxyHeader::parse under libFuzzer: any bytes a client may send first. Beyond running
// clean under ASan and UBSan, every result must hold together, since the session trusts it
// to cut the header off the stream and to wait or refuse on the bytes so far.

#include "session/proxyheader.h"

#include <QtCore/QByteArray>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

using Status = ProxyHeader::Status;

const QByteArray kV1Signature = QByteArrayLiteral("PROXY ");
const QByteArray kV2Signature("\r\n\r\n\0\r\nQUIT\n", 12);

// libFuzzer keeps the input that got here; the message says which rule it broke.
void require(bool condition, const char *rule)
{
    if (condition)
        return;
    std::fprintf(stderr, "fuzz_proxyheader: broken: %s\n", rule);
    std::abort();
}

bool same(const ProxyHeader &a, const ProxyHeader &b)
{
    return a.status == b.status && a.length == b.length && a.version == b.version
            && a.proxied == b.proxied && a.sourceAddress == b.sourceAddress
            && a.sourcePort == b.sourcePort && a.destinationAddress == b.destinationAddress
            && a.destinationPort == b.destinationPort && a.error == b.error;
}

bool sameEndpoints(const ProxyHeader &a, const ProxyHeader &b)
{
    return a.proxied == b.proxied && a.sourceAddress == b.sourceAddress
            && a.sourcePort == b.sourcePort && a.destinationAddress == b.destinationAddress
            && a.destinationPort == b.destinationPort;
}

// True when the bytes agree with the start of the signature, as far as both go.
bool startsLike(const QByteArray &bytes, const QByteArray &signature)
{
    const int n = qMin(bytes.size(), signature.size());
    return bytes.left(n) == signature.left(n);
}

void appendPort(QByteArray *out, quint16 port)
{
    *out += char(port >> 8);
    *out += char(port & 0xff);
}

// The endpoints as a sender writes them in either version.
QByteArray encodeV1(const ProxyHeader &h)
{
    const bool v4 = h.sourceAddress.protocol() == QAbstractSocket::IPv4Protocol;
    return (v4 ? "PROXY TCP4 " : "PROXY TCP6 ") + h.sourceAddress.toString().toLatin1() + ' '
            + h.destinationAddress.toString().toLatin1() + ' ' + QByteArray::number(h.sourcePort)
            + ' ' + QByteArray::number(h.destinationPort) + "\r\n";
}

QByteArray encodeV2(const ProxyHeader &h)
{
    const bool v4 = h.sourceAddress.protocol() == QAbstractSocket::IPv4Protocol;
    QByteArray block;
    for (const QHostAddress *address : { &h.sourceAddress, &h.destinationAddress }) {
        if (v4) {
            const quint32 ip = address->toIPv4Address();
            for (int shift = 24; shift >= 0; shift -= 8)
                block += char((ip >> shift) & 0xff);
        } else {
            const Q_IPV6ADDR ip = address->toIPv6Address();
            block += QByteArray(reinterpret_cast<const char *>(ip.c), 16);
        }
    }
    appendPort(&block, h.sourcePort);
    appendPort(&block, h.destinationPort);
    QByteArray out = kV2Signature;
    out += char(0x21);
    out += char(v4 ? 0x11 : 0x21);
    appendPort(&out, quint16(block.size()));
    return out + block;
}

void checkShape(const QByteArray &input, const ProxyHeader &h)
{
    switch (h.status) {
    case Status::Incomplete:
        require(h.error.isEmpty() && h.length == 0 && h.version == 0 && !h.proxied,
                "Incomplete carries nothing");
        // Past this many bytes the caller stops waiting: the parser must have decided.
        require(input.size() < ProxyHeader::kMaxLength, "Incomplete below kMaxLength bytes");
        if (startsLike(input, kV2Signature)) {
            const auto *p = reinterpret_cast<const uchar *>(input.constData());
            require(input.size() < 16 || input.size() < 16 + ((p[14] << 8) | p[15]),
                    "version 2 Incomplete short of the length in its field");
        } else {
            require(startsLike(input, kV1Signature), "Incomplete only on the start of a signature");
            require(input.size() < ProxyHeader::kMaxV1Length && !input.contains('\n'),
                    "version 1 Incomplete below kMaxV1Length bytes, without a LF");
        }
        break;
    case Status::Invalid:
        require(!h.error.isEmpty(), "Invalid says what is wrong");
        require(h.length == 0 && h.version == 0 && !h.proxied && h.sourceAddress.isNull()
                        && h.destinationAddress.isNull(),
                "Invalid carries no header");
        break;
    case Status::Complete:
        require(h.error.isEmpty(), "Complete has no error");
        require(h.length > 0 && h.length <= input.size(), "Complete within the input");
        require(h.length <= ProxyHeader::kMaxLength, "Complete within kMaxLength");
        if (h.version == 1) {
            require(input.startsWith(kV1Signature), "version 1 starts with its signature");
            require(h.length <= ProxyHeader::kMaxV1Length, "version 1 within kMaxV1Length");
            require(input.indexOf('\n') == h.length - 1 && input.at(h.length - 2) == '\r',
                    "version 1 ends at the first LF, after a CR");
        } else {
            require(h.version == 2, "Complete is version 1 or 2");
            require(input.startsWith(kV2Signature), "version 2 starts with its signature");
            const auto *p = reinterpret_cast<const uchar *>(input.constData());
            require(h.length == 16 + ((p[14] << 8) | p[15]), "version 2 length from its field");
            require(p[12] == 0x20 || p[12] == 0x21, "version 2 LOCAL or PROXY");
            require(!h.proxied || (p[12] == 0x21 && (p[13] == 0x11 || p[13] == 0x21)),
                    "version 2 endpoints only from PROXY over TCP");
        }
        if (h.proxied) {
            const auto protocol = h.sourceAddress.protocol();
            require(protocol == QAbstractSocket::IPv4Protocol
                            || protocol == QAbstractSocket::IPv6Protocol,
                    "endpoints are IPv4 or IPv6");
            require(h.destinationAddress.protocol() == protocol, "endpoints of one family");
        } else {
            require(h.sourceAddress.isNull() && h.destinationAddress.isNull() && h.sourcePort == 0
                            && h.destinationPort == 0,
                    "no endpoints unless proxied");
        }
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > size_t(1) << 20)
        return 0;
    // Over libFuzzer's own buffer, without the terminating NUL a copy would add, so that a
    // read one past the end shows.
    const QByteArray input =
            QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    const ProxyHeader header = ProxyHeader::parse(input);
    checkShape(input, header);
    require(same(ProxyHeader::parse(QByteArray(input.constData(), input.size())), header),
            "the same bytes give the same result");

    switch (header.status) {
    case Status::Incomplete:
        // Nothing decided yet was decided earlier either.
        for (const int n : { input.size() - 1, input.size() / 2 }) {
            if (n >= 0)
                require(ProxyHeader::parse(input.left(n)).status == Status::Incomplete,
                        "a prefix of Incomplete is Incomplete");
        }
        break;
    case Status::Invalid:
        // Refused is refused, whatever comes next.
        require(same(ProxyHeader::parse(input + "\r\n" + input), header),
                "Invalid stays Invalid, with the same error, whatever follows");
        break;
    case Status::Complete: {
        // Decided by its last byte: the header alone, or with more after it, gives the same;
        // one byte short, or half of it, is still Incomplete.
        const QByteArray alone = input.left(header.length);
        require(same(ProxyHeader::parse(alone), header), "Complete on the header alone");
        require(same(ProxyHeader::parse(input + "\r\n" + input), header),
                "Complete, the same, whatever follows");
        for (const int n : { header.length - 1, header.length / 2 })
            require(ProxyHeader::parse(alone.left(n)).status == Status::Incomplete,
                    "a prefix of Complete is Incomplete");
        // The endpoints read back from either version as a sender writes them.
        if (header.proxied) {
            for (const QByteArray &again : { encodeV1(header), encodeV2(header) }) {
                const ProxyHeader parsed = ProxyHeader::parse(again);
                require(parsed.status == Status::Complete && parsed.length == again.size()
                                && sameEndpoints(parsed, header),
                        "the endpoints read back in version 1 and 2");
            }
        }
        break;
    }
    }
    return 0;
}
