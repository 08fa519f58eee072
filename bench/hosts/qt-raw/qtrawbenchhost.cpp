#include "qtrawbenchhost.h"

QtRawBenchHost::QtRawBenchHost(QObject *parent) : BenchHost(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, &QtRawBenchHost::onNewConnection);
}

QtRawBenchHost::~QtRawBenchHost()
{
    dropAll();
}

bool QtRawBenchHost::open(quint16 port)
{
    return m_server.listen(QHostAddress::LocalHost, port);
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
