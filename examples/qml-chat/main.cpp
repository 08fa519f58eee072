// Loads the chat server, which is all QML (chat.qml). The module Corvane comes from Qt's QML
// directory, or from the directory that QML_IMPORT_PATH (Qt 5: QML2_IMPORT_PATH) names.

#include <QtCore/QCoreApplication>
#include <QtCore/QUrl>
#include <QtQml/QQmlApplicationEngine>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QQmlApplicationEngine engine(QUrl(QStringLiteral("qrc:/chat.qml")));
    if (engine.rootObjects().isEmpty())
        return 1;
    return app.exec();
}
