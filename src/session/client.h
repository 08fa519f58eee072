#ifndef CLIENT_H
#define CLIENT_H

// Internal to the library.

#include "base/posixsocket.h"

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QString>

enum class ClientEndReason : int;
class MessageFraming;

/*
    What the server, its registry and its limits use of one client, whichever thread its
    connection lives on: a ClientSession that owns its connection on the server's thread,
    or a RemoteClient whose connection lives on an I/O thread. Used on the server's thread
    only. A client reports to the server through ClientEvents; it is never deleted while
    the server's code that reached it through a report is still running.
*/
class Client
{
public:
    virtual ~Client() = default;

    // Identity, fixed when the connection is adopted and once its preamble has told who the
    // client is.
    virtual const QString &key() const = 0;
    virtual const QString &peerName() const = 0;
    virtual const QString &peerAddress() const = 0;
    virtual quint16 peerPort() const = 0;
    virtual int descriptor() const = 0;
    // Tells apart clients on one descriptor (an I/O thread closes descriptors, and so reuses
    // them, on its own); 0 for a client whose descriptor is the server thread's.
    virtual int serial() const = 0;
    virtual bool usesTls() const = 0;
    virtual bool hasClientCertificate() const = 0;
    virtual const QString &clientCertificate() const = 0;
    // The TLS version and cipher agreed ("TLSv1.3"), empty without TLS.
    virtual const QString &tlsProtocol() const = 0;
    virtual const QString &tlsCipher() const = 0;
    // The connection's smoothed round-trip time as the system measures it, -1 if unknown.
    virtual qint64 roundTripMicroseconds() const = 0;
    // Who connected, for a local client (unknown for a TCP one).
    virtual const PosixSocket::PeerCredentials &peerCredentials() const = 0;

    // False while the preamble runs; closing once its end has begun.
    virtual bool isReady() const = 0;
    virtual bool isClosing() const = 0;
    // The server announces it (connectedAt() from now), then has it start serving.
    virtual void markAnnounced() = 0;
    virtual QDateTime connectedAt() const = 0;
    virtual void startServing() = 0;

    // Writes go out in order; ignored once the client is finishing or closing.
    virtual void write(const QByteArray &data) = 0;
    // Bytes written and not yet handed on to the system, and the same after handing the
    // system what it takes now.
    virtual qint64 bytesToWrite() const = 0;
    virtual qint64 flushPending() = 0;
    // Whether the server judges the write limit after it writes; false where the connection
    // judges it itself, on the thread that holds the bytes.
    virtual bool judgedHere() const = 0;
    virtual qint64 bytesSent() const = 0;
    virtual qint64 bytesReceived() const = 0;
    virtual qint64 messagesReceived() const = 0;
    // Milliseconds since the client last sent anything (or connected, or was resumed); 0
    // while the read rate holds it back.
    virtual qint64 silentMs() const = 0;
    // Whether the read rate holds its bytes back now (on its connection's thread).
    virtual bool isRateLimited() const = 0;

    // Cuts what the client sends into messages from now on; the tag names the framing for
    // the server (its generation).
    virtual void setFraming(const MessageFraming &framing, int tag) = 0;
    virtual const MessageFraming &framing() const = 0;
    virtual int framingTag() const = 0;
    virtual void setReceiving(bool on) = 0;
    virtual bool isReceiving() const = 0;

    // The first reason given wins: a drop reports its own before the socket reports the end.
    virtual void setEndReason(ClientEndReason reason) = 0;
    virtual ClientEndReason endReason() const = 0;
    // Ends in order: what is pending is written, then the write side is shut; aborted after
    // timeoutMs.
    virtual void finish(int timeoutMs) = 0;
    virtual bool isFinishing() const = 0;
    // Ends now, reported as the socket's end would be (its "Disconnect" and the rest).
    virtual void endNow() = 0;
    // Closes one that was never announced, quietly.
    virtual void discard() = 0;
    // The server is going while the client is still in use below a host's receiver: the
    // client ends, and reports nothing more.
    virtual void detach() = 0;
};

#endif // CLIENT_H
