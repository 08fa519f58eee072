#include "session/tlssetup.h"

#include "session/connection.h"

#include <QtCore/QFile>
#include <QtNetwork/QSslKey>
#include <QtNetwork/QSslSocket>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

namespace {
bool readFile(const QString &fileName, QByteArray *contents, QString *error)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1 cannot be read: %2").arg(fileName, file.errorString());
        return false;
    }
    *contents = file.readAll();
    return true;
}

// Qt wants the key's algorithm up front; a PEM key says it only inside.
QSslKey privateKeyFromPem(const QByteArray &pem)
{
    for (const QSsl::KeyAlgorithm algorithm : { QSsl::Rsa, QSsl::Ec, QSsl::Dsa }) {
        const QSslKey key(pem, algorithm, QSsl::Pem, QSsl::PrivateKey);
        if (!key.isNull())
            return key;
    }
    return QSslKey();
}

template<typename T, void (*Free)(T *)>
struct OpenSslDeleter
{
    void operator()(T *object) const { Free(object); }
};
using X509Pointer = std::unique_ptr<X509, OpenSslDeleter<X509, X509_free>>;
using KeyPointer = std::unique_ptr<EVP_PKEY, OpenSslDeleter<EVP_PKEY, EVP_PKEY_free>>;
using BioPointer = std::unique_ptr<BIO, OpenSslDeleter<BIO, BIO_free_all>>;

X509Pointer x509FromDer(const QByteArray &der)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(der.constData());
    return X509Pointer(d2i_X509(nullptr, &bytes, long(der.size())));
}

// Qt has no call that tells whether a key belongs to a certificate; OpenSSL, which Qt
// runs on, has. Keys Qt cannot show as DER (opaque ones) are left to the handshake.
bool keyMatchesCertificate(const QSslKey &key, const QSslCertificate &certificate)
{
    const QByteArray keyDer = key.toDer();
    if (keyDer.isEmpty())
        return true;
    const auto *keyBytes = reinterpret_cast<const unsigned char *>(keyDer.constData());
    const KeyPointer privateKey(d2i_AutoPrivateKey(nullptr, &keyBytes, long(keyDer.size())));
    const X509Pointer x509 = x509FromDer(certificate.toDer());
    return privateKey && x509 && X509_check_private_key(x509.get(), privateKey.get()) == 1;
}
} // namespace

QSslConfiguration TlsSetup::fromPemFiles(const QString &certificateFile,
                                         const QString &privateKeyFile, QString *error)
{
    QByteArray certificatePem, keyPem;
    if (!readFile(certificateFile, &certificatePem, error)
        || !readFile(privateKeyFile, &keyPem, error))
        return QSslConfiguration();
    const QList<QSslCertificate> chain = QSslCertificate::fromData(certificatePem, QSsl::Pem);
    if (chain.isEmpty()) {
        *error = QStringLiteral("%1 holds no PEM certificate").arg(certificateFile);
        return QSslConfiguration();
    }
    const QSslKey key = privateKeyFromPem(keyPem);
    if (key.isNull()) {
        *error = QStringLiteral("%1 holds no PEM private key without a pass phrase")
                         .arg(privateKeyFile);
        return QSslConfiguration();
    }
    if (!keyMatchesCertificate(key, chain.first())) {
        *error = QStringLiteral("the private key in %1 does not belong to the certificate in %2")
                         .arg(privateKeyFile, certificateFile);
        return QSslConfiguration();
    }
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificateChain(chain);
    configuration.setPrivateKey(key);
    return configuration;
}

QList<QSslCertificate> TlsSetup::authoritiesFromPemFile(const QString &caFile, QString *error)
{
    QByteArray pem;
    if (!readFile(caFile, &pem, error))
        return {};
    const QList<QSslCertificate> authorities = QSslCertificate::fromData(pem, QSsl::Pem);
    if (authorities.isEmpty())
        *error = QStringLiteral("%1 holds no PEM certificate").arg(caFile);
    return authorities;
}

QString TlsSetup::unusableReason(const QSslConfiguration &configuration)
{
    if (configuration.localCertificate().isNull())
        return QStringLiteral("the configuration has no local certificate");
    if (configuration.privateKey().isNull())
        return QStringLiteral("the configuration has no private key");
    if (!keyMatchesCertificate(configuration.privateKey(), configuration.localCertificate()))
        return QStringLiteral("the configuration's private key does not belong to its certificate");
    return QString();
}

QSslConfiguration TlsSetup::serverConfiguration(const QSslConfiguration &configuration,
                                                const QList<QSslCertificate> &clientAuthorities)
{
    QSslConfiguration server = configuration;
    switch (server.protocol()) {
    case QSsl::TlsV1_2:
    case QSsl::TlsV1_2OrLater:
    case QSsl::TlsV1_3:
    case QSsl::TlsV1_3OrLater:
        break;
    default:
        server.setProtocol(QSsl::TlsV1_2OrLater);
        break;
    }
    if (!clientAuthorities.isEmpty()) {
        // Only these authorities: setting them also stops Qt from loading the system's.
        server.setCaCertificates(clientAuthorities);
        server.setPeerVerifyMode(QSslSocket::VerifyPeer);
    } else if (server.peerVerifyMode() == QSslSocket::AutoVerifyPeer) {
        // On a server socket this mode asks every client for a certificate and checks
        // none; a server that needs none does not ask (the client still checks ours).
        server.setPeerVerifyMode(QSslSocket::VerifyNone);
    }
    return server;
}

bool TlsSetup::requiresClientCertificates(const QSslConfiguration &configuration)
{
    return configuration.peerVerifyMode() == QSslSocket::VerifyPeer;
}

QString TlsSetup::subjectText(const QSslCertificate &certificate)
{
    const X509Pointer x509 = x509FromDer(certificate.toDer());
    const BioPointer bio(BIO_new(BIO_s_mem()));
    if (!x509 || !bio)
        return QString();
    // RFC 4514 order and escaping, but UTF-8 kept as it is rather than as \XX escapes.
    X509_NAME_print_ex(bio.get(), X509_get_subject_name(x509.get()), 0,
                       XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char *text = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &text);
    return QString::fromUtf8(text, int(size));
}

TlsSetup::TlsSetup(const QSslConfiguration &configuration, QObject *parent)
    : SessionPreamble(parent), m_configuration(configuration)
{
}

QString TlsSetup::what() const
{
    return QStringLiteral("TLS handshake");
}

int TlsSetup::timeoutMs() const
{
    return kHandshakeTimeoutMs;
}

void TlsSetup::begin(Connection *connection)
{
    // A refused handshake (a certificate the server does not accept, a plaintext client)
    // shows as a socket error, which the connection turns into the step's failure.
    auto *socket = qobject_cast<QSslSocket *>(connection->socket());
    if (!socket) {
        emit failed(QStringLiteral("the connection was not adopted for TLS"));
        return;
    }
    connect(socket, &QSslSocket::encrypted, this, [this, connection, socket] {
        if (requiresClientCertificates(m_configuration))
            connection->setClientCertificate(subjectText(socket->peerCertificate()));
        emit done();
    });
    socket->setSslConfiguration(m_configuration);
    socket->startServerEncryption();
}
