#include "tlsscenarios.h"

#include "clock.h"

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr double kMiB = 1024.0 * 1024.0;
// Each client occupies a thread of its own here. A scenario asked for more returns nothing before
// it connects.
constexpr int kMaxThreads = 64;

// Lets unique_ptr release the context on every way out of a scenario.
struct ContextDeleter
{
    void operator()(SSL_CTX *context) const { SSL_CTX_free(context); }
};
using Context = std::unique_ptr<SSL_CTX, ContextDeleter>;

// A client context as a careful client makes one: TLS 1.2 or later, the peer verified
// against the authority, the name checked in each connection. Its key exchange offers
// X25519, then P-256, as browsers do: left to the system's OpenSSL configuration, a machine
// may offer P-384 first, which costs every host three times as much per handshake.
Context clientContext(const std::string &caFile)
{
    Context context(SSL_CTX_new(TLS_client_method()));
    if (!context || SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1
        || SSL_CTX_set1_groups_list(context.get(), "X25519:P-256") != 1
        || SSL_CTX_load_verify_locations(context.get(), caFile.c_str(), nullptr) != 1) {
        std::fprintf(stderr, "loadgen: cannot make a TLS client context with %s\n", caFile.c_str());
        return nullptr;
    }
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    return context;
}

// One blocking TLS connection to 127.0.0.1:port; null when the handshake fails.
struct Connection
{
    // The two defaults mean "not acquired yet". open may stop at any step, and the destructor
    // releases just what was reached.
    int fd = -1;
    SSL *ssl = nullptr;

    // An orderly close, as the churn scenario's: close_notify, half-close, then read until
    // the host has closed its side. Reading also takes the host's session tickets, so the
    // close never turns into a reset that could overtake the end of the handshake.
    ~Connection()
    {
        if (ssl) {
            SSL_shutdown(ssl);
            // The descriptor survives this call, because SSL_set_fd attaches it without handing
            // over ownership. The steps below still need it.
            SSL_free(ssl);
        }
        if (fd < 0)
            return;
        shutdown(fd, SHUT_WR);
        const timeval limit{ 10, 0 };
        // Bounds each read to ten seconds, so a host that never closes its side cannot hold the
        // thread forever.
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char scratch[4096];
        // Reads below the TLS layer, which is already freed. The bytes are only discarded, so they
        // need no decrypting.
        while (read(fd, scratch, sizeof scratch) > 0) { }
        close(fd);
    }
    // Connects and completes the handshake, blocking throughout. A false result needs no cleanup
    // by the caller, since the destructor does it.
    bool open(SSL_CTX *context, unsigned port)
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            return false;
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ssl = SSL_new(context);
        // The names must be set before the handshake: the first is checked against the
        // certificate, the second is sent to the host as SNI. The certificate therefore has to be
        // valid for "localhost", although the connection goes to the numeric address.
        return ssl && SSL_set_fd(ssl, fd) == 1 && SSL_set1_host(ssl, "localhost") == 1
                && SSL_set_tlsext_host_name(ssl, "localhost") == 1 && SSL_connect(ssl) == 1;
    }
};

// Bounds a run's threads: each waits until started or until the run gives up.
class Gate
{
public:
    // Opening is final, and a second call changes nothing. stop relies on that after an earlier
    // go.
    void open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    void waitOpen()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The condition lets a thread that arrives after the opening pass at once, and sends
        // spurious wake-ups back to waiting.
        m_changed.wait(lock, [this] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

// N client threads that connect at once and, once let go, each stream a number of bytes
// (or, with -1, until stopped).
class Streamers
{
public:
    // The threads start connecting right here. The members they use are already constructed when
    // the body runs, although some are declared after m_threads.
    Streamers(SSL_CTX *context, unsigned port, int clients, int64_t bytesEach)
    {
        for (int i = 0; i < clients; ++i)
            m_threads.emplace_back(
                    [this, context, port, bytesEach] { stream(context, port, bytesEach); });
    }
    ~Streamers() { stop(); }
    void go() { m_go.open(); }
    // Ends the streams (a bounded one may be cut short) and waits for every thread.
    void stop()
    {
        // Set before the gate opens, so that threads released only by stop find it set and leave
        // without writing.
        m_abandon = true;
        m_go.open();
        for (std::thread &thread : m_threads)
            if (thread.joinable())
                thread.join();
    }
    // The number is final once stop has returned; before that it shows the failures so far.
    int failed() const { return m_failed; }

private:
    void stream(SSL_CTX *context, unsigned port, int64_t bytesEach)
    {
        Connection connection;
        // A failed handshake is counted and the thread ends without going to the gate, so the
        // starter can notice it before letting the others go.
        if (!connection.open(context, port)) {
            ++m_failed;
            return;
        }
        m_go.waitOpen();
        static const std::vector<char> chunk(256 * 1024, 'a');
        // An endless stream is a bounded one with the largest count there is, so the loop needs no
        // second form.
        int64_t left = bytesEach < 0 ? std::numeric_limits<int64_t>::max() : bytesEach;
        while (left > 0 && !m_abandon) {
            // On a blocking socket this returns once the whole chunk is written, so a stop takes
            // effect between chunks and not inside one.
            const int n = SSL_write(connection.ssl, chunk.data(),
                                    int(std::min<int64_t>(left, int64_t(chunk.size()))));
            if (n <= 0) {
                // Once stopped, a host that closes first is no failure.
                if (!m_abandon)
                    ++m_failed;
                return;
            }
            left -= n;
        }
    }

    std::vector<std::thread> m_threads;
    std::atomic<int> m_failed{ 0 };
    std::atomic<bool> m_abandon{ false };
    Gate m_go;
};

} // namespace

// Measures decrypted throughput and the CPU time it costs the host. CPU times are read just before
// the streams are let go and again after the host has reported the total, so handshakes and
// closing stay outside both differences.
Metrics runTlsIngress(HostProcess &host, const ScenarioOptions &options, const std::string &caFile)
{
    if (options.clients > kMaxThreads)
        return std::nullopt;
    const Context context = clientContext(caFile);
    if (!context)
        return std::nullopt;
    const Deadline deadline(options.timeoutMs);
    Streamers clients(context.get(), options.port, options.clients, options.bytes);
    const long long total = (long long)options.clients * options.bytes;
    long long thread0 = 0, process0 = 0, thread1 = 0, process1 = 0;
    // The three conditions run in order: the host has announced the clients, no handshake has
    // failed on this side, and the CPU baseline is taken last, right before the load.
    const bool ready = host.expect("connects", options.clients, deadline.remainingMs(30000))
            && clients.failed() == 0 && host.cpuTimes(&thread0, &process0, 10000);
    int64_t start = 0, end = 0;
    if (ready) {
        host.send("expect bytes " + std::to_string(total));
        start = nowNs();
        clients.go();
        if (host.waitLine("reached bytes", deadline.remainingMs(600000)))
            end = nowNs();
    }
    const bool cpu = end && host.cpuTimes(&thread1, &process1, 10000);
    // Joins the threads before failed() is judged. The host has then either counted the whole
    // total or the run has failed anyway.
    clients.stop();
    if (!end || !cpu || clients.failed() != 0) {
        std::fprintf(stderr, "loadgen: TLS ingress did not complete (%d clients failed)\n",
                     clients.failed());
        return std::nullopt;
    }
    const double seconds = double(end - start) / 1e9;
    // Scales the CPU figures to a fixed amount of data: 50 ms spent on 64 MiB, which is 0.0625
    // GiB, is reported as 800 ms per GiB.
    const double gib = double(total) / (kMiB * 1024.0);
    return std::vector<Metric>{
        { "MiB/s", double(total) / kMiB / seconds, "MiB/s", true },
        { "host thread CPU/GiB", double(thread1 - thread0) / 1e6 / gib, "ms", false },
        { "process CPU/GiB", double(process1 - process0) / 1e6 / gib, "ms", false },
    };
}

// Measures how late a timer in the host fires while TLS streams keep it busy. The streams have no
// end of their own, so the load lasts for durationMs and continues until the closing figures are
// in.
Metrics runTlsTimer(HostProcess &host, const ScenarioOptions &options, const std::string &caFile)
{
    if (options.clients > kMaxThreads)
        return std::nullopt;
    const Context context = clientContext(caFile);
    if (!context)
        return std::nullopt;
    const Deadline deadline(options.timeoutMs);
    Streamers clients(context.get(), options.port, options.clients, -1);
    long long bytes0 = 0, bytes1 = 0, connects = 0, disconnects = 0;
    std::string ticks;
    // The timer is switched on and the byte baseline read before the streams are let go, so bytes0
    // holds nothing of the load.
    const bool ready = host.expect("connects", options.clients, deadline.remainingMs(30000))
            && clients.failed() == 0 && host.send("timer 1")
            && host.stats(&bytes0, &connects, &disconnects, 10000);
    bool done = false;
    int64_t start = 0, end = 0;
    if (ready) {
        start = nowNs();
        clients.go();
        while (!deadline.expired() && nowNs() - start < int64_t(options.durationMs) * 1000000)
            usleep(10000);
        // The reply to "timer 0" carries the tick figures. The streams still run while the second
        // byte count is read, and end is taken after it, so bytes and seconds cover the same
        // stretch.
        done = host.send("timer 0") && host.waitLine("timer ", 30000, &ticks)
                && host.stats(&bytes1, &connects, &disconnects, 30000);
        end = nowNs();
    }
    clients.stop();
    long long count = 0, p50 = 0, p99 = 0, max = 0;
    // If the run broke off, ticks may be empty and the scan finds fewer than four numbers. A count
    // of zero is refused as well, since there would be no lateness to report.
    if (!done || clients.failed() != 0
        || std::sscanf(ticks.c_str(), "timer %lld %lld %lld %lld", &count, &p50, &p99, &max) != 4
        || count < 1) {
        std::fprintf(stderr, "loadgen: TLS timer run did not complete (%d clients failed)\n",
                     clients.failed());
        return std::nullopt;
    }
    const double seconds = double(end - start) / 1e9;
    return std::vector<Metric>{
        { "timer lateness p50", double(p50) / 1e6, "ms", false },
        { "timer lateness p99", double(p99) / 1e6, "ms", false },
        { "timer lateness max", double(max) / 1e6, "ms", false },
        { "ticks/s", double(count) / seconds, "", true },
        { "MiB/s", double(bytes1 - bytes0) / kMiB / seconds, "MiB/s", true },
    };
}

Metrics runTlsHandshakes(HostProcess &host, const ScenarioOptions &options,
                         const std::string &caFile)
{
    if (options.concurrency > kMaxThreads)
        return std::nullopt;
    const Context context = clientContext(caFile);
    if (!context)
        return std::nullopt;
    const Deadline deadline(options.timeoutMs);
    std::atomic<int> next{ 0 }, failed{ 0 };
    const int64_t start = nowNs();
    std::vector<std::thread> workers;
    for (int i = 0; i < options.concurrency; ++i) {
        workers.emplace_back([&] {
            // The shared counter hands each cycle number to one worker, whichever is free. If time
            // runs out first, fewer connections are made, and the wait for the host's total below
            // fails the run.
            while (next++ < options.cycles && !deadline.expired()) {
                Connection connection;
                if (!connection.open(context.get(), options.port))
                    ++failed;
            }
        });
    }
    for (std::thread &worker : workers)
        worker.join();
    // A handshake counts once the host has announced it, and the run ends when the host
    // has seen every connection go.
    const bool counted = host.expect("connects", options.cycles, deadline.remainingMs(30000))
            && host.expect("disconnects", options.cycles, deadline.remainingMs(30000));
    const int64_t end = nowNs();
    // A single failed handshake discards the run, because the rate is computed from the requested
    // cycles and not from those that succeeded.
    if (!counted || failed != 0) {
        std::fprintf(stderr, "loadgen: TLS handshakes did not complete (%d failed)\n",
                     failed.load());
        return std::nullopt;
    }
    const double seconds = double(end - start) / 1e9;
    return std::vector<Metric>{
        { "handshakes/s", double(options.cycles) / seconds, "handshakes/s", true },
    };
}
