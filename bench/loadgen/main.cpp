// corvane-loadgen: starts one benchmark host, runs one scenario against it on
// 127.0.0.1 and prints one line per figure:
//   RESULT <scenario> <variant> <host> <metric> <value> <unit> <higher|lower>
//
//   corvane-loadgen --host NAME --exec PROGRAM [--arg A]... --scenario
//   ingress|echo|echo-churn|fanout|churn|idle|capacity|lines|length-prefixed|one-message|
//   pipelined|tls-ingress|tls-handshakes|tls-timer  [--variant LABEL] [--clients N]
//                   [--bytes N] [--rounds N] [--cycles N] [--concurrency N] [--block N]
//                   [--message N] [--depth N] [--refill each|all] [--pace US] [--duration MS]
//                   [--timeout SECONDS] [--host-stderr FILE] [--host-cpus LIST] [--tls-ca FILE]
//                   [--local 1]
// capacity takes --clients 0 for as many clients as the descriptor limit allows.
// pipelined keeps --depth requests in flight per client, a new one for each reply (--refill
// each, the default) or --depth at once each time the round before is answered (all).
// The TLS scenarios need --tls-ca (the authority of the host's certificate) and a host
// started with --arg --tls --arg CERT --arg KEY. --local 1 (ingress and echo): the host is
// started with --local PATH, a Unix-domain socket of the run's own, and the clients connect
// there; the rows are labelled "local ingress", "local echo".

#include "framingscenarios.h"
#include "hostprocess.h"
#include "scenarios.h"
#include "tlsscenarios.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Binding to port 0 lets the kernel pick an unused port, which getsockname() then reads back. The
// socket is closed before returning so that the host can bind the port itself. 0 means that no
// port was found.
unsigned freePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    unsigned port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
        && getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

int usage()
{
    std::fprintf(stderr,
                 "usage: corvane-loadgen --host NAME --exec PROGRAM [--arg A]... --scenario "
                 "ingress|echo|echo-churn|fanout|churn|idle|capacity|lines|length-prefixed|"
                 "one-message|pipelined|tls-ingress|tls-handshakes|tls-timer "
                 "[--variant LABEL] [--clients N] [--bytes N] [--rounds N] [--cycles N] "
                 "[--concurrency N] [--block N] [--message N] [--depth N] "
                 "[--refill each|all] [--pace US] [--duration MS] "
                 "[--timeout SECONDS] "
                 "[--host-stderr FILE] [--host-cpus LIST] [--tls-ca FILE] [--local 1]\n");
    return 2;
}

} // namespace

int main(int argc, char *argv[])
{
    std::string hostName, program, scenario, variant = "-", hostStderr = "/dev/null", tlsCa;
    std::vector<std::string> hostArgs;
    std::vector<int> hostCpus;
    ScenarioOptions options;
    bool local = false;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc)
            return usage();
        const std::string value = argv[++i];
        if (option == "--host")
            hostName = value;
        else if (option == "--exec")
            program = value;
        else if (option == "--arg")
            hostArgs.push_back(value);
        else if (option == "--scenario")
            scenario = value;
        else if (option == "--variant")
            variant = value;
        else if (option == "--clients")
            options.clients = std::atoi(value.c_str());
        else if (option == "--bytes")
            options.bytes = std::atoll(value.c_str());
        else if (option == "--rounds")
            options.rounds = std::atoi(value.c_str());
        else if (option == "--cycles")
            options.cycles = std::atoi(value.c_str());
        else if (option == "--concurrency")
            options.concurrency = std::atoi(value.c_str());
        else if (option == "--block")
            options.blockSize = std::atoi(value.c_str());
        else if (option == "--message")
            options.messageSize = std::atoi(value.c_str());
        else if (option == "--depth")
            options.depth = std::atoi(value.c_str());
        else if (option == "--refill" && (value == "each" || value == "all"))
            options.refillAll = value == "all";
        else if (option == "--pace")
            options.paceUs = std::atoi(value.c_str());
        else if (option == "--duration")
            options.durationMs = std::atoi(value.c_str());
        else if (option == "--timeout")
            options.timeoutMs = std::atoi(value.c_str()) * 1000;
        else if (option == "--host-stderr")
            hostStderr = value;
        else if (option == "--tls-ca")
            tlsCa = value;
        else if (option == "--local" && value == "1")
            local = true;
        else if (option == "--host-cpus") {
            size_t at = 0;
            while (at < value.size()) {
                hostCpus.push_back(std::atoi(value.c_str() + at));
                const size_t comma = value.find(',', at);
                at = comma == std::string::npos ? value.size() : comma + 1;
            }
        } else
            return usage();
    }
    if (hostName.empty() || program.empty() || scenario.empty())
        return usage();
    // Only the capacity run holds more than a few thousand clients.
    const bool capacity = scenario == "capacity";
    if (options.clients < (capacity ? 0 : 1) || options.clients > (capacity ? 1000000 : 5000)
        || options.durationMs < 100 || options.durationMs > 60000 || options.concurrency < 1
        || options.concurrency > 256 || options.rounds < 1 || options.rounds > 10000000
        || options.cycles < 1 || options.cycles > 1000000 || options.bytes < 1
        || options.blockSize < 1 || options.messageSize < 1 || options.depth < 1
        || options.depth > 1024 || options.paceUs < 0 || options.paceUs > 1000000
        || options.timeoutMs < 1000 || options.timeoutMs > 600000)
        return usage();

    std::signal(SIGPIPE, SIG_IGN);
    // Room for the clients here and, inherited, in the host.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }

    options.port = freePort();
    // A local run: the host listens on a Unix-domain socket of this run's own, and the ingress
    // and echo clients connect there.
    std::string localPath;
    if (local) {
        if (scenario != "ingress" && scenario != "echo")
            return usage();
        localPath = "/tmp/corvane-loadgen-" + std::to_string(getpid()) + ".sock";
        hostArgs.push_back("--local");
        hostArgs.push_back(localPath);
        useLocalSocket(localPath);
    }
    HostProcess host;
    if (!options.port
        || !host.start(program, hostArgs, options.port, hostStderr, hostCpus, 10000)) {
        std::fprintf(stderr, "loadgen: host %s did not start and listen\n", hostName.c_str());
        return 1;
    }

    Metrics metrics;
    if (scenario == "ingress")
        metrics = runIngress(host, options);
    else if (scenario == "echo")
        metrics = runEcho(host, options);
    else if (scenario == "echo-churn")
        metrics = runEchoUnderChurn(host, options);
    else if (scenario == "fanout")
        metrics = runFanOut(host, options);
    else if (scenario == "churn")
        metrics = runChurn(host, options);
    else if (scenario == "idle")
        metrics = runIdle(host, options);
    else if (scenario == "capacity")
        metrics = runCapacity(host, options);
    else if (scenario == "lines")
        metrics = runLines(host, options);
    else if (scenario == "length-prefixed")
        metrics = runLengthPrefixed(host, options);
    else if (scenario == "one-message")
        metrics = runOneMessage(host, options);
    else if (scenario == "pipelined")
        metrics = runPipelined(host, options);
    else if (scenario == "tls-ingress" && !tlsCa.empty())
        metrics = runTlsIngress(host, options, tlsCa);
    else if (scenario == "tls-handshakes" && !tlsCa.empty())
        metrics = runTlsHandshakes(host, options, tlsCa);
    else if (scenario == "tls-timer" && !tlsCa.empty())
        metrics = runTlsTimer(host, options, tlsCa);
    else
        return usage();
    host.stop();
    if (local)
        unlink(localPath.c_str());
    if (!metrics) {
        std::fprintf(stderr, "loadgen: %s on %s failed\n", scenario.c_str(), hostName.c_str());
        return 1;
    }
    const std::string label = local     ? "local " + scenario
            : scenario == "echo-churn"  ? "echo under churn"
            : scenario == "one-message" ? "one message"
                                        : scenario;
    for (const Metric &m : *metrics)
        std::printf("RESULT\t%s\t%s\t%s\t%s\t%.6g\t%s\t%s\n", label.c_str(), variant.c_str(),
                    hostName.c_str(), m.name.c_str(), m.value,
                    m.unit.empty() ? "-" : m.unit.c_str(), m.higherIsBetter ? "higher" : "lower");
    return 0;
}
