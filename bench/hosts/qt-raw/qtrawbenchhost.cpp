#include "qtrawbenchhost.h"

#include <sys/socket.h>

QtRawBenchHost::QtRawBenchHost(QObject *parent) : BenchHost(parent) { }

QtRawBenchHost::~QtRawBenchHost()
{
    dropAll();
}

bool QtRawBenchHost::open(quint16 port, bool raiseBacklog)
{
    if (!raiseBacklog) {
        connect(&m_server, &QTcpServer::newConnection, this, &QtRawBenchHost::onNewConnection);
        return m_server.listen(QHostAddress::LocalHost, port);
    }
    // QTcpServer accepts until the backlog is empty or its pending queue is full. Taking each
    // connection as it is announced keeps the queue empty, and a flood keeps a large backlog
    // from ever emptying: the other clients would never be served (round trips over 2 s).
    // Taken a pass of events later, the queue fills and ends the accept pass after eight.
    m_server.setMaxPendingConnections(8);
    connect(&m_server, &QTcpServer::newConnection, this, &QtRawBenchHost::onNewConnection,
            Qt::QueuedConnection);
    if (!m_server.listen(QHostAddress::LocalHost, port))
        return false;
    ::listen(int(m_server.socketDescriptor()), SOMAXCONN);
    return true;
}

void QtRawBenchHost::broadcast(const QByteArray &block, int count)
{
    for (int i = 0; i < count; ++i)
        for (QTcpSocket *socket : qAsConst(m_clients))
            socket->write(block);
}

void QtRawBenchHost::dropAll()
{
    // abort() raises disconnected(), which takes the socket out of the list.
    const QSet<QTcpSocket *> clients = m_clients;
    for (QTcpSocket *socket : clients)
        socket->abort();
    m_server.close();
}

void QtRawBenchHost::onNewConnection()
{
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        m_clients.insert(socket);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this,
                [this, socket] { onDisconnected(socket); });
        addConnect();
    }
}

void QtRawBenchHost::onReadyRead(QTcpSocket *socket)
{
    const QByteArray data = socket->readAll();
    addBytes(data.size());
    if (m_relay)
        for (QTcpSocket *client : qAsConst(m_clients))
            client->write(data);
}

void QtRawBenchHost::onDisconnected(QTcpSocket *socket)
{
    if (!m_clients.remove(socket))
        return;
    addDisconnect();
    socket->deleteLater();
}
