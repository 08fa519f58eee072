/*
 * Turns text commands from stdin into calls on a benchmark host, all on Qt's event loop, and
 * writes the answers straight to stdout. A derived class does the network work behind the virtual
 * calls and raises the counters through the inline add functions, which enter checkExpectations
 * when a threshold is met. The same check runs after an "expect" command, so it does not matter
 * whether the counter or the command comes first. Independently of that, a repeating timer records
 * how far its ticks stray from their interval while the thread is busy.
 */
#include "benchhost.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QList>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <unistd.h>

namespace {

qint64 cpuNs(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Must match the interval given to m_tick in the constructor, because onTick subtracts it from
// each measured gap.
constexpr qint64 kTickNs = 1000000;

} // namespace

BenchHost::BenchHost(QObject *parent) : QObject(parent)
{
    // A coarse timer, Qt's default, may be shifted by Qt itself, and that shift would be counted
    // as lateness.
    m_tick.setTimerType(Qt::PreciseTimer);
    m_tick.setInterval(1);
    connect(&m_tick, &QTimer::timeout, this, &BenchHost::onTick);
}

BenchHost::~BenchHost() = default;

void BenchHost::startControl()
{
    m_stdin = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
    connect(m_stdin, &QSocketNotifier::activated, this, &BenchHost::readControl);
    printLine("ready");
}

void BenchHost::printLine(const QByteArray &line)
{
    QByteArray out = line;
    out.append('\n');
    const char *p = out.constData();
    qsizetype left = out.size();
    while (left > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, p, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        p += n;
        left -= n;
    }
}

void BenchHost::readControl()
{
    char buffer[4096];
    // One read per activation is enough: the notifier fires again while input remains. A command
    // cut off by the read waits in m_input for its newline.
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
        return;
    if (n <= 0) {
        // The load generator went away: nothing else will ever end this host.
        m_stdin->setEnabled(false);
        QCoreApplication::quit();
        return;
    }
    m_input.append(buffer, int(n));
    int end;
    while ((end = m_input.indexOf('\n')) >= 0) {
        const QByteArray line = m_input.left(end).trimmed();
        m_input.remove(0, end + 1);
        if (!line.isEmpty())
            runCommand(line);
    }
}

void BenchHost::runCommand(const QByteArray &line)
{
    const QList<QByteArray> words = line.split(' ');
    const QByteArray &verb = words.first();
    // The number is the last word, so "expect bytes 500" gives 500 and "relay 1" gives 1. A word
    // that is no number gives 0.
    const qint64 arg = words.size() > 1 ? words.last().toLongLong() : 0;
    if (verb == "stats") {
        printLine("stats " + QByteArray::number(m_bytes) + ' ' + QByteArray::number(m_connects)
                  + ' ' + QByteArray::number(m_disconnects) + ' ' + QByteArray::number(m_messages));
    } else if (verb == "expect" && words.size() == 3) {
        if (words.at(1) == "bytes")
            m_expectBytes = arg;
        else if (words.at(1) == "connects")
            m_expectConnects = arg;
        else if (words.at(1) == "disconnects")
            m_expectDisconnects = arg;
        else if (words.at(1) == "messages")
            m_expectMessages = arg;
        checkExpectations();
    } else if (verb == "relay") {
        setRelay(arg != 0);
    } else if (verb == "block") {
        m_block = QByteArray(int(arg), 'x');
    } else if (verb == "send") {
        broadcast(m_block, int(arg));
    } else if (verb == "drop") {
        QElapsedTimer timer;
        timer.start();
        dropAll();
        printLine("dropped " + QByteArray::number(timer.nsecsElapsed()));
    } else if (verb == "framing" && words.size() >= 2) {
        const qint64 max = words.size() > 2 ? arg : kDefaultMaxMessageSize;
        printLine(setFraming(words.at(1), max) ? "framing ok" : "framing refused");
    } else if (verb == "reply" && words.size() == 2) {
        setReply(arg != 0);
    } else if (verb == "cpu") {
        // Commands run on the host thread, so its clock is the one the thread's own work ran on.
        printLine("cpu " + QByteArray::number(cpuNs(CLOCK_THREAD_CPUTIME_ID)) + ' '
                  + QByteArray::number(cpuNs(CLOCK_PROCESS_CPUTIME_ID)));
    } else if (verb == "timer" && words.size() == 2) {
        if (arg != 0)
            startTicks();
        else
            stopTicks();
    } else if (verb == "quit") {
        QCoreApplication::quit();
    } else {
        printLine("error unknown command: " + line);
    }
}

// Prints the awaited value, not the counter, which may already be past it. Resetting to kNone
// makes each expectation answer once.
void BenchHost::checkExpectations()
{
    if (m_bytes >= m_expectBytes) {
        printLine("reached bytes " + QByteArray::number(m_expectBytes));
        m_expectBytes = kNone;
    }
    if (m_connects >= m_expectConnects) {
        printLine("reached connects " + QByteArray::number(m_expectConnects));
        m_expectConnects = kNone;
    }
    if (m_disconnects >= m_expectDisconnects) {
        printLine("reached disconnects " + QByteArray::number(m_expectDisconnects));
        m_expectDisconnects = kNone;
    }
    if (m_messages >= m_expectMessages) {
        printLine("reached messages " + QByteArray::number(m_expectMessages));
        m_expectMessages = kNone;
    }
}

void BenchHost::startTicks()
{
    m_lateness.clear();
    // Room for about 65 seconds of ticks before the vector has to grow during a measurement.
    m_lateness.reserve(65536);
    m_lastTick = -1;
    m_tickClock.start();
    m_tick.start();
}

void BenchHost::stopTicks()
{
    m_tick.stop();
    std::vector<qint64> v = m_lateness;
    std::sort(v.begin(), v.end());
    // Picks the nearest rank in the sorted copy: with 10 samples, p = 0.50 gives 0.5 * 9 + 0.5 =
    // 5, so v[5]. The empty test comes first because size() - 1 would wrap around.
    const auto at = [&v](double p) {
        return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
    };
    printLine("timer " + QByteArray::number(qint64(v.size())) + ' ' + QByteArray::number(at(0.50))
              + ' ' + QByteArray::number(at(0.99)) + ' '
              + QByteArray::number(v.empty() ? 0 : v.back()));
}

void BenchHost::onTick()
{
    const qint64 now = m_tickClock.nsecsElapsed();
    // The first tick has no predecessor and only sets the reference. A gap of 1250000 ns is stored
    // as 250000; a tick that follows a late one can give a negative value.
    if (m_lastTick >= 0)
        m_lateness.push_back(now - m_lastTick - kTickNs);
    m_lastTick = now;
}
