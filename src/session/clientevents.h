#ifndef CLIENTEVENTS_H
#define CLIENTEVENTS_H

// Internal to the library.

#include <QtCore/QByteArray>
#include <QtCore/QString>

class Client;
enum class ClientEndReason : int;

/*
    What a client tells the server, on the server's thread, in the order it happens. The
    client may be ended by the time a call returns (never deleted): the caller looks again.
*/
class ClientEvents
{
public:
    virtual ~ClientEvents() = default;

    // The preamble is done: the client may be announced.
    virtual void clientReady(Client *client) = 0;
    // Never announced: its preamble failed, or its descriptor could not be adopted.
    virtual void clientPreambleFailed(Client *client, const QString &reason) = 0;
    virtual void clientAdoptionFailed(Client *client, const QString &error) = 0;
    // A block, or a whole message.
    virtual void clientReceived(Client *client, const QByteArray &data) = 0;
    // Its bytes broke the framing, or its connection holds more than the write limit.
    virtual void clientFault(Client *client, ClientEndReason reason) = 0;
    // It is gone with that many bytes of a message it never finished.
    virtual void clientIncompleteMessage(Client *client, qint64 bytes) = 0;
    // Its end, in two steps: it no longer counts as connected, then its "Disconnect" is due.
    virtual void clientLeft(Client *client) = 0;
    virtual void clientGone(Client *client) = 0;
    // It has ended and is freed once the server's code that reached it has returned.
    virtual void clientReleased(Client *client) = 0;
};

#endif // CLIENTEVENTS_H
