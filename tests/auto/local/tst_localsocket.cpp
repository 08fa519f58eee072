// Serving on a local (Unix-domain) socket: a path or an abstract name, with QLocalSocket
// clients in this process.

#include "iomode.h"
#include "testcertificates.h"
#include "testsupport.h"

#include <QtCore/QTemporaryDir>
#include <QtNetwork/QLocalSocket>
#include <QtTest/QtTest>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
// The client_state values that the host's client maps carry. They are compared as whole strings,
// so the small "c" of one and the capital "D" of the other both matter.
const QString kConnect = QStringLiteral("connect");
const QString kDisconnect = QStringLiteral("Disconnect");

// The system's own text for an error number, as the library reports it.
QString systemText(int error)
{
    // strerror() may reuse its buffer on a later call, so the text is turned into a QString at
    // once. Decoding it as local 8-bit text matters where the system's messages are translated.
    return QString::fromLocal8Bit(std::strerror(error));
}

// Builds the whole warning line, with the two spaces after the colon and the quotes around the
// error: the error x gives Could not start server. Error:  "x".
QString startFailure(const QString &error)
{
    return QStringLiteral("Could not start server. Error:  \"%1\"").arg(error);
}

// A raw local socket connected to the name ("@name": abstract), or -1.
int connectRaw(const QString &name)
{
    // Zero-filled, because the zeros are used below: one ends a path, and one in front of the name
    // marks it as abstract.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const bool abstract = name.startsWith(QLatin1Char('@'));
    const QByteArray bytes = abstract ? name.mid(1).toUtf8() : QFile::encodeName(name);
    // The extra byte is a path's closing zero or an abstract name's leading one. With the 108
    // bytes sun_path has on Linux, a name of 107 bytes fits and one of 108 is turned away before
    // the copy.
    if (size_t(bytes.size()) + 1 > sizeof address.sun_path)
        return -1;
    // An abstract name is copied from index 1 on, so that index 0 keeps its zero.
    std::memcpy(address.sun_path + (abstract ? 1 : 0), bytes.constData(), size_t(bytes.size()));
    // The length must be exact for an abstract name, since the system counts every byte within it
    // as part of the name, zeros too. "@ab" gives the offset of sun_path plus 3 (zero, a, b); the
    // path "/a" also gives plus 3 (slash, a, zero).
    const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + bytes.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // A local stream connection is complete once it stands in the listener's queue, so this
    // blocking call needs no accept, and no turn of the event loop, from a server in this process.
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), length) != 0) {
        ::close(fd);
        return -1;
    }
    // The caller owns the descriptor from here on; connectLocal() hands it to its QLocalSocket.
    return fd;
}

// Connects the client to a path as QLocalSocket does, or to an abstract name through a raw
// socket it adopts (Qt 5's QLocalSocket knows no abstract names).
bool connectLocal(QLocalSocket &client, const QString &name)
{
    if (!name.startsWith(QLatin1Char('@'))) {
        client.connectToServer(name);
        // True says only that the socket is connected, not that the host has announced the client.
        // connectClient() waits for that as well.
        return client.waitForConnected(10000);
    }
    const int fd = connectRaw(name);
    // When connectRaw() fails, the expression ends before -1 can reach setSocketDescriptor(). Once
    // adopted, the descriptor is closed by the client.
    return fd >= 0 && client.setSocketDescriptor(qintptr(fd));
}

// A unique abstract name for this process and row.
QString abstractName(const QString &row)
{
    // Abstract names live outside the file system, so the temporary directory does not keep them
    // apart. The process id separates test runs going on at once, and the row's tag separates the
    // rows.
    return QStringLiteral("@corvane-test-%1-%2").arg(::getpid()).arg(row);
}

// What a path holds at one moment, for comparing before and after a step. The defaults stand for
// "nothing there", so two lookups of a missing file compare equal field by field.
struct FileId
{
    bool exists = false;
    bool socket = false;
    int mode = 0;
    dev_t device = 0;
    // Tells one file from another only while both exist: the number of a deleted file may be given
    // to the next one made.
    ino_t inode = 0;
};

FileId fileId(const QString &path)
{
    FileId id;
    struct stat st;
    // lstat() looks at the path itself and does not follow a symbolic link. Every failure, not
    // only a missing file, returns the defaults. An abstract name is looked up as a relative path
    // here and is normally not found.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return id;
    id.exists = true;
    id.socket = S_ISSOCK(st.st_mode);
    // Keeps the permission bits alone, so the result can be compared with a mode such as 0660; the
    // file type bits are dropped.
    id.mode = int(st.st_mode & 0777);
    id.device = st.st_dev;
    id.inode = st.st_ino;
    return id;
}

// A host that answers every block (or message) to its sender.
struct EchoHost : Host
{
    // With messages set, replies go out through sendMessage(), which needs a framing set on the
    // host to match; without it each block goes back through sendDatas() unchanged.
    explicit EchoHost(bool messages = false)
    {
        // RecvDatas is overloaded, so qOverload picks the form that carries a key and the bytes.
        // With the object as context, the connection ends when the object does.
        QObject::connect(object, qOverload<QString, QByteArray>(&ICorvane::RecvDatas), object,
                         [this, messages](const QString &key, const QByteArray &data) {
                             if (messages)
                                 corvane()->sendMessage(key, data);
                             else
                                 corvane()->sendDatas(key, data);
                         });
    }
    // Starts on the local address; true when the start was reported.
    bool openLocal(const QString &name)
    {
        // The count is compared straight after OpenServer() with no event loop in between, so a
        // start has to be reported before that call returns. More than one new map counts as a
        // failure too.
        const int before = trace.maps().size();
        object->OpenServer(QStringLiteral("unix:") + name, 0);
        return trace.maps().size() == before + 1 && corvane()->isListening();
    }
    // Connects the client and returns the "connect" map the host received for it.
    QVariantMap connectClient(QLocalSocket &client, const QString &name)
    {
        // Taken before connecting, so that the map at this index is the new client's even when
        // others connected earlier: with two maps already there, the new one is at(2).
        const int before = trace.clientMaps(kConnect).size();
        // The wait runs the event loop, which lets a host in this process accept the client. A
        // failed connection or a timeout gives an empty map, and callers test for that.
        if (!connectLocal(client, name)
            || !QTest::qWaitFor([&] { return trace.clientMaps(kConnect).size() > before; }, 10000))
            return {};
        return trace.clientMaps(kConnect).at(before);
    }
    // Connects the client and returns the key clientConnected() gave it.
    QString connectForKey(QLocalSocket &client, const QString &name)
    {
        // The spy must exist before the client connects, because the signal may already arrive
        // while connectClient() runs the event loop. wait() is called only if it has not, as it
        // would otherwise wait for a second signal.
        QSignalSpy connected(corvane(), &Corvane::clientConnected);
        if (connectClient(client, name).isEmpty()
            || (connected.isEmpty() && !connected.wait(10000)))
            return QString();
        return connected.constLast().at(0).toString();
    }
    // The count is the total of disconnects in the trace so far, not the number of new ones.
    bool waitForGone(int count)
    {
        return QTest::qWaitFor([&] { return trace.clientMaps(kDisconnect).size() >= count; },
                               10000);
    }
};

bool echoes(QLocalSocket &client, const QByteArray &sent, const QByteArray &expected)
{
    // The bytes go out and the host answers while qWaitFor() runs the event loop below.
    client.write(sent);
    QByteArray got;
    const bool ok = QTest::qWaitFor(
            [&] {
                // The reply may come in pieces, so they are collected over the rounds of the wait.
                got += client.readAll();
                // Stops once enough bytes are there. Surplus bytes that came with them make the
                // comparison below fail, but later ones are not waited for.
                return got.size() >= expected.size();
            },
            10000);
    return ok && got == expected;
}
} // namespace

// QtTest calls init() before every test function and every data row, so each row starts with an
// empty directory of its own and makes its own hosts and clients.
class tst_LocalSocket : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void echoesAndReportsTheClient_data();
    void echoesAndReportsTheClient();
    void keysCountFromOnePerStart();
    void clientInfoHasThePeersCredentials();
    void socketFileHasTheMode_data();
    void socketFileHasTheMode();
    void staleFileIsReplaced();
    void livingServersAddressIsRefused_data();
    void livingServersAddressIsRefused();
    void pathThatIsNoSocketIsKept();
    void socketFileIsRemovedWhenListeningEnds_data();
    void socketFileIsRemovedWhenListeningEnds();
    void anotherServersNewerFileIsKept();
    void startFailures_data();
    void startFailures();
    void allowedUids_data();
    void allowedUids();
    void badSettingsAreRefused_data();
    void badSettingsAreRefused();
    void pauseHoldsTheClientBackAndSeesItsEnd();
    void drainServesTheClientsLeft();
    void maxClientsRefusesTheRest();

private:
    // Only composes the name and creates nothing; the file appears when a server binds to it. The
    // short default leaves room for the directory's name within the limit of a socket path.
    QString path(const QString &name = QStringLiteral("s")) const { return m_dir->filePath(name); }
    // Held by pointer so that init() can replace it. Deleting the old QTemporaryDir removes its
    // directory with whatever a row left there.
    std::unique_ptr<QTemporaryDir> m_dir;
};

void tst_LocalSocket::init()
{
    m_dir.reset(new QTemporaryDir);
    // A failure here makes QtTest skip the test function, which would otherwise work with a
    // useless path.
    QVERIFY(m_dir->isValid());
}

void tst_LocalSocket::echoesAndReportsTheClient_data()
{
    QTest::addColumn<bool>("abstract");
    QTest::addColumn<bool>("lines");
    QTest::newRow("path, blocks") << false << false;
    QTest::newRow("path, lines") << false << true;
    QTest::newRow("abstract name, blocks") << true << false;
    QTest::newRow("abstract name, lines") << true << true;
}

void tst_LocalSocket::echoesAndReportsTheClient()
{
    QFETCH(bool, abstract);
    QFETCH(bool, lines);
    const QString name = abstract ? abstractName(QTest::currentDataTag()) : path();
    EchoHost host(lines);
    // The framing has to match the flag given to EchoHost, which answers with sendMessage() in
    // this case, and it is set before the server starts.
    if (lines)
        QVERIFY(host.corvane()->setFraming(
                { { QStringLiteral("mode"), QStringLiteral("lines") } }));
    QVERIFY(host.openLocal(name));
    const QVariantMap opened = host.trace.maps().constFirst();
    // The trailing space in the state is part of the expected value, and the address keeps its
    // "unix:" prefix. In the client's map below the address has no prefix.
    QCOMPARE(opened,
             (QVariantMap{ { "type", "server" },
                           { "server_address", QStringLiteral("unix:") + name },
                           { "server_port", 0 },
                           { "server_state", "is Open success " } }));
    QCOMPARE(host.corvane()->serverAddress(), QStringLiteral("unix:") + name);
    QCOMPARE(host.corvane()->serverPort(), 0);
    // A path leaves a socket file behind, an abstract name leaves none.
    QCOMPARE(fileId(name).socket, !abstract);

    QLocalSocket client;
    // The client's socket is not bound to a name of its own, so the address expected for it is the
    // server's.
    const QVariantMap connected = host.connectClient(client, name);
    const QVariantMap expected{ { "type", "client" },
                                { "client_address", name },
                                { "client_port", 0 },
                                { "client_name", QString() },
                                { "client_state", kConnect } };
    QCOMPARE(connected, expected);
    QCOMPARE(host.corvane()->clientKeys(), QStringList{ QStringLiteral("unix-1") });

    if (lines) {
        // Each line comes back as a message ending in a plain newline, so the CRLF after "two"
        // returns as LF. "thr" has no line end yet and stays with the host until "ee" and a
        // newline complete it as "three".
        QVERIFY(echoes(client, "one\ntwo\r\nthr", "one\ntwo\n"));
        QVERIFY(echoes(client, "ee\n", "three\n"));
    } else {
        QVERIFY(echoes(client, "hello over a local socket", "hello over a local socket"));
    }
    // All that was sent has arrived under the one key, including the line put together from two
    // writes.
    QCOMPARE(host.receivedByKey().keys(), QStringList{ QStringLiteral("unix-1") });

    // Created before the client leaves, so the signal cannot be missed. The map and the signal
    // need not come in the same turn of the event loop, which is why the signal is polled for
    // below.
    QSignalSpy gone(host.corvane(), &Corvane::clientDisconnected);
    client.disconnectFromServer();
    QVERIFY(host.waitForGone(1));
    // The map for the end repeats the map for the start, apart from the state.
    QVariantMap left = expected;
    left.insert(QStringLiteral("client_state"), kDisconnect);
    QCOMPARE(host.trace.clientMaps(kDisconnect).constFirst(), left);
    QTRY_COMPARE_WITH_TIMEOUT(gone.size(), 1, 10000);
    QCOMPARE(gone.at(0).at(0).toString(), QStringLiteral("unix-1"));
    QCOMPARE(gone.at(0).at(1).toString(), QStringLiteral("client closed"));
    QVERIFY2(host.trace.lines(QStringLiteral("warning")).isEmpty(),
             qPrintable(host.trace.lines(QStringLiteral("warning")).join(QLatin1Char('\n'))));
}

void tst_LocalSocket::keysCountFromOnePerStart()
{
    EchoHost host;
    QVERIFY(host.openLocal(path()));
    QLocalSocket first, second, third;
    QCOMPARE(host.connectForKey(first, path()), QStringLiteral("unix-1"));
    QCOMPARE(host.corvane()->clientKeys(), QStringList{ QStringLiteral("unix-1") });
    // The key is not looked at here; the list further down shows that it was unix-2.
    QVERIFY(host.connectClient(second, path()).size() > 0);
    // A key is never given again within one start, even once its client is gone.
    first.disconnectFromServer();
    // The host must have seen the first client's end before the third one comes. Only then would a
    // key have been free to be given again.
    QVERIFY(host.waitForGone(1));
    QVERIFY(host.connectClient(third, path()).size() > 0);
    // Sorted, so that the check does not depend on the order in which clientKeys() lists the
    // clients.
    QStringList keys = host.corvane()->clientKeys();
    keys.sort();
    QCOMPARE(keys, (QStringList{ QStringLiteral("unix-2"), QStringLiteral("unix-3") }));
    QVERIFY(echoes(third, "to three", "to three"));
    QCOMPARE(host.receivedByKey().keys(), QStringList{ QStringLiteral("unix-3") });

    // Each start counts afresh.
    host.corvane()->CloseServer();
    // Checked right after CloseServer(), with no event loop between, so the file must be gone when
    // the call returns.
    QVERIFY(!fileId(path()).exists);
    QVERIFY(host.openLocal(path()));
    QLocalSocket again;
    host.connectClient(again, path());
    // The second and third client belonged to the earlier start: neither of their keys is listed
    // any more, and the count is back at one.
    QCOMPARE(host.corvane()->clientKeys(), QStringList{ QStringLiteral("unix-1") });
}

void tst_LocalSocket::clientInfoHasThePeersCredentials()
{
    EchoHost host;
    QVERIFY(host.openLocal(path()));
    QLocalSocket client;
    QVERIFY(!host.connectClient(client, path()).isEmpty());
    const QVariantMap info = host.corvane()->clientInfo(QStringLiteral("unix-1"));
    QCOMPARE(info.value(QStringLiteral("key")).toString(), QStringLiteral("unix-1"));
    QCOMPARE(info.value(QStringLiteral("address")).toString(), path());
    QCOMPARE(info.value(QStringLiteral("port")).toInt(), 0);
    // The client lives in this process, so its credentials are the test's own.
    QCOMPARE(info.value(QStringLiteral("pid")), QVariant(int(::getpid())));
    QCOMPARE(info.value(QStringLiteral("uid")), QVariant(int(::getuid())));
    QCOMPARE(info.value(QStringLiteral("gid")), QVariant(int(::getgid())));
    // The system measures no round trip on a local socket.
    QCOMPARE(info.value(QStringLiteral("rtt_us")).toLongLong(), -1);
    QCOMPARE(info.value(QStringLiteral("tls")).toBool(), false);
}

void tst_LocalSocket::socketFileHasTheMode_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("expected");
    // A mode of -1 means that the setter is not called, which leaves the default to be checked.
    QTest::newRow("default") << -1 << 0660;
    QTest::newRow("owner only") << 0600 << 0600;
    QTest::newRow("everyone") << 0666 << 0666;
}

void tst_LocalSocket::socketFileHasTheMode()
{
    QFETCH(int, mode);
    QFETCH(int, expected);
    EchoHost host;
    if (mode >= 0)
        host.corvane()->setLocalSocketMode(mode);
    // The mode can be read back before the server starts, and then the file must show the same
    // value.
    QCOMPARE(host.corvane()->localSocketMode(), expected);
    // Whatever the process's umask would have made of it.
    const mode_t umaskBefore = ::umask(0077);
    // The result is kept and checked only after the umask is restored. QVERIFY returns from the
    // function when it fails, and the narrow umask would then stay in force for the whole process.
    const bool opened = host.openLocal(path());
    ::umask(umaskBefore);
    QVERIFY(opened);
    const FileId id = fileId(path());
    QVERIFY(id.socket);
    QCOMPARE(id.mode, expected);
    QLocalSocket client;
    QVERIFY(!host.connectClient(client, path()).isEmpty());
}

void tst_LocalSocket::staleFileIsReplaced()
{
    // A socket file whose listener has gone: connecting to it is refused.
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray bytes = QFile::encodeName(path());
        std::memcpy(address.sun_path, bytes.constData(), size_t(bytes.size()));
        // bind() creates the socket file, and closing the descriptor does not remove it. That
        // leaves a file with no listener behind it.
        QCOMPARE(::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
        QCOMPARE(::listen(fd, 1), 0);
        ::close(fd);
    }
    // A mode that differs from the default 0660, so that the check after the start can tell the
    // new file from this one.
    QCOMPARE(::chmod(QFile::encodeName(path()).constData(), 0604), 0);
    const FileId stale = fileId(path());
    QVERIFY(stale.socket);
    // Shows that the file really is stale before the host meets it.
    QCOMPARE(connectRaw(path()), -1);

    EchoHost host;
    QVERIFY(host.openLocal(path()));
    // Replacing a stale file is a normal start and gives no warning.
    QVERIFY(host.trace.lines(QStringLiteral("warning")).isEmpty());
    const FileId fresh = fileId(path());
    QVERIFY(fresh.socket);
    // The file is the new listener's, with its mode (the number may be the old one's again).
    QCOMPARE(fresh.mode, 0660);
    QLocalSocket client;
    QVERIFY(!host.connectClient(client, path()).isEmpty());
    QVERIFY(echoes(client, "after the stale one", "after the stale one"));
}

void tst_LocalSocket::livingServersAddressIsRefused_data()
{
    QTest::addColumn<bool>("abstract");
    QTest::newRow("path") << false;
    QTest::newRow("abstract name") << true;
}

void tst_LocalSocket::livingServersAddressIsRefused()
{
    QFETCH(bool, abstract);
    const QString name = abstract ? abstractName(QTest::currentDataTag()) : path();
    EchoHost first;
    QVERIFY(first.openLocal(name));
    // For the abstract name there is no file, so the lookups before and after both give the
    // defaults and the comparisons below hold as well.
    const FileId before = fileId(name);

    EchoHost second;
    QVERIFY(!second.openLocal(name));
    // Exactly one warning is expected, and no map: the failed start is not reported as an opened
    // server.
    QCOMPARE(second.trace.lines(QStringLiteral("warning")),
             QStringList{ startFailure(QStringLiteral("The bound address is already in use")) });
    QVERIFY(second.trace.maps().isEmpty());
    QVERIFY(!second.corvane()->isListening());
    QCOMPARE(second.corvane()->serverAddress(), QString());

    // The first serves on, through the same file.
    const FileId after = fileId(name);
    QCOMPARE(after.exists, before.exists);
    // The same inode shows that the second server did not remove the file and put its own in its
    // place.
    QCOMPARE(after.inode, before.inode);
    QLocalSocket client;
    QVERIFY(!first.connectClient(client, name).isEmpty());
    QVERIFY(echoes(client, "still served", "still served"));
    // Its own start told the path was in use: the first one saw no other client.
    QCOMPARE(first.corvane()->statistics().value(QStringLiteral("accepted")).toInt(), 1);
}

void tst_LocalSocket::pathThatIsNoSocketIsKept()
{
    QFile file(path());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("not a socket");
    file.close();

    EchoHost host;
    // In contrast to a stale socket, an ordinary file must make the start fail.
    QVERIFY(!host.openLocal(path()));
    QCOMPARE(host.trace.lines(QStringLiteral("warning")),
             QStringList{ startFailure(path() + QStringLiteral(" exists and is not a socket")) });
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The content is compared too, because a file made anew at the same path would also pass a
    // check that it exists.
    QCOMPARE(file.readAll(), QByteArray("not a socket"));
}

void tst_LocalSocket::socketFileIsRemovedWhenListeningEnds_data()
{
    QTest::addColumn<QString>("ending");
    QTest::newRow("CloseServer") << QStringLiteral("close");
    QTest::newRow("drain") << QStringLiteral("drain");
    QTest::newRow("deletion") << QStringLiteral("delete");
}

void tst_LocalSocket::socketFileIsRemovedWhenListeningEnds()
{
    QFETCH(QString, ending);
    // Held by pointer so that the "deletion" row can destroy the host in the middle of the test.
    // After that row's reset() the host must not be touched, and below only the drain row does so.
    auto host = std::make_unique<EchoHost>();
    QVERIFY(host->openLocal(path()));
    QLocalSocket client;
    // With a client connected, the drain has something to wait for and does not end at once.
    QVERIFY(!host->connectClient(client, path()).isEmpty());
    QVERIFY(fileId(path()).socket);
    if (ending == QLatin1String("close"))
        host->corvane()->CloseServer();
    else if (ending == QLatin1String("drain"))
        host->corvane()->drain(10000);
    else
        host.reset();
    // Gone as soon as nothing listens, while a drain still serves its client.
    QVERIFY(!fileId(path()).exists);
    // The file is already gone here, but the connection does not depend on it: the client is still
    // answered, and the drain ends once it leaves.
    if (ending == QLatin1String("drain")) {
        QVERIFY(host->corvane()->isDraining());
        QVERIFY(echoes(client, "during the drain", "during the drain"));
        client.disconnectFromServer();
        QTRY_VERIFY_WITH_TIMEOUT(!host->corvane()->isDraining(), 10000);
    }
}

void tst_LocalSocket::anotherServersNewerFileIsKept()
{
    EchoHost first;
    // The first server's listener lives on after the unlink but can no longer be reached by path.
    // The second one finds the path free.
    QVERIFY(first.openLocal(path()));
    // Someone removed the first one's file, and a second server took the path.
    QCOMPARE(::unlink(QFile::encodeName(path()).constData()), 0);
    EchoHost second;
    QVERIFY(second.openLocal(path()));
    const FileId seconds = fileId(path());

    // Closing has to notice that the file is no longer its own; removing whatever is at the path
    // would cut the second server off from new clients.
    first.corvane()->CloseServer();
    const FileId after = fileId(path());
    QVERIFY(after.socket);
    QCOMPARE(after.inode, seconds.inode);
    QLocalSocket client;
    QVERIFY(!second.connectClient(client, path()).isEmpty());
}

void tst_LocalSocket::startFailures_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("setting");
    QTest::addColumn<QString>("error");
    // 5 + 120 = 125 bytes, more than the 108 of sun_path on Linux. The abstract name in the next
    // row has 120 bytes and its leading zero, also too many.
    const QString tooLong = QStringLiteral("/tmp/") + QString(120, QLatin1Char('x'));
    QTest::newRow("path too long")
            << QStringLiteral("unix:") + tooLong << 0 << QString() << systemText(ENAMETOOLONG);
    QTest::newRow("abstract name too long")
            << QStringLiteral("unix:@") + QString(120, QLatin1Char('x')) << 0 << QString()
            << systemText(ENAMETOOLONG);
    // %DIR% stands for the temporary directory. This function runs once for all rows, while init()
    // makes a new directory for each, so the test itself fills it in.
    QTest::newRow("missing directory")
            << QStringLiteral("unix:%DIR%/missing/s") << 0 << QString() << systemText(ENOENT);
    QTest::newRow("empty path") << QStringLiteral("unix:") << 0 << QString()
                                << QStringLiteral("the local socket address is empty");
    QTest::newRow("empty abstract name") << QStringLiteral("unix:@") << 0 << QString()
                                         << QStringLiteral("the local socket address is empty");
    QTest::newRow("a port") << QStringLiteral("unix:%DIR%/s") << 7000 << QString()
                            << QStringLiteral("a local socket has no port (0), not 7000");
    QTest::newRow("PROXY") << QStringLiteral("unix:%DIR%/s") << 0 << QStringLiteral("proxy")
                           << QStringLiteral("the PROXY protocol is not used on a local socket");
    QTest::newRow("TLS") << QStringLiteral("unix:%DIR%/s") << 0 << QStringLiteral("tls")
                         << QStringLiteral("TLS is not used on a local socket");
}

void tst_LocalSocket::startFailures()
{
    QFETCH(QString, address);
    QFETCH(int, port);
    QFETCH(QString, setting);
    QFETCH(QString, error);
    address.replace(QLatin1String("%DIR%"), m_dir->path());
    // Declared outside the branch, so that it lives past the call of OpenServer().
    TestCertificates certificates;
    EchoHost host;
    if (setting == QLatin1String("proxy")) {
        host.corvane()->setProxyProtocol(true);
    } else if (setting == QLatin1String("tls")) {
        if (TestCertificates::opensslProgram().isEmpty())
            QSKIP("no openssl command to make a certificate with");
        QVERIFY2(certificates.make(), qPrintable(certificates.error()));
        QVERIFY(host.corvane()->useTls(certificates.path(QStringLiteral("server.pem")),
                                       certificates.path(QStringLiteral("server.key"))));
    }
    // Drops anything the settings above have left in the trace, so that the counts below belong to
    // the start alone.
    host.trace.clear();
    // Called directly, because openLocal() would add a second "unix:" and pass port 0 whatever the
    // row says.
    host.object->OpenServer(address, port);
    QCOMPARE(host.trace.lines(QStringLiteral("warning")), QStringList{ startFailure(error) });
    // The failure shows up twice in the trace in different forms: as a log line of type warning,
    // and once as a SignalWarning entry.
    QCOMPARE(host.trace.count(QStringLiteral("SignalWarning: ") + startFailure(error)), 1);
    QVERIFY(host.trace.maps().isEmpty());
    QVERIFY(!host.corvane()->isListening());
    // The rows for the port, PROXY and TLS name this path: they must fail without leaving a socket
    // file there.
    QVERIFY(!fileId(path()).exists);
}

void tst_LocalSocket::allowedUids_data()
{
    QTest::addColumn<QVariantList>("allowed");
    QTest::addColumn<bool>("admitted");
    const int uid = int(::getuid());
    // An empty list admits everyone; it does not shut everyone out.
    QTest::newRow("everyone") << QVariantList() << true;
    QTest::newRow("this uid") << QVariantList{ uid } << true;
    QTest::newRow("this uid among others") << QVariantList{ uid + 1, uid, uid + 2 } << true;
    QTest::newRow("another uid") << QVariantList{ uid + 1 } << false;
}

void tst_LocalSocket::allowedUids()
{
    QFETCH(QVariantList, allowed);
    QFETCH(bool, admitted);
    EchoHost host;
    host.corvane()->setAllowedUids(allowed);
    QCOMPARE(host.corvane()->allowedUids(), allowed);
    QVERIFY(host.openLocal(path()));
    QSignalSpy connected(host.corvane(), &Corvane::clientConnected);
    QLocalSocket client;
    // connectLocal() is used here and not connectClient(), since a refused client never gets the
    // map that connectClient() waits for. The connection itself succeeds in both cases, as the uid
    // is judged afterwards.
    QVERIFY(connectLocal(client, path()));
    if (admitted) {
        QVERIFY(connected.wait(10000));
        QVERIFY(echoes(client, "let in", "let in"));
        QVERIFY(host.trace.lines(QStringLiteral("warning")).isEmpty());
        return;
    }
    // The connection has already been given the key unix-1 when it is dropped, though no client is
    // announced under it.
    const QString warning =
            QStringLiteral("Dropped a connection before it was announced:  \"unix-1: uid %1 is "
                           "not allowed\"")
                    .arg(::getuid());
    QTRY_COMPARE_WITH_TIMEOUT(host.trace.lines(QStringLiteral("warning")), QStringList{ warning },
                              10000);
    // The client may have noticed the end during the wait above, and waitForDisconnected() returns
    // false on a socket that is no longer connected.
    if (client.state() != QLocalSocket::UnconnectedState)
        QVERIFY(client.waitForDisconnected(10000));
    // Neither a start nor an end is reported for it, so code that pairs the two never sees half a
    // pair.
    QCOMPARE(connected.size(), 0);
    QCOMPARE(host.trace.clientMaps(kConnect).size(), 0);
    QCOMPARE(host.trace.clientMaps(kDisconnect).size(), 0);
    const QVariantMap statistics = host.corvane()->statistics();
    // A dropped connection counts as refused and not as accepted as well.
    QCOMPARE(statistics.value(QStringLiteral("refused")).toInt(), 1);
    QCOMPARE(statistics.value(QStringLiteral("accepted")).toInt(), 0);
    QCOMPARE(host.corvane()->clientCount(), 0);
}

void tst_LocalSocket::badSettingsAreRefused_data()
{
    // An invalid QVariant means that the row leaves this setting alone.
    QTest::addColumn<QVariant>("mode");
    QTest::addColumn<QVariant>("uids");
    QTest::addColumn<QString>("warning");
    // 01000 is octal, 512 in decimal: one more than the highest mode, 0777 or 511. The warning
    // prints the decimal value.
    QTest::newRow("mode above 0777")
            << QVariant(01000) << QVariant()
            << QStringLiteral("Could not set the local socket mode. Error:  \"512 is not "
                              "between 0 and 511 (0777)\"");
    QTest::newRow("negative mode")
            << QVariant(-1) << QVariant()
            << QStringLiteral("Could not set the local socket mode. Error:  \"-1 is not "
                              "between 0 and 511 (0777)\"");
    // One bad entry refuses the whole list: 1000 alone would be a valid uid.
    QTest::newRow("uid not a number")
            << QVariant() << QVariant(QVariantList{ 1000, QStringLiteral("root") })
            << QStringLiteral("Could not set the allowed uids. Error:  \"root is not a user id\"");
    QTest::newRow("negative uid")
            << QVariant() << QVariant(QVariantList{ -5 })
            << QStringLiteral("Could not set the allowed uids. Error:  \"-5 is not a user id\"");
}

void tst_LocalSocket::badSettingsAreRefused()
{
    QFETCH(QVariant, mode);
    QFETCH(QVariant, uids);
    QFETCH(QString, warning);
    EchoHost host;
    // Valid values that differ from the defaults, so that neither a partial change nor a reset to
    // the defaults goes unnoticed below.
    host.corvane()->setLocalSocketMode(0600);
    host.corvane()->setAllowedUids({ 42 });
    if (mode.isValid())
        host.corvane()->setLocalSocketMode(mode.toInt());
    if (uids.isValid())
        host.corvane()->setAllowedUids(uids.toList());
    QCOMPARE(host.trace.lines(QStringLiteral("warning")), QStringList{ warning });
    QCOMPARE(host.trace.count(QStringLiteral("SignalWarning: ") + warning), 1);
    // What was refused changed nothing.
    QCOMPARE(host.corvane()->localSocketMode(), 0600);
    QCOMPARE(host.corvane()->allowedUids(), QVariantList{ 42 });
}

void tst_LocalSocket::pauseHoldsTheClientBackAndSeesItsEnd()
{
    EchoHost host;
    QVERIFY(host.openLocal(path()));
    QLocalSocket client;
    QVERIFY(!host.connectClient(client, path()).isEmpty());
    QVERIFY(host.corvane()->pauseReceiving(QStringLiteral("unix-1")));
    client.write("held back");
    // Hands the bytes to the system now, so that they wait at the host's end during the pause and
    // not in the client's buffer.
    client.flush();
    // Nothing is read while paused: a short wait, where nothing happening is the point.
    QTest::qWait(200);
    QCOMPARE(host.received(), QByteArray());
    QVERIFY(host.corvane()->resumeReceiving(QStringLiteral("unix-1")));
    // "held back" has 9 bytes.
    QVERIFY(host.waitForReceived(9));
    QCOMPARE(host.received(), QByteArray("held back"));

    // A paused client's end is still seen, with bytes of it left unread.
    QVERIFY(host.corvane()->pauseReceiving(QStringLiteral("unix-1")));
    // These bytes stay unread, so a host that noticed the end only by reading up to it would never
    // report this client as gone.
    client.write(QByteArray(4096, 'x'));
    client.disconnectFromServer();
    QVERIFY2(host.waitForGone(1), "the paused client's end was never reported");
    QCOMPARE(host.corvane()->clientCount(), 0);
}

void tst_LocalSocket::drainServesTheClientsLeft()
{
    EchoHost host;
    QVERIFY(host.openLocal(path()));
    QLocalSocket client;
    QVERIFY(!host.connectClient(client, path()).isEmpty());
    QSignalSpy draining(host.corvane(), &Corvane::drainingChanged);
    host.corvane()->drain(10000);
    QVERIFY(!host.corvane()->isListening());
    // No one new gets in; the client connected is served until it leaves.
    QCOMPARE(connectRaw(path()), -1);
    QVERIFY(echoes(client, "served on", "served on"));
    client.disconnectFromServer();
    // Two changes are expected: draining begins, and it ends when the last client has left.
    QTRY_COMPARE_WITH_TIMEOUT(draining.size(), 2, 10000);
    // The last map in the trace is the server's closing, reported after the drain. The trailing
    // space in its state is part of the value.
    const QVariantMap closed = host.trace.maps().constLast();
    QCOMPARE(closed,
             (QVariantMap{ { "type", "server" },
                           { "server_address", QStringLiteral("unix:") + path() },
                           { "server_port", 0 },
                           { "server_state", "close listen " } }));
    // A new start on the same path.
    QVERIFY(host.openLocal(path()));
    QLocalSocket next;
    // A start after a drain counts its keys from one again, as one after CloseServer() does.
    QCOMPARE(host.connectForKey(next, path()), QStringLiteral("unix-1"));
}

void tst_LocalSocket::maxClientsRefusesTheRest()
{
    EchoHost host;
    host.corvane()->setMaxClients(1);
    QVERIFY(host.openLocal(path()));
    QLocalSocket first;
    QVERIFY(!host.connectClient(first, path()).isEmpty());
    QLocalSocket second;
    // The system accepts the connection into the queue whatever the host's limit is, so connecting
    // succeeds. The refusal shows only when the host closes it.
    QVERIFY(connectLocal(second, path()));
    QTRY_COMPARE_WITH_TIMEOUT(
            host.trace.lines(QStringLiteral("warning")),
            QStringList{ QStringLiteral("Refusing connections at the client limit:  \"1\"") },
            10000);
    // Waits only while the client has not yet seen the end, as the refusal may have reached it
    // during the wait for the warning.
    if (second.state() != QLocalSocket::UnconnectedState)
        QVERIFY(second.waitForDisconnected(10000));
    QCOMPARE(host.corvane()->statistics().value(QStringLiteral("refused")).toInt(), 1);
    QCOMPARE(host.corvane()->clientKeys(), QStringList{ QStringLiteral("unix-1") });
    // Turning the second client away leaves the first one's connection working.
    QVERIFY(echoes(first, "the one let in", "the one let in"));
}

// Provides main() with a QCoreApplication, so the event loop runs without a display. The moc file
// is included because the class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(tst_LocalSocket)
#include "tst_localsocket.moc"
