/*
 * Tracks each connection through several indexes that have to change together. admit() numbers it
 * and files it as a preamble, announce() moves it to the key, descriptor and address indexes,
 * leave() takes it off the descriptor map, and forget() clears what remains.
 */
#include "server/clientregistry.h"

#include "session/client.h"

qint64 ClientRegistry::orderOf(const Client *client)
{
    // Descriptor 5 with serial 3 gives 5 * 2^32 + 3 = 21474836483. The unsigned cast keeps a
    // serial's sign bits out of the descriptor half.
    return (qint64(client->descriptor()) << 32) | quint32(client->serial());
}

Client *ClientRegistry::atDescriptor(int descriptor) const
{
    // Starts at serial 0 of the descriptor; the entry found may belong to a higher descriptor,
    // hence the check.
    const auto it = m_byDescriptor.lowerBound(qint64(descriptor) << 32);
    return it != m_byDescriptor.end() && it.value()->descriptor() == descriptor ? it.value()
                                                                                : nullptr;
}

void ClientRegistry::admit(Client *client)
{
    m_preambles.insert(client);
    m_numbers.insert(client, m_nextNumber++);
}

bool ClientRegistry::announce(Client *client)
{
    m_preambles.remove(client);
    // The losing client ends up in no index, so a later forget() returns false for it.
    if (m_byKey.contains(client->key())) {
        m_numbers.remove(client);
        return false;
    }
    m_byKey.insert(client->key(), client);
    m_byDescriptor.insert(orderOf(client), client);
    m_announced.insert(client);
    ++m_perAddress[client->peerAddress()];
    return true;
}

bool ClientRegistry::leave(const Client *client)
{
    // A descriptor number is reused as soon as it is closed: the entry may be another's.
    const auto it = m_byDescriptor.find(orderOf(client));
    if (it == m_byDescriptor.end() || it.value() != client)
        return false;
    m_byDescriptor.erase(it);
    return true;
}

bool ClientRegistry::forget(Client *client)
{
    m_preambles.remove(client);
    m_numbers.remove(client);
    leave(client);
    const auto it = m_byKey.find(client->key());
    // The key may be held by another client, whose entry must stay.
    if (it != m_byKey.end() && it.value() == client)
        m_byKey.erase(it);
    // Only announce() counts an address, so a preamble must return before the count is lowered.
    if (!m_announced.remove(client))
        return false;
    const auto from = m_perAddress.find(client->peerAddress());
    if (from != m_perAddress.end() && --from.value() == 0)
        m_perAddress.erase(from);
    return true;
}

bool ClientRegistry::isConnected(const ClientRef &client) const
{
    // The client is asked nothing until its number shows that it is still the one meant.
    const auto it = m_numbers.find(client.client);
    // After leave() the key still finds the client, but the descriptor lookup fails, so it is no
    // longer connected.
    return it != m_numbers.end() && it.value() == client.number
            && m_byKey.value(client.key) == client.client
            && m_byDescriptor.value(orderOf(client.client)) == client.client;
}

ClientRef ClientRegistry::refOf(Client *client) const
{
    // An unknown client gets number 0, which isConnected() never matches.
    return { client->key(), client, m_numbers.value(client) };
}

QStringList ClientRegistry::keys() const
{
    QStringList keys;
    keys.reserve(m_byDescriptor.size());
    for (const Client *client : m_byDescriptor)
        keys << client->key();
    return keys;
}

QVector<ClientRef> ClientRegistry::snapshot() const
{
    QVector<ClientRef> clients;
    clients.reserve(m_byDescriptor.size());
    for (Client *client : m_byDescriptor)
        clients.append(refOf(client));
    return clients;
}

qint64 ClientRegistry::bytesSent() const
{
    // Clients that have left drop out of the sum, so it can fall between calls.
    qint64 sent = 0;
    for (const Client *client : m_byDescriptor)
        sent += client->bytesSent();
    return sent;
}

qint64 ClientRegistry::bytesReceived() const
{
    qint64 received = 0;
    for (const Client *client : m_byDescriptor)
        received += client->bytesReceived();
    return received;
}

QVector<Client *> ClientRegistry::takePreambles()
{
    QVector<Client *> preambles(m_preambles.cbegin(), m_preambles.cend());
    for (const Client *client : std::as_const(preambles))
        m_numbers.remove(client);
    m_preambles.clear();
    return preambles;
}
