#ifndef TEARDOWNSUPPORT_H
#define TEARDOWNSUPPORT_H

// Helpers for the disconnect and teardown tests: the texts a HostTrace records (with
// client peers) for the lines and maps they look for, and the exact client map. The raw
// loopback sockets and the thread and descriptor counts come from sockethelpers.h.

#include "sockethelpers.h"
#include "testsupport.h"

#include <QtCore/QString>
#include <QtCore/QVariantMap>

inline QString disconnectedLine(int descriptor)
{
    return QStringLiteral("debug: %1  Disconnected").arg(descriptor);
}

inline QString errorLine(const char *error)
{
    return QStringLiteral("critical: zuClientSession::slotErrorHandle:  QAbstractSocket::")
            + QLatin1String(error);
}

inline QString clientEvent(const QString &state, const QString &address, quint16 port)
{
    return QStringLiteral("map: client %1 %2 %3").arg(state, address).arg(port);
}

// The exact client map: five entries, texts as QString and the port as an int.
inline bool isClientMap(const QVariantMap &map, const QString &address, quint16 port,
                        const QString &state)
{
    return map.size() == 5 && map.value(QStringLiteral("type")) == QStringLiteral("client")
            && map.value(QStringLiteral("client_address")).userType() == QMetaType::QString
            && map.value(QStringLiteral("client_address")).toString() == address
            && map.value(QStringLiteral("client_port")).userType() == QMetaType::Int
            && map.value(QStringLiteral("client_port")).toInt() == int(port)
            && map.value(QStringLiteral("client_name")).userType() == QMetaType::QString
            && map.value(QStringLiteral("client_name")).toString().isEmpty()
            && map.value(QStringLiteral("client_state")).toString() == state;
}

#endif // TEARDOWNSUPPORT_H
