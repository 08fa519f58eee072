#ifndef QTRAWBENCHHOST_H
#define QTRAWBENCHHOST_H

// The benchmark job written directly on QTcpServer/QTcpSocket, all on one thread:
// what a user would write instead of using the library.

#include "benchhost.h"

#include <QtCore/QSet>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

class QtRawBenchHost : public BenchHost
{
    Q_OBJECT
public:
    explicit QtRawBenchHost(QObject *parent = nullptr);
    ~QtRawBenchHost() override;

    // raiseBacklog: listen with SOMAXCONN instead of Qt's backlog of 50 and accept at most
    // eight connections per pass, as the library does.
    bool open(quint16 port, bool raiseBacklog);

protected:
    void setRelay(bool on) override { m_relay = on; }
    void broadcast(const QByteArray &block, int count) override;
    void dropAll() override;

private:
    Q_DISABLE_COPY(QtRawBenchHost)

    void onNewConnection();
    void onReadyRead(QTcpSocket *socket);
    void onDisconnected(QTcpSocket *socket);

    QTcpServer m_server;
    QSet<QTcpSocket *> m_clients;
    bool m_relay = false;
};

#endif // QTRAWBENCHHOST_H
