#ifndef SCENARIO_H
#define SCENARIO_H

// The exchange every consumer host runs against the installed library: listen on a free
// loopback port, let one client connect, greet it, answer its bytes by its client key,
// and check every status map and the start-up log line. It reaches the library object
// only through ICorvane's virtual operations; each host wires the signals its own way.

#include "corvane.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QList>
#include <QtCore/QStringList>
#include <QtCore/QVariantMap>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <cstdio>
#include <functional>

namespace scenario {

// Everything the library logs, kept quiet unless the exchange fails.
inline QStringList &logLines()
{
    static QStringList lines;
    return lines;
}

inline void recordMessage(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    static const char *const levels[] = { "debug", "warning", "critical", "fatal", "info" };
    logLines() << QStringLiteral("%1: %2").arg(QLatin1String(levels[type]), text);
}

// Returns the process exit code for a failure.
inline int fail(const QString &what)
{
    std::fprintf(stderr, "FAIL: %s\n", qPrintable(what));
    for (const QString &line : qAsConst(logLines()))
        std::fprintf(stderr, "  log %s\n", qPrintable(line));
    return 1;
}

inline bool waitFor(const std::function<bool()> &done, int ms = 10000)
{
    QDeadlineTimer deadline(ms);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return done();
}

inline QString describe(const QVariantMap &map)
{
    QStringList parts;
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        parts << QStringLiteral("%1=%2(%3)")
                         .arg(it.key(), it.value().toString(),
                              QString::fromLatin1(it.value().typeName()));
    return parts.join(QLatin1String(", "));
}

// Receives what the library reports; the host's signal receivers forward to it.
class Host
{
public:
    explicit Host(ICorvane *server) : m_server(server) { }

    void onStatus(const QVariantMap &map)
    {
        maps << map;
        if (map.value(QStringLiteral("client_state")) == QLatin1String("connect")) {
            m_key = QStringLiteral("%1-%2")
                            .arg(map.value(QStringLiteral("client_address")).toString())
                            .arg(map.value(QStringLiteral("client_port")).toInt());
            m_server->sendDatas(QByteArrayLiteral("hello;"));
        }
    }
    void onBytes(const QByteArray &data)
    {
        received += data;
        m_server->sendDatas(m_key, "pong:" + data);
    }

    QList<QVariantMap> maps;
    QByteArray received;
    int port = 0;

private:
    ICorvane *m_server;
    QString m_key;
};

inline bool checkMap(const QVariantMap &map, const QVariantMap &expected)
{
    // QVariantMap iterates in key order: comparing the key lists checks that order too.
    bool same = map.keys() == expected.keys();
    for (auto it = expected.cbegin(); same && it != expected.cend(); ++it) {
        const QVariant value = map.value(it.key());
        same = value.userType() == it.value().userType() && value == it.value();
    }
    if (!same)
        fail(QStringLiteral("got {%1}, expected {%2}").arg(describe(map), describe(expected)));
    return same;
}

inline QVariantMap serverMap(int port, const QString &state)
{
    return { { QStringLiteral("server_address"), QStringLiteral("127.0.0.1") },
             { QStringLiteral("server_port"), port },
             { QStringLiteral("server_state"), state },
             { QStringLiteral("type"), QStringLiteral("server") } };
}

inline QVariantMap clientMap(int port, const QString &state)
{
    return { { QStringLiteral("client_address"), QStringLiteral("127.0.0.1") },
             { QStringLiteral("client_name"), QString() },
             { QStringLiteral("client_port"), port },
             { QStringLiteral("client_state"), state },
             { QStringLiteral("type"), QStringLiteral("client") } };
}

// Returns the process exit code: 0 when everything matched.
inline int run(ICorvane *server, Host &host)
{
    qInstallMessageHandler(recordMessage);

    // The library does not report the port the system picks for port 0: choose one first,
    // and choose again should another process take it in between.
    int port = 0;
    for (int attempt = 0; attempt < 5 && host.maps.isEmpty(); ++attempt) {
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost, 0))
            return fail(QStringLiteral("no free port"));
        port = probe.serverPort();
        probe.close();
        host.port = port;
        server->OpenServer(QStringLiteral("127.0.0.1"), port);
    }
    // The start is reported while OpenServer runs.
    if (host.maps.size() != 1)
        return fail(QStringLiteral("%1 reports after OpenServer").arg(host.maps.size()));
    if (!checkMap(host.maps.at(0), serverMap(port, QStringLiteral("is Open success "))))
        return 1;
    if (!logLines().contains(
                QStringLiteral("debug: Server started. Listening to port  %1").arg(port)))
        return fail(QStringLiteral("no start-up log line"));

    QTcpSocket client;
    QByteArray reply;
    QObject::connect(&client, &QTcpSocket::readyRead, [&] { reply += client.readAll(); });
    client.connectToHost(QHostAddress::LocalHost, quint16(port));
    if (!waitFor([&] {
            return host.maps.size() >= 2 && client.state() == QAbstractSocket::ConnectedState;
        }))
        return fail(QStringLiteral("no connect report"));
    if (!checkMap(host.maps.at(1), clientMap(client.localPort(), QStringLiteral("connect"))))
        return 1;

    client.write("ping");
    const QByteArray expected = "hello;pong:ping";
    if (!waitFor([&] { return reply.size() >= expected.size(); }) || reply != expected)
        return fail(QStringLiteral("client read \"%1\"").arg(QString::fromLatin1(reply)));
    if (host.received != "ping")
        return fail(QStringLiteral("host received \"%1\"").arg(QString::fromLatin1(host.received)));

    const int clientPort = client.localPort();
    client.disconnectFromHost();
    if (!waitFor([&] { return host.maps.size() >= 3; }))
        return fail(QStringLiteral("no Disconnect report"));
    if (!checkMap(host.maps.at(2), clientMap(clientPort, QStringLiteral("Disconnect"))))
        return 1;

    server->CloseServer();
    if (host.maps.size() != 4)
        return fail(QStringLiteral("%1 reports after CloseServer").arg(host.maps.size()));
    if (!checkMap(host.maps.at(3), serverMap(port, QStringLiteral("close listen "))))
        return 1;
    return 0;
}

// Deleting the object stops the server once more, and says so while it is being deleted.
inline int checkDeleted(const Host &host)
{
    if (host.maps.size() != 5)
        return fail(QStringLiteral("%1 reports after the deletion").arg(host.maps.size()));
    return checkMap(host.maps.at(4), serverMap(host.port, QStringLiteral("close listen "))) ? 0 : 1;
}

} // namespace scenario

#endif // SCENARIO_H
