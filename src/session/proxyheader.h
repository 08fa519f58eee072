#ifndef PROXYHEADER_H
#define PROXYHEADER_H

// Internal to the library.

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtNetwork/QHostAddress>

/*
    The PROXY protocol header that a load balancer (HAProxy's send-proxy and send-proxy-v2,
    nginx's proxy_protocol) puts in front of a connection's first bytes: version 1, one line
    of text, or version 2, binary. parse() is a pure function of the bytes received so far;
    the caller reads more while it says Incomplete.
*/
struct ProxyHeader
{
    enum class Status { Incomplete, Invalid, Complete };

    // The longest headers accepted: the protocol's own bound for a version 1 line (CRLF
    // included), and for version 2 a bound of ours on the address block and its TLVs.
    static constexpr int kMaxV1Length = 107;
    static constexpr int kMaxV2Length = 4096;
    // Enough to tell any header accepted.
    static constexpr int kMaxLength = kMaxV2Length;

    Status status = Status::Incomplete;
    // When Complete: the bytes the header takes at the start of the input, and its version.
    int length = 0;
    int version = 0;
    // When Complete: true when the header carries the client's TCP endpoints. False for a
    // version 1 UNKNOWN, a version 2 LOCAL, and a version 2 header of another family or
    // protocol (UNSPEC, UDP, UNIX): the connection's own endpoints stand then.
    bool proxied = false;
    QHostAddress sourceAddress;
    quint16 sourcePort = 0;
    QHostAddress destinationAddress;
    quint16 destinationPort = 0;
    // When Invalid: what is wrong, for the log ("wrong signature").
    QString error;

    static ProxyHeader parse(const QByteArray &bytes);
};

#endif // PROXYHEADER_H
