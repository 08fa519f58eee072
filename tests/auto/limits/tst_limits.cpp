// The production limits as a host sets them (properties through ICorvane *): a client that
// never reads, one that never speaks, a flood over the client cap, keepalive, and two
// servers sharing one port.

#include "corvane.h"
#include "iomode.h"
#include "testsupport.h"

#include <QtNetwork/QTcpSocket>
#include <QtTest/QtTest>

#include <memory>
#include <vector>

namespace {

// Gives the text the tests expect both in the host's log and as the argument of SignalWarning: the
// literal, a space and the text in quotes. The literals end in a space of their own, so two stand
// before the quote: "Dropped an idle client: " with the key k gives Dropped an idle client:  "k".
QString warningLine(const char *literal, const QString &text)
{
    return QStringLiteral("%1 \"%2\"").arg(QLatin1String(literal), text);
}

} // namespace

// Every test makes its own Host, so a limit set in one does not carry over to the next. Clients
// and host share one process, so the thread and descriptor counts cover both ends of each
// connection.
class tst_Limits : public QObject
{
    Q_OBJECT
private slots:
    void propertiesOffByDefault();
    void propertiesReadBack_data();
    void propertiesReadBack();

    void writeLimitDropsTheClientThatNeverReads();
    void idleTimeoutDropsTheSilentClient();
    void maxClientsRefusesTheFlood();
    void keepAliveOnAcceptedSockets_data();
    void keepAliveOnAcceptedSockets();
    void reusePortSharesOnePort();
    void withoutReusePortTheSecondFails();
};

void tst_Limits::propertiesOffByDefault()
{
    Host host;
    // Read as 64-bit numbers, so that one comparison also fits writeLimit, which goes past 32
    // bits. Zero means no limit.
    for (const char *name : { "maxClients", "writeLimit", "idleTimeout" })
        QCOMPARE(host.object->property(name).toLongLong(), 0);
    for (const char *name : { "keepAlive", "reusePort", "proxyProtocol" })
        QCOMPARE(host.object->property(name), QVariant(false));
}

// value is what a host sets and readBack what it must then read. They differ only in the two
// negative rows, where the property stores 0.
void tst_Limits::propertiesReadBack_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QVariant>("readBack");
    QTest::newRow("maxClients") << "maxClients" << QVariant(100) << QVariant(100);
    QTest::newRow("maxClients, negative is off") << "maxClients" << QVariant(-1) << QVariant(0);
    // 5 << 30 is 5368709120. Cut to 32 bits it would read back as 1073741824, so this row fails if
    // any step on the way is narrower than 64 bits.
    QTest::newRow("writeLimit above 4 GiB")
            << "writeLimit" << QVariant(qint64(5) << 30) << QVariant(qint64(5) << 30);
    QTest::newRow("writeLimit, negative is off")
            << "writeLimit" << QVariant(qint64(-5)) << QVariant(qint64(0));
    QTest::newRow("idleTimeout") << "idleTimeout" << QVariant(30000) << QVariant(30000);
    QTest::newRow("keepAlive") << "keepAlive" << QVariant(true) << QVariant(true);
    QTest::newRow("reusePort") << "reusePort" << QVariant(true) << QVariant(true);
    QTest::newRow("proxyProtocol") << "proxyProtocol" << QVariant(true) << QVariant(true);
}

void tst_Limits::propertiesReadBack()
{
    QFETCH(QString, name);
    QFETCH(QVariant, value);
    QFETCH(QVariant, readBack);
    Host host;
    const QByteArray property = name.toLatin1();
    // For a name the class does not declare, setProperty() stores a dynamic property and returns
    // false. Reading it back would still give the value, so the result has to be checked too.
    QVERIFY(host.object->setProperty(property, value));
    QCOMPARE(host.object->property(property), readBack);
    // The accessors say the same.
    auto *corvane = qobject_cast<Corvane *>(host.object);
    QVERIFY(corvane);
    // The chain ends in proxyProtocol() without testing the name, so a row for a new property
    // needs a branch of its own here.
    const QVariant viaAccessor = name == QLatin1String("maxClients")
            ? QVariant(corvane->maxClients())
            : name == QLatin1String("writeLimit")  ? QVariant(corvane->writeLimit())
            : name == QLatin1String("idleTimeout") ? QVariant(corvane->idleTimeout())
            : name == QLatin1String("keepAlive")   ? QVariant(corvane->keepAlive())
            : name == QLatin1String("reusePort")   ? QVariant(corvane->reusePort())
                                                   : QVariant(corvane->proxyProtocol());
    QCOMPARE(viaAccessor, readBack);
}

// Three clients are sent the same 128 blocks. Two read them and must get every byte, while the
// third falls behind until the host drops it. The 8 MiB are 32 times the limit of 256 KiB.
void tst_Limits::writeLimitDropsTheClientThatNeverReads()
{
    constexpr qint64 kLimit = 256 * 1024;
    constexpr int kBlock = 64 * 1024;
    constexpr int kBlocks = 128; // 8 MiB to every client
    Host host;
    QSignalSpy warnings(host.object, &ICorvane::SignalWarning);
    QVERIFY(host.object->setProperty("writeLimit", kLimit));
    const quint16 port = host.open();
    QVERIFY(port);

    std::vector<std::unique_ptr<QTcpSocket>> readers;
    QList<QByteArray> received;
    for (int i = 0; i < 2; ++i) {
        // Held by pointer, so the sockets stay where they are when the vector grows, and the
        // pointer captured below stays valid.
        readers.emplace_back(new QTcpSocket);
        QVERIFY(!host.connectClient(*readers.back(), port).isEmpty());
        received << QByteArray();
        QTcpSocket *reader = readers.back().get();
        connect(reader, &QTcpSocket::readyRead, this,
                [&received, reader, i] { received[i] += reader->readAll(); });
    }
    const int stalled = raw::stalledClient(port);
    QVERIFY(stalled >= 0);
    // A raw connect can return before the host has handled the connection, so this waits until all
    // three are announced. Only then are blocks sent to everyone.
    QTRY_COMPARE_WITH_TIMEOUT(host.trace.clientMaps("connect").size(), 3, 10000);
    const QString stalledKey = QStringLiteral("127.0.0.1-%1").arg(raw::localPort(stalled));

    // Sent as the readers keep up, so that only the stalled client falls behind.
    const QByteArray block = patternBytes(kBlock);
    int sent = 0;
    while (sent < kBlocks) {
        // Before each send both readers must have all but the last block sent: for the first two
        // blocks that asks nothing, for the third (sent is 2) it asks for 64 KiB. A reader is thus
        // never more than two blocks, 128 KiB, behind, half of the limit, and cannot be dropped
        // itself.
        QVERIFY(QTest::qWaitFor(
                [&] {
                    return received.at(0).size() >= qint64(sent - 1) * kBlock
                            && received.at(1).size() >= qint64(sent - 1) * kBlock;
                },
                10000));
        host.object->sendDatas(block);
        ++sent;
    }
    // The loop can end with two blocks still on their way to a reader, so the rest is waited for
    // here.
    QTRY_VERIFY_WITH_TIMEOUT(received.at(0).size() == qint64(kBlocks) * kBlock
                                     && received.at(1).size() == qint64(kBlocks) * kBlock,
                             20000);
    for (const QByteArray &bytes : qAsConst(received))
        QVERIFY(bytes == block.repeated(kBlocks));

    const QString line = warningLine("Dropped a client over the write limit: ", stalledKey);
    // Exactly one warning, although blocks went on being sent to everyone after the drop.
    QCOMPARE(host.trace.lines(QStringLiteral("warning")), QStringList(line));
    QCOMPARE(warnings.count(), 1);
    QCOMPARE(warnings.at(0).at(0).toString(), line);
    const QList<QVariantMap> gone = host.trace.clientMaps(QStringLiteral("Disconnect"));
    QCOMPARE(gone.size(), 1);
    QCOMPARE(keyOf(gone.at(0)), stalledKey);
    // The warning comes first, then the drop as closeClient() makes it.
    const QStringList events = host.trace.libraryEvents();
    const int warned = events.indexOf(QStringLiteral("warning: ") + line);
    QVERIFY(warned >= 0);
    // Only the events after the warning are searched. With the single Disconnect found above, this
    // proves the order.
    QCOMPARE(events.mid(warned + 1).count(QStringLiteral("map: client Disconnect")), 1);
    QTRY_VERIFY_WITH_TIMEOUT(raw::peerEnded(stalled), 10000);
    ::close(stalled);

    // The readers are still served.
    host.object->sendDatas("after");
    // The buffers still hold the 8 MiB from before, so only their ends are compared.
    QTRY_VERIFY_WITH_TIMEOUT(received.at(0).endsWith("after") && received.at(1).endsWith("after"),
                             10000);
}

void tst_Limits::idleTimeoutDropsTheSilentClient()
{
    constexpr int kTimeout = 300;
    Host host;
    QSignalSpy warnings(host.object, &ICorvane::SignalWarning);
    const quint16 port = host.open();
    QVERIFY(port);
    QTcpSocket silent, talker;
    QVERIFY(!host.connectClient(silent, port).isEmpty());
    QVERIFY(!host.connectClient(talker, port).isEmpty());
    const QString key = QStringLiteral("127.0.0.1-%1").arg(silent.localPort());
    QTimer chatter;
    connect(&chatter, &QTimer::timeout, &talker, [&] { talker.write("."); });
    // One byte every 50 ms, six within each timeout, so a late timer or two does not make the
    // talker look idle.
    chatter.start(kTimeout / 6);

    // Set while both are connected: it counts from what each last sent.
    QElapsedTimer since;
    since.start();
    QVERIFY(host.object->setProperty("idleTimeout", kTimeout));
    QTRY_COMPARE_WITH_TIMEOUT(host.trace.clientMaps(QStringLiteral("Disconnect")).size(), 1, 10000);
    // The silent client connected before this clock started, so its time may run out slightly
    // early by it. From 280 ms on the drop is accepted.
    QVERIFY2(since.elapsed() >= kTimeout - 20, qPrintable(QString::number(since.elapsed())));
    QCOMPARE(keyOf(host.trace.clientMaps(QStringLiteral("Disconnect")).at(0)), key);
    const QString line = warningLine("Dropped an idle client: ", key);
    QCOMPARE(host.trace.lines(QStringLiteral("warning")), QStringList(line));
    QCOMPARE(warnings.count(), 1);
    QCOMPARE(warnings.at(0).at(0).toString(), line);
    QTRY_COMPARE_WITH_TIMEOUT(silent.state(), QAbstractSocket::UnconnectedState, 10000);

    // The one that keeps sending stays, for several timeouts.
    QTest::qWait(3 * kTimeout);
    // Still 1 after another 900 ms: the silent client's. The talker has sent all along.
    QCOMPARE(host.trace.clientMaps(QStringLiteral("Disconnect")).size(), 1);
    QCOMPARE(talker.state(), QAbstractSocket::ConnectedState);

    // Turned off: silence no longer matters.
    QVERIFY(host.object->setProperty("idleTimeout", 0));
    // Now the talker falls silent too. Three of the old timeouts without a byte must leave both
    // counts at 1.
    chatter.stop();
    QTest::qWait(3 * kTimeout);
    QCOMPARE(host.trace.clientMaps(QStringLiteral("Disconnect")).size(), 1);
    QCOMPARE(warnings.count(), 1);
}

void tst_Limits::maxClientsRefusesTheFlood()
{
    constexpr int kMax = 4;
    constexpr int kFlood = 50;
    Host host;
    QSignalSpy warnings(host.object, &ICorvane::SignalWarning);
    QVERIFY(host.object->setProperty("maxClients", kMax));
    // Listening holds the listener, and with I/O threads what those threads hold.
    const int descriptorsUnopened = descriptorCount();
    const quint16 port = host.open();
    QVERIFY(port);
    // Taken once the server listens, so that any I/O threads are already in it and only threads
    // per client are added later.
    const int threadsBefore = settledThreadCount();
    const int descriptorsBefore = descriptorCount();
    // Mode 0 runs a thread per client; I/O threads serve every client and end with the listener.
    const int threadsPerClient = usesIoThreads() ? 0 : 1;

    std::vector<std::unique_ptr<QTcpSocket>> clients;
    for (int i = 0; i < kMax; ++i) {
        clients.emplace_back(new QTcpSocket);
        QVERIFY(!host.connectClient(*clients.back(), port).isEmpty());
    }
    // With a thread per client this waits for four more than before, with I/O threads for no more
    // at all.
    QTRY_COMPARE_WITH_TIMEOUT(threadCount(), threadsBefore + kMax * threadsPerClient, 10000);
    const int threadsFull = threadCount();
    const int descriptorsFull = descriptorCount();

    const QString line = warningLine("Refusing connections at the client limit: ", "4");
    // Run only while the cap is full. All 50 connections are opened before the first is closed,
    // and the session check holds for both runs: 4 connected and 0 gone the first time, 5 and 1
    // the second.
    const auto flood = [&] {
        std::vector<int> refused;
        for (int i = 0; i < kFlood; ++i) {
            const int fd = raw::connectTo(port);
            // Connecting succeeds even over the cap, because the kernel completes it before the
            // host accepts. The refusal shows only as the close that follows.
            QVERIFY(fd >= 0);
            refused.push_back(fd);
        }
        // Each is closed at once by the host.
        for (const int fd : refused) {
            QVERIFY2(QTest::qWaitFor([fd] { return raw::peerEnded(fd); }, 10000),
                     "a connection over the cap was not closed");
            ::close(fd);
        }
        // Nothing of them stays: no session, no thread, no descriptor.
        QCOMPARE(host.trace.clientMaps(QStringLiteral("connect")).size(),
                 host.trace.clientMaps(QStringLiteral("Disconnect")).size() + kMax);
        QCOMPARE(threadCount(), threadsFull);
        // The test has closed its own 50 ends by now, so a descriptor too many would be one the
        // host kept.
        QCOMPARE(descriptorCount(), descriptorsFull);
    };
    flood();
    // One warning for 50 refusals, not one each.
    QCOMPARE(host.trace.lines(QStringLiteral("warning")), QStringList(line));
    QCOMPARE(warnings.count(), 1);
    QCOMPARE(warnings.at(0).at(0).toString(), line);
    QVERIFY(host.trace.countContaining(QStringLiteral("connecting ...")) == kMax);

    // The clients under the cap are unaffected.
    clients.front()->write("still here");
    QVERIFY(host.waitForReceived(10));
    host.object->sendDatas("to all");
    for (auto &client : clients)
        QCOMPARE(receiveAtLeast(*client, 6), QByteArray("to all"));

    // One leaves: the next is admitted, which ends the run of refusals; a new flood warns again.
    clients.front()->disconnectFromHost();
    QTRY_COMPARE_WITH_TIMEOUT(host.trace.clientMaps(QStringLiteral("Disconnect")).size(), 1, 10000);
    clients.front().reset(new QTcpSocket);
    QVERIFY(!host.connectClient(*clients.front(), port).isEmpty());
    // The thread of the client that left may still be ending. flood() compares the count without
    // waiting, so it has to be back to the full level first.
    QTRY_COMPARE_WITH_TIMEOUT(threadCount(), threadsFull, 10000);
    flood();
    QCOMPARE(host.trace.lines(QStringLiteral("warning")), QStringList({ line, line }));
    QCOMPARE(warnings.count(), 2);

    // A raised cap admits at once.
    QVERIFY(host.object->setProperty("maxClients", kMax + 1));
    // The fifth client, let in on the running server without opening it again.
    QTcpSocket extra;
    QVERIFY(!host.connectClient(extra, port).isEmpty());

    // All gone: back where it started.
    host.object->CloseServer();
    // The count from before the clients included the I/O threads, which end with the listener and
    // are therefore taken off.
    QTRY_COMPARE_WITH_TIMEOUT(threadCount(), threadsBefore - ioThreadsUnderTest(), 10000);
    // The test's own sockets count as descriptors of this process, so they go before the count is
    // compared.
    clients.clear();
    extra.abort();
    QTRY_COMPARE_WITH_TIMEOUT(descriptorCount(), descriptorsUnopened, 10000);
    // Only without I/O threads is the listener the whole difference. With them, closing also gives
    // back what the threads held.
    if (!usesIoThreads())
        QCOMPARE(descriptorCount(), descriptorsBefore - 1); // less the listener
}

void tst_Limits::keepAliveOnAcceptedSockets_data()
{
    QTest::addColumn<bool>("on");
    QTest::newRow("on") << true;
    QTest::newRow("off") << false;
}

// Reads the option from the host's own end of the connection, which is possible because both ends
// live in this process.
void tst_Limits::keepAliveOnAcceptedSockets()
{
    QFETCH(bool, on);
    Host host;
    QVERIFY(host.object->setProperty("keepAlive", on));
    const quint16 port = host.open();
    QVERIFY(port);
    QTcpSocket client;
    QVERIFY(!host.connectClient(client, port).isEmpty());
    const int fd = newestDescriptor(host.trace);
    QVERIFY(fd >= 0);
    // Tells the two ends apart: the accepted socket has the server's port as its local port, the
    // client's socket a port of its own.
    QCOMPARE(raw::localPort(fd), port);
    int value = -1;
    socklen_t length = sizeof value;
    QCOMPARE(::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &value, &length), 0);
    // The system may report any non-zero number for an option that is on, so only zero or not is
    // compared.
    QCOMPARE(value != 0, on);
}

void tst_Limits::reusePortSharesOnePort()
{
    Host first, second;
    // The option has to be on a socket before it is bound, so both hosts are set before either
    // opens.
    QVERIFY(first.object->setProperty("reusePort", true));
    QVERIFY(second.object->setProperty("reusePort", true));
    const quint16 port = first.open();
    QVERIFY(port);
    second.object->OpenServer(QStringLiteral("127.0.0.1"), port);
    // The one map is the report of success checked next. An open that fails leaves none, as the
    // next test shows.
    QCOMPARE(second.trace.maps().size(), 1);
    QCOMPARE(mapMismatch(second.trace.maps().at(0),
                         serverMapEntries("127.0.0.1", port, "is Open success ")),
             QString());

    // The kernel spreads connections by their addresses: among 32, both get some.
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    for (int i = 0; i < 32; ++i) {
        clients.emplace_back(new QTcpSocket);
        clients.back()->connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(clients.back()->waitForConnected(10000));
    }
    QTRY_COMPARE_WITH_TIMEOUT(first.trace.clientMaps(QStringLiteral("connect")).size()
                                      + second.trace.clientMaps(QStringLiteral("connect")).size(),
                              32, 10000);
    // If each connection falls to either host with equal chance, all 32 land on the same one about
    // once in two billion runs.
    QVERIFY(!first.trace.clientMaps(QStringLiteral("connect")).isEmpty());
    QVERIFY(!second.trace.clientMaps(QStringLiteral("connect")).isEmpty());

    // Each serves its own: bytes from every client reach one of the two hosts.
    for (auto &client : clients)
        client->write("x");
    QTRY_COMPARE_WITH_TIMEOUT(first.received().size() + second.received().size(), 32, 10000);

    // With one gone, the other takes every new client.
    first.object->CloseServer();
    QTcpSocket late;
    late.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(late.waitForConnected(10000));
    // Must not include the late client yet. waitForConnected() does not run the event loop, so its
    // announcement is still to come.
    const int before = second.trace.clientMaps(QStringLiteral("connect")).size();
    QTRY_COMPARE_WITH_TIMEOUT(second.trace.clientMaps(QStringLiteral("connect")).size(), before + 1,
                              10000);
}

void tst_Limits::withoutReusePortTheSecondFails()
{
    Host first, second;
    QVERIFY(first.object->setProperty("reusePort", true));
    const quint16 port = first.open();
    QVERIFY(port);
    // Both must ask for the option: the one that does not cannot bind.
    second.object->OpenServer(QStringLiteral("127.0.0.1"), port);
    QCOMPARE(second.trace.maps().size(), 0);
    QCOMPARE(second.trace.lines(QStringLiteral("warning")).size(), 1);
    QVERIFY(second.trace.lines(QStringLiteral("warning"))
                    .at(0)
                    .startsWith(QLatin1String("Could not start server. Error:  ")));
    // And the other way round.
    Host third;
    QVERIFY(third.object->setProperty("reusePort", true));
    // The same host whose open has just failed: the failure must not keep it from opening later,
    // here without the option.
    const quint16 plainPort = second.open();
    QVERIFY(plainPort);
    third.object->OpenServer(QStringLiteral("127.0.0.1"), plainPort);
    QCOMPARE(third.trace.maps().size(), 0);
    // The reason is built from the system's own text for EADDRINUSE, so the comparison does not
    // depend on its wording.
    QCOMPARE(third.trace.lines(QStringLiteral("warning")),
             QStringList(QStringLiteral("Could not start server. Error:  \"%1\"")
                                 .arg(qt_error_string(EADDRINUSE))));
}

QTEST_GUILESS_MAIN(tst_Limits)
#include "tst_limits.moc"
