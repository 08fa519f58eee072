/*
 * Parses the socket's first bytes again on each readyRead until the header is complete or invalid,
 * then emits done() or failed().
 */
#include "session/proxypreamble.h"

#include "session/connection.h"
#include "session/proxyheader.h"

#include <QtNetwork/QTcpSocket>

QString ProxyPreamble::what() const
{
    return QStringLiteral("PROXY header");
}

void ProxyPreamble::begin(Connection *connection)
{
    m_connection = connection;
    connect(connection->socket(), &QTcpSocket::readyRead, this, &ProxyPreamble::readHeader);
    // The header may have arrived before the connect, and readyRead does not repeat for bytes
    // already buffered.
    readHeader();
}

void ProxyPreamble::readHeader()
{
    QTcpSocket *socket = m_connection->socket();
    // Peeked, so that only the header itself is taken from the socket.
    const ProxyHeader header = ProxyHeader::parse(socket->peek(ProxyHeader::kMaxLength));
    if (header.status == ProxyHeader::Status::Incomplete)
        return;
    // Before either signal, so that later bytes are not parsed as another header.
    disconnect(socket, nullptr, this, nullptr);
    if (header.status == ProxyHeader::Status::Invalid) {
        emit failed(QStringLiteral("malformed PROXY header: ") + header.error);
        return;
    }
    socket->skip(header.length);
    if (header.proxied)
        m_connection->setPeer(header.sourceAddress.toString(), header.sourcePort);
    emit done();
}
