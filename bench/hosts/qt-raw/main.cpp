// bench-host-qt-raw PORT [--somaxconn] [--tls CERT KEY] [--local PATH]
// Serves on 127.0.0.1:PORT with a plain QTcpServer (QSslSockets with the PEM files), or
// with --local with a QLocalServer on the Unix-domain socket PATH, and takes benchmark
// commands on stdin.
// --somaxconn raises the listen backlog from Qt's 50 to SOMAXCONN after listen() and
// accepts at most eight connections per pass, as the library does, so that a connect
// flood reaches both hosts alike.

#include "qtrawbenchhost.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QStringList>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2) {
        std::fprintf(
                stderr,
                "usage: bench-host-qt-raw PORT [--somaxconn] [--tls CERT KEY] [--local PATH]\n");
        return 2;
    }
    QtRawBenchHost host;
    const int tls = args.indexOf(QStringLiteral("--tls"));
    if (tls > 0 && (tls + 2 >= args.size() || !host.useTls(args.at(tls + 1), args.at(tls + 2)))) {
        std::fprintf(stderr, "bench-host-qt-raw: --tls needs a usable CERT and KEY\n");
        return 2;
    }
    const int local = args.indexOf(QStringLiteral("--local"));
    if (local > 0 && local + 1 >= args.size()) {
        std::fprintf(stderr, "bench-host-qt-raw: --local needs a PATH\n");
        return 2;
    }
    const bool opened = local > 0
            ? host.openLocal(args.at(local + 1))
            : host.open(quint16(args.at(1).toUInt()), args.contains(QStringLiteral("--somaxconn")));
    if (!opened) {
        std::fprintf(stderr, "bench-host-qt-raw: could not listen on port %s\n",
                     qPrintable(args.at(1)));
        return 1;
    }
    host.startControl();
    return app.exec();
}
