/*
 * Puts the host's interface on top of a QNetTcpServer: calls go down to the server or to the
 * ServerState reached through serverState(&m_server), and reports come back up as signals and the
 * registered callback. The constructor ties the upward path, with received data entering through
 * state.deliverToHost and lifecycle events through ServerEvents; the destructor stops the server
 * while those ties still hold. Some setters follow their write with settingsChanged(). Setters
 * that check a range or a list warn and keep the old value, while the read-ahead, read-rate and
 * accept-rate limits turn a negative number into 0.
 */
#include "corvane.h"

#include "server/hostpath.h"
#include "server/serverstate.h"

#include <QtCore/QMetaMethod>
#include <QtCore/QPointer>

#include <utility>

// Neither argument is used, hence no names: constructing wires the object up, and listening waits
// for OpenServer().
Corvane::Corvane(const QHostAddress &, quint16)
{
    // A deleteLater() from a receiver's nested event loop waits until the server's
    // code that emitted the report has returned.
    serverState(&m_server).deletionHold->watch(this);
    connect(&m_server, &QNetTcpServer::sgConnect, this, &ICorvane::SignalConnect);
    connect(&m_server, &QNetTcpServer::sgWarning, this, &ICorvane::SignalWarning);
    // Every block (or message) goes to the direct receivers of RecvDatas(QByteArray), then
    // the callback, then RecvDatas(QString, QByteArray), each through the host path; a
    // signal that nothing receives is not emitted at all.
    ServerState &state = serverState(&m_server);
    // A false from HostPath::report() ends the delivery at once and is passed to the caller. The
    // steps after it read m_callback and the connections of this object, so none of them may run
    // after a false.
    state.deliverToHost = [this, &state](const QString &key, const QByteArray &data) {
        // Static, so that the two signals are looked up on the first delivery and not again for
        // each message.
        static const QMetaMethod unkeyed =
                QMetaMethod::fromSignal(qOverload<QByteArray>(&ICorvane::RecvDatas));
        static const QMetaMethod keyed =
                QMetaMethod::fromSignal(qOverload<QString, QByteArray>(&ICorvane::RecvDatas));
        // Connections are checked anew on each delivery, so a receiver that connects later gets
        // the next block. With just a keyed receiver and no callback, this line and the next test
        // fall through and the data is emitted once.
        if (isSignalConnected(unkeyed) && !HostPath::report(state, [&] { emit RecvDatas(data); }))
            return false;
        if (m_callback && !HostPath::report(state, [&] { m_callback(data); }))
            return false;
        // True as well when nobody takes the keyed signal: an unheard block counts as delivered.
        return !isSignalConnected(keyed)
                || HostPath::report(state, [&] { emit RecvDatas(key, data); });
    };
    const ServerEvents &events = serverState(&m_server).events;
    connect(&events, &ServerEvents::clientConnected, this, &Corvane::clientConnected);
    connect(&events, &ServerEvents::clientDisconnected, this, &Corvane::clientDisconnected);
    // The address and port shown change only when listening does; they go out first, so that
    // a receiver of listeningChanged() finds every property notified. What they showed last is
    // kept in the connection: the class has no room for it.
    connect(&events, &ServerEvents::listeningChanged, this,
            [this, shownPort = 0, shownAddress = QString()](bool) mutable {
                // A receiver of serverPortChanged() may delete this object. The guard is a local,
                // as are port and address, so it can still be asked after the emit; the captured
                // values go with the connection and must not be touched then.
                const QPointer<Corvane> alive(this);
                const int port = serverPort();
                const QString address = serverAddress();
                // The new value is stored before the signal goes out, so a report nested in a
                // receiver compares with the current port. From 0, a start on 7000 emits once;
                // another report with 7000 emits nothing.
                if (std::exchange(shownPort, port) != port) {
                    emit serverPortChanged(port);
                    if (!alive)
                        return;
                }
                if (std::exchange(shownAddress, address) != address)
                    emit serverAddressChanged(address);
            });
    // Must stay below the lambda above: Qt calls the slots of a signal in the order they were
    // connected, and that order is what puts the port and address signals ahead of this one.
    connect(&events, &ServerEvents::listeningChanged, this, &Corvane::listeningChanged);
    connect(&events, &ServerEvents::clientCountChanged, this, &Corvane::clientCountChanged);
    connect(&events, &ServerEvents::clientKeysChanged, this, &Corvane::clientKeysChanged);
    // Clients coming and going, and nothing on the data path: see statisticsChanged().
    connect(&events, &ServerEvents::clientKeysChanged, this, &Corvane::statisticsChanged);
    connect(&events, &ServerEvents::acceptingChanged, this, &Corvane::acceptingChanged);
    connect(&events, &ServerEvents::drainingChanged, this, &Corvane::drainingChanged);
}

// Stops the server from the body, while m_server and the rest of the object are still whole,
// because stopping reports to the host through them.
Corvane::~Corvane()
{
    // A host may delete the object from one of its receivers: the library code below that
    // receiver touches nothing of it once the receiver returns. Deleting it again from a
    // receiver of the reports below would destroy it twice, which nothing can survive.
    ServerState &state = serverState(&m_server);
    // Sets the flag and reads its old value in one step. The first deletion finds false and goes
    // on; one made from within its reports finds true and ends the process. The flag has to be up
    // before stopServer(), which is where those reports run.
    if (std::exchange(state.destroying, true))
        qFatal("Corvane: the object was deleted again while its deletion was reporting; "
               "delete it once, or use deleteLater()");
    // The forwarding connections still stand: the host receives the drop and close reports.
    m_server.stopServer();
}

void Corvane::OpenServer(QString ip, int port)
{
    m_server.startServer(ip, port);
}

void Corvane::CloseServer()
{
    m_server.stopServer();
}

// Keeps one callback: a new one replaces the last, and a null pointer switches it off, since
// deliverToHost tests m_callback before the call. The result is true in either case.
bool Corvane::regFunc(void (*callback)(QByteArray))
{
    m_callback = callback;
    return true;
}

// Sends the bytes without framing; sendMessage() is the framed counterpart. The overload with one
// argument reaches all clients, the one with an address a single client, and neither tells the
// caller how it went.
void Corvane::sendDatas(const QByteArray &m_data)
{
    m_server.sendToAll(m_data);
}

void Corvane::sendDatas(QString IpAddress, const QByteArray &m_data)
{
    m_server.sendToClient(IpAddress, m_data);
}

// Emits the unkeyed signal alone: the callback and the keyed signal are served by deliverToHost,
// not here. The result of report() can be dropped because nothing of the object is used after it.
void Corvane::onRecvData(QByteArray mdata)
{
    HostPath::report(serverState(&m_server), [&] { emit RecvDatas(mdata); });
}

bool Corvane::closeClient(const QString &key)
{
    return m_server.closeClient(key);
}

qint64 Corvane::pendingBytes(const QString &key) const
{
    return m_server.pendingBytes(key);
}

bool Corvane::isListening() const
{
    return m_server.isListening();
}

QString Corvane::serverAddress() const
{
    return m_server.listeningAddress();
}

int Corvane::serverPort() const
{
    return m_server.listeningPort();
}

int Corvane::clientCount() const
{
    return m_server.clientCount();
}

QStringList Corvane::clientKeys() const
{
    return m_server.clientKeys();
}

int Corvane::maxClients() const
{
    return serverState(&m_server).limits.maxClients();
}

// The limit is written before settingsChanged(), so that whatever the server does in that call
// finds the new value. setKeepAlive(), setProxyProtocol() and setNoDelay() keep the same order.
void Corvane::setMaxClients(int count)
{
    serverState(&m_server).limits.setMaxClients(count);
    m_server.settingsChanged();
}

qint64 Corvane::writeLimit() const
{
    return serverState(&m_server).limits.writeLimit();
}

void Corvane::setWriteLimit(qint64 bytes)
{
    serverState(&m_server).limits.setWriteLimit(bytes);
}

int Corvane::idleTimeout() const
{
    return serverState(&m_server).limits.idleTimeout();
}

void Corvane::setIdleTimeout(int ms)
{
    serverState(&m_server).limits.setIdleTimeout(ms);
}

bool Corvane::keepAlive() const
{
    return serverState(&m_server).limits.keepAlive();
}

void Corvane::setKeepAlive(bool on)
{
    serverState(&m_server).limits.setKeepAlive(on);
    m_server.settingsChanged();
}

bool Corvane::reusePort() const
{
    return serverState(&m_server).reusePort;
}

// Stores the flag and does not tell the server, unlike setProxyProtocol() below, so the call
// itself does nothing to a socket that is already listening.
void Corvane::setReusePort(bool on)
{
    serverState(&m_server).reusePort = on;
}

bool Corvane::proxyProtocol() const
{
    return serverState(&m_server).proxyProtocol;
}

void Corvane::setProxyProtocol(bool on)
{
    serverState(&m_server).proxyProtocol = on;
    m_server.settingsChanged();
}

bool Corvane::useTls(const QString &certificateFile, const QString &privateKeyFile)
{
    return m_server.useTls(certificateFile, privateKeyFile);
}

void Corvane::setSslConfiguration(const QSslConfiguration &configuration)
{
    m_server.setSslConfiguration(configuration);
}

bool Corvane::requireClientCertificates(const QString &caFile)
{
    return m_server.requireClientCertificates(caFile);
}

bool Corvane::usesTls() const
{
    return m_server.usesTls();
}

int Corvane::maxClientsPerAddress() const
{
    return serverState(&m_server).limits.maxClientsPerAddress();
}

void Corvane::setMaxClientsPerAddress(int count)
{
    serverState(&m_server).limits.setMaxClientsPerAddress(count);
}

QVariantMap Corvane::clientInfo(const QString &key) const
{
    return m_server.clientInfo(key);
}

QVariantMap Corvane::statistics() const
{
    return m_server.statistics();
}

bool Corvane::setFraming(const QVariantMap &settings)
{
    return m_server.setFraming(settings);
}

QVariantMap Corvane::framing() const
{
    return m_server.framing();
}

bool Corvane::isAccepting() const
{
    return m_server.isAccepting();
}

bool Corvane::isDraining() const
{
    return m_server.isDraining();
}

void Corvane::drain(int timeoutMs)
{
    m_server.drain(timeoutMs);
}

bool Corvane::sendMessage(const QByteArray &message)
{
    return m_server.sendMessageToAll(message);
}

bool Corvane::sendMessage(QString key, const QByteArray &message)
{
    return m_server.sendMessageToClient(key, message);
}

bool Corvane::disconnectClient(const QString &key, int timeoutMs)
{
    return m_server.disconnectClient(key, timeoutMs);
}

void Corvane::pauseAccepting()
{
    m_server.setAccepting(false);
}

void Corvane::resumeAccepting()
{
    m_server.setAccepting(true);
}

bool Corvane::pauseReceiving(const QString &key)
{
    return m_server.setReceiving(key, false);
}

bool Corvane::resumeReceiving(const QString &key)
{
    return m_server.setReceiving(key, true);
}

// C linkage keeps the name unmangled, so a host can look it up by its plain name in a library
// loaded at run time. The caller owns the object and hands it back to CorvaneDelete(), which keeps
// new and delete inside the library. The arguments go to a constructor that ignores them.
extern "C" ICorvane *CorvaneCreate(const QHostAddress &address, quint16 port)
{
    return new Corvane(address, port);
}

// Null is allowed: deleting it does nothing. Anything else must come from CorvaneCreate() and be
// passed once.
extern "C" void CorvaneDelete(ICorvane *object)
{
    delete object;
}

extern "C" const char *CorvaneVersion()
{
    return CORVANE_VERSION_STRING;
}

int Corvane::ioThreads() const
{
    return serverState(&m_server).ioThreads;
}

// Refuses a count out of range instead of clamping it: -1 gives a warning and the earlier count
// stays. Both ends, 0 and kMaxIoThreads, are accepted.
void Corvane::setIoThreads(int count)
{
    if (count < 0 || count > ServerState::kMaxIoThreads) {
        m_server.warn("Could not set the I/O threads. Error: ",
                      QStringLiteral("%1 is not between 0 and %2")
                              .arg(count)
                              .arg(ServerState::kMaxIoThreads));
        return;
    }
    serverState(&m_server).ioThreads = count;
}

bool Corvane::noDelay() const
{
    return serverState(&m_server).noDelay;
}

void Corvane::setNoDelay(bool on)
{
    serverState(&m_server).noDelay = on;
    m_server.settingsChanged();
}

int Corvane::ioSpinMicroseconds() const
{
    return serverState(&m_server).ioSpinMicroseconds;
}

void Corvane::setIoSpinMicroseconds(int microseconds)
{
    if (microseconds < 0 || microseconds > ServerState::kMaxIoSpinMicroseconds) {
        m_server.warn("Could not set the I/O threads' spin. Error: ",
                      QStringLiteral("%1 is not between 0 and %2")
                              .arg(microseconds)
                              .arg(ServerState::kMaxIoSpinMicroseconds));
        return;
    }
    int &spin = serverState(&m_server).ioSpinMicroseconds;
    // Stored first, then announced, so a receiver that reads the property gets the new value.
    // Setting 50 twice emits once.
    if (std::exchange(spin, microseconds) != microseconds)
        emit ioSpinMicrosecondsChanged(microseconds);
}

qint64 Corvane::readAheadLimit() const
{
    return serverState(&m_server).readAheadLimit->load(std::memory_order_relaxed);
}

// A negative limit is stored as 0, so -5 reads back as 0. Relaxed order is enough because the
// number stands alone: no other data is published with it.
void Corvane::setReadAheadLimit(qint64 bytes)
{
    serverState(&m_server).readAheadLimit->store(qMax<qint64>(bytes, 0), std::memory_order_relaxed);
}

bool Corvane::setClientData(const QString &key, const QVariant &data)
{
    return m_server.setClientData(key, data);
}

QVariant Corvane::clientData(const QString &key) const
{
    return m_server.clientData(key);
}

QString Corvane::metricsText() const
{
    return m_server.metricsText();
}

QString Corvane::metricsLabel() const
{
    return serverState(&m_server).metricsLabel;
}

void Corvane::setMetricsLabel(const QString &label)
{
    serverState(&m_server).metricsLabel = label;
}

int Corvane::localSocketMode() const
{
    return serverState(&m_server).localSocketMode;
}

// The mode is a number, usually written in octal: 0600 is 384 and passes. Values above 0777 are
// refused, which keeps out the set-id and sticky bits, and also a decimal 600 written by mistake
// for 0600.
void Corvane::setLocalSocketMode(int mode)
{
    if (mode < 0 || mode > 0777) {
        m_server.warn("Could not set the local socket mode. Error: ",
                      QStringLiteral("%1 is not between 0 and 511 (0777)").arg(mode));
        return;
    }
    serverState(&m_server).localSocketMode = mode;
}

QVariantList Corvane::allowedUids() const
{
    QVariantList uids;
    for (const qint64 uid : serverState(&m_server).allowedUids)
        uids.append(int(uid));
    return uids;
}

// All or nothing: the entries are gathered in a local list that replaces the old one after the
// last has passed. With 1000 and then "abc", the second warns and the earlier list stays in force,
// without 1000 added.
void Corvane::setAllowedUids(const QVariantList &uids)
{
    QList<qint64> allowed;
    for (const QVariant &entry : uids) {
        bool ok = false;
        // Read as 64 bits so that a number too large for a uid is seen and refused: 4294967296
        // would wrap to 0 in 32 bits. Text such as "1000" converts too; text that is no number
        // clears ok.
        const qint64 uid = entry.toLongLong(&ok);
        // A uid_t is unsigned and 32 bits wide.
        if (!ok || uid < 0 || uid > qint64(0xffffffffu)) {
            m_server.warn("Could not set the allowed uids. Error: ",
                          QStringLiteral("%1 is not a user id").arg(entry.toString()));
            return;
        }
        allowed.append(uid);
    }
    serverState(&m_server).allowedUids = allowed;
}

qint64 Corvane::readRateLimit() const
{
    return serverState(&m_server).readRateLimit->load(std::memory_order_relaxed);
}

void Corvane::setReadRateLimit(qint64 bytesPerSecond)
{
    // Every connection, on whichever thread, reads it as it reads: nothing to hand over.
    serverState(&m_server).readRateLimit->store(qMax<qint64>(bytesPerSecond, 0),
                                                std::memory_order_relaxed);
}

int Corvane::acceptRateLimit() const
{
    return serverState(&m_server).acceptGate->acceptRate();
}

// A negative rate is passed on as 0, as in setReadRateLimit().
void Corvane::setAcceptRateLimit(int perSecond)
{
    // The gate judges for the server's thread and for the I/O threads alike.
    serverState(&m_server).acceptGate->setAcceptRate(qMax(perSecond, 0));
}
