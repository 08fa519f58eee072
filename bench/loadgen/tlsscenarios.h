#ifndef LOADGEN_TLSSCENARIOS_H
#define LOADGEN_TLSSCENARIOS_H

// The TLS scenarios, with OpenSSL clients that trust only the given authority and check
// the host's name (localhost). Loopback only, bounded in count and time, one thread per
// client (at most 64 at once).

#include "scenarios.h"

#include <string>

// N clients finish their handshakes, then each streams options.bytes; with the host
// thread's and the process's CPU time per GiB received.
Metrics runTlsIngress(HostProcess &host, const ScenarioOptions &options, const std::string &caFile);
// N clients stream as fast as they can for options.durationMs while a 1 ms precise timer
// runs on the host thread: how late its ticks come (interval minus 1 ms), and the MiB/s
// the host took meanwhile.
Metrics runTlsTimer(HostProcess &host, const ScenarioOptions &options, const std::string &caFile);
// options.cycles connections, options.concurrency at a time: connect, full handshake (the
// host counts it once its side is done), close.
Metrics runTlsHandshakes(HostProcess &host, const ScenarioOptions &options,
                         const std::string &caFile);

#endif // LOADGEN_TLSSCENARIOS_H
