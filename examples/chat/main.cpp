// corvane-chat (corvane-chat-qt6 when built with Qt 6): a line chat server. Every line a
// client sends goes to every other client, after the sender's name; "/nick NAME" picks a
// name, "/who" lists who is here.
//   corvane-chat [--address A] [--port P]
// Then, from a few terminals: nc 127.0.0.1 7000

#include <corvane.h>

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QHash>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription("A line chat server.");
    parser.addHelpOption();
    parser.addOption({ "address", "The address to listen on.", "A", "127.0.0.1" });
    parser.addOption({ "port", "The port to listen on; 0 picks a free one.", "P", "7000" });
    parser.process(app);
    bool portOk = false;
    const int port = parser.value("port").toInt(&portOk);
    if (!portOk || port < 0 || port > 65535) {
        std::fprintf(stderr, "corvane-chat: --port takes 0 to 65535\n");
        return 2;
    }

    Corvane server;
    QHash<QString, QString> names; // client key -> the name it picked
    const auto nameOf = [&names](const QString &key) { return names.value(key, key).toUtf8(); };
    // One line to every client but the one named (each with its own framing: a "\n" after it).
    const auto tellOthers = [&server](const QString &except, const QByteArray &line) {
        for (const QString &key : server.clientKeys())
            if (key != except)
                server.sendMessage(key, line);
    };

    // Read line by line; a client that sends 4 KiB without a newline is dropped.
    server.setFraming({ { "mode", "lines" }, { "max_message_size", 4096 } });
    QObject::connect(&server, &ICorvane::SignalWarning, [](const QString &warning) {
        std::fprintf(stderr, "%s\n", qPrintable(warning));
    });
    QObject::connect(&server, &Corvane::clientConnected, [&](const QString &key) {
        server.sendMessage(key, "* welcome, " + key.toUtf8() + " (/nick NAME, /who)");
        tellOthers(key, "* " + key.toUtf8() + " joined");
    });
    QObject::connect(&server, &Corvane::clientDisconnected,
                     [&](const QString &key, const QString &reason) {
                         // The client is no longer among clientKeys() here.
                         tellOthers(key, "* " + nameOf(key) + " left (" + reason.toUtf8() + ")");
                         names.remove(key);
                     });
    QObject::connect(&server, QOverload<QString, QByteArray>::of(&ICorvane::RecvDatas),
                     [&](const QString &key, const QByteArray &line) {
                         // One whole line, without its "\n" (or "\r\n").
                         if (line.startsWith("/nick ")) {
                             const QString name = QString::fromUtf8(line.mid(6)).trimmed();
                             if (name.isEmpty())
                                 return;
                             tellOthers(key, "* " + nameOf(key) + " is now " + name.toUtf8());
                             names.insert(key, name);
                         } else if (line == "/who") {
                             QByteArrayList here;
                             for (const QString &other : server.clientKeys())
                                 here << nameOf(other);
                             server.sendMessage(key, "* here: " + here.join(", "));
                         } else {
                             tellOthers(key, nameOf(key) + ": " + line);
                         }
                     });

    server.OpenServer(parser.value("address"), port);
    if (!server.isListening())
        return 1; // the warning has said why
    std::printf("listening on %s:%d\n", qPrintable(server.serverAddress()), server.serverPort());
    std::fflush(stdout);
    return app.exec();
}
