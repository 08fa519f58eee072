// How connections and the server end in order: disconnectClient(), pause and resume of
// accepting, and drain(), with real loopback clients (plain POSIX sockets for the half-close,
// QSslSocket for TLS).

#include "corvane.h"
#include "testcertificates.h"
#include "testsupport.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtNetwork/QSslSocket>
#include <QtNetwork/QTcpServer>
#include <QtTest/QtTest>

#include <functional>

namespace {

// The host fixture with the typed signals written into one ordered list beside the maps:
// "map: client connect", "clientDisconnected <key> <reason>", "listening true", ...
struct EndHost : Host
{
    // The receivers connected in the constructor append to this list in the order they are called.
    // Tests compare it whole or through orderOf(), and clear it when they want it to start at a
    // certain step.
    QStringList order;
    // The last reason reported for a key. A key with no report gives an empty string, so comparing
    // a value with a reason also proves that clientDisconnected came for that key.
    QMap<QString, QString> reasons;

    // Connects before a test can call open(), so the first report of a start is already in the
    // list. The Corvane object is the context of the connections, so they end with it.
    EndHost()
    {
        Corvane *c = corvane();
        QObject::connect(c, &ICorvane::SignalConnect, c, [this](const QVariantMap &map) {
            // A server map carries its state under another name than a client map, so the type
            // decides which one is read. States are taken as they stand: "close listen " and "is
            // Open success " end in a space, and the expected strings in the tests need it too.
            const bool server = map.value("type") == QLatin1String("server");
            order << QStringLiteral("map: %1 %2")
                             .arg(map.value("type").toString(),
                                  map.value(server ? "server_state" : "client_state").toString());
        });
        QObject::connect(c, &Corvane::clientDisconnected, c,
                         [this](const QString &key, const QString &reason) {
                             // The key is left out of the list because its port differs from run
                             // to run. Tests that care which client was meant look it up in the
                             // reasons map.
                             order << QStringLiteral("clientDisconnected ") + reason;
                             reasons.insert(key, reason);
                         });
        // Builds one receiver per signal: flag("listening") called with true appends "listening
        // true". The inner lambda keeps just the pointer to the name, so the argument has to be a
        // string literal or something else that outlives the connection.
        const auto flag = [this](const char *name) {
            return [this, name](bool on) {
                order << QLatin1String(name) + QLatin1String(on ? " true" : " false");
            };
        };
        QObject::connect(c, &Corvane::listeningChanged, c, flag("listening"));
        QObject::connect(c, &Corvane::acceptingChanged, c, flag("accepting"));
        QObject::connect(c, &Corvane::drainingChanged, c, flag("draining"));
    }
    // Deleted while the lists its receivers write to still stand.
    ~EndHost()
    {
        // The body of this destructor runs before the members are destroyed and before the base
        // destructor, so reports made by the deletion still find the two lists. The pointer is
        // cleared afterwards so that the base class is not left with a dangling one.
        CorvaneDelete(object);
        object = nullptr;
    }
    // Every block back to its sender.
    void echo()
    {
        // RecvDatas is overloaded, so the signature has to be picked explicitly. The object
        // pointer is read when a block arrives, not when the connection is made.
        QObject::connect(object, qOverload<QString, QByteArray>(&ICorvane::RecvDatas), object,
                         [this](const QString &key, const QByteArray &data) {
                             object->sendDatas(key, data);
                         });
    }
    int mapsWithState(const QString &state) const
    {
        // Counts client and server maps with one function: the client state is looked up first,
        // and the server state is its fallback when a map has no client state. So "connect" counts
        // clients and "close listen " counts stops.
        int n = 0;
        for (const QVariantMap &map : trace.maps())
            n += map.value("client_state", map.value("server_state")) == state ? 1 : 0;
        return n;
    }
    bool waitForMapCount(const QString &state, int count, int timeoutMs = 15000) const
    {
        // Waiting runs the event loop, which the object needs to make progress. The test is "at
        // least", so a surplus map goes unnoticed here; tests that demand an exact number wait a
        // little longer and then compare mapsWithState() itself.
        return QTest::qWaitFor([&] { return mapsWithState(state) >= count; }, timeoutMs);
    }
    // The typed signals and maps of the given kind only, in order.
    QStringList orderOf(const QStringList &prefixes) const
    {
        // Used where the full order holds entries a test does not want to fix. With the prefixes
        // "map: client" and "clientDisconnected", an entry "listening true" is left out and the
        // others keep their sequence.
        QStringList out;
        for (const QString &event : order)
            for (const QString &prefix : prefixes)
                if (event.startsWith(prefix)) {
                    // Leaving the inner loop at the first match keeps an event that fits two
                    // prefixes from being listed twice.
                    out << event;
                    break;
                }
        return out;
    }
};

// A blocking POSIX client on 127.0.0.1: it can close one direction and go on with the other,
// which a QTcpSocket cannot.
struct RawClient
{
    // -1 stands for no socket. close() returns to it, so an explicit close() followed by the
    // destructor closes the descriptor once.
    int fd = -1;
    QByteArray received;
    // Set by poll() and not cleared again, so once the end was seen later calls keep returning
    // true.
    bool ended = false;

    ~RawClient() { close(); }
    void close()
    {
        // The global ::close() has to be named in full, since a plain close() here would call this
        // member again.
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    // Built from the socket's own local port, which is the port the server sees as the client's.
    // It has to be taken while the descriptor is open; a test that closes the client first and
    // needs the key afterwards stores it beforehand.
    QString key() const { return QStringLiteral("127.0.0.1-%1").arg(raw::localPort(fd)); }
    // Reads what has come; true once the server's side has ended (EOF or reset).
    bool poll()
    {
        // Reads blocks of up to 4096 bytes until the kernel has nothing more at hand. MSG_DONTWAIT
        // makes just these reads non-blocking; the socket itself stays a blocking one.
        char buf[4096];
        for (;;) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                received.append(buf, int(n));
                continue;
            }
            // Zero is an orderly end of the stream and leaves errno without meaning, so it is
            // tested first. EAGAIN and EWOULDBLOCK mean nothing has come yet; another error, such
            // as a reset, counts as the end.
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                ended = true;
            return ended;
        }
    }
    bool waitForEnd(int timeoutMs = 15000)
    {
        // Polls between turns of the event loop. A blocking recv() here would hold up the thread
        // in which the object handles its events, and the end being waited for might not come.
        return QTest::qWaitFor([&] { return poll(); }, timeoutMs);
    }
    bool send(const QByteArray &bytes)
    {
        // MSG_NOSIGNAL turns a write to a closed connection into an error result instead of a
        // SIGPIPE that would end the test program. A partial write also counts as failure.
        return ::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size();
    }
};

// Connects the raw client and waits for its "connect" map.
bool connectRaw(EndHost &host, RawClient &client, quint16 port)
{
    // The count is taken before connecting, so the function also works for a second or third
    // client: with one map already there it waits for two. The kernel can complete a connection
    // before the server accepts it, so a valid descriptor alone does not show that the server
    // knows the client.
    const int before = host.mapsWithState("connect");
    client.fd = raw::connectTo(port);
    // A failed connect returns at once instead of waiting out the full timeout for a map that
    // cannot come.
    return client.fd >= 0 && host.waitForMapCount("connect", before + 1);
}

} // namespace

// The slots run as separate tests, each with its own EndHost, so no server state passes from one
// to the next. A slot whose name ends in _data supplies the rows for the slot of the same name
// without it. The certificates are the one thing shared.
class tst_Endings : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();

    void disconnectClientWritesWhatIsPending_data();
    void disconnectClientWritesWhatIsPending();
    void clientSendsAfterTheHalfClose();
    void clientThatDoesNotFinishIsAborted_data();
    void clientThatDoesNotFinishIsAborted();
    void closeClientWhileClosingAbortsAtOnce();
    void disconnectClientOnAnUnknownKey();

    void pauseHoldsConnectionsInTheBacklog();
    void pauseBeforeOpenServerStartsPaused();
    void acceptingFollowsListening();
    void startFromTheStopsLastReport();

    void drainServesUntilTheLastClientLeaves();
    void drainDeadlineEndsTheStragglers();
    void drainEndedByTheHost_data();
    void drainEndedByTheHost();
    void drainWhileNotListening();
    void drainServesConnectionsInTheirPreamble_data();
    void drainServesConnectionsInTheirPreamble();
    void drainWithTheHostInsideADisconnectReceiver_data();
    void drainWithTheHostInsideADisconnectReceiver();

private:
    TestCertificates m_certificates;
    // Stays false without the openssl command or when making the certificates fails. The TLS rows
    // then skip themselves and the plain rows still run.
    bool m_haveCertificates = false;
};

void tst_Endings::initTestCase()
{
    // Runs once, before the first test, so the TLS rows can rely on the flag.
    if (!TestCertificates::opensslProgram().isEmpty())
        m_haveCertificates = m_certificates.make();
}

// The 4 MiB rows put 4194304 bytes in front of the four bytes of the bye, so the close is
// requested with a long queue ahead of it. The rows of size 0 leave just the bye to be delivered.
void tst_Endings::disconnectClientWritesWhatIsPending_data()
{
    QTest::addColumn<bool>("tls");
    QTest::addColumn<int>("size");
    QTest::newRow("plain, bye") << false << 0;
    QTest::newRow("plain, bye after 4 MiB") << false << 4 * 1024 * 1024;
    QTest::newRow("tls, bye") << true << 0;
    QTest::newRow("tls, bye after 4 MiB") << true << 4 * 1024 * 1024;
}

// Both sends and disconnectClient() are called without a turn of this thread's event loop in
// between, so the close is asked for right behind the data. The client must then receive every
// byte, see an orderly end, and be reported gone exactly once.
void tst_Endings::disconnectClientWritesWhatIsPending()
{
    // The classic sendDatas(key, "bye\n"); closeClient(key) may lose the bye; this must not.
    QFETCH(bool, tls);
    QFETCH(int, size);
    if (tls && !m_haveCertificates)
        QSKIP("no openssl command to make test certificates");
    EndHost host;
    // TLS is set up before the server opens, so the first connection is already encrypted.
    if (tls)
        QVERIFY(host.corvane()->useTls(m_certificates.path("server.pem"),
                                       m_certificates.path("server.key")));
    const quint16 port = host.open();
    QVERIFY(port);
    const QByteArray bulk = patternBytes(size);
    QByteArray got;
    QString key;
    QSslSocket tlsClient;
    RawClient plain;
    if (tls) {
        tlsClient.setSslConfiguration(m_certificates.clientConfiguration());
        tlsClient.connectToHostEncrypted("127.0.0.1", port, "localhost");
        // The client socket lives in this thread too, so this wait also drives its side of the
        // handshake. The key is then taken from the map the server reported.
        QVERIFY(host.waitForMapCount("connect", 1));
        key = keyOf(host.trace.clientMaps("connect").first());
    } else {
        QVERIFY(connectRaw(host, plain, port));
        key = plain.key();
    }
    QVERIFY(host.corvane()->clientKeys().contains(key));
    host.object->sendDatas(key, bulk);
    host.object->sendDatas(key, "bye\n");
    // The call returns before the client is gone: with no event loop run since, the client is
    // still listed and its info already says that it is closing.
    QVERIFY(host.corvane()->disconnectClient(key));
    QCOMPARE(host.corvane()->clientInfo(key).value("closing"), QVariant(true));
    QVERIFY(host.corvane()->clientKeys().contains(key));

    if (tls) {
        // Reading inside the condition keeps the client's buffer moving while the server writes
        // out its queue. Either the closed state or the remote-closed error ends the wait, as the
        // socket may show the error before it changes state.
        QVERIFY(QTest::qWaitFor(
                [&] {
                    got += tlsClient.readAll();
                    return tlsClient.state() == QAbstractSocket::UnconnectedState
                            || tlsClient.error() == QAbstractSocket::RemoteHostClosedError;
                },
                20000));
        // Takes bytes that came with the end of the connection, after the last read in the loop.
        got += tlsClient.readAll();
        // The close notice, not a bare TCP close.
        QCOMPARE(tlsClient.errorString(), QStringLiteral("The TLS/SSL connection has been closed"));
    } else {
        QVERIFY(plain.waitForEnd(20000));
        // The received bytes are copied, then the client closes its own side. That completes the
        // ending; a client that stays open would be kept until the time limit, as
        // clientThatDoesNotFinishIsAborted() shows.
        got = plain.received;
        plain.close();
    }
    // The sizes are compared first because their mismatch prints two readable numbers. The
    // contents are checked with a plain condition, so a failure does not print megabytes.
    QCOMPARE(got.size(), bulk.size() + 4);
    QVERIFY(got == bulk + "bye\n");
    QVERIFY(host.waitForMapCount("Disconnect", 1));
    QTest::qWait(50); // nothing more comes
    // waitForMapCount() accepts more than was asked for, so the exact number is checked after the
    // pause.
    QCOMPARE(host.mapsWithState("Disconnect"), 1);
    const QVariantMap gone = host.trace.clientMaps("Disconnect").first();
    QCOMPARE(mapMismatch(gone,
                         clientMapEntries("127.0.0.1", key.section('-', 1).toInt(), "Disconnect")),
             QString());
    // The client was the last to close, but the host asked for the ending, and the reason names
    // the one who asked.
    QCOMPARE(host.reasons.value(key), QStringLiteral("host closed"));
    QVERIFY(!host.corvane()->clientKeys().contains(key));
}

// After disconnectClient() just the server's write direction is shut. The test walks through what
// still works in that state: the client's bytes arrive, sends towards it are dropped, and a
// repeated call does not alter the ending under way.
void tst_Endings::clientSendsAfterTheHalfClose()
{
    EndHost host;
    const quint16 port = host.open();
    QVERIFY(port);
    RawClient client;
    QVERIFY(connectRaw(host, client, port));
    const QString key = client.key();
    // The limit of 20 seconds is far longer than the steps below need, so an abort cannot end the
    // connection before the client does.
    QVERIFY(host.corvane()->disconnectClient(key, 20000));
    // With nothing queued the client sees the end of the stream straight away, and no bytes before
    // it.
    QVERIFY(client.waitForEnd());
    QCOMPARE(client.received, QByteArray());

    // Its side is still open: what it sends is delivered, with its key.
    QVERIFY(client.send("after the close\n"));
    // The text with its newline is 16 bytes long. The later wait for 21 adds the five bytes of
    // "more" and its newline, since the count runs over the whole test.
    QVERIFY(host.waitForReceived(16));
    QCOMPARE(host.receivedByKey().value(key), QByteArray("after the close\n"));
    // Sends to it are ignored: nothing is queued (a write to the shut side would fail).
    host.object->sendDatas(key, "ignored");
    // The form without a key sends to all clients, so both ways of sending are tried against the
    // closing one.
    host.object->sendDatas("ignored too");
    QCOMPARE(host.corvane()->pendingBytes(key), 0);
    // A second call changes nothing.
    QVERIFY(host.corvane()->disconnectClient(key, 1));
    // The wait is a hundred times the 1 ms limit of the second call. Had that call replaced the
    // first limit, the client would be gone by now and the count below would be 0.
    QTest::qWait(100);
    QCOMPARE(host.corvane()->clientCount(), 1);
    QCOMPARE(host.corvane()->clientInfo(key).value("closing"), QVariant(true));
    QVERIFY(client.send("more\n"));
    QVERIFY(host.waitForReceived(21));

    client.close();
    QVERIFY(host.waitForMapCount("Disconnect", 1));
    // The status map comes before the typed signal, and the reason stays "host closed" even though
    // the client ended the connection in the end.
    QCOMPARE(host.orderOf({ "map: client", "clientDisconnected" }),
             QStringList({ "map: client connect", "map: client Disconnect",
                           "clientDisconnected host closed" }));
}

// A client can fail to finish in two ways: it reads the end but keeps its own side open, or it
// does not read and so holds the server's queue back.
void tst_Endings::clientThatDoesNotFinishIsAborted_data()
{
    QTest::addColumn<bool>("tls");
    QTest::addColumn<bool>("reads");
    QTest::newRow("plain, reads but never closes") << false << true;
    QTest::newRow("plain, never reads") << false << false;
    QTest::newRow("tls, never reads") << true << false;
}

// disconnectClient() gets 300 ms here and the client does not cooperate, so the limit has to end
// the connection. The test checks that this happens, that it does not happen early, and that it is
// reported once as the host's doing.
void tst_Endings::clientThatDoesNotFinishIsAborted()
{
    QFETCH(bool, tls);
    QFETCH(bool, reads);
    if (tls && !m_haveCertificates)
        QSKIP("no openssl command to make test certificates");
    EndHost host;
    if (tls)
        QVERIFY(host.corvane()->useTls(m_certificates.path("server.pem"),
                                       m_certificates.path("server.key")));
    const quint16 port = host.open();
    QVERIFY(port);
    QSslSocket tlsClient;
    RawClient plain;
    QString key;
    if (tls) {
        tlsClient.setSslConfiguration(m_certificates.clientConfiguration());
        // It reads nothing once the handshake is done.
        tlsClient.setReadBufferSize(1);
        // With a read buffer of one byte the socket stops taking data from the system, so the 32
        // MiB sent below (33554432 bytes) back up on the server's side.
        tlsClient.connectToHostEncrypted("127.0.0.1", port, "localhost");
        QVERIFY(host.waitForMapCount("connect", 1));
        key = keyOf(host.trace.clientMaps("connect").first());
    } else {
        QVERIFY(connectRaw(host, plain, port));
        key = plain.key();
    }
    // More than the kernel's buffers take: a client that does not read keeps it pending.
    if (!reads)
        host.object->sendDatas(key, QByteArray(32 * 1024 * 1024, 'x'));
    // Started before the call, so the measured time includes the whole limit. The lower bound is
    // 290 rather than 300 because a coarse timer may fire slightly early.
    QElapsedTimer elapsed;
    elapsed.start();
    QVERIFY(host.corvane()->disconnectClient(key, 300));
    // Nothing is queued in this row, so the end of the stream reaches the client at once. The key
    // must still be listed: the server has closed its write side and is waiting for the client's.
    if (reads) {
        QVERIFY(plain.waitForEnd());
        QVERIFY(host.corvane()->clientKeys().contains(key));
    }
    QVERIFY(host.waitForMapCount("Disconnect", 1));
    QVERIFY2(elapsed.elapsed() >= 290, qPrintable(QString::number(elapsed.elapsed())));
    QCOMPARE(host.reasons.value(key), QStringLiteral("host closed"));
    QTest::qWait(50);
    QCOMPARE(host.mapsWithState("Disconnect"), 1);
}

// closeClient() has to cut short an ending that disconnectClient() began. The long limit of 20
// seconds makes sure that the end seen here comes from closeClient() and not from the limit.
void tst_Endings::closeClientWhileClosingAbortsAtOnce()
{
    EndHost host;
    const quint16 port = host.open();
    QVERIFY(port);
    RawClient client;
    QVERIFY(connectRaw(host, client, port));
    const QString key = client.key();
    QVERIFY(host.corvane()->disconnectClient(key, 20000));
    // Waiting for the end of the stream proves that the write side is shut, so closeClient() meets
    // the connection in its half-closed state.
    QVERIFY(client.waitForEnd());
    QVERIFY(host.corvane()->closeClient(key));
    // Reported before closeClient() returned.
    QCOMPARE(host.mapsWithState("Disconnect"), 1);
    QCOMPARE(host.reasons.value(key), QStringLiteral("host closed"));
    QVERIFY(!host.corvane()->clientKeys().contains(key));
    // The key is gone by now, so the call is treated like one for an unknown client and returns
    // false.
    QVERIFY(!host.corvane()->disconnectClient(key));
    QTest::qWait(50);
    QCOMPARE(host.mapsWithState("Disconnect"), 1);
}

// No client connects in this test, so whatever key is given is unknown. The answers are a false
// result and an empty map.
void tst_Endings::disconnectClientOnAnUnknownKey()
{
    EndHost host;
    QVERIFY(host.open());
    QVERIFY(!host.corvane()->disconnectClient("127.0.0.1-1"));
    QVERIFY(host.corvane()->clientInfo("127.0.0.1-1").isEmpty());
}

// Pausing stops the accepting but keeps the listening socket open, so new connections wait in the
// kernel's queue until resumeAccepting().
void tst_Endings::pauseHoldsConnectionsInTheBacklog()
{
    EndHost host;
    const quint16 port = host.open();
    QVERIFY(port);
    QVERIFY(host.corvane()->isAccepting());
    // Drops the reports of the start, so that the list begins with the pause.
    host.order.clear();
    // Called twice on purpose: the second call finds nothing to change, so a single "accepting
    // false" is expected.
    host.corvane()->pauseAccepting();
    host.corvane()->pauseAccepting();
    QVERIFY(!host.corvane()->isAccepting());
    QVERIFY(host.corvane()->isListening());
    QCOMPARE(host.order, QStringList{ "accepting false" });

    // The kernel completes the handshake: neither refused nor announced.
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(client.waitForConnected(5000));
    // Gives the server time to announce the client if it were still accepting. That it stays
    // silent is the result being tested.
    QTest::qWait(200);
    QCOMPARE(host.mapsWithState("connect"), 0);
    QCOMPARE(client.state(), QAbstractSocket::ConnectedState);

    host.corvane()->resumeAccepting();
    QVERIFY(host.corvane()->isAccepting());
    QVERIFY(host.waitForMapCount("connect", 1));
    // The announced key carries the local port of the waiting socket, so it is the same connection
    // that was held back and not a new one.
    QCOMPARE(keyOf(host.trace.clientMaps("connect").first()),
             QStringLiteral("127.0.0.1-%1").arg(client.localPort()));
    QCOMPARE(host.order,
             QStringList({ "accepting false", "accepting true", "map: client connect" }));
}

void tst_Endings::pauseBeforeOpenServerStartsPaused()
{
    EndHost host;
    host.corvane()->pauseAccepting();
    QVERIFY(!host.corvane()->isAccepting());
    // A server that is not listening is not accepting either, so pausing it changes no visible
    // value and nothing is notified.
    QVERIFY(host.order.isEmpty());
    const quint16 port = host.open();
    QVERIFY(port);
    // The start reports listening but no "accepting true", because the earlier pause is still in
    // force. That entry appears further down, once resumeAccepting() is called.
    QCOMPARE(host.order, QStringList({ "map: server is Open success ", "listening true" }));
    QVERIFY(!host.corvane()->isAccepting());
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(client.waitForConnected(5000));
    QTest::qWait(200);
    QCOMPARE(host.mapsWithState("connect"), 0);
    host.corvane()->resumeAccepting();
    QVERIFY(host.waitForMapCount("connect", 1));
    QCOMPARE(host.order,
             QStringList({ "map: server is Open success ", "listening true", "accepting true",
                           "map: client connect" }));
    // The pause holds across a stop and a start.
    host.corvane()->pauseAccepting();
    // The pause is a setting of the object and not of one listening period: after this stop and
    // the next start the server is listening but still not accepting.
    host.object->CloseServer();
    QVERIFY(host.open());
    QVERIFY(!host.corvane()->isAccepting());
}

// Without a pause, accepting turns true with the start and false with the stop, each time right
// after the listening change.
void tst_Endings::acceptingFollowsListening()
{
    EndHost host;
    QVERIFY(host.open());
    host.object->CloseServer();
    QCOMPARE(host.order,
             QStringList({ "map: server is Open success ", "listening true", "accepting true",
                           "map: server close listen ", "listening false", "accepting false" }));
    QVERIFY(!host.corvane()->isAccepting());
    // Paused while stopped: the next stop has nothing to change.
    host.corvane()->pauseAccepting();
    // Neither call changes what isAccepting() returns while the server is stopped, so the list
    // keeps the six entries compared above.
    host.corvane()->resumeAccepting();
    QCOMPARE(host.order.size(), 6);
}

void tst_Endings::startFromTheStopsLastReport()
{
    // A receiver of the stop's "close listen " map starts again: the clients of the new start
    // are served and reported gone as any are (with I/O threads, by the new start's threads).
    EndHost host;
    const quint16 port = host.open();
    QVERIFY(port);
    RawClient before;
    QVERIFY(connectRaw(host, before, port));
    // The second CloseServer() at the end sends the same map. Without this flag the receiver would
    // start the server once more and the final stop would not last.
    bool restarted = false;
    QObject::connect(
            host.object, &ICorvane::SignalConnect, host.object, [&](const QVariantMap &map) {
                if (!restarted && map.value("server_state") == QLatin1String("close listen ")) {
                    restarted = true;
                    // Runs inside the CloseServer() call that is still sending its map. The same
                    // port is asked for again, so the listening socket of the old start must
                    // already be released at this point.
                    host.object->OpenServer(QStringLiteral("127.0.0.1"), port);
                }
            });
    host.object->CloseServer();
    QVERIFY(restarted);
    // CloseServer() has returned, yet the server is listening: the nested start is not undone by
    // the rest of the stop.
    QVERIFY(host.corvane()->isListening());
    QVERIFY(before.waitForEnd());

    RawClient after;
    QVERIFY(connectRaw(host, after, port));
    const QString key = after.key();
    after.close();
    // Two in all: the client dropped by the stop and the one served by the new start.
    QVERIFY(host.waitForMapCount("Disconnect", 2));
    // The reason is recorded by the typed signal, which follows the map that ended the previous
    // wait, so it is polled for as well.
    QTRY_COMPARE_WITH_TIMEOUT(host.reasons.value(key), QStringLiteral("client closed"), 10000);
    QCOMPARE(host.corvane()->clientCount(), 0);
    host.object->CloseServer();
    QCOMPARE(host.mapsWithState("close listen "), 2);
}

// drain() stops listening at once but keeps the clients it has. With two clients the test can show
// that the first departure leaves the drain running and the second one finishes it.
void tst_Endings::drainServesUntilTheLastClientLeaves()
{
    EndHost host;
    host.echo();
    const quint16 port = host.open();
    QVERIFY(port);
    QTcpSocket a, b;
    QVERIFY(!host.connectClient(a, port).isEmpty());
    QVERIFY(!host.connectClient(b, port).isEmpty());
    // Leaves the start and the two arrivals out of the comparisons below.
    host.order.clear();

    host.corvane()->drain(20000);
    // Compared right after the call without running the event loop, so the three changes are
    // reported before drain() returns.
    QCOMPARE(host.order, QStringList({ "listening false", "accepting false", "draining true" }));
    QVERIFY(host.corvane()->isDraining());
    QVERIFY(!host.corvane()->isListening());
    QCOMPARE(host.corvane()->serverPort(), 0);
    // The port is free: nothing connects, and a successor can listen on it meanwhile.
    QVERIFY(refusesConnections(QHostAddress::LocalHost, port));
    {
        // The inner block ends the successor's life here, which gives the port back before the
        // server is opened again at the end of the test.
        QTcpServer successor;
        QVERIFY2(successor.listen(QHostAddress::LocalHost, port),
                 qPrintable(successor.errorString()));
    }
    // Both ways still.
    a.write("still served");
    QCOMPARE(receiveAtLeast(a, 12), QByteArray("still served"));
    host.object->sendDatas(QByteArray("to all"));
    QCOMPARE(receiveAtLeast(b, 6), QByteArray("to all"));
    // Read by a too before it closes: a close with bytes unread resets the connection.
    QCOMPARE(receiveAtLeast(a, 6), QByteArray("to all"));

    a.disconnectFromHost();
    QVERIFY(host.waitForMapCount("Disconnect", 1));
    // One client is still connected, so the drain goes on and the server's closing map has not
    // been sent.
    QVERIFY(host.corvane()->isDraining());
    QCOMPARE(host.mapsWithState("close listen "), 0);
    b.disconnectFromHost();
    QVERIFY(host.waitForMapCount("close listen ", 1));
    // The accepting entry is left out by the prefixes. The closing map comes after the last
    // client's two reports, and "draining false" comes last.
    QCOMPARE(host.orderOf({ "map", "draining", "listening", "clientDisconnected" }),
             QStringList({ "listening false", "draining true", "map: client Disconnect",
                           "clientDisconnected client closed", "map: client Disconnect",
                           "clientDisconnected client closed", "map: server close listen ",
                           "draining false" }));
    QCOMPARE(mapMismatch(host.trace.maps().last(),
                         serverMapEntries("127.0.0.1", port, "close listen ")),
             QString());
    QVERIFY(!host.corvane()->isDraining());
    QTest::qWait(50);
    QCOMPARE(host.mapsWithState("close listen "), 1);
    // Open again as usual.
    QVERIFY(host.open());
}

void tst_Endings::drainDeadlineEndsTheStragglers()
{
    EndHost host;
    const quint16 port = host.open();
    QVERIFY(port);
    // Two clients that both ignore the drain: one closes after the deadline has shut its stream,
    // the other does not close at all.
    RawClient stays, finishes;
    QVERIFY(connectRaw(host, stays, port));
    QVERIFY(connectRaw(host, finishes, port));
    QElapsedTimer elapsed;
    elapsed.start();
    host.corvane()->drain(200);

    // At the deadline each is ended as disconnectClient(key, 1000) ends it: the write side is
    // closed, and what they still send arrives.
    QVERIFY(stays.waitForEnd());
    QVERIFY(finishes.waitForEnd());
    // A little under the 200 ms deadline, to allow for a timer that fires early.
    QVERIFY2(elapsed.elapsed() >= 190, qPrintable(QString::number(elapsed.elapsed())));
    QCOMPARE(host.corvane()->clientInfo(stays.key()).value("closing"), QVariant(true));
    QVERIFY(stays.send("last words"));
    QVERIFY(host.waitForReceived(10));
    QCOMPARE(host.receivedByKey().value(stays.key()), QByteArray("last words"));
    // Stored before close(), since key() asks the open descriptor for its port.
    const QString finishesKey = finishes.key();
    finishes.close();
    QVERIFY(host.waitForMapCount("Disconnect", 1));
    // The drain ended them: the server's reason, not the host's.
    QCOMPARE(host.reasons.value(finishesKey), QStringLiteral("server closed"));
    // The other client is still connected, so the drain cannot have finished yet.
    QCOMPARE(host.mapsWithState("close listen "), 0);
    // The one that never closes is aborted a second after the deadline.
    QVERIFY(host.waitForMapCount("close listen ", 1));
    // Coarse timers may fire a few per cent early.
    QVERIFY2(elapsed.elapsed() >= 1100, qPrintable(QString::number(elapsed.elapsed())));
    QCOMPARE(host.reasons.value(stays.key()), QStringLiteral("server closed"));
    QCOMPARE(host.order.last(), QStringLiteral("draining false"));
    QCOMPARE(host.mapsWithState("Disconnect"), 2);
}

// Three ways in which the host can cut a running drain short. They share the reports of the stop,
// and OpenServer adds those of a new start.
void tst_Endings::drainEndedByTheHost_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("CloseServer") << "CloseServer";
    QTest::newRow("OpenServer") << "OpenServer";
    QTest::newRow("delete") << "delete";
}

void tst_Endings::drainEndedByTheHost()
{
    QFETCH(QString, how);
    // Declared first: it outlives the object, whose deletion reports too.
    QStringList seen;
    // Held by pointer and declared after the list, so the host is destroyed first and late reports
    // still have a place to go.
    auto host = std::make_unique<EndHost>();
    const quint16 port = host->open();
    QVERIFY(port);
    QTcpSocket a, b;
    QVERIFY(!host->connectClient(a, port).isEmpty());
    QVERIFY(!host->connectClient(b, port).isEmpty());
    host->corvane()->drain(20000);
    host->order.clear();
    // These receivers have no context object of their own, so they stay connected as long as the
    // sender lives, including during its deletion.
    QObject::connect(host->object, &ICorvane::SignalConnect, [&](const QVariantMap &map) {
        seen << map.value("client_state", map.value("server_state")).toString();
    });
    QObject::connect(host->corvane(), &Corvane::drainingChanged,
                     [&](bool on) { seen << (on ? "draining true" : "draining false"); });
    QObject::connect(host->corvane(), &Corvane::clientDisconnected,
                     [&](const QString &, const QString &reason) { seen << reason; });

    if (how == "CloseServer") {
        host->object->CloseServer();
    } else if (how == "OpenServer") {
        // Opening during a drain first ends the drain with its clients and then starts anew on the
        // same port.
        host->object->OpenServer("127.0.0.1", port);
    } else {
        // The pointer is cleared straight after the deletion, so the destructor of EndHost does
        // not delete the object a second time.
        delete host->object;
        host->object = nullptr;
    }
    // Both clients give a map and then a reason, and the server's own end follows them. The reason
    // is "server closed" because the host stopped the server rather than one client.
    QStringList expected = { "Disconnect",    "server closed", "Disconnect",
                             "server closed", "close listen ", "draining false" };
    if (how == "OpenServer")
        expected << "is Open success ";
    // No event loop has run since the call, so the whole sequence is reported before
    // CloseServer(), OpenServer() or the deletion returns.
    QCOMPARE(seen, expected);
    if (how == "OpenServer") {
        QVERIFY(host->corvane()->isListening());
        QVERIFY(host->corvane()->isAccepting());
        QVERIFY(!host->corvane()->isDraining());
        QTcpSocket c;
        QVERIFY(!host->connectClient(c, port).isEmpty());
    }
    QTest::qWait(50);
    QCOMPARE(seen.count("close listen "), 1);
}

void tst_Endings::drainWhileNotListening()
{
    EndHost host;
    // With nothing to drain, the call answers like a stop of an idle server: one closing map with
    // an empty address and port 0, and no change of the draining property.
    host.corvane()->drain(1000);
    QCOMPARE(host.order, QStringList{ "map: server close listen " });
    QVERIFY(!host.corvane()->isDraining());
    QCOMPARE(mapMismatch(host.trace.maps().first(), serverMapEntries("", 0, "close listen ")),
             QString());
}

void tst_Endings::drainServesConnectionsInTheirPreamble_data()
{
    QTest::addColumn<bool>("headerComes");
    QTest::newRow("its header comes during the drain: announced and served") << true;
    QTest::newRow("it never finishes: closed at the deadline, without a map") << false;
}

void tst_Endings::drainServesConnectionsInTheirPreamble()
{
    QFETCH(bool, headerComes);
    EndHost host;
    // With this property set, a connection becomes a client once its PROXY header has been read.
    // Until then it is in its preamble, the state this test is about.
    host.object->setProperty("proxyProtocol", true);
    const quint16 port = host.open();
    QVERIFY(port);
    RawClient waiting;
    // connectRaw() is not usable here, because it waits for a "connect" map and that map does not
    // come before the header.
    waiting.fd = raw::connectTo(port);
    QVERIFY(waiting.fd >= 0);
    // Accepted and in its preamble: it counts against the limits but is no client yet. The
    // kernel has handed it over: a successor on the port would never see it.
    QTRY_COMPARE_WITH_TIMEOUT(host.trace.countContaining("  connecting ..."), 1, 10000);
    // The row with a header gets a limit it does not reach; the other gets 300 ms, so that the
    // deadline itself closes the connection.
    host.corvane()->drain(headerComes ? 20000 : 300);
    QVERIFY(host.corvane()->isDraining());
    if (headerComes) {
        QVERIFY(waiting.send("PROXY TCP4 192.0.2.1 192.0.2.2 5555 7000\r\nhello"));
        QTRY_COMPARE_WITH_TIMEOUT(host.blocks.join(), QByteArray("hello"), 10000);
        QCOMPARE(host.corvane()->clientKeys(), QStringList{ QStringLiteral("192.0.2.1-5555") });
        QVERIFY(host.corvane()->isDraining());
        waiting.close();
    } else {
        QVERIFY(waiting.waitForEnd());
    }
    QTRY_VERIFY_WITH_TIMEOUT(!host.corvane()->isDraining(), 10000);
    // Common to both rows. The connection that sends no header adds nothing between these reports
    // and the closing ones, since it was not announced as a client.
    const QStringList drained = { "map: server is Open success ",
                                  "listening true",
                                  "accepting true",
                                  "listening false",
                                  "accepting false",
                                  "draining true" };
    const QStringList served = { "map: client connect", "map: client Disconnect",
                                 "clientDisconnected client closed" };
    const QStringList closed = { "map: server close listen ", "draining false" };
    QCOMPARE(host.order, drained + (headerComes ? served : QStringList()) + closed);
    // Running into the deadline during the preamble is a normal part of a drain, so it gives no
    // warning either.
    QCOMPARE(host.trace.lines("warning"), QStringList());
}

// The row names select what the receiver does on the first "Disconnect" map, while the object is
// still in the middle of reporting it.
void tst_Endings::drainWithTheHostInsideADisconnectReceiver_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("delete") << "delete";
    QTest::newRow("deleteLater") << "deleteLater";
    QTest::newRow("nested event loop") << "nested event loop";
}

void tst_Endings::drainWithTheHostInsideADisconnectReceiver()
{
    QFETCH(QString, how);
    // Declared first: it outlives the object, whose deletion reports too.
    QStringList seen;
    auto host = std::make_unique<EndHost>();
    const quint16 port = host->open();
    QVERIFY(port);
    QTcpSocket a, b;
    QVERIFY(!host->connectClient(a, port).isEmpty());
    QVERIFY(!host->connectClient(b, port).isEmpty());
    // Turns null when the object is destroyed. The receiver clears host->object by itself, even
    // before a deferred deletion has happened, so that pointer cannot show whether the object is
    // gone.
    QPointer<ICorvane> alive(host->object);
    bool first = true;
    QObject::connect(host->object, &ICorvane::SignalConnect, [&](const QVariantMap &map) {
        const QString state = map.value("client_state", map.value("server_state")).toString();
        seen << state;
        // exchange() hands out true once and leaves false behind. It is evaluated just for a
        // "Disconnect" map, so another map does not use up the one turn, and the second client's
        // report does not start the action again.
        if (state != "Disconnect" || !std::exchange(first, false))
            return;
        if (how == "delete") {
            delete host->object;
            host->object = nullptr;
        } else if (how == "deleteLater") {
            // The deletion is carried out later by the event loop, after this receiver and the
            // rest of the report have returned.
            host->object->deleteLater();
            host->object = nullptr;
        } else {
            // The other client leaves, and the drain ends, inside this receiver.
            b.disconnectFromHost();
            // Runs events inside the receiver, so the second client's departure and the end of the
            // drain are handled before the first report has returned. The timer ends the loop
            // after ten seconds if the closing map does not come.
            QEventLoop loop;
            QTimer::singleShot(10000, &loop, &QEventLoop::quit);
            // The loop is the context object, so this connection disappears with it when the
            // receiver returns.
            QObject::connect(host->object, &ICorvane::SignalConnect, &loop,
                             [&](const QVariantMap &inner) {
                                 if (inner.value("server_state") == "close listen ")
                                     loop.quit();
                             });
            loop.exec();
        }
    });
    // The limit is longer than the waits below, so the drain ends because the clients leave or the
    // object goes, not by its deadline.
    host->corvane()->drain(20000);
    a.disconnectFromHost();
    if (how == "nested event loop") {
        QVERIFY(QTest::qWaitFor([&] { return seen.contains("close listen "); }, 15000));
        // The inner reports are added while the outer receiver is still running, and the closing
        // map still appears a single time.
        QCOMPARE(seen, QStringList({ "Disconnect", "Disconnect", "close listen " }));
        QVERIFY(!host->corvane()->isDraining());
    } else {
        QVERIFY(QTest::qWaitFor([&] { return alive.isNull(); }, 15000));
        // The deletion drops the other client and reports the one "close listen ".
        QCOMPARE(seen, QStringList({ "Disconnect", "Disconnect", "close listen " }));
    }
    QTest::qWait(50);
    // Checked again after more events have run, to catch a second end of the drain reported late.
    QCOMPARE(seen.count("close listen "), 1);
}

// Runs the tests with a core application and without a GUI. The included moc file is needed
// because a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_Endings)
#include "tst_endings.moc"
