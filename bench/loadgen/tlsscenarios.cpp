#include "tlsscenarios.h"

#include "clock.h"

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr double kMiB = 1024.0 * 1024.0;
constexpr int kMaxThreads = 64;

struct ContextDeleter
{
    void operator()(SSL_CTX *context) const { SSL_CTX_free(context); }
};
using Context = std::unique_ptr<SSL_CTX, ContextDeleter>;

// A client context as a careful client makes one: TLS 1.2 or later, the peer verified
// against the authority, the name checked in each connection.
Context clientContext(const std::string &caFile)
{
    Context context(SSL_CTX_new(TLS_client_method()));
    if (!context || SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1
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
    int fd = -1;
    SSL *ssl = nullptr;

    // An orderly close, as the churn scenario's: close_notify, half-close, then read until
    // the host has closed its side. Reading also takes the host's session tickets, so the
    // close never turns into a reset that could overtake the end of the handshake.
    ~Connection()
    {
        if (ssl) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        if (fd < 0)
            return;
        shutdown(fd, SHUT_WR);
        const timeval limit{ 10, 0 };
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char scratch[4096];
        while (read(fd, scratch, sizeof scratch) > 0) { }
        close(fd);
    }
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
        return ssl && SSL_set_fd(ssl, fd) == 1 && SSL_set1_host(ssl, "localhost") == 1
                && SSL_set_tlsext_host_name(ssl, "localhost") == 1 && SSL_connect(ssl) == 1;
    }
};

// Bounds a run's threads: each waits until started or until the run gives up.
class Gate
{
public:
    void open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    void waitOpen()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

} // namespace

Metrics runTlsIngress(HostProcess &host, const ScenarioOptions &options, const std::string &caFile)
{
    if (options.clients > kMaxThreads)
        return std::nullopt;
    const Context context = clientContext(caFile);
    if (!context)
        return std::nullopt;
    const Deadline deadline(options.timeoutMs);
    std::atomic<int> connected{ 0 }, failed{ 0 };
    std::atomic<bool> abandon{ false };
    Gate go;
    std::vector<std::thread> clients;
    for (int i = 0; i < options.clients; ++i) {
        clients.emplace_back([&] {
            Connection connection;
            if (!connection.open(context.get(), options.port)) {
                ++failed;
                return;
            }
            ++connected;
            go.waitOpen();
            static const std::vector<char> chunk(256 * 1024, 'a');
            int64_t left = options.bytes;
            while (left > 0 && !abandon) {
                const int n = SSL_write(connection.ssl, chunk.data(),
                                        int(std::min<int64_t>(left, int64_t(chunk.size()))));
                if (n <= 0) {
                    ++failed;
                    return;
                }
                left -= n;
            }
        });
    }
    const long long total = (long long)options.clients * options.bytes;
    const bool ready =
            host.expect("connects", options.clients, deadline.remainingMs(30000)) && failed == 0;
    int64_t start = 0, end = 0;
    if (ready) {
        host.send("expect bytes " + std::to_string(total));
        start = nowNs();
        go.open();
        if (host.waitLine("reached bytes", deadline.remainingMs(600000)))
            end = nowNs();
    }
    abandon = true;
    go.open();
    for (std::thread &client : clients)
        client.join();
    if (!end || failed != 0) {
        std::fprintf(stderr, "loadgen: TLS ingress did not complete (%d clients failed)\n",
                     failed.load());
        return std::nullopt;
    }
    const double seconds = double(end - start) / 1e9;
    return std::vector<Metric>{ { "MiB/s", double(total) / kMiB / seconds, "MiB/s", true } };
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
