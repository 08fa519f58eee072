#include "qml/corvaneqmlplugin.h"

#include "qml/corvanetcpserver.h"

#include <QtQml/qqml.h>

void CorvaneQmlPlugin::registerTypes(const char *uri)
{
    // The module's first version is the library's 1.4, where the type came in.
    qmlRegisterType<CorvaneTcpServer>(uri, 1, 4, "TcpServer");
}
