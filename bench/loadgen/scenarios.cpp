/*
 * Drives a benchmark host from the client side and turns what it sees into metrics. Each scenario
 * opens non-blocking sockets through startConnect(), steers the host with text commands over
 * HostProcess, moves or counts data with epoll or poll, and returns its figures, or nothing once
 * fail() has printed the reason. The host's connect and disconnect counters run on for its whole
 * life, so the totals waited for here assume a freshly started host and one scenario per host.
 * Descriptors are plain ints in vectors that the scenario owns and must hand to closeAll() on
 * every way out. A local socket path, if used, has to be set before the first connect.
 */
#include "scenarios.h"

#include "clock.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstring>

namespace {
// Sender threads of an ingress run (fewer with fewer clients).
constexpr size_t kIngressSenders = 4;

constexpr uint64_t kHostTag = ~uint64_t(0);
constexpr double kMiB = 1024.0 * 1024.0;

sockaddr_in loopback(unsigned port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// The result is false so that a bool function can report and give up in one statement.
bool fail(const char *what)
{
    std::fprintf(stderr, "loadgen: %s\n", what);
    return false;
}

// Where the clients connect instead of 127.0.0.1 (see useLocalSocket()); empty for TCP.
std::string localPath;

// Starts a non-blocking connect to 127.0.0.1:port, or to the local socket.
int startConnect(unsigned port)
{
    // The caller owns the descriptor that comes back. It may still be connecting, so
    // connectError() has to be asked once it turns writable. On -1 nothing is left open.
    const bool local = !localPath.empty();
    const int fd = socket(local ? AF_UNIX : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int connected = -1;
    if (local) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The copy stops one byte short of the array, so the last byte, zeroed above, ends the
        // path.
        std::strncpy(address.sun_path, localPath.c_str(), sizeof address.sun_path - 1);
        connected = connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    } else {
        const sockaddr_in address = loopback(port);
        connected = connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    }
    // A local connect completes at once or fails (a full backlog says EAGAIN).
    if (connected != 0 && (local || errno != EINPROGRESS)) {
        close(fd);
        return -1;
    }
    return fd;
}

// A non-blocking connect turns writable both when it succeeds and when it fails; only the socket's
// pending error tells the two apart. Reading SO_ERROR also clears it, so ask once per connect.
bool connectError(int fd)
{
    int error = 0;
    socklen_t length = sizeof error;
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0;
}

// TCP_NODELAY has no meaning on a Unix-domain socket, so a local run leaves the socket as it is.
void setNoDelay(int fd)
{
    if (!localPath.empty())
        return;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Nearest-rank percentile without interpolation; p runs from 0 to 1. With 1000 samples and p =
// 0.99 the index is 0.99 * 999 + 0.5 = 989.51, cut to 989. The samples must be sorted and not
// empty, since size() - 1 would wrap around on an empty vector.
double percentile(std::vector<int64_t> &sorted, double p)
{
    const size_t index = std::min(sorted.size() - 1, size_t(p * double(sorted.size() - 1) + 0.5));
    return double(sorted[index]);
}

// Switches the host's relay on and waits until it has taken the command: the control
// channel and the clients' sockets are separate inputs, so a block sent right after the
// command could otherwise reach the host first and never come back.
bool relayOn(HostProcess &host)
{
    // The figures in the stats answer do not matter here. This relies on the host handling its
    // commands in order, so an answer to the second one shows that the first has been carried out.
    if (!host.send("relay 1") || !host.send("stats") || !host.waitLine("stats", 10000))
        return fail("the host did not take the relay command");
    return true;
}

// Connects the echo client (Nagle off) and switches the host's relay on; the client's
// descriptor, or -1 with nothing left open.
int startEchoClient(HostProcess &host, const ScenarioOptions &options, const Deadline &deadline)
{
    std::vector<int> fds;
    if (connectClients(host, options.port, 1, 1, fds, deadline)) {
        // Without this, Nagle's algorithm could hold back a small write while earlier data is
        // unacknowledged, and the round trip would measure that wait instead of the host.
        setNoDelay(fds[0]);
        if (relayOn(host))
            return fds[0];
    }
    closeAll(fds);
    return -1;
}

// One 64-byte round trip on the (non-blocking) client fd; the time in ns, or -1
// when the connection failed or the reply did not come back in time.
int64_t echoRound(int fd, const Deadline &deadline)
{
    static const std::vector<char> out(64, 'e');
    char in[4096];
    const int64_t start = nowNs();
    // With one 64-byte message in flight at a time the send buffer has room, so a short write or
    // EAGAIN is treated as a failure and not retried.
    if (write(fd, out.data(), out.size()) != ssize_t(out.size())) {
        fail("echo write failed");
        return -1;
    }
    // The reply may come back in pieces, so bytes are added up until 64 are in. Only the count is
    // checked, not the content.
    size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = read(fd, in, sizeof in);
        if (n > 0) {
            got += size_t(n);
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            fail("echo connection lost");
            return -1;
        }
        // Reached only when the socket has nothing to read yet. Two seconds of silence end the
        // round even if the scenario has more time left; a poll cut short by a signal returns -1
        // and simply leads to another read.
        pollfd p = { fd, POLLIN, 0 };
        if (poll(&p, 1, 2000) == 0 || deadline.expired()) {
            fail("echo reply did not come back in time");
            return -1;
        }
    }
    return nowNs() - start;
}

// Runs warm-up plus rounds echo round trips; the samples (ns) of the rounds after the
// warm-up, sorted, or nothing when one failed.
std::optional<std::vector<int64_t>> echoRounds(int fd, int rounds, const Deadline &deadline)
{
    // A twentieth of the rounds, but at least 100: 1000 rounds get 100 extra ones in front, 10000
    // get 500. They come on top of the requested rounds, so a successful run has exactly that many
    // samples.
    const int warmUp = std::max(100, rounds / 20);
    std::vector<int64_t> samples;
    samples.reserve(size_t(rounds));
    for (int round = 0; round < warmUp + rounds; ++round) {
        if (deadline.expired()) {
            fail("echo ran out of time");
            return std::nullopt;
        }
        const int64_t sample = echoRound(fd, deadline);
        if (sample < 0)
            return std::nullopt;
        if (round >= warmUp)
            samples.push_back(sample);
    }
    std::sort(samples.begin(), samples.end());
    return samples;
}

// A churn process: a blocking connect to the host and a close at once, one every paceUs
// microseconds (a late one is not made up for; 0: no pause), until the stop pipe is closed
// or the cycles or the time are used up. The kernel completes the handshake, so the
// process does not wait for the host to accept. Writes its count of completed connects to
// the result pipe and exits.
[[noreturn]] void churnProcess(unsigned port, int stopFd, int resultFd, int cycles, int paceUs,
                               int timeoutMs)
{
    // The clock starts in the child, so each churn process has the full time limit counted from
    // its own start.
    const Deadline deadline(timeoutMs);
    const sockaddr_in address = loopback(port);
    long long connects = 0;
    int64_t next = nowNs();
    for (int i = 0; i < cycles && !deadline.expired(); ++i) {
        const int64_t pause = std::max<int64_t>(0, next - nowNs());
        const timespec timeout = { time_t(pause / 1000000000), long(pause % 1000000000) };
        pollfd stop = { stopFd, POLLIN, 0 };
        // The wait between two connects is also the check for the stop signal. Nothing is ever
        // written to the pipe; when its last write end closes, ppoll reports a hang-up at once.
        // With no pause the timeout is zero and this only looks.
        if (ppoll(&stop, 1, &timeout, nullptr) != 0)
            break;
        // The next start is counted from the planned time, or from now if that has passed. With a
        // pace of 200 us, a start planned for 1000 us that happens at 1500 us puts the next one at
        // 1700 us, not 1200 us, so a delay causes no burst.
        next = std::max(next, nowNs()) + int64_t(paceUs) * 1000;
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            break;
        if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0)
            ++connects;
        close(fd);
    }
    // A count of a few bytes fits in one atomic pipe write, so several children can share the pipe
    // without mixing their results.
    [[maybe_unused]] const ssize_t n = write(resultFd, &connects, sizeof connects);
    // _exit() skips the exit handlers and the flushing of stdio buffers that were copied from the
    // parent by fork(), which would otherwise run or print twice.
    _exit(0);
}

// Waits until the host's thread count has stopped moving (and reached target, if given).
long settle(HostProcess &host, long target)
{
    // Ends after three readings in a row that equal the one before and do not exceed target; a
    // negative target accepts any count. With target 7 the readings 9, 8, 7, 7, 7, 7 end it at the
    // sixth. After five seconds it gives up without an error and returns the last reading.
    long last = -1;
    int stable = 0;
    const Deadline settle(5000);
    while (!settle.expired() && stable < 3) {
        const long now = host.threads();
        stable = (now == last && (target < 0 || now <= target)) ? stable + 1 : 0;
        last = now;
        usleep(30000);
    }
    return last;
}

// A few clients come and go first, so that what a host sets up once (for its first client)
// is not counted per client; then the thread count is back where it was.
bool warmUp(HostProcess &host, unsigned port, const Deadline &deadline)
{
    // Has to be the first thing that connects to the host, because it waits for totals of exactly
    // 10. Later connect totals in the same scenario must include these ten.
    const long threadsBefore = host.threads();
    std::vector<int> warm;
    if (!connectClients(host, port, 10, 10, warm, deadline)) {
        closeAll(warm);
        return false;
    }
    closeAll(warm);
    // Waiting for the disconnects lets the host notice that the clients are gone before the caller
    // takes its memory and descriptor baseline.
    if (!host.expect("disconnects", 10, 10000))
        return fail("the host did not count the warm-up disconnects");
    settle(host, threadsBefore);
    return true;
}

// The directory stream has a descriptor of its own that shows up in the listing, so the count is
// one higher than without this call. -1 means the directory could not be opened.
long ownDescriptors()
{
    DIR *dir = opendir("/proc/self/fd");
    if (!dir)
        return -1;
    long count = 0;
    while (dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    closedir(dir);
    return count;
}

} // namespace

// Sets a plain global that startConnect() and setNoDelay() read without a lock, so call it before
// any client connects. The churn processes do not look at it and connect over TCP in any case.
void useLocalSocket(const std::string &path)
{
    localPath = path;
}

// Negative entries are skipped. The vector is empty afterwards, so a second call does nothing, but
// code that still needs the number of clients must take it from elsewhere.
void closeAll(std::vector<int> &fds)
{
    for (int fd : fds)
        if (fd >= 0)
            close(fd);
    fds.clear();
}

// Adds n new descriptors to fds and keeps those already there. hostTotal is the host's count since
// it started, earlier clients included, not n. After a failure fds still holds what was opened,
// and the caller must close it.
bool connectClients(HostProcess &host, unsigned port, int n, long long hostTotal,
                    std::vector<int> &fds, const Deadline &deadline)
{
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    int pending = 0;
    for (int i = 0; i < n; ++i) {
        const int fd = startConnect(port);
        if (fd < 0) {
            close(epoll);
            return fail("socket/connect failed");
        }
        fds.push_back(fd);
        epoll_event event{};
        event.events = EPOLLOUT;
        event.data.fd = fd;
        epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
        ++pending;
    }
    epoll_event events[256];
    while (pending > 0 && !deadline.expired()) {
        const int got = epoll_wait(epoll, events, 256, deadline.remainingMs(100));
        for (int i = 0; i < got; ++i) {
            const int fd = events[i].data.fd;
            // A connected socket stays writable, so left in the set it would be reported again and
            // pending would drop twice for one client.
            epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
            --pending;
            if (connectError(fd)) {
                close(epoll);
                return fail("connect refused");
            }
        }
    }
    close(epoll);
    if (pending > 0)
        return fail("connects did not complete in time");
    // The kernel completes a connect before the host has accepted it, so a writable socket here
    // does not yet mean that the host knows the client. The host's own count does.
    if (!host.expect("connects", hostTotal, deadline.remainingMs(30000)))
        return fail("the host did not count the connects in time");
    return true;
}

Metrics runIngress(HostProcess &host, const ScenarioOptions &options)
{
    const Deadline deadline(options.timeoutMs);
    std::vector<int> fds;
    if (!connectClients(host, options.port, options.clients, options.clients, fds, deadline)) {
        closeAll(fds);
        return std::nullopt;
    }
    // Bytes over all clients: 4 clients with 1048576 bytes each make the host wait for 4194304.
    const long long total = (long long)options.clients * options.bytes;
    static const std::vector<char> chunk(256 * 1024, 'a');

    // The clients are shared out among a few sender threads, each writing its own as fast as
    // the host takes them: one thread alone is the limit before a host with several cores.
    const size_t senders = std::min<size_t>(fds.size(), kIngressSenders);
    std::atomic<bool> stop{ false };
    std::vector<std::thread> threads;
    std::atomic<bool> go{ false };
    for (size_t t = 0; t < senders; ++t) {
        // Each thread has its own epoll set and takes every senders-th client from its own number
        // on: with 10 clients and 4 threads, thread 1 has clients 1, 5 and 9. The threads share
        // fds but never a client, so no lock is needed as long as fds stays unchanged until the
        // join.
        threads.emplace_back([&, t] {
            const int epoll = epoll_create1(EPOLL_CLOEXEC);
            // Bytes still to send, indexed like fds. -1 marks another thread's client or one that
            // is finished.
            std::vector<int64_t> left(fds.size(), -1);
            size_t open = 0;
            for (size_t i = t; i < fds.size(); i += senders) {
                left[i] = options.bytes;
                epoll_event event{};
                event.events = EPOLLOUT;
                event.data.u64 = i;
                epoll_ctl(epoll, EPOLL_CTL_ADD, fds[i], &event);
                ++open;
            }
            // Holds the senders back until the host has been sent its byte target and the clock
            // runs, so that starting threads and filling epoll sets is not part of the measured
            // time.
            while (!go.load())
                std::this_thread::yield();
            epoll_event events[256];
            while (open > 0 && !stop.load(std::memory_order_relaxed)) {
                const int got = epoll_wait(epoll, events, 256, 100);
                for (int e = 0; e < got; ++e) {
                    const size_t i = size_t(events[e].data.u64);
                    while (left[i] > 0) {
                        const ssize_t n =
                                write(fds[i], chunk.data(),
                                      size_t(std::min<int64_t>(left[i], int64_t(chunk.size()))));
                        // Usually the socket buffer is full. The client stays in the set, and the
                        // next EPOLLOUT goes on from what is left.
                        if (n <= 0)
                            break;
                        left[i] -= n;
                    }
                    if (left[i] == 0) {
                        epoll_ctl(epoll, EPOLL_CTL_DEL, fds[i], nullptr);
                        // The mark keeps a finished client from being counted as finished once
                        // more, which would end the loop with others still sending.
                        left[i] = -1;
                        --open;
                    }
                }
            }
            close(epoll);
        });
    }

    host.send("expect bytes " + std::to_string(total));
    const int64_t start = nowNs();
    go.store(true);
    // Zero means not reached yet. The clock stops at the host's message, not at the last write,
    // since written bytes may still sit in socket buffers.
    int64_t end = 0;
    while (!end && !deadline.expired()) {
        pollfd watch{ host.outputFd(), POLLIN, 0 };
        if (poll(&watch, 1, deadline.remainingMs(100)) <= 0)
            continue;
        host.readAvailable();
        if (host.takeLine("reached bytes"))
            end = nowNs();
    }
    // Must come before the join: after a timeout the senders may still have bytes left and would
    // not end by themselves. Their epoll wait lasts at most 100 ms, so they see the flag soon.
    // Closing the descriptors waits for the join because the threads use them.
    stop.store(true);
    for (std::thread &thread : threads)
        thread.join();
    closeAll(fds);
    if (!end) {
        fail("the host did not count every byte in time");
        return std::nullopt;
    }
    const double seconds = double(end - start) / 1e9;
    return std::vector<Metric>{ { "MiB/s", double(total) / kMiB / seconds, "MiB/s", true } };
}

Metrics runEcho(HostProcess &host, const ScenarioOptions &options)
{
    const Deadline deadline(options.timeoutMs);
    const int fd = startEchoClient(host, options, deadline);
    if (fd < 0)
        return std::nullopt;
    std::optional<std::vector<int64_t>> samples = echoRounds(fd, options.rounds, deadline);
    close(fd);
    if (!samples)
        return std::nullopt;
    // echoRounds() hands the samples over sorted, so the last one is the maximum. Nanoseconds are
    // divided by 1000 to give microseconds.
    return std::vector<Metric>{
        { "p50", percentile(*samples, 0.50) / 1000.0, "us", false },
        { "p99", percentile(*samples, 0.99) / 1000.0, "us", false },
        { "max", double(samples->back()) / 1000.0, "us", false },
    };
}

Metrics runEchoUnderChurn(HostProcess &host, const ScenarioOptions &options)
{
    const Deadline deadline(options.timeoutMs);
    const int fd = startEchoClient(host, options, deadline);
    if (fd < 0)
        return std::nullopt;

    // Closing the write end tells every churn process to stop.
    int stopPipe[2];
    int resultPipe[2];
    if (pipe2(stopPipe, O_CLOEXEC) != 0 || pipe2(resultPipe, O_CLOEXEC) != 0) {
        close(fd);
        fail("pipe failed");
        return std::nullopt;
    }
    std::vector<pid_t> children;
    for (int i = 0; i < options.concurrency; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            // The child must give up its copy of the write end. Otherwise its own copy would keep
            // the pipe open, and it would never see the parent's close as the stop signal.
            close(stopPipe[1]);
            close(resultPipe[0]);
            churnProcess(options.port, stopPipe[0], resultPipe[1], options.cycles, options.paceUs,
                         options.timeoutMs);
        }
        if (pid > 0)
            children.push_back(pid);
    }
    close(stopPipe[0]);
    // With the parent's write end closed, a read from the result pipe can end with 0 once the
    // children are gone, even if one of them left no count.
    close(resultPipe[1]);

    const int64_t start = nowNs();
    std::optional<std::vector<int64_t>> samples = echoRounds(fd, options.rounds, deadline);
    const int64_t end = nowNs();
    // The churn has to last for the whole echo measurement, so the stop comes only after the last
    // round, and also when the rounds failed.
    close(stopPipe[1]);

    long long connects = 0;
    for (size_t i = 0; i < children.size(); ++i) {
        long long count = 0;
        // One read takes one child's count, in whatever order they arrive. A child that wrote none
        // adds nothing.
        if (read(resultPipe[0], &count, sizeof count) == ssize_t(sizeof count))
            connects += count;
    }
    close(resultPipe[0]);
    // Each child ends within one connect after the stop; a stuck one is killed.
    const Deadline reap(10000);
    for (pid_t pid : children) {
        int status = 0;
        pid_t ended = 0;
        while ((ended = waitpid(pid, &status, WNOHANG)) == 0 && !reap.expired())
            usleep(2000);
        if (ended == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
    }
    close(fd);
    if (!samples)
        return std::nullopt;
    // Checked only after the clean-up, so that the children that did start are stopped and reaped
    // even when a fork failed.
    if (int(children.size()) != options.concurrency) {
        fail("could not start the churn processes");
        return std::nullopt;
    }
    return std::vector<Metric>{
        { "p50", percentile(*samples, 0.50) / 1000.0, "us", false },
        { "p99", percentile(*samples, 0.99) / 1000.0, "us", false },
        { "p99.9", percentile(*samples, 0.999) / 1000.0, "us", false },
        { "max", double(samples->back()) / 1000.0, "us", false },
        { "churn", double(connects) / (double(end - start) / 1e9), "conn/s", true },
    };
}

// The host sends the same blocks to every client, in portions that this side grants with "send".
// The run is complete when each client has its full share, so the slowest client sets the time.
Metrics runFanOut(HostProcess &host, const ScenarioOptions &options)
{
    const Deadline deadline(options.timeoutMs);
    std::vector<int> fds;
    if (!connectClients(host, options.port, options.clients, options.clients, fds, deadline)) {
        closeAll(fds);
        return std::nullopt;
    }
    const int64_t block = options.blockSize;
    // Whole blocks only: 1000000 bytes in blocks of 4096 make 244 blocks, so each client gets
    // 999424 bytes, and the rate is worked out from that.
    const int64_t totalBlocks = options.bytes / block;
    const int64_t perClient = totalBlocks * block;
    // Credit: the host never has more than this many blocks per client on its way.
    const int64_t window = 128;
    host.send("block " + std::to_string(block));

    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    for (size_t i = 0; i < fds.size(); ++i) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = i;
        epoll_ctl(epoll, EPOLL_CTL_ADD, fds[i], &event);
    }
    std::vector<int64_t> received(fds.size(), 0);
    static std::vector<char> sink(256 * 1024);
    size_t complete = 0;
    int64_t sent = std::min(window, totalBlocks);
    const int64_t start = nowNs();
    host.send("send " + std::to_string(sent));
    epoll_event events[256];
    bool broken = false;
    while (complete < fds.size() && !deadline.expired() && !broken) {
        const int got = epoll_wait(epoll, events, 256, deadline.remainingMs(100));
        for (int e = 0; e < got; ++e) {
            const size_t i = size_t(events[e].data.u64);
            for (;;) {
                const ssize_t n = read(fds[i], sink.data(), sink.size());
                if (n > 0) {
                    // A client counts as complete only on the read that takes it over its share,
                    // so bytes beyond that do not count it twice.
                    const bool wasShort = received[i] < perClient;
                    received[i] += n;
                    if (wasShort && received[i] >= perClient)
                        ++complete;
                    continue;
                }
                // End of stream or a real error stops the run. EAGAIN only means that the socket
                // is drained, and epoll reports it again when more arrives.
                if (n == 0 || (errno != EAGAIN && errno != EINTR))
                    broken = true;
                break;
            }
        }
        if (sent < totalBlocks) {
            // Credit follows the client that is furthest behind, in whole blocks received. With
            // 128 sent and the slowest at 70, 58 are outstanding; that is no more than half the
            // window, so 70 more are granted and sent becomes 198. Waiting for half the window
            // avoids a command for every block, and the last grant is cut to what remains.
            const int64_t slowest = *std::min_element(received.begin(), received.end()) / block;
            const int64_t outstanding = sent - slowest;
            if (outstanding <= window / 2) {
                const int64_t more = std::min(window - outstanding, totalBlocks - sent);
                host.send("send " + std::to_string(more));
                sent += more;
            }
        }
    }
    const int64_t end = nowNs();
    close(epoll);
    closeAll(fds);
    // closeAll() has emptied fds, so the number of clients comes from received.
    if (complete < received.size()) {
        fail(broken ? "a fan-out client lost its connection" : "fan-out did not complete in time");
        return std::nullopt;
    }
    const double seconds = double(end - start) / 1e9;
    return std::vector<Metric>{
        { "MiB/s", double(perClient) * double(received.size()) / kMiB / seconds, "MiB/s", true }
    };
}

Metrics runChurn(HostProcess &host, const ScenarioOptions &options)
{
    // One cycle: connect, half-close, wait until the host has closed its side, close.
    const Deadline deadline(options.timeoutMs);
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    int started = 0;
    int done = 0;
    int failures = 0;
    // The phase of each connection, indexed by descriptor: false while it is connecting, true once
    // this side has sent its end of stream and waits for the host's.
    std::vector<bool> halfClosed(65536, false);
    // Starts one more cycle, if any remain. A connect that fails at once counts as started, failed
    // and done, and the next is tried, so the main loop still reaches its total. One launch per
    // finished cycle keeps at most options.concurrency connections open.
    auto launch = [&]() {
        while (started < options.cycles) {
            const int fd = startConnect(options.port);
            ++started;
            if (fd < 0) {
                ++failures;
                ++done;
                continue;
            }
            // The kernel gives closed descriptor numbers out again, so the flag may still be set
            // from an earlier cycle.
            halfClosed[size_t(fd)] = false;
            epoll_event event{};
            event.events = EPOLLOUT;
            event.data.fd = fd;
            epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
            return;
        }
    };
    const int64_t start = nowNs();
    for (int i = 0; i < options.concurrency; ++i)
        launch();
    epoll_event events[256];
    char scratch[512];
    while (done < options.cycles && !deadline.expired()) {
        const int got = epoll_wait(epoll, events, 256, deadline.remainingMs(100));
        for (int e = 0; e < got; ++e) {
            const int fd = events[e].data.fd;
            if (fd < 0 || fd >= int(halfClosed.size()))
                continue;
            bool finished = false;
            if (!halfClosed[size_t(fd)]) {
                if (connectError(fd)) {
                    ++failures;
                    finished = true;
                } else {
                    // The host reads end of stream and is expected to close its side, which this
                    // client sees as a read of 0.
                    shutdown(fd, SHUT_WR);
                    halfClosed[size_t(fd)] = true;
                    epoll_event event{};
                    event.events = EPOLLIN | EPOLLRDHUP;
                    event.data.fd = fd;
                    // From here only the host's answer matters. Left on EPOLLOUT, the socket would
                    // be writable all the time and the loop would spin.
                    epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &event);
                }
            } else {
                const ssize_t n = read(fd, scratch, sizeof scratch);
                finished = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
            }
            if (finished) {
                // Closing also takes the socket out of the epoll set, so its number is free for
                // the launch that follows.
                close(fd);
                ++done;
                launch();
            }
        }
    }
    const int64_t end = nowNs();
    close(epoll);
    if (done < options.cycles) {
        fail("churn did not complete in time");
        return std::nullopt;
    }
    // Cycles that failed to connect are left out, as the host has no disconnect to count for them.
    const int good = options.cycles - failures;
    if (!host.expect("disconnects", good, 30000)) {
        fail("the host did not count every disconnect");
        return std::nullopt;
    }
    std::string stats;
    host.send("stats");
    // Without an answer the values stay at -1 and cannot match the number of cycles, so the counts
    // are reported as wrong.
    long long bytes = -1, connects = -1, disconnects = -1;
    if (host.waitLine("stats", 10000, &stats))
        std::sscanf(stats.c_str(), "stats %lld %lld %lld", &bytes, &connects, &disconnects);
    const bool countsOk =
            failures == 0 && connects == options.cycles && disconnects == options.cycles;
    if (!countsOk)
        std::fprintf(stderr,
                     "loadgen: churn counts differ: cycles %d, failures %d, host connects %lld, "
                     "disconnects %lld\n",
                     options.cycles, failures, connects, disconnects);
    const double seconds = double(end - start) / 1e9;
    // A mismatch in the counts does not fail the run: the rate is still reported, and "counts ok"
    // becomes 0.
    return std::vector<Metric>{
        { "conn/s", double(options.cycles) / seconds, "conn/s", true },
        { "counts ok", countsOk ? 1.0 : 0.0, "", true },
    };
}

Metrics runIdle(HostProcess &host, const ScenarioOptions &options)
{
    const Deadline deadline(options.timeoutMs);
    if (!warmUp(host, options.port, deadline))
        return std::nullopt;
    // The baseline comes after the warm-up, so the differences further down hold the cost per
    // client and not what the host sets up once.
    const long rss0 = host.rssKiB();
    const long threads0 = host.threads();
    const long fds0 = host.descriptors();

    std::vector<int> fds;
    const int batch = 50;
    for (int connected = 0; connected < options.clients; connected += batch) {
        const int n = std::min(batch, options.clients - connected);
        // The expected total starts with the ten warm-up clients. 120 clients connect as 50, 50
        // and 20, with totals of 60, 110 and 130.
        if (!connectClients(host, options.port, n, 10 + connected + n, fds, deadline)) {
            closeAll(fds);
            return std::nullopt;
        }
    }
    // No target here, because a host may keep more threads while clients are connected; the count
    // only has to stop changing.
    settle(host, -1);
    const long rss1 = host.rssKiB();
    const long threads1 = host.threads();
    const long fds1 = host.descriptors();

    // Dropping every client at once: the host times its own call; here, until every
    // client has seen its connection end.
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    for (size_t i = 0; i < fds.size(); ++i) {
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP;
        event.data.u64 = i;
        epoll_ctl(epoll, EPOLL_CTL_ADD, fds[i], &event);
    }
    const int64_t dropStart = nowNs();
    host.send("drop");
    size_t ended = 0;
    std::vector<bool> seen(fds.size(), false);
    epoll_event events[256];
    char scratch[512];
    while (ended < fds.size() && !deadline.expired()) {
        const int got = epoll_wait(epoll, events, 256, deadline.remainingMs(100));
        for (int e = 0; e < got; ++e) {
            const size_t i = size_t(events[e].data.u64);
            const ssize_t n = read(fds[i], scratch, sizeof scratch);
            // A reset ends a connection as much as end of stream does, so errors other than EAGAIN
            // count too. Data that was still waiting is read and thrown away first.
            if (!seen[i] && (n == 0 || (n < 0 && errno != EAGAIN))) {
                seen[i] = true;
                ++ended;
                // An ended socket stays readable, so it would be reported on every wait if it
                // remained in the set.
                epoll_ctl(epoll, EPOLL_CTL_DEL, fds[i], nullptr);
            }
        }
    }
    const int64_t dropSeen = nowNs();
    close(epoll);
    std::string dropped;
    const bool gotDrop = host.waitLine("dropped", 30000, &dropped);
    closeAll(fds);
    if (!gotDrop || ended < seen.size()) {
        fail("dropping the idle clients did not complete in time");
        return std::nullopt;
    }
    // The host answers with nanoseconds after the word: "dropped 2500000" gives 2.5 ms. This is
    // the host's own time for the call, while "drop seen" runs from the command until the last
    // client noticed.
    const double dropMs = std::strtod(dropped.c_str() + std::strlen("dropped "), nullptr) / 1e6;
    const double n = options.clients;
    return std::vector<Metric>{
        { "RSS/client", double(rss1 - rss0) / n, "KiB", false },
        { "threads/client", double(threads1 - threads0) / n, "", false },
        { "fds/client", double(fds1 - fds0) / n, "", false },
        { "drop", dropMs, "ms", false },
        { "drop seen", double(dropSeen - dropStart) / 1e6, "ms", false },
    };
}

// Connects clients until the wanted number, the time limit or the host's refusal ends it. Stopping
// early is a result and not a failure: the figures are for the clients the host says it holds.
Metrics runCapacity(HostProcess &host, const ScenarioOptions &options)
{
    const Deadline deadline(options.timeoutMs);
    if (!warmUp(host, options.port, deadline))
        return std::nullopt;
    // Both processes hold one descriptor per client under the same limit (the host inherits
    // it): what is left after the larger of their own, less a margin for what either opens
    // on the way (an epoll set here, a pipe or a timer there).
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    const long fdLimit = limit.rlim_cur == RLIM_INFINITY ? 1048576 : long(limit.rlim_cur);
    // With a limit of 20000, 10 descriptors here and 40 in the host, 20000 - 40 - 32 = 19928
    // clients fit. Asking for more is cut to this number, and asking for 0 takes all of it.
    const long room = fdLimit - std::max(ownDescriptors(), host.descriptors()) - 32;
    const long wanted = options.clients > 0 ? std::min<long>(options.clients, room) : room;
    const long rss0 = host.rssKiB();
    const long threads0 = host.threads();

    // Qt's own backlog is 50: a batch larger than that would wait out SYN retransmissions.
    std::vector<int> fds;
    // wanted can be negative under a very low limit. Converted to size_t it would become a huge
    // reservation; as it is, nothing is reserved and the loop below does not run.
    fds.reserve(size_t(std::max(0L, wanted)));
    const int batch = 50;
    while (long(fds.size()) < wanted && !deadline.expired()) {
        const int n = int(std::min<long>(batch, wanted - long(fds.size())));
        // The total includes the ten warm-up clients. A stalled host ends the run, not the
        // scenario's whole time.
        const Deadline step(deadline.remainingMs(30000));
        if (!connectClients(host, options.port, n, 10 + long(fds.size()) + n, fds, step)) {
            std::fprintf(stderr, "loadgen: capacity: the host stopped taking clients after %zu\n",
                         fds.size());
            break;
        }
    }
    long long bytes = 0, connects = 0, disconnects = 0;
    // The host's counters decide how many clients it holds, because fds may include sockets of a
    // failed last batch that the host never accepted.
    if (!host.stats(&bytes, &connects, &disconnects, 30000)) {
        closeAll(fds);
        fail("capacity: the host did not answer with the clients connected");
        return std::nullopt;
    }
    settle(host, -1);
    const long rss1 = host.rssKiB();
    const long threads1 = host.threads();
    // The warm-up clients cancel out, being in both counts: 510 connects less 10 disconnects
    // leaves 500.
    const double held = double(connects - disconnects);
    host.send("drop");
    std::string dropped;
    const bool gotDrop = host.waitLine("dropped", 120000, &dropped);
    closeAll(fds);
    // Also keeps the divisions below from running with zero clients or without a memory reading.
    if (held < 1 || rss1 < 0) {
        fail("capacity: the host held no client");
        return std::nullopt;
    }
    // KiB per client above the baseline. The estimate for 100,000 clients extends it in a straight
    // line: a baseline of 20000 KiB and 4 KiB per client give 420000 KiB, about 410 MiB.
    const double perClient = double(rss1 - rss0) / held;
    std::vector<Metric> metrics{
        { "clients", held, "", true },
        { "descriptor limit", double(fdLimit), "", true },
        { "RSS", double(rss1) / 1024.0, "MiB", false },
        { "RSS/client", perClient, "KiB", false },
        { "threads", double(threads1), "", false },
        { "threads/client", double(threads1 - threads0) / held, "", false },
        { "RSS at 100,000 clients", (double(rss0) + perClient * 100000.0) / 1024.0, "MiB", false },
    };
    // A host that does not finish dropping its clients in time loses only this figure; the others
    // were taken before.
    if (gotDrop)
        metrics.push_back({ "drop",
                            std::strtod(dropped.c_str() + std::strlen("dropped "), nullptr) / 1e6,
                            "ms", false });
    return metrics;
}
