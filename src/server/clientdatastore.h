#ifndef CLIENTDATASTORE_H
#define CLIENTDATASTORE_H

// Internal to the library.

#include <QtCore/QHash>
#include <QtCore/QString>
#include <QtCore/QVariant>
#include <QtCore/QVector>

#include <utility>

class ClientRegistry;

/*
    What the host keeps with each client (Corvane::setClientData()), by the registry's number
    for the client rather than by its key or address: a number is never given twice, so a later
    client under the same key, or at the same address, starts with nothing. A key names the
    client connected under it, or, while no client is and the end of one under it is being
    reported, that one. Used on the server's thread only.
*/
class ClientDataStore
{
public:
    // False, storing nothing, when the key names no client. An invalid QVariant clears it.
    bool set(const ClientRegistry &registry, const QString &key, const QVariant &data);
    // An invalid QVariant when the key names no client, or the client has none.
    QVariant value(const ClientRegistry &registry, const QString &key) const;

    // Around the reports of a client's end: between the two its key still names it, though
    // the registry has forgotten it; the second drops its data. Reports of other clients'
    // ends may nest between them.
    void beginGone(const QString &key, quint64 number);
    void endGone(quint64 number);

private:
    // 0 when the key names no client.
    quint64 numberOf(const ClientRegistry &registry, const QString &key) const;

    QHash<quint64, QVariant> m_data;
    // The clients whose ends are being reported, the innermost last.
    QVector<std::pair<QString, quint64>> m_gone;
};

#endif // CLIENTDATASTORE_H
