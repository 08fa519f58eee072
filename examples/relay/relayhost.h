#ifndef RELAYHOST_H
#define RELAYHOST_H

#include <corvane.h>

#include <QtCore/QObject>
#include <QtCore/QTimer>

#include <functional>

// The example host: prints every status map and every warning as a JSON line, and on request
// the library's statistics every so often. In relay mode it sends every received block to
// all clients, in echo mode back to its sender only, and in sink mode nowhere.
class RelayHost : public QObject
{
    Q_OBJECT
public:
    enum class Mode { Relay, Echo, Sink };

    // The properties are set on the library object before it listens ("maxClients", ...).
    explicit RelayHost(Mode mode, const QVariantMap &properties = {}, QObject *parent = nullptr);
    ~RelayHost() override;

    // Serves TLS from the next open() on; with a CA file, clients need a certificate from
    // it. False, with the library's warning in *error (not logged), when a file is unusable.
    bool useTls(const QString &certificateFile, const QString &keyFile, const QString &caFile,
                QString *error);
    // Cuts what clients send into messages (Corvane::setFraming()); echo mode then echoes
    // each message framed again. False, with the library's warning in *error (not logged),
    // when the settings are refused.
    bool setFraming(const QVariantMap &settings, QString *error);
    // Returns false if the server did not start (the library logs why).
    bool open(const QString &address, int port);
    // Drops every client and deletes the library object, printing the reports.
    void stop();
    // Prints {"statistics": {...}} every interval from now until stop().
    void printStatisticsEvery(int intervalMs);
    // The library's metrics text (since 1.5), labelled server="<label>" unless it is empty;
    // empty once stopped.
    void setMetricsLabel(const QString &label);
    QString metricsText() const;

    // Stops listening and serves the clients connected until they leave, or until the
    // timeout ends them; drained() once the drain's "close listen " is printed.
    void drain(int timeoutMs);

signals:
    void drained();

private:
    // Runs the call with the library's warnings kept out of the log; the last becomes *error.
    bool withWarningAsError(QString *error, const std::function<bool()> &call);
    void printStatus(const QVariantMap &map);
    void onData(const QByteArray &data);
    void onDataFrom(const QString &key, const QByteArray &data);
    void printWarning(const QString &text);
    void printStatistics();

    Mode m_mode;
    ICorvane *m_server = nullptr;
    bool m_opened = false;
    bool m_listening = false;
    // Once drained, the deletion's own "close listen " is not printed again.
    bool m_drained = false;
    qint64 m_receivedBytes = 0;
    QTimer m_statisticsTimer;
};

#endif // RELAYHOST_H
