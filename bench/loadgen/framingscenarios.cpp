#include "framingscenarios.h"

#include "clock.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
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

// One client of the pipelined run. A host answers a connection's requests in order, so a
// reply belongs to the oldest request in flight: the sequence numbers say which, and with at
// most depth in flight a ring of depth send times holds that request's.
struct PipelinedClient
{
    int fd = -1;
    uint64_t sent = 0; // requests written; "GET <sent>" is the next one
    uint64_t answered = 0; // replies read
    std::string in; // the start of a reply that is not whole yet
    std::vector<int64_t> sentAt;
};

// Writes count more requests in one write; false when the socket did not take them all
// (with at most depth short requests in flight it always has room, unless it broke).
bool sendRequests(PipelinedClient &client, int count, std::string &out, int64_t &bodyBytes)
{
    out.clear();
    char digits[24];
    const int64_t now = nowNs();
    for (int i = 0; i < count; ++i) {
        const uint64_t seq = client.sent++;
        const char *end = std::to_chars(digits, digits + sizeof digits, seq).ptr;
        out += "GET ";
        out.append(digits, size_t(end - digits));
        out += '\n';
        bodyBytes += 4 + (end - digits);
        client.sentAt[seq % client.sentAt.size()] = now;
    }
    return write(client.fd, out.data(), out.size()) == ssize_t(out.size());
}

// Whether line (without its "\n") is the reply to request seq: "OK <seq>".
bool isReplyTo(const char *line, size_t size, uint64_t seq)
{
    char expected[32] = "OK ";
    const char *end = std::to_chars(expected + 3, expected + sizeof expected, seq).ptr;
    return size == size_t(end - expected) && std::memcmp(line, expected, size) == 0;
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

Metrics runPipelined(HostProcess &host, const ScenarioOptions &options)
{
    const Deadline deadline(options.timeoutMs);
    const int depth = options.depth;
    std::string answer;
    if (!host.send("framing lines " + std::to_string(kDefaultMaxMessage))
        || !host.waitLine("framing", 10000, &answer) || answer != "framing ok")
        return failed("the host refused the framing");
    // The "stats" answer comes once the host has taken the command before it.
    if (!host.send("reply 1") || !host.send("stats") || !host.waitLine("stats", 10000)
        || host.takeLine("error"))
        return failed("the host did not take the reply command");
    std::vector<int> fds;
    if (!connectClients(host, options.port, options.clients, options.clients, fds, deadline)) {
        closeAll(fds);
        return std::nullopt;
    }
    const int one = 1;
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    std::vector<PipelinedClient> clients(fds.size());
    for (size_t i = 0; i < fds.size(); ++i) {
        // Nagle off, as for the echo client: what the load generator writes goes out at once.
        setsockopt(fds[i], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        clients[i].fd = fds[i];
        clients[i].sentAt.assign(size_t(depth), 0);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = i;
        epoll_ctl(epoll, EPOLL_CTL_ADD, fds[i], &event);
    }

    // Replies that arrive in [measureFrom, measureTo) count; from measureTo on no request is
    // sent, and the run waits for the replies still in flight (at most kDrainNs).
    constexpr int64_t kDrainNs = 10000000000;
    const bool timeRounds = clients.size() == 1;
    const bool byRounds = options.refillAll;
    std::vector<int64_t> rounds;
    std::string out;
    int64_t bodyBytes = 0;
    bool broken = false;
    bool wrong = false;
    const int64_t begin = nowNs();
    const int64_t measureFrom = begin + int64_t(std::min(500, options.durationMs / 4)) * 1000000;
    const int64_t measureTo = measureFrom + int64_t(options.durationMs) * 1000000;
    for (PipelinedClient &client : clients)
        broken = broken || !sendRequests(client, depth, out, bodyBytes);
    int64_t counted = 0;
    size_t waiting = clients.size(); // clients with replies still to come
    std::vector<char> buffer(64 * 1024);
    epoll_event events[256];
    while (!broken && !wrong && waiting > 0 && !deadline.expired()) {
        const int64_t now = nowNs();
        if (now >= measureTo + kDrainNs)
            break;
        const int waitMs = now < measureTo
                ? int(std::min<int64_t>(100, (measureTo - now) / 1000000 + 1))
                : 100;
        const int got = epoll_wait(epoll, events, 256, deadline.remainingMs(waitMs));
        for (int e = 0; e < got && !broken && !wrong; ++e) {
            PipelinedClient &client = clients[events[e].data.u64];
            const ssize_t n = read(client.fd, buffer.data(), buffer.size());
            if (n <= 0) {
                broken = n == 0 || (errno != EAGAIN && errno != EINTR);
                continue;
            }
            const int64_t at = nowNs();
            const bool measured = at >= measureFrom && at < measureTo;
            client.in.append(buffer.data(), size_t(n));
            int replies = 0;
            size_t from = 0;
            size_t end;
            while ((end = client.in.find('\n', from)) != std::string::npos) {
                const uint64_t seq = client.answered;
                if (seq >= client.sent || !isReplyTo(client.in.data() + from, end - from, seq)) {
                    wrong = true;
                    break;
                }
                ++client.answered;
                ++replies;
                // By rounds, a round's requests went out together and it ends with its last
                // reply.
                const bool roundDone = !byRounds || client.answered == client.sent;
                if (measured) {
                    ++counted;
                    if (timeRounds && roundDone)
                        rounds.push_back(at - client.sentAt[seq % client.sentAt.size()]);
                }
                from = end + 1;
            }
            client.in.erase(0, from);
            if (replies == 0)
                continue;
            if (at < measureTo && !byRounds)
                broken = !sendRequests(client, replies, out, bodyBytes);
            else if (at < measureTo && client.answered == client.sent)
                broken = !sendRequests(client, depth, out, bodyBytes);
            else if (at >= measureTo && client.answered == client.sent)
                --waiting;
        }
    }
    close(epoll);
    closeAll(fds);
    if (wrong)
        return failed("a reply did not answer the oldest request in flight");
    if (broken)
        return failed("a pipelined client lost its connection");
    if (waiting > 0)
        return failed("the replies in flight did not come back in time");
    int64_t requests = 0;
    for (const PipelinedClient &client : clients)
        requests += int64_t(client.sent);
    std::string stats;
    long long bytes = -1, connects = -1, disconnects = -1, messages = -1;
    if (host.send("stats") && host.waitLine("stats", 10000, &stats))
        std::sscanf(stats.c_str(), "stats %lld %lld %lld %lld", &bytes, &connects, &disconnects,
                    &messages);
    if (messages != requests || bytes != bodyBytes) {
        std::fprintf(stderr,
                     "loadgen: the host's requests differ: %lld messages of %lld bytes in all, "
                     "sent %lld of %lld bytes\n",
                     messages, bytes, (long long)requests, (long long)bodyBytes);
        return std::nullopt;
    }
    std::vector<Metric> metrics{
        { "requests/s", double(counted) / (double(measureTo - measureFrom) / 1e9), "req/s", true }
    };
    if (timeRounds && !rounds.empty()) {
        std::sort(rounds.begin(), rounds.end());
        const auto at = [&rounds](double p) {
            return double(rounds[std::min(rounds.size() - 1,
                                          size_t(p * double(rounds.size() - 1) + 0.5))])
                    / 1000.0;
        };
        const std::string what = byRounds ? "round" : "request";
        metrics.push_back({ what + " p50", at(0.50), "us", false });
        metrics.push_back({ what + " p99", at(0.99), "us", false });
    }
    return metrics;
}
