/*
 * Starts a benchmark host with pipes on its stdin and stdout and talks to it in lines. Output
 * passes through two stages: readAvailable() drains the non-blocking pipe and queues whole lines,
 * and takeLine() picks one out by its prefix; waitLine() repeats both until a match, the deadline
 * or the host's end. The command helpers send a line and then wait for its answer, so they need a
 * successful start(). The memory, thread and descriptor figures come from /proc instead and need
 * the process to be alive.
 */
#include "hostprocess.h"

#include "clock.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

// Covers the caller's early returns. After an explicit stop(), or without a start, this does
// nothing.
HostProcess::~HostProcess()
{
    stop();
}

bool HostProcess::start(const std::string &program, const std::vector<std::string> &args,
                        unsigned port, const std::string &stderrPath, const std::vector<int> &cpus,
                        int timeoutMs)
{
    int toChild[2];
    int fromChild[2];
    // Close-on-exec keeps the parent's pipe ends out of the host. Otherwise the host would hold
    // its own stdin open for writing and never see it end. The dup2() copies made in the child
    // don't carry the flag.
    if (pipe2(toChild, O_CLOEXEC) != 0)
        return false;
    if (pipe2(fromChild, O_CLOEXEC) != 0) {
        close(toChild[0]);
        close(toChild[1]);
        return false;
    }
    std::vector<std::string> argv = { program, std::to_string(port) };
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> cargv;
    // The pointers lead into argv's strings, so argv must not change from here until execv().
    for (std::string &a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);

    m_pid = fork();
    if (m_pid < 0)
        return false;
    if (m_pid == 0) {
        if (!cpus.empty()) {
            cpu_set_t set;
            CPU_ZERO(&set);
            for (int cpu : cpus)
                CPU_SET(cpu, &set);
            // Set before execv() because the affinity carries over to the new program and the
            // threads it starts. A host that can't be pinned doesn't run at all, as its figures
            // would mislead.
            if (sched_setaffinity(0, sizeof set, &set) != 0)
                _exit(126);
        }
        dup2(toChild[0], STDIN_FILENO);
        dup2(fromChild[1], STDOUT_FILENO);
        const int err = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (err >= 0) {
            dup2(err, STDERR_FILENO);
            close(err);
        }
        execv(program.c_str(), cargv.data());
        // _exit() skips the exit handlers and stdio buffers copied from the parent, whose pending
        // output would otherwise be written twice.
        _exit(127);
    }
    // As long as the parent kept the child's write end open, m_out would never report a hangup
    // when the host exits.
    close(toChild[0]);
    close(fromChild[1]);
    m_in = toChild[1];
    m_out = fromChild[0];
    fcntl(m_out, F_SETFL, fcntl(m_out, F_GETFL) | O_NONBLOCK);
    // On a timeout the child may still be running. m_pid stays set, so stop() can end and reap it.
    return waitLine("ready", timeoutMs);
}

void HostProcess::stop()
{
    if (m_pid <= 0)
        return;
    // The result doesn't matter: if the command can't be delivered, closing the pipe still gives
    // the host the end of its stdin.
    send("quit");
    if (m_in >= 0) {
        close(m_in);
        m_in = -1;
    }
    const int64_t end = nowNs() + 5 * int64_t(1000000000);
    int status = 0;
    // Returns 0 only while the child still runs, so an exit or an error ends the loop. It is
    // polled every 2 ms for up to 5 seconds.
    while (waitpid(m_pid, &status, WNOHANG) == 0) {
        if (nowNs() > end) {
            std::fprintf(stderr, "loadgen: host %d did not quit in time, killing it\n", int(m_pid));
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
            break;
        }
        usleep(2000);
    }
    // Makes a second stop() harmless and keeps a process id that may be reused from being
    // signalled.
    m_pid = -1;
    if (m_out >= 0) {
        close(m_out);
        m_out = -1;
    }
}

// Writes the whole line even if the pipe takes it in pieces. It relies on SIGPIPE being ignored,
// as main() arranges; otherwise writing to a host that has exited would kill this process instead
// of returning false.
bool HostProcess::send(const std::string &line)
{
    if (m_in < 0)
        return false;
    const std::string out = line + '\n';
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = write(m_in, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

void HostProcess::readAvailable()
{
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(m_out, buffer, sizeof buffer);
        if (n <= 0)
            break;
        m_buffer.append(buffer, size_t(n));
    }
    size_t end;
    // Text after the last newline stays in m_buffer, so a line that arrives in two reads is queued
    // once, complete.
    while ((end = m_buffer.find('\n')) != std::string::npos) {
        std::string line = m_buffer.substr(0, end);
        m_buffer.erase(0, end + 1);
        if (line.rfind("error", 0) == 0)
            std::fprintf(stderr, "loadgen: host says: %s\n", line.c_str());
        m_lines.push_back(std::move(line));
    }
}

// Lines passed over keep their place, so an answer can be taken from behind unrelated output and
// those lines remain for later calls.
bool HostProcess::takeLine(const std::string &prefix, std::string *line)
{
    for (auto it = m_lines.begin(); it != m_lines.end(); ++it) {
        if (it->rfind(prefix, 0) == 0) {
            if (line)
                *line = *it;
            m_lines.erase(it);
            return true;
        }
    }
    return false;
}

bool HostProcess::waitLine(const std::string &prefix, int timeoutMs, std::string *line)
{
    const Deadline deadline(timeoutMs);
    for (;;) {
        readAvailable();
        if (takeLine(prefix, line))
            return true;
        if (deadline.expired())
            return false;
        pollfd p = { m_out, POLLIN, 0 };
        const int r = poll(&p, 1, deadline.remainingMs(100));
        // A hangup with data still to read goes round the loop again first. Only a hangup with
        // nothing left ends the wait before its deadline.
        if (r > 0 && (p.revents & (POLLHUP | POLLERR)) && !(p.revents & POLLIN)) {
            readAvailable();
            return takeLine(prefix, line); // the host has gone
        }
    }
}

bool HostProcess::expect(const std::string &what, long long n, int timeoutMs)
{
    return send("expect " + what + ' ' + std::to_string(n))
            && waitLine("reached " + what, timeoutMs);
}

bool HostProcess::cpuTimes(long long *hostThreadNs, long long *processNs, int timeoutMs)
{
    std::string line;
    return send("cpu") && waitLine("cpu ", timeoutMs, &line)
            && std::sscanf(line.c_str(), "cpu %lld %lld", hostThreadNs, processNs) == 2;
}

bool HostProcess::stats(long long *bytes, long long *connects, long long *disconnects,
                        int timeoutMs)
{
    std::string line;
    return send("stats") && waitLine("stats ", timeoutMs, &line)
            && std::sscanf(line.c_str(), "stats %lld %lld %lld", bytes, connects, disconnects) == 3;
}

long HostProcess::statusField(const char *name) const
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", int(m_pid));
    FILE *f = std::fopen(path, "r");
    if (!f)
        return -1;
    char row[256];
    long value = -1;
    const size_t length = std::strlen(name);
    while (std::fgets(row, sizeof row, f)) {
        // The colon makes the name match in full, not just as the start of a longer one. strtol()
        // then skips the blanks and stops before a unit such as kB.
        if (std::strncmp(row, name, length) == 0 && row[length] == ':') {
            value = std::strtol(row + length + 1, nullptr, 10);
            break;
        }
    }
    std::fclose(f);
    return value;
}

long HostProcess::rssKiB() const
{
    return statusField("VmRSS");
}

long HostProcess::threads() const
{
    return statusField("Threads");
}

long HostProcess::descriptors() const
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/fd", int(m_pid));
    DIR *dir = opendir(path);
    if (!dir)
        return -1;
    long count = 0;
    // Skips "." and ".."; the other entries are one per open descriptor.
    while (dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    closedir(dir);
    return count;
}
