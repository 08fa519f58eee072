// One session on its own: adopting an accepted descriptor, its identity, and the data path.

#include "session/clientsession.h"
#include "testsupport.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QPointer>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QtTest>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// Waits, without running the event loop, until the kernel holds count unread bytes on fd.
bool waitForPending(int fd, int count, int timeoutMs = 10000)
{
    // The session cannot read meanwhile, because its notifications need the event loop. Bytes sent
    // in several pieces therefore gather in the kernel and can be taken in one read.
    QElapsedTimer timer;
    timer.start();
    int pending = 0;
    // The ioctl comes first in the condition, so pending is fresh whenever it is compared. A
    // failing ioctl ends the loop at once, and a timeout ends it with too few bytes; both normally
    // give false.
    while (::ioctl(fd, FIONREAD, &pending) == 0 && pending < count && timer.elapsed() < timeoutMs)
        ::usleep(1000);
    return pending >= count;
}

// The bytes and descriptors of every dataReceived a session emitted.
QByteArray joined(const QSignalSpy &spy)
{
    // Argument 1 of the signal is the data. Joining hides how the stream was cut into deliveries,
    // which the tests of content must not depend on.
    QByteArray all;
    for (const QVariantList &emission : spy)
        all += emission.at(1).toByteArray();
    return all;
}
QSet<int> descriptorsIn(const QSignalSpy &spy)
{
    // A set, so many deliveries from one session collapse to one number; a single wrong tag adds a
    // second element and shows.
    QSet<int> out;
    for (const QVariantList &emission : spy)
        out << emission.at(0).toInt();
    return out;
}

} // namespace

class tst_ClientSession : public QObject
{
    Q_OBJECT
private slots:
    void metaMethodTable();

    void identity_data();
    void identity();
    void identitySurvivesTheClose();
    void keyIsOneSubstitution_data();
    void keyIsOneSubstitution();
    void refusedDescriptor();

    void readWithNothingPendingEmitsEmpty();
    void piecesArriveAsRead_data();
    void piecesArriveAsRead();
    void bytesCarriedExactly_data();
    void bytesCarriedExactly();
    void eachSessionTagsItsOwnDescriptor();

private:
    // Connects a client to a listener of the address; returns the accepted descriptor.
    int accept(QTcpSocket &client, const QHostAddress &listenAddress,
               const QHostAddress &connectAddress, quint16 clientPort = 0);
    // The same, and a session adopts the descriptor.
    ClientSession *adopt(QTcpSocket &client, const QHostAddress &listenAddress,
                         const QHostAddress &connectAddress, quint16 clientPort = 0);

    // Kept from test to test. Its list of taken descriptors keeps growing, so a new one is found
    // by its position and not by assuming that the list was empty.
    DescriptorTaker m_listener;
    // A session left over when a check returns early from a test is deleted with this parent; the
    // tests delete theirs themselves when they pass.
    QObject m_owner; // parent of every session a test makes
};

int tst_ClientSession::accept(QTcpSocket &client, const QHostAddress &listenAddress,
                              const QHostAddress &connectAddress, quint16 clientPort)
{
    // Listens again only when the address changes, so connections in one test can share a
    // listener.
    if (!m_listener.isListening() || m_listener.serverAddress() != listenAddress) {
        m_listener.close();
        if (!m_listener.listen(listenAddress, 0))
            return -1;
    }
    // Has to come before connecting to fix the client's port. It binds to the IPv4 loopback, so a
    // port can be asked for only together with an IPv4 connectAddress.
    if (clientPort && !client.bind(QHostAddress(QHostAddress::LocalHost), clientPort))
        return -1;
    // Taken before connecting. With 3 descriptors in the list, the code waits for a fourth and
    // returns at(3), the one that belongs to this client.
    const int before = m_listener.taken.size();
    client.connectToHost(connectAddress, m_listener.serverPort());
    if (!client.waitForConnected(10000) || !m_listener.waitForTaken(before + 1))
        return -1;
    return m_listener.taken.at(before);
}

ClientSession *tst_ClientSession::adopt(QTcpSocket &client, const QHostAddress &listenAddress,
                                        const QHostAddress &connectAddress, quint16 clientPort)
{
    const int fd = accept(client, listenAddress, connectAddress, clientPort);
    // Callers check for nullptr, which stands for any failure to listen, bind, connect or accept.
    return fd < 0 ? nullptr : new ClientSession(fd, &m_owner);
}

void tst_ClientSession::metaMethodTable()
{
    const QMetaObject &meta = ClientSession::staticMetaObject;
    QCOMPARE(meta.className(), "ClientSession");
    QCOMPARE(meta.superClass(), &QThread::staticMetaObject);
    // The exact list, with order, access and argument types. Connections made with SIGNAL() and
    // calls by name find methods through these signatures, so a changed type breaks them at run
    // time and not at compile time.
    QCOMPARE(declaredMethods(meta),
             QStringList({
                     "public signal void dataReceived(int, QByteArray)",
                     "public signal void disconnected(int)",
                     "public signal void disconnectedTg(QString)",
                     "public signal void sgConnectState(QVariantMap)",
                     "public signal void ready()",
                     "public signal void preambleFailed(QString reason)",
                     "public signal void messageFault(ClientEndReason reason)",
                     "public signal void incompleteMessage(qlonglong bytes)",
                     "public slot void readyRead()",
                     "public slot void disconnect()",
                     "public slot void slotErrorHandle(QAbstractSocket::SocketError err)",
                     "public slot void slotTimerClose()",
             }));
    // The count includes the inherited entries and the offset is where the class's own begin.
    // Equal numbers mean that ClientSession declares none itself.
    QCOMPARE(meta.propertyCount(), meta.propertyOffset());
    QCOMPARE(meta.enumeratorCount(), meta.enumeratorOffset());
    QCOMPARE(meta.classInfoCount(), meta.classInfoOffset());

    QTcpSocket client;
    ClientSession *session = adopt(client, QHostAddress::LocalHost, QHostAddress::LocalHost);
    QVERIFY(session);
    // The cast by name must accept the class and its base and give null for a name outside the
    // chain of bases.
    QCOMPARE(session->qt_metacast("ClientSession"), static_cast<void *>(session));
    QCOMPARE(session->qt_metacast("QThread"), static_cast<void *>(session));
    QCOMPARE(session->qt_metacast("QNetTcpServer"), nullptr);
    delete session;
}

void tst_ClientSession::identity_data()
{
    QTest::addColumn<QString>("listenOn");
    QTest::addColumn<QString>("connectTo");
    QTest::addColumn<int>("clientPort"); // 0: whatever the system picks
    QTest::addColumn<QString>("address");

    QTest::newRow("IPv4") << "127.0.0.1"
                          << "127.0.0.1" << 0 << "127.0.0.1";
    // Held in a signed 16-bit number, 65534 would turn into -2 and show up in both the port and
    // the key.
    QTest::newRow("IPv4, client port above the signed 16-bit range")
            << "127.0.0.1"
            << "127.0.0.1" << 65534 << "127.0.0.1";
    QTest::newRow("IPv6") << "::1"
                          << "::1" << 0 << "::1";
    // A listener on both families sees an IPv4 peer as an IPv6 address, and the key keeps that
    // longer text.
    QTest::newRow("IPv4-mapped, dual-stack listener") << "any"
                                                      << "127.0.0.1" << 0 << "::ffff:127.0.0.1";
}

void tst_ClientSession::identity()
{
    QFETCH(QString, listenOn);
    QFETCH(QString, connectTo);
    QFETCH(int, clientPort);
    QFETCH(QString, address);
    // The mapped row needs IPv6 as well, although its client connects to an IPv4 address.
    if ((listenOn == QLatin1String("::1") || listenOn == QLatin1String("any"))
        && !ipv6LoopbackAvailable())
        QSKIP("IPv6 is not available");
    // The probe gives the port back at the end of this block, before client.bind() asks for it. A
    // port in use by another program skips the row instead of failing it.
    if (clientPort) {
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost, quint16(clientPort)))
            QSKIP("the client port is taken");
    }

    QTcpSocket client;
    // Created before the session, since the line it has to catch is logged during adoption.
    HostTrace trace;
    ClientSession *session =
            adopt(client,
                  listenOn == QLatin1String("any") ? QHostAddress(QHostAddress::Any)
                                                   : QHostAddress(listenOn),
                  QHostAddress(connectTo), quint16(clientPort));
    QVERIFY(session);
    const int fd = m_listener.taken.constLast();
    const quint16 port = client.localPort();
    if (clientPort)
        QCOMPARE(port, quint16(clientPort));

    // Exactly one event: adopting logs this line, with the descriptor's number, and nothing else.
    QCOMPARE(trace.events(), QStringList(QStringLiteral("debug: %1  client connected").arg(fd)));
    QCOMPARE(session->descriptor(), fd);
    QCOMPARE(session->peerAddress(), address);
    QCOMPARE(session->peerPort(), port);
    QCOMPARE(session->peerName(), QString());
    QCOMPARE(session->key(), QStringLiteral("%1-%2").arg(address, QString::number(port)));
    QCOMPARE(session->parent(), &m_owner);
    // The class derives from QThread, but adopting does not start a thread; the write below works
    // without one.
    QVERIFY(!session->isRunning());
    QVERIFY(!session->isClosing());
    QVERIFY(!session->closeTimer().isActive());

    session->write("adopted");
    QCOMPARE(receiveAtLeast(client, 7), QByteArray("adopted"));
    delete session;
}

void tst_ClientSession::identitySurvivesTheClose()
{
    QTcpSocket client;
    // Becomes null if the session is deleted, which lets the test check that
    // emitSocketDisconnected() leaves it alive.
    QPointer<ClientSession> session =
            adopt(client, QHostAddress::LocalHost, QHostAddress::LocalHost);
    QVERIFY(session);
    const int fd = session->descriptor();
    // Copies taken while the socket is open, to compare with what the session answers once it is
    // closed.
    const QString name = session->peerName(), address = session->peerAddress(),
                  key = session->key();
    const quint16 port = session->peerPort();

    {
        HostTrace quiet; // the disconnect lines are not looked at here
        session->emitSocketDisconnected();
    }
    // The session closed its socket, descriptor and all, before emitSocketDisconnected returned.
    QVERIFY(session);
    // Checked straight after the call, with no event loop in between, so a delayed close would
    // fail here.
    QVERIFY(!descriptorIsOpen(fd));
    QCOMPARE(session->peerName(), name);
    QCOMPARE(session->peerAddress(), address);
    QCOMPARE(session->peerPort(), port);
    QCOMPARE(session->key(), key);
    // The number is only remembered: the descriptor behind it is closed, and the system may give
    // it to another connection.
    QCOMPARE(session->descriptor(), fd);
    QTRY_COMPARE_WITH_TIMEOUT(client.state(), QAbstractSocket::UnconnectedState, 10000);
}

// Loopback gives no scoped peer (a link-local address cannot be bound on lo), so the key
// function gets the texts Qt gives such peers directly.
void tst_ClientSession::keyIsOneSubstitution_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("key");
    QTest::newRow("IPv4") << "192.168.1.20" << 50312 << "192.168.1.20-50312";
    QTest::newRow("IPv6 loopback") << "::1" << 65535 << "::1-65535";
    QTest::newRow("IPv4-mapped") << "::ffff:192.168.1.20" << 0 << "::ffff:192.168.1.20-0";
    QTest::newRow("scoped by name") << "fe80::1%eth0" << 50312 << "fe80::1%eth0-50312";
    // The address itself contains what arg() takes for a place marker. Filled in two steps,
    // "%1-%2" becomes "fe80::1%1-%2" and then "fe80::150312-%2", with the port inside the address.
    // Both values have to go in at once.
    QTest::newRow("scope id 1") << "fe80::1%1" << 50312 << "fe80::1%1-50312";
    // The other marker: a second step would replace both %2 and give "fe80::150312-50312".
    QTest::newRow("scope id 2") << "fe80::1%2" << 50312 << "fe80::1%2-50312";
}

void tst_ClientSession::keyIsOneSubstitution()
{
    QFETCH(QString, address);
    QFETCH(int, port);
    QFETCH(QString, key);
    QCOMPARE(ClientSession::keyFor(address, quint16(port)), key);
}

// A descriptor the socket refuses: the session closes it, logs nothing and says why.
void tst_ClientSession::refusedDescriptor()
{
    // O_PATH gives a valid, open descriptor that is not a socket. The session can therefore refuse
    // it and still have something to close, which a made-up number would not show.
    const int fd = ::open("/", O_PATH | O_CLOEXEC);
    QVERIFY(fd >= 0);
    HostTrace trace;
    ClientSession session(fd, &m_owner);
    QVERIFY(!session.isAdopted());
    QCOMPARE(session.adoptionError(), QStringLiteral("Invalid socket descriptor"));
    QVERIFY(!descriptorIsOpen(fd));
    // Without adoption the identity stays empty: there is no key built from an empty address and
    // port 0, which would read "-0".
    QCOMPARE(session.key(), QString());
    QCOMPARE(session.peerPort(), quint16(0));
    QCOMPARE(trace.events(), QStringList());
}

void tst_ClientSession::readWithNothingPendingEmitsEmpty()
{
    QTcpSocket client;
    ClientSession *session = adopt(client, QHostAddress::LocalHost, QHostAddress::LocalHost);
    QVERIFY(session);
    QSignalSpy received(session, SIGNAL(dataReceived(int, QByteArray)));

    // Once directly and once by name. The session lives in this thread, so the second call also
    // runs at once and both emissions are there without waiting.
    session->readyRead();
    QVERIFY(QMetaObject::invokeMethod(session, "readyRead"));
    QCOMPARE(received.count(), 2);
    // An empty read is still reported, with the descriptor and an empty array; receivers must be
    // ready for that.
    for (const QVariantList &emission : received)
        QCOMPARE(emission, QVariantList({ session->descriptor(), QByteArray() }));
    delete session;
}

void tst_ClientSession::piecesArriveAsRead_data()
{
    QTest::addColumn<bool>("readBetween");
    QTest::addColumn<QList<QByteArray>>("deliveries");
    // The two rows send the same ten bytes and differ only in when the session gets to read them.
    QTest::newRow("4 bytes read before the other 6 arrive")
            << true << QList<QByteArray>{ "abcd", "efghij" };
    QTest::newRow("both pieces waiting when read") << false << QList<QByteArray>{ "abcdefghij" };
}

void tst_ClientSession::piecesArriveAsRead()
{
    QFETCH(bool, readBetween);
    QFETCH(QList<QByteArray>, deliveries);

    QTcpSocket client;
    ClientSession *session = adopt(client, QHostAddress::LocalHost, QHostAddress::LocalHost);
    QVERIFY(session);
    const int fd = session->descriptor();
    QSignalSpy received(session, SIGNAL(dataReceived(int, QByteArray)));

    // waitForBytesWritten() sends the bytes without running the general event loop, so the session
    // does not read them yet.
    client.write("abcd");
    QVERIFY(client.waitForBytesWritten(10000));
    // Runs the event loop until the first delivery, so "abcd" has left the kernel before the rest
    // is sent.
    if (readBetween)
        QVERIFY(received.wait(10000));
    client.write("efghij");
    QVERIFY(client.waitForBytesWritten(10000));
    // All 4 + 6 bytes must be waiting before the loop runs again; otherwise the session could read
    // "abcd" alone and deliver twice.
    if (!readBetween)
        QVERIFY(waitForPending(fd, 10));
    QVERIFY(QTest::qWaitFor([&] { return joined(received).size() >= 10; }, 10000));

    QList<QByteArray> actual;
    for (const QVariantList &emission : received)
        actual << emission.at(1).toByteArray();
    // Compares the separate deliveries and not the joined bytes, so a session that held data back
    // to merge it would fail the first row.
    QCOMPARE(actual, deliveries);
    QCOMPARE(descriptorsIn(received), QSet<int>{ fd });
    delete session;
}

void tst_ClientSession::bytesCarriedExactly_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // The length is given since the text starts with NUL and also ends with one that belongs to
    // the data.
    QTest::newRow("NUL bytes") << QByteArray("\0\0x\0", 4);
    QTest::newRow("every byte value") << patternBytes(256);
    // 8388608 bytes, enough to need many reads and writes, so lost, doubled or reordered pieces
    // would show.
    QTest::newRow("8 MiB stream") << patternBytes(8 << 20);
}

void tst_ClientSession::bytesCarriedExactly()
{
    QFETCH(QByteArray, bytes);
    QTcpSocket client;
    ClientSession *session = adopt(client, QHostAddress::LocalHost, QHostAddress::LocalHost);
    QVERIFY(session);
    QSignalSpy received(session, SIGNAL(dataReceived(int, QByteArray)));

    client.write(bytes);
    // The event loop inside qWaitFor() serves both ends: the client goes on sending while the
    // session reads.
    QVERIFY(QTest::qWaitFor([&] { return joined(received).size() >= bytes.size(); }, 20000));
    QVERIFY(joined(received) == bytes);
    QCOMPARE(descriptorsIn(received), QSet<int>{ session->descriptor() });

    // The same bytes go back the other way, so both directions are held to the same rule.
    session->write(bytes);
    QVERIFY(receiveAtLeast(client, bytes.size()) == bytes);
    delete session;
}

void tst_ClientSession::eachSessionTagsItsOwnDescriptor()
{
    QTcpSocket clientA, clientB, clientC;
    ClientSession *a = adopt(clientA, QHostAddress::LocalHost, QHostAddress::LocalHost);
    ClientSession *b = adopt(clientB, QHostAddress::LocalHost, QHostAddress::LocalHost);
    QVERIFY(a && b);
    // Only accepted here, with no session yet, because its descriptor is to be moved to another
    // number first.
    const int acceptedC = accept(clientC, QHostAddress::LocalHost, QHostAddress::LocalHost);
    QVERIFY(acceptedC >= 0);

    // B goes, and C's connection takes B's descriptor number.
    const int reused = b->descriptor();
    delete b;
    QVERIFY(!descriptorIsOpen(reused));
    // Reuse by the system would depend on chance; dup2() forces it. The connection then has two
    // descriptors, and closing the accepted one leaves the reused number as the only one.
    QCOMPARE(::dup2(acceptedC, reused), reused);
    ::close(acceptedC);
    ClientSession *c = new ClientSession(reused, &m_owner);
    // The key carries the port of client C: nothing of B's identity may cling to the number.
    QCOMPARE(c->key(), QStringLiteral("127.0.0.1-%1").arg(clientC.localPort()));

    QSignalSpy fromA(a, SIGNAL(dataReceived(int, QByteArray)));
    QSignalSpy fromC(c, SIGNAL(dataReceived(int, QByteArray)));
    clientA.write("from a");
    clientC.write("from c");
    // "from a" and "from c" are 6 bytes each. Waiting for exactly 6 on both means that bytes
    // delivered to the wrong session make the wait fail.
    QVERIFY(QTest::qWaitFor([&] { return joined(fromA).size() == 6 && joined(fromC).size() == 6; },
                            10000));
    QCOMPARE(joined(fromA), QByteArray("from a"));
    QCOMPARE(joined(fromC), QByteArray("from c"));
    QCOMPARE(descriptorsIn(fromA), QSet<int>{ a->descriptor() });
    // The same number that B had, now reported only with the bytes of C.
    QCOMPARE(descriptorsIn(fromC), QSet<int>{ reused });
    delete a;
    delete c;
}

QTEST_GUILESS_MAIN(tst_ClientSession)
#include "tst_clientsession.moc"
