#include "session/clientsession.h"

#include "base/logcategories.h"
#include "session/sessioneventdispatcher.h"
#include "session/sessionpreamble.h"

#include <QtCore/QDebug>
#include <QtCore/QMetaMethod>

#include <utility>

namespace {
// The session's thread only runs an empty event loop; Qt's default would reserve 8 MiB
// of address space per client, and glibc caches only a few such stacks for reuse.
constexpr uint kStackSize = 128 * 1024;
} // namespace

ClientSession::ClientSession(int socketDescriptor, QObject *parent, bool tls)
    : QThread(parent),
      m_connection(new Connection(socketDescriptor, this, tls, nullptr, &m_deletionHold)),
      m_socket(m_connection->socket()),
      m_descriptor(socketDescriptor)
{
    m_deletionHold.watch(this);
    if (!m_connection->isAdopted())
        return;
    takeIdentity();
    qCDebug(lcCorvaneSession) << m_descriptor << " client connected";
}

ClientSession::~ClientSession()
{
    // Qt aborts the whole process when a running QThread is destroyed, and a thread still
    // in its finish (emitting finished(), deleting its event dispatcher) uses this object
    // until it has returned: isRunning() is false by then, so it is waited for until done.
    // Every path that deletes a session has asked its thread to quit; a thread that started
    // after that request (the shutdown ran before the server started it) is asked again
    // here, and its empty event loop ends at once.
    if (!wait(100)) {
        quit();
        wait();
    }
}

void ClientSession::takeIdentity()
{
    m_peerName = m_connection->peerName();
    m_peerAddress = m_connection->peerAddress();
    m_peerPort = m_connection->peerPort();
    m_key = m_connection->key();
    m_hasClientCertificate = m_connection->hasClientCertificate();
    m_clientCertificate = m_connection->clientCertificate();
    m_tlsProtocol = m_connection->tlsProtocol();
    m_tlsCipher = m_connection->tlsCipher();
}

void ClientSession::write(const QByteArray &data)
{
    // A client being ended in order gets nothing after what was pending then.
    if (!m_closing)
        m_connection->write(data);
}

void ClientSession::emitSocketDisconnected()
{
    // Reported as the socket's end, at once: an end the server gives never waits for the
    // messages still to be delivered.
    m_connection->endNow();
}

void ClientSession::startPreamble(int timeoutMs)
{
    m_ready = false;
    m_connection->startPreamble(timeoutMs);
}

void ClientSession::setPeer(const QString &address, quint16 port)
{
    m_connection->setPeer(address, port);
    takeIdentity();
}

void ClientSession::connectionReady()
{
    takeIdentity();
    m_ready = true;
    emit ready();
}

void ClientSession::connectionPreambleFailed(const QString &reason)
{
    takeIdentity();
    m_closing = true;
    deleteLater();
    emit preambleFailed(reason);
}

void ClientSession::discard()
{
    if (m_closing)
        return;
    m_closing = true;
    m_connection->discard();
    // Its thread was never started.
    deleteLater();
}

void ClientSession::detach()
{
    // Reports nothing more to the server that goes; the socket closes with the session.
    QObject::disconnect(this, nullptr, nullptr, nullptr);
    m_delivery = nullptr;
    setParent(nullptr);
    deleteLater();
}

void ClientSession::markAnnounced()
{
    m_connectedAt = QDateTime::currentDateTimeUtc();
}

void ClientSession::startServing()
{
    // A dispatcher that only sleeps until it is woken saves each thread the wake-up
    // descriptor and main context of Qt's default one. Given right before start(): a
    // thread deletes its dispatcher when it finishes, but one that never starts would not.
    setStackSize(kStackSize);
    setEventDispatcher(new SessionEventDispatcher);
    start(QThread::InheritPriority);
}

void ClientSession::setDelivery(std::function<void(const QByteArray &)> delivery)
{
    m_delivery = std::move(delivery);
}

void ClientSession::connectionReceived(const QByteArray &data)
{
    // The server's way in costs no signal per block or message; whoever else listens still
    // gets dataReceived().
    if (m_delivery)
        m_delivery(data);
    static const QMetaMethod signal = QMetaMethod::fromSignal(&ClientSession::dataReceived);
    if (isSignalConnected(signal))
        emit dataReceived(m_descriptor, data);
}

void ClientSession::connectionFault(ClientEndReason reason)
{
    emit messageFault(reason);
}

void ClientSession::readyRead()
{
    m_connection->readyRead();
}

void ClientSession::setFraming(const MessageFraming &framing, int tag)
{
    m_framingTag = tag;
    m_connection->setFraming(framing);
}

void ClientSession::setReceiving(bool on)
{
    if (!m_closing)
        m_connection->setReceiving(on);
}

qint64 ClientSession::bytesReceived() const
{
    return m_connection->figures().bytesReceived.load(std::memory_order_relaxed);
}

qint64 ClientSession::messagesReceived() const
{
    return m_connection->figures().messagesReceived.load(std::memory_order_relaxed);
}

void ClientSession::connectionDisconnected()
{
    disconnect();
}

void ClientSession::connectionEndDue()
{
    disconnect();
}

void ClientSession::disconnect()
{
    // A client that closed in order while its messages were still being delivered in turns
    // is reported once they are.
    if (!m_connection->isEndGiven() && !m_disconnectReported && !m_closing
        && !m_connection->isDelivering() && m_connection->deferEnd())
        return;
    const DeletionHold::Frame frame(deletionHold());
    qCDebug(lcCorvaneSession) << m_descriptor << " Disconnected";
    if (!m_disconnectReported) {
        if (const qint64 unfinished = m_connection->unfinishedMessageBytes(); unfinished > 0)
            emit incompleteMessage(unfinished);
    }
    m_disconnectReported = true;
    emit disconnected(m_descriptor);
    emit disconnectedTg(m_key);
    closeSession();
}

void ClientSession::connectionError(QAbstractSocket::SocketError error)
{
    slotErrorHandle(error);
}

void ClientSession::slotErrorHandle(QAbstractSocket::SocketError err)
{
    const DeletionHold::Frame frame(deletionHold());
    qCCritical(lcCorvaneSession) << "zuClientSession::slotErrorHandle: " << err;
    emit disconnected(m_descriptor);
    closeSession();
}

void ClientSession::slotTimerClose()
{
    if (m_socket->state() == QAbstractSocket::ConnectedState) {
        if (isRunning())
            exit(0);
        return;
    }
    m_closing = true;
    quit();
    // A thread still on its way out is not waited for on the host's thread: its
    // finished() deletes the session, and the next tick looks again.
    if (!isRunning())
        deleteLater();
}

void ClientSession::finish(int timeoutMs)
{
    if (!m_closing)
        m_connection->finish(timeoutMs);
}

void ClientSession::connectionCloseDue()
{
    closeSession();
}

void ClientSession::closeSession()
{
    if (m_closing)
        return;
    m_closing = true;
    // Reports the end nested in here, while the socket still counts as connected.
    m_connection->close();
    // A socket that no longer counted as connected raised nothing: report the
    // disconnect anyway, so the server drops the key entry before this session goes.
    if (!m_disconnectReported)
        disconnect();

    // Only asked: waiting for the thread to leave its loop would hold the host's event loop
    // until that thread gets a core, on every disconnect. Its finished() deletes the
    // session, or a tick of the close timer does once it has ended.
    if (isRunning())
        quit();
    connect(&m_closeTimer, &QTimer::timeout, this, &ClientSession::slotTimerClose);
    m_closeTimer.start(100);
}
