#ifndef CLIENTREGISTRY_H
#define CLIENTREGISTRY_H

// Internal to the library.

#include <QtCore/QHash>
#include <QtCore/QMap>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVector>

class Client;

// A client as a loop over clients remembers it: its key, the client and the registry's
// number for it, never given twice. After any report to the host the client is found again
// through all three (ClientRegistry::isConnected()), so a client that left, or another that
// came under the same key or at the same address, is never mistaken for it.
struct ClientRef
{
    QString key;
    Client *client = nullptr;
    quint64 number = 0;
};

/*
    Who is connected to one server: the connections still in their preamble, the announced
    clients by descriptor and by key (one client per key), and which of them still owe the
    host their "Disconnect" map. Everything else asks here. Owns no client. Used on the server's
   thread only.

    A client's end comes in two reports: leave() when its socket reports the end (it no
    longer counts as connected: clientCount, keys, broadcasts, limits), then forget() when
    its "Disconnect" is due.
*/
class ClientRegistry
{
public:
    // A connection just accepted: until it is announced or forgotten it counts against the
    // client limit, but is no client yet.
    void admit(Client *client);
    // Makes a connection whose preamble is done a client under its key; false, leaving it
    // out, when another client has that key.
    bool announce(Client *client);
    // The client's socket has reported its end; false when it had already.
    bool leave(const Client *client);
    // Forgets the connection wherever it stands; true when it was an announced client whose
    // "Disconnect" had not been reported yet.
    bool forget(Client *client);

    // The client announced under the key, until its "Disconnect".
    Client *find(const QString &key) const { return m_byKey.value(key); }
    // The connected client on the descriptor.
    Client *atDescriptor(int descriptor) const;
    // Whether the client is still connected as it was when the reference was taken.
    bool isConnected(const ClientRef &client) const;
    // A reference to a client admitted and not forgotten.
    ClientRef refOf(Client *client) const;

    // The connected clients.
    int clientCount() const { return m_byDescriptor.size(); }
    // The announced clients from the address whose "Disconnect" is still owed.
    int clientsFrom(const QString &address) const { return m_perAddress.value(address); }
    // Every connection that counts against the client limit: the announced clients whose
    // "Disconnect" is still owed and the connections in their preamble.
    int connectionCount() const { return m_announced.size() + m_preambles.size(); }
    // The connected clients' keys, in ascending descriptor order.
    QStringList keys() const;
    // The connected clients, in ascending descriptor order: what every loop over clients
    // walks, since each report to the host inside the loop may change the registry.
    QVector<ClientRef> snapshot() const;
    // What the connected clients' sockets have passed on to the system, and what they have
    // read, in all.
    qint64 bytesSent() const;
    qint64 bytesReceived() const;
    // Takes every connection still in its preamble out of the registry.
    QVector<Client *> takePreambles();

    // Drops each client of the list that is still connected, in order, with drop(client);
    // stops as soon as drop() returns false (the server is gone, or the caller is done).
    template<typename Drop>
    bool dropEach(const QVector<ClientRef> &clients, Drop &&drop) const
    {
        for (const ClientRef &client : clients) {
            if (isConnected(client) && !drop(client.client))
                return false;
        }
        return true;
    }

private:
    // Ordered by descriptor, then by the client's serial: an I/O thread may close and reuse
    // a descriptor before the server has seen that client go.
    static qint64 orderOf(const Client *client);
    QMap<qint64, Client *> m_byDescriptor;
    QHash<QString, Client *> m_byKey;
    QSet<const Client *> m_announced;
    QSet<Client *> m_preambles;
    // Every client admitted and not forgotten, with its number.
    QHash<const Client *, quint64> m_numbers;
    quint64 m_nextNumber = 1;
    QHash<QString, int> m_perAddress;
};

#endif // CLIENTREGISTRY_H
