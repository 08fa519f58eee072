/*
 * Lets QML declare and drive a server by wrapping one Corvane object, whose signals are passed on
 * as this type's own. Most setters hand the value down, read back what Corvane kept and notify on
 * a difference. Starting is the part with state: a start asked for during the declaration is
 * remembered until componentComplete(), and start() does nothing while the last framing map stands
 * refused. The port shown to QML switches between the bound and the requested one, so its changes
 * go through onServerPortChanged().
 */
#include "qml/corvanetcpserver.h"

#include <QtCore/QPointer>

CorvaneTcpServer::CorvaneTcpServer(QObject *parent) : QObject(parent), m_corvane(new Corvane)
{
    Corvane *corvane = m_corvane.get();
    connect(corvane, &Corvane::clientConnected, this, &CorvaneTcpServer::clientConnected);
    connect(corvane, &Corvane::clientDisconnected, this, &CorvaneTcpServer::clientDisconnected);
    // Connects the keyed overload alone. Corvane skips signals without receivers, so each block is
    // emitted once here. A direct connection of the unkeyed one would add a second emit per block.
    connect(corvane, qOverload<QString, QByteArray>(&ICorvane::RecvDatas), this,
            [this](const QString &key, const QByteArray &data) {
                // With its size: a message may hold NUL bytes.
                emit messageReceived(key, QString::fromUtf8(data.constData(), data.size()));
            });
    // Goes through a slot, not straight to warning(), because errorString has to be updated first.
    connect(corvane, &ICorvane::SignalWarning, this, &CorvaneTcpServer::onWarning);
    connect(corvane, &Corvane::serverPortChanged, this, &CorvaneTcpServer::onServerPortChanged);
    connect(corvane, &Corvane::listeningChanged, this, &CorvaneTcpServer::listeningChanged);
    connect(corvane, &Corvane::clientCountChanged, this, &CorvaneTcpServer::clientCountChanged);
    connect(corvane, &Corvane::clientKeysChanged, this, &CorvaneTcpServer::clientKeysChanged);
    connect(corvane, &Corvane::statisticsChanged, this, &CorvaneTcpServer::statisticsChanged);
}

CorvaneTcpServer::~CorvaneTcpServer()
{
    // The object's deletion reports each client's end; the QML handlers that would take
    // those reports belong to a component that is going away with this object.
    disconnect(m_corvane.get(), nullptr, this, nullptr);
    // Deleted here and not left to the member's own destruction: m_corvane is declared first, so
    // it would go last, after the other members.
    m_corvane.reset();
}

QString CorvaneTcpServer::host() const
{
    return m_host;
}

void CorvaneTcpServer::setHost(const QString &host)
{
    if (host == m_host)
        return;
    m_host = host;
    emit hostChanged();
}

int CorvaneTcpServer::port() const
{
    return m_corvane->isListening() ? m_corvane->serverPort() : m_port;
}

// While listening, this changes the next start and not what port() shows: bound to 7000, setting
// 8000 emits nothing, and 8000 appears once the server has stopped.
void CorvaneTcpServer::setPort(int port)
{
    m_port = port;
    onServerPortChanged();
}

// Compares what port() shows now with what it showed at the last signal. With 0 requested, a start
// bound to 40000 emits, and the stop back to 0 emits again. With 7000 requested, setPort() has
// already announced it, so binding 7000 emits nothing.
void CorvaneTcpServer::onServerPortChanged()
{
    const int shown = port();
    if (shown == m_shownPort)
        return;
    m_shownPort = shown;
    emit portChanged();
}

bool CorvaneTcpServer::isListening() const
{
    return m_corvane->isListening();
}

void CorvaneTcpServer::setListening(bool on)
{
    // Declared true: the start waits until every property of the declaration is set.
    if (!m_complete) {
        // The last write before completion wins: true followed by false starts nothing.
        m_listenWhenComplete = on;
        return;
    }
    if (on == m_corvane->isListening())
        return;
    if (on)
        start();
    else
        m_corvane->CloseServer();
}

// Both ways of starting, setListening() and componentComplete(), pass through here, so a refused
// framing holds back either. Accepting a map later lifts the hold but does not start the server;
// listening has to be set to true again.
void CorvaneTcpServer::start()
{
    if (m_framingRefused)
        return;
    m_corvane->OpenServer(m_host, m_port);
}

QVariantMap CorvaneTcpServer::framing() const
{
    return m_corvane->framing();
}

void CorvaneTcpServer::setFraming(const QVariantMap &settings)
{
    // Taken before the call, since a map may be accepted and still change nothing: setting the
    // same framing twice notifies once.
    const QVariantMap before = m_corvane->framing();
    m_framingRefused = !m_corvane->setFraming(settings);
    if (!m_framingRefused && m_corvane->framing() != before)
        emit framingChanged();
}

int CorvaneTcpServer::ioThreads() const
{
    return m_corvane->ioThreads();
}

// The signal depends on what Corvane kept, not on the argument: a refused count leaves the value
// as it was and emits nothing. The setters below work the same way.
void CorvaneTcpServer::setIoThreads(int count)
{
    const int before = m_corvane->ioThreads();
    m_corvane->setIoThreads(count);
    if (m_corvane->ioThreads() != before)
        emit ioThreadsChanged();
}

int CorvaneTcpServer::maxClients() const
{
    return m_corvane->maxClients();
}

void CorvaneTcpServer::setMaxClients(int count)
{
    const int before = m_corvane->maxClients();
    m_corvane->setMaxClients(count);
    if (m_corvane->maxClients() != before)
        emit maxClientsChanged();
}

int CorvaneTcpServer::idleTimeout() const
{
    return m_corvane->idleTimeout();
}

void CorvaneTcpServer::setIdleTimeout(int ms)
{
    const int before = m_corvane->idleTimeout();
    m_corvane->setIdleTimeout(ms);
    if (m_corvane->idleTimeout() != before)
        emit idleTimeoutChanged();
}

double CorvaneTcpServer::writeLimit() const
{
    return double(m_corvane->writeLimit());
}

void CorvaneTcpServer::setWriteLimit(double bytes)
{
    const qint64 before = m_corvane->writeLimit();
    // The cast drops the fraction, so 1500.9 becomes 1500.
    m_corvane->setWriteLimit(qint64(bytes));
    if (m_corvane->writeLimit() != before)
        emit writeLimitChanged();
}

int CorvaneTcpServer::clientCount() const
{
    return m_corvane->clientCount();
}

QStringList CorvaneTcpServer::clientKeys() const
{
    return m_corvane->clientKeys();
}

QVariantMap CorvaneTcpServer::statistics() const
{
    return m_corvane->statistics();
}

QString CorvaneTcpServer::errorString() const
{
    return m_errorString;
}

// A repeated text skips errorStringChanged() but still emits warning(), so a handler counts each
// occurrence. The guard is needed because a handler of the first signal may delete this object,
// and the second emit would then use it.
void CorvaneTcpServer::onWarning(const QString &text)
{
    // errorString is the warning's text by the time a handler of warning() runs.
    if (text != m_errorString) {
        m_errorString = text;
        const QPointer<CorvaneTcpServer> alive(this);
        emit errorStringChanged();
        if (!alive)
            return;
    }
    emit warning(text);
}

bool CorvaneTcpServer::send(const QString &key, const QString &message)
{
    return m_corvane->sendMessage(key, message.toUtf8());
}

bool CorvaneTcpServer::broadcast(const QString &message)
{
    return m_corvane->sendMessage(message.toUtf8());
}

void CorvaneTcpServer::sendBytes(const QString &key, const QByteArray &data)
{
    m_corvane->sendDatas(key, data);
}

bool CorvaneTcpServer::closeClient(const QString &key)
{
    return m_corvane->closeClient(key);
}

bool CorvaneTcpServer::disconnectClient(const QString &key, int timeoutMs)
{
    return m_corvane->disconnectClient(key, timeoutMs);
}

void CorvaneTcpServer::drain(int timeoutMs)
{
    m_corvane->drain(timeoutMs);
}

QVariantMap CorvaneTcpServer::clientInfo(const QString &key) const
{
    return m_corvane->clientInfo(key);
}

void CorvaneTcpServer::classBegin() { }

// Called by the QML engine once the declared properties are set, which lets listening stand above
// port or framing in the declaration. An object made from C++ needs this call too; until then
// setListening() just remembers the request.
void CorvaneTcpServer::componentComplete()
{
    // Set before start(), so that a handler run by the start can stop the server through
    // setListening() and have it take effect at once.
    m_complete = true;
    if (m_listenWhenComplete)
        start();
}
