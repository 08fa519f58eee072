#include "base/posixsocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace PosixSocket {

void closeIfOpen(int descriptor)
{
    if (descriptor >= 0 && ::fcntl(descriptor, F_GETFD) != -1)
        ::close(descriptor);
}

bool isAdoptable(int descriptor)
{
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    return ::getsockname(descriptor, reinterpret_cast<sockaddr *>(&address), &size) == 0
            || errno != EBADF;
}

int maximumBacklog()
{
    return SOMAXCONN;
}

bool raiseBacklog(int descriptor, QString *error)
{
    if (::listen(descriptor, maximumBacklog()) == 0)
        return true;
    *error = qt_error_string(errno);
    return false;
}

Accepted accept(int listening)
{
    Accepted accepted;
    sockaddr_storage peer;
    for (;;) {
        socklen_t length = sizeof peer;
        accepted.descriptor = ::accept4(listening, reinterpret_cast<sockaddr *>(&peer), &length,
                                        SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (accepted.descriptor >= 0)
            break;
        switch (errno) {
        case EINTR:
            continue;
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
            accepted.failure = AcceptFailure::NoneWaiting;
            return accepted;
        // A connection that went wrong before it was taken; the next one may be fine
        // (accept(2) asks for these to be treated as a retry).
        case ECONNABORTED:
        case EPROTO:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
        case EPERM:
            accepted.failure = AcceptFailure::Dropped;
            return accepted;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            // Qt's own text for these.
            accepted.failure = AcceptFailure::OutOfResources;
            accepted.error = QStringLiteral("Out of resources");
            return accepted;
        default:
            accepted.failure = AcceptFailure::Other;
            accepted.error = qt_error_string(errno);
            return accepted;
        }
    }
    accepted.failure = AcceptFailure::None;
    accepted.peer.setAddress(reinterpret_cast<const sockaddr *>(&peer));
    if (peer.ss_family == AF_INET)
        accepted.peerPort = ntohs(reinterpret_cast<const sockaddr_in &>(peer).sin_port);
    else if (peer.ss_family == AF_INET6)
        accepted.peerPort = ntohs(reinterpret_cast<const sockaddr_in6 &>(peer).sin6_port);
    return accepted;
}

int listenSharingPort(const QHostAddress &address, quint16 port, QString *error)
{
    sockaddr_storage storage{};
    socklen_t length = 0;
    int v6only = -1; // left as the system has it
    const bool v4 = address.isNull() || address == QHostAddress::AnyIPv4
            || address.protocol() == QAbstractSocket::IPv4Protocol;
    if (v4) {
        auto *a = reinterpret_cast<sockaddr_in *>(&storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        a->sin_addr.s_addr = address.isNull() ? htonl(INADDR_ANY) : htonl(address.toIPv4Address());
        length = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&a->sin6_addr, bytes.c, sizeof bytes.c);
        const QString scope = address.scopeId();
        if (!scope.isEmpty()) {
            bool numeric = false;
            a->sin6_scope_id = scope.toUInt(&numeric);
            if (!numeric)
                a->sin6_scope_id = ::if_nametoindex(scope.toLatin1().constData());
        }
        length = sizeof *a;
        if (address == QHostAddress::Any)
            v6only = 0;
        else if (address == QHostAddress::AnyIPv6)
            v6only = 1;
    }

    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = qt_error_string(errno);
        return -1;
    }
    const int one = 1;
    // SO_REUSEADDR as Qt sets it, so a restart need not wait for old connections to time out.
    const bool ok = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0
            && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) == 0
            && (v6only < 0
                || ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) == 0)
            && ::bind(fd, reinterpret_cast<const sockaddr *>(&storage), length) == 0
            && ::listen(fd, SOMAXCONN) == 0;
    if (!ok) {
        *error = qt_error_string(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

namespace {
bool tcpInfo(int descriptor, tcp_info *info)
{
    socklen_t length = sizeof *info;
    return descriptor >= 0 && ::getsockopt(descriptor, IPPROTO_TCP, TCP_INFO, info, &length) == 0;
}
} // namespace

bool hasBeenReset(int descriptor)
{
    // A reset leaves its error on the socket until a read or a write takes it; an orderly
    // close by the peer leaves none. Asked before every read and flush, so asked cheaply:
    // polling takes no socket lock and copies no TCP_INFO.
    if (descriptor < 0)
        return false;
    pollfd entry{ descriptor, 0, 0 };
    int ready;
    while ((ready = ::poll(&entry, 1, 0)) < 0 && errno == EINTR) { }
    return ready > 0 && (entry.revents & POLLERR) != 0;
}

bool hasPeerClosed(int descriptor)
{
    tcp_info info;
    return tcpInfo(descriptor, &info)
            && (info.tcpi_state == TCP_CLOSE_WAIT || info.tcpi_state == TCP_CLOSE
                || info.tcpi_state == TCP_LAST_ACK);
}

bool hasPendingConnection(int listening)
{
    pollfd entry{};
    entry.fd = listening;
    entry.events = POLLIN;
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & POLLIN) != 0;
}

qint64 roundTripMicroseconds(int descriptor)
{
    tcp_info info;
    return tcpInfo(descriptor, &info) ? qint64(info.tcpi_rtt) : -1;
}

bool shutdownWrite(int descriptor)
{
    return descriptor >= 0 && ::shutdown(descriptor, SHUT_WR) == 0;
}

bool isDottedQuad(const QString &text)
{
    in_addr parsed;
    return ::inet_pton(AF_INET, text.toLatin1().constData(), &parsed) == 1;
}

} // namespace PosixSocket
