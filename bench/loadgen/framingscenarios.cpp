/*
 * Measures hosts that cut a byte stream into messages. Each scenario fills a Load with a repeating
 * byte pattern and the totals the host should report, then sendFramed sets the host's framing,
 * connects the clients, writes the pattern from all of them through one epoll loop and times it
 * until the host says it has counted everything. A run yields a figure only if the host's own
 * message and byte counts then match the Load, so a host that cuts messages wrongly fails instead
 * of looking fast.
 */
#include "framingscenarios.h"

#include "clock.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Marks the host's output pipe in the epoll data. The clients use their index into fds there,
// which can never reach this value.
constexpr uint64_t kHostTag = ~uint64_t(0);
constexpr double kMiB = 1024.0 * 1024.0;
constexpr int64_t kDefaultMaxMessage = 1 << 20;

// Lets a scenario report a reason and return an empty result in one statement. sendFramed uses it
// only for the message and returns its own 0.
Metrics failed(const char *what)
{
    std::fprintf(stderr, "loadgen: %s\n", what);
    return std::nullopt;
}

// What every client sends: the pattern over and over, perClient bytes in all.
struct Load
{
    std::vector<char> pattern;
    int64_t perClient = 0;
    int64_t messages = 0; // in all, every client's
    int64_t bodyBytes = 0; // of one message, as the host application gets it
};

// Writes the length byte by byte, highest first, so the result doesn't depend on this machine's
// byte order: a body of 300 gives 0, 0, 1, 44. The length covers the body alone, not its own 4
// bytes.
void appendFrame(std::vector<char> &out, int64_t body, char fill)
{
    const uint32_t size = uint32_t(body);
    out.push_back(char(size >> 24));
    out.push_back(char(size >> 16));
    out.push_back(char(size >> 8));
    out.push_back(char(size));
    out.insert(out.end(), size_t(body), fill);
}

// Sets the host's framing (for the clients that connect next), connects the clients, then
// has each send its share as fast as it can until the host has counted every message. The
// time from the first write to the host's report, in ns, or 0 with the reason on stderr.
int64_t sendFramed(HostProcess &host, const ScenarioOptions &options, const std::string &mode,
                   int64_t maxMessage, const Load &load)
{
    const Deadline deadline(options.timeoutMs);
    std::string answer;
    // Waits for any line that starts with "framing", not just for the good answer, so a refusal is
    // noticed at once instead of after 10 seconds.
    if (!host.send("framing " + mode + ' ' + std::to_string(maxMessage))
        || !host.waitLine("framing", 10000, &answer) || answer != "framing ok") {
        failed("the host refused the framing");
        return 0;
    }
    std::vector<int> fds;
    if (!connectClients(host, options.port, options.clients, options.clients, fds, deadline)) {
        closeAll(fds);
        return 0;
    }
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    std::vector<int64_t> sent(fds.size(), 0);
    for (size_t i = 0; i < fds.size(); ++i) {
        epoll_event event{};
        event.events = EPOLLOUT;
        event.data.u64 = i;
        epoll_ctl(epoll, EPOLL_CTL_ADD, fds[i], &event);
    }
    epoll_event hostEvent{};
    hostEvent.events = EPOLLIN;
    hostEvent.data.u64 = kHostTag;
    epoll_ctl(epoll, EPOLL_CTL_ADD, host.outputFd(), &hostEvent);

    const int64_t patternSize = int64_t(load.pattern.size());
    // The target has to be announced before the first write, and the clock starts after it, so
    // that neither connecting nor this command counts towards the time.
    host.send("expect messages " + std::to_string(load.messages));
    const int64_t start = nowNs();
    int64_t end = 0;
    epoll_event events[256];
    while (!end && !deadline.expired()) {
        const int got = epoll_wait(epoll, events, 256, deadline.remainingMs(100));
        for (int e = 0; e < got; ++e) {
            const uint64_t tag = events[e].data.u64;
            if (tag == kHostTag) {
                host.readAvailable();
                if (host.takeLine("reached messages"))
                    end = nowNs();
                continue;
            }
            // A reference, so progress survives between wakeups: a client picks up at the exact
            // byte where its last write stopped, even in the middle of a message.
            int64_t &done = sent[tag];
            while (done < load.perClient) {
                // The position wraps around the pattern. With a pattern of 262100 bytes and 262150
                // sent, the next write starts at offset 50 and runs at most to the pattern's end.
                const int64_t at = done % patternSize;
                const int64_t n = std::min(patternSize - at, load.perClient - done);
                const ssize_t written = write(fds[tag], load.pattern.data() + at, size_t(n));
                // A write that takes nothing ends this client's turn with its progress unchanged.
                // The epoll set is level-triggered, so the client comes up again once there is
                // room.
                if (written <= 0)
                    break;
                done += written;
            }
            // A client that has sent its share stays writable and would wake the loop without end,
            // so it leaves the set. Its socket stays open until the host has reported.
            if (done == load.perClient)
                epoll_ctl(epoll, EPOLL_CTL_DEL, fds[tag], nullptr);
        }
    }
    close(epoll);
    closeAll(fds);
    if (!end) {
        failed("the host did not count every message in time");
        return 0;
    }
    // The host counted the messages; their bytes say whether it cut them where they end.
    std::string stats;
    // The counts start at -1, which no load can equal, so a missing or short answer fails the
    // comparison below.
    long long bytes = -1, connects = -1, disconnects = -1, messages = -1;
    if (host.send("stats") && host.waitLine("stats", 10000, &stats))
        std::sscanf(stats.c_str(), "stats %lld %lld %lld %lld", &bytes, &connects, &disconnects,
                    &messages);
    if (messages != load.messages || bytes != load.messages * load.bodyBytes) {
        std::fprintf(stderr,
                     "loadgen: the host's messages differ: %lld messages of %lld bytes in all, "
                     "sent %lld of %lld bytes\n",
                     messages, bytes, (long long)load.messages, (long long)load.bodyBytes);
        return 0;
    }
    return end - start;
}

} // namespace

// The byte check expects each line without its newline, since the host drops the ending before it
// counts.
Metrics runLines(HostProcess &host, const ScenarioOptions &options)
{
    const int64_t line = options.messageSize;
    // A line of 2 bytes is one byte of text and the newline; anything shorter would carry no body
    // to count.
    if (line < 2 || line > kDefaultMaxMessage)
        return failed("a line needs 2 bytes to 1 MiB");
    Load load;
    // About 256 KiB of lines per write, cut only where a line ends.
    const int64_t perPattern = std::max<int64_t>(1, (256 << 10) / line);
    for (int64_t i = 0; i < perPattern; ++i) {
        load.pattern.insert(load.pattern.end(), size_t(line - 1), 'l');
        load.pattern.push_back('\n');
    }
    // Rounds down to whole lines, so no client ends on an unfinished one: 1000 bytes in lines of
    // 300 become 3 lines and 900 bytes.
    const int64_t perClient = options.bytes / line;
    load.perClient = perClient * line;
    load.messages = perClient * options.clients;
    load.bodyBytes = line - 1;
    const int64_t ns = sendFramed(host, options, "lines", kDefaultMaxMessage, load);
    if (!ns)
        return std::nullopt;
    return std::vector<Metric>{ { "messages/s", double(load.messages) / (double(ns) / 1e9), "msg/s",
                                  true } };
}

// options.bytes counts bodies only, so the headers come on top: 1000000 bytes in bodies of 1000
// are 1000 messages and 1004000 bytes on the wire. The rate leaves the headers out as well.
Metrics runLengthPrefixed(HostProcess &host, const ScenarioOptions &options)
{
    const int64_t body = options.messageSize;
    if (body < 1 || body > kDefaultMaxMessage)
        return failed("a body needs 1 byte to 1 MiB");
    Load load;
    // At least one frame, as a body near 1 MiB is larger than the 256 KiB aimed for. Bodies of
    // 1000 bytes give 261 frames of 1004 bytes.
    const int64_t perPattern = std::max<int64_t>(1, (256 << 10) / (body + 4));
    for (int64_t i = 0; i < perPattern; ++i)
        appendFrame(load.pattern, body, 'm');
    const int64_t perClient = options.bytes / body;
    load.perClient = perClient * (body + 4);
    load.messages = perClient * options.clients;
    load.bodyBytes = body;
    const int64_t ns = sendFramed(host, options, "length", kDefaultMaxMessage, load);
    if (!ns)
        return std::nullopt;
    return std::vector<Metric>{ { "MiB/s", double(load.messages * body) / kMiB / (double(ns) / 1e9),
                                  "MiB/s", true } };
}

// The pattern is the whole message, header included, and is sent exactly once. It is held in
// memory in full, which the 1 GiB bound limits.
Metrics runOneMessage(HostProcess &host, const ScenarioOptions &options)
{
    const int64_t body = options.bytes;
    if (body > (int64_t(1) << 30))
        return failed("one message is at most 1 GiB");
    Load load;
    appendFrame(load.pattern, body, 'b');
    load.perClient = body + 4;
    load.messages = 1;
    load.bodyBytes = body;
    // Works on a copy, so the caller's client count stays as it was while sendFramed connects a
    // single client.
    ScenarioOptions one = options;
    one.clients = 1;
    // The limit a little above the message, as a host expecting such messages sets it.
    const int64_t ns = sendFramed(host, one, "length", body + (64 << 10), load);
    if (!ns)
        return std::nullopt;
    return std::vector<Metric>{ { "time", double(ns) / 1e6, "ms", false } };
}
