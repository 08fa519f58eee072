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

#include "session/sessionlink.h"

#include <functional>
#include <memory>

class MessageDecoder;
class MessageFraming;
class SessionLink;
class SessionPreamble;
class TurnBudget;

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

    With I/O threads a client has two sessions joined by a SessionLink, and neither
    starts its QThread: the worker, made on an I/O thread with the socket (serveThrough()),
    and the handle on the server's thread (the link constructor), which has no socket and
    which the server uses as it uses a session of its own: what it is asked goes to the
    worker, and what the worker learns it reports, on its own thread, in order.
*/
class ClientSession : public QThread
{
    Q_OBJECT
public:
    // With tls, the connection is adopted into a QSslSocket, unencrypted until a preamble
    // step starts the handshake.
    // A worker (see serveThrough()) logs nothing itself: its handle does.
    ClientSession(int socketDescriptor, QObject *parent, bool tls = false, bool worker = false);
    // A handle for a worker on an I/O thread, with the worker's descriptor and a serial that
    // tells it from another client's on the same descriptor (the worker's thread closes
    // descriptors, which are reused, on its own). Not ready until the worker's preamble is
    // done.
    ClientSession(std::shared_ptr<SessionLink> link, int socketDescriptor, int serial,
                  QObject *parent, bool tls);
    ~ClientSession() override;

    // Makes this session (made on an I/O thread from a descriptor) the worker of the link:
    // what it learns goes to the handle, and it reads nothing after its preamble until the
    // handle gives it its framing (setFraming()). Call before startPreamble(). False when the
    // handle has already gone.
    bool serveThrough(std::shared_ptr<SessionLink> link);
    // A handle: the session's socket is on an I/O thread.
    bool isHandle() const { return m_link && !m_socket; }
    // For a handle: takes the events its worker sent, in order.
    void takeLinkEvents();
    // For a worker: stops reading while the handle has too much to take, and goes on.
    void setHeldBack(bool on);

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
    QString adoptionError() const { return m_socket->errorString(); }
    // Open a DeletionHold::Frame on it while using the session across a host report.
    DeletionHold &deletionHold() { return m_deletionHold; }

    // Identity, fixed when the connection is adopted; empty (port 0) if adoption failed.
    const QString &peerName() const { return m_peerName; }
    const QString &peerAddress() const { return m_peerAddress; }
    quint16 peerPort() const { return m_peerPort; }
    const QString &key() const { return m_key; }
    int descriptor() const { return m_descriptor; }
    // 0 for a session that owns its socket.
    int serial() const { return m_serial; }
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
    // Null for a handle.
    QTcpSocket *socket() { return m_socket; }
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
    qint64 bytesReceived() const;
    // Bytes handed to the socket that it has passed on to the system.
    qint64 bytesSent() const { return m_bytesQueued - bytesToWrite(); }
    bool usesTls() const { return m_tls; }
    // The TLS version and cipher agreed ("TLSv1.3"), empty without TLS.
    QString tlsProtocol() const;
    QString tlsCipher() const;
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

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    Q_DISABLE_COPY(ClientSession)
    // Whether the client has reset the connection, asked while the descriptor is still open.
    void notePeerReset();
    friend class tst_Teardown;

    void closeSession();
    // One turn of reading and delivering; the rest of what the client sent waits for a later
    // pass of the loop (queueTurn()) once the turn has had its share.
    void runTurn();
    QByteArray readChunk();
    // Hands on the decoder's whole messages; true when the turn has had its share first.
    bool takeMessages(TurnBudget &budget);
    // A worker's: the same, a batch at a time (what is left unfinished is said first).
    bool takeMessageBatches(TurnBudget &budget);
    void queueTurn();
    // Bytes of the message the client never finished, the whole ones after it dropped.
    qint64 unfinishedMessageBytes();
    void hand(const QByteArray &data);
    // A worker's: what the batch of sends wrote goes out, and the write limit is judged.
    void flushTurn();
    void checkWhilePaused();
    void runPreamble();
    void failPreamble(const QString &reason);
    void failPreambleOnClose();
    void shutdownWriteWhenFlushed();
    bool mayRead() const { return m_receiving && !m_heldBack && !m_awaitingStart; }
    void applyReading();
    // A worker's end: deferred while the bytes before it wait, passed on once they are gone.
    bool deferEnd();
    // Hands on what the socket still holds; false when the end has to wait (or came already).
    bool handOnBeforeEnd();
    void endDeferred();
    void endWorker();
    void takeLinkEvent(SessionLink::Event &event);
    // A worker's: what the link's figures show, after a write or a read.
    void publishWritten();
    void checkWriteLimit();
    void setIdentityOnLink();
    // A worker's: its preamble is done; the handle learns who the client is.
    void tellHandleReady();

    // A QTcpSocket, or in TLS mode a QSslSocket; m_socket is the one made. Null for a handle.
    const std::unique_ptr<QTcpSocket> m_ownedSocket;
    QTcpSocket *const m_socket;
    // Set for a handle and for a worker.
    std::shared_ptr<SessionLink> m_link;
    const bool m_tls;
    int m_descriptor;
    int m_serial = 0;
    // A worker's: how often its connection's end was reported (the socket may report it
    // again as it is aborted); the handle logs as often.
    int m_disconnectRuns = 0;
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
    // Made when first needed: most sessions never use them.
    std::unique_ptr<QTimer> m_preambleTimer;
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
    // Whole messages wait in the decoder (a turn ended, or the client is paused or held
    // back); a turn is to come on a later pass of the loop.
    bool m_backlog = false;
    bool m_turnQueued = false;
    // Set by emitSocketDisconnected(): the server ends the client, nothing waits for it.
    bool m_endGiven = false;
    // The socket's read buffer while reading (0: as much as Qt reads).
    qint64 m_readBufferSize = 0;
    bool m_receiving = true;
    std::unique_ptr<QTimer> m_pausedTimer;
    // Set by finish(); the write side is shut once the pending bytes are written.
    bool m_finishing = false;
    bool m_writeShut = false;
    std::unique_ptr<QTimer> m_finishTimer;
    // A worker's: reading held back for the handle, and until the handle has announced it.
    bool m_heldBack = false;
    bool m_awaitingStart = false;
    // The socket ended while what came before could not be handed on yet (see deferEnd()).
    bool m_endDeferred = false;
    bool m_writeLimitReported = false;
    // A worker's: a flush at the end of the current batch of sends is queued.
    bool m_flushQueued = false;
    // The socket error that ended a worker's connection, for the handle's log line.
    int m_socketError = -1;
    // A handle's: the worker's report of an unfinished message has been passed on, and what
    // the worker found out at the end of its preamble.
    bool m_unfinishedReported = false;
    bool m_endedByWorker = false;
    QString m_tlsProtocol;
    QString m_tlsCipher;
};

#endif // CLIENTSESSION_H
