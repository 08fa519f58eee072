#ifndef CONNECTIONSINK_H
#define CONNECTIONSINK_H

// Internal to the library.

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtNetwork/QAbstractSocket>

#include <QtCore/QtGlobal>

enum class ClientEndReason : int;

/*
    What a Connection tells the one that serves it: a session on the host's thread, or the
    worker end of a link on an I/O thread. Each call is made on the connection's thread, and
    the connection may have been closed (never deleted) by the time it returns: it looks
    again before it goes on.
*/
class ConnectionSink
{
public:
    virtual ~ConnectionSink();

    // The preamble is done (at once when there is none): who the client is is known.
    virtual void connectionReady() = 0;
    // The preamble failed, ran out of time or met the peer's close; the connection is
    // closed already.
    virtual void connectionPreambleFailed(const QString &reason) = 0;
    // A block as read (no framing), or one whole message.
    virtual void connectionReceived(const QByteArray &data) = 0;
    // The client's bytes broke the framing; nothing more is delivered.
    virtual void connectionFault(ClientEndReason reason) = 0;
    // The socket reported the end, once the preamble is done: each time it does (an abort
    // may report it again). Connection::deferEnd() says whether the bytes before it still
    // wait; connectionEndDue() follows once they are gone.
    virtual void connectionDisconnected() = 0;
    virtual void connectionEndDue() = 0;
    // A socket error after the preamble (the end reason is set already).
    virtual void connectionError(QAbstractSocket::SocketError error) = 0;
    // The connection's own deadline to close has come (see Connection::finish()).
    virtual void connectionCloseDue() = 0;
    // The descriptor is about to be closed: nothing may ask it anything any more.
    virtual void connectionClosingDescriptor() { }
    // How many bytes may still be read ahead of the one who takes them, -1 for no bound;
    // each message handed on counts kMessageCost beside its bytes (the event that carries
    // it, the array's header and the allocator's share), so that a flood of empty messages
    // is bounded as a flood of bytes is.
    virtual qint64 readRoom() const { return -1; }
    static constexpr qint64 kMessageCost = 128;
    // How many whole messages it takes at a time. One who reads the figures from another
    // thread takes them in batches: the unfinished rest is said before a batch is handed on.
    // One at a time keeps each message's memory reused for the next.
    virtual size_t messageBatch() const { return 1; }
};

#endif // CONNECTIONSINK_H
