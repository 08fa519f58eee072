#ifndef TEARDOWNSUPPORT_H
#define TEARDOWNSUPPORT_H

// Helpers for the disconnect and teardown tests: one ordered record of log lines and
// status maps, raw loopback sockets (for resets, shared client ports and descriptors the
// test hands to the server itself), and the process's thread and descriptor counts.

#include "testsupport.h"

#include <QtCore/QDir>
#include <QtCore/QList>
#include <QtCore/QMutex>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariantMap>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

// Log lines and status maps in the order they happened. Log lines read "<level> <text>",
// client maps "map <state> <address> <port>", server maps "map <state>".
class Trace
{
public:
    Trace()
    {
        s_current = this;
        m_previous = qInstallMessageHandler(&Trace::handler);
    }
    ~Trace()
    {
        qInstallMessageHandler(m_previous);
        s_current = nullptr;
    }
    Trace(const Trace &) = delete;
    Trace &operator=(const Trace &) = delete;

    void addMap(const QVariantMap &map)
    {
        QString text;
        if (map.value(QStringLiteral("type")).toString() == QLatin1String("client"))
            text = QStringLiteral("map %1 %2 %3")
                           .arg(map.value(QStringLiteral("client_state")).toString(),
                                map.value(QStringLiteral("client_address")).toString(),
                                map.value(QStringLiteral("client_port")).toString());
        else
            text = QStringLiteral("map ") + map.value(QStringLiteral("server_state")).toString();
        QMutexLocker lock(&m_mutex);
        m_events << text;
        m_maps << map;
    }

    QStringList events() const
    {
        QMutexLocker lock(&m_mutex);
        return m_events;
    }
    // The events from the library itself: its status maps and its own log lines, leaving
    // out what Qt logs (those messages begin with a Qt class name).
    QStringList libraryEvents() const
    {
        QStringList out;
        for (const QString &e : events())
            if (!e.midRef(e.indexOf(QLatin1Char(' ')) + 1).startsWith(QLatin1Char('Q')))
                out << e;
        return out;
    }
    QList<QVariantMap> maps() const
    {
        QMutexLocker lock(&m_mutex);
        return m_maps;
    }
    QList<QVariantMap> clientMaps(const QString &state) const
    {
        QList<QVariantMap> out;
        for (const QVariantMap &m : maps())
            if (m.value(QStringLiteral("client_state")).toString() == state)
                out << m;
        return out;
    }
    int count(const QString &event) const { return events().count(event); }
    int countContaining(const QString &part) const
    {
        int n = 0;
        for (const QString &e : events())
            n += e.contains(part) ? 1 : 0;
        return n;
    }
    int size() const
    {
        QMutexLocker lock(&m_mutex);
        return m_events.size();
    }
    void clear()
    {
        QMutexLocker lock(&m_mutex);
        m_events.clear();
        m_maps.clear();
    }

private:
    static void handler(QtMsgType type, const QMessageLogContext &, const QString &message)
    {
        static const char *const names[] = { "debug", "warning", "critical", "fatal", "info" };
        if (Trace *self = s_current) {
            QMutexLocker lock(&self->m_mutex);
            self->m_events << QString::fromLatin1(names[type]) + QLatin1Char(' ') + message;
        }
    }

    static inline Trace *s_current = nullptr;
    QtMessageHandler m_previous = nullptr;
    mutable QMutex m_mutex;
    QStringList m_events;
    QList<QVariantMap> m_maps;
};

inline QString disconnectedLine(int descriptor)
{
    return QStringLiteral("debug %1  Disconnected").arg(descriptor);
}

inline QString errorLine(const char *error)
{
    return QStringLiteral("critical zuClientSession::slotErrorHandle:  QAbstractSocket::")
            + QLatin1String(error);
}

inline QString clientEvent(const QString &state, const QString &address, quint16 port)
{
    return QStringLiteral("map %1 %2 %3").arg(state, address).arg(port);
}

// The exact client map: five entries, texts as QString and the port as an int.
inline bool isClientMap(const QVariantMap &map, const QString &address, quint16 port,
                        const QString &state)
{
    return map.size() == 5 && map.value(QStringLiteral("type")) == QStringLiteral("client")
            && map.value(QStringLiteral("client_address")).userType() == QMetaType::QString
            && map.value(QStringLiteral("client_address")).toString() == address
            && map.value(QStringLiteral("client_port")).userType() == QMetaType::Int
            && map.value(QStringLiteral("client_port")).toInt() == int(port)
            && map.value(QStringLiteral("client_name")).userType() == QMetaType::QString
            && map.value(QStringLiteral("client_name")).toString().isEmpty()
            && map.value(QStringLiteral("client_state")).toString() == state;
}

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
inline int descriptorCount()
{
    return entriesIn("/proc/self/fd");
}
inline bool isOpenDescriptor(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}

// Plain blocking loopback sockets, outside Qt's control.
namespace raw {

inline sockaddr_in loopback(quint16 port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

inline quint16 localPort(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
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

// A client connected to 127.0.0.1:port. With shared set, it is bound first, to fromPort
// or (0) to a port the system picks, with address reuse on: then several clients can
// share one local port towards different listeners.
inline int connectTo(quint16 port, bool shared = false, quint16 fromPort = 0)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Other clients leave the choice of port to connect(), which may take one that is
    // still waiting out an earlier close: a burst of clients needs that.
    if (shared) {
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in from = loopback(fromPort);
        if (::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in to = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline int acceptOne(int listenFd)
{
    return ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
}

// Closes with a zero linger time, so the peer gets a reset instead of an orderly close.
inline void resetClose(int fd)
{
    const linger l{ 1, 0 };
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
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

// Moves a descriptor to a number that is free (target must not be open).
inline int moveTo(int fd, int target)
{
    if (isOpenDescriptor(target) || ::dup3(fd, target, O_CLOEXEC) != target)
        return -1;
    ::close(fd);
    return target;
}

} // namespace raw

#endif // TEARDOWNSUPPORT_H
