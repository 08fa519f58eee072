#ifndef QNETTCPSERVER_H
#define QNETTCPSERVER_H

// Internal to the library: installed only because the public Corvane class
// holds a QNetTcpServer by value. Not part of the API; no symbol of it is exported.

#include <QtCore/QByteArray>
#include <QtCore/QMap>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariantMap>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>

class ClientSession;

class QNetTcpServer : public QTcpServer
{
    Q_OBJECT
public:
    explicit QNetTcpServer(QObject *parent = nullptr);
    ~QNetTcpServer() override;

    bool startServer(const QHostAddress &address, quint16 port);
    // Parses a numeric address first: a non-empty text that is not one is a failed start,
    // so that a host name never silently turns into "every interface".
    bool startServer(const QString &address, quint16 port);
    void stopServer();
    void sendToAll(QByteArray data);
    void sendToClient(QString key, QByteArray data);
    // Drops the client registered under the key as stopServer() drops each client (its log
    // lines, its one "Disconnect" map); false when no client has the key.
    bool closeClient(const QString &key);
    // Logs a warning of two items, the literal and the text (quoted, as the logger writes a
    // QString), and emits the logged line through sgWarning().
    void warn(const char *literal, const QString &text);
    // What Corvane's read-only properties show. A client is a session in the descriptor
    // registry: announced, not yet reported gone.
    QString listeningAddress() const;
    int listeningPort() const;
    int clientCount() const;
    QStringList clientKeys() const;
    // Bytes handed to the client and still in its socket's write buffer; -1 for no client.
    qint64 pendingBytes(const QString &key) const;

signals:
    void sgRecvData(QByteArray);
    void sgConnected(QString);
    void sgConnect(QVariantMap);
    // The text of every warning the server logs, right after it is logged.
    void sgWarning(QString);
    // Every block, with its sender's client key, right after sgRecvData() for that block.
    void sgRecvDataFrom(QString, QByteArray);

public slots:
    void dataReceived(QString, QByteArray);
    void dataReceived(int, QByteArray);
    void slotDisconnected(int);
    void slotDisconnected(QString);

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    Q_DISABLE_COPY(QNetTcpServer)

    void warnStartFailed(const QString &error);
    void resumeAfterAcceptError(QAbstractSocket::SocketError error);
    // Registers a session whose preamble is done, reports it and starts its thread.
    void announce(ClientSession *session);
    // Warns with the client's key, then drops it, unless it has gone meanwhile.
    void dropForLimit(ClientSession *session, const char *literal);
    void dropIdleClients();
    // Counts a connection taken from the backlog; ends the batch after enough of them.
    void endAcceptBatchIfFull();
    QVariantMap serverMap(const QString &state) const;
    static QVariantMap clientMap(const ClientSession *session, const QString &state);

    // Neither registry owns its sessions: every session is a child of the server.
    QMap<int, ClientSession *> m_sessionsByDescriptor;
    QMap<QString, ClientSession *> m_sessionsByKey;
    QString m_serverAddress;
    quint16 m_serverPort = 0;
    // Sessions announced with a "connect" map and not yet reported with a "Disconnect" map.
    QSet<const ClientSession *> m_unreported;
    // Connections accepted since the event loop last ran (see incomingConnection()).
    int m_acceptedInPass = 0;
};

#endif // QNETTCPSERVER_H
