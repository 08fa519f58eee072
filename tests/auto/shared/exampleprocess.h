#ifndef EXAMPLEPROCESS_H
#define EXAMPLEPROCESS_H

// One example program run as a user runs it. The program is the one built beside the tests,
// or, with CORVANE_EXAMPLES_BIN set, the one of the same name in that directory (a copy
// installed from the package, found by its own RPATH). It is started with --port 0 and the
// port read from its first line, "listening on <address>:<port>...".

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QStringList>
#include <QtNetwork/QAbstractSocket>

class ExampleProcess
{
public:
    explicit ExampleProcess(const QString &builtPath)
    {
        const QByteArray installed = qgetenv("CORVANE_EXAMPLES_BIN");
        m_program = installed.isEmpty()
                ? builtPath
                : QString::fromLocal8Bit(installed) + '/' + QFileInfo(builtPath).fileName();
    }
    ~ExampleProcess()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(5000))
                m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    QString program() const { return m_program; }
    QProcess &process() { return m_process; }

    // Starts it and waits for its "listening on" line; false with error() saying why.
    bool start(const QStringList &arguments)
    {
        m_process.start(m_program, arguments + QStringList{ "--port", "0" });
        if (!m_process.waitForStarted(10000))
            return fail("did not start: " + m_process.errorString());
        static const QRegularExpression listening(QStringLiteral("^listening on \\S+:(\\d+)"));
        while (!m_process.canReadLine()) {
            if (!m_process.waitForReadyRead(10000))
                return fail("printed no \"listening on\" line; stderr: "
                            + QString::fromLocal8Bit(standardError()));
        }
        const QString line = QString::fromLocal8Bit(m_process.readLine()).trimmed();
        const QRegularExpressionMatch match = listening.match(line);
        if (!match.hasMatch())
            return fail("its first line is not \"listening on ...\": " + line);
        m_firstLine = line;
        m_port = quint16(match.captured(1).toUInt());
        return m_port != 0 || fail("listening on port 0");
    }

    quint16 port() const { return m_port; }
    QString firstLine() const { return m_firstLine; }
    QString error() const { return m_error; }

    // The next line the program prints, without its newline; empty after the timeout. The
    // test's own sockets are served meanwhile (a TLS client's last handshake message, say).
    QString readLine(int timeoutMs = 10000)
    {
        QElapsedTimer timer;
        timer.start();
        while (!m_process.canReadLine()) {
            if (timer.hasExpired(timeoutMs))
                return QString();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            m_process.waitForReadyRead(10);
        }
        return QString::fromLocal8Bit(m_process.readLine()).trimmed();
    }
    // Everything it has written to stderr so far.
    QByteArray standardError()
    {
        m_errors += m_process.readAllStandardError();
        return m_errors;
    }

private:
    bool fail(const QString &what)
    {
        m_error = m_program + ": " + what;
        return false;
    }

    QString m_program;
    QProcess m_process;
    quint16 m_port = 0;
    QString m_firstLine;
    QString m_error;
    QByteArray m_errors;
};

// The next line from a client socket, without its newline; a null QByteArray after the
// timeout. The other sockets are served meanwhile.
inline QByteArray readSocketLine(QAbstractSocket &socket, int timeoutMs = 10000)
{
    QElapsedTimer timer;
    timer.start();
    while (!socket.canReadLine()) {
        if (timer.hasExpired(timeoutMs) || socket.state() == QAbstractSocket::UnconnectedState)
            return QByteArray();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        socket.waitForReadyRead(10);
    }
    return socket.readLine().chopped(1);
}

#endif // EXAMPLEPROCESS_H
