#ifndef QTRAWBENCHHOST_H
#define QTRAWBENCHHOST_H

// The benchmark job written directly on QTcpServer/QTcpSocket, all on one thread:
// what a user would write instead of using the library. With TLS, the server hands out
// QSslSockets and counts a client once its handshake is done; on a local socket it is
// QLocalServer/QLocalSocket, the same job on the same QIODevice calls.

#include "benchhost.h"

#include <QtCore/QSet>
#include <QtNetwork/QLocalServer>
#include <QtNetwork/QSslConfiguration>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

// A QTcpServer whose connections are QSslSockets in server mode, once it has a configuration.
class TlsCapableServer : public QTcpServer
{
public:
    QSslConfiguration tls;

protected:
    void incomingConnection(qintptr descriptor) override;
};

class QtRawBenchHost : public BenchHost
{
    Q_OBJECT
public:
    explicit QtRawBenchHost(QObject *parent = nullptr);
    ~QtRawBenchHost() override;

    // raiseBacklog: listen with SOMAXCONN instead of Qt's backlog of 50 and accept at most
    // eight connections per pass, as the library does.
    bool open(quint16 port, bool raiseBacklog);
    // Serves on the Unix-domain socket at path instead (a stale file there is removed).
    bool openLocal(const QString &path);
    // Serves TLS with the PEM files from open() on.
    bool useTls(const QString &certificateFile, const QString &keyFile);

protected:
    void setRelay(bool on) override { m_relay = on; }
    void broadcast(const QByteArray &block, int count) override;
    void dropAll() override;
    bool setFraming(const QByteArray &mode, qint64 maxMessageSize) override;
    void setReply(bool on) override { m_reply = on; }

private:
    Q_DISABLE_COPY(QtRawBenchHost)

    void onNewConnection();
    void onNewLocalConnection();
    void onReady(QIODevice *socket);
    void onReadyRead(QIODevice *socket);
    void onDisconnected(QIODevice *socket);
    void readLines(QIODevice *socket);
    void readLengthFrames(QIODevice *socket);
    static void abort(QIODevice *socket);

    enum class Framing { Bytes, Lines, Length };

    TlsCapableServer m_server;
    QLocalServer m_localServer;
    QSet<QIODevice *> m_clients;
    bool m_relay = false;
    bool m_reply = false;
    // The load generator sets the framing before its clients connect, so one for all will do.
    Framing m_framing = Framing::Bytes;
    qint64 m_maxMessageSize = kDefaultMaxMessageSize;
};

#endif // QTRAWBENCHHOST_H
