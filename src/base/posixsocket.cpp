#include "base/posixsocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>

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
    // Only EBADF counts as unusable: an open file that is no socket fails with ENOTSOCK and still
    // gives true.
    return ::getsockname(descriptor, reinterpret_cast<sockaddr *>(&address), &size) == 0
            || errno != EBADF;
}

int maximumBacklog()
{
    return SOMAXCONN;
}

bool raiseBacklog(int descriptor, QString *error)
{
    // Calling listen() on a socket that already listens just changes its backlog.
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
        // Reset on each pass, because accept4() overwrites it with the size of the peer's address.
        socklen_t length = sizeof peer;
        accepted.descriptor = ::accept4(listening, reinterpret_cast<sockaddr *>(&peer), &length,
                                        SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (accepted.descriptor >= 0)
            break;
        switch (errno) {
        case EINTR:
            // Interrupted by a signal before a connection came: the loop tries again at once.
            continue;
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        // Where both names have one value, a second case label would not compile.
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
    // Ports arrive in network byte order; for another family peerPort stays 0.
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
    // A null address is bound as IPv4, while Any has neither protocol and takes the IPv6 branch,
    // where v6only 0 lets one socket accept both families.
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
            // The scope may be an index or an interface name: "3" is used as 3, "eth0" is looked
            // up, and an unknown name gives 0.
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
    // The options have to be set before bind() to affect it. The chain stops at the first failure,
    // so errno still belongs to that call when the text is made.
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
// What the descriptor reports for those events (and errors and hang-ups) right now, without
// waiting; 0 for none, or for no descriptor.
short pollNow(int descriptor, short events)
{
    if (descriptor < 0)
        return 0;
    pollfd entry{ descriptor, events, 0 };
    int ready;
    while ((ready = ::poll(&entry, 1, 0)) < 0 && errno == EINTR) { }
    return ready > 0 ? entry.revents : 0;
}

} // namespace

bool hasBeenReset(int descriptor)
{
    // A reset leaves its error on the socket until a read or a write takes it; an orderly
    // close by the peer leaves none. Asked before every read and flush, so asked cheaply:
    // polling takes no socket lock and copies no TCP_INFO.
    return (pollNow(descriptor, 0) & POLLERR) != 0;
}

bool hasPeerClosed(int descriptor)
{
    tcp_info info;
    if (tcpInfo(descriptor, &info))
        return info.tcpi_state == TCP_CLOSE_WAIT || info.tcpi_state == TCP_CLOSE
                || info.tcpi_state == TCP_LAST_ACK;
    // A local socket has no TCP state: the system flags the peer's shutdown instead.
    return (pollNow(descriptor, POLLRDHUP) & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool hasPendingConnection(int listening)
{
    return (pollNow(listening, POLLIN) & POLLIN) != 0;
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
    // inet_pton() gives 1 only for four decimal parts; characters outside Latin-1 become '?' and
    // fail.
    return ::inet_pton(AF_INET, text.toLatin1().constData(), &parsed) == 1;
}

PeerCredentials peerCredentials(int descriptor)
{
    PeerCredentials credentials;
    ucred peer{};
    socklen_t length = sizeof peer;
    if (descriptor >= 0 && ::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0
        && length == sizeof peer) {
        credentials.known = true;
        credentials.pid = peer.pid;
        credentials.uid = peer.uid;
        credentials.gid = peer.gid;
    }
    return credentials;
}

QString addressInUseText()
{
    // Qt's words for EADDRINUSE, so that a local start reads as a TCP one does.
    return QCoreApplication::translate("QNativeSocketEngine",
                                       "The bound address is already in use");
}

namespace {
// The address for the name; false, with *error, when it does not fit.
bool localAddress(const QString &name, sockaddr_un *address, socklen_t *length, QString *error)
{
    const bool abstract = name.startsWith(QLatin1Char('@'));
    const QByteArray bytes = abstract ? name.mid(1).toUtf8() : QFile::encodeName(name);
    if (bytes.isEmpty()) {
        // The system would bind an empty name to an address of its own choosing.
        *error = QStringLiteral("the local socket address is empty");
        return false;
    }
    *address = sockaddr_un{};
    address->sun_family = AF_UNIX;
    // A path needs its terminating zero; an abstract name starts with one and has none.
    if (size_t(bytes.size()) + 1 > sizeof address->sun_path) {
        *error = qt_error_string(ENAMETOOLONG);
        return false;
    }
    std::memcpy(address->sun_path + (abstract ? 1 : 0), bytes.constData(), size_t(bytes.size()));
    *length = socklen_t(offsetof(sockaddr_un, sun_path) + size_t(bytes.size()) + 1);
    return true;
}

// Whether the system lists a listening local socket bound under exactly this path: found
// there, the path is in use without a connection that its server would take for a client.
bool isListedListening(const QByteArray &path)
{
    QFile table(QStringLiteral("/proc/net/unix"));
    if (!table.open(QIODevice::ReadOnly))
        return false;
    // "Num RefCount Protocol Flags Type St Inode Path", Flags in hexadecimal.
    constexpr quint32 kAcceptsConnections = 0x10000;
    table.readLine();
    for (QByteArray line = table.readLine(); !line.isEmpty(); line = table.readLine()) {
        const QList<QByteArray> fields = line.trimmed().split(' ');
        QList<QByteArray> columns;
        for (const QByteArray &field : fields)
            if (!field.isEmpty())
                columns.append(field);
        bool ok = false;
        if (columns.size() >= 8 && columns.at(7) == path
            && (columns.at(3).toUInt(&ok, 16) & kAcceptsConnections) && ok)
            return true;
    }
    return false;
}

// Whether a listener serves the address now (a connection would be taken or waits for room).
// False with *error empty when connecting is refused: nothing listens.
bool isServed(const sockaddr_un &address, socklen_t length, QString *error)
{
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0) {
        *error = qt_error_string(errno);
        return true;
    }
    int result;
    while ((result = ::connect(probe, reinterpret_cast<const sockaddr *>(&address), length)) < 0
           && errno == EINTR) { }
    const int failure = result == 0 ? 0 : errno;
    ::close(probe);
    if (result == 0 || failure == EAGAIN || failure == EINPROGRESS) {
        *error = addressInUseText();
        return true;
    }
    if (failure == ECONNREFUSED)
        return false;
    *error = qt_error_string(failure);
    return true;
}
} // namespace

LocalListener listenLocal(const QString &name, int mode, QString *error)
{
    LocalListener listener;
    sockaddr_un address;
    socklen_t length = 0;
    if (!localAddress(name, &address, &length, error))
        return listener;
    const bool abstract = address.sun_path[0] == '\0';
    struct stat existing;
    if (!abstract && ::lstat(address.sun_path, &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) {
            *error = QStringLiteral("%1 exists and is not a socket").arg(name);
            return listener;
        }
        // Left by a listener that is gone: replaced. A race with another start that replaces
        // it too ends in one bind failing, as the address is in use then. Only a listener
        // bound under another spelling of the path sees the probe, as a client that leaves
        // at once.
        if (isListedListening(QByteArray(address.sun_path))) {
            *error = addressInUseText();
            return listener;
        }
        if (isServed(address, length, error))
            return listener;
        if (::unlink(address.sun_path) != 0 && errno != ENOENT) {
            *error = qt_error_string(errno);
            return listener;
        }
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = qt_error_string(errno);
        return listener;
    }
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), length) != 0) {
        *error = errno == EADDRINUSE ? addressInUseText() : qt_error_string(errno);
        ::close(fd);
        return listener;
    }
    if (!abstract) {
        // Until listen() every connect is refused, so the file's mode is final before anyone
        // can reach the socket through it; no umask, which is the whole process's, is touched.
        struct stat made;
        if (::chmod(address.sun_path, mode_t(mode) & 0777) != 0
            || ::lstat(address.sun_path, &made) != 0) {
            *error = qt_error_string(errno);
            ::unlink(address.sun_path);
            ::close(fd);
            return listener;
        }
        listener.path = name;
        listener.device = quint64(made.st_dev);
        listener.inode = quint64(made.st_ino);
    }
    if (::listen(fd, SOMAXCONN) != 0) {
        *error = qt_error_string(errno);
        removeSocketFile(listener);
        ::close(fd);
        return LocalListener();
    }
    listener.descriptor = fd;
    return listener;
}

void removeSocketFile(const LocalListener &listener)
{
    if (listener.path.isEmpty())
        return;
    const QByteArray path = QFile::encodeName(listener.path);
    struct stat now;
    if (::lstat(path.constData(), &now) == 0 && quint64(now.st_dev) == listener.device
        && quint64(now.st_ino) == listener.inode)
        ::unlink(path.constData());
}

} // namespace PosixSocket
