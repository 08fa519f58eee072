#ifndef LOADGEN_SCENARIOS_H
#define LOADGEN_SCENARIOS_H

// The benchmark scenarios. Each one connects only to 127.0.0.1, is bounded in count
// and in time, and returns its figures (or nothing when it failed, with the reason on stderr).

#include "clock.h"
#include "hostprocess.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct Metric
{
    std::string name;
    double value;
    std::string unit;
    bool higherIsBetter;
};

using Metrics = std::optional<std::vector<Metric>>;

struct ScenarioOptions
{
    unsigned port = 0;
    int clients = 1;
    int64_t bytes = 64 << 20;
    int rounds = 20000;
    int cycles = 5000;
    int concurrency = 1;
    int blockSize = 4096;
    // The framed scenarios: a line's bytes with its "\n", or a length-prefixed body's.
    int messageSize = 100;
    // The requests each client keeps in flight (pipelined), and whether it sends them in
    // rounds (all at once when the round before has been answered) rather than one per reply.
    int depth = 16;
    bool refillAll = false;
    // Microseconds between two connects of one churn process (echo-churn); 0: no pause.
    int paceUs = 0;
    int timeoutMs = 120000;
    // Scenarios that load the host for a time rather than a count (tls-timer, pipelined).
    int durationMs = 3000;
};

// From now on the clients connect to the Unix-domain socket at path instead of
// 127.0.0.1 (the ingress and echo scenarios).
void useLocalSocket(const std::string &path);

// Opens n connections (non-blocking) and waits until every one is established and the
// host has counted connects up to hostTotal; false, with the reason on stderr, otherwise
// (fds then holds what was opened).
bool connectClients(HostProcess &host, unsigned port, int n, long long hostTotal,
                    std::vector<int> &fds, const Deadline &deadline);
void closeAll(std::vector<int> &fds);

Metrics runIngress(HostProcess &host, const ScenarioOptions &options);
Metrics runEcho(HostProcess &host, const ScenarioOptions &options);
// Echo on one client while options.concurrency processes connect and close at once in a
// loop (each at most options.cycles times, one every options.paceUs); p50, p99, p99.9 and
// max of the round trips, and the churn rate the processes reached.
Metrics runEchoUnderChurn(HostProcess &host, const ScenarioOptions &options);
Metrics runFanOut(HostProcess &host, const ScenarioOptions &options);
Metrics runChurn(HostProcess &host, const ScenarioOptions &options);
Metrics runIdle(HostProcess &host, const ScenarioOptions &options);
// Idle clients up to options.clients, or with 0 as many as the descriptor limit leaves room
// for in both processes; what the host then holds and costs, and its cost per client
// carried over to 100,000 clients. A host that stops taking clients earlier is reported
// with what it reached.
Metrics runCapacity(HostProcess &host, const ScenarioOptions &options);

#endif // LOADGEN_SCENARIOS_H
