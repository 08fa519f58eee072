#ifndef METRICSFIGURES_H
#define METRICSFIGURES_H

// Internal to the library.

#include <QtCore/QString>
#include <QtCore/QVector>

#include <utility>

/*
    The figures a metrics scrape reads (Corvane::metricsText()), and their text in the
    Prometheus text exposition format, version 0.0.4: a "# HELP" and a "# TYPE" line for each
    family, a counter's family named as its samples are, with "_total", which that version's
    parsers expect. Every series is written, zeros included, so that a scraper sees the same
    series from the first scrape on.
*/
struct MetricsFigures
{
    // Gauges.
    qint64 clients = 0;
    qint64 peakClients = 0;
    qint64 pendingBytes = 0;
    bool listening = false;
    int ioThreads = 0;
    // Counters, since the server was made.
    qint64 accepted = 0;
    qint64 refused = 0;
    qint64 bytesReceived = 0;
    qint64 bytesSent = 0;
    qint64 messagesReceived = 0;
    // Clients gone, by the text of the reason clientDisconnected() gave, in the order written.
    QVector<std::pair<QString, qint64>> goneByReason;

    // The text, each sample labelled server="<label>" unless the label is empty.
    QString toText(const QString &label) const;
    // A label value as the format quotes it: backslash, double quote and line feed escaped.
    static QString escapedLabelValue(const QString &value);
};

#endif // METRICSFIGURES_H
