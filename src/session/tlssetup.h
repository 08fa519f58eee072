#ifndef TLSSETUP_H
#define TLSSETUP_H

// Internal to the library.

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QTimer>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslConfiguration>

class QSslSocket;

/*
    TLS for a server's sessions. The static part builds and checks configurations (PEM
    files in, a server configuration out); an object of the class runs the server side of
    one handshake on a session's socket, with a watchdog: it ends with succeeded() or
    failed() exactly once, whichever way the handshake goes. Lives on the session's
    thread (the host's), like the socket.
*/
class TlsSetup : public QObject
{
    Q_OBJECT
public:
    // A client that has not finished its handshake by then is dropped.
    static constexpr int kHandshakeTimeoutMs = 10000;

    // A server configuration from a PEM certificate file (the certificate first, then any
    // chain) and a PEM private key file without a pass phrase; null, with *error saying
    // why, when a file cannot be read, holds no PEM certificate or key, or the key does
    // not belong to the certificate.
    static QSslConfiguration fromPemFiles(const QString &certificateFile,
                                          const QString &privateKeyFile, QString *error);
    // The certificates of a PEM file of authorities; empty, with *error, when there are none.
    static QList<QSslCertificate> authoritiesFromPemFile(const QString &caFile, QString *error);
    // Empty when the configuration can serve TLS (a certificate and a private key that
    // belongs to it), otherwise why not.
    static QString unusableReason(const QSslConfiguration &configuration);
    // What the server's sessions use: the configuration at TLS 1.2 or later, and with
    // authorities, clients must present a certificate that chains to one of them.
    static QSslConfiguration serverConfiguration(const QSslConfiguration &configuration,
                                                 const QList<QSslCertificate> &clientAuthorities);
    // Whether sessions under the configuration ask for and check a client certificate.
    static bool requiresClientCertificates(const QSslConfiguration &configuration);
    // The certificate's subject as one line in RFC 2253 form ("CN=client one,O=Example").
    static QString subjectText(const QSslCertificate &certificate);

    // For a connected socket in unencrypted mode; start() begins the handshake.
    TlsSetup(QSslSocket *socket, const QSslConfiguration &configuration, QObject *parent);
    void start();

signals:
    void succeeded();
    // Why the handshake failed: the TLS errors, the socket's error, or the timeout.
    void failed(QString reason);

private:
    Q_DISABLE_COPY(TlsSetup)

    void finish(bool succeeded, const QString &failure);

    QSslSocket *m_socket;
    QSslConfiguration m_configuration;
    QTimer m_watchdog;
    bool m_finished = false;
};

#endif // TLSSETUP_H
