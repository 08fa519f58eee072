#ifndef CONNECTION_H
#define CONNECTION_H

// Internal to the library.

#include "base/posixsocket.h"
#include "base/ratebucket.h"
#include "session/connectionfigures.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QTimer>
#include <QtNetwork/QTcpSocket>

#include <atomic>
#include <memory>
#include <vector>

class ConnectionSink;
class DeletionHold;
class MessageDecoder;
class MessageFraming;
class SessionPreamble;
class TurnBudget;

// Why a client's connection ended, as the connection or the server that ended it knows.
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
    One client's stream: the adopted socket, the preamble (PROXY, TLS), reading in bounded
    turns and decoding, writing, pause and backpressure, the end and its reason. It lives on
    the thread it was made on and tells its ConnectionSink what happens; it knows nothing of
    the server, the registry or the host. Owned by its sink's side; it never deletes itself.
*/
class Connection : public QObject
{
    Q_OBJECT
public:
    // With tls, the connection is adopted into a QSslSocket, unencrypted until a preamble
    // step starts the handshake. Figures shared with another thread may be passed in. Where
    // host code may run inside the sink's reports (and with it a nested event loop), the
    // hold keeps the connection and the sink's objects alive until they have returned.
    Connection(int socketDescriptor, ConnectionSink *sink, bool tls,
               std::shared_ptr<ConnectionFigures> figures = nullptr, DeletionHold *hold = nullptr,
               QObject *parent = nullptr);
    ~Connection() override;
    Q_DISABLE_COPY(Connection)

    // False if the socket refused the descriptor (it is closed then).
    bool isAdopted() const { return m_adopted; }
    QString adoptionError() const { return m_socket->errorString(); }
    QTcpSocket *socket() { return m_socket; }
    const QTcpSocket *socket() const { return m_socket; }
    bool usesTls() const { return m_tls; }
    int descriptor() const { return m_descriptor; }

    // Identity, fixed when the connection is adopted, and the real peer once a preamble
    // step has learnt it (the key follows).
    const QString &peerName() const { return m_peerName; }
    const QString &peerAddress() const { return m_peerAddress; }
    quint16 peerPort() const { return m_peerPort; }
    QString key() const { return m_key.isEmpty() ? keyFor(m_peerAddress, m_peerPort) : m_key; }
    void setPeer(const QString &address, quint16 port);
    // A local (Unix-domain) client: no address and port name it, so its key is given, its
    // address is the listener's, and the system tells who connected.
    void setLocalPeer(const QString &key, const QString &address);
    const PosixSocket::PeerCredentials &peerCredentials() const { return m_credentials; }
    // The client key: the address text, a hyphen and the port in decimal, built in one
    // step so that nothing in the address text (a scope id may hold "%1") is substituted.
    static QString keyFor(const QString &address, quint16 port);
    void setClientCertificate(const QString &subject);
    bool hasClientCertificate() const { return m_hasClientCertificate; }
    const QString &clientCertificate() const { return m_clientCertificate; }
    // The TLS version and cipher agreed ("TLSv1.3"), empty without TLS.
    QString tlsProtocol() const;
    QString tlsCipher() const;
    qint64 roundTripMicroseconds() const;

    // Steps run in the order added, before the data path is live; the connection owns them.
    void addPreamble(SessionPreamble *step);
    // Runs the steps, each within its own timeout or else timeoutMs, then tells the sink it
    // is ready (at once, before this returns, when there are none); the bytes that followed
    // the preamble are read right after. A step that fails ends in
    // connectionPreambleFailed() with the connection closed.
    void startPreamble(int timeoutMs);
    bool isReady() const { return m_ready; }
    // Reads nothing after the preamble until start(): its sink is not ready to take bytes.
    void holdUntilStarted() { m_awaitingStart = true; }
    void start();

    // Cuts what the client sends into messages from now on.
    void setFraming(const MessageFraming &framing);
    const MessageFraming &framing() const;
    bool hasFraming() const { return bool(m_decoder); }

    void write(const QByteArray &data);
    // Bytes written and not yet handed on to the system (in TLS mode both those still to be
    // encrypted and the encrypted ones, which QSslSocket counts apart).
    qint64 bytesToWrite() const;
    // bytesToWrite() after handing the system what it takes now without blocking.
    qint64 flushPending();
    qint64 bytesSent() const { return m_bytesQueued - bytesToWrite(); }
    // Flushes, and judges the limit once: true the first time more than writeLimit bytes are
    // still pending; what is written after that is dropped (and counted in the figures).
    bool flushAndJudge(qint64 writeLimit);

    // The host's pause: nothing is read, the kernel's buffers fill and TCP holds the client
    // back; its end is still seen (by polling).
    void setReceiving(bool on);
    bool isReceiving() const { return m_receiving; }
    // Held back for the one who takes the bytes: they and the end wait until released.
    void setHeldBack(bool on);
    bool isHeldBack() const { return m_heldBack; }
    qint64 readBufferSize() const { return m_socket->readBufferSize(); }
    // The chunk Qt reads into its own buffer at a time (0: as much as it reads).
    void setReadChunk(qint64 bytes);
    // Bytes per second read from the client at most (0: no bound), with a burst of one
    // second's worth; read at each turn, so that a change reaches a connected client.
    void setReadRateLimit(std::shared_ptr<const std::atomic<qint64>> limit);
    // Whether the rate holds its bytes back now.
    bool isRateLimited() const { return m_rateHeld; }

    // Ends in order: the pending bytes are written, then the write side is shut (in TLS mode
    // with the close notice); what the client still sends is read until it closes. After
    // timeoutMs the sink hears connectionCloseDue(). Writes are ignored from now on.
    void finish(int timeoutMs);
    bool isFinishing() const { return m_finishing; }
    // Ends now, reported as the socket's end: the sink's connectionDisconnected() runs before
    // this returns, and nothing waits for the messages still to be delivered.
    void endNow();
    // Aborts the socket (which reports its end to the sink once more); once only.
    void close();
    // Closes one whose preamble has not ended, quietly.
    void discard();
    bool isClosing() const { return m_closing; }

    // The first reason given wins: a drop reports its own before the socket reports the end.
    void setEndReason(ClientEndReason reason);
    ClientEndReason endReason() const { return m_endReason; }
    // Whether the end has to wait for what came before it (see ConnectionSink).
    bool deferEnd();
    // Hands on what the socket still holds; false when the end has to wait.
    bool handOnBeforeEnd();
    // Whether the end was given (endNow()) rather than met.
    bool isEndGiven() const { return m_endGiven; }
    bool isDelivering() const { return m_delivering; }
    // Bytes of the message the client never finished; the whole ones after it are dropped.
    qint64 unfinishedMessageBytes();

    const ConnectionFigures &figures() const { return *m_figures; }
    qint64 silentMs() const { return m_figures->silentMs(); }

    // The socket has bytes: a turn of reading and delivering, unless one runs or is to come.
    void readyRead();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void socketDisconnected();
    void socketError(QAbstractSocket::SocketError error);
    // Whether the client has reset the connection, asked while the descriptor is still open.
    void notePeerReset();
    // One turn of reading and delivering; the rest waits for a later pass of the loop.
    void runTurn();
    // No more than allowance bytes (-1: no bound of the rate's).
    QByteArray readChunk(qint64 allowance);
    // What the rate lets the next read take (-1: no bound); 0 holds reading back until
    // enough tokens are back.
    qint64 rateAllowance();
    void resumeAfterRate();
    // The socket's read buffer while reading: the chunk, bounded under a rate so that Qt
    // does not read ahead of it into its own buffer.
    qint64 readBufferBound() const;
    // Hands on whole messages; true when the turn has had its share first.
    bool takeMessages(TurnBudget &budget);
    void queueTurn();
    void checkWhilePaused();
    void runPreamble();
    void failPreamble(const QString &reason);
    void failPreambleOnClose();
    void shutdownWriteWhenFlushed();
    bool mayRead() const { return m_receiving && !m_heldBack && !m_awaitingStart && !m_rateHeld; }
    void applyReading();
    void endDeferred();

    ConnectionSink *const m_sink;
    const std::unique_ptr<QTcpSocket> m_ownedSocket;
    QTcpSocket *const m_socket;
    const std::shared_ptr<ConnectionFigures> m_figures;
    const bool m_tls;
    const int m_descriptor;
    bool m_adopted = false;
    bool m_closing = false;
    QString m_peerName;
    QString m_peerAddress;
    quint16 m_peerPort = 0;
    // Set for a local client only.
    QString m_key;
    PosixSocket::PeerCredentials m_credentials;
    // Keeps the connection, and the socket whose signal may still be running, alive until
    // the frames that use it have returned; null where no host code runs.
    DeletionHold *const m_deletionHold;
    QList<SessionPreamble *> m_preamble;
    int m_preambleStep = 0;
    bool m_ready = true;
    int m_preambleTimeoutMs = 0;
    // Made when first needed: most connections never use them.
    std::unique_ptr<QTimer> m_preambleTimer;
    std::unique_ptr<QTimer> m_pausedTimer;
    std::unique_ptr<QTimer> m_finishTimer;
    std::unique_ptr<QTimer> m_rateTimer;
    bool m_hasClientCertificate = false;
    QString m_clientCertificate;
    ClientEndReason m_endReason = ClientEndReason::ClientClosed;
    bool m_endReasonSet = false;
    // Whether the connection had been reset when the socket last went to read from it.
    bool m_peerReset = false;
    qint64 m_bytesReceived = 0;
    qint64 m_bytesQueued = 0;
    qint64 m_messagesReceived = 0;
    std::unique_ptr<MessageDecoder> m_decoder;
    // Whole messages taken out of the decoder, from m_batchNext on not handed on yet.
    std::vector<QByteArray> m_batch;
    size_t m_batchNext = 0;
    bool m_delivering = false;
    // Whole messages wait (a turn ended, or the client is paused or held back); a turn is to
    // come on a later pass of the loop.
    bool m_backlog = false;
    bool m_turnQueued = false;
    // Set by endNow(): nothing waits for the messages still to be delivered.
    bool m_endGiven = false;
    // The socket's read buffer while reading (0: as much as Qt reads).
    qint64 m_readBufferSize = 0;
    bool m_receiving = true;
    bool m_heldBack = false;
    bool m_awaitingStart = false;
    // The read rate limit (null: none, as most servers have) and its bucket; held while the
    // bucket is empty, until m_rateTimer.
    std::shared_ptr<const std::atomic<qint64>> m_rateLimit;
    RateBucket m_rateBucket;
    bool m_rateHeld = false;
    // Set by finish(); the write side is shut once the pending bytes are written.
    bool m_finishing = false;
    bool m_writeShut = false;
    // The socket ended while what came before could not be handed on yet (see deferEnd()).
    bool m_endDeferred = false;
    // Past the write limit's verdict: writes are dropped.
    bool m_writesDropped = false;
};

#endif // CONNECTION_H
