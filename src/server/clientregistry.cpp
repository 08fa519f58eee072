#include "server/clientregistry.h"

#include "server/acceptgate.h"
#include "session/clientsession.h"

qint64 ClientRegistry::orderOf(const ClientSession *session)
{
    return (qint64(session->descriptor()) << 32) | quint32(session->serial());
}

ClientSession *ClientRegistry::atDescriptor(int descriptor) const
{
    const auto it = m_byDescriptor.lowerBound(qint64(descriptor) << 32);
    return it != m_byDescriptor.end() && it.value()->descriptor() == descriptor ? it.value()
                                                                                : nullptr;
}

void ClientRegistry::admit(ClientSession *session)
{
    m_preambles.insert(session);
}

void ClientRegistry::publish()
{
    if (m_gate)
        m_gate->setRegistered(connectionCount());
}

bool ClientRegistry::announce(ClientSession *session)
{
    m_preambles.remove(session);
    if (m_byKey.contains(session->key())) {
        publish();
        return false;
    }
    m_byKey.insert(session->key(), session);
    m_byDescriptor.insert(orderOf(session), session);
    m_announced.insert(session);
    ++m_perAddress[session->peerAddress()];
    return true;
}

bool ClientRegistry::leave(const ClientSession *session)
{
    // A descriptor number is reused as soon as it is closed: the entry may be another's.
    const auto it = m_byDescriptor.find(orderOf(session));
    if (it == m_byDescriptor.end() || it.value() != session)
        return false;
    m_byDescriptor.erase(it);
    return true;
}

bool ClientRegistry::forget(ClientSession *session)
{
    const bool wasPreamble = m_preambles.remove(session);
    leave(session);
    const auto it = m_byKey.find(session->key());
    if (it != m_byKey.end() && it.value() == session)
        m_byKey.erase(it);
    if (!m_announced.remove(session)) {
        if (wasPreamble)
            publish();
        return false;
    }
    publish();
    const auto from = m_perAddress.find(session->peerAddress());
    if (from != m_perAddress.end() && --from.value() == 0)
        m_perAddress.erase(from);
    return true;
}

bool ClientRegistry::isConnected(const ClientRef &client) const
{
    const ClientSession *session = client.session.data();
    return session && m_byKey.value(client.key) == session
            && m_byDescriptor.value(orderOf(session)) == session;
}

QStringList ClientRegistry::keys() const
{
    QStringList keys;
    keys.reserve(m_byDescriptor.size());
    for (const ClientSession *session : m_byDescriptor)
        keys << session->key();
    return keys;
}

QVector<ClientRef> ClientRegistry::snapshot() const
{
    QVector<ClientRef> clients;
    clients.reserve(m_byDescriptor.size());
    for (ClientSession *session : m_byDescriptor)
        clients.append({ session->key(), session });
    return clients;
}

qint64 ClientRegistry::bytesSent() const
{
    qint64 sent = 0;
    for (const ClientSession *session : m_byDescriptor)
        sent += session->bytesSent();
    return sent;
}

qint64 ClientRegistry::bytesReceived() const
{
    qint64 received = 0;
    for (const ClientSession *session : m_byDescriptor)
        received += session->bytesReceived();
    return received;
}

QVector<ClientSession *> ClientRegistry::takePreambles()
{
    QVector<ClientSession *> sessions(m_preambles.cbegin(), m_preambles.cend());
    m_preambles.clear();
    publish();
    return sessions;
}
