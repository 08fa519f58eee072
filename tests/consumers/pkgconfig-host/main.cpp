// Built with nothing but `pkg-config --cflags --libs corvane`; uses the C entry points.

#include "scenario.h"

#include <corvane.h>

#include <QtCore/QCoreApplication>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);

    ICorvane *server = CorvaneCreate(QHostAddress::Any, 0);
    if (!server)
        return scenario::fail(QStringLiteral("CorvaneCreate gave nothing"));

    scenario::Host host(server);
    // The lambda holds host by reference and the connect has no context object, so host has to
    // stay alive until the server is deleted.
    QObject::connect(server, &ICorvane::SignalConnect,
                     [&host](const QVariantMap &map) { host.onStatus(map); });
    // QOverload picks the signal taking a single QByteArray, by its exact parameter list.
    QObject::connect(server, QOverload<QByteArray>::of(&ICorvane::RecvDatas),
                     [&host](const QByteArray &data) { host.onBytes(data); });

    int result = scenario::run(server, host);
    CorvaneDelete(server);
    // Needs host still in scope after the delete; a nonzero result from run skips it and is
    // returned unchanged.
    if (result == 0)
        result = scenario::checkDeleted(host);
    if (result == 0)
        std::printf("pkgconfig-host: ok\n");
    return result;
}
