#ifndef CLIENTSESSION_H
#define CLIENTSESSION_H

// Internal to the library.

#include "base/deletionhold.h"
#include "session/client.h"
#include "session/connection.h"
#include "session/connectionsink.h"
#include "session/messageframing.h"

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtCore/QVariantMap>
#include <QtNetwork/QTcpSocket>

#include <functional>
#include <memory>

class SessionPreamble;

/*
    One accepted connection served on the thread that created the server (the host's
    thread): it owns the client's Connection there and reports what it tells, as signals and
    in the 1.0 order of log lines. The object and its close timer live on that thread; the
    QThread itself only runs an empty event loop and does no work. Not owned by the
    registries: the server is the parent, and a session deletes itself once it has shut
    down. (With I/O threads a client is a RemoteClient instead.)
*/
class ClientSession : public QThread, public Client, private ConnectionSink
{
    Q_OBJECT
public:
    // With tls, the connection is adopted into a QSslSocket, unencrypted until a preamble
    // step starts the handshake.
    ClientSession(int socketDescriptor, QObject *parent, bool tls = false);
    ~ClientSession() override;

    Connection &connection() { return *m_connection; }

    void write(const QByteArray &data) override;
    qint64 bytesToWrite() const override { return m_connection->bytesToWrite(); }
    void emitSocketDisconnected();

    static QString keyFor(const QString &address, quint16 port)
    {
        return Connection::keyFor(address, port);
    }

    // False if the socket refused the descriptor; the server then frees the session.
    bool isAdopted() const { return m_connection->isAdopted(); }
    QString adoptionError() const { return m_connection->adoptionError(); }
    // Open a DeletionHold::Frame on it while using the session across a host report.
    DeletionHold &deletionHold() { return m_deletionHold; }

    const QString &peerName() const override { return m_peerName; }
    const QString &peerAddress() const override { return m_peerAddress; }
    quint16 peerPort() const override { return m_peerPort; }
    const QString &key() const override { return m_key; }
    const PosixSocket::PeerCredentials &peerCredentials() const override
    {
        return m_connection->peerCredentials();
    }
    int descriptor() const override { return m_descriptor; }
    int serial() const override { return 0; }
    bool isClosing() const override { return m_closing; }
    const QTimer &closeTimer() const { return m_closeTimer; }

    // See Connection: the steps before the client is announced (the connection takes
    // ownership) and the peer they learn.
    void addPreamble(SessionPreamble *step) { m_connection->addPreamble(step); }
    void startPreamble(int timeoutMs);
    bool isReady() const override { return m_ready; }
    // Closes a session that was never announced (its preamble has not ended, or the server
    // refuses it), quietly as a failed preamble, and deletes it later; its thread was never
    // started. Does nothing once it is closing.
    void discard() override;
    QTcpSocket *socket() { return m_socket; }
    void setPeer(const QString &address, quint16 port);
    bool hasClientCertificate() const override { return m_hasClientCertificate; }
    const QString &clientCertificate() const override { return m_clientCertificate; }

    void setEndReason(ClientEndReason reason) override { m_connection->setEndReason(reason); }
    ClientEndReason endReason() const override { return m_connection->endReason(); }

    void markAnnounced() override;
    // Starts the session's idle thread.
    void startServing() override;
    QDateTime connectedAt() const override { return m_connectedAt; }
    qint64 bytesReceived() const override;
    qint64 bytesSent() const override { return m_connection->bytesSent(); }
    bool usesTls() const override { return m_connection->usesTls(); }
    const QString &tlsProtocol() const override { return m_tlsProtocol; }
    const QString &tlsCipher() const override { return m_tlsCipher; }
    qint64 roundTripMicroseconds() const override { return m_connection->roundTripMicroseconds(); }

    // Where each received block (or message) goes first, before dataReceived(): the server
    // that announced the session. Null: only dataReceived().
    void setDelivery(std::function<void(const QByteArray &)> delivery);

    // Each dataReceived() is one whole message from now on.
    void setFraming(const MessageFraming &framing, int tag) override;
    const MessageFraming &framing() const override { return m_connection->framing(); }
    int framingTag() const override { return m_framingTag; }
    qint64 messagesReceived() const override;

    void setReceiving(bool on) override;
    bool isReceiving() const override { return m_connection->isReceiving(); }

    void finish(int timeoutMs) override;
    bool isFinishing() const override { return m_connection->isFinishing(); }
    void endNow() override { emitSocketDisconnected(); }
    void detach() override;

    qint64 flushPending() override { return m_connection->flushPending(); }
    bool judgedHere() const override { return true; }
    qint64 silentMs() const override { return m_connection->silentMs(); }
    bool isRateLimited() const override { return m_connection->isRateLimited(); }

signals:
    void dataReceived(int, QByteArray);
    void disconnected(int);
    void disconnectedTg(QString);
    void sgConnectState(QVariantMap);
    void ready();
    void preambleFailed(QString reason);
    // The client's bytes broke the framing (ClientEndReason::MessageSizeLimit or
    // BadMessageHeader); nothing more is delivered, and the server drops it.
    void messageFault(ClientEndReason reason);
    // The client is gone with that many bytes of a message it never completed.
    void incompleteMessage(qint64 bytes);

public slots:
    void readyRead();
    void disconnect();
    void slotErrorHandle(QAbstractSocket::SocketError err);
    void slotTimerClose();

private:
    Q_DISABLE_COPY(ClientSession)
    friend class tst_Teardown;

    void connectionReady() override;
    void connectionPreambleFailed(const QString &reason) override;
    void connectionReceived(const QByteArray &data) override;
    void connectionFault(ClientEndReason reason) override;
    void connectionDisconnected() override;
    void connectionEndDue() override;
    void connectionError(QAbstractSocket::SocketError error) override;
    void connectionCloseDue() override;

    void closeSession();
    void takeIdentity();

    // Holds the session's and its connection's deferred deletion while host code runs inside
    // them; made before the connection, and so gone after it.
    DeletionHold m_deletionHold;
    const std::unique_ptr<Connection> m_connection;
    QTcpSocket *const m_socket;
    const int m_descriptor;
    bool m_closing = false;
    QTimer m_closeTimer;
    QString m_peerName;
    QString m_peerAddress;
    quint16 m_peerPort = 0;
    QString m_key;
    // Set once disconnect() has reported this session to the server.
    bool m_disconnectReported = false;
    bool m_ready = true;
    bool m_hasClientCertificate = false;
    QString m_clientCertificate;
    QString m_tlsProtocol;
    QString m_tlsCipher;
    QDateTime m_connectedAt;
    std::function<void(const QByteArray &)> m_delivery;
    int m_framingTag = 0;
};

#endif // CLIENTSESSION_H
