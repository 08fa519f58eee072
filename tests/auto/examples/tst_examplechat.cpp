// examples/chat, run as a user runs it, with real clients.
#include "exampleprocess.h"

#include <QtCore/QStringList>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QtTest>

// Written out at once: the reads that follow wait on other sockets.
static void send(QTcpSocket &client, const QByteArray &bytes)
{
    // write() only queues the bytes, and no event loop runs here to carry them out. The loop
    // pushes them until the queue is empty. If a wait fails or lasts 10 seconds it gives up
    // silently, so the loss shows only in the caller's next comparison.
    client.write(bytes);
    while (client.bytesToWrite() > 0 && client.waitForBytesWritten(10000)) { }
}

// Each test starts a server process of its own and drives blocking sockets from one thread. Lines
// must be read in the order they arrive: a line left unread by one step is what the next read on
// that socket returns.
class tst_ExampleChat : public QObject
{
    Q_OBJECT
private slots:
    void passesLinesBetweenClients();
    void dropsAClientOverTheLineLimit();

private:
    static QByteArray keyOf(const QTcpSocket &client)
    {
        return "127.0.0.1-" + QByteArray::number(client.localPort());
    }
    // Connects and reads the welcome line; every client already there reads the join.
    static bool join(QTcpSocket &client, quint16 port, const QList<QTcpSocket *> &others)
    {
        client.connectToHost(QHostAddress::LocalHost, port);
        // The || matters: the key is built only once the connection stands.
        if (!client.waitForConnected(5000)
            || readSocketLine(client) != "* welcome, " + keyOf(client) + " (/nick NAME, /who)")
            return false;
        // Reading the join here also takes it off each earlier client's queue, so a joined group
        // starts with nothing unread.
        for (QTcpSocket *other : others)
            if (readSocketLine(*other) != "* " + keyOf(client) + " joined")
                return false;
        return true;
    }
};

void tst_ExampleChat::passesLinesBetweenClients()
{
    ExampleProcess chat(QStringLiteral(CORVANE_EXAMPLE_CHAT));
    QVERIFY2(chat.start({}), qPrintable(chat.error()));
    QTcpSocket a, b, c;
    QVERIFY(join(a, chat.port(), {}));
    QVERIFY(join(b, chat.port(), { &a }));
    QVERIFY(join(c, chat.port(), { &a, &b }));

    send(a, "/nick ann\n");
    QCOMPARE(readSocketLine(b), "* " + keyOf(a) + " is now ann");
    QCOMPARE(readSocketLine(c), "* " + keyOf(a) + " is now ann");
    // Two lines in one write, the first ending in CRLF: they must arrive as two messages, with
    // neither ending kept.
    send(a, "hello\r\nhow are you?\n");
    for (QTcpSocket *other : { &b, &c }) {
        QCOMPARE(readSocketLine(*other), QByteArray("ann: hello"));
        QCOMPARE(readSocketLine(*other), QByteArray("ann: how are you?"));
    }
    send(b, "fine\n");
    // b never chose a nick, so its lines carry its key.
    QCOMPARE(readSocketLine(a), keyOf(b) + ": fine");
    QCOMPARE(readSocketLine(c), keyOf(b) + ": fine");
    // A sender never gets its own lines back: the answer to /who is the next line it reads.
    send(a, "/who\n");
    const QByteArray who = readSocketLine(a);
    QVERIFY2(who.startsWith("* here: "), who.constData());
    // "* here: " is 8 characters long. Both lists are sorted, so the order of the names in the
    // answer does not matter.
    QStringList here = QString::fromUtf8(who.mid(8)).split(", ");
    here.sort();
    QStringList expected = { "ann", QString::fromUtf8(keyOf(b)), QString::fromUtf8(keyOf(c)) };
    expected.sort();
    QCOMPARE(here, expected);

    // Taken before the disconnect, which clears the local port.
    const QByteArray gone = keyOf(c);
    c.disconnectFromHost();
    QCOMPARE(readSocketLine(a), "* " + gone + " left (client closed)");
    QCOMPARE(readSocketLine(b), "* " + gone + " left (client closed)");
    a.disconnectFromHost();
    QCOMPARE(readSocketLine(b), QByteArray("* ann left (client closed)"));
}

void tst_ExampleChat::dropsAClientOverTheLineLimit()
{
    ExampleProcess chat(QStringLiteral(CORVANE_EXAMPLE_CHAT));
    QVERIFY2(chat.start({}), qPrintable(chat.error()));
    QTcpSocket a, b;
    QVERIFY(join(a, chat.port(), {}));
    QVERIFY(join(b, chat.port(), { &a }));
    const QByteArray key = keyOf(b);
    send(b, QByteArray(5000, 'x')); // over the 4 KiB a line may have, and no newline yet
    QCOMPARE(readSocketLine(a), "* " + key + " left (message size limit)");
    // The short wait lets the socket notice the remote close; its result is dropped, and only the
    // state after it is compared, again and again until the timeout.
    QTRY_COMPARE_WITH_TIMEOUT((b.waitForReadyRead(50), b.state()),
                              QAbstractSocket::UnconnectedState, 10000);
    // The warning comes through another channel than the close and may arrive later, hence the
    // polling.
    QTRY_VERIFY_WITH_TIMEOUT(
            (chat.standardError().contains("Dropped a client over the message size limit:  \"" + key
                                           + '"')),
            10000);
}

QTEST_GUILESS_MAIN(tst_ExampleChat)
#include "tst_examplechat.moc"
