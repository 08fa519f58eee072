#ifndef LOADGEN_HOSTPROCESS_H
#define LOADGEN_HOSTPROCESS_H

// One benchmark host, run as a child process and driven through its stdin/stdout
// (the commands are listed in bench/hosts/common/benchhost.h).

#include <deque>
#include <string>
#include <sys/types.h>
#include <vector>

class HostProcess
{
public:
    HostProcess() = default;
    ~HostProcess();
    HostProcess(const HostProcess &) = delete;
    HostProcess &operator=(const HostProcess &) = delete;

    // Starts the host with the port as its first argument and waits for "ready".
    // A non-empty cpu list ("3" or "2,3") pins the host (and its threads) to those cores.
    bool start(const std::string &program, const std::vector<std::string> &args, unsigned port,
               const std::string &stderrPath, const std::vector<int> &cpus, int timeoutMs);
    // Asks the host to quit, waits a bounded time, then kills it.
    void stop();

    pid_t pid() const { return m_pid; }
    int outputFd() const { return m_out; }
    bool send(const std::string &line);
    // Reads whatever the host printed so far without blocking.
    void readAvailable();
    // Takes the first line that starts with prefix from what has been read.
    bool takeLine(const std::string &prefix, std::string *line = nullptr);
    // Blocks until such a line arrives or the time is up.
    bool waitLine(const std::string &prefix, int timeoutMs, std::string *line = nullptr);
    // Sends "expect <what> <n>" and waits for the answer.
    bool expect(const std::string &what, long long n, int timeoutMs);

    // Sends "cpu" and waits for the answer: the host thread's and the whole process's CPU
    // time so far, in ns.
    bool cpuTimes(long long *hostThreadNs, long long *processNs, int timeoutMs);
    // Sends "stats" and waits for the answer: the bytes, connects and disconnects counted.
    bool stats(long long *bytes, long long *connects, long long *disconnects, int timeoutMs);

    // From /proc/<pid>: resident set in KiB, threads, open descriptors.
    long rssKiB() const;
    long threads() const;
    long descriptors() const;

private:
    long statusField(const char *name) const;

    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_buffer;
    std::deque<std::string> m_lines;
};

#endif // LOADGEN_HOSTPROCESS_H
