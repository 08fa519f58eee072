// bench-host-corvane PORT [--debug-log] [--tls CERT KEY] [--io-threads N] [--io-spin US]
//                    [--local PATH]
// Serves on 127.0.0.1:PORT with the library (with TLS from the PEM files), or with --local
// on the Unix-domain socket PATH, and takes benchmark commands on stdin. --io-threads sets the
// object's "ioThreads" property before OpenServer (0, the library's default: every socket on the
// host thread), --io-spin its "ioSpinMicroseconds". The library's debug lines are switched off the
// way a production host does it (a logging rule) unless --debug-log is given; its warning and
// critical lines stay on.

#include "corvanebenchhost.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QLoggingCategory>
#include <QtCore/QStringList>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2) {
        std::fprintf(stderr,
                     "usage: bench-host-corvane PORT [--debug-log] [--tls CERT KEY] "
                     "[--io-threads N] [--io-spin US] [--local PATH]\n");
        return 2;
    }
    if (!args.contains(QStringLiteral("--debug-log")))
        QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));

    CorvaneBenchHost host;
    const int tls = args.indexOf(QStringLiteral("--tls"));
    if (tls > 0 && (tls + 2 >= args.size() || !host.useTls(args.at(tls + 1), args.at(tls + 2)))) {
        std::fprintf(stderr, "bench-host-corvane: --tls needs a usable CERT and KEY\n");
        return 2;
    }
    const int io = args.indexOf(QStringLiteral("--io-threads"));
    bool ioOk = true;
    if (io > 0
        && (io + 1 >= args.size() || !host.setIoThreads(args.at(io + 1).toInt(&ioOk)) || !ioOk)) {
        std::fprintf(stderr, "bench-host-corvane: --io-threads needs a count of 0 or more\n");
        return 2;
    }
    const int spin = args.indexOf(QStringLiteral("--io-spin"));
    bool spinOk = true;
    if (spin > 0
        && (spin + 1 >= args.size() || !host.setIoSpin(args.at(spin + 1).toInt(&spinOk))
            || !spinOk)) {
        std::fprintf(stderr,
                     "bench-host-corvane: --io-spin needs microseconds the library takes\n");
        return 2;
    }
    const int local = args.indexOf(QStringLiteral("--local"));
    if (local > 0 && local + 1 >= args.size()) {
        std::fprintf(stderr, "bench-host-corvane: --local needs a PATH\n");
        return 2;
    }
    const bool opened = local > 0 ? host.openLocal(args.at(local + 1))
                                  : host.open(quint16(args.at(1).toUInt()));
    if (!opened) {
        std::fprintf(stderr, "bench-host-corvane: could not listen on port %s\n",
                     qPrintable(args.at(1)));
        return 1;
    }
    host.startControl();
    return app.exec();
}
