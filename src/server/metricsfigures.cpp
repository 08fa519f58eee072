/*
 * Renders a set of server figures as metrics text, built up in one string by appending. For each
 * metric, toText() first has family() write the two header lines and then sample() write the value
 * lines, so a family's samples stay together under its header. Label values go through
 * escapedLabelValue() before they reach sample(), which joins finished pairs and escapes nothing
 * itself.
 */
#include "server/metricsfigures.h"

#include <QtCore/QStringList>

namespace {
void family(QString &text, const char *name, const char *type, const char *help)
{
    // The help text goes in as it stands, so it must hold no line feed or backslash: a line feed
    // would cut the comment line short.
    text += QLatin1String("# HELP ") + QLatin1String(name) + QLatin1Char(' ') + QLatin1String(help)
            + QLatin1String("\n# TYPE ") + QLatin1String(name) + QLatin1Char(' ')
            + QLatin1String(type) + QLatin1Char('\n');
}

void sample(QString &text, const char *name, const QStringList &labels, qint64 value)
{
    text += QLatin1String(name);
    // Without labels the braces are left out: the line is "name 3" rather than "name{} 3".
    if (!labels.isEmpty())
        text += QLatin1Char('{') + labels.join(QLatin1Char(',')) + QLatin1Char('}');
    text += QLatin1Char(' ') + QString::number(value) + QLatin1Char('\n');
}
} // namespace

QString MetricsFigures::escapedLabelValue(const QString &value)
{
    QString escaped;
    escaped.reserve(value.size());
    // One pass over the input, so a backslash added here is not escaped again. A backslash
    // followed by the letter n becomes two backslashes and n, which stays distinct from a line
    // feed, written as one backslash and n.
    for (const QChar c : value) {
        if (c == QLatin1Char('\\'))
            escaped += QLatin1String("\\\\");
        else if (c == QLatin1Char('"'))
            escaped += QLatin1String("\\\"");
        else if (c == QLatin1Char('\n'))
            escaped += QLatin1String("\\n");
        else
            escaped += c;
    }
    return escaped;
}

QString MetricsFigures::toText(const QString &label) const
{
    QStringList server;
    if (!label.isEmpty())
        server << QLatin1String("server=\"") + escapedLabelValue(label) + QLatin1Char('"');
    QString text;
    family(text, "corvane_clients", "gauge", "Clients connected now.");
    sample(text, "corvane_clients", server, clients);
    family(text, "corvane_peak_clients", "gauge", "The most clients connected at once.");
    sample(text, "corvane_peak_clients", server, peakClients);
    family(text, "corvane_accepted_total", "counter", "Clients announced.");
    sample(text, "corvane_accepted_total", server, accepted);
    family(text, "corvane_refused_total", "counter",
           "Connections closed before they were announced.");
    sample(text, "corvane_refused_total", server, refused);
    family(text, "corvane_dropped_total", "counter",
           "Clients gone, by the reason their end was reported with.");
    // With no reasons recorded the family has its header lines and no sample.
    for (const auto &gone : goneByReason) {
        // A fresh copy for each reason, so that a sample carries the server label and its own
        // reason, not those before it.
        QStringList labels = server;
        labels << QLatin1String("reason=\"") + escapedLabelValue(gone.first) + QLatin1Char('"');
        sample(text, "corvane_dropped_total", labels, gone.second);
    }
    family(text, "corvane_bytes_received_total", "counter", "Bytes read from clients.");
    sample(text, "corvane_bytes_received_total", server, bytesReceived);
    family(text, "corvane_bytes_sent_total", "counter", "Bytes written to clients' sockets.");
    sample(text, "corvane_bytes_sent_total", server, bytesSent);
    family(text, "corvane_messages_received_total", "counter",
           "Messages handed to the host (with a framing), or blocks (without one).");
    sample(text, "corvane_messages_received_total", server, messagesReceived);
    family(text, "corvane_pending_bytes", "gauge",
           "Bytes handed to the connected clients and not yet written to their sockets.");
    sample(text, "corvane_pending_bytes", server, pendingBytes);
    family(text, "corvane_listening", "gauge", "1 while listening, 0 otherwise.");
    sample(text, "corvane_listening", server, listening ? 1 : 0);
    family(text, "corvane_io_threads", "gauge",
           "I/O threads serving the clients; 0 when the host's thread serves them.");
    sample(text, "corvane_io_threads", server, ioThreads);
    // Each helper ends its output with a line feed, so the text ends with one too, as the format
    // requires of its last line.
    return text;
}
