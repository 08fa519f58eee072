#include "session/linkworker.h"

#include "session/connection.h"
#include "session/sessionlink.h"

#include <QtCore/QPointer>
#include <QtNetwork/QSslSocket>

#include <utility>

LinkWorker::LinkWorker(int socketDescriptor, bool tls, std::shared_ptr<SessionLink> link,
                       std::atomic<int> *load, QObject *parent)
    : QObject(parent),
      m_link(std::move(link)),
      m_load(load),
      m_connection(new Connection(socketDescriptor, this, tls, m_link->sharedFigures()))
{
}

LinkWorker::~LinkWorker()
{
    m_link->detachWorker();
    m_load->fetch_sub(1, std::memory_order_relaxed);
}

bool LinkWorker::attach()
{
    if (!m_link->attachWorker(this, m_connection->descriptor()))
        return false;
    m_connection->holdUntilStarted();
    // Qt's own buffer counts against the read-ahead limit too: it reads a chunk at a time.
    // (A TLS socket's buffer holds what it decrypts, and is left to Qt.)
    if (const qint64 limit = m_link->readAheadLimit(); limit > 0 && !m_connection->usesTls())
        m_connection->setReadChunk(qBound(qint64(4 * 1024), limit / 8, qint64(256 * 1024)));
    // The figures the host's side shows follow the socket as it hands bytes on.
    QTcpSocket *socket = m_connection->socket();
    connect(socket, &QIODevice::bytesWritten, this, &LinkWorker::publishWritten);
    if (m_connection->usesTls())
        connect(static_cast<QSslSocket *>(socket), &QSslSocket::encryptedBytesWritten, this,
                &LinkWorker::publishWritten);
    return true;
}

void LinkWorker::setFraming(const MessageFraming &framing)
{
    m_connection->setFraming(framing);
    m_connection->start();
}

void LinkWorker::setReceiving(bool on)
{
    m_connection->setReceiving(on);
}

void LinkWorker::resume()
{
    m_link->resumed();
    m_connection->setHeldBack(false);
}

void LinkWorker::write(const QByteArray &data)
{
    m_connection->write(data);
    if (std::exchange(m_flushQueued, true))
        return;
    // The writes come from the host's side in batches, one per pass of the I/O thread's loop:
    // what a batch wrote goes out in one flush at its end, not a pass later (a round trip
    // has its hop to this thread already) and not a segment per send.
    m_link->atWorkerTurnEnd([self = QPointer<LinkWorker>(this)] {
        if (self)
            self->flushTurn();
    });
}

void LinkWorker::flushTurn()
{
    m_flushQueued = false;
    if (m_connection->isClosing())
        return;
    const bool over = m_connection->flushAndJudge(m_link->writeLimit());
    publishWritten();
    if (over)
        m_link->writeLimitReached();
}

void LinkWorker::publishWritten()
{
    m_link->figures().bytesWritten.store(m_connection->bytesSent(), std::memory_order_relaxed);
}

void LinkWorker::finish(int timeoutMs)
{
    m_connection->finish(timeoutMs);
}

void LinkWorker::close()
{
    if (m_connection->isClosing())
        return;
    m_connection->close();
    // A socket that no longer counted as connected raised nothing.
    if (!m_endTold)
        connectionDisconnected();
    deleteLater();
}

void LinkWorker::discard()
{
    m_connection->discard();
    deleteLater();
}

void LinkWorker::publishIdentity()
{
    SessionLink::Identity identity;
    identity.key = m_connection->key();
    identity.credentials = m_connection->peerCredentials();
    identity.peerName = m_connection->peerName();
    identity.address = m_connection->peerAddress();
    identity.port = m_connection->peerPort();
    identity.hasClientCertificate = m_connection->hasClientCertificate();
    identity.clientCertificate = m_connection->clientCertificate();
    identity.tlsProtocol = m_connection->tlsProtocol();
    identity.tlsCipher = m_connection->tlsCipher();
    m_link->setIdentity(identity);
}

void LinkWorker::connectionReady()
{
    publishIdentity();
    m_link->toHandle({ SessionLink::Event::Kind::Ready, {}, {}, 0, -1 });
}

void LinkWorker::connectionPreambleFailed(const QString &reason)
{
    publishIdentity();
    m_link->toHandle({ SessionLink::Event::Kind::PreambleFailed, {}, reason, 0, -1 });
    deleteLater();
}

void LinkWorker::connectionReceived(const QByteArray &data)
{
    m_link->toHandle({ SessionLink::Event::Kind::Data, data, {}, 0, -1 },
                     !m_connection->hasFraming());
    // The host's thread has not kept up: the kernel's buffers fill, and TCP holds the client
    // back, until it has. What the socket may still buffer counts too.
    if (!m_connection->isHeldBack() && m_link->holdBackIfFull(m_connection->readBufferSize()))
        m_connection->setHeldBack(true);
}

void LinkWorker::connectionFault(ClientEndReason reason)
{
    m_link->toHandle({ SessionLink::Event::Kind::MessageFault, {}, {}, qint64(reason), -1 });
}

void LinkWorker::connectionDisconnected()
{
    // Qt has closed the descriptor: the host's side asks nothing more of it, while the end
    // waits too.
    if (m_connection->socket()->socketDescriptor() < 0)
        m_link->closingDescriptor();
    ++m_disconnectRuns;
    endOnce();
}

void LinkWorker::connectionEndDue()
{
    endOnce();
}

void LinkWorker::connectionError(QAbstractSocket::SocketError error)
{
    m_socketError = int(error);
    // Closing now would drop what the client sent before: it is handed on first.
    if (m_connection->handOnBeforeEnd())
        close();
}

void LinkWorker::connectionCloseDue()
{
    close();
}

void LinkWorker::connectionClosingDescriptor()
{
    m_link->closingDescriptor();
}

qint64 LinkWorker::readRoom() const
{
    return m_link->readRoom();
}

void LinkWorker::endOnce()
{
    if (m_endTold || !m_connection->handOnBeforeEnd())
        return;
    m_endTold = true;
    if (const qint64 unfinished = m_connection->unfinishedMessageBytes(); unfinished > 0)
        m_link->toHandle({ SessionLink::Event::Kind::IncompleteMessage, {}, {}, unfinished, -1 });
    close();
    m_link->toHandle({ SessionLink::Event::Kind::Ended,
                       {},
                       {},
                       qint64(m_connection->endReason()),
                       m_socketError,
                       m_disconnectRuns });
}
