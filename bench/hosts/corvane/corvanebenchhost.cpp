/*
 * Carries out the benchmark commands on a Corvane server and turns its signals into the counts
 * kept by the base class. Status maps report clients and the opening of the server, while data
 * signals are counted first and then, if asked for, relayed. Line replies use a second, keyed
 * signal that is connected only on demand. The signals are connected in the constructor, before
 * either open call, because opening reports its success through one of them.
 */
#include "corvanebenchhost.h"

namespace {
// Keys and values are compared as exact strings, so the capital in "Disconnect" and the trailing
// space in "is Open success " matter.
const QString kClientState = QStringLiteral("client_state");
const QString kServerState = QStringLiteral("server_state");
const QString kConnect = QStringLiteral("connect");
const QString kDisconnect = QStringLiteral("Disconnect");
const QString kOpenSuccess = QStringLiteral("is Open success ");
} // namespace

CorvaneBenchHost::CorvaneBenchHost(QObject *parent) : BenchHost(parent)
{
    m_server = CorvaneCreate(QHostAddress::Any, 0);
    connect(m_server, &ICorvane::SignalConnect, this, &CorvaneBenchHost::onStatus);
    connect(m_server, QOverload<QByteArray>::of(&ICorvane::RecvDatas), this,
            &CorvaneBenchHost::onData);
}

CorvaneBenchHost::~CorvaneBenchHost()
{
    CorvaneDelete(m_server);
}

bool CorvaneBenchHost::useTls(const QString &certificateFile, const QString &keyFile)
{
    // static_cast checks nothing at run time: this relies on m_server pointing to a Corvane.
    return static_cast<Corvane *>(m_server)->useTls(certificateFile, keyFile);
}

bool CorvaneBenchHost::setIoThreads(int count)
{
    if (count < 0)
        return false;
    // Through the meta-object, as a host holding an ICorvane * sets it.
    m_server->setProperty("ioThreads", count);
    return true;
}

bool CorvaneBenchHost::setIoSpin(int microseconds)
{
    m_server->setProperty("ioSpinMicroseconds", microseconds);
    // Reading the property back shows whether the value was taken, since setProperty's own result
    // does not tell that.
    return m_server->property("ioSpinMicroseconds").toInt() == microseconds;
}

bool CorvaneBenchHost::open(quint16 port)
{
    m_server->OpenServer(QStringLiteral("127.0.0.1"), port);
    // Set by onStatus, so the success map has to arrive before OpenServer returns.
    return m_listening;
}

bool CorvaneBenchHost::openLocal(const QString &path)
{
    m_server->OpenServer(QStringLiteral("unix:") + path, 0);
    return m_listening;
}

void CorvaneBenchHost::broadcast(const QByteArray &block, int count)
{
    for (int i = 0; i < count; ++i)
        m_server->sendDatas(block);
}

void CorvaneBenchHost::dropAll()
{
    m_server->CloseServer();
}

bool CorvaneBenchHost::setFraming(const QByteArray &mode, qint64 maxMessageSize)
{
    QVariantMap settings{ { QStringLiteral("mode"), QString::fromLatin1(mode) } };
    if (mode != "bytes")
        settings.insert(QStringLiteral("max_message_size"), maxMessageSize);
    if (!static_cast<Corvane *>(m_server)->setFraming(settings))
        return false;
    // Reached only after the library accepted the mode; a refusal leaves the earlier way of
    // counting in place.
    m_framed = mode != "bytes";
    return true;
}

void CorvaneBenchHost::setReply(bool on)
{
    // Dropping the old connection first keeps a repeated "reply 1" from connecting twice and
    // answering each line twice.
    disconnect(m_requests);
    m_requests = {};
    if (on)
        m_requests = connect(m_server, QOverload<QString, QByteArray>::of(&ICorvane::RecvDatas),
                             this, &CorvaneBenchHost::onRequest);
}

void CorvaneBenchHost::onStatus(const QVariantMap &map)
{
    const auto client = map.constFind(kClientState);
    if (client != map.cend()) {
        const QString state = client.value().toString();
        if (state == kConnect)
            addConnect();
        else if (state == kDisconnect)
            addDisconnect();
        return;
    }
    if (map.value(kServerState).toString() == kOpenSuccess)
        m_listening = true;
}

void CorvaneBenchHost::onData(const QByteArray &data)
{
    if (m_framed)
        addMessage(data.size());
    else
        addBytes(data.size());
    if (m_relay)
        m_server->sendDatas(data);
}

// The keyed emission follows the one that counted the line: the reply goes to its sender as
// one message, which the library ends with the client's "\n".
void CorvaneBenchHost::onRequest(const QString &key, const QByteArray &line)
{
    static_cast<Corvane *>(m_server)->sendMessage(key, replyTo(line));
}
