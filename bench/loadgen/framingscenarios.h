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

#endif // LOADGEN_FRAMINGSCENARIOS_H
