// corvane-tls-echo (corvane-tls-echo-qt6 when built with Qt 6): echoes every block back to
// its sender, over TLS.
//   corvane-tls-echo --cert server.pem --key server.key [--client-ca ca.pem]
//                    [--address A] [--port P]
// Then: openssl s_client -connect 127.0.0.1:7000 -CAfile ca.pem -quiet
// (with --client-ca, add -cert client.pem -key client.key). docs/tls.md shows how to make
// test certificates with openssl.

#include <corvane.h>

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription("An echo server over TLS.");
    parser.addHelpOption();
    parser.addOption({ "cert", "The server's certificate, PEM (then any chain).", "FILE" });
    parser.addOption({ "key", "Its private key, PEM, without a pass phrase.", "FILE" });
    parser.addOption({ "client-ca", "Require client certificates from this authority.", "FILE" });
    parser.addOption({ "address", "The address to listen on.", "A", "127.0.0.1" });
    parser.addOption({ "port", "The port to listen on; 0 picks a free one.", "P", "7000" });
    parser.process(app);
    bool portOk = false;
    const int port = parser.value("port").toInt(&portOk);
    if (!parser.isSet("cert") || !parser.isSet("key") || !portOk || port < 0 || port > 65535) {
        std::fprintf(stderr,
                     "corvane-tls-echo: --cert and --key are needed, --port takes 0 "
                     "to 65535\n");
        return 2;
    }

    Corvane server;
    // Connected first, so that an unusable file is shown as well as refused.
    QObject::connect(&server, &ICorvane::SignalWarning, [](const QString &warning) {
        std::fprintf(stderr, "%s\n", qPrintable(warning));
    });
    // False (with the warning) when a file cannot be read, is no PEM, or the key is not the
    // certificate's: never fall back to plaintext.
    if (!server.useTls(parser.value("cert"), parser.value("key")))
        return 2;
    if (parser.isSet("client-ca") && !server.requireClientCertificates(parser.value("client-ca")))
        return 2;

    // A client is announced once its handshake is done.
    QObject::connect(&server, &Corvane::clientConnected, [&server](const QString &key) {
        const QVariantMap info = server.clientInfo(key);
        std::printf("%s connected: %s, %s%s\n", qPrintable(key),
                    qPrintable(info.value("tls_protocol").toString()),
                    qPrintable(info.value("tls_cipher").toString()),
                    info.contains("client_certificate")
                            ? qPrintable(", " + info.value("client_certificate").toString())
                            : "");
        std::fflush(stdout);
    });
    QObject::connect(&server, &Corvane::clientDisconnected,
                     [](const QString &key, const QString &reason) {
                         std::printf("%s gone: %s\n", qPrintable(key), qPrintable(reason));
                         std::fflush(stdout);
                     });
    // The decrypted bytes, as they were read; sendDatas encrypts.
    QObject::connect(
            &server, QOverload<QString, QByteArray>::of(&ICorvane::RecvDatas),
            [&server](const QString &key, const QByteArray &data) { server.sendDatas(key, data); });

    server.OpenServer(parser.value("address"), port);
    if (!server.isListening())
        return 1;
    std::printf("listening on %s:%d\n", qPrintable(server.serverAddress()), server.serverPort());
    std::fflush(stdout);
    return app.exec();
}
