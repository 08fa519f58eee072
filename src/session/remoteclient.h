#ifndef REMOTECLIENT_H
#define REMOTECLIENT_H

// Internal to the library.

#include "session/client.h"
#include "session/messageframing.h"
#include "session/sessionlink.h"

#include <memory>

class ClientEvents;

/*
    A client whose connection lives on an I/O thread (with a LinkWorker there), as the
    server's thread knows it: its identity, its framing settings and the figures the
    connection publishes. What the server asks goes to the worker through the link, in
    order; what the worker learns comes back as the link's events, which this client takes
    in bounded turns and reports to the server. No QObject and no decoder: a plain object
    that the server owns and frees once it has ended (ClientEvents::clientReleased()).
*/
class RemoteClient final : public Client, public std::enable_shared_from_this<RemoteClient>
{
public:
    // The worker's descriptor, and the serial that tells it from another client's on the
    // same descriptor. Not ready until the worker's preamble is done.
    RemoteClient(std::shared_ptr<SessionLink> link, int descriptor, int serial, bool tls,
                 ClientEvents *events);
    ~RemoteClient() override;
    Q_DISABLE_COPY(RemoteClient)

    // Takes the events the worker sent, in order, a turn at a time.
    void takeLinkEvents();

    const QString &key() const override { return m_key; }
    const PosixSocket::PeerCredentials &peerCredentials() const override
    {
        return m_identity.credentials;
    }
    const QString &peerName() const override { return m_identity.peerName; }
    const QString &peerAddress() const override { return m_identity.address; }
    quint16 peerPort() const override { return m_identity.port; }
    int descriptor() const override { return m_descriptor; }
    int serial() const override { return m_serial; }
    bool usesTls() const override { return m_tls; }
    bool hasClientCertificate() const override { return m_identity.hasClientCertificate; }
    const QString &clientCertificate() const override { return m_identity.clientCertificate; }
    const QString &tlsProtocol() const override { return m_identity.tlsProtocol; }
    const QString &tlsCipher() const override { return m_identity.tlsCipher; }
    qint64 roundTripMicroseconds() const override;

    bool isReady() const override { return m_ready; }
    bool isClosing() const override { return m_closing; }
    void markAnnounced() override;
    // The worker reads once it has its framing.
    void startServing() override { }
    QDateTime connectedAt() const override
    {
        return QDateTime::fromMSecsSinceEpoch(m_connectedAtMs, Qt::UTC);
    }

    void write(const QByteArray &data) override;
    qint64 bytesToWrite() const override;
    qint64 flushPending() override { return bytesToWrite(); }
    bool judgedHere() const override { return false; }
    qint64 bytesSent() const override { return m_bytesQueued - bytesToWrite(); }
    qint64 bytesReceived() const override;
    qint64 messagesReceived() const override;
    qint64 silentMs() const override;
    bool isRateLimited() const override;

    void setFraming(const MessageFraming &framing, int tag) override;
    const MessageFraming &framing() const override { return m_framing; }
    int framingTag() const override { return m_framingTag; }
    void setReceiving(bool on) override;
    bool isReceiving() const override { return m_receiving; }

    void setEndReason(ClientEndReason reason) override;
    ClientEndReason endReason() const override { return m_endReason; }
    void finish(int timeoutMs) override;
    bool isFinishing() const override { return m_finishing; }
    void endNow() override;
    void discard() override;
    void detach() override;

private:
    void takeLinkEvent(SessionLink::Event &event);
    // Reports the end once: the unfinished message, then the two steps of its end.
    void reportEnd();
    // Ends the worker too, and lets the server free this client.
    void close();
    void release();

    const std::shared_ptr<SessionLink> m_link;
    ClientEvents *m_events;
    const int m_descriptor;
    const int m_serial;
    const bool m_tls;
    SessionLink::Identity m_identity;
    QString m_key;
    // In ms since the epoch: a QDateTime of its own would cost an allocation per client.
    qint64 m_connectedAtMs = 0;
    MessageFraming m_framing;
    int m_framingTag = 0;
    qint64 m_bytesQueued = 0;
    ClientEndReason m_endReason;
    bool m_endReasonSet = false;
    bool m_ready = false;
    bool m_closing = false;
    bool m_released = false;
    bool m_receiving = true;
    bool m_finishing = false;
    // Inside the report of a block or message: the next waits until it returns.
    bool m_delivering = false;
    bool m_endReported = false;
    // The worker's report of an unfinished message has been passed on, and the worker's
    // socket has reported the end.
    bool m_unfinishedReported = false;
    bool m_endedByWorker = false;
};

#endif // REMOTECLIENT_H
