#ifndef CORVANE_H
#define CORVANE_H

#include "corvane_global.h"
#include "qnettcpserver.h"

#include <QtCore/QByteArray>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariant>
#include <QtCore/QVariantList>
#include <QtCore/QVariantMap>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QSslConfiguration>

/*!
    \file corvane.h
    The library's one header for hosts: the host interface ICorvane, the library's object
    Corvane, and the C entry points CorvaneCreate(), CorvaneDelete() and CorvaneVersion().
    Installed as corvane/corvane.h (corvane-qt6/corvane.h for the Qt 6 build), with
    corvane_global.h and qnettcpserver.h beside it (the latter an internal header that
    Corvane needs for its layout).
*/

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
    //! No framing: a block the client sent may arrive in pieces, several in one (unless the
    //! host sets a framing with Corvane::setFraming(), since 1.2: then one whole message).
    void RecvDatas(QByteArray m_data);
    //! The same block again, with the client key of the client that sent it (as
    //! sendDatas(QString, const QByteArray &) takes it): emitted right after
    //! RecvDatas(QByteArray) for that block, once for each, in the same order. The
    //! regFunc() callback runs between the two.
    //! \since 1.1 (declared in 1.0, never emitted there)
    void RecvDatas(QString m_IPAddress, QByteArray m_data);
    //! One status map: a server start ("server_state" "is Open success ") or stop
    //! ("close listen "), or a client's "connect" or "Disconnect" ("client_state").
    //! Server maps hold "server_address", "server_port", "server_state", "type" = "server";
    //! client maps "client_address", "client_name", "client_port", "client_state",
    //! "type" = "client". Ports are int, everything else QString.
    void SignalConnect(QVariantMap m_map);
    //! Every warning the library logs (a failed start, a refused accept, a refusal at
    //! maxClients, a client dropped at writeLimit or idleTimeout, a connection dropped
    //! before its PROXY header was read), with exactly the text of the logged line, emitted
    //! right after the line is logged. \since 1.1 (declared in 1.0, never emitted there)
    void SignalWarning(QString message);

public slots:
    //! Writes the bytes to every connected client. Never blocks: unsent bytes are buffered.
    virtual void sendDatas(const QByteArray &m_data) = 0;
    //! Writes the bytes to the client with the given key, its "client_address", a hyphen
    //! and its "client_port" (127.0.0.1-50312, ::1-50312); an unknown key does nothing.
    virtual void sendDatas(QString IPAddress_port, const QByteArray &m_data) = 0;

public:
    //! Starts listening on a numeric IPv4 or IPv6 address (an empty text: every IPv4
    //! interface; names are not looked up) and port (0 to 65535; 0 lets the system pick one).
    //! Success is reported with an "is Open success " status map while this runs; failure only
    //! as a warning in the log. Connect to SignalConnect() first. Since 1.4 a port outside 0 to
    //! 65535 is such a failure (`Could not start server. Error:  "the port <n> is out of
    //! range"`); earlier releases listened on its low 16 bits.
    virtual void OpenServer(QString, int) = 0;
    //! Drops every client (a "Disconnect" map each), stops listening and reports a
    //! "close listen " map, also when not listening. OpenServer() may follow.
    virtual void CloseServer() = 0;
    //! Registers a function that is called on the owner thread with every received block,
    //! after RecvDatas(QByteArray) has reached its direct receivers and before
    //! RecvDatas(QString, QByteArray) is emitted. A null pointer unregisters; returns true.
    virtual bool regFunc(void (*)(QByteArray)) = 0;
};

/*!
    The library object. Owned by the host; never give it a parent.
    Deleting it drops every client and stops listening, reporting both
    through SignalConnect() during the deletion. Since 1.2 it may also be
    deleted from inside one of its own signals' receivers; deleteLater()
    remains the usual way there.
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

public:
    // Members since 1.1, declared after the 1.0 ones so that the meta-object keeps the 1.0
    // methods in their places. A host that holds only an ICorvane* reaches them through
    // the meta-object: object->property("clientCount"), QMetaObject::invokeMethod(object,
    // "pendingBytes", Q_RETURN_ARG(qint64, n), Q_ARG(QString, key)).
    // Since 1.2 the state properties notify (the signals after the 1.1 members).
    Q_PROPERTY(bool listening READ isListening NOTIFY listeningChanged)
    Q_PROPERTY(QString serverAddress READ serverAddress NOTIFY serverAddressChanged)
    Q_PROPERTY(int serverPort READ serverPort NOTIFY serverPortChanged)
    Q_PROPERTY(int clientCount READ clientCount NOTIFY clientCountChanged)
    Q_PROPERTY(QStringList clientKeys READ clientKeys NOTIFY clientKeysChanged)

    //! Property listening: whether the object is listening now. Owner thread only, like
    //! every member below.
    //! \since 1.1
    bool isListening() const;
    //! Property serverAddress: the address it listens on, as the "is Open success " map
    //! showed it ("server_address"); empty when not listening.
    //! \since 1.1
    QString serverAddress() const;
    //! Property serverPort: the port it is bound to, the system's choice when port 0 was
    //! asked for (the status maps keep the port as given); 0 when not listening.
    //! \since 1.1
    int serverPort() const;
    //! Property clientCount: the clients connected now, each announced with a "connect"
    //! map and not yet reported with its "Disconnect" map.
    //! \since 1.1
    int clientCount() const;
    //! Property clientKeys: the keys of those clients, in ascending socket descriptor order.
    //! \since 1.1
    QStringList clientKeys() const;

    //! The bytes handed to the client with that key (sendDatas()) that are not yet written
    //! to its socket; -1 when no client has that key.
    //! \since 1.1
    Q_INVOKABLE qint64 pendingBytes(const QString &key) const;

public slots:
    //! Drops the client with that key exactly as CloseServer() drops each client (its log
    //! lines, its one "Disconnect" map, reported before this returns); returns whether a
    //! client had that key. Safe from every receiver of the object's signals and from the
    //! regFunc() callback, the client's own included.
    //! \since 1.1
    bool closeClient(const QString &key);

public:
    // Limits and scale-out, each off at 0 or false (the default) and read-write:
    // object->setProperty("maxClients", 500) through an ICorvane *.
    Q_PROPERTY(int maxClients READ maxClients WRITE setMaxClients)
    Q_PROPERTY(qint64 writeLimit READ writeLimit WRITE setWriteLimit)
    Q_PROPERTY(int idleTimeout READ idleTimeout WRITE setIdleTimeout)
    Q_PROPERTY(bool keepAlive READ keepAlive WRITE setKeepAlive)
    Q_PROPERTY(bool reusePort READ reusePort WRITE setReusePort)
    Q_PROPERTY(bool proxyProtocol READ proxyProtocol WRITE setProxyProtocol)

    //! Property maxClients: with this many clients connected, a new connection is accepted
    //! and closed at once (no session, no map), with one warning per run of refusals.
    //! Lowering it drops nobody. Owner thread only, like every member below.
    //! \since 1.1
    int maxClients() const;
    //! Sets property maxClients; 0 is no limit. \since 1.1
    void setMaxClients(int count);
    //! Property writeLimit: a client with more bytes than this waiting to be written to its
    //! socket is dropped (its "Disconnect" map) with a warning naming its key. Checked
    //! whenever bytes are sent to a client.
    //! \since 1.1
    qint64 writeLimit() const;
    //! Sets property writeLimit, in bytes; 0 is no limit. \since 1.1
    void setWriteLimit(qint64 bytes);
    //! Property idleTimeout: a client that has sent nothing for this many milliseconds is
    //! dropped (its "Disconnect" map) with a warning naming its key. A change applies at
    //! once to the clients connected, counting from the last bytes each sent.
    //! \since 1.1
    int idleTimeout() const;
    //! Sets property idleTimeout, in milliseconds; 0 is no timeout. \since 1.1
    void setIdleTimeout(int ms);
    //! Property keepAlive: TCP keepalive (SO_KEEPALIVE) on every socket accepted from then on.
    //! \since 1.1
    bool keepAlive() const;
    //! Sets property keepAlive. \since 1.1
    void setKeepAlive(bool on);
    //! Property reusePort: listen with SO_REUSEPORT, so that several processes share one port
    //! and the kernel spreads the connections among them. Read by OpenServer().
    //! \since 1.1
    bool reusePort() const;
    //! Sets property reusePort; the next OpenServer() reads it. \since 1.1
    void setReusePort(bool on);
    //! Property proxyProtocol: every connection accepted from then on starts with a PROXY
    //! protocol header (version 1 or 2), which is consumed: maps, key and sendDatas() use the
    //! client it names, and the "connect" map comes once the header is read. A connection
    //! without a valid header within 5 s is closed with a warning and no map.
    //! \since 1.1
    bool proxyProtocol() const;
    //! Sets property proxyProtocol. \since 1.1
    void setProxyProtocol(bool on);

public:
    // TLS. Set up before OpenServer(); each call applies from the next OpenServer() on.
    // A call that fails logs a warning, emits it as SignalWarning() and changes nothing.
    // Owner thread only.

    //! Serves TLS 1.2 or later (Qt's default ciphers) with a PEM certificate file (the
    //! server's certificate first, then any intermediate ones) and a PEM private key file
    //! without a pass phrase. False when a file cannot be read, is not PEM, or the key does
    //! not belong to the certificate. Clients are announced once their handshake is done;
    //! a failed handshake is logged and emitted as a warning naming the client's key.
    //! \since 1.1
    Q_INVOKABLE bool useTls(const QString &certificateFile, const QString &privateKeyFile);
    //! Serves TLS with a configuration the host built (it needs a local certificate and its
    //! private key; a protocol below TLS 1.2 is raised to TLS 1.2 or later). A null
    //! QSslConfiguration switches TLS off again. \since 1.1
    Q_INVOKABLE void setSslConfiguration(const QSslConfiguration &configuration);
    //! In TLS mode, clients must present a certificate that chains to one of the
    //! authorities in the PEM file; their status maps carry its subject as
    //! "client_certificate". False when the file cannot be read or holds no PEM
    //! certificate. \since 1.1
    Q_INVOKABLE bool requireClientCertificates(const QString &caFile);
    //! True once TLS is set up (property "tls"). \since 1.1
    //! Since 1.2, useTls(), setSslConfiguration() and requireClientCertificates() called
    //! while listening with TLS apply to the handshakes that start after the call; the
    //! clients connected keep theirs.
    bool usesTls() const;
    Q_PROPERTY(bool tls READ usesTls)

public:
    // Members since 1.2, after the 1.1 ones.

    //! Property maxClientsPerAddress: a connection from an address (the real client's,
    //! after a PROXY header) that already has this many clients is closed before it is
    //! announced, with one warning per run of refusals from that address; 0 (the default)
    //! is no limit. Owner thread only, like every member below.
    //! \since 1.2
    Q_PROPERTY(int maxClientsPerAddress READ maxClientsPerAddress WRITE setMaxClientsPerAddress)
    int maxClientsPerAddress() const;
    //! Sets property maxClientsPerAddress; 0 is no limit. \since 1.2
    void setMaxClientsPerAddress(int count);

    //! What the object knows of the client with that key: "key", "address", "port" (the
    //! real client after a PROXY header), "connected_at" (QDateTime, UTC),
    //! "bytes_received", "bytes_sent" (passed on to the system), "pending_bytes",
    //! "idle_ms", "rtt_us" (the kernel's estimate; -1 when unknown), "tls" (bool), with
    //! "tls_protocol" and "tls_cipher" in TLS mode, and "client_certificate" when the
    //! client presented one; "messages_received" (with a framing), "receiving" (false while
    //! pauseReceiving() holds it) and "closing" (true while disconnectClient() ends it);
    //! since 1.5 "rate_limited" (true while readRateLimit holds it back). An empty map for an
    //! unknown key.
    //! \since 1.2
    Q_INVOKABLE QVariantMap clientInfo(const QString &key) const;

    //! Property statistics: counts since the object was made: "clients" (now),
    //! "peak_clients", "accepted" (announced), "refused" (closed before they were
    //! announced: the client and address limits, a key in use, a failed PROXY header or
    //! TLS handshake), "dropped" (at writeLimit or idleTimeout, or for breaking the framing),
    //! "bytes_received", "bytes_sent". Cheap: a read touches no socket.
    //! \since 1.2
    Q_PROPERTY(QVariantMap statistics READ statistics NOTIFY statisticsChanged)
    QVariantMap statistics() const;

signals:
    //! A client was announced: emitted right after its "connect" map.
    //! \since 1.2
    void clientConnected(QString key);
    //! A client is gone: emitted right after its "Disconnect" map, exactly once for each
    //! clientConnected(). The reason is one of "client closed" (the client closed its
    //! connection), "client error" (it reset the connection, or another socket error),
    //! "host closed" (closeClient(), disconnectClient()), "server closed" (CloseServer(), the
    //! object's deletion, a drain's deadline), "write limit", "idle timeout", "message size
    //! limit", "bad message header" (setFraming()).
    //! \since 1.2
    void clientDisconnected(QString key, QString reason);
    //! Property listening changed: right after the "is Open success " map of a start, or
    //! the "close listen " map of a stop that stopped listening.
    //! \since 1.2
    void listeningChanged(bool listening);
    //! Property clientCount: once per change, right after the matching "connect" or
    //! "Disconnect" map (and clientConnected() or clientDisconnected()).
    //! \since 1.2
    void clientCountChanged(int count);
    //! Property clientKeys changed: right after clientCountChanged().
    //! \since 1.2
    void clientKeysChanged();
    //! Property accepting changed (pauseAccepting(), resumeAccepting(), a start or stop).
    //! \since 1.2
    void acceptingChanged(bool accepting);
    //! Property draining changed: true when drain() starts, false right after the drain's
    //! "close listen " map.
    //! \since 1.2
    void drainingChanged(bool draining);

public:
    // Messages and endings, since 1.2.

    //! Cuts what each client sends into whole messages: from then on RecvDatas() (both) and
    //! the regFunc() callback carry exactly one message per emission, in order, for the
    //! clients that connect after the call; a client keeps the framing it was announced with.
    //! Keys: "mode" ("bytes", the default: blocks as they are read; "lines"; "delimiter";
    //! "length"), "delimiter" (1 to 16 bytes, mode "delimiter"), "max_message_size" (bytes,
    //! default 1048576), and for mode "length": "length_size" (1, 2, 4 or 8; default 4),
    //! "length_offset" (bytes before the field; 0), "length_adjustment" (added to the field's
    //! value to give the bytes after the field; 0), "big_endian" (true), "keep_header"
    //! (false: a message is the body only). Returns false, with the warning
    //! `Could not use the framing. Error:  "<what is wrong>"`, and changes nothing when a key
    //! is unknown, of the wrong type or out of range. Owner thread only.
    //! \since 1.2
    Q_INVOKABLE bool setFraming(const QVariantMap &settings);
    //! Property framing: the settings in force for the next clients, every key filled in.
    //! \since 1.2
    Q_PROPERTY(QVariantMap framing READ framing)
    QVariantMap framing() const;

    //! Property accepting: false while accepting is paused. \since 1.2
    Q_PROPERTY(bool accepting READ isAccepting NOTIFY acceptingChanged)
    bool isAccepting() const;
    //! Property draining: true from drain() until its "close listen " map. \since 1.2
    Q_PROPERTY(bool draining READ isDraining NOTIFY drainingChanged)
    bool isDraining() const;

    //! Stops listening at once (the port is free for a successor) and keeps serving the
    //! connected clients, both ways, until they leave; at the deadline each one left is ended
    //! in order as disconnectClient(key, 1000) ends one, but with the reason "server closed"
    //! (a client the host is already ending keeps its own). When the last is gone, the
    //! "close listen " map, exactly as CloseServer() reports it. CloseServer() or deletion
    //! during a drain drops the rest at once; OpenServer() during a drain ends it as
    //! CloseServer() would, then starts.
    //! \since 1.2
    Q_INVOKABLE void drain(int timeoutMs);

public slots:
    //! Sends one message to every client, framed with each client's framing ("lines":
    //! followed by a newline; "delimiter": by the delimiter; "length": after its header;
    //! "bytes": as sendDatas()). Refused, with the warning
    //! `Could not send a message. Error:  "<why>"` and nothing written to anyone, when the
    //! message cannot be framed for a client (it holds the delimiter, it is over
    //! "max_message_size" or what the length field can hold, "length_offset" is not 0).
    //! Callable from other threads through a queued invocation, like sendDatas().
    //! \since 1.2
    bool sendMessage(const QByteArray &message);
    //! The same for the client with that key; false for an unknown key.
    //! \since 1.2
    bool sendMessage(QString key, const QByteArray &message);
    //! Ends the client's connection in order: the bytes still pending to it are written, then
    //! its write side is closed (in TLS mode after the close notice); what it still sends is
    //! delivered until it closes its side, or until timeoutMs, when the connection is aborted.
    //! One "Disconnect" map once it is gone. Meanwhile it stays in clientKeys, sends to it are
    //! ignored, and closeClient() on it aborts at once. Returns whether a client had that key.
    //! \since 1.2
    bool disconnectClient(const QString &key, int timeoutMs = 5000);
    //! New connections wait in the kernel's backlog, neither refused nor announced, until
    //! resumeAccepting(). \since 1.2
    void pauseAccepting();
    //! Takes the connections that waited, in order, and accepts again. \since 1.2
    void resumeAccepting();
    //! Reads nothing more from the client until resumeReceiving(): the kernel's buffers fill
    //! and TCP holds the client back; no RecvDatas for it, its idleTimeout does not run, and
    //! a disconnect is still reported. Returns whether a client had that key.
    //! \since 1.2
    bool pauseReceiving(const QString &key);
    //! Reads from the client again, every byte in order; returns whether a client had
    //! that key. \since 1.2
    bool resumeReceiving(const QString &key);

public:
    // I/O threads, since 1.3.

    //! Property ioThreads, read by OpenServer(): 0 (the default, or CORVANE_IO_THREADS from
    //! the environment) serves every client's socket on this object's thread; N (1 to 256)
    //! has the object run N I/O threads, and each connection's socket, PROXY header, TLS and
    //! framing live on one of them (the one with the fewest clients), with no thread per
    //! client. Every signal is still emitted on this object's thread, in the same order for
    //! each client; the reports of data, and of endings that come by themselves, follow the
    //! I/O thread's by a hop. CloseServer() and deletion end every client and stop the
    //! threads. A start while the clients of a drain remain keeps the threads they use.
    //! Since 1.4 a count outside 0 to 256 is refused with a warning, and the value stays.
    //! \since 1.3
    Q_PROPERTY(int ioThreads READ ioThreads WRITE setIoThreads)
    int ioThreads() const;
    //! Sets property ioThreads (0 to 256), for the next OpenServer(). \since 1.3
    void setIoThreads(int count);
    //! Property readAheadLimit: with I/O threads, the bytes (or messages) read from one client
    //! that may wait for this object's thread; beyond it, that client's I/O thread stops
    //! reading it until half has been taken, and TCP holds the client back. Default 4 MiB;
    //! 0 is no bound.
    //! \since 1.3
    Q_PROPERTY(qint64 readAheadLimit READ readAheadLimit WRITE setReadAheadLimit)
    qint64 readAheadLimit() const;
    //! Sets property readAheadLimit, in bytes; 0 is no bound. \since 1.3
    void setReadAheadLimit(qint64 bytes);

public:
    // Members since 1.4, after the 1.3 ones.

    //! Property noDelay: TCP_NODELAY on every socket accepted from then on, so that a short
    //! reply goes out at once rather than after the client's acknowledgement of the last
    //! one. Default true; false leaves Nagle's algorithm on. Owner thread only.
    //! \since 1.4
    Q_PROPERTY(bool noDelay READ noDelay WRITE setNoDelay)
    bool noDelay() const;
    //! Sets property noDelay. \since 1.4
    void setNoDelay(bool on);
    //! Property ioSpinMicroseconds, read by OpenServer() with ioThreads: how long an I/O
    //! thread that has run out of work keeps looking for more (a client's bytes, this
    //! object's sends) without sleeping. A reply sent within that time leaves at once, with
    //! no thread to wake, at the cost of up to that much CPU time on the thread after each
    //! burst of work; an idle server spins not at all. 0 to 1000, default 100; 0 sleeps at
    //! once. A value outside is refused with a warning, and the value stays. Owner thread
    //! only.
    //! \since 1.4
    Q_PROPERTY(int ioSpinMicroseconds READ ioSpinMicroseconds WRITE setIoSpinMicroseconds NOTIFY
                       ioSpinMicrosecondsChanged)
    int ioSpinMicroseconds() const;
    //! Sets property ioSpinMicroseconds. \since 1.4
    void setIoSpinMicroseconds(int microseconds);

signals:
    //! Property ioSpinMicroseconds changed.
    //! \since 1.4
    void ioSpinMicrosecondsChanged(int microseconds);

signals:
    //! Property serverPort changed: a start made it the bound port, or a stop (CloseServer(),
    //! drain(), the deletion) made it 0. Emitted right before listeningChanged(), and only when
    //! the value differs from what the property showed before.
    //! \since 1.4
    void serverPortChanged(int port);
    //! Property serverAddress changed, as serverPortChanged(): a start made it the address
    //! listened on, a stop made it empty. A start on every IPv4 interface (an empty text)
    //! leaves it empty, so it is not emitted then. Right after serverPortChanged().
    //! \since 1.4
    void serverAddressChanged(QString address);
    //! Property statistics may have changed: emitted right after each clientKeysChanged(),
    //! that is whenever a client is announced or gone ("clients", "peak_clients", "accepted",
    //! "dropped"). The byte counts and "refused" change without it, so that neither a block
    //! of data nor a refused connection costs an emission; read the property for them.
    //! \since 1.4
    void statisticsChanged();

public:
    // Members since 1.5, after the 1.4 ones.

    //! Keeps the host's own data with the client that has that key (announced with its
    //! "connect" map, not yet reported gone), replacing what was kept; an invalid QVariant
    //! clears it. The data stays readable, and settable, from the receivers of the client's
    //! "Disconnect" map and of clientDisconnected(), and is dropped once clientDisconnected()
    //! has reached them all (a value set there is dropped too). A later client under the same
    //! key starts with none. Returns false, keeping nothing, when no client has that key: a
    //! connection not announced yet, or one whose end has been reported. The data is an
    //! ordinary QVariant: the object copies it and destroys its copy when it drops it, and
    //! owns nothing a pointer in it points to. Owner thread only, like every member below.
    //! \since 1.5
    Q_INVOKABLE bool setClientData(const QString &key, const QVariant &data);
    //! The data kept with the client that has that key (see setClientData()); an invalid
    //! QVariant when it has none, or no client has that key.
    //! \since 1.5
    Q_INVOKABLE QVariant clientData(const QString &key) const;

    //! The object's figures in the Prometheus text exposition format (version 0.0.4; serve it
    //! as "text/plain; version=0.0.4; charset=utf-8"): the gauges corvane_clients,
    //! corvane_peak_clients, corvane_pending_bytes (bytes handed to the connected clients and
    //! not yet written to their sockets), corvane_listening (1 or 0) and corvane_io_threads
    //! (the threads of the current start; 0 when this object's thread serves the sockets), and
    //! the counters corvane_accepted_total, corvane_refused_total,
    //! corvane_bytes_received_total, corvane_bytes_sent_total (as statistics() counts them),
    //! corvane_messages_received_total (the emissions of RecvDatas(QByteArray): whole messages
    //! with a framing, blocks as read without one) and corvane_dropped_total, one series for
    //! each reason clientDisconnected() gives (label reason), zeros included, counting every
    //! client reported gone. Every sample has the label server when metricsLabel is set.
    //! Cheap: a read touches no socket.
    //! \since 1.5
    Q_INVOKABLE QString metricsText() const;
    //! Property metricsLabel: the value of the label server="..." on every sample of
    //! metricsText(), so that one scraper tells several objects apart; empty (the default)
    //! leaves the label out. Any text: the metrics text escapes it.
    //! \since 1.5
    Q_PROPERTY(QString metricsLabel READ metricsLabel WRITE setMetricsLabel)
    QString metricsLabel() const;
    //! Sets property metricsLabel. \since 1.5
    void setMetricsLabel(const QString &label);

    //! Property localSocketMode, read by OpenServer() with a local address ("unix:/path"):
    //! the permissions of the socket file, set before any client can connect through it
    //! (connecting needs write permission on the file). 0 to 0777 (511), default 0660 (432:
    //! the owner and the group). A value outside is refused with a warning, and the value
    //! stays. An abstract name ("unix:@name") has no file and ignores it. Owner thread only.
    //! \since 1.5
    Q_PROPERTY(int localSocketMode READ localSocketMode WRITE setLocalSocketMode)
    int localSocketMode() const;
    //! Sets property localSocketMode, for the next OpenServer(). \since 1.5
    void setLocalSocketMode(int mode);
    //! Property allowedUids: the user ids whose processes may be clients of a local socket;
    //! a connection from any other is closed before it is announced, with the warning
    //! "Dropped a connection before it was announced:" and "unix-<n>: uid <u> is not
    //! allowed", and counts as refused. Empty (the default) lets in everyone who can open
    //! the socket. Read as each connection is announced; TCP clients are not affected.
    //! A list with an entry that is not a user id (a number from 0 up) is refused with a
    //! warning, and the value stays. Owner thread only.
    //! \since 1.5
    Q_PROPERTY(QVariantList allowedUids READ allowedUids WRITE setAllowedUids)
    QVariantList allowedUids() const;
    //! Sets property allowedUids (a list of ints). \since 1.5
    void setAllowedUids(const QVariantList &uids);

    //! Property readRateLimit: the bytes per second read from each client at most, with a
    //! burst of one second's worth (a token bucket). A client that sends faster is read no
    //! faster: its bytes wait in the kernel and TCP holds it back; nothing is dropped, and
    //! every byte arrives in order. clientInfo() shows "rate_limited" (true while the rate
    //! holds the client back); a client held back is not idle for idleTimeout. A change
    //! applies to the clients connected too. 0 (the default) is no limit. Owner thread only.
    //! \since 1.5
    Q_PROPERTY(qint64 readRateLimit READ readRateLimit WRITE setReadRateLimit)
    qint64 readRateLimit() const;
    //! Sets property readRateLimit, in bytes per second; 0 is no limit. \since 1.5
    void setReadRateLimit(qint64 bytesPerSecond);
    //! Property acceptRateLimit: the connections per second taken from the backlog at most,
    //! with a burst of one second's worth. Those beyond it wait in the backlog, as with
    //! pauseAccepting() (neither refused nor announced), and are taken as the rate allows;
    //! the first wait of a run is warned about, `Accepting at the rate limit:  "<n> per
    //! second"`, and the next warning comes only after a run with no wait. Property accepting
    //! does not change for it, and a pause holds over it. 0 (the default) is no limit. Owner
    //! thread only.
    //! \since 1.5
    Q_PROPERTY(int acceptRateLimit READ acceptRateLimit WRITE setAcceptRateLimit)
    int acceptRateLimit() const;
    //! Sets property acceptRateLimit, in connections per second; 0 is no limit. \since 1.5
    void setAcceptRateLimit(int perSecond);

private:
    Q_DISABLE_COPY(Corvane)

    QNetTcpServer m_server;
    void (*m_callback)(QByteArray) = nullptr;
};

//! Creates a Corvane on the heap (both arguments are ignored); free it with CorvaneDelete()
//! on the same thread. C linkage: dlsym()/QLibrary find it as "CorvaneCreate".
extern "C" CORVANE_EXPORT ICorvane *CorvaneCreate(const QHostAddress &address, quint16 port);
//! Deletes an object made by CorvaneCreate() at once, with the reports of ~Corvane();
//! a null pointer does nothing.
extern "C" CORVANE_EXPORT void CorvaneDelete(ICorvane *object);
//! The library's version, "1.5.0": a host that loads the library at run time can check
//! what it got (QLibrary::resolve("CorvaneVersion")). C linkage.
//! \since 1.1
extern "C" CORVANE_EXPORT const char *CorvaneVersion();

#endif // CORVANE_H
