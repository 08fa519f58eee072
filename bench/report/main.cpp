// corvane-bench-report RESULTS.tsv [--chart-data FILE] [--targets]
// Reads the RESULT lines of corvane-loadgen and prints one Markdown table: per scenario
// and figure, each host's median with min-max, and the ratios of the library's median
// (corvane: ioThreads 0, the default; corvane-io4: four I/O threads) to those of qt-raw and
// epoll-raw. qt-raw-somaxconn (qt-raw with the library's backlog and accept batch) runs only
// where the backlog decides the load, and has its own columns. --chart-data writes the ingress
// medians by client count (columns: clients corvane qt-raw epoll-raw corvane-io4) for the
// chart; --targets adds a table of the library's goals, each with its figure, and one of the
// I/O-thread mode's goals against qt-raw.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Groups repeated benchmark measurements by scenario, variant and metric, reduces each host's
// values to a median and judges the medians against fixed goals. Reading has to finish before
// printing starts, since a median needs all of a host's runs. The loop that prints the main table
// also fills two maps: one keyed "scenario|variant|metric", which the goal tables look figures up
// in, and one by client count for the chart file. Both optional outputs therefore depend on that
// loop having run. A figure that is absent travels as NaN, prints as a dash and compares as not
// met.
struct Row
{
    // The first three fields together identify a row; unit and direction come from the first line
    // read for it.
    std::string scenario, variant, metric, unit, direction;
    // Host name to its values in file order, one for each RESULT line. Hosts outside kHosts are
    // stored too but get no column.
    std::map<std::string, std::vector<double>> byHost;
};

// corvane-io3: three I/O threads, run for the timer's lateness only (the host thread and its
// I/O threads on the same four cores).
const std::vector<std::string> kHosts = { "corvane", "corvane-io4", "corvane-io3",
                                          "qt-raw",  "epoll-raw",   "qt-raw-somaxconn" };
// The ratio columns: the library's median over another host's.
const std::vector<std::pair<std::string, std::string>> kRatios = {
    { "corvane", "qt-raw" },
    { "corvane-io4", "qt-raw" },
    { "corvane", "epoll-raw" },
    { "corvane", "qt-raw-somaxconn" },
};
// The order here is the chart file's column order and has to match the header line written there.
const std::vector<std::string> kChartHosts = { "corvane", "qt-raw", "epoll-raw", "corvane-io4" };

// Figures that are neither better nor worse when larger: no arrow, no ratio.
bool neutral(const std::string &metric)
{
    // These names are matched exactly, so a renamed metric would gain an arrow and ratios. The
    // median of "descriptor limit" is still stored, because the capacity goal compares against it.
    return metric == "counts ok" || metric == "descriptor limit";
}

// Takes the vector by value, so sorting leaves the caller's copy alone. It must hold at least one
// value, which the caller checks first. An odd count gives the middle value, an even one the mean
// of the middle two: 4, 1, 3 gives 3, and 4, 1, 3, 2 gives (2 + 3) / 2 = 2.5.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// Uses fewer decimals as the value grows: 0.957 prints as 0.96, 12.34 as 12.3 and 1234.6 as 1235.
// The branch is chosen before rounding, so 99.96 prints as 100.0. The text is for display only;
// goals compare the unrounded value.
std::string number(double v)
{
    // A figure the run has not got (a filtered or failed run).
    if (std::isnan(v))
        return "–";
    char text[64];
    const double a = std::fabs(v);
    if (a >= 100)
        std::snprintf(text, sizeof text, "%.0f", v);
    else if (a >= 10)
        std::snprintf(text, sizeof text, "%.1f", v);
    else
        std::snprintf(text, sizeof text, "%.2f", v);
    return text;
}

// A variant of "-" stands for a scenario without variants and is left out of the printed name,
// though it stays in the lookup key.
std::string label(const Row &row)
{
    std::string s = row.scenario;
    if (row.variant != "-")
        s += " " + row.variant;
    return s;
}

} // namespace

// Returns 2 for a missing argument, 1 when the results cannot be opened and 0 otherwise. Goals
// that are not met do not change the exit code.
int main(int argc, char *argv[])
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: corvane-bench-report RESULTS.tsv [--chart-data FILE]\n");
        return 2;
    }
    std::string chartPath;
    bool targets = false;
    // The results path is always the first argument, so options start at index 2. --chart-data
    // takes the next argument as its file and is passed over when it comes last; unknown arguments
    // are ignored.
    for (int i = 2; i < argc; ++i) {
        if (std::string(argv[i]) == "--chart-data" && i + 1 < argc)
            chartPath = argv[++i];
        else if (std::string(argv[i]) == "--targets")
            targets = true;
    }

    std::ifstream in(argv[1]);
    if (!in) {
        std::fprintf(stderr, "corvane-bench-report: cannot read %s\n", argv[1]);
        return 1;
    }
    std::vector<Row> rows;
    std::string line;
    // Fields are separated by tabs, so names may contain spaces. Lines with another tag are
    // skipped, which lets the input carry other output as well. Fields absent from the end of a
    // short line stay empty.
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string tag, scenario, variant, host, metric, value, unit, direction;
        if (!std::getline(fields, tag, '\t') || tag != "RESULT")
            continue;
        std::getline(fields, scenario, '\t');
        std::getline(fields, variant, '\t');
        std::getline(fields, host, '\t');
        std::getline(fields, metric, '\t');
        std::getline(fields, value, '\t');
        std::getline(fields, unit, '\t');
        std::getline(fields, direction, '\t');
        // A linear search over a vector rather than a map keeps the rows in the order in which the
        // file first names them, and the main table prints in that order.
        auto it = std::find_if(rows.begin(), rows.end(), [&](const Row &r) {
            return r.scenario == scenario && r.variant == variant && r.metric == metric;
        });
        if (it == rows.end()) {
            rows.push_back({ scenario, variant, metric, unit == "-" ? "" : unit, direction, {} });
            // push_back may move the vector's storage and invalidate the iterator, so it is taken
            // again and points at the new row.
            it = rows.end() - 1;
        }
        it->byHost[host].push_back(std::strtod(value.c_str(), nullptr));
    }

    std::cout << "| scenario | figure";
    for (const std::string &host : kHosts)
        std::cout << " | " << host;
    for (const auto &r : kRatios)
        std::cout << " | " << r.first << "/" << r.second;
    std::cout << " |\n|---|---";
    // One separator cell per host and ratio column; the scenario and figure columns already have
    // theirs. Deriving the count from the two lists keeps the table valid when a host or ratio is
    // added.
    for (size_t i = 0; i < kHosts.size() + kRatios.size(); ++i)
        std::cout << "|---";
    std::cout << "|\n";
    // Variant (the client count as text) to host to median, for the ingress scenario only.
    std::map<std::string, std::map<std::string, double>> chart;
    // scenario + variant + metric -> host -> median
    std::map<std::string, std::map<std::string, double>> all;
    for (const Row &row : rows) {
        std::cout << "| " << label(row) << " | " << row.metric;
        if (!row.unit.empty() && row.unit != row.metric)
            std::cout << " (" << row.unit << ")";
        if (!neutral(row.metric))
            std::cout << (row.direction == "higher" ? " ↑" : " ↓");
        // Holds only hosts that have values, so a lookup that finds nothing means the host did not
        // run this figure. It stays empty for "counts ok" rows.
        std::map<std::string, double> medians;
        for (const std::string &host : kHosts) {
            const auto found = row.byHost.find(host);
            if (found == row.byHost.end() || found->second.empty()) {
                std::cout << " | –";
                continue;
            }
            const std::vector<double> &v = found->second;
            // Each run reports 1 when its counts matched, so the cell shows a tally instead of a
            // median: values 1, 1, 0 print as 2/3.
            if (row.metric == "counts ok") {
                const long ok = std::count(v.begin(), v.end(), 1.0);
                std::cout << " | " << ok << "/" << v.size() << " runs equal to the cycles";
                continue;
            }
            const double m = median(v);
            medians[host] = m;
            // Works on the values in file order, since median() sorted only its own copy.
            const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
            std::cout << " | " << number(m) << " (" << number(*lo) << "–" << number(*hi) << ")";
        }
        // A ratio needs both medians and a divisor other than zero; otherwise the cell is a dash,
        // so the row keeps its number of columns. Medians of 190 and 200 give 0.95.
        for (const auto &[mine, other] : kRatios) {
            if (!neutral(row.metric) && medians.count(mine) && medians.count(other)
                && medians[other] != 0)
                std::cout << " | " << number(medians[mine] / medians[other]);
            else
                std::cout << " | –";
        }
        std::cout << " |\n";
        // The assignment replaces what the variant had, so the chart expects a single ingress
        // figure per client count; with several, the last row read would win.
        if (row.scenario == "ingress")
            chart[row.variant] = medians;
        // The goals below spell these keys out, for example "ingress|16|MiB/s", so a change to a
        // scenario, variant or metric name must be made there too.
        all[row.scenario + "|" + row.variant + "|" + row.metric] = medians;
    }

    if (targets) {
        // The library's median over another host's, or NaN when either is absent or the divisor is
        // zero. Looking up an unknown key adds an empty entry to the map; this is harmless even
        // inside a loop over it, since inserting into a std::map leaves iterators and references
        // valid.
        auto ratio = [&](const std::string &key, const std::string &other) {
            const auto &m = all[key];
            const auto c = m.find("corvane");
            const auto o = m.find(other);
            return (c == m.end() || o == m.end() || o->second == 0) ? NAN : c->second / o->second;
        };
        // The library's own median, for goals set as an absolute figure rather than a ratio.
        auto value = [&](const std::string &key) {
            const auto &m = all[key];
            const auto c = m.find("corvane");
            return c == m.end() ? NAN : c->second;
        };
        std::cout << "\n| target | figure | met |\n|---|---|---|\n";
        // The caller decides met from the unrounded figure, so 0.948 against a goal of 0.95 shows
        // as 0.95 and still reads "no". A NaN makes either comparison false, so an absent figure
        // also reads "no".
        auto goalRow = [](const std::string &goal, const std::string &figure, bool met) {
            std::cout << "| " << goal << " | " << figure << " | " << (met ? "yes" : "**no**")
                      << " |\n";
        };
        std::string figures;
        bool met = true;
        // The three client counts share one row, which is met only if each of them is. A count
        // that was not run shows a dash and fails the row.
        for (const char *clients : { "1", "16", "64" }) {
            const double r = ratio(std::string("ingress|") + clients + "|MiB/s", "qt-raw");
            figures +=
                    (figures.empty() ? "" : ", ") + std::string(clients) + ": " + number(r) + "×";
            met = met && r >= 0.95;
        }
        goalRow("ingress ≥ 0.95× qt-raw at every client count", figures, met);
        // rfind with position 0 tests for a prefix. The bar in "echo|" keeps "echo under churn"
        // out, and the suffix "|p99" does not match "|p99.9". Each variant gets its own row, in
        // the map's text order.
        for (const auto &entry : all) {
            if (entry.first.rfind("echo|", 0) == 0 && entry.first.size() > 4
                && entry.first.compare(entry.first.size() - 4, 4, "|p99") == 0) {
                const double r = ratio(entry.first, "qt-raw");
                goalRow("echo p99 ≤ 1.05× qt-raw", number(r) + "×", r <= 1.05);
            }
            // Over a Unix-domain socket, against the same job on QLocalServer.
            if (entry.first.rfind("local ingress|", 0) == 0
                && entry.first.compare(entry.first.size() - 6, 6, "|MiB/s") == 0) {
                const double r = ratio(entry.first, "qt-raw");
                goalRow("local-socket ingress ≥ 0.95× QLocalServer", number(r) + "×", r >= 0.95);
            }
            if (entry.first.rfind("local echo|", 0) == 0
                && entry.first.compare(entry.first.size() - 4, 4, "|p99") == 0) {
                const double r = ratio(entry.first, "qt-raw");
                goalRow("local-socket echo p99 ≤ 1.05× QLocalServer", number(r) + "×", r <= 1.05);
            }
            // The metric is not looked at: each fan-out figure gets a row and is held to "at
            // least", which suits figures where larger is better.
            if (entry.first.rfind("fanout|", 0) == 0) {
                const double r = ratio(entry.first, "qt-raw");
                goalRow("fan-out ≥ 0.95× qt-raw", number(r) + "×", r >= 0.95);
            }
        }
        // A second pass, so that these rows follow all of those above. The offsets 6 and 16 are
        // the lengths of "lines|" and "length-prefixed|"; cutting from there to the last bar
        // leaves the variant.
        for (const auto &entry : all) {
            if (entry.first.rfind("lines|", 0) == 0) {
                const double r = ratio(entry.first, "qt-raw");
                goalRow("lines (" + entry.first.substr(6, entry.first.rfind('|') - 6)
                                + "): messages/s ≥ 1.0× qt-raw",
                        number(r) + "×", r >= 1.0);
            }
            if (entry.first.rfind("length-prefixed|", 0) == 0) {
                const double r = ratio(entry.first, "qt-raw");
                goalRow("length-prefixed messages ("
                                + entry.first.substr(16, entry.first.rfind('|') - 16)
                                + "): MiB/s ≥ 0.95× qt-raw",
                        number(r) + "×", r >= 0.95);
            }
        }
        // One message of each size: the time grows with the size, not faster (a decoder that
        // scanned or copied what it holds again on each read would grow with its square).
        std::vector<std::pair<double, std::string>> sizes;
        // The offset 12 is the length of "one message|"; atof reads the number that starts the
        // variant and stops at the text after it. Sorting then puts the smallest size first and
        // the largest last.
        for (const auto &entry : all)
            if (entry.first.rfind("one message|", 0) == 0)
                sizes.push_back({ std::atof(entry.first.c_str() + 12), entry.first });
        std::sort(sizes.begin(), sizes.end());
        // Growth needs two entries, and the smallest size must be above zero because it is a
        // divisor; atof gives 0 for a variant that does not start with a number.
        if (sizes.size() >= 2 && sizes.front().first > 0) {
            const auto &small = sizes.front();
            const auto &large = sizes.back();
            // Only the two extreme sizes are compared, with 12.5% allowed over linear growth. From
            // 1 to 64 MiB the size grows 64 times, so the time may grow 72 times; quadratic growth
            // would reach 4096.
            const double grows = large.first / small.first;
            // How many times longer one host takes for the largest size than for the smallest. The
            // host is compared with itself, so its absolute speed cancels out.
            auto timeRatio = [&](const std::string &host) {
                const auto &a = all[large.second];
                const auto &b = all[small.second];
                const auto x = a.find(host);
                const auto y = b.find(host);
                return (x == a.end() || y == b.end() || y->second == 0) ? NAN
                                                                        : x->second / y->second;
            };
            const double r = timeRatio("corvane");
            const std::string what = number(large.first) + " against " + number(small.first);
            goalRow("one message: time linear in size (" + what + " MiB ≤ " + number(1.125 * grows)
                            + "×)",
                    number(r) + "× (qt-raw " + number(timeRatio("qt-raw")) + "×); "
                            + number(large.first) + " MiB in " + number(value(large.second))
                            + " ms, " + number(ratio(large.second, "qt-raw")) + "× qt-raw's time",
                    r <= 1.125 * grows);
        }
        // Runs once per variant by picking out its "max" entry; the p99.9 key is then built from
        // the same variant. The 4 is the length of "|max": "echo under churn|4 x flood|max" leaves
        // "4 x flood".
        for (const auto &entry : all) {
            const std::string prefix = "echo under churn|";
            if (entry.first.rfind(prefix, 0) != 0 || entry.first.size() < 4
                || entry.first.compare(entry.first.size() - 4, 4, "|max") != 0)
                continue;
            const std::string variant =
                    entry.first.substr(prefix.size(), entry.first.size() - prefix.size() - 4);
            const double tail = ratio(prefix + variant + "|p99.9", "qt-raw");
            const double max = ratio(entry.first, "qt-raw");
            goalRow("echo under churn (" + variant + "): p99.9 and max ≤ 2× qt-raw",
                    "p99.9 " + number(tail) + "×, max " + number(max) + "×",
                    tail <= 2.0 && max <= 2.0);
            // The same comparison with a Qt host that has the library's backlog and accept batch.
            const double sameTail = ratio(prefix + variant + "|p99.9", "qt-raw-somaxconn");
            const double sameMax = ratio(entry.first, "qt-raw-somaxconn");
            // Unlike the other goals, this row is left out rather than failed when a figure is
            // absent, because qt-raw-somaxconn runs only in some scenarios.
            if (!std::isnan(sameTail) && !std::isnan(sameMax))
                goalRow("echo under churn (" + variant
                                + "): p99.9 and max ≤ 2× qt-raw-somaxconn (same backlog)",
                        "p99.9 " + number(sameTail) + "×, max " + number(sameMax) + "×",
                        sameTail <= 2.0 && sameMax <= 2.0);
        }
        // The churn keys are fixed, so both rows appear even when the scenario was not run, then
        // with a dash and "no".
        const double c1 = ratio("churn|c=1|conn/s", "qt-raw");
        goalRow("churn ≥ 0.6× qt-raw at concurrency 1", number(c1) + "×", c1 >= 0.6);
        const double c16 = ratio("churn|c=16|conn/s", "qt-raw");
        goalRow("churn ≥ 0.5× qt-raw at concurrency 16", number(c16) + "×", c16 >= 0.5);
        for (const auto &entry : all) {
            if (entry.first.rfind("idle|", 0) != 0)
                continue;
            // The metric is what follows the last bar. The per-client costs are held to absolute
            // limits; only the drop time is set against qt-raw. Other idle metrics get no row.
            const std::string metric = entry.first.substr(entry.first.rfind('|') + 1);
            if (metric == "RSS/client") {
                const double v = value(entry.first);
                goalRow("idle cost ≤ 16 KiB RSS per client", number(v) + " KiB", v <= 16.0);
            } else if (metric == "threads/client") {
                const double v = value(entry.first);
                goalRow("one thread per idle client", number(v), v <= 1.0);
            } else if (metric == "fds/client") {
                const double v = value(entry.first);
                goalRow("one descriptor per idle client", number(v), v <= 1.0);
            } else if (metric == "drop") {
                const double r = ratio(entry.first, "qt-raw");
                goalRow("dropping 1,000 clients ≤ 3× qt-raw's time",
                        number(r) + "× (" + number(value(entry.first)) + " ms)", r <= 3.0);
            }
        }

        // The I/O-thread mode (ioThreads 4) against qt-raw, with the default mode's figure
        // (ioThreads 0) beside it.
        const std::string io4 = "corvane-io4";
        const std::string io0 = "corvane";
        // Like value above, but for a host of the caller's choice.
        auto of = [&](const std::string &key, const std::string &host) {
            const auto &m = all[key];
            const auto found = m.find(host);
            return found == m.end() ? NAN : found->second;
        };
        // A host's median over qt-raw's. Only a zero divisor needs a test: an absent figure on
        // either side is already NaN and stays NaN through the division.
        auto over = [&](const std::string &key, const std::string &host) {
            const double q = of(key, "qt-raw");
            return q == 0 ? NAN : of(key, host) / q;
        };
        auto times = [](double r) { return number(r) + "×"; };
        // Finds a figure whose variant is not fixed here. The map is sorted as text, so with
        // several variants the first in that order is taken. Without a match it returns an empty
        // key, which no row has, so lookups with it give NaN.
        auto firstKey = [&](const std::string &prefix, const std::string &suffix) {
            for (const auto &entry : all)
                if (entry.first.rfind(prefix, 0) == 0 && entry.first.size() >= suffix.size()
                    && entry.first.compare(entry.first.size() - suffix.size(), suffix.size(),
                                           suffix)
                            == 0)
                    return entry.first;
            return std::string();
        };
        std::cout << "\n| I/O-thread mode: figure | target (ioThreads 4 against qt-raw) | "
                     "corvane-io4/qt-raw | corvane-io0/qt-raw | met |\n|---|---|---|---|---|\n";
        auto ioRow = [](const std::string &figure, const std::string &goal, const std::string &a,
                        const std::string &b, bool ok) {
            std::cout << "| " << figure << " | " << goal << " | " << a << " | " << b << " | "
                      << (ok ? "yes" : "**no**") << " |\n";
        };
        // A ratio goal: at least (higher) or at most the factor of qt-raw's figure.
        auto ratioRow = [&](const std::string &figure, const std::string &key, bool higher,
                            double factor) {
            // The I/O-thread mode's ratio alone decides the goal; the default mode's is shown
            // beside it for comparison.
            const double a = over(key, io4);
            const double b = over(key, io0);
            ioRow(figure, (higher ? "≥ " : "≤ ") + number(factor) + "×", times(a), times(b),
                  higher ? a >= factor : a <= factor);
        };
        {
            const std::string rss = firstKey("idle|", "|RSS/client");
            const std::string threads = firstKey("idle|", "|threads/client");
            auto idle = [&](const std::string &host) {
                return number(of(rss, host)) + " KiB, " + number(of(threads, host))
                        + " threads (qt-raw " + number(of(rss, "qt-raw")) + " KiB)";
            };
            // Threads per client is a computed figure, so zero is tested with a small tolerance
            // instead of for equality.
            ioRow("idle client", "≤ 4 KiB RSS, 0 threads", idle(io4), idle(io0),
                  of(rss, io4) <= 4.0 && of(threads, io4) < 1e-6);
        }
        {
            // The bar in "|clients" matters: "RSS at 100,000 clients" also ends in "clients" but
            // must not match. Cutting that word off leaves the prefix from which the scenario's
            // other keys are built, so all figures come from the same variant.
            const std::string base = firstKey("capacity|", "|clients");
            const std::string prefix =
                    base.empty() ? base : base.substr(0, base.size() - std::strlen("clients"));
            auto held = [&](const std::string &host) {
                return number(of(base, host)) + " of "
                        + number(of(prefix + "descriptor limit", host)) + " ("
                        + times(over(base, host)) + "), " + number(of(prefix + "RSS", host))
                        + " MiB, " + number(of(prefix + "threads", host)) + " threads, "
                        + number(of(prefix + "RSS/client", host)) + " KiB each; 100,000: "
                        + number(of(prefix + "RSS at 100,000 clients", host)) + " MiB (qt-raw "
                        + number(of(prefix + "RSS at 100,000 clients", "qt-raw")) + " MiB)";
            };
            // The target is the host's own descriptor limit, with 1% allowed for descriptors not
            // used by clients: a limit of 20,000 asks for at least 19,800 clients.
            const double limit = of(prefix + "descriptor limit", io4);
            ioRow("clients held by one process",
                  "up to the descriptor limit; RSS, threads, RSS at 100,000", held(io4), held(io0),
                  of(base, io4) >= 0.99 * limit);
        }
        ratioRow("churn c=16", "churn|c=16|conn/s", true, 1.5);
        ratioRow("dropping 1,000 clients", firstKey("idle|", "|drop"), false, 1.5);
        {
            // This goal is tied to the one variant "4 x flood"; if that name changes in the
            // results, the row turns to dashes and "no".
            const std::string flood = "echo under churn|4 x flood|";
            auto tail = [&](const std::string &host) {
                return "p99.9 " + times(over(flood + "p99.9", host)) + ", max "
                        + times(over(flood + "max", host));
            };
            // Both parts must hold: the p99.9 may be up to half as long again as qt-raw's, but the
            // single worst round trip may not exceed it.
            ioRow("echo under a connection flood, p99.9 and max", "p99.9 ≤ 1.5×, max ≤ 1×",
                  tail(io4), tail(io0),
                  over(flood + "p99.9", io4) <= 1.5 && over(flood + "max", io4) <= 1.0);
        }
        ratioRow("TLS ingress, 16 clients", "tls-ingress|16|MiB/s", true, 2.5);
        ratioRow("TLS handshakes, 16 at once", "tls-handshakes|c=16|handshakes/s", true, 2.5);
        ratioRow("plain ingress, 64 clients", "ingress|64|MiB/s", true, 2.0);
        // The label's "one client" rests on text order: variant "1" sorts before "16" and "64", so
        // firstKey finds it first.
        ratioRow("echo p99, one client", firstKey("echo|", "|p99"), false, 1.2);
        // 50 clients, each sending 16 short request lines at once and the next 16 once all
        // are answered, one reply line each.
        ratioRow("pipelined 50 × 16", "pipelined|50 x 16|requests/s", true, 2.0);
        {
            // CPU time is better when smaller, so this is an upper limit: 300 ms against qt-raw's
            // 1000 ms gives 0.3 and just meets it.
            const std::string key = "tls-ingress|16|host thread CPU/GiB";
            auto cpu = [&](const std::string &host) {
                return times(over(key, host)) + " (" + number(of(key, host)) + " ms; qt-raw "
                        + number(of(key, "qt-raw")) + " ms)";
            };
            ioRow("host thread's CPU time per GiB received (16 TLS clients)", "≤ 0.3×", cpu(io4),
                  cpu(io0), over(key, io4) <= 0.3);
        }
        {
            const std::string key = firstKey("tls-timer|", "|timer lateness p99");
            // Swaps the last three characters, "p99", for "max" to reach the same variant's worst
            // tick. The test for an empty key keeps the length subtraction from wrapping round.
            const std::string max = key.empty() ? key : key.substr(0, key.size() - 3) + "max";
            auto late = [&](const std::string &host) {
                return number(of(key, host)) + " ms (max " + number(of(max, host)) + " ms; qt-raw "
                        + number(of(key, "qt-raw")) + " ms)";
            };
            // With three I/O threads the host thread has a core of the four to itself.
            ioRow("lateness of a 1 ms timer on the host thread under 16 TLS clients, p99, "
                  "3 I/O threads (4 in brackets)",
                  "≤ 2 ms", late("corvane-io3") + " [" + late(io4) + "]", late(io0),
                  of(key, "corvane-io3") <= 2.0);
        }
        {
            // Mode 0 reads a length frame as the decoder asks, whole.
            const std::string key = "length-prefixed|16 x 16 KiB|MiB/s";
            // The one row here that the default mode decides: io0's ratio is tested, and io4's is
            // only shown.
            ioRow("length-prefixed messages, 16 × 16 KiB, mode 0", "mode 0 ≥ 0.95×",
                  times(over(key, io4)), times(over(key, io0)), over(key, io0) >= 0.95);
        }
    }

    if (!chartPath.empty()) {
        std::ofstream out(chartPath);
        out << "# clients corvane qt-raw epoll-raw corvane-io4 (ingress MiB/s, medians)\n";
        // The chart map orders client counts as text, which puts 16 before 2. Pairing each with
        // its number and sorting gives the chart a rising axis, while the text is kept for the
        // lookup.
        std::vector<std::pair<int, std::string>> variants;
        for (const auto &entry : chart)
            variants.push_back({ std::atoi(entry.first.c_str()), entry.first });
        std::sort(variants.begin(), variants.end());
        for (const auto &v : variants) {
            out << v.first;
            for (const std::string &host : kChartHosts) {
                const auto found = chart[v.second].find(host);
                // An absent host is written as NaN instead of being skipped, so the columns after
                // it stay in their places.
                out << ' '
                    << (found == chart[v.second].end() ? std::string("NaN")
                                                       : number(found->second));
            }
            out << '\n';
        }
    }
    return 0;
}
