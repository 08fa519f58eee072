// Constructs the exported class itself and connects with compile-time-checked connects.

#include "scenario.h"

#include <corvane.h>

#include <QtCore/QCoreApplication>

// Runs the shared exchange against a heap-allocated server, then deletes it and checks the report
// that deletion triggers; the first failure sets the exit code.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);

    auto *server = new Corvane;
    if (qobject_cast<ICorvane *>(server) != server)
        return scenario::fail(QStringLiteral("qobject_cast to ICorvane"));

    scenario::Host host(server);
    QObject::connect(server, &ICorvane::SignalConnect,
                     [&host](const QVariantMap &map) { host.onStatus(map); });
    QObject::connect(server, QOverload<QByteArray>::of(&ICorvane::RecvDatas),
                     [&host](const QByteArray &data) { host.onBytes(data); });

    int result = scenario::run(server, host);
    // The destructor emits the fifth status map through the lambda above, so host must still be
    // alive and connected here.
    delete server;
    if (result == 0)
        result = scenario::checkDeleted(host);
    if (result == 0)
        std::printf("cmake-host: ok\n");
    return result;
}
