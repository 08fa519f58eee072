#ifndef LOADGEN_FRAMINGSCENARIOS_H
#define LOADGEN_FRAMINGSCENARIOS_H

// The scenarios with message framing: the host is told its framing before the clients
// connect and counts whole messages. Loopback only, bounded in count and time.

#include "scenarios.h"

// options.clients clients each send options.bytes of lines of options.messageSize bytes
// ("\n" included) as fast as they can; messages per second.
Metrics runLines(HostProcess &host, const ScenarioOptions &options);
// options.clients clients each send options.bytes of messages with a body of
// options.messageSize bytes after a 4-byte big-endian length; MiB of bodies per second.
Metrics runLengthPrefixed(HostProcess &host, const ScenarioOptions &options);
// One client sends one length-prefixed message with a body of options.bytes; the time from
// its first byte to the host having the whole message.
Metrics runOneMessage(HostProcess &host, const ScenarioOptions &options);
// Requests over lines: options.clients clients each keep options.depth short requests
// ("GET <n>") in flight, sending a new one for each reply ("OK <n>", which the host writes
// from its receive handler), for options.durationMs after a warm-up; requests per second,
// and with one client each request's round trip (p50, p99). With options.refillAll a client
// sends its options.depth requests in rounds instead: the next ones together once the last
// reply of the round is in, and a round's time runs from its write to that reply. A client
// that waits for a whole round holds back its ACKs (delayed ACK), so a host that sends the
// replies of a round one small segment at a time with Nagle on waits out that delay.
Metrics runPipelined(HostProcess &host, const ScenarioOptions &options);

#endif // LOADGEN_FRAMINGSCENARIOS_H
