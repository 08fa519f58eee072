#ifndef HOSTSAFETYSUPPORT_H
#define HOSTSAFETYSUPPORT_H

// Helpers of the host-safety tests: plain client sockets for both address families (resets
// before the server has run, a receive buffer too small to keep up, a fixed local port), the
// exact warning texts, and a PROXY version 1 header.

#include "sockethelpers.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace safety {

// The loopback address of the family, as the key and the maps write it.
inline QString loopbackText(int family)
{
    return family == AF_INET6 ? QStringLiteral("::1") : QStringLiteral("127.0.0.1");
}

// A blocking client connected to the loopback address of the family, or -1. With
// receiveBuffer > 0 its receive buffer is set that small first, so that a client that never
// reads holds back almost nothing.
inline int connectClient(quint16 port, int family = AF_INET, int receiveBuffer = 0)
{
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    int result = -1;
    if (family == AF_INET6) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        address.sin6_addr = in6addr_loopback;
        result = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    } else {
        const sockaddr_in address = raw::loopback(port);
        result = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    }
    if (result != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A blocking IPv4 client bound to 127.0.0.1:fromPort (0: a port the system picks) with
// address reuse, connected to the address `to` (a loopback address: 127.0.0.2 is one too)
// and port; -1 on failure. Several of them share one client address and port towards
// different addresses of one server.
inline int connectFromPort(quint16 fromPort, const char *to, quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in from = raw::loopback(fromPort);
    sockaddr_in address = raw::loopback(port);
    if (::inet_pton(AF_INET, to, &address.sin_addr) != 1
        || ::bind(fd, reinterpret_cast<const sockaddr *>(&from), sizeof from) != 0
        || ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The local port of a client socket of either family.
inline quint16 localPort(int fd)
{
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) != 0)
        return 0;
    return address.ss_family == AF_INET6
            ? ntohs(reinterpret_cast<const sockaddr_in6 *>(&address)->sin6_port)
            : ntohs(reinterpret_cast<const sockaddr_in *>(&address)->sin_port);
}

// The key the library gives the client on the other end of fd.
inline QString keyOf(int fd, int family = AF_INET)
{
    return loopbackText(family) + QLatin1Char('-') + QString::number(localPort(fd));
}

// Everything readable now, without blocking; false once the peer has closed or reset.
inline bool drain(int fd, QByteArray &into)
{
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            into.append(buffer, int(n));
            continue;
        }
        if (n == 0)
            return false;
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
}

// Writes everything, blocking; false on an error.
inline bool sendAll(int fd, const QByteArray &bytes)
{
    const char *data = bytes.constData();
    qint64 size = bytes.size();
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size_t(size), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        data += n;
        size -= n;
    }
    return true;
}

// A PROXY version 1 header for a TCP4 client.
inline QByteArray proxyV1(const QString &source, quint16 sourcePort)
{
    return QStringLiteral("PROXY TCP4 %1 192.0.2.1 %2 7000\r\n")
            .arg(source)
            .arg(sourcePort)
            .toLatin1();
}

// The library's warnings, as logged (two blanks after the colon: the logger's separator).
inline QString writeLimitWarning(const QString &key)
{
    return QStringLiteral("Dropped a client over the write limit:  \"%1\"").arg(key);
}
inline QString idleWarning(const QString &key)
{
    return QStringLiteral("Dropped an idle client:  \"%1\"").arg(key);
}
inline QString clientLimitWarning(int maxClients)
{
    return QStringLiteral("Refusing connections at the client limit:  \"%1\"").arg(maxClients);
}
inline QString unannouncedWarning(const QString &key, const QString &reason)
{
    return QStringLiteral("Dropped a connection before it was announced:  \"%1: %2\"")
            .arg(key, reason);
}

} // namespace safety

#endif // HOSTSAFETYSUPPORT_H
