#include "qtrawbenchhost.h"

#include <QtCore/QFile>
#include <QtCore/QtEndian>
#include <QtNetwork/QLocalSocket>
#include <QtNetwork/QSslKey>
#include <QtNetwork/QSslSocket>

#include <sys/socket.h>

void TlsCapableServer::incomingConnection(qintptr descriptor)
{
    if (tls.isNull()) {
        QTcpServer::incomingConnection(descriptor);
        return;
    }
    auto *socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    socket->setSslConfiguration(tls);
    socket->startServerEncryption();
    addPendingConnection(socket);
}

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

bool QtRawBenchHost::openLocal(const QString &path)
{
    connect(&m_localServer, &QLocalServer::newConnection, this,
            &QtRawBenchHost::onNewLocalConnection);
    QLocalServer::removeServer(path);
    return m_localServer.listen(path);
}

bool QtRawBenchHost::useTls(const QString &certificateFile, const QString &keyFile)
{
    QFile keyPem(keyFile);
    const QList<QSslCertificate> chain = QSslCertificate::fromPath(certificateFile);
    if (chain.isEmpty() || !keyPem.open(QIODevice::ReadOnly))
        return false;
    const QByteArray pem = keyPem.readAll();
    QSslKey key(pem, QSsl::Ec);
    if (key.isNull())
        key = QSslKey(pem, QSsl::Rsa);
    if (key.isNull())
        return false;
    // As the library configures its server: TLS 1.2 or later, no client certificate asked.
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificateChain(chain);
    configuration.setPrivateKey(key);
    configuration.setProtocol(QSsl::TlsV1_2OrLater);
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    m_server.tls = configuration;
    return true;
}

void QtRawBenchHost::broadcast(const QByteArray &block, int count)
{
    for (int i = 0; i < count; ++i)
        for (QIODevice *socket : qAsConst(m_clients))
            socket->write(block);
}

void QtRawBenchHost::dropAll()
{
    // abort() raises disconnected(), which takes the socket out of the list.
    const QSet<QIODevice *> clients = m_clients;
    for (QIODevice *socket : clients)
        abort(socket);
    m_server.close();
    m_localServer.close();
}

void QtRawBenchHost::abort(QIODevice *socket)
{
    if (auto *tcp = qobject_cast<QTcpSocket *>(socket))
        tcp->abort();
    else if (auto *local = qobject_cast<QLocalSocket *>(socket))
        local->abort();
}

bool QtRawBenchHost::setFraming(const QByteArray &mode, qint64 maxMessageSize)
{
    if (mode == "bytes")
        m_framing = Framing::Bytes;
    else if (mode == "lines")
        m_framing = Framing::Lines;
    else if (mode == "length")
        m_framing = Framing::Length;
    else
        return false;
    m_maxMessageSize = maxMessageSize;
    return true;
}

void QtRawBenchHost::onNewConnection()
{
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this,
                [this, socket] { onDisconnected(socket); });
        if (auto *tls = qobject_cast<QSslSocket *>(socket); tls && !tls->isEncrypted())
            connect(tls, &QSslSocket::encrypted, this, [this, socket] { onReady(socket); });
        else
            onReady(socket);
    }
}

void QtRawBenchHost::onNewLocalConnection()
{
    while (QLocalSocket *socket = m_localServer.nextPendingConnection()) {
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QLocalSocket::disconnected, this,
                [this, socket] { onDisconnected(socket); });
        onReady(socket);
    }
}

void QtRawBenchHost::onReady(QIODevice *socket)
{
    m_clients.insert(socket);
    addConnect();
}

void QtRawBenchHost::onReadyRead(QIODevice *socket)
{
    if (m_framing == Framing::Lines) {
        readLines(socket);
        return;
    }
    if (m_framing == Framing::Length) {
        readLengthFrames(socket);
        return;
    }
    const QByteArray data = socket->readAll();
    addBytes(data.size());
    if (m_relay)
        for (QIODevice *client : qAsConst(m_clients))
            client->write(data);
}

// Lines the way a Qt user reads them: whole lines from the socket's buffer, the ending
// dropped, and a client whose line outgrows the limit cut off. Replying, each line gets its
// answer written as it is read; the socket keeps its default options (Nagle on), and
// QTcpSocket sends what the pass wrote together once it is back in the event loop.
void QtRawBenchHost::readLines(QIODevice *socket)
{
    while (socket->canReadLine()) {
        QByteArray line = socket->readLine();
        line.chop(1);
        if (line.endsWith('\r'))
            line.chop(1);
        addMessage(line.size());
        if (m_reply)
            socket->write(replyTo(line).append('\n'));
    }
    if (socket->bytesAvailable() > m_maxMessageSize + 1)
        abort(socket);
}

// A 4-byte big-endian length, then the body: the header is peeked until the whole frame
// is in the socket's buffer, then the frame is read, each byte copied once.
void QtRawBenchHost::readLengthFrames(QIODevice *socket)
{
    for (;;) {
        uchar header[4];
        if (socket->peek(reinterpret_cast<char *>(header), sizeof header) < qint64(sizeof header))
            return;
        const qint64 size = qFromBigEndian<quint32>(header);
        if (size > m_maxMessageSize) {
            abort(socket);
            return;
        }
        if (socket->bytesAvailable() < qint64(sizeof header) + size)
            return;
        socket->read(reinterpret_cast<char *>(header), sizeof header);
        const QByteArray body = socket->read(size);
        addMessage(body.size());
    }
}

void QtRawBenchHost::onDisconnected(QIODevice *socket)
{
    // A TLS client that never finished its handshake was never counted.
    if (m_clients.remove(socket))
        addDisconnect();
    socket->deleteLater();
}
