#include "clientsession.h"

#include "posixsocket.h"

#include <QtCore/QDebug>
#include <QtCore/QLoggingCategory>
#include <QtNetwork/QHostAddress>

namespace {
// Qt drops a line of the default category whose level is switched off only after the
// line has been formatted. These ask Qt's own question first (a missing default
// category prints everything), so a host that switches the level off pays nothing.
bool debugEnabled()
{
    const QLoggingCategory *category = QLoggingCategory::defaultCategory();
    return !category || category->isDebugEnabled();
}

bool criticalEnabled()
{
    const QLoggingCategory *category = QLoggingCategory::defaultCategory();
    return !category || category->isCriticalEnabled();
}
} // namespace

ClientSession::ClientSession(int socketDescriptor, QObject *parent)
    : QThread(parent), m_descriptor(socketDescriptor)
{
    m_deletionHold.watch(this);
    if (!m_socket.setSocketDescriptor(qintptr(socketDescriptor), QAbstractSocket::ConnectedState,
                                      QIODevice::ReadWrite)) {
        // The socket does not take ownership of a descriptor it refused. Close it so it
        // does not leak.
        PosixSocket::closeIfOpen(socketDescriptor);
        return;
    }
    m_adopted = true;

    m_peerName = m_socket.peerName();
    m_peerAddress = m_socket.peerAddress().toString();
    m_peerPort = m_socket.peerPort();
    m_key = keyFor(m_peerAddress, m_peerPort);

    connect(&m_socket, &QIODevice::readyRead, this, &ClientSession::readyRead,
            Qt::DirectConnection);
    connect(&m_socket, &QAbstractSocket::disconnected, this, &ClientSession::disconnect);
    // errorOccurred() is the one spelling of the error signal that Qt 5.15 and Qt 6 share.
    connect(&m_socket, &QAbstractSocket::errorOccurred, this, &ClientSession::slotErrorHandle);

    if (debugEnabled())
        qDebug() << m_descriptor << " client connected";
}

ClientSession::~ClientSession()
{
    // A socket that is still connected aborts itself when it is destroyed and raises
    // disconnected(); that must not reach disconnect() on a half-destroyed session.
    QObject::disconnect(&m_socket, nullptr, this, nullptr);

    wait(100);
    // Qt aborts the whole process when a running QThread is destroyed. Every path
    // that deletes a session has asked its thread to quit; a thread that started
    // after that request (the shutdown ran before the server started it) is asked
    // again here, and its empty event loop ends at once.
    if (isRunning()) {
        quit();
        wait();
    }
}

QString ClientSession::keyFor(const QString &address, quint16 port)
{
    return QStringLiteral("%1-%2").arg(address, QString::number(port));
}

void ClientSession::write(const QByteArray &data)
{
    m_socket.write(data);
}

void ClientSession::emitSocketDisconnected()
{
    emit m_socket.disconnected();
}

void ClientSession::readyRead()
{
    // The socket's readyRead() is still running around this slot, and Qt's code goes on
    // with the socket once the host's receivers have returned.
    const DeletionHold::Frame frame(m_deletionHold);
    emit dataReceived(m_descriptor, m_socket.readAll());
    // Bytes that came in while a receiver ran a nested event loop raised no readyRead():
    // Qt does not emit it again while it is emitting it.
    while (m_socket.bytesAvailable() > 0)
        emit dataReceived(m_descriptor, m_socket.readAll());
}

void ClientSession::disconnect()
{
    const DeletionHold::Frame frame(m_deletionHold);
    if (debugEnabled())
        qDebug() << m_descriptor << " Disconnected";
    m_disconnectReported = true;
    emit disconnected(m_descriptor);
    emit disconnectedTg(m_key);
    closeSession();
}

void ClientSession::slotErrorHandle(QAbstractSocket::SocketError err)
{
    const DeletionHold::Frame frame(m_deletionHold);
    if (criticalEnabled())
        qCritical() << "zuClientSession::slotErrorHandle: " << err;
    emit disconnected(m_descriptor);
    closeSession();
}

void ClientSession::slotTimerClose()
{
    if (m_socket.state() != QAbstractSocket::ConnectedState) {
        m_closing = true;
        quit();
        // A thread still on its way out is not waited for on the host's thread: its
        // finished() deletes the session, and the next tick looks again.
        if (!isRunning())
            deleteLater();
        return;
    }
    if (isRunning())
        exit(0);
}

void ClientSession::closeSession()
{
    if (m_closing)
        return;
    m_closing = true;

    if (m_socket.isOpen()) {
        // Raises disconnected() while the socket still counts as connected, which
        // runs disconnect() nested in here; its own closeSession() returns at once.
        m_socket.abort();
        m_socket.close();
    }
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
