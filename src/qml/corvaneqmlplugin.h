#ifndef CORVANEQMLPLUGIN_H
#define CORVANEQMLPLUGIN_H

#include <QtQml/QQmlExtensionPlugin>

/*!
    The plugin of the QML module Corvane, which the module's qmldir names: registers
    TcpServer (CorvaneTcpServer) as of version 1.4.

    \since 1.4
*/
class CorvaneQmlPlugin : public QQmlExtensionPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QQmlExtensionInterface_iid)
public:
    //! QQmlExtensionPlugin's constructor.
    using QQmlExtensionPlugin::QQmlExtensionPlugin;
    //! Registers the module's types under the URI "Corvane".
    void registerTypes(const char *uri) override;
};

#endif // CORVANEQMLPLUGIN_H
