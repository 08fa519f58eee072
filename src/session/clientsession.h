#ifndef CLIENTSESSION_H
#define CLIENTSESSION_H

// Internal to the library.

#include "deletionhold.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtCore/QVariantMap>
#include <QtNetwork/QTcpSocket>

/*
    One accepted connection. The object, its socket and its close timer live on
    the thread that created the server (the host's thread); the QThread itself
    only runs an empty event loop and does no work. Not owned by the registries:
    the server is the parent, and a session deletes itself once it has shut down.
*/
class ClientSession : public QThread
{
    Q_OBJECT
public:
    ClientSession(int socketDescriptor, QObject *parent);
    ~ClientSession() override;

    void write(const QByteArray &data);
    // Bytes written to the socket and not yet handed on to the system.
    qint64 bytesToWrite() const { return m_socket.bytesToWrite(); }
    void emitSocketDisconnected();

    // The client key: the address text, a hyphen and the port in decimal, built in one
    // step so that nothing in the address text (a scope id may hold "%1") is substituted.
    static QString keyFor(const QString &address, quint16 port);

    // False if the socket refused the descriptor; the server then frees the session.
    bool isAdopted() const { return m_adopted; }
    QString adoptionError() const { return m_socket.errorString(); }
    // Open a DeletionHold::Frame on it while using the session across a host report.
    DeletionHold &deletionHold() { return m_deletionHold; }

    // Identity, fixed when the connection is adopted; empty (port 0) if adoption failed.
    const QString &peerName() const { return m_peerName; }
    const QString &peerAddress() const { return m_peerAddress; }
    quint16 peerPort() const { return m_peerPort; }
    const QString &key() const { return m_key; }
    int descriptor() const { return m_descriptor; }
    bool isClosing() const { return m_closing; }
    const QTimer &closeTimer() const { return m_closeTimer; }

signals:
    void dataReceived(int, QByteArray);
    void disconnected(int);
    void disconnectedTg(QString);
    void sgConnectState(QVariantMap);

public slots:
    void readyRead();
    void disconnect();
    void slotErrorHandle(QAbstractSocket::SocketError err);
    void slotTimerClose();

private:
    Q_DISABLE_COPY(ClientSession)
    friend class tst_Teardown;

    void closeSession();

    QTcpSocket m_socket;
    int m_descriptor;
    bool m_closing = false;
    QTimer m_closeTimer;
    QString m_peerName;
    QString m_peerAddress;
    quint16 m_peerPort = 0;
    QString m_key;
    // Set once disconnect() has reported this session to the server.
    bool m_disconnectReported = false;
    bool m_adopted = false;
    // Keeps the session, and the socket whose signal may still be running, alive until
    // the frames that use it have returned.
    DeletionHold m_deletionHold;
};

#endif // CLIENTSESSION_H
