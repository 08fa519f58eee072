// bench-capacity: how many idle clients one host process holds, and what each costs.
//   bench-capacity [clients, default 8000] [step, default 1000]
// A child process (plain sockets) connects the clients step by step to a Corvane host on
// 127.0.0.1; after each step the host prints its threads, descriptors, memory mappings and
// resident size, and the system limits each of those meets. Loopback only; bounded.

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

// The child: connects `step` clients each time it reads a byte, holds them, ends at EOF.
[[noreturn]] void runClients(quint16 port, int step, int control)
{
    std::vector<int> held;
    char go = 0;
    while (::read(control, &go, 1) == 1) {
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
    const int target = argc > 1 ? QByteArray(argv[1]).toInt() : 8000;
    const int step = argc > 2 ? QByteArray(argv[2]).toInt() : 1000;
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
    server.OpenServer(QStringLiteral("127.0.0.1"), port);

    int control[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0)
        return 1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(control[0]);
        runClients(port, step, control[1]);
    }
    ::close(control[1]);

    std::printf("limits: RLIMIT_NOFILE %llu (soft before: %llu), vm.max_map_count %s, "
                "kernel.threads-max %s, kernel.pid_max %s\n",
                static_cast<unsigned long long>(limit.rlim_cur),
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
        const char go = 1;
        int made = 0;
        if (::write(control[0], &go, 1) != 1)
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
        if (made < step) {
            std::printf("the client process could connect only %d of %d more\n", made, step);
            break;
        }
    }
    ::close(control[0]);
    ::waitpid(child, nullptr, 0);
    server.CloseServer();
    return 0;
}
