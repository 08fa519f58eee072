#include "server/clientlimits.h"

#include "session/client.h"

#include <utility>

ClientLimits::ClientLimits(QObject *parent) : QObject(parent)
{
    connect(&m_idleTimer, &QTimer::timeout, this, &ClientLimits::idleCheckDue);
}

void ClientLimits::setMaxClients(int count)
{
    m_maxClients = qMax(count, 0);
}

void ClientLimits::setWriteLimit(qint64 bytes)
{
    m_writeLimit = qMax<qint64>(bytes, 0);
    m_sharedWriteLimit->store(m_writeLimit, std::memory_order_relaxed);
}

void ClientLimits::setIdleTimeout(int ms)
{
    m_idleTimeout = qMax(ms, 0);
    if (m_idleTimeout == 0) {
        m_idleTimer.stop();
        return;
    }
    m_idleTimer.start(qBound(10, m_idleTimeout / 4, 1000));
}

ClientLimits::Admission ClientLimits::admit(int connected)
{
    if (m_maxClients == 0 || connected < m_maxClients) {
        m_refusing = false;
        return Admission::Admit;
    }
    return std::exchange(m_refusing, true) ? Admission::Refuse : Admission::RefuseAndWarn;
}

void ClientLimits::setMaxClientsPerAddress(int count)
{
    m_maxPerAddress = qMax(count, 0);
}

ClientLimits::Admission ClientLimits::admitFrom(const QString &address, int fromThere)
{
    if (m_maxPerAddress == 0 || fromThere < m_maxPerAddress) {
        m_refusingAddresses.remove(address);
        return Admission::Admit;
    }
    if (m_refusingAddresses.contains(address))
        return Admission::Refuse;
    m_refusingAddresses.insert(address);
    return Admission::RefuseAndWarn;
}

bool ClientLimits::exceedsWriteLimit(Client *client) const
{
    // Qt writes on the next pass of the event loop, so one block larger than the limit
    // would count against a client that reads well: hand it to the system first. Only
    // then, so that writes to clients under the limit are still coalesced.
    // The flush may report a reset to the host, whose receiver may delete the library
    // object and these limits with it: nothing of this object is read after it.
    // A client whose connection judges it on its own thread, where the bytes are, is not
    // asked here.
    if (!client->judgedHere())
        return false;
    const qint64 limit = m_writeLimit;
    return limit > 0 && client->bytesToWrite() > limit && client->flushPending() > limit;
}
