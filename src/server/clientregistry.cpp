#include "server/clientregistry.h"

#include "session/clientsession.h"

void ClientRegistry::admit(ClientSession *session)
{
    m_preambles.insert(session);
}

bool ClientRegistry::announce(ClientSession *session)
{
    m_preambles.remove(session);
    if (m_byKey.contains(session->key()))
        return false;
    m_byKey.insert(session->key(), session);
    m_byDescriptor.insert(session->descriptor(), session);
    m_announced.insert(session);
    return true;
}

void ClientRegistry::leave(const ClientSession *session)
{
    // A descriptor number is reused as soon as it is closed: the entry may be another's.
    const auto it = m_byDescriptor.find(session->descriptor());
    if (it != m_byDescriptor.end() && it.value() == session)
        m_byDescriptor.erase(it);
}

bool ClientRegistry::forget(ClientSession *session)
{
    m_preambles.remove(session);
    leave(session);
    const auto it = m_byKey.find(session->key());
    if (it != m_byKey.end() && it.value() == session)
        m_byKey.erase(it);
    return m_announced.remove(session);
}

bool ClientRegistry::isConnected(const ClientRef &client) const
{
    const ClientSession *session = client.session.data();
    return session && m_byKey.value(client.key) == session
            && m_byDescriptor.value(session->descriptor()) == session;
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
        clients.append({session->key(), session});
    return clients;
}

QVector<ClientSession *> ClientRegistry::takePreambles()
{
    QVector<ClientSession *> sessions(m_preambles.cbegin(), m_preambles.cend());
    m_preambles.clear();
    return sessions;
}
