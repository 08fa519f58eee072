#include "relayhost.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <cstdio>

namespace {
void printLine(const QByteArray &json)
{
    std::fwrite(json.constData(), 1, size_t(json.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}
} // namespace

RelayHost::RelayHost(Mode mode, const QVariantMap &properties, QObject *parent)
    : QObject(parent), m_mode(mode)
{
    m_server = CorvaneCreate(QHostAddress::Any, 0);
    for (auto it = properties.cbegin(); it != properties.cend(); ++it)
        m_server->setProperty(it.key().toLatin1().constData(), it.value());
    connect(m_server, &ICorvane::SignalConnect, this, &RelayHost::printStatus);
    connect(m_server, &ICorvane::SignalWarning, this, &RelayHost::printWarning);
    connect(m_server, QOverload<QByteArray>::of(&ICorvane::RecvDatas), this, &RelayHost::onData);
    // The same block again, with the key of the client that sent it (since 1.1).
    connect(m_server, QOverload<QString, QByteArray>::of(&ICorvane::RecvDatas), this,
            &RelayHost::onDataFrom);
    connect(&m_statisticsTimer, &QTimer::timeout, this, &RelayHost::printStatistics);
}

RelayHost::~RelayHost()
{
    stop();
}

bool RelayHost::useTls(const QString &certificateFile, const QString &keyFile,
                       const QString &caFile, QString *error)
{
    auto *server = static_cast<Corvane *>(m_server);
    return withWarningAsError(error, [&] {
        return server->useTls(certificateFile, keyFile)
                && (caFile.isEmpty() || server->requireClientCertificates(caFile));
    });
}

bool RelayHost::setFraming(const QVariantMap &settings, QString *error)
{
    return withWarningAsError(
            error, [&] { return static_cast<Corvane *>(m_server)->setFraming(settings); });
}

bool RelayHost::withWarningAsError(QString *error, const std::function<bool()> &call)
{
    // The warning is printed once, by the caller, as the relay's own error line.
    const QMetaObject::Connection capture = connect(
            m_server, &ICorvane::SignalWarning, this,
            [error](const QString &message) { *error = message; }, Qt::DirectConnection);
    const QtMessageHandler previous =
            qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    const bool ok = call();
    qInstallMessageHandler(previous);
    disconnect(capture);
    return ok;
}

bool RelayHost::open(const QString &address, int port)
{
    m_opened = true;
    m_server->OpenServer(address, port);
    return m_listening;
}

void RelayHost::stop()
{
    if (!m_server)
        return;
    m_statisticsTimer.stop();
    ICorvane *server = m_server;
    CorvaneDelete(server); // prints the Disconnect and "close listen " reports
    m_server = nullptr;
    if (m_mode == Mode::Sink)
        printLine(
                QJsonDocument(QJsonObject{ { QStringLiteral("received_bytes"), m_receivedBytes } })
                        .toJson(QJsonDocument::Compact));
}

void RelayHost::drain(int timeoutMs)
{
    auto *server = static_cast<Corvane *>(m_server);
    connect(server, &Corvane::drainingChanged, this, [this](bool draining) {
        if (draining)
            return;
        m_drained = true;
        emit drained();
    });
    server->drain(timeoutMs);
}

void RelayHost::printStatus(const QVariantMap &map)
{
    // A relay that gave up before open() (bad TLS files) prints nothing, and a drained one
    // has printed its last "close listen ".
    if (!m_opened || m_drained)
        return;
    if (map.value(QStringLiteral("type")) == QLatin1String("server"))
        m_listening =
                map.value(QStringLiteral("server_state")) == QLatin1String("is Open success ");
    printLine(QJsonDocument::fromVariant(map).toJson(QJsonDocument::Compact));
}

void RelayHost::printWarning(const QString &text)
{
    // Set-up warnings before open() are the relay's own error line instead.
    if (!m_opened)
        return;
    printLine(QJsonDocument(QJsonObject{ { QStringLiteral("warning"), text } })
                      .toJson(QJsonDocument::Compact));
}

void RelayHost::printStatisticsEvery(int intervalMs)
{
    m_statisticsTimer.start(intervalMs);
}

void RelayHost::printStatistics()
{
    // Through the meta-object, as a host that holds only an ICorvane * reads it (since 1.2).
    const QVariantMap statistics = m_server->property("statistics").toMap();
    printLine(QJsonDocument(QJsonObject{ { QStringLiteral("statistics"),
                                           QJsonObject::fromVariantMap(statistics) } })
                      .toJson(QJsonDocument::Compact));
}

void RelayHost::setMetricsLabel(const QString &label)
{
    m_server->setProperty("metricsLabel", label);
}

QString RelayHost::metricsText() const
{
    // Through the meta-object, as with the statistics.
    QString text;
    if (m_server)
        QMetaObject::invokeMethod(m_server, "metricsText", Q_RETURN_ARG(QString, text));
    return text;
}

void RelayHost::onData(const QByteArray &data)
{
    m_receivedBytes += data.size();
    if (m_mode == Mode::Relay && m_server)
        m_server->sendDatas(data);
}

void RelayHost::onDataFrom(const QString &key, const QByteArray &data)
{
    // Framed as the sender's own framing reads it: without one, the block as it came.
    if (m_mode == Mode::Echo && m_server)
        static_cast<Corvane *>(m_server)->sendMessage(key, data);
}
