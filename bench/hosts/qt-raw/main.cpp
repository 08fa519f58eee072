// bench-host-qt-raw PORT [--somaxconn]
// Serves on 127.0.0.1:PORT with a plain QTcpServer and takes benchmark commands on stdin.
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
        std::fprintf(stderr, "usage: bench-host-qt-raw PORT [--somaxconn]\n");
        return 2;
    }
    QtRawBenchHost host;
    if (!host.open(quint16(args.at(1).toUInt()), args.contains(QStringLiteral("--somaxconn")))) {
        std::fprintf(stderr, "bench-host-qt-raw: could not listen on port %s\n",
                     qPrintable(args.at(1)));
        return 1;
    }
    host.startControl();
    return app.exec();
}
