// corvane-kvstore (corvane-kvstore-qt6 when built with Qt 6): a key-value store served over
// length-prefixed requests, its sockets on I/O threads. Every request and every reply is one
// frame: a 4-byte big-endian length, then that many bytes.
//   requests  "SET <key> <value>", "GET <key>", "DEL <key>", "COUNT"
//   replies   "OK", "VALUE <value>", "NOT FOUND", "COUNT <n>", "ERROR <what>"
//   corvane-kvstore [--address A] [--port P] [--io-threads N]
// The store needs no lock: the sockets, the framing and the writes run on the I/O threads,
// but every request reaches the host on the thread that made the server object, in order
// per client, and the replies are handed back from there.

#include <corvane.h>

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QHash>

#include <cstdio>

namespace {
QByteArray answer(QHash<QByteArray, QByteArray> &store, const QByteArray &request)
{
    const int space = request.indexOf(' ');
    const QByteArray verb = space < 0 ? request : request.left(space);
    const QByteArray rest = space < 0 ? QByteArray() : request.mid(space + 1);
    if (verb == "SET") {
        const int split = rest.indexOf(' ');
        if (split <= 0)
            return "ERROR SET takes a key and a value";
        store.insert(rest.left(split), rest.mid(split + 1));
        return "OK";
    }
    if (verb == "GET") {
        const auto found = store.constFind(rest);
        return found == store.cend() ? QByteArray("NOT FOUND") : "VALUE " + *found;
    }
    if (verb == "DEL")
        return store.remove(rest) ? "OK" : "NOT FOUND";
    if (verb == "COUNT" && space < 0)
        return "COUNT " + QByteArray::number(store.size());
    return "ERROR unknown request";
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription("A key-value store over length-prefixed requests.");
    parser.addHelpOption();
    parser.addOption({ "address", "The address to listen on.", "A", "127.0.0.1" });
    parser.addOption({ "port", "The port to listen on; 0 picks a free one.", "P", "7000" });
    parser.addOption({ "io-threads", "The I/O threads to serve the sockets on.", "N", "4" });
    parser.process(app);
    bool portOk = false, threadsOk = false;
    const int port = parser.value("port").toInt(&portOk);
    const int ioThreads = parser.value("io-threads").toInt(&threadsOk);
    if (!portOk || port < 0 || port > 65535 || !threadsOk) {
        std::fprintf(stderr, "corvane-kvstore: --port takes 0 to 65535, --io-threads a number\n");
        return 2;
    }

    Corvane server;
    QHash<QByteArray, QByteArray> store;
    QObject::connect(&server, &ICorvane::SignalWarning, [](const QString &warning) {
        std::fprintf(stderr, "%s\n", qPrintable(warning));
    });

    // Before OpenServer: the threads start with the server, the framing applies to the
    // clients that connect from then on. A 4-byte field that counts the body alone, big
    // endian: the defaults of mode "length". A client that announces more than 64 KiB is
    // dropped ("message size limit") before the body arrives.
    server.setIoThreads(ioThreads); // a count outside 0 to 256 is refused with a warning
    if (!server.setFraming({ { "mode", "length" }, { "max_message_size", 65536 } }))
        return 1;

    QObject::connect(&server, QOverload<QString, QByteArray>::of(&ICorvane::RecvDatas),
                     [&](const QString &key, const QByteArray &request) {
                         // sendMessage writes the length header in front of the reply.
                         server.sendMessage(key, answer(store, request));
                     });

    server.OpenServer(parser.value("address"), port);
    if (!server.isListening())
        return 1;
    std::printf("listening on %s:%d with %d I/O threads\n", qPrintable(server.serverAddress()),
                server.serverPort(), server.ioThreads());
    std::fflush(stdout);
    return app.exec();
}
