#include "base/posixsocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace PosixSocket {

int duplicate(int descriptor)
{
    return ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
}

void closeIfOpen(int descriptor)
{
    if (descriptor >= 0 && ::fcntl(descriptor, F_GETFD) != -1)
        ::close(descriptor);
}

int maximumBacklog()
{
    return SOMAXCONN;
}

void raiseBacklog(int descriptor)
{
    ::listen(descriptor, maximumBacklog());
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

bool isDottedQuad(const QString &text)
{
    in_addr parsed;
    return ::inet_pton(AF_INET, text.toLatin1().constData(), &parsed) == 1;
}

} // namespace PosixSocket
