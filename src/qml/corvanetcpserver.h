#ifndef CORVANETCPSERVER_H
#define CORVANETCPSERVER_H

#include "corvane.h"

#include <QtCore/QByteArray>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariantMap>
#include <QtQml/QQmlParserStatus>

#include <memory>

/*!
    The QML type TcpServer of the module Corvane 1.4: a TCP server that a QML
    application declares.

    \code
    import Corvane 1.4

    TcpServer {
        port: 7000
        framing: ({ mode: "lines" })
        listening: true
        onMessageReceived: send(key, "you said: " + message)
    }
    \endcode

    It owns one Corvane object and adds no behaviour of its own: every report (the
    signals, the warnings, the reasons) comes from that object, with its texts, and every
    method returns what its C++ counterpart returns. Text goes both ways as UTF-8. The type
    lives on the thread of its QML engine, like the object it owns.

    \since 1.4
*/
class CorvaneTcpServer : public QObject, public QQmlParserStatus
{
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(QString host READ host WRITE setHost NOTIFY hostChanged)
    Q_PROPERTY(int port READ port WRITE setPort NOTIFY portChanged)
    Q_PROPERTY(bool listening READ isListening WRITE setListening NOTIFY listeningChanged)
    Q_PROPERTY(QVariantMap framing READ framing WRITE setFraming NOTIFY framingChanged)
    Q_PROPERTY(int ioThreads READ ioThreads WRITE setIoThreads NOTIFY ioThreadsChanged)
    Q_PROPERTY(int maxClients READ maxClients WRITE setMaxClients NOTIFY maxClientsChanged)
    Q_PROPERTY(int idleTimeout READ idleTimeout WRITE setIdleTimeout NOTIFY idleTimeoutChanged)
    Q_PROPERTY(double writeLimit READ writeLimit WRITE setWriteLimit NOTIFY writeLimitChanged)
    Q_PROPERTY(int clientCount READ clientCount NOTIFY clientCountChanged)
    Q_PROPERTY(QStringList clientKeys READ clientKeys NOTIFY clientKeysChanged)
    Q_PROPERTY(QVariantMap statistics READ statistics NOTIFY statisticsChanged)
    Q_PROPERTY(QString errorString READ errorString NOTIFY errorStringChanged)

public:
    //! Makes the server and the Corvane object it owns; nothing listens yet.
    explicit CorvaneTcpServer(QObject *parent = nullptr);
    //! Drops every client (each closed at once) and stops listening. Nothing more is emitted
    //! from here on: QML handlers do not run during the deletion.
    ~CorvaneTcpServer() override;

    //! Property host: the numeric IPv4 or IPv6 address to listen on, "127.0.0.1" by default;
    //! an empty text is every IPv4 interface. Read by each start.
    QString host() const;
    //! Sets the property host; the next start uses it.
    void setHost(const QString &host);
    //! Property port: while listening, the port bound (the system's choice when 0 was asked
    //! for); otherwise the port to ask for, 0 (the default) to let the system pick one. It
    //! notifies when a start or stop changes what it shows.
    int port() const;
    //! Sets the port to ask for (0 to 65535); the next start uses it.
    void setPort(int port);
    //! Property listening: whether the server listens now. Set to true, it starts (once the
    //! component is complete, when set in the declaration); set to false, it stops, dropping
    //! every client ("server closed"). A start that fails leaves it false and reports a
    //! warning.
    bool isListening() const;
    //! Starts or stops, as the property listening says.
    void setListening(bool on);
    //! Property framing: the settings of Corvane::setFraming() in force for the next clients,
    //! every key filled in.
    QVariantMap framing() const;
    //! Sets the framing as Corvane::setFraming() does. A map it refuses (a warning and
    //! errorString say why) changes nothing and holds back every start until a map is
    //! accepted, so that no client is served with a framing it was not meant to have.
    void setFraming(const QVariantMap &settings);
    //! Property ioThreads: Corvane::ioThreads, read by each start.
    int ioThreads() const;
    //! Sets Corvane::ioThreads (0 to 256; another count warns and changes nothing).
    void setIoThreads(int count);
    //! Property maxClients: Corvane::maxClients (0: no limit).
    int maxClients() const;
    //! Sets Corvane::maxClients.
    void setMaxClients(int count);
    //! Property idleTimeout: Corvane::idleTimeout in milliseconds (0: none).
    int idleTimeout() const;
    //! Sets Corvane::idleTimeout.
    void setIdleTimeout(int ms);
    //! Property writeLimit: Corvane::writeLimit in bytes (0: none); a QML number, which holds
    //! every whole number of bytes up to 2^53 exactly.
    double writeLimit() const;
    //! Sets Corvane::writeLimit to the whole bytes of the number.
    void setWriteLimit(double bytes);
    //! Property clientCount: the clients connected now (Corvane::clientCount).
    int clientCount() const;
    //! Property clientKeys: their keys, as clientConnected() named them (Corvane::clientKeys).
    QStringList clientKeys() const;
    //! Property statistics: Corvane::statistics, notified whenever a client comes or goes.
    QVariantMap statistics() const;
    //! Property errorString: the text of the last warning, empty until there is one.
    QString errorString() const;

    //! Sends the text, UTF-8, to the client with that key as one message framed with the
    //! client's framing (Corvane::sendMessage()); false for an unknown key or a message that
    //! cannot be framed (with a warning).
    Q_INVOKABLE bool send(const QString &key, const QString &message);
    //! Sends the text, UTF-8, to every client as one message each (Corvane::sendMessage());
    //! false, and nothing sent to anyone, when it cannot be framed for some client.
    Q_INVOKABLE bool broadcast(const QString &message);
    //! Writes the bytes (an ArrayBuffer in QML) to the client with that key as they are,
    //! without framing (Corvane::sendDatas()); an unknown key does nothing.
    Q_INVOKABLE void sendBytes(const QString &key, const QByteArray &data);
    //! Drops the client at once ("host closed"); whether a client had that key
    //! (Corvane::closeClient()).
    Q_INVOKABLE bool closeClient(const QString &key);
    //! Ends the client's connection in order, aborting it after timeoutMs
    //! (Corvane::disconnectClient()); whether a client had that key.
    Q_INVOKABLE bool disconnectClient(const QString &key, int timeoutMs = 5000);
    //! Stops listening and serves the clients connected until they leave, or until
    //! timeoutMs (Corvane::drain()).
    Q_INVOKABLE void drain(int timeoutMs);
    //! What the server knows of the client with that key (Corvane::clientInfo()); an empty
    //! object for an unknown key.
    Q_INVOKABLE QVariantMap clientInfo(const QString &key) const;

    //! QQmlParserStatus: nothing to do before the properties are set.
    void classBegin() override;
    //! QQmlParserStatus: starts when the property listening was declared true.
    void componentComplete() override;

signals:
    //! A client was announced (Corvane::clientConnected()).
    void clientConnected(const QString &key);
    //! A client is gone, with the reason as Corvane::clientDisconnected() gives it ("client
    //! closed", "host closed", "server closed", "idle timeout" and the rest).
    void clientDisconnected(const QString &key, const QString &reason);
    //! A block (with no framing) or a whole message from the client with that key, as UTF-8
    //! text. With no framing a block may end inside a character: set a framing for text.
    void messageReceived(const QString &key, const QString &message);
    //! Every warning of the server, with the text of its log line; errorString takes it.
    void warning(const QString &text);
    //! Property host changed.
    void hostChanged();
    //! Property port changed: a start bound a port, a stop or a new setting changed it.
    void portChanged();
    //! Property listening changed (Corvane::listeningChanged()).
    void listeningChanged();
    //! Property framing changed: a map was accepted.
    void framingChanged();
    //! Property ioThreads changed.
    void ioThreadsChanged();
    //! Property maxClients changed.
    void maxClientsChanged();
    //! Property idleTimeout changed.
    void idleTimeoutChanged();
    //! Property writeLimit changed.
    void writeLimitChanged();
    //! Property clientCount changed (Corvane::clientCountChanged()).
    void clientCountChanged();
    //! Property clientKeys changed (Corvane::clientKeysChanged()).
    void clientKeysChanged();
    //! Property statistics changed (Corvane::statisticsChanged()).
    void statisticsChanged();
    //! Property errorString changed.
    void errorStringChanged();

private:
    Q_DISABLE_COPY(CorvaneTcpServer)

    void start();
    void onServerPortChanged();
    void onWarning(const QString &text);

    std::unique_ptr<Corvane> m_corvane;
    QString m_host = QStringLiteral("127.0.0.1");
    int m_port = 0;
    // What port() showed when portChanged() was last emitted.
    int m_shownPort = 0;
    QString m_errorString;
    bool m_complete = false;
    bool m_listenWhenComplete = false;
    bool m_framingRefused = false;
};

#endif // CORVANETCPSERVER_H
