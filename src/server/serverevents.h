#ifndef SERVEREVENTS_H
#define SERVEREVENTS_H

// Internal to the library.

#include <QtCore/QObject>
#include <QtCore/QString>

/*
    The typed reports of one server, beside the status maps that QNetTcpServer's own signals
    carry: the library object forwards each to its signal of the same name. Kept apart so
    that the server's class keeps the meta-object of 1.0. Emitted only through HostPath, on
    the server's thread.
*/
class ServerEvents : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

signals:
    void clientConnected(QString key);
    void clientDisconnected(QString key, QString reason);
    void listeningChanged(bool listening);
    void clientCountChanged(int count);
    void clientKeysChanged();
    void acceptingChanged(bool accepting);
    void drainingChanged(bool draining);
};

#endif // SERVEREVENTS_H
