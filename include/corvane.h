#ifndef CORVANE_H
#define CORVANE_H

#include "corvane_global.h"
#include "qnettcpserver.h"

#include <QtCore/QByteArray>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariantMap>
#include <QtNetwork/QHostAddress>

/*!
    The host-facing contract of the library: a TCP server that hands every
    received block to the host and sends the host's blocks to its clients.

    Every object of the library belongs to the thread that created the
    object, which must run a Qt event loop; every call is made on that
    thread, except that the two sendDatas() slots may also be reached from
    other threads through a queued connection or
    QMetaObject::invokeMethod(..., Qt::QueuedConnection). The signals are
    emitted on that thread too.
*/
class CORVANE_EXPORT ICorvane : public QObject
{
    Q_OBJECT
public:
    //! QObject's constructors; the library's own object is a Corvane.
    using QObject::QObject;

signals:
    //! One block of bytes from some client, exactly as read; it does not say which client.
    //! No framing: a block the client sent may arrive in pieces, several in one.
    void RecvDatas(QByteArray m_data);
    //! Declared for compatibility; never emitted.
    void RecvDatas(QString m_IPAddress, QByteArray m_data);
    //! One status map: a server start ("server_state" "is Open success ") or stop
    //! ("close listen "), or a client's "connect" or "Disconnect" ("client_state").
    //! Server maps hold "server_address", "server_port", "server_state", "type" = "server";
    //! client maps "client_address", "client_name", "client_port", "client_state",
    //! "type" = "client". Ports are int, everything else QString.
    void SignalConnect(QVariantMap m_map);
    //! Every warning the library logs, with the text of its log line (since 1.1: a failed
    //! start, an accept failure, a refusal at maxClients, a client dropped at writeLimit or
    //! idleTimeout, a connection dropped before its PROXY header was read).
    void SignalWarning(QString message);

public slots:
    //! Writes the bytes to every connected client. Never blocks: unsent bytes are buffered.
    virtual void sendDatas(const QByteArray &m_data) = 0;
    //! Writes the bytes to the client with the given key, its "client_address", a hyphen
    //! and its "client_port" (127.0.0.1-50312, ::1-50312); an unknown key does nothing.
    virtual void sendDatas(QString IPAddress_port, const QByteArray &m_data) = 0;

public:
    //! Starts listening on a numeric IPv4 or IPv6 address (an empty text: every IPv4
    //! interface; names are not looked up) and port (its low 16 bits). Success is reported
    //! with an "is Open success " status map while this runs; failure only as a warning
    //! in the log. Connect to SignalConnect() first.
    virtual void OpenServer(QString, int) = 0;
    //! Drops every client (a "Disconnect" map each), stops listening and reports a
    //! "close listen " map, also when not listening. OpenServer() may follow.
    virtual void CloseServer() = 0;
    //! Registers a function that is called on the owner thread with every received block,
    //! after RecvDatas(). A null pointer unregisters; returns true.
    virtual bool regFunc(void (*)(QByteArray)) = 0;
};

/*!
    The library object. Owned by the host; never give it a parent.
    Deleting it drops every client and stops listening, reporting both
    through SignalConnect() during the deletion. Never delete it from
    inside one of its own signals: use deleteLater() there.
*/
class CORVANE_EXPORT Corvane : public ICorvane
{
    Q_OBJECT
public:
    //! Both arguments are ignored: the object listens only after OpenServer().
    explicit Corvane(const QHostAddress &address = QHostAddress::Any, quint16 port = 0);
    //! Stops like CloseServer(), reporting through SignalConnect() during the deletion.
    ~Corvane() override;

    //! See ICorvane::OpenServer().
    void OpenServer(QString ip, int port) override;
    //! See ICorvane::CloseServer().
    void CloseServer() override;
    //! See ICorvane::regFunc().
    bool regFunc(void (*callback)(QByteArray)) override;

signals:
    //! Declared for compatibility; never emitted.
    void sgFrameReady(QByteArray);

public slots:
    //! See ICorvane::sendDatas(const QByteArray &).
    void sendDatas(const QByteArray &m_data) override;
    //! See ICorvane::sendDatas(QString, const QByteArray &).
    void sendDatas(QString IpAddress, const QByteArray &m_data) override;

protected slots:
    //! Emits RecvDatas(QByteArray) with the bytes.
    void onRecvData(QByteArray mdata);

private:
    Q_DISABLE_COPY(Corvane)

    QNetTcpServer m_server;
    void (*m_callback)(QByteArray) = nullptr;

    // Limits and scale-out, each off at 0 or false (the default). Read and write them with
    // the accessors or with setProperty()/property() through an ICorvane *; owner thread.
    Q_PROPERTY(int maxClients READ maxClients WRITE setMaxClients)
    Q_PROPERTY(qint64 writeLimit READ writeLimit WRITE setWriteLimit)
    Q_PROPERTY(int idleTimeout READ idleTimeout WRITE setIdleTimeout)
    Q_PROPERTY(bool keepAlive READ keepAlive WRITE setKeepAlive)
    Q_PROPERTY(bool reusePort READ reusePort WRITE setReusePort)
    Q_PROPERTY(bool proxyProtocol READ proxyProtocol WRITE setProxyProtocol)

public:
    //! With this many clients connected, a new connection is accepted and closed at once:
    //! no session, no map, and one warning per run of refusals. Lowering it drops nobody.
    //! \since 1.1
    int maxClients() const;
    void setMaxClients(int count);
    //! A client with more bytes than this waiting to be written to its socket is dropped
    //! (its "Disconnect" map) with a warning naming its key. Checked whenever bytes are
    //! sent to a client. \since 1.1
    qint64 writeLimit() const;
    void setWriteLimit(qint64 bytes);
    //! A client that has sent nothing for this many milliseconds is dropped (its
    //! "Disconnect" map) with a warning naming its key. A change applies at once to the
    //! clients connected, counting from the last bytes each sent. \since 1.1
    int idleTimeout() const;
    void setIdleTimeout(int ms);
    //! TCP keepalive (SO_KEEPALIVE) on every socket accepted from then on. \since 1.1
    bool keepAlive() const;
    void setKeepAlive(bool on);
    //! Listen with SO_REUSEPORT, so that several processes share one port and the kernel
    //! spreads the connections among them. Read by OpenServer(). \since 1.1
    bool reusePort() const;
    void setReusePort(bool on);
    //! Every connection accepted from then on starts with a PROXY protocol header (version
    //! 1 or 2), which is consumed: maps, key and sendDatas() use the client it names. A
    //! connection without a valid header within 5 s is closed with a warning and no map;
    //! the "connect" map comes once the header is read. \since 1.1
    bool proxyProtocol() const;
    void setProxyProtocol(bool on);
};

//! Creates a Corvane on the heap (both arguments are ignored); free it with CorvaneDelete()
//! on the same thread. C linkage: dlsym()/QLibrary find it as "CorvaneCreate".
extern "C" CORVANE_EXPORT ICorvane *CorvaneCreate(const QHostAddress &address, quint16 port);
//! Deletes an object made by CorvaneCreate() at once, with the reports of ~Corvane();
//! a null pointer does nothing.
extern "C" CORVANE_EXPORT void CorvaneDelete(ICorvane *object);

#endif // CORVANE_H
