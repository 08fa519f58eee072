#ifndef TLSSETUP_H
#define TLSSETUP_H

// Internal to the library.

#include "session/sessionpreamble.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslConfiguration>

/*
    TLS for a server's clients. The static part builds and checks configurations (PEM
    files in, a server configuration out); an object of the class is the preamble step
    that runs the server side of one connection's handshake (the connection watches its time,
    10 s, and the connection failing). The step records the client's certificate subject
    when one is required.
*/
class TlsSetup : public SessionPreamble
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

    // A step for a connection adopted into a QSslSocket, with a configuration from
    // serverConfiguration().
    explicit TlsSetup(const QSslConfiguration &configuration, QObject *parent = nullptr);

    QString what() const override;
    int timeoutMs() const override;
    void begin(Connection *connection) override;

private:
    Q_DISABLE_COPY(TlsSetup)

    QSslConfiguration m_configuration;
};

#endif // TLSSETUP_H
