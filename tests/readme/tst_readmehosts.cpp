// Runs the manual's complete host programs, cut out of README.md and docs/*.md and built by
// tests/readme/CMakeLists.txt, and talks to each over loopback the way the text around it says
// a client would. A program the manual gains or loses needs its row here.
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QtTest>

#include <memory>
#include <vector>

namespace {

const int timeoutMs = 5000;

// One thing a client does or sees; the clients are numbered in the order they connect.
struct Step
{
    enum Kind {
        Connect, // a new client connects to the host
        Send, // the client writes the bytes
        Expect, // the client receives exactly these bytes next
        Closed, // the host closes the client, with nothing more sent
        HostExits, // the host ends by itself, with status 0
    };
    Kind kind;
    int client;
    QByteArray bytes;
};

Step connectClient(int client)
{
    return { Step::Connect, client, {} };
}
Step send(int client, const QByteArray &bytes)
{
    return { Step::Send, client, bytes };
}
Step expect(int client, const QByteArray &bytes)
{
    return { Step::Expect, client, bytes };
}
Step closed(int client)
{
    return { Step::Closed, client, {} };
}
Step hostExits()
{
    return { Step::HostExits, -1, {} };
}

struct Scenario
{
    const char *program; // the slug of the heading it stands under, as CMake names it
    quint16 port; // the fixed port it listens on; 0: it prints "listening on port <n>"
    QVector<Step> steps;
};

// What each host's comment and the text around it promise.
QVector<Scenario> scenarios()
{
    return {
        { "a_complete_host", // README.md
          7000,
          {
                  connectClient(0),
                  expect(0, "welcome\n"),
                  connectClient(1),
                  expect(1, "welcome\n"),
                  send(0, "hello\n"),
                  expect(0, "hello\n"),
                  expect(1, "hello\n"),
                  send(1, "quit\n"),
                  hostExits(),
                  closed(0),
                  closed(1),
          } },
        { "a_request_response_host", // docs/getting-started.md
          0,
          {
                  connectClient(0),
                  connectClient(1),
                  send(0, "ping\n"),
                  expect(0, "you said: ping\n"),
                  send(1, "pong\n"),
                  expect(1, "you said: pong\n"),
                  send(0, "bye\n"),
                  closed(0),
                  send(1, "still here\n"),
                  expect(1, "you said: still here\n"),
          } },
        { "a_line_based_host", // docs/messages.md
          7000,
          {
                  connectClient(0),
                  send(0, "one\ntw"),
                  expect(0, "you said: one\n"),
                  send(0, "o\r\nthree\n"),
                  expect(0, "you said: two\nyou said: three\n"),
                  connectClient(1),
                  send(1, "four\n"),
                  expect(1, "you said: four\n"),
          } },
        { "a_host_that_remembers_names", // docs/metrics.md
          0,
          {
                  connectClient(0),
                  send(0, "ada\n"),
                  expect(0, "hello ada\n"),
                  send(0, "hi\n"),
                  expect(0, "ada says: hi\n"),
                  connectClient(1),
                  send(1, "bob\r\n"),
                  expect(1, "hello bob\n"),
                  send(0, "again\n"),
                  expect(0, "ada says: again\n"),
                  send(1, "yo\n"),
                  expect(1, "bob says: yo\n"),
          } },
    };
}

} // namespace

Q_DECLARE_METATYPE(Step)

class tst_ReadmeHosts : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void hosts_data();
    void hosts();
    void cleanup();

private:
    bool startHost(const QString &program, quint16 fixedPort, quint16 *port);
    QByteArray hostOutput();

    std::unique_ptr<QProcess> m_host;
    QByteArray m_output;
};

void tst_ReadmeHosts::initTestCase()
{
    QStringList built = QString::fromLatin1(READMEHOSTS_PROGRAMS).split(',');
    QStringList known;
    for (const Scenario &scenario : scenarios())
        known << QString::fromLatin1(scenario.program);
    built.sort();
    known.sort();
    QCOMPARE(built, known);
}

void tst_ReadmeHosts::hosts_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<quint16>("fixedPort");
    QTest::addColumn<QVector<Step>>("steps");
    for (const Scenario &scenario : scenarios())
        QTest::newRow(scenario.program)
                << QStringLiteral(READMEHOSTS_DIR "/readme_%1").arg(scenario.program)
                << scenario.port << scenario.steps;
}

void tst_ReadmeHosts::hosts()
{
    QFETCH(QString, program);
    QFETCH(quint16, fixedPort);
    QFETCH(QVector<Step>, steps);

    quint16 port = 0;
    const bool started = startHost(program, fixedPort, &port);
    QVERIFY2(started, hostOutput().constData());

    std::vector<std::unique_ptr<QTcpSocket>> clients;
    for (const Step &step : steps) {
        if (step.kind == Step::HostExits) {
            QVERIFY2(m_host->waitForFinished(timeoutMs), hostOutput().constData());
            QCOMPARE(m_host->exitStatus(), QProcess::NormalExit);
            QCOMPARE(m_host->exitCode(), 0);
            continue;
        }
        if (step.kind == Step::Connect) {
            QCOMPARE(int(clients.size()), step.client);
            clients.push_back(std::make_unique<QTcpSocket>());
            clients.back()->connectToHost(QHostAddress::LocalHost, port);
            QVERIFY2(clients.back()->waitForConnected(timeoutMs),
                     qPrintable(clients.back()->errorString()));
            continue;
        }
        QVERIFY(step.client < int(clients.size()));
        QTcpSocket &client = *clients[size_t(step.client)];
        switch (step.kind) {
        case Step::Send:
            QCOMPARE(client.write(step.bytes), qint64(step.bytes.size()));
            QVERIFY(client.waitForBytesWritten(timeoutMs));
            break;
        case Step::Expect:
            QTRY_VERIFY2_WITH_TIMEOUT(client.bytesAvailable() >= step.bytes.size(),
                                      client.peek(client.bytesAvailable()).constData(), timeoutMs);
            QCOMPARE(client.read(step.bytes.size()), step.bytes);
            break;
        case Step::Closed:
            QTRY_COMPARE_WITH_TIMEOUT(client.state(), QAbstractSocket::UnconnectedState, timeoutMs);
            QCOMPARE(client.readAll(), QByteArray());
            break;
        default:
            QFAIL("a step of an unknown kind");
        }
    }
    for (const std::unique_ptr<QTcpSocket> &client : clients)
        QCOMPARE(client->readAll(), QByteArray()); // nothing the scenario did not expect
}

void tst_ReadmeHosts::cleanup()
{
    // The snippets do not handle signals: SIGTERM ends them, SIGKILL if that does not.
    if (m_host && m_host->state() != QProcess::NotRunning) {
        m_host->terminate();
        if (!m_host->waitForFinished(timeoutMs)) {
            m_host->kill();
            m_host->waitForFinished(timeoutMs);
        }
    }
    if (m_host && QTest::currentTestFailed())
        qInfo("The host's output:\n%s", hostOutput().constData());
    m_host.reset();
    m_output.clear();
}

// Starts the host and learns its port: a fixed one once it accepts a connection there, else
// the one its "listening on port <n>" line names.
bool tst_ReadmeHosts::startHost(const QString &program, quint16 fixedPort, quint16 *port)
{
    if (fixedPort != 0) {
        // Another server there would answer in the host's place.
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, fixedPort);
        if (probe.waitForConnected(timeoutMs)) {
            m_output = "port " + QByteArray::number(fixedPort) + " is taken by another process";
            return false;
        }
    }

    m_host = std::make_unique<QProcess>();
    m_host->setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The port line is a qInfo(): no pattern or rule of the caller's may change or hide it.
    environment.remove(QStringLiteral("QT_MESSAGE_PATTERN"));
    environment.remove(QStringLiteral("QT_LOGGING_RULES"));
    m_host->setProcessEnvironment(environment);
    m_host->start(program, QStringList());
    if (!m_host->waitForStarted(timeoutMs)) {
        m_output = "could not start " + program.toUtf8() + ": " + m_host->errorString().toUtf8();
        return false;
    }

    if (fixedPort != 0) {
        // The probes are clients too, short-lived ones; every host here serves them as any.
        *port = fixedPort;
        return QTest::qWaitFor(
                       [&] {
                           if (m_host->state() == QProcess::NotRunning)
                               return true;
                           QTcpSocket probe;
                           probe.connectToHost(QHostAddress::LocalHost, fixedPort);
                           return probe.waitForConnected(100);
                       },
                       timeoutMs)
                && m_host->state() == QProcess::Running;
    }
    const QRegularExpression listening(QStringLiteral("listening on port (\\d+)"));
    QRegularExpressionMatch match;
    if (!QTest::qWaitFor(
                [&] {
                    match = listening.match(QString::fromUtf8(hostOutput()));
                    return match.hasMatch() || m_host->state() == QProcess::NotRunning;
                },
                timeoutMs)) {
        m_output +=
                "\n(no \"listening on port\" line within " + QByteArray::number(timeoutMs) + " ms)";
        return false;
    }
    *port = match.captured(1).toUShort();
    return *port != 0;
}

// Everything the host has written so far, stdout and stderr in one.
QByteArray tst_ReadmeHosts::hostOutput()
{
    if (m_host)
        m_output += m_host->readAll();
    return m_output;
}

QTEST_GUILESS_MAIN(tst_ReadmeHosts)
#include "tst_readmehosts.moc"
