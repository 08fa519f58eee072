#ifndef STRESSSUPPORT_H
#define STRESSSUPPORT_H

// Helpers shared by the stress cases: more plain POSIX client sockets (on top of those in
// sockethelpers.h, so that clients can be driven from other threads without an event
// loop), the resident size read from /proc, a small seeded generator, and the status-map
// bookkeeping every case needs.

#include "sockethelpers.h"

#include <QtCore/QByteArray>
#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QHash>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QTimer>
#include <QtCore/QtGlobal>
#include <QtCore/QVariantMap>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace stress {

// Prints one figure line; CTest keeps it in the test's output.
inline void figure(const QString &text)
{
    std::printf("stress: %s\n", qPrintable(text));
    std::fflush(stdout);
}

// A count or size of a case, scaled by CORVANE_STRESS_PERCENT (default 100; never below
// minimum). The valgrind step shrinks the suite this way, since memcheck runs some twenty
// times slower; the figures a case prints name the sizes it ran with.
inline qint64 scaled(qint64 full, qint64 minimum = 1)
{
    bool ok = false;
    const int percent = qEnvironmentVariableIntValue("CORVANE_STRESS_PERCENT", &ok);
    if (!ok || percent <= 0 || percent >= 100)
        return full;
    return std::max(minimum, full * percent / 100);
}

// Raises the soft descriptor limit towards `wanted` (never past the hard limit) and
// returns the limit in force afterwards.
inline rlim_t raiseDescriptorLimit(rlim_t wanted)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur = (limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= wanted)
                ? wanted
                : limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur;
}

inline qint64 residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// splitmix64: small, fast and the same on every platform, so a seed replays exactly.
class Rng
{
public:
    explicit Rng(quint64 seed) : m_state(seed) { }
    quint64 next()
    {
        quint64 z = (m_state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // Uniform in [low, high].
    qint64 between(qint64 low, qint64 high)
    {
        return low + qint64(next() % quint64(high - low + 1));
    }
    void fill(char *out, qint64 size)
    {
        while (size >= 8) {
            const quint64 v = next();
            std::memcpy(out, &v, 8);
            out += 8;
            size -= 8;
        }
        if (size > 0) {
            const quint64 v = next();
            std::memcpy(out, &v, size_t(size));
        }
    }
    QByteArray bytes(qint64 size)
    {
        QByteArray out(int(size), Qt::Uninitialized);
        fill(out.data(), size);
        return out;
    }

private:
    quint64 m_state;
};

inline void setNonBlocking(int fd, bool on)
{
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

// Starts a non-blocking connect; returns the descriptor (connect in progress or done) or -1.
inline int connectStart(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const sockaddr_in address = raw::loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0
        && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline int socketError(int fd)
{
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
        return errno;
    return error;
}

// Writes everything, blocking; false on an error.
inline bool sendAll(int fd, const char *data, qint64 size)
{
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size_t(size), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

// Appends whatever is readable now without blocking. Returns false once the peer has
// closed or reset the connection.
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

// The key the library gives the client on the other end of fd.
inline QString keyOf(int fd)
{
    return QStringLiteral("127.0.0.1-%1").arg(raw::localPort(fd));
}

// For every connection accepted on serverPort in this process: the client's port and the
// descriptor the server holds for it, found by asking every open descriptor.
inline QHash<quint16, int> acceptedDescriptorsByPeerPort(quint16 serverPort)
{
    QHash<quint16, int> out;
    const QStringList entries =
            QDir(QStringLiteral("/proc/self/fd"))
                    .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
    for (const QString &entry : entries) {
        const int fd = entry.toInt();
        sockaddr_in local{}, peer{};
        socklen_t localSize = sizeof local, peerSize = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &localSize) != 0
            || local.sin_family != AF_INET || ntohs(local.sin_port) != serverPort)
            continue;
        if (::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peerSize) != 0)
            continue;
        out.insert(ntohs(peer.sin_port), fd);
    }
    return out;
}

// Like QTest::qWaitFor, but without its 10 ms naps: runs the event loop (woken at least
// every millisecond, for conditions that only a client socket shows) until the condition
// holds or the timeout passes. For runs of thousands of short waits.
template<typename Condition>
bool waitFor(Condition condition, int timeoutMs)
{
    if (condition())
        return true;
    QTimer tick;
    tick.start(1);
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (condition())
            return true;
    }
    return condition();
}

// The client keys of the given client descriptors, ordered by the descriptor that the
// server on serverPort holds for each: the order in which CloseServer reports them.
inline QStringList keysInDescriptorOrder(quint16 serverPort, const std::vector<int> &clients)
{
    const QHash<quint16, int> byPort = acceptedDescriptorsByPeerPort(serverPort);
    std::vector<std::pair<int, QString>> ordered;
    for (int fd : clients)
        ordered.emplace_back(byPort.value(raw::localPort(fd), -1), keyOf(fd));
    std::sort(ordered.begin(), ordered.end());
    QStringList out;
    for (const auto &entry : ordered)
        out << entry.second;
    return out;
}

// The state text of a status map ("connect", "Disconnect", "is Open success ", ...).
inline QString stateOf(const QVariantMap &map)
{
    return map
            .value(map.value(QStringLiteral("type")).toString() == QLatin1String("server")
                           ? QStringLiteral("server_state")
                           : QStringLiteral("client_state"))
            .toString();
}

// The client key a host forms from a client map.
inline QString keyOf(const QVariantMap &map)
{
    return map.value(QStringLiteral("client_address")).toString() + QLatin1Char('-')
            + QString::number(map.value(QStringLiteral("client_port")).toInt());
}

inline double millisecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count();
}

// Drops the library's per-client debug and critical lines (thousands of them under load);
// warnings and worse still reach the handler installed before. Install it from initTestCase(),
// after Qt Test has put its own handler in place.
class QuietLog
{
public:
    static void install()
    {
        if (!s_installed.exchange(true))
            s_previous = qInstallMessageHandler(&QuietLog::handler);
    }

private:
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        if (type == QtDebugMsg || type == QtInfoMsg)
            return;
        if (type == QtCriticalMsg
            && message.startsWith(QLatin1String("zuClientSession::slotErrorHandle: ")))
            return;
        if (s_previous)
            s_previous(type, context, message);
    }

    static inline std::atomic<bool> s_installed{ false };
    static inline QtMessageHandler s_previous = nullptr;
};

} // namespace stress

#endif // STRESSSUPPORT_H
