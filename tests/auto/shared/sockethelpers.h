#ifndef SOCKETHELPERS_H
#define SOCKETHELPERS_H

// Plain POSIX loopback sockets, outside Qt's control (for resets, shared client ports,
// descriptors a test hands to the server itself, and clients driven from threads without
// an event loop), and the process's thread and descriptor counts read from /proc.

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QString>
#include <QtCore/QtGlobal>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

inline int entriesIn(const char *dir)
{
    return int(QDir(QString::fromLatin1(dir))
                       .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)
                       .size());
}
inline int threadCount()
{
    return entriesIn("/proc/self/task");
}
// Open descriptors of this process (the listing's own descriptor is closed again before
// the count is taken, so it does not show).
inline int descriptorCount()
{
    return entriesIn("/proc/self/fd");
}
inline bool descriptorIsOpen(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}

namespace raw {

inline sockaddr_in loopback(quint16 port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// The local port of a socket, 0 if it has none.
inline quint16 localPort(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return 0;
    return ntohs(a.sin_port);
}

// A listening socket on 127.0.0.1 at a port the system picks (the test's own, not the library's).
inline int listener(quint16 *port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0
        || ::listen(fd, 64) != 0)
        return -1;
    *port = localPort(fd);
    return fd;
}

// A blocking client connected to 127.0.0.1:port; the descriptor or -1 (errno set). With
// shared set, it is bound first, to fromPort or (0) to a port the system picks, with
// address reuse on: then several clients can share one local port towards different
// listeners.
inline int connectTo(quint16 port, bool shared = false, quint16 fromPort = 0)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const auto fail = [fd] {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    };
    // Other clients leave the choice of port to connect(), which may take one that is
    // still waiting out an earlier close: a burst of clients needs that.
    if (shared) {
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in from = loopback(fromPort);
        if (::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0)
            return fail();
    }
    sockaddr_in to = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0)
        return fail();
    return fd;
}

inline int acceptOne(int listenFd)
{
    return ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
}

// Makes close() send a reset instead of an orderly FIN.
inline void setResetOnClose(int fd)
{
    const linger l{ 1, 0 };
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// Closes with a zero linger time, so the peer gets a reset instead of an orderly close.
inline void resetClose(int fd)
{
    setResetOnClose(fd);
    ::close(fd);
}

// What has arrived so far, without blocking (the library writes from the event loop).
inline QByteArray takeAvailable(int fd)
{
    QByteArray out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0)
            return out;
        out.append(buf, int(n));
    }
}

// True once the peer has closed or reset the connection (pending bytes are drained).
inline bool peerEnded(int fd)
{
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0)
            return true;
        if (n < 0)
            return errno != EAGAIN && errno != EWOULDBLOCK;
    }
}

// A connected pair through a listener of the test's own: {client end, server end}.
struct Pair
{
    int client = -1;
    int server = -1;
};

inline Pair pair(int listenFd, quint16 listenPort, bool shared = false, quint16 fromPort = 0)
{
    Pair p;
    p.client = connectTo(listenPort, shared, fromPort);
    if (p.client >= 0)
        p.server = acceptOne(listenFd);
    return p;
}

// A client with a small receive buffer that never reads: what is sent to it piles up in the
// host. -1 when it cannot connect.
inline int stalledClient(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const sockaddr_in address = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Moves a descriptor to a number that is free (target must not be open).
inline int moveTo(int fd, int target)
{
    if (descriptorIsOpen(target) || ::dup3(fd, target, O_CLOEXEC) != target)
        return -1;
    ::close(fd);
    return target;
}

} // namespace raw

#endif // SOCKETHELPERS_H
