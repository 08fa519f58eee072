// corvane-relay (corvane-relay-qt6 when built with Qt 6): serves on a TCP port with the
// Corvane library.
//   corvane-relay [--address A] [--port P | --listen unix:PATH|unix:@NAME]
//                 [--mode relay|echo|sink] [--max-clients N]
//                 [--write-limit BYTES] [--idle-timeout MS] [--keepalive] [--reuse-port]
//                 [--proxy-protocol] [--tls-cert FILE --tls-key FILE [--tls-client-ca FILE]]
//                 [--stats-interval S] [--drain-timeout MS]
//                 [--framing lines|delimiter:HEX|length:SIZE[:OFFSET[:ADJUSTMENT]]]
//                 [--max-message-size BYTES] [--io-threads N] [--read-ahead-limit BYTES]
//                 [--read-rate-limit BYTES] [--accept-rate-limit N]
//                 [--metrics ADDRESS:PORT [--metrics-label TEXT]]
// relay: every block to every client; echo: each block back to its sender only (with
// --framing, each whole message, framed again); sink: blocks are counted, not sent. The other
// flags set the Corvane property of their name, or TLS (unusable TLS files are bad arguments).
// --listen serves on a local (Unix-domain) socket instead: a path, or an abstract name after
// "@"; it takes the place of --address and --port.
// Prints every status map and every warning ({"warning": "..."}) as one JSON line, and with
// --stats-interval the library's statistics ({"statistics": {...}}) every S seconds; stops
// cleanly on SIGINT or SIGTERM. With --drain-timeout, SIGTERM drains instead (the port is
// freed at once, the clients connected are served until they leave or the timeout ends them)
// and the relay exits once the drain's "close listen " is printed; a second SIGTERM, or
// SIGINT, stops at once. With --metrics, GET /metrics on that address and port (0: the system
// picks one; {"metrics": {...}} shows the port bound) answers with the library's metrics text.

#include "metricsendpoint.h"
#include "relayhost.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QRegularExpression>
#include <QtCore/QSocketNotifier>
#include <QtCore/QStringList>
#include <QtCore/QVariantMap>

#include <csignal>
#include <cstdio>
#include <limits>
#include <memory>
#include <utility>
#include <sys/socket.h>
#include <unistd.h>

namespace {
int signalPipe[2] = { -1, -1 };

const char kUsage[] =
        "usage: " CORVANE_RELAY_NAME " [--address A] [--port P] [--mode relay|echo|sink]\n"
        "                     [--listen unix:PATH|unix:@NAME]\n"
        "                     [--max-clients N] [--write-limit BYTES] "
        "[--idle-timeout MS]\n"
        "                     [--keepalive] [--reuse-port] [--proxy-protocol]\n"
        "                     [--tls-cert FILE --tls-key FILE [--tls-client-ca FILE]]\n"
        "                     [--stats-interval S] [--drain-timeout MS]\n"
        "                     [--framing lines|delimiter:HEX|length:SIZE[:OFFSET[:ADJUSTMENT]]]\n"
        "                     [--max-message-size BYTES] [--io-threads N]\n"
        "                     [--read-ahead-limit BYTES] [--read-rate-limit BYTES]\n"
        "                     [--accept-rate-limit N]\n"
        "                     [--metrics ADDRESS:PORT [--metrics-label TEXT]]\n";

// The flags that switch a Corvane property on, and the options that set one to a number.
struct Setting
{
    const char *option;
    const char *property;
};
const Setting kSwitches[] = { { "--keepalive", "keepAlive" },
                              { "--reuse-port", "reusePort" },
                              { "--proxy-protocol", "proxyProtocol" } };
const Setting kNumbers[] = {
    { "--max-clients", "maxClients" },
    { "--write-limit", "writeLimit" },
    { "--idle-timeout", "idleTimeout" },
    { "--io-threads", "ioThreads" },
    { "--read-ahead-limit", "readAheadLimit" },
    { "--read-rate-limit", "readRateLimit" },
    { "--accept-rate-limit", "acceptRateLimit" },
};

template<size_t N>
const Setting *find(const Setting (&settings)[N], const QString &option)
{
    for (const Setting &setting : settings)
        if (option == QLatin1String(setting.option))
            return &setting;
    return nullptr;
}

void onSignal(int signal)
{
    const char byte = char(signal);
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
}

int usageError(const QString &message)
{
    std::fprintf(stderr, CORVANE_RELAY_NAME ": %s\n%s", qPrintable(message), kUsage);
    return 2;
}

// The settings of a --framing value; false when it is none. The library checks the ranges.
bool parseFraming(const QString &value, QVariantMap *settings)
{
    const QStringList parts = value.split(QLatin1Char(':'));
    const QString mode = parts.first();
    if (mode == QLatin1String("lines") && parts.size() == 1) {
        settings->insert(QStringLiteral("mode"), mode);
        return true;
    }
    if (mode == QLatin1String("delimiter") && parts.size() == 2) {
        static const QRegularExpression hex(QStringLiteral("^([0-9A-Fa-f]{2})+$"));
        if (!hex.match(parts.at(1)).hasMatch())
            return false;
        settings->insert(QStringLiteral("mode"), mode);
        settings->insert(QStringLiteral("delimiter"), QByteArray::fromHex(parts.at(1).toLatin1()));
        return true;
    }
    if (mode != QLatin1String("length") || parts.size() < 2 || parts.size() > 4)
        return false;
    static const char *const keys[] = { "length_size", "length_offset", "length_adjustment" };
    settings->insert(QStringLiteral("mode"), mode);
    for (int i = 1; i < parts.size(); ++i) {
        bool ok = false;
        const qint64 number = parts.at(i).toLongLong(&ok);
        if (!ok)
            return false;
        settings->insert(QLatin1String(keys[i - 1]), number);
    }
    return true;
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);

    QString address = QStringLiteral("127.0.0.1");
    int port = 7000;
    RelayHost::Mode mode = RelayHost::Mode::Relay;
    QVariantMap properties;
    QString tlsCertificate, tlsKey, tlsClientCa;
    int statsIntervalSeconds = 0;
    // -1: every signal stops at once.
    int drainTimeout = -1;
    QVariantMap framing;
    QString metricsAddress, metricsLabel;
    int metricsPort = -1;
    // Set by --listen: a local socket's address, in place of the address and port.
    QString listen;
    bool addressOrPortGiven = false;

    const QStringList args = app.arguments().mid(1);
    for (int i = 0; i < args.size(); ++i) {
        const QString &option = args.at(i);
        if (option == QLatin1String("--help") || option == QLatin1String("-h")) {
            std::printf("%s", kUsage);
            return 0;
        }
        if (const Setting *setting = find(kSwitches, option)) {
            properties.insert(QLatin1String(setting->property), true);
            continue;
        }
        const Setting *number = find(kNumbers, option);
        static const QStringList valued = { "--address",        "--port",
                                            "--mode",           "--tls-cert",
                                            "--tls-key",        "--tls-client-ca",
                                            "--stats-interval", "--drain-timeout",
                                            "--framing",        "--max-message-size",
                                            "--metrics",        "--metrics-label",
                                            "--listen" };
        if (!number && !valued.contains(option))
            return usageError(QStringLiteral("unknown argument '%1'").arg(option));
        if (i + 1 >= args.size())
            return usageError(QStringLiteral("%1 needs a value").arg(option));
        const QString value = args.at(++i);
        if (number) {
            bool ok = false;
            const qint64 n = value.toLongLong(&ok);
            // writeLimit, readAheadLimit and readRateLimit are qint64; the others are int,
            // and ioThreads goes up to 256.
            const QLatin1String property(number->property);
            const qint64 max = property == QLatin1String("writeLimit")
                            || property == QLatin1String("readAheadLimit")
                            || property == QLatin1String("readRateLimit")
                    ? std::numeric_limits<qint64>::max()
                    : property == QLatin1String("ioThreads") ? 256
                                                             : std::numeric_limits<int>::max();
            if (!ok || n < 0 || n > max)
                return usageError(QStringLiteral("%1 needs a number from 0 to %2, not '%3'")
                                          .arg(option)
                                          .arg(max)
                                          .arg(value));
            properties.insert(QLatin1String(number->property), n);
        } else if (option == QLatin1String("--address")) {
            address = value;
            addressOrPortGiven = true;
        } else if (option == QLatin1String("--listen")) {
            if (!value.startsWith(QLatin1String("unix:")) || value.size() == 5)
                return usageError(QStringLiteral("--listen needs unix:PATH or unix:@NAME, not '%1'")
                                          .arg(value));
            listen = value;
        } else if (option == QLatin1String("--tls-cert")) {
            tlsCertificate = value;
        } else if (option == QLatin1String("--tls-key")) {
            tlsKey = value;
        } else if (option == QLatin1String("--tls-client-ca")) {
            tlsClientCa = value;
        } else if (option == QLatin1String("--drain-timeout")) {
            bool ok = false;
            drainTimeout = value.toInt(&ok);
            if (!ok || drainTimeout < 0)
                return usageError(
                        QStringLiteral("--drain-timeout needs a number from 0 to %1, not '%2'")
                                .arg(std::numeric_limits<int>::max())
                                .arg(value));
        } else if (option == QLatin1String("--framing")) {
            if (!parseFraming(value, &framing))
                return usageError(QStringLiteral("--framing must be lines, delimiter:HEX or "
                                                 "length:SIZE[:OFFSET[:ADJUSTMENT]], not '%1'")
                                          .arg(value));
        } else if (option == QLatin1String("--max-message-size")) {
            bool ok = false;
            const qint64 n = value.toLongLong(&ok);
            if (!ok || n < 1)
                return usageError(
                        QStringLiteral("--max-message-size needs a number of bytes, not '%1'")
                                .arg(value));
            framing.insert(QStringLiteral("max_message_size"), n);
        } else if (option == QLatin1String("--metrics")) {
            // ADDRESS:PORT, an IPv6 address in brackets.
            const int colon = value.lastIndexOf(QLatin1Char(':'));
            bool ok = false;
            metricsPort = value.mid(colon + 1).toInt(&ok);
            metricsAddress = value.left(colon);
            if (metricsAddress.startsWith(QLatin1Char('['))
                && metricsAddress.endsWith(QLatin1Char(']')))
                metricsAddress = metricsAddress.mid(1, metricsAddress.size() - 2);
            if (colon <= 0 || !ok || metricsPort < 0 || metricsPort > 65535)
                return usageError(
                        QStringLiteral("--metrics needs ADDRESS:PORT, not '%1'").arg(value));
        } else if (option == QLatin1String("--metrics-label")) {
            metricsLabel = value;
        } else if (option == QLatin1String("--port")) {
            bool ok = false;
            addressOrPortGiven = true;
            port = value.toInt(&ok);
            if (!ok || port < 0 || port > 65535)
                return usageError(
                        QStringLiteral("the port must be a number from 0 to 65535, not '%1'")
                                .arg(value));
        } else if (option == QLatin1String("--stats-interval")) {
            // Whole seconds, at most a day: a QTimer counts milliseconds in an int.
            bool ok = false;
            statsIntervalSeconds = value.toInt(&ok);
            if (!ok || statsIntervalSeconds < 1 || statsIntervalSeconds > 86400)
                return usageError(QStringLiteral("--stats-interval needs a number of seconds from "
                                                 "1 to 86400, not '%1'")
                                          .arg(value));
        } else if (value == QLatin1String("relay")) {
            mode = RelayHost::Mode::Relay;
        } else if (value == QLatin1String("echo")) {
            mode = RelayHost::Mode::Echo;
        } else if (value == QLatin1String("sink")) {
            mode = RelayHost::Mode::Sink;
        } else {
            return usageError(
                    QStringLiteral("the mode must be relay, echo or sink, not '%1'").arg(value));
        }
    }

    if (!listen.isEmpty() && addressOrPortGiven)
        return usageError(QStringLiteral("--listen takes the place of --address and --port"));
    if (tlsCertificate.isEmpty() != tlsKey.isEmpty())
        return usageError(QStringLiteral("--tls-cert and --tls-key go together"));
    if (!tlsClientCa.isEmpty() && tlsCertificate.isEmpty())
        return usageError(QStringLiteral("--tls-client-ca needs --tls-cert and --tls-key"));
    if (!metricsLabel.isEmpty() && metricsPort < 0)
        return usageError(QStringLiteral("--metrics-label needs --metrics"));

    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) {
        std::perror(CORVANE_RELAY_NAME ": socketpair");
        return 1;
    }
    QSocketNotifier signalNotifier(signalPipe[0], QSocketNotifier::Read);
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    RelayHost host(mode, properties);
    // The first SIGTERM drains when asked to; every other signal stops at once.
    bool drainAsked = false;
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, [&] {
        char received[16];
        const ssize_t n = ::read(signalPipe[0], received, sizeof received);
        for (ssize_t i = 0; i < n; ++i) {
            if (received[i] == SIGTERM && drainTimeout >= 0 && !std::exchange(drainAsked, true)) {
                host.drain(drainTimeout);
                continue;
            }
            app.quit();
            return;
        }
    });
    QObject::connect(&host, &RelayHost::drained, &app, &QCoreApplication::quit);
    // Settings the library refuses are bad arguments too.
    QString framingError;
    if (!framing.isEmpty() && !host.setFraming(framing, &framingError)) {
        std::fprintf(stderr, CORVANE_RELAY_NAME ": %s\n", qPrintable(framingError));
        return 2;
    }
    // Unusable TLS files are bad arguments: the relay never serves plaintext instead.
    QString tlsError;
    if (!tlsCertificate.isEmpty() && !host.useTls(tlsCertificate, tlsKey, tlsClientCa, &tlsError)) {
        std::fprintf(stderr, CORVANE_RELAY_NAME ": %s\n", qPrintable(tlsError));
        return 2;
    }
    if (!listen.isEmpty() && !host.open(listen, 0)) {
        std::fprintf(stderr, CORVANE_RELAY_NAME ": could not listen on %s\n", qPrintable(listen));
        return 1;
    }
    if (listen.isEmpty() && !host.open(address, port)) {
        std::fprintf(stderr, CORVANE_RELAY_NAME ": could not listen on %s port %d\n",
                     qPrintable(address), port);
        return 1;
    }
    std::unique_ptr<MetricsEndpoint> metrics;
    if (metricsPort >= 0) {
        host.setMetricsLabel(metricsLabel);
        metrics = std::make_unique<MetricsEndpoint>([&host] { return host.metricsText(); });
        QString error;
        if (!metrics->open(metricsAddress, metricsPort, &error)) {
            std::fprintf(stderr, CORVANE_RELAY_NAME ": could not serve metrics: %s\n",
                         qPrintable(error));
            return 1;
        }
    }
    if (statsIntervalSeconds > 0)
        host.printStatisticsEvery(statsIntervalSeconds * 1000);
    const int status = app.exec();
    metrics.reset();
    host.stop();
    return status;
}
