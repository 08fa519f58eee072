// The child side of tst_fdexhaust: a host that runs out of descriptors while a client is
// waiting to be accepted, then frees them. Everything it sees goes to stdout, one line
// per event ("log W <text>", "SignalWarning <text>", "map <state> [<key>]", "data <bytes>",
// ...), for the parent test to check. Usage:
// stress_fdexhaust_child <port> [none-left|one-left|after-traffic]
// With one-left, the hoard leaves exactly one descriptor: the one the accept takes. With
// after-traffic, clients come and go first (so accepting has already met an empty backlog),
// and the hoard stays a full second whatever is logged; what the owner thread spent in that
// second is reported ("exhausted <ms> ms: cpu <ms> ms, <n> passes").

#include <corvane.h>

#include <QtCore/QAbstractEventDispatcher>
#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>
#include <QtCore/QTimer>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

std::vector<int> g_hoard;
int g_acceptWarnings = 0;

void say(const QString &line)
{
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

void handler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    const char kind = type == QtWarningMsg ? 'W'
            : type == QtCriticalMsg        ? 'C'
            : type == QtFatalMsg           ? 'F'
                                           : 'D';
    say(QStringLiteral("log %1 %2").arg(QLatin1Char(kind)).arg(message));
    if (type == QtWarningMsg && message.startsWith(QLatin1String("Could not accept a connection.")))
        ++g_acceptWarnings;
}

// CPU time of the calling thread, user and system, in ms.
double threadCpuMs()
{
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0
            + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

void freeHoard()
{
    for (int fd : g_hoard)
        ::close(fd);
    say(QStringLiteral("freed %1").arg(g_hoard.size()));
    g_hoard.clear();
}

// The socket inodes of this process's descriptors bound to the port, and whether its
// listening one has close-on-exec in the flags /proc/self/fdinfo shows.
QSet<QString> serverSockets(quint16 port, bool *listenerCloseOnExec)
{
    QSet<QString> inodes;
    const QStringList entries =
            QDir(QStringLiteral("/proc/self/fd"))
                    .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
    for (const QString &entry : entries) {
        const int fd = entry.toInt();
        sockaddr_in local{};
        socklen_t size = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &size) != 0
            || local.sin_family != AF_INET || ntohs(local.sin_port) != port)
            continue;
        // "socket:[<inode>]"; QFile::symLinkTarget() would make a path of it.
        char target[64] = {};
        const QByteArray link = "/proc/self/fd/" + entry.toLatin1();
        if (::readlink(link.constData(), target, sizeof target - 1) > 0)
            inodes << QString::fromLatin1(target);
        int listening = 0;
        socklen_t optionSize = sizeof listening;
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optionSize);
        if (!listening)
            continue;
        QFile info(QStringLiteral("/proc/self/fdinfo/") + entry);
        info.open(QIODevice::ReadOnly);
        const QRegularExpressionMatch flags =
                QRegularExpression(QStringLiteral("^flags:\\s+([0-7]+)$"),
                                   QRegularExpression::MultilineOption)
                        .match(QString::fromLatin1(info.readAll()));
        *listenerCloseOnExec =
                flags.hasMatch() && (flags.captured(1).toUInt(nullptr, 8) & O_CLOEXEC);
    }
    return inodes;
}

// Says whether the listening socket is close-on-exec and how many of the server's
// sockets a child started with QProcess holds.
void reportDescriptorHygiene(quint16 port)
{
    bool closeOnExec = false;
    const QSet<QString> own = serverSockets(port, &closeOnExec);
    say(QStringLiteral("listener close-on-exec %1").arg(closeOnExec ? "yes" : "no"));
    QProcess child;
    child.start(QStringLiteral("ls"), { QStringLiteral("-l"), QStringLiteral("/proc/self/fd") });
    if (!child.waitForFinished(10000)) {
        say(QStringLiteral("child failed"));
        return;
    }
    int inherited = 0;
    const QString listing = QString::fromLocal8Bit(child.readAllStandardOutput());
    for (const QString &inode : own)
        inherited += listing.contains(inode) ? 1 : 0;
    say(QStringLiteral("child holds %1 of %2 server sockets").arg(inherited).arg(own.size()));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2 && argc != 3)
        return 2;
    const bool oneLeft = argc == 3 && qstrcmp(argv[2], "one-left") == 0;
    const bool afterTraffic = argc == 3 && qstrcmp(argv[2], "after-traffic") == 0;
    const quint16 port = quint16(QString::fromLocal8Bit(argv[1]).toUInt());
    qInstallMessageHandler(handler);

    // A small limit keeps the hoard small; the soft limit is ours to lower.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = 128;
    ::setrlimit(RLIMIT_NOFILE, &limit);

    Corvane server;
    QObject::connect(&server, &ICorvane::SignalWarning,
                     [](const QString &text) { say(QStringLiteral("SignalWarning ") + text); });
    QObject::connect(&server, &ICorvane::SignalConnect, [](const QVariantMap &map) {
        const bool client = map.value(QStringLiteral("type")).toString() == QLatin1String("client");
        const QString state =
                map.value(client ? QStringLiteral("client_state") : QStringLiteral("server_state"))
                        .toString();
        say(client ? QStringLiteral("map %1 %2-%3")
                             .arg(state, map.value(QStringLiteral("client_address")).toString())
                             .arg(map.value(QStringLiteral("client_port")).toInt())
                   : QStringLiteral("map %1").arg(state));
    });
    // The first client's bytes bring in a second client, which must be accepted as any
    // other, without a refusal; its bytes end the run.
    int second = -1;
    QObject::connect(
            &server, QOverload<QByteArray>::of(&ICorvane::RecvDatas), [&](const QByteArray &data) {
                say(QStringLiteral("data %1").arg(QString::fromLatin1(data)));
                if (data == "hello" && second < 0) {
                    second = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    sockaddr_in to{};
                    to.sin_family = AF_INET;
                    to.sin_port = htons(port);
                    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                    if (::connect(second, reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0)
                        ::send(second, "again", 5, MSG_NOSIGNAL);
                    return;
                }
                reportDescriptorHygiene(port);
                server.CloseServer();
                app.quit();
            });
    server.OpenServer(QStringLiteral("127.0.0.1"), port);

    // The client's socket is made now, and connects once the hoard is in place.
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // The owner thread's passes through its event loop, and its CPU time, from the moment
    // the client waits with no descriptor left: a thread that keeps trying to accept spins.
    int passes = 0;
    QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock,
                     [&] { ++passes; });
    QElapsedTimer exhausted;
    double cpuAtExhaustion = 0;
    const auto freeAndReport = [&] {
        say(QStringLiteral("exhausted %1 ms: cpu %2 ms, %3 passes")
                    .arg(exhausted.elapsed())
                    .arg(qRound(threadCpuMs() - cpuAtExhaustion))
                    .arg(passes));
        freeHoard();
    };
    // A while after the first refusal (long enough for a few retries that find no
    // descriptor either), free the hoard; after traffic, a second after the client came.
    QTimer watch;
    int ticksSinceRefusal = 0;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (g_hoard.empty() || !exhausted.isValid())
            return;
        if (afterTraffic ? exhausted.elapsed() >= 1000
                         : g_acceptWarnings > 0 && ++ticksSinceRefusal == 35)
            freeAndReport();
    });
    watch.start(10);
    // Once the client is announced, it sends; its bytes arriving end the run. The clients of
    // the traffic before do not count.
    bool trafficDone = !afterTraffic;
    QObject::connect(&server, &ICorvane::SignalConnect, [&](const QVariantMap &map) {
        if (!trafficDone
            || map.value(QStringLiteral("client_state")).toString() != QLatin1String("connect")
            || second >= 0)
            return;
        if (g_hoard.empty()) {
            ::send(client, "hello", 5, MSG_NOSIGNAL);
            return;
        }
        // one-left: accepted on the last descriptor. The session's thread starts with
        // none to spare; the hoard goes only later, since the rest of the run needs some.
        QTimer::singleShot(200, [client] {
            freeHoard();
            ::send(client, "hello", 5, MSG_NOSIGNAL);
        });
    });
    QTimer::singleShot(20000, &app, [] {
        say(QStringLiteral("timeout"));
        QCoreApplication::exit(3);
    });

    // Ordinary traffic first: clients that connect and leave, each accept pass ending on an
    // empty backlog.
    if (afterTraffic) {
        constexpr int kTraffic = 5;
        int maps = 0;
        QEventLoop traffic;
        const QMetaObject::Connection counting =
                QObject::connect(&server, &ICorvane::SignalConnect, [&](const QVariantMap &map) {
                    if (map.value(QStringLiteral("type")).toString() == QLatin1String("client")
                        && ++maps == 2 * kTraffic)
                        traffic.quit();
                });
        for (int round = 0; round < kTraffic; ++round) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0)
                return 4;
            // Each one is accepted before the next comes, and goes at once.
            QTimer::singleShot(50, &traffic, [fd] { ::close(fd); });
            QTimer step;
            QObject::connect(&step, &QTimer::timeout, &traffic, &QEventLoop::quit);
            step.start(100);
            traffic.exec();
        }
        QTimer::singleShot(10000, &traffic, &QEventLoop::quit);
        if (maps < 2 * kTraffic)
            traffic.exec();
        QObject::disconnect(counting);
        if (maps < 2 * kTraffic) {
            say(QStringLiteral("timeout"));
            return 3;
        }
        say(QStringLiteral("traffic %1 clients").arg(kTraffic));
        trafficDone = true;
    }

    // Everything is set up before the hoard takes every descriptor that is left: with
    // none left, a sanitizer runtime cannot probe memory either (it does so through a
    // pipe) and would report a type check that it could not make.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        g_hoard.push_back(fd);
    say(QStringLiteral("hoard %1 errno %2")
                .arg(g_hoard.size())
                .arg(errno == EMFILE ? "EMFILE" : "other"));
    if (oneLeft) {
        ::close(g_hoard.back());
        g_hoard.pop_back();
    }

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(client, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    sockaddr_in local{};
    socklen_t size = sizeof local;
    ::getsockname(client, reinterpret_cast<sockaddr *>(&local), &size);
    say(QStringLiteral("client 127.0.0.1-%1").arg(ntohs(local.sin_port)));
    passes = 0;
    cpuAtExhaustion = threadCpuMs();
    exhausted.start();

    const int code = app.exec();
    ::close(client);
    if (second >= 0)
        ::close(second);
    return code;
}
