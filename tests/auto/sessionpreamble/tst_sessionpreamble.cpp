// The steps a session goes through before it is announced: run in order, each reading only
// its own bytes, then ready() and the bytes that followed; or a quiet end on failure, on a
// timeout and when the peer closes first.

#include "session/clientsession.h"
#include "session/sessionpreamble.h"
#include "testsupport.h"

#include <QtCore/QPointer>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QtTest>

namespace {

// Waits for one line: "ok" (optionally with an address and a port, which become the peer's)
// is done, anything else fails.
class LineStep : public SessionPreamble
{
public:
    // Ends up inside the session's own failure texts, such as "no complete test line within 300
    // ms".
    QString what() const override { return QStringLiteral("test line"); }
    void begin(Connection *connection) override
    {
        m_connection = connection;
        connect(connection->socket(), &QTcpSocket::readyRead, this, &LineStep::read);
        // Bytes that arrived earlier raise no new readyRead. With two lines in one segment, the
        // second step finds its line already buffered and would wait for nothing without this
        // call.
        read();
    }

private:
    void read()
    {
        QTcpSocket *socket = m_connection->socket();
        const int end = socket->peek(64).indexOf('\n');
        if (end < 0)
            return;
        // Must come before done() or failed(): bytes that arrive later belong to the next step or
        // to the session, and must not run this one again.
        disconnect(socket, nullptr, this, nullptr);
        const QList<QByteArray> words = socket->read(end + 1).trimmed().split(' ');
        if (words.value(0) != "ok") {
            emit failed(QStringLiteral("bad line %1").arg(QString::fromLatin1(words.value(0))));
            return;
        }
        if (words.size() == 3)
            m_connection->setPeer(QString::fromLatin1(words.at(1)), words.at(2).toUShort());
        emit done();
    }

    // Null until begin() sets it; the step never deletes it.
    Connection *m_connection = nullptr;
};

} // namespace

class tst_SessionPreamble : public QObject
{
    Q_OBJECT
private slots:
    void withoutStepsReadyAtOnce();
    void steps_data();
    void steps();

private:
    ClientSession *adopt(QTcpSocket &client);

    DescriptorTaker m_listener;
    QObject m_owner;
};

// Connects the client to a listener on a system-chosen port, opened on first use and kept for
// later rows, and builds a session on the accepted descriptor. Returns null if any stage fails.
ClientSession *tst_SessionPreamble::adopt(QTcpSocket &client)
{
    if (!m_listener.isListening() && !m_listener.listen(QHostAddress::LocalHost, 0))
        return nullptr;
    // The new descriptor's index: with two taken earlier, this waits for a third and uses at(2).
    // It relies on clients connecting one at a time.
    const int before = m_listener.taken.size();
    client.connectToHost(QHostAddress::LocalHost, m_listener.serverPort());
    if (!client.waitForConnected(10000) || !m_listener.waitForTaken(before + 1))
        return nullptr;
    return new ClientSession(m_listener.taken.at(before), &m_owner);
}

void tst_SessionPreamble::withoutStepsReadyAtOnce()
{
    QTcpSocket client;
    ClientSession *session = adopt(client);
    QVERIFY(session);
    QSignalSpy ready(session, &ClientSession::ready);
    QVERIFY(session->isReady());
    session->startPreamble(1000);
    // Checked without returning to the event loop, so ready() has to be emitted before
    // startPreamble() returns.
    QCOMPARE(ready.count(), 1);
    QVERIFY(session->isReady());
    delete session;
}

void tst_SessionPreamble::steps_data()
{
    QTest::addColumn<int>("steps");
    QTest::addColumn<QList<QByteArray>>("pieces"); // written one after another
    QTest::addColumn<bool>("closeAfter");
    QTest::addColumn<int>("timeoutMs");
    // The full expected sequence, in order; "%1" stands for the client's local port.
    QTest::addColumn<QStringList>("events");

    const QList<QByteArray> none;
    QTest::newRow("one step, bytes after it in the same segment")
            << 1 << QList<QByteArray>{ "ok 192.0.2.7 4242\nrest" } << false << 10000
            << QStringList{ "ready 192.0.2.7-4242", "data rest" };
    QTest::newRow("two steps, each reads only its own line")
            << 2 << QList<QByteArray>{ "ok 192.0.2.7 4242\nok 198.51.100.1 80\nrest" } << false
            << 10000 << QStringList{ "ready 198.51.100.1-80", "data rest" };
    QTest::newRow("a step in pieces, nothing after it")
            << 1 << QList<QByteArray>{ "o", "k 192.0.2.7", " 4242", "\n" } << false << 10000
            << QStringList{ "ready 192.0.2.7-4242" };
    QTest::newRow("bytes only after the step is done")
            << 1 << QList<QByteArray>{ "ok\n", "later" } << false << 10000
            << QStringList{ "ready 127.0.0.1-%1", "data later" };
    QTest::newRow("the step fails") << 1 << QList<QByteArray>{ "no\nrest" } << false << 10000
                                    << QStringList{ "failed bad line no" };
    QTest::newRow("the second step fails") << 2 << QList<QByteArray>{ "ok 192.0.2.7 4242\nno\n" }
                                           << false << 10000 << QStringList{ "failed bad line no" };
    QTest::newRow("the peer closes first") << 1 << QList<QByteArray>{ "ok" } << true << 10000
                                           << QStringList{ "failed closed before its test "
                                                           "line was complete" };
    // The single line satisfies the first step; the second gets no bytes and runs into the
    // timeout.
    QTest::newRow("too slow") << 2 << QList<QByteArray>{ "ok\n" } << false << 300
                              << QStringList{ "failed no complete test line within 300 ms" };
}

void tst_SessionPreamble::steps()
{
    QFETCH(int, steps);
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(bool, closeAfter);
    QFETCH(int, timeoutMs);
    QFETCH(QStringList, events);

    QTcpSocket client;
    // A session whose preamble fails deletes itself, and the guarded pointer turning null is how
    // the test sees that.
    QPointer<ClientSession> session = adopt(client);
    QVERIFY(session);
    // The port is known only now that adopt() has connected the client.
    for (QString &event : events)
        event.replace(QLatin1String("%1"), QString::number(client.localPort()));
    // Saved now because the session is gone by the time the descriptor is checked.
    const int fd = session->descriptor();
    QStringList seen;
    connect(session, &ClientSession::ready, this, [&] {
        QVERIFY(session->isReady());
        seen << QStringLiteral("ready ") + session->key();
    });
    connect(session, &ClientSession::dataReceived, this, [&](int, const QByteArray &data) {
        seen << QStringLiteral("data ") + QString::fromLatin1(data);
    });
    connect(session, &ClientSession::preambleFailed, this,
            [&](const QString &reason) { seen << QStringLiteral("failed ") + reason; });
    QSignalSpy disconnects(session, &ClientSession::disconnected);

    HostTrace trace;
    for (int i = 0; i < steps; ++i)
        session->addPreamble(new LineStep);
    session->startPreamble(timeoutMs);
    // Holds in every row, since the client has written nothing yet and each step needs a line.
    QVERIFY(!session->isReady());
    for (const QByteArray &piece : qAsConst(pieces)) {
        client.write(piece);
        QVERIFY(client.waitForBytesWritten(10000));
        QTest::qWait(20); // so the pieces arrive apart
    }
    if (closeAfter)
        client.disconnectFromHost();

    QTRY_COMPARE_WITH_TIMEOUT(seen, events, 10000);
    // Needs at least one expected event in every row.
    if (events.constFirst().startsWith(QLatin1String("failed"))) {
        // Quietly: no log line, no disconnect signal; the connection is closed and the
        // session deletes itself.
        QTRY_VERIFY_WITH_TIMEOUT(!session, 10000);
        QVERIFY(!descriptorIsOpen(fd));
        QTRY_COMPARE_WITH_TIMEOUT(client.state(), QAbstractSocket::UnconnectedState, 10000);
        QCOMPARE(trace.events(), QStringList());
        QCOMPARE(disconnects.count(), 0);
        // Compared again because the first comparison passed as soon as the lists matched; this
        // catches an event that came during the teardown.
        QCOMPARE(seen, events);
        return;
    }
    // Ready: the data path is live, and the session answers as before.
    client.write("more");
    QTRY_COMPARE_WITH_TIMEOUT(seen.constLast(), QStringLiteral("data more"), 10000);
    session->write("back");
    QCOMPARE(receiveAtLeast(client, 4), QByteArray("back"));
    QCOMPARE(trace.events(), QStringList());
    // The client is still connected, so the test ends this session itself.
    delete session;
}

QTEST_GUILESS_MAIN(tst_SessionPreamble)
#include "tst_sessionpreamble.moc"
