#ifndef CLIENTSESSION_H
#define CLIENTSESSION_H

// Internal to the library.

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtCore/QVariantMap>
#include <QtNetwork/QTcpSocket>

#include <memory>

class QSslConfiguration;
class TlsSetup;

/*
    One accepted connection. The object, its socket and its close timer live on
    the thread that created the server (the host's thread); the QThread itself
    only runs an empty event loop and does no work. Not owned by the registries:
    the server is the parent, and a session deletes itself once it has shut down.
*/
class ClientSession : public QThread
{
    Q_OBJECT
public:
    // With a TLS configuration the connection is adopted into a QSslSocket, and the session
    // is announced only once startHandshake() has led to handshakeDone().
    ClientSession(int socketDescriptor, QObject *parent, const QSslConfiguration *tls = nullptr);
    ~ClientSession() override;

    void write(const QByteArray &data);
    void emitSocketDisconnected();

    // True from construction in TLS mode until the handshake has ended either way.
    bool awaitsHandshake() const { return m_handshake != nullptr; }
    void startHandshake();
    // Drops a client that is still in its handshake, without a report.
    void abandonHandshake();
    // The subject of the client's certificate, when the server asked for one.
    bool hasClientCertificate() const { return m_hasClientCertificate; }
    const QString &clientCertificate() const { return m_clientCertificate; }

    // Identity, fixed when the connection is adopted; empty (port 0) if adoption failed.
    const QString &peerName() const { return m_peerName; }
    const QString &peerAddress() const { return m_peerAddress; }
    quint16 peerPort() const { return m_peerPort; }
    const QString &key() const { return m_key; }
    int descriptor() const { return m_descriptor; }
    bool isClosing() const { return m_closing; }
    const QTimer &closeTimer() const { return m_closeTimer; }

signals:
    void dataReceived(int, QByteArray);
    void disconnected(int);
    void disconnectedTg(QString);
    void sgConnectState(QVariantMap);
    // The TLS handshake ended: the session can be announced, or it is going away.
    void handshakeDone();
    void handshakeFailed(QString reason);

public slots:
    void readyRead();
    void disconnect();
    void slotErrorHandle(QAbstractSocket::SocketError err);
    void slotTimerClose();

private:
    Q_DISABLE_COPY(ClientSession)
    friend class tst_Teardown;

    void closeSession();
    void connectSocket();
    void endHandshake(const QString *failure);

    // A QTcpSocket, or in TLS mode a QSslSocket; m_socket is the one made.
    const std::unique_ptr<QTcpSocket> m_ownedSocket;
    QTcpSocket &m_socket;
    int m_descriptor;
    bool m_closing = false;
    QTimer m_closeTimer;
    QString m_peerName;
    QString m_peerAddress;
    quint16 m_peerPort = 0;
    QString m_key;
    // Set once disconnect() has reported this session to the server.
    bool m_disconnectReported = false;
    // Owned (a child); null once the handshake has ended, and in plaintext.
    TlsSetup *m_handshake = nullptr;
    bool m_hasClientCertificate = false;
    QString m_clientCertificate;
};

#endif // CLIENTSESSION_H
