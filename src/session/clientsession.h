#ifndef CLIENTSESSION_H
#define CLIENTSESSION_H

// Internal to the library.

#include "base/deletionhold.h"

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QElapsedTimer>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtCore/QVariantMap>
#include <QtNetwork/QTcpSocket>

#include <functional>
#include <memory>

class MessageDecoder;
class MessageFraming;
class SessionPreamble;

// Why a client's connection ended, as the session or the server that ended it knows.
enum class ClientEndReason : int {
    // The client closed its connection in order (the default).
    ClientClosed,
    // It reset the connection, or another socket error ended it.
    ClientError,
    // The host dropped it (closeClient()).
    HostClosed,
    // The server stopped, or the library object was deleted.
    ServerClosed,
    WriteLimit,
    IdleTimeout,
    // Its bytes broke the framing: a message over the size limit, a bad length header.
    MessageSizeLimit,
    BadMessageHeader,
};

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
    // With tls, the connection is adopted into a QSslSocket, unencrypted until a preamble
    // step starts the handshake.
    ClientSession(int socketDescriptor, QObject *parent, bool tls = false);
    ~ClientSession() override;

    void write(const QByteArray &data);
    // Bytes written to the socket and not yet handed on to the system. In TLS mode both
    // those still to be encrypted and the encrypted ones waiting, which QSslSocket counts
    // apart.
    qint64 bytesToWrite() const;
    void emitSocketDisconnected();

    // The client key: the address text, a hyphen and the port in decimal, built in one
    // step so that nothing in the address text (a scope id may hold "%1") is substituted.
    static QString keyFor(const QString &address, quint16 port);

    // False if the socket refused the descriptor; the server then frees the session.
    bool isAdopted() const { return m_adopted; }
    QString adoptionError() const { return m_socket.errorString(); }
    // Open a DeletionHold::Frame on it while using the session across a host report.
    DeletionHold &deletionHold() { return m_deletionHold; }

    // Identity, fixed when the connection is adopted; empty (port 0) if adoption failed.
    const QString &peerName() const { return m_peerName; }
    const QString &peerAddress() const { return m_peerAddress; }
    quint16 peerPort() const { return m_peerPort; }
    const QString &key() const { return m_key; }
    int descriptor() const { return m_descriptor; }
    bool isClosing() const { return m_closing; }
    const QTimer &closeTimer() const { return m_closeTimer; }

    // Steps the connection goes through before it is announced (a PROXY header, a TLS
    // handshake), run in the order added; the session takes ownership. Add them before
    // startPreamble().
    void addPreamble(SessionPreamble *step);
    // Runs the steps, each within its own SessionPreamble::timeoutMs() or else timeoutMs.
    // Emits ready() once the last is done (at once, before this returns, when there are
    // none); the bytes that followed the preamble are delivered right after ready(). A step
    // that fails, runs out of time or sees the peer close ends in preambleFailed(reason)
    // instead, and the session then closes quietly: no log line and no disconnect signal,
    // since it was never announced.
    void startPreamble(int timeoutMs);
    // False while a preamble runs: the data path is not live yet.
    bool isReady() const { return m_ready; }
    // Closes a session that was never announced (its preamble has not ended, or the server
    // refuses it), quietly as a failed preamble, and deletes it later; its thread was never
    // started. Does nothing once it is closing.
    void discard();
    // For the preamble steps: the connection, and the real peer once a step has learnt it
    // (the key follows).
    QTcpSocket *socket() { return &m_socket; }
    void setPeer(const QString &address, quint16 port);
    // The subject of the certificate the client presented, when the server required one;
    // the status maps carry it.
    void setClientCertificate(const QString &subject);
    bool hasClientCertificate() const { return m_hasClientCertificate; }
    const QString &clientCertificate() const { return m_clientCertificate; }

    // The first reason given wins: a drop reports its own before the socket reports the end.
    void setEndReason(ClientEndReason reason);
    ClientEndReason endReason() const { return m_endReason; }

    // What clientInfo() shows.
    void markAnnounced() { m_connectedAt = QDateTime::currentDateTimeUtc(); }
    const QDateTime &connectedAt() const { return m_connectedAt; }
    qint64 bytesReceived() const { return m_bytesReceived; }
    // Bytes handed to the socket that it has passed on to the system.
    qint64 bytesSent() const { return m_bytesQueued - bytesToWrite(); }
    bool usesTls() const { return m_tls; }

    // Where each received block (or message) goes first, before dataReceived(): the server
    // that announced the session. Null: only dataReceived().
    void setDelivery(std::function<void(const QByteArray &)> delivery);

    // Cuts what the client sends into messages from now on: each dataReceived() is one
    // whole message. The tag names the framing for the server (setFraming()'s generation).
    void setFraming(const MessageFraming &framing, int tag);
    // The framing messages to this client are sent with (mode "bytes" without one).
    const MessageFraming &framing() const;
    int framingTag() const { return m_framingTag; }
    qint64 messagesReceived() const { return m_messagesReceived; }

    // While not receiving, nothing is read from the socket: the kernel's buffers fill and
    // TCP holds the client back; its end is still seen (by polling the connection's state).
    void setReceiving(bool on);
    bool isReceiving() const { return m_receiving; }

    // Ends the connection in order: the bytes pending are written, then the write side is
    // closed (in TLS mode with the close notice, after which nothing more is read); what the
    // client still sends is delivered until it closes its side. Aborts after timeoutMs.
    // Writes are ignored from now on. Does nothing once it is finishing or closing.
    void finish(int timeoutMs);
    bool isFinishing() const { return m_finishing; }

    // bytesToWrite() after handing the system what it takes now without blocking.
    qint64 flushPending();
    // Milliseconds since the client last sent anything (or connected).
    qint64 silentMs() const { return m_silence.elapsed(); }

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

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    Q_DISABLE_COPY(ClientSession)
    friend class tst_Teardown;

    void closeSession();
    void deliver(const QByteArray &data);
    void hand(const QByteArray &data);
    void checkWhilePaused();
    void runPreamble();
    void failPreamble(const QString &reason);
    void failPreambleOnClose();
    void shutdownWriteWhenFlushed();

    // A QTcpSocket, or in TLS mode a QSslSocket; m_socket is the one made.
    const std::unique_ptr<QTcpSocket> m_ownedSocket;
    QTcpSocket &m_socket;
    const bool m_tls;
    int m_descriptor;
    bool m_closing = false;
    QTimer m_closeTimer;
    QString m_peerName;
    QString m_peerAddress;
    quint16 m_peerPort = 0;
    QString m_key;
    // Set once disconnect() has reported this session to the server.
    bool m_disconnectReported = false;
    bool m_adopted = false;
    // Keeps the session, and the socket whose signal may still be running, alive until
    // the frames that use it have returned.
    DeletionHold m_deletionHold;
    QList<SessionPreamble *> m_preamble;
    int m_preambleStep = 0;
    bool m_ready = true;
    int m_preambleTimeoutMs = 0;
    QTimer m_preambleTimer;
    QElapsedTimer m_silence;
    bool m_hasClientCertificate = false;
    QString m_clientCertificate;
    ClientEndReason m_endReason = ClientEndReason::ClientClosed;
    bool m_endReasonSet = false;
    // Whether the connection had been reset when the socket last went to read from it.
    bool m_peerReset = false;
    QDateTime m_connectedAt;
    qint64 m_bytesReceived = 0;
    qint64 m_bytesQueued = 0;
    std::function<void(const QByteArray &)> m_delivery;
    std::unique_ptr<MessageDecoder> m_decoder;
    int m_framingTag = 0;
    qint64 m_messagesReceived = 0;
    bool m_delivering = false;
    bool m_receiving = true;
    QTimer m_pausedTimer;
    // Set by finish(); the write side is shut once the pending bytes are written.
    bool m_finishing = false;
    bool m_writeShut = false;
    QTimer m_finishTimer;
};

#endif // CLIENTSESSION_H
