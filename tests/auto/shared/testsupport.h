#ifndef TESTSUPPORT_H
#define TESTSUPPORT_H

// Small helpers shared by the auto tests: log capture and free loopback ports.

#include <QtCore/QList>
#include <QtCore/QMutex>
#include <QtCore/QPair>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>

// Captures every message the process logs while it is alive (one at a time).
class LogCapture
{
public:
    using Entry = QPair<QtMsgType, QString>;

    LogCapture()
    {
        s_current = this;
        m_previous = qInstallMessageHandler(&LogCapture::handler);
    }
    ~LogCapture()
    {
        qInstallMessageHandler(m_previous);
        s_current = nullptr;
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QList<Entry> entries() const
    {
        QMutexLocker lock(&m_mutex);
        return m_entries;
    }
    // The texts of the messages of one type, in order.
    QStringList messages(QtMsgType type) const
    {
        QStringList out;
        for (const Entry &e : entries())
            if (e.first == type)
                out << e.second;
        return out;
    }
    QStringList all() const
    {
        QStringList out;
        for (const Entry &e : entries())
            out << e.second;
        return out;
    }
    void clear()
    {
        QMutexLocker lock(&m_mutex);
        m_entries.clear();
    }

private:
    static void handler(QtMsgType type, const QMessageLogContext &, const QString &message)
    {
        if (LogCapture *self = s_current) {
            QMutexLocker lock(&self->m_mutex);
            self->m_entries.append({ type, message });
        }
    }

    static inline LogCapture *s_current = nullptr;
    QtMessageHandler m_previous = nullptr;
    mutable QMutex m_mutex;
    QList<Entry> m_entries;
};

// A port that was free on the given address a moment ago (the library does not
// report the port the system picks for port 0, so tests choose one first).
inline quint16 freePort(const QHostAddress &address = QHostAddress::LocalHost)
{
    QTcpServer probe;
    if (!probe.listen(address, 0))
        return 0;
    return probe.serverPort();
}

// ---------------------------------------------------------------------------------------
// Helpers of the host, server and session tests.

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QMetaMethod>
#include <QtCore/QObject>
#include <QtCore/QVariant>
#include <QtCore/QVariantMap>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QTest>

#include <fcntl.h>

// What a host observes, in the order it happened: every log line as "<level>: <text>" and
// every status map handed to addMap() as "map: <type> <state>" (the maps kept alongside).
// It replaces the message handler while it lives, so use it instead of LogCapture, not with it.
class HostTrace
{
public:
    HostTrace()
    {
        s_current = this;
        m_previous = qInstallMessageHandler(&HostTrace::handler);
    }
    ~HostTrace()
    {
        qInstallMessageHandler(m_previous);
        s_current = nullptr;
    }
    HostTrace(const HostTrace &) = delete;
    HostTrace &operator=(const HostTrace &) = delete;

    // Records every map the signal carries at the moment it is emitted.
    template<typename Sender, typename Signal>
    void watch(const Sender *sender, Signal signal)
    {
        QObject::connect(
                sender, signal, &m_context, [this](const QVariantMap &map) { addMap(map); },
                Qt::DirectConnection);
    }
    void addMap(const QVariantMap &map)
    {
        const bool server = map.value(QStringLiteral("type")).toString() == QLatin1String("server");
        const QString state =
                map.value(server ? QStringLiteral("server_state") : QStringLiteral("client_state"))
                        .toString();
        QMutexLocker lock(&m_mutex);
        m_events << QStringLiteral("map: %1 %2")
                            .arg(map.value(QStringLiteral("type")).toString(), state);
        m_maps << map;
    }

    QStringList events() const
    {
        QMutexLocker lock(&m_mutex);
        return m_events;
    }
    QList<QVariantMap> maps() const
    {
        QMutexLocker lock(&m_mutex);
        return m_maps;
    }
    // The log lines of one level ("debug", "warning", "critical", ...), without the prefix.
    QStringList lines(const QString &level) const
    {
        QStringList out;
        const QString prefix = level + QStringLiteral(": ");
        for (const QString &e : events())
            if (e.startsWith(prefix))
                out << e.mid(prefix.size());
        return out;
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
        if (HostTrace *self = s_current) {
            QMutexLocker lock(&self->m_mutex);
            self->m_events << QString::fromLatin1(names[type]) + QStringLiteral(": ") + message;
        }
    }

    static inline HostTrace *s_current = nullptr;
    QtMessageHandler m_previous = nullptr;
    mutable QMutex m_mutex;
    QStringList m_events;
    QList<QVariantMap> m_maps;
    QObject m_context;
};

// A status map as expected: its entries in iteration order, each value with its type.
using MapEntries = QList<QPair<QString, QVariant>>;

inline MapEntries serverMapEntries(const QString &address, int port, const QString &state)
{
    return { { QStringLiteral("server_address"), address },
             { QStringLiteral("server_port"), port },
             { QStringLiteral("server_state"), state },
             { QStringLiteral("type"), QStringLiteral("server") } };
}

// Accepted connections carry no peer name.
inline MapEntries clientMapEntries(const QString &address, int port, const QString &state)
{
    return { { QStringLiteral("client_address"), address },
             { QStringLiteral("client_name"), QString() },
             { QStringLiteral("client_port"), port },
             { QStringLiteral("client_state"), state },
             { QStringLiteral("type"), QStringLiteral("client") } };
}

// Empty when the map holds exactly the expected entries, in that order, with the same value
// types (a port must be an int, never a string); otherwise says what differs.
inline QString mapMismatch(const QVariantMap &map, const MapEntries &expected)
{
    QStringList keys;
    for (const auto &entry : expected)
        keys << entry.first;
    if (map.keys() != keys)
        return QStringLiteral("keys are (%1), expected (%2)")
                .arg(map.keys().join(QLatin1Char(',')), keys.join(QLatin1Char(',')));
    for (const auto &entry : expected) {
        const QVariant value = map.value(entry.first);
        if (value.userType() != entry.second.userType())
            return QStringLiteral("%1 is a %2, expected a %3")
                    .arg(entry.first, QLatin1String(value.typeName()),
                         QLatin1String(entry.second.typeName()));
        if (value != entry.second)
            return QStringLiteral("%1 is \"%2\", expected \"%3\"")
                    .arg(entry.first, value.toString(), entry.second.toString());
    }
    return QString();
}

// The methods a class adds to its meta-object, one per line as declarations with access and
// kind, such as "protected slot void onRecvData(QByteArray mdata)".
inline QStringList declaredMethods(const QMetaObject &meta)
{
    static const char *const access[] = { "private", "protected", "public" };
    static const char *const kinds[] = { "method", "signal", "slot", "constructor" };
    QStringList out;
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        const QMetaMethod method = meta.method(i);
        QStringList parameters;
        const QList<QByteArray> types = method.parameterTypes();
        const QList<QByteArray> names = method.parameterNames();
        for (int p = 0; p < types.size(); ++p)
            parameters << QString::fromLatin1(
                    names.at(p).isEmpty() ? types.at(p) : types.at(p) + ' ' + names.at(p));
        out << QStringLiteral("%1 %2 %3 %4(%5)")
                        .arg(QLatin1String(access[method.access()]),
                             QLatin1String(kinds[method.methodType()]),
                             QLatin1String(method.typeName()), QString::fromLatin1(method.name()),
                             parameters.join(QLatin1String(", ")));
    }
    return out;
}

// Bytes in a pattern in which any loss or shift shows; the first 256 hold every byte value
// once, NUL included.
inline QByteArray patternBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + i / 256) & 0xff);
    return bytes;
}

// Reads from the socket, running the event loop, until it holds at least count bytes.
inline QByteArray receiveAtLeast(QTcpSocket &socket, qint64 count, int timeoutMs = 20000)
{
    QByteArray received;
    (void)QTest::qWaitFor(
            [&] {
                received += socket.readAll();
                return received.size() >= count;
            },
            timeoutMs);
    return received;
}

// Reads, running the event loop, until the received bytes end with the marker; puts what
// came before the marker into *before.
inline bool receiveUntilMarker(QTcpSocket &socket, const QByteArray &marker, QByteArray *before,
                               int timeoutMs = 20000)
{
    QByteArray received;
    const bool ok = QTest::qWaitFor(
            [&] {
                received += socket.readAll();
                return received.endsWith(marker);
            },
            timeoutMs);
    *before = ok ? received.left(received.size() - marker.size()) : received;
    return ok;
}

// True when a connection attempt to the address and port is refused: nothing listens there.
inline bool refusesConnections(const QHostAddress &address, quint16 port)
{
    QTcpSocket probe;
    probe.connectToHost(address, port);
    return !probe.waitForConnected(10000)
            && probe.error() == QAbstractSocket::ConnectionRefusedError;
}

inline bool ipv6LoopbackAvailable()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHostIPv6, 0);
}

inline bool descriptorIsOpen(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}

// A listener that keeps the native descriptors of the connections it accepts, unwrapped,
// so that a test can hand them to the library's own classes.
class DescriptorTaker : public QTcpServer
{
public:
    QList<int> taken;

    // Waits, running the event loop, until count descriptors have been taken in all.
    bool waitForTaken(int count, int timeoutMs = 10000)
    {
        return QTest::qWaitFor([&] { return taken.size() >= count; }, timeoutMs);
    }

protected:
    void incomingConnection(qintptr descriptor) override { taken << int(descriptor); }
};

#endif // TESTSUPPORT_H
