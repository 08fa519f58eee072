#ifndef TESTCERTIFICATES_H
#define TESTCERTIFICATES_H

// Certificates for the TLS tests, made afresh by the openssl command in a temporary
// directory each run (test-only keys that never leave it). EC P-256 keys, since they are
// made in a moment.
//   ca.pem / ca.key                 "CN=Corvane Test CA"
//   server.pem / server.key         "CN=localhost", for IP 127.0.0.1 and localhost
//   rsaserver.pem / rsaserver.key   the same with an RSA 2048 key
//   client.pem / client.key         "CN=client one,O=Corvane tests", from the test CA
//   expired.pem / expired.key       "CN=expired client", from the test CA, expired yesterday
//   stranger.pem / stranger.key     "CN=stranger", from another authority (otherca.pem)
//   garbage.txt                     text that is no PEM at all

#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslConfiguration>
#include <QtNetwork/QSslKey>

class TestCertificates
{
public:
    // The openssl command on PATH, empty when there is none.
    static QString opensslProgram() { return QStandardPaths::findExecutable("openssl"); }

    // Makes every file; false with error() saying which step failed.
    bool make()
    {
        if (!m_dir.isValid())
            return fail(QStringLiteral("no temporary directory"));
        const QString ec = QStringLiteral("ec_paramgen_curve:prime256v1");
        QFile garbage(path("garbage.txt"));
        if (!garbage.open(QIODevice::WriteOnly) || garbage.write("not a certificate\n") < 0)
            return fail(QStringLiteral("cannot write garbage.txt"));
        garbage.close();
        QFile extensions(path("server.ext"));
        if (!extensions.open(QIODevice::WriteOnly)
            || extensions.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n") < 0)
            return fail(QStringLiteral("cannot write server.ext"));
        extensions.close();
        return selfSigned("ca", "/CN=Corvane Test CA", ec)
                && selfSigned("otherca", "/CN=Other Test CA", ec)
                && issued("server", "/CN=localhost", "ca", "30", true)
                && issued("rsaserver", "/CN=localhost", "ca", "30", true, "rsa:2048")
                && issued("client", "/O=Corvane tests/CN=client one", "ca", "30", false)
                && issued("expired", "/CN=expired client", "ca", "-1", false)
                && issued("stranger", "/CN=stranger", "otherca", "30", false);
    }

    QString path(const QString &name) const { return m_dir.filePath(name); }
    // A client configuration that trusts the test CA, and only it; with a certificate and
    // key (files made here), it presents them.
    QSslConfiguration clientConfiguration(const QString &certificate = QString(),
                                          const QString &key = QString()) const
    {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setCaCertificates(QSslCertificate::fromPath(path("ca.pem"), QSsl::Pem));
        if (!certificate.isEmpty()) {
            configuration.setLocalCertificate(
                    QSslCertificate::fromPath(path(certificate), QSsl::Pem).value(0));
            QFile keyFile(path(key));
            if (keyFile.open(QIODevice::ReadOnly))
                configuration.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Ec));
        }
        return configuration;
    }
    QString directory() const { return m_dir.path(); }
    QString error() const { return m_error; }

private:
    bool fail(const QString &what)
    {
        m_error = what;
        return false;
    }

    bool run(const QStringList &arguments)
    {
        QProcess openssl;
        openssl.setWorkingDirectory(m_dir.path());
        openssl.start(opensslProgram(), arguments);
        if (!openssl.waitForFinished(30000) || openssl.exitStatus() != QProcess::NormalExit
            || openssl.exitCode() != 0)
            return fail(QStringLiteral("openssl %1: %2")
                                .arg(arguments.join(QLatin1Char(' ')),
                                     QString::fromLocal8Bit(openssl.readAllStandardError())));
        return true;
    }

    bool selfSigned(const QString &name, const QString &subject, const QString &curve)
    {
        return run({ "req", "-x509", "-newkey", "ec", "-pkeyopt", curve, "-nodes", "-keyout",
                     name + ".key", "-out", name + ".pem", "-days", "30", "-subj", subject });
    }

    bool issued(const QString &name, const QString &subject, const QString &issuer,
                const QString &days, bool server, const QString &rsa = QString())
    {
        QStringList sign = { "x509",        "-req",          "-in",
                             name + ".csr", "-CA",           issuer + ".pem",
                             "-CAkey",      issuer + ".key", "-CAcreateserial",
                             "-out",        name + ".pem",   "-days",
                             days };
        if (server)
            sign << "-extfile"
                 << "server.ext";
        const QStringList key = rsa.isEmpty()
                ? QStringList{ "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1" }
                : QStringList{ "-newkey", rsa };
        return run(QStringList{ "req" } + key
                   + QStringList{ "-nodes", "-keyout", name + ".key", "-out", name + ".csr",
                                  "-subj", subject })
                && run(sign);
    }

    QTemporaryDir m_dir;
    QString m_error;
};

#endif // TESTCERTIFICATES_H
