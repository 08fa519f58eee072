#ifndef CLIENTSESSION_H
#define CLIENTSESSION_H

// Internal to the library.

#include "base/deletionhold.h"
#include "session/connection.h"
#include "session/connectionsink.h"
#include "session/messageframing.h"

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QElapsedTimer>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtCore/QVariantMap>
#include <QtNetwork/QTcpSocket>

#include "session/sessionlink.h"

#include <functional>
#include <memory>

class SessionLink;
class SessionPreamble;

/*
    One accepted connection as the server and the host know it. The object and its close
    timer live on the thread that created the server (the host's thread); the QThread itself
    only runs an empty event loop and does no work. Not owned by the registries: the server
    is the parent, and a session deletes itself once it has shut down.

    Without I/O threads the session owns its Connection (the stream: socket, preamble,
    framing, writes) on the host's thread and reports what it tells. With I/O threads the
    session is a handle: the connection lives on an I/O thread with a LinkWorker, joined to
    the handle by a SessionLink; what the server asks goes there, and what the worker learns
    the handle reports, on its own thread, in order.
*/
class ClientSession : public QThread, private ConnectionSink
{
    Q_OBJECT
public:
    // With tls, the connection is adopted into a QSslSocket, unencrypted until a preamble
    // step starts the handshake.
    ClientSession(int socketDescriptor, QObject *parent, bool tls = false);
    // A handle for a worker on an I/O thread, with the worker's descriptor and a serial that
    // tells it from another client's on the same descriptor (the worker's thread closes
    // descriptors, which are reused, on its own). Not ready until the worker's preamble is
    // done.
    ClientSession(std::shared_ptr<SessionLink> link, int socketDescriptor, int serial,
                  QObject *parent, bool tls);
    ~ClientSession() override;

    // A handle: the session's connection is on an I/O thread.
    bool isHandle() const { return !m_connection; }
    // For a handle: takes the events its worker sent, in order.
    void takeLinkEvents();
    // Without I/O threads: the connection.
    Connection *connection() { return m_connection.get(); }

    void write(const QByteArray &data);
    // Bytes written and not yet handed on to the system; a handle counts what it queued for
    // its worker and the worker has neither handed on nor dropped.
    qint64 bytesToWrite() const;
    void emitSocketDisconnected();

    // The client key: the address text, a hyphen and the port in decimal, built in one
    // step so that nothing in the address text (a scope id may hold "%1") is substituted.
    static QString keyFor(const QString &address, quint16 port);

    // False if the socket refused the descriptor; the server then frees the session.
    bool isAdopted() const { return m_adopted; }
    QString adoptionError() const { return m_socket->errorString(); }
    // Open a DeletionHold::Frame on it while using the session across a host report.
    DeletionHold &deletionHold()
    {
        return m_connection ? m_connection->deletionHold() : m_deletionHold;
    }

    // Identity, fixed when the connection is adopted and once its preamble has told who the
    // client is; empty (port 0) if adoption failed.
    const QString &peerName() const { return m_peerName; }
    const QString &peerAddress() const { return m_peerAddress; }
    quint16 peerPort() const { return m_peerPort; }
    const QString &key() const { return m_key; }
    int descriptor() const { return m_descriptor; }
    // 0 for a session that owns its connection.
    int serial() const { return m_serial; }
    bool isClosing() const { return m_closing; }
    const QTimer &closeTimer() const { return m_closeTimer; }

    // See Connection: the steps before the client is announced (the session's connection
    // takes ownership), the identity they learn, and the data path's switches.
    void addPreamble(SessionPreamble *step);
    void startPreamble(int timeoutMs);
    bool isReady() const { return m_ready; }
    // Closes a session that was never announced (its preamble has not ended, or the server
    // refuses it), quietly as a failed preamble, and deletes it later; its thread was never
    // started. Does nothing once it is closing.
    void discard();
    // Null for a handle.
    QTcpSocket *socket() { return m_socket; }
    void setPeer(const QString &address, quint16 port);
    bool hasClientCertificate() const { return m_hasClientCertificate; }
    const QString &clientCertificate() const { return m_clientCertificate; }

    // The first reason given wins: a drop reports its own before the socket reports the end.
    void setEndReason(ClientEndReason reason);
    ClientEndReason endReason() const;

    // What clientInfo() shows.
    void markAnnounced() { m_connectedAt = QDateTime::currentDateTimeUtc(); }
    const QDateTime &connectedAt() const { return m_connectedAt; }
    qint64 bytesReceived() const;
    // Bytes handed to the socket that it has passed on to the system.
    qint64 bytesSent() const;
    bool usesTls() const { return m_tls; }
    // The TLS version and cipher agreed ("TLSv1.3"), empty without TLS.
    const QString &tlsProtocol() const { return m_tlsProtocol; }
    const QString &tlsCipher() const { return m_tlsCipher; }
    // The connection's smoothed round-trip time as the system measures it, -1 if unknown.
    qint64 roundTripMicroseconds() const;

    // Where each received block (or message) goes first, before dataReceived(): the server
    // that announced the session. Null: only dataReceived().
    void setDelivery(std::function<void(const QByteArray &)> delivery);

    // Cuts what the client sends into messages from now on: each dataReceived() is one
    // whole message. The tag names the framing for the server (setFraming()'s generation).
    void setFraming(const MessageFraming &framing, int tag);
    // The framing messages to this client are sent with (mode "bytes" without one).
    const MessageFraming &framing() const;
    int framingTag() const { return m_framingTag; }
    qint64 messagesReceived() const;

    // While not receiving, nothing is read from the socket: the kernel's buffers fill and
    // TCP holds the client back; its end is still seen.
    void setReceiving(bool on);
    bool isReceiving() const { return m_receiving; }

    // Ends the connection in order (see Connection::finish()); aborts after timeoutMs.
    void finish(int timeoutMs);
    bool isFinishing() const { return m_finishing; }

    // bytesToWrite() after handing the system what it takes now without blocking.
    qint64 flushPending();
    // Milliseconds since the client last sent anything (or connected, or was resumed).
    qint64 silentMs() const;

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
    // A handle's: its worker could not adopt the descriptor; the handle then goes quietly.
    void adoptionFailed(QString error);
    // A handle's: more bytes wait for the client than the write limit allows (a session of
    // the server's own thread is asked instead, see ClientLimits::exceedsWriteLimit()).
    void writeLimitExceeded();

public slots:
    void readyRead();
    void disconnect();
    void slotErrorHandle(QAbstractSocket::SocketError err);
    void slotTimerClose();

private:
    Q_DISABLE_COPY(ClientSession)
    friend class tst_Teardown;

    // What the connection tells (without I/O threads).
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
    void hand(const QByteArray &data);
    void takeLinkEvent(SessionLink::Event &event);

    // Null for a handle.
    const std::unique_ptr<Connection> m_connection;
    QTcpSocket *const m_socket;
    // Set for a handle.
    const std::shared_ptr<SessionLink> m_link;
    const bool m_tls;
    const int m_descriptor;
    const int m_serial = 0;
    bool m_closing = false;
    QTimer m_closeTimer;
    QString m_peerName;
    QString m_peerAddress;
    quint16 m_peerPort = 0;
    QString m_key;
    // Set once disconnect() has reported this session to the server.
    bool m_disconnectReported = false;
    bool m_adopted = false;
    // A handle's: keeps it alive until the frames that use it have returned (a session with
    // a connection uses the connection's).
    DeletionHold m_deletionHold;
    bool m_ready = true;
    bool m_hasClientCertificate = false;
    QString m_clientCertificate;
    QString m_tlsProtocol;
    QString m_tlsCipher;
    // A handle's end reason (a connection keeps its own).
    ClientEndReason m_endReason = ClientEndReason::ClientClosed;
    bool m_endReasonSet = false;
    QDateTime m_connectedAt;
    qint64 m_bytesQueued = 0;
    std::function<void(const QByteArray &)> m_delivery;
    // A handle's framing (a connection's decoder holds its own).
    MessageFraming m_framing;
    int m_framingTag = 0;
    bool m_delivering = false;
    bool m_receiving = true;
    bool m_finishing = false;
    // A handle's: the worker's report of an unfinished message has been passed on, and the
    // worker's socket has reported the end.
    bool m_unfinishedReported = false;
    bool m_endedByWorker = false;
};

#endif // CLIENTSESSION_H
