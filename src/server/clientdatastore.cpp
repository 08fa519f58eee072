/*
 * Resolves a key to the registry's number for a client and keeps one value under that number.
 * Reads and writes both go through numberOf(), which asks the registry first and then the stack
 * that beginGone() and endGone() maintain.
 */
#include "server/clientdatastore.h"

#include "server/clientregistry.h"

bool ClientDataStore::set(const ClientRegistry &registry, const QString &key, const QVariant &data)
{
    const quint64 number = numberOf(registry, key);
    if (number == 0)
        return false;
    if (data.isValid())
        m_data.insert(number, data);
    else
        m_data.remove(number);
    return true;
}

QVariant ClientDataStore::value(const ClientRegistry &registry, const QString &key) const
{
    const quint64 number = numberOf(registry, key);
    return number == 0 ? QVariant() : m_data.value(number);
}

void ClientDataStore::beginGone(const QString &key, quint64 number)
{
    m_gone.append({ key, number });
}

void ClientDataStore::endGone(quint64 number)
{
    m_data.remove(number);
    for (int i = m_gone.size() - 1; i >= 0; --i) {
        if (m_gone.at(i).second == number) {
            m_gone.remove(i);
            break;
        }
    }
}

quint64 ClientDataStore::numberOf(const ClientRegistry &registry, const QString &key) const
{
    // A client connected under the key is the one it names, even inside the report of an
    // earlier one's end.
    if (Client *client = registry.find(key))
        return registry.refOf(client).number;
    // Searched from the innermost report outwards: with two ends under one key being reported, the
    // later one answers.
    for (int i = m_gone.size() - 1; i >= 0; --i) {
        if (m_gone.at(i).first == key)
            return m_gone.at(i).second;
    }
    // The registry numbers clients from 1, so 0 is free to mean none.
    return 0;
}
