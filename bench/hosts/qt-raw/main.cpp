// bench-host-qt-raw PORT
// Serves on 127.0.0.1:PORT with a plain QTcpServer and takes benchmark commands on stdin.

#include "qtrawbenchhost.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QStringList>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: bench-host-qt-raw PORT\n");
        return 2;
    }
    QtRawBenchHost host;
    if (!host.open(quint16(args.at(1).toUInt()))) {
        std::fprintf(stderr, "bench-host-qt-raw: could not listen on port %s\n",
                     qPrintable(args.at(1)));
        return 1;
    }
    host.startControl();
    return app.exec();
}
