// bench-host-epoll-raw PORT
// The benchmark job on plain non-blocking sockets and one epoll loop: the practical
// limit of this machine for one thread. Same control channel as the Qt hosts
// (see ../common/benchhost.h); of the framings it has bytes and lines.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using Bytes = std::shared_ptr<const std::string>;

// One queued block for one client. The bytes are shared, so a broadcast to 1000 slow clients
// queues 1000 pointers to one string; offset says how much of it this client has been sent.
struct Pending
{
    Bytes data;
    size_t offset;
};

// State of one connection. While out holds anything, watchingOut is true and the socket is
// registered for EPOLLOUT; flush ends both together.
struct Client
{
    int fd = -1;
    std::deque<Pending> out;
    bool watchingOut = false;
    // Lines framing: the start of a line that is not whole yet.
    std::string in;
};

// One thread serves the listener, stdin and the clients from a single level-triggered epoll set,
// so no state needs a lock. run hands each event to acceptAll, readControl, flush or readClient.
// Outgoing data goes through send, which writes at once if it can and otherwise leaves the rest
// for flush. open has to succeed before run.
class EpollHost
{
public:
    bool open(uint16_t port);
    int run();

private:
    void acceptAll();
    void readClient(Client &client);
    // Lines framing: takes the whole lines out of what arrived, answering each when
    // replying; false when the client's line outgrew the limit.
    bool takeLines(Client &client, const char *data, size_t size);
    void flush(Client &client);
    void send(Client &client, const Bytes &data);
    void closeClient(int fd);
    void readControl();
    void runCommand(const std::string &line);
    void checkExpectations();
    void dropAll();
    static void printLine(const std::string &line);

    static constexpr int64_t kNone = std::numeric_limits<int64_t>::max();
    static constexpr int64_t kDefaultMaxMessageSize = 1048576;
    int m_epoll = -1;
    int m_listen = -1;
    std::unordered_map<int, Client> m_clients;
    // Shared by all clients: a read is fully used or copied before the next one starts.
    std::vector<char> m_readBuffer = std::vector<char>(256 * 1024);
    std::string m_input;
    // Starts as an empty string instead of a null pointer, so "send" works before any "block"
    // command.
    Bytes m_block = std::make_shared<const std::string>();
    bool m_relay = false;
    bool m_quit = false;
    // The load generator sets the framing before its clients connect, so one for all will do.
    bool m_lines = false;
    int64_t m_maxMessageSize = kDefaultMaxMessageSize;
    bool m_reply = false;
    // Kept between calls so that its capacity is reused.
    std::string m_replies;
    int64_t m_bytes = 0;
    int64_t m_connects = 0;
    int64_t m_disconnects = 0;
    int64_t m_messages = 0;
    int64_t m_expectBytes = kNone;
    int64_t m_expectConnects = kNone;
    int64_t m_expectDisconnects = kNone;
    int64_t m_expectMessages = kNone;
};

bool EpollHost::open(uint16_t port)
{
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_epoll < 0 || m_listen < 0)
        return false;
    const int one = 1;
    // Lets a new host bind the port while connections of an earlier run are still in TIME_WAIT.
    setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(m_listen, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || listen(m_listen, SOMAXCONN) != 0)
        return false;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = m_listen;
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_listen, &event);
    event.data.fd = STDIN_FILENO;
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, STDIN_FILENO, &event);
    return true;
}

int EpollHost::run()
{
    printLine("ready");
    epoll_event events[256];
    while (!m_quit) {
        const int n = epoll_wait(m_epoll, events, 256, -1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return 1;
        for (int i = 0; i < n && !m_quit; ++i) {
            const int fd = events[i].data.fd;
            if (fd == m_listen) {
                acceptAll();
                continue;
            }
            if (fd == STDIN_FILENO) {
                readControl();
                continue;
            }
            auto it = m_clients.find(fd);
            // An earlier event of the same batch may have removed this client, for example a
            // "drop" command on stdin.
            if (it == m_clients.end())
                continue;
            if (events[i].events & EPOLLOUT)
                flush(it->second);
            it = m_clients.find(fd);
            // Hang-ups and errors go to the read as well: its result of 0 or -1 is what closes and
            // counts the client.
            if (it != m_clients.end() && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)))
                readClient(it->second);
        }
    }
    dropAll();
    return 0;
}

// Accepts until accept4 fails, normally because the queue is empty, so one wake-up takes in a
// whole burst of connections.
void EpollHost::acceptAll()
{
    for (;;) {
        const int fd = accept4(m_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        Client &client = m_clients[fd];
        client.fd = fd;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event);
        if (++m_connects >= m_expectConnects)
            checkExpectations();
    }
}

void EpollHost::readClient(Client &client)
{
    // Copied because closeClient destroys the object that client refers to.
    const int fd = client.fd;
    // One read per event keeps a busy client from holding up the others; epoll reports the socket
    // again if data is left.
    const ssize_t n = read(fd, m_readBuffer.data(), m_readBuffer.size());
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    // A line over the limit ends the connection just like end of stream, and counts as a
    // disconnect too.
    if (n <= 0 || (m_lines && !takeLines(client, m_readBuffer.data(), size_t(n)))) {
        closeClient(fd);
        if (++m_disconnects >= m_expectDisconnects)
            checkExpectations();
        return;
    }
    // takeLines has already counted and answered; relaying applies to the bytes framing only.
    if (m_lines)
        return;
    m_bytes += n;
    if (m_bytes >= m_expectBytes)
        checkExpectations();
    if (m_relay) {
        // A single copy out of the shared read buffer serves all clients, the sender included.
        const Bytes data = std::make_shared<const std::string>(m_readBuffer.data(), size_t(n));
        for (auto &entry : m_clients)
            send(entry.second, data);
    }
}

// Reads "GET 1\nGE" and then "T 2\n" go as follows: the first takes "GET 1", 5 bytes, and keeps
// "GE" in client.in; the second joins that with "T 2" and takes "GET 2".
bool EpollHost::takeLines(Client &client, const char *data, size_t size)
{
    // A line that ends in this read and started in none before is taken where it lies.
    const char *at = data;
    const char *end = data + size;
    m_replies.clear();
    while (const char *newline =
                   static_cast<const char *>(std::memchr(at, '\n', size_t(end - at)))) {
        const char *line = at;
        size_t length = size_t(newline - at);
        if (!client.in.empty()) {
            client.in.append(at, length);
            line = client.in.data();
            length = client.in.size();
        }
        // Tested after the joining, so a '\r' that came with an earlier read is found as well.
        if (length > 0 && line[length - 1] == '\r')
            --length;
        m_bytes += int64_t(length);
        ++m_messages;
        if (m_reply) {
            // "<verb> <arg>" is answered with "OK <arg>".
            const void *space = std::memchr(line, ' ', length);
            m_replies += "OK";
            // Copies from the space to the end of the line: in "GET 7" the length is 5 and the
            // space is at 3, so the 2 bytes " 7" follow "OK".
            if (space)
                m_replies.append(static_cast<const char *>(space),
                                 length - size_t(static_cast<const char *>(space) - line));
            m_replies += '\n';
        }
        // Only now, since line may point into this string.
        client.in.clear();
        at = newline + 1;
    }
    client.in.append(at, size_t(end - at));
    // The answers to all lines of one read leave in one write, in the order of the lines.
    if (!m_replies.empty())
        send(client, std::make_shared<const std::string>(m_replies));
    if (m_messages >= m_expectMessages || m_bytes >= m_expectBytes)
        checkExpectations();
    // The extra byte leaves room for a '\r' whose '\n' has not arrived: with a limit of 1048576,
    // the unfinished part may hold 1048577 bytes.
    return int64_t(client.in.size()) <= m_maxMessageSize + 1;
}

// Writes directly only when nothing is queued; otherwise the new block would overtake older ones.
// If 400 of 1000 bytes are taken, the block is queued with offset 400. A failed write queues it
// whole, and flush tries again.
void EpollHost::send(Client &client, const Bytes &data)
{
    if (client.out.empty()) {
        const ssize_t n = write(client.fd, data->data(), data->size());
        if (n == ssize_t(data->size()))
            return;
        client.out.push_back({ data, n > 0 ? size_t(n) : 0 });
    } else {
        client.out.push_back({ data, 0 });
    }
    // One epoll_ctl call per backlog, however many blocks are added to it.
    if (!client.watchingOut) {
        client.watchingOut = true;
        epoll_event event{};
        event.events = EPOLLIN | EPOLLOUT;
        event.data.fd = client.fd;
        epoll_ctl(m_epoll, EPOLL_CTL_MOD, client.fd, &event);
    }
}

void EpollHost::flush(Client &client)
{
    while (!client.out.empty()) {
        Pending &front = client.out.front();
        const ssize_t n = write(client.fd, front.data->data() + front.offset,
                                front.data->size() - front.offset);
        if (n < 0)
            return; // EAGAIN: wait for the next EPOLLOUT; an error shows up on read
        front.offset += size_t(n);
        // A short write means the socket buffer is full, so the rest waits for the next EPOLLOUT.
        if (front.offset < front.data->size())
            return;
        client.out.pop_front();
    }
    // With the queue empty, EPOLLOUT has to go: a writable socket would otherwise wake the loop
    // without pause.
    client.watchingOut = false;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = client.fd;
    epoll_ctl(m_epoll, EPOLL_CTL_MOD, client.fd, &event);
}

// Discards what was still queued and invalidates references to this client. Counting the
// disconnect is left to the caller.
void EpollHost::closeClient(int fd)
{
    close(fd); // also takes it out of the epoll set
    m_clients.erase(fd);
}

void EpollHost::readControl()
{
    char buffer[4096];
    const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
        return;
    // End of input or a read error ends run, just as "quit" does.
    if (n <= 0) {
        m_quit = true;
        return;
    }
    m_input.append(buffer, size_t(n));
    size_t end;
    while ((end = m_input.find('\n')) != std::string::npos) {
        const std::string line = m_input.substr(0, end);
        m_input.erase(0, end + 1);
        if (!line.empty())
            runCommand(line);
    }
}

void EpollHost::runCommand(const std::string &line)
{
    char verb[32] = {};
    char what[32] = {};
    long long arg = 0;
    // "expect bytes 500" fills all three fields. "relay 1" fills two, so the number is taken from
    // what; "framing lines" gives 0 there, which later selects the default size. The width of 31
    // leaves a byte for the terminating zero.
    if (std::sscanf(line.c_str(), "%31s %31s %lld", verb, what, &arg) < 3) {
        arg = std::atoll(what);
    }
    const std::string command = verb;
    if (command == "stats") {
        printLine("stats " + std::to_string(m_bytes) + ' ' + std::to_string(m_connects) + ' '
                  + std::to_string(m_disconnects) + ' ' + std::to_string(m_messages));
    } else if (command == "expect") {
        const std::string counter = what;
        if (counter == "bytes")
            m_expectBytes = arg;
        else if (counter == "connects")
            m_expectConnects = arg;
        else if (counter == "disconnects")
            m_expectDisconnects = arg;
        else if (counter == "messages")
            m_expectMessages = arg;
        checkExpectations();
    } else if (command == "relay") {
        m_relay = arg != 0;
    } else if (command == "block") {
        // Makes a new string instead of changing the old one, which may still be queued for slow
        // clients.
        m_block = std::make_shared<const std::string>(size_t(arg), 'x');
    } else if (command == "send") {
        // Goes round by round, so each client is offered the first block before any is offered the
        // second.
        for (long long i = 0; i < arg; ++i)
            for (auto &entry : m_clients)
                send(entry.second, m_block);
    } else if (command == "drop") {
        const auto start = std::chrono::steady_clock::now();
        dropAll();
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::steady_clock::now() - start);
        printLine("dropped " + std::to_string(ns.count()));
    } else if (command == "framing") {
        const std::string mode = what;
        const bool known = mode == "bytes" || mode == "lines";
        if (known) {
            m_lines = mode == "lines";
            m_maxMessageSize = arg > 0 ? arg : kDefaultMaxMessageSize;
        }
        printLine(known ? "framing ok" : "framing refused");
    } else if (command == "reply") {
        m_reply = arg != 0;
    } else if (command == "quit") {
        m_quit = true;
    } else {
        printLine("error unknown command: " + line);
    }
}

// Called after a counter reaches its mark and after "expect", which may name a value already
// passed. Each answer is given once, because kNone then takes the place of the mark.
void EpollHost::checkExpectations()
{
    if (m_bytes >= m_expectBytes) {
        printLine("reached bytes " + std::to_string(m_expectBytes));
        m_expectBytes = kNone;
    }
    if (m_connects >= m_expectConnects) {
        printLine("reached connects " + std::to_string(m_expectConnects));
        m_expectConnects = kNone;
    }
    if (m_disconnects >= m_expectDisconnects) {
        printLine("reached disconnects " + std::to_string(m_expectDisconnects));
        m_expectDisconnects = kNone;
    }
    if (m_messages >= m_expectMessages) {
        printLine("reached messages " + std::to_string(m_expectMessages));
        m_expectMessages = kNone;
    }
}

// Runs for "drop" and again when run ends. The second call finds no clients and m_listen at -1, so
// nothing is closed or counted twice.
void EpollHost::dropAll()
{
    for (auto &entry : m_clients) {
        close(entry.first);
        ++m_disconnects;
    }
    m_clients.clear();
    if (m_listen >= 0) {
        close(m_listen);
        m_listen = -1;
    }
}

// Loops because a pipe may take only part of the line; on an error other than EINTR the rest is
// given up.
void EpollHost::printLine(const std::string &line)
{
    const std::string out = line + '\n';
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = write(STDOUT_FILENO, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += size_t(n);
    }
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench-host-epoll-raw PORT\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN); // a client that went away shows up as a read error instead
    EpollHost host;
    if (!host.open(uint16_t(std::atoi(argv[1])))) {
        std::fprintf(stderr, "bench-host-epoll-raw: could not listen on port %s: %s\n", argv[1],
                     std::strerror(errno));
        return 1;
    }
    // The exit status is 0 after "quit" or end of stdin and 1 when epoll_wait fails.
    return host.run();
}
