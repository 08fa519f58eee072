// bench-capacity: how many idle clients one host process holds, and what each costs.
//   bench-capacity [--io-threads N] [clients, default 8000; 0: as the descriptor limit
//   allows] [step, default 1000]
// A child process (plain sockets) connects the clients step by step to a Corvane host on
// 127.0.0.1; after each step the host prints its threads, descriptors, memory mappings and
// resident size, and the system limits each of those meets. --io-threads sets the object's
// "ioThreads" property before OpenServer. Loopback only; bounded.

#include <QtCore/QElapsedTimer>

#include <algorithm>
#include <vector>
#include "stresssupport.h"

#include <corvane.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtNetwork/QTcpServer>

#include <algorithm>
#include <cstdio>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

int lineCount(const char *file)
{
    QFile f(QString::fromLatin1(file));
    return f.open(QIODevice::ReadOnly) ? int(f.readAll().count('\n')) : -1;
}

QByteArray sysctl(const char *path)
{
    QFile f(QString::fromLatin1(path));
    return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed() : QByteArray("?");
}

// The child: connects as many more clients as each count it reads, holds them, ends at EOF.
[[noreturn]] void runClients(quint16 port, int control)
{
    std::vector<int> held;
    int step = 0;
    while (::read(control, &step, sizeof step) == sizeof step) {
        int made = 0;
        for (int i = 0; i < step; ++i) {
            const int fd = raw::connectTo(port);
            if (fd < 0)
                break;
            held.push_back(fd);
            ++made;
        }
        const int reply = made;
        if (::write(control, &reply, sizeof reply) != sizeof reply)
            break;
    }
    ::_exit(0);
}

} // namespace

int main(int argc, char *argv[])
{
    // Both processes hold one descriptor per client: the soft limit goes to the hard one.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const rlim_t softBefore = limit.rlim_cur;
    limit.rlim_cur = stress::raiseDescriptorLimit(limit.rlim_max);

    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    int ioThreads = 0;
    const int io = args.indexOf(QStringLiteral("--io-threads"));
    if (io >= 0) {
        bool ok = false;
        ioThreads = args.value(io + 1).toInt(&ok);
        if (!ok || ioThreads < 0) {
            std::fprintf(stderr, "bench-capacity: --io-threads needs a count of 0 or more\n");
            return 2;
        }
        args.erase(args.begin() + io, args.begin() + io + 2);
    }
    // The host's own descriptors and the child's few are left out of the limit.
    const int room = int(std::min<rlim_t>(limit.rlim_cur, 1 << 20)) - 64;
    int target = args.size() > 0 ? args.at(0).toInt() : 8000;
    if (target <= 0 || target > room)
        target = room;
    const int step = args.size() > 1 ? std::max(1, args.at(1).toInt()) : 1000;
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &text) {
        if (type != QtDebugMsg)
            std::fprintf(stderr, "%s\n", qPrintable(text));
    });

    quint16 port = 0;
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        port = probe.serverPort();
    }
    Corvane server;
    int connected = 0;
    QObject::connect(&server, &ICorvane::SignalConnect, &app, [&](const QVariantMap &map) {
        if (map.value(QStringLiteral("client_state")) == QLatin1String("connect"))
            ++connected;
        else if (map.value(QStringLiteral("client_state")) == QLatin1String("Disconnect"))
            --connected;
    });
    server.setProperty("ioThreads", ioThreads);
    server.OpenServer(QStringLiteral("127.0.0.1"), port);

    int control[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0)
        return 1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(control[0]);
        runClients(port, control[1]);
    }
    ::close(control[1]);

    std::printf("ioThreads %d, target %d clients; limits: RLIMIT_NOFILE %llu (soft before: "
                "%llu), vm.max_map_count %s, kernel.threads-max %s, kernel.pid_max %s\n",
                ioThreads, target, static_cast<unsigned long long>(limit.rlim_cur),
                static_cast<unsigned long long>(softBefore),
                sysctl("/proc/sys/vm/max_map_count").constData(),
                sysctl("/proc/sys/kernel/threads-max").constData(),
                sysctl("/proc/sys/kernel/pid_max").constData());
    const int threads0 = threadCount(), fds0 = descriptorCount(),
              maps0 = lineCount("/proc/self/maps");
    const qint64 rss0 = stress::residentKiB();
    // What one read of the statistics property costs with that many clients (median of 101).
    const auto statisticsReadMicroseconds = [&server] {
        std::vector<qint64> times;
        for (int i = 0; i < 101; ++i) {
            QElapsedTimer timer;
            timer.start();
            const QVariantMap statistics = server.statistics();
            times.push_back(timer.nsecsElapsed());
            Q_UNUSED(statistics)
        }
        std::nth_element(times.begin(), times.begin() + 50, times.end());
        return times[50] / 1000.0;
    };
    std::printf("| clients | threads | descriptors | mappings | RSS MiB | KiB per client | "
                "statistics read µs |\n"
                "|---:|---:|---:|---:|---:|---:|---:|\n");
    std::printf("| 0 | %d | %d | %d | %.1f | | %.1f |\n", threads0, fds0, maps0, rss0 / 1024.0,
                statisticsReadMicroseconds());
    while (connected < target) {
        const int more = std::min(step, target - connected);
        int made = 0;
        if (::write(control[0], &more, sizeof more) != sizeof more)
            break;
        // The kernel queues the step's connections (the backlog is SOMAXCONN); then the host
        // accepts them.
        if (::read(control[0], &made, sizeof made) != sizeof made)
            break;
        const QDeadlineTimer deadline(60000);
        const int wanted = connected + made;
        while (connected < wanted && !deadline.hasExpired())
            app.processEvents(QEventLoop::AllEvents, 50);
        const qint64 rss = stress::residentKiB();
        std::printf("| %d | %d | %d | %d | %.1f | %.1f | %.1f |\n", connected, threadCount(),
                    descriptorCount(), lineCount("/proc/self/maps"), rss / 1024.0,
                    connected ? double(rss - rss0) / connected : 0.0, statisticsReadMicroseconds());
        std::fflush(stdout);
        if (made < more) {
            std::printf("the client process could connect only %d of %d more\n", made, more);
            break;
        }
    }
    ::close(control[0]);
    ::waitpid(child, nullptr, 0);
    server.CloseServer();
    return 0;
}
