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
#include <QtCore/QVector>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QSslConfiguration>
#include <QtNetwork/QTcpServer>

#include <functional>

class Client;
class ClientSession;
// Why a client's connection ended (session/connection.h).
enum class ClientEndReason : int;
struct ClientRef;
struct ServerState;

class QNetTcpServer : public QTcpServer
{
    Q_OBJECT
public:
    explicit QNetTcpServer(QObject *parent = nullptr);
    ~QNetTcpServer() override;

    bool startServer(const QHostAddress &address, quint16 port);
    // Parses a numeric address first: a non-empty text that is not one is a failed start,
    // so that a host name never silently turns into "every interface". So is a port outside
    // 0 to 65535, which would otherwise wrap to another port.
    bool startServer(const QString &address, int port);
    void stopServer();
    void sendToAll(QByteArray data);
    void sendToClient(QString key, QByteArray data);
    // Drops the client registered under the key as stopServer() drops each client (its log
    // lines, its one "Disconnect" map); false when no client has the key.
    bool closeClient(const QString &key);
    // Logs a warning of two items, the literal and the text (quoted, as the logger writes a
    // QString), and emits the logged line through sgWarning(); false when a receiver of it
    // deleted the server.
    bool warn(const char *literal, const QString &text);
    // What Corvane's read-only properties show. A client is one in the descriptor
    // registry: announced, not yet reported gone.
    QString listeningAddress() const;
    int listeningPort() const;
    int clientCount() const;
    QStringList clientKeys() const;
    // Bytes handed to the client and still in its socket's write buffer; -1 for no client.
    qint64 pendingBytes(const QString &key) const;
    // Messages (see Corvane::setFraming() and sendMessage()).
    bool setFraming(const QVariantMap &settings);
    QVariantMap framing() const;
    bool sendMessageToAll(const QByteArray &message);
    bool sendMessageToClient(const QString &key, const QByteArray &message);
    // Endings (see Corvane::disconnectClient(), drain(), pauseAccepting() and the rest).
    bool disconnectClient(const QString &key, int timeoutMs);
    void drain(int timeoutMs);
    bool isDraining() const;
    void setAccepting(bool on);
    bool isAccepting() const;
    bool setReceiving(const QString &key, bool on);
    // See Corvane::clientInfo() and Corvane::statistics().
    QVariantMap clientInfo(const QString &key) const;
    QVariantMap statistics() const;
    // See Corvane::setClientData(), clientData() and metricsText().
    bool setClientData(const QString &key, const QVariant &data);
    QVariant clientData(const QString &key) const;
    QString metricsText() const;

    // TLS for the clients of the next start on, and while listening with TLS for the
    // handshakes that start after the call (see Corvane::useTls() and the calls after it).
    // A call that fails warns and changes nothing.
    bool useTls(const QString &certificateFile, const QString &privateKeyFile);
    void setSslConfiguration(const QSslConfiguration &configuration);
    bool requireClientCertificates(const QString &caFile);
    bool usesTls() const;
    // After the host changed a setting that connections are admitted or set up with
    // (maxClients, keepAlive, proxyProtocol, noDelay): the I/O threads use it from now on.
    void settingsChanged();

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
    // Makes and wires the session of each connection let in (server/clientwiring.h).
    friend class ClientWiring;

    void warnStartFailed(const QString &error);
    // "unix:/path" or "unix:@name": listens on a local (Unix-domain) socket.
    bool startLocal(const QString &address, int port);
    // What every start does once it listens: the I/O threads, accepting and the reports.
    bool finishStart(const QString &address, quint16 port, bool wasListening,
                     const QString &backlogError);
    // Closes the listening socket, and removes a local one's socket file.
    void closeListener();
    // What the next handshakes use, once the host has changed the TLS set-up.
    void renewListeningTls();
    void logWarning(const char *literal, const QString &text);
    // Stops the I/O threads of the last start, if any, warning for each that is late; false
    // when a receiver of the warning deleted the server.
    bool endIoThreads();
    // Takes waiting connections from the listening socket, a batch per pass of the event loop.
    void startAccepting();
    // With I/O threads: each accepts on the listening socket, through the server's gate.
    void startIoAccepting();
    // Before the listening socket is closed: no thread watches it once this returns.
    void stopAccepting();
    void acceptConnections();
    // The accept rate has no token left: the notifier waits for the next, unless nothing
    // waits in the backlog; the first wait of a run warns.
    void waitForAcceptRate(int waitMs);
    void warnAcceptRate(int perSecond);
    // acceptingChanged() when isAccepting() differs from what it said last; false when the
    // server is gone.
    bool reportAccepting();
    // Ends a drain that has no client left: its "close listen " map, then drainingChanged();
    // false when the server is gone.
    bool finishDrainIfEmpty();
    // The drain's deadline: every client left is ended in order.
    void endDrainStragglers();
    // Admits, adopts and starts the preamble of a connection accepted from that peer (or
    // handed in through incomingConnection(), any descriptor at all).
    void takeConnection(int descriptor, const QHostAddress &peer, quint16 peerPort,
                        bool handedIn = false);
    // Counts and closes a connection refused at the client limit, warning for the first of a
    // run.
    void refuseAtLimit(int descriptor, bool warnNow, int maxClients);
    // Registers a client whose preamble is done, reports it and has it start serving.
    void announce(Client *session);
    // A block from the client with that key.
    void deliver(ServerState &state, const QString &key, const QByteArray &data);
    // The session's "Disconnect" map and clientDisconnected(), if they are owed.
    void reportGone(Client *session);
    // clientCountChanged() and clientKeysChanged(); false when the server is gone.
    bool reportClientsChanged();
    // Its socket reported the client's end.
    void clientLeft(const Client *session);
    // Warns with each client's key, then drops it for that reason, unless it has gone
    // meanwhile.
    void dropForLimit(const QVector<ClientRef> &clients, const char *literal,
                      ClientEndReason reason);
    void dropIdleClients();
    // Writes to each client of the list that is still connected the bytes meant for it,
    // then drops those over the write limit.
    void writeToEach(const QVector<ClientRef> &clients,
                     const std::function<const QByteArray &(const Client *)> &bytesFor);
    QVariantMap serverMap(const QString &state) const;
    static QVariantMap clientMap(const Client *session, const QString &state);

    // The clients are in the ClientRegistry of the server's state (src/server/serverstate.h).
    // m_sessionsByDescriptor, m_sessionsByKey and m_unreported held them before, and
    // m_acceptedInPass counted an accept batch; they stay, unused, only so that the class keeps
    // the layout that hosts built against 1.0 and 1.1 allocate.
    QMap<int, ClientSession *> m_sessionsByDescriptor;
    QMap<QString, ClientSession *> m_sessionsByKey;
    QString m_serverAddress;
    quint16 m_serverPort = 0;
    QSet<const ClientSession *> m_unreported;
    int m_acceptedInPass = 0;
};

#endif // QNETTCPSERVER_H
