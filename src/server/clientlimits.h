#ifndef CLIENTLIMITS_H
#define CLIENTLIMITS_H

// Internal to the library.

#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QTimer>

#include <atomic>
#include <memory>

class Client;

/*
    The limits a server holds its clients to, each off at 0 (or false): how many may be
    connected, how many bytes may wait unwritten for one, how long one may stay silent, and
    TCP keepalive on their sockets. The server asks at the points where each applies and does
    the dropping itself; this says when. Lives on the server's thread.
*/
class ClientLimits : public QObject
{
    Q_OBJECT
public:
    enum class Admission { Admit, Refuse, RefuseAndWarn };

    explicit ClientLimits(QObject *parent = nullptr);

    int maxClients() const { return m_maxClients; }
    void setMaxClients(int count);
    qint64 writeLimit() const { return m_writeLimit; }
    bool hasWriteLimit() const { return m_writeLimit > 0; }
    void setWriteLimit(qint64 bytes);
    // The same, for the workers on I/O threads.
    std::shared_ptr<const std::atomic<qint64>> sharedWriteLimit() const
    {
        return m_sharedWriteLimit;
    }
    int idleTimeout() const { return m_idleTimeout; }
    void setIdleTimeout(int ms);
    int maxClientsPerAddress() const { return m_maxPerAddress; }
    void setMaxClientsPerAddress(int count);
    bool keepAlive() const { return m_keepAlive; }
    void setKeepAlive(bool on) { m_keepAlive = on; }

    // Whether a new connection may join the clients already connected. Only the first
    // refusal of a run (one that ends with the next admission) asks for a warning.
    Admission admit(int connected);
    // The same for a client from an address that already has that many; runs of refusals
    // are counted per address.
    Admission admitFrom(const QString &address, int fromThere);
    // Whether more bytes wait for the client than the limit allows, once its socket has
    // handed the system what it takes now. Called right after bytes are queued for it.
    bool exceedsWriteLimit(Client *client) const;
    // Whether a client silent for that long is to be dropped.
    bool isIdle(qint64 silentMs) const { return m_idleTimeout > 0 && silentMs >= m_idleTimeout; }

signals:
    // Time to look for idle clients: every quarter of the timeout (10 ms to 1 s) while one
    // is set, so a silent client goes at most that much after its time.
    void idleCheckDue();

private:
    int m_maxClients = 0;
    qint64 m_writeLimit = 0;
    const std::shared_ptr<std::atomic<qint64>> m_sharedWriteLimit =
            std::make_shared<std::atomic<qint64>>(0);
    int m_idleTimeout = 0;
    bool m_keepAlive = false;
    bool m_refusing = false;
    int m_maxPerAddress = 0;
    QSet<QString> m_refusingAddresses;
    QTimer m_idleTimer;
};

#endif // CLIENTLIMITS_H
