#ifndef QTCOMPAT_H
#define QTCOMPAT_H

// Internal to the library. Where Qt 5.15 and Qt 6 differ in what the library uses, the
// difference is settled here, once; the rest of the code is written once for both.

#include "base/posixsocket.h"

#include <QtCore/QAbstractEventDispatcher>
#include <QtCore/QtGlobal>
#include <QtCore/QMetaObject>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QSslSocket>
#include <QtNetwork/QTcpServer>

#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
// Exported by QtCore 5 for its own dispatchers: the number of events posted to the calling
// thread and not yet sent. Qt 6 has neither it nor the hasPendingEvents() that needs it.
extern uint qGlobalPostedEventsCount();
#endif

namespace CorvaneCompat {

// The interval that QAbstractEventDispatcher::registerTimer() takes: int in Qt 5, qint64 in Qt 6.
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
using TimerInterval = qint64;
#else
using TimerInterval = int;
#endif

// QAbstractEventDispatcher with the two pure virtuals that only Qt 5 has (Qt 6 dropped them)
// answered: whether events wait for the calling thread, and a flush() with nothing to flush.
class EventDispatcher : public QAbstractEventDispatcher
{
public:
    using QAbstractEventDispatcher::QAbstractEventDispatcher;
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    bool hasPendingEvents() override
    {
        return qGlobalPostedEventsCount() > 0;
    }
    void flush() override { }
#endif
};

// Listens with the system's largest backlog. Qt 6.3 takes the backlog as a setting that
// listen() reads; Qt 5 always listens with 50, and the socket is made to listen again. When
// that second listen() is refused the socket keeps Qt's backlog and *backlogError says why.
inline bool listenWithLargeBacklog(QTcpServer *server, const QHostAddress &address, quint16 port,
                                   QString *backlogError)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 3, 0)
    Q_UNUSED(backlogError)
    server->setListenBacklogSize(PosixSocket::maximumBacklog());
    return server->listen(address, port);
#else
    if (!server->listen(address, port))
        return false;
    PosixSocket::raiseBacklog(int(server->socketDescriptor()), backlogError);
    return true;
#endif
}

// A QSslSocket whose read buffer was limited stops decrypting what it has already taken from
// the system, and only a read from it, or new bytes from the system, sets it going again. After
// the limit is lifted with the buffer empty, neither may come: the private slot that both
// Qt 5.15 and Qt 6 queue for it after a read is queued here.
inline void resumeDecrypting(QSslSocket *socket)
{
    QMetaObject::invokeMethod(socket, "_q_flushReadBuffer", Qt::QueuedConnection);
}

} // namespace CorvaneCompat

#endif // QTCOMPAT_H
