#ifndef TESTSUPPORT_H
#define TESTSUPPORT_H

// Small helpers shared by the auto tests: the host trace (log lines and status maps in
// order), free loopback ports, status-map checks and socket reads.

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QMutex>
#include <QtCore/QPair>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>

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
#include <QtCore/QMetaProperty>
#include <QtCore/QRegularExpression>
#include <QtCore/QObject>
#include <QtCore/QVariant>
#include <QtCore/QVariantMap>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QTest>

#include "corvane.h"
#include "sockethelpers.h"

// What a host observes, in the order it happened: every log line as "<level>: <text>" and
// every status map handed to addMap() as "map: <type> <state>" (the maps kept alongside).
// With WithClientPeer, client maps also name the peer: "map: client <state> <address>
// <port>". It replaces the message handler while it lives (one at a time).
class HostTrace
{
public:
    enum MapText { TypeAndState, WithClientPeer };

    explicit HostTrace(MapText mapText = TypeAndState) : m_mapText(mapText)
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
    // Records every text the signal carries at the moment it is emitted, as "<label>: <text>".
    template<typename Sender, typename Signal>
    void watchText(const Sender *sender, Signal signal, const QString &label)
    {
        QObject::connect(
                sender, signal, &m_context,
                [this, label](const QString &text) {
                    QMutexLocker lock(&m_mutex);
                    m_events << label + QStringLiteral(": ") + text;
                },
                Qt::DirectConnection);
    }
    void addMap(const QVariantMap &map)
    {
        const QString type = map.value(QStringLiteral("type")).toString();
        const bool server = type == QLatin1String("server");
        const QString state =
                map.value(server ? QStringLiteral("server_state") : QStringLiteral("client_state"))
                        .toString();
        QString text = QStringLiteral("map: %1 %2").arg(type, state);
        if (!server && m_mapText == WithClientPeer)
            text += QStringLiteral(" %1 %2").arg(
                    map.value(QStringLiteral("client_address")).toString(),
                    map.value(QStringLiteral("client_port")).toString());
        QMutexLocker lock(&m_mutex);
        m_events << text;
        m_maps << map;
    }

    QStringList events() const
    {
        QMutexLocker lock(&m_mutex);
        return m_events;
    }
    int size() const
    {
        QMutexLocker lock(&m_mutex);
        return m_events.size();
    }
    // The events from the library itself: its status maps and its own log lines, leaving
    // out what Qt logs (those messages begin with a Qt class name).
    QStringList libraryEvents() const
    {
        QStringList out;
        for (const QString &e : events())
            if (!QStringView(e).mid(e.indexOf(QLatin1Char(' ')) + 1).startsWith(QLatin1Char('Q')))
                out << e;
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
    const MapText m_mapText;
    QtMessageHandler m_previous = nullptr;
    mutable QMutex m_mutex;
    QStringList m_events;
    QList<QVariantMap> m_maps;
    QObject m_context;
};

// The key a host forms from a client map: "<address>-<port>".
// Connects the client and returns the first map the trace records after that (the "connect"
// map of that client); empty when the client cannot connect or no map comes.
inline QVariantMap connectAndAwaitMap(const HostTrace &trace, QTcpSocket &client, quint16 port,
                                      const QHostAddress &address = QHostAddress::LocalHost)
{
    const int before = trace.maps().size();
    client.connectToHost(address, port);
    if (!client.waitForConnected(10000)
        || !QTest::qWaitFor([&] { return trace.maps().size() > before; }, 10000))
        return {};
    return trace.maps().at(before);
}

inline QString keyOf(const QVariantMap &clientMap)
{
    return clientMap.value(QStringLiteral("client_address")).toString() + QLatin1Char('-')
            + QString::number(clientMap.value(QStringLiteral("client_port")).toInt());
}

// One emission of either RecvDatas signal; the unkeyed one has a null key.
struct Emission
{
    QString key;
    QByteArray block;
};

// A host as the header describes one: the object made by CorvaneCreate, its status maps,
// warnings and the log in one trace, every block that RecvDatas(QByteArray) delivered, and
// both RecvDatas signals in the order they came.
struct Host
{
    HostTrace trace; // declared first: it outlives the object and keeps the reports of its deletion
    ICorvane *object = CorvaneCreate(QHostAddress::LocalHost, 0);
    QList<QByteArray> blocks;
    QList<Emission> emissions;

    Host()
    {
        trace.watch(object, &ICorvane::SignalConnect);
        trace.watchText(object, &ICorvane::SignalWarning, QStringLiteral("SignalWarning"));
        QObject::connect(object, qOverload<QByteArray>(&ICorvane::RecvDatas), object,
                         [this](const QByteArray &block) {
                             blocks << block;
                             emissions << Emission{ QString(), block };
                         });
        QObject::connect(object, qOverload<QString, QByteArray>(&ICorvane::RecvDatas), object,
                         [this](const QString &key, const QByteArray &block) {
                             emissions << Emission{ key, block };
                         });
    }
    Corvane *corvane() const { return qobject_cast<Corvane *>(object); }
    ~Host() { CorvaneDelete(object); }
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    // Opens on a port that is free on the address; returns it, or 0 when no start was reported.
    quint16 open(const QString &address = QStringLiteral("127.0.0.1"))
    {
        const quint16 port = freePort(address.isEmpty() ? QHostAddress(QHostAddress::LocalHost)
                                                        : QHostAddress(address));
        const int before = trace.maps().size();
        object->OpenServer(address, port);
        return port && trace.maps().size() == before + 1 ? port : 0;
    }

    // Connects the client and returns the "connect" map the host received for it.
    QVariantMap connectClient(QTcpSocket &client, quint16 port,
                              const QHostAddress &address = QHostAddress::LocalHost)
    {
        return connectAndAwaitMap(trace, client, port, address);
    }

    QByteArray received() const
    {
        QByteArray all;
        for (const QByteArray &block : blocks)
            all += block;
        return all;
    }
    bool waitForReceived(int size, int timeoutMs = 20000)
    {
        return QTest::qWaitFor([&] { return received().size() >= size; }, timeoutMs);
    }

    // Empty when every unkeyed block was followed at once by the same block with a key.
    QString pairingMismatch() const
    {
        if (emissions.size() % 2 != 0)
            return QStringLiteral("%1 emissions, an odd number").arg(emissions.size());
        for (int i = 0; i < emissions.size(); i += 2) {
            const Emission &unkeyed = emissions.at(i);
            const Emission &keyed = emissions.at(i + 1);
            if (!unkeyed.key.isNull() || keyed.key.isEmpty() || unkeyed.block != keyed.block)
                return QStringLiteral(
                               "emissions %1 and %2 are (\"%3\", \"%4\") and (\"%5\", \"%6\")")
                        .arg(i)
                        .arg(i + 1)
                        .arg(unkeyed.key, QString::fromLatin1(unkeyed.block), keyed.key,
                             QString::fromLatin1(keyed.block));
        }
        return QString();
    }
    // The keyed blocks joined per key.
    QMap<QString, QByteArray> receivedByKey() const
    {
        QMap<QString, QByteArray> out;
        for (const Emission &e : emissions)
            if (!e.key.isNull())
                out[e.key] += e.block;
        return out;
    }
    // The keys of the given clients in ascending descriptor order, from the "N  connecting
    // ..." lines and the "connect" map that followed each (a closed client's descriptor is
    // given to a later one). Needs the trace from before the first of those clients.
    QStringList keysByDescriptor(const QStringList &clientKeys) const
    {
        static const QRegularExpression accepted(QStringLiteral("^debug: (\\d+)  connecting"));
        const QList<QVariantMap> connects = trace.clientMaps(QStringLiteral("connect"));
        QMap<int, QString> byDescriptor;
        int descriptor = -1;
        int next = 0;
        for (const QString &event : trace.events()) {
            const QRegularExpressionMatch match = accepted.match(event);
            if (match.hasMatch())
                descriptor = match.captured(1).toInt();
            else if (event == QLatin1String("map: client connect") && next < connects.size())
                byDescriptor.insert(descriptor, keyOf(connects.at(next++)));
        }
        QStringList out;
        for (const QString &key : qAsConst(byDescriptor))
            if (clientKeys.contains(key))
                out << key;
        return out;
    }
};

// The thread count once it holds still: the threads of sessions dropped a moment ago may
// still be ending (Qt's threads are detached; wait() returns before they are gone).
inline int settledThreadCount()
{
    int count = threadCount();
    for (int i = 0; i < 100; ++i) {
        QTest::qWait(20);
        if (threadCount() == count)
            break;
        count = threadCount();
    }
    return count;
}

// The descriptor of the newest connection the trace saw logged ("N  connecting ..."), or -1.
inline int newestDescriptor(const HostTrace &trace)
{
    const QStringList lines = trace.lines(QStringLiteral("debug"));
    for (auto it = lines.crbegin(); it != lines.crend(); ++it)
        if (it->endsWith(QLatin1String("  connecting ...")))
            return it->section(QLatin1Char(' '), 0, 0).toInt();
    return -1;
}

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

// The properties a class adds to its meta-object, one per line, such as "int serverPort
// read-only" (or "read-write", and " notify <signal>" when it has one).
inline QStringList declaredProperties(const QMetaObject &meta)
{
    QStringList out;
    for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i) {
        const QMetaProperty property = meta.property(i);
        QString text =
                QStringLiteral("%1 %2 %3")
                        .arg(QLatin1String(property.typeName()), QLatin1String(property.name()),
                             QLatin1String(property.isWritable() ? "read-write" : "read-only"));
        if (property.hasNotifySignal())
            text += QStringLiteral(" notify ") + QLatin1String(property.notifySignal().name());
        out << text;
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

// Bytes from their values: byteValues({ 192, 0, 2, 1 }).
inline QByteArray byteValues(std::initializer_list<int> values)
{
    QByteArray out;
    for (const int v : values)
        out += char(v);
    return out;
}

// A PROXY protocol version 2 header: the signature, version and command, family and
// protocol, the length of the address block (its real length unless given), the block.
inline QByteArray proxyHeaderV2(quint8 versionCommand, quint8 familyProtocol,
                                const QByteArray &block, int length = -1)
{
    if (length < 0)
        length = block.size();
    QByteArray header("\r\n\r\n\0\r\nQUIT\n", 12);
    header += char(versionCommand);
    header += char(familyProtocol);
    header += char(length >> 8);
    header += char(length & 0xff);
    return header + block;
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

// Qt's error text for a listen on a port that another socket holds.
inline QString portInUseErrorText()
{
    QTcpServer holder, second;
    holder.listen(QHostAddress::LocalHost, 0);
    second.listen(QHostAddress::LocalHost, holder.serverPort());
    return second.errorString();
}

inline bool ipv6LoopbackAvailable()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHostIPv6, 0);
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
