#ifndef TESTSUPPORT_H
#define TESTSUPPORT_H

// Small helpers shared by the auto tests: log capture and free loopback ports.

#include <QtCore/QList>
#include <QtCore/QMutex>
#include <QtCore/QPair>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>

// Captures every message the process logs while it is alive (one at a time).
class LogCapture
{
public:
    using Entry = QPair<QtMsgType, QString>;

    LogCapture() { s_current = this; m_previous = qInstallMessageHandler(&LogCapture::handler); }
    ~LogCapture()
    {
        qInstallMessageHandler(m_previous);
        s_current = nullptr;
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QList<Entry> entries() const
    {
        QMutexLocker lock(&m_mutex);
        return m_entries;
    }
    // The texts of the messages of one type, in order.
    QStringList messages(QtMsgType type) const
    {
        QStringList out;
        for (const Entry &e : entries())
            if (e.first == type)
                out << e.second;
        return out;
    }
    QStringList all() const
    {
        QStringList out;
        for (const Entry &e : entries())
            out << e.second;
        return out;
    }
    void clear()
    {
        QMutexLocker lock(&m_mutex);
        m_entries.clear();
    }

private:
    static void handler(QtMsgType type, const QMessageLogContext &, const QString &message)
    {
        if (LogCapture *self = s_current) {
            QMutexLocker lock(&self->m_mutex);
            self->m_entries.append({type, message});
        }
    }

    static inline LogCapture *s_current = nullptr;
    QtMessageHandler m_previous = nullptr;
    mutable QMutex m_mutex;
    QList<Entry> m_entries;
};

// A port that was free on the given address a moment ago (the library does not
// report the port the system picks for port 0, so tests choose one first).
inline quint16 freePort(const QHostAddress &address = QHostAddress::LocalHost)
{
    QTcpServer probe;
    if (!probe.listen(address, 0))
        return 0;
    return probe.serverPort();
}

#endif // TESTSUPPORT_H
