// The host deletes the object from inside one of its own receivers (or from the regFunc
// callback), with delete or CorvaneDelete: the deletion reports as every deletion does (a
// "Disconnect" map for each client still there, then "close listen "), nothing is reported
// or touched after it, and the host's event loop goes on, where a new object serves a new
// client. This runs under the sanitizers and valgrind too.

#include "corvane.h"
#include "hostsafetysupport.h"
#include "iomode.h"
#include "testsupport.h"

#include <QtCore/QPointer>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QtTest>

#include <functional>

namespace {

const QString kConnect = QStringLiteral("connect");
const QString kDisconnect = QStringLiteral("Disconnect");
const QString kOpen = QStringLiteral("is Open success ");
const QString kClose = QStringLiteral("close listen ");

// Where the deletion happens.
enum Receiver {
    OnRecv, // RecvDatas(QByteArray) of A's bytes
    OnKeyedRecv, // RecvDatas(QString, QByteArray) of A's bytes
    InCallback, // the regFunc callback with A's bytes
    OnRecvOfSeveral, // RecvDatas(QByteArray) of the first of several clients whose bytes wait
    OnConnect, // "connect" of B, A already there
    OnDisconnect, // "Disconnect" of A, which left
    OnDroppedDisconnect, // "Disconnect" of A, which CloseServer drops
    OnOpen, // "is Open success "
    OnCloseListen, // "close listen " of a CloseServer
    OnClientLimitWarning, // the warning of a refusal at maxClients
    OnFailedStartWarning, // the warning of an OpenServer with a name for an address
    OnFailedRestartWarning, // the warning of an OpenServer while listening
    OnWriteLimitWarningInBroadcast, // the first of several write-limit drops of one broadcast
    OnDisconnectInBroadcast, // "Disconnect" of a client whose reset a broadcast finds
};

// The regFunc callback has no context: it reaches the deletion through this.
std::function<void(const QByteArray &)> s_callback;
void callback(QByteArray data)
{
    if (s_callback)
        s_callback(data);
}

} // namespace

class tst_DeleteFromReceiver : public QObject
{
    Q_OBJECT
private slots:
    void deleteInsideReceiver_data();
    void deleteInsideReceiver();
};

void tst_DeleteFromReceiver::deleteInsideReceiver_data()
{
    QTest::addColumn<int>("receiver");
    QTest::addColumn<bool>("viaCorvaneDelete");
    QTest::addColumn<QStringList>("expected");

    // "delete" and "deleted" mark where the deletion starts and returns. Clients are named
    // by letter in connect order (so in descriptor order, the order of the deletion's reports).
    const QString cA = QStringLiteral("connect A"), cB = QStringLiteral("connect B");
    const QString cC = QStringLiteral("connect C"), cD = QStringLiteral("connect D");
    const QString dA = QStringLiteral("Disconnect A"), dB = QStringLiteral("Disconnect B");
    const QString dC = QStringLiteral("Disconnect C"), dD = QStringLiteral("Disconnect D");
    const QString del = QStringLiteral("delete"), done = QStringLiteral("deleted");
    const QString hello = QStringLiteral("data hello");
    struct Row
    {
        const char *name;
        Receiver receiver;
        QStringList expected;
    };
    const QList<Row> rows = {
        { "RecvDatas(QByteArray)", OnRecv, { kOpen, cA, cB, hello, del, dA, dB, kClose, done } },
        { "RecvDatas(QString, QByteArray)",
          OnKeyedRecv,
          { kOpen, cA, cB, hello, QStringLiteral("callback hello"), QStringLiteral("keyed A hello"),
            del, dA, dB, kClose, done } },
        { "regFunc callback",
          InCallback,
          { kOpen, cA, cB, hello, QStringLiteral("callback hello"), del, dA, dB, kClose, done } },
        // The first block's receiver deletes; the others' bytes are never reported.
        { "RecvDatas of the first of three clients whose bytes wait",
          OnRecvOfSeveral,
          { kOpen, cA, cB, cC, QStringLiteral("data from ?"), del, dA, dB, dC, kClose, done } },
        { "connect", OnConnect, { kOpen, cA, cB, del, dA, dB, kClose, done } },
        { "Disconnect of a client that left",
          OnDisconnect,
          { kOpen, cA, cB, dA, del, dB, kClose, done } },
        // The deletion drops the rest; the CloseServer around it reports nothing more.
        { "Disconnect from CloseServer",
          OnDroppedDisconnect,
          { kOpen, cA, cB, dA, del, dB, kClose, done } },
        { "is Open success", OnOpen, { kOpen, del, kClose, done } },
        { "close listen from CloseServer",
          OnCloseListen,
          { kOpen, cA, cB, dA, dB, kClose, del, kClose, done } },
        { "SignalWarning at the client limit",
          OnClientLimitWarning,
          { kOpen, cA, cB, QStringLiteral("warning ") + safety::clientLimitWarning(2), del, dA, dB,
            kClose, done } },
        { "SignalWarning of a failed start",
          OnFailedStartWarning,
          { kOpen, cA, cB,
            QStringLiteral("warning Could not start server. Error:  \"localhost is not a numeric "
                           "IP address\""),
            del, dA, dB, kClose, done } },
        // Qt refuses a second listen: the library's warning comes from inside its start.
        { "SignalWarning of a start while listening",
          OnFailedRestartWarning,
          { kOpen, cA, cB, QStringLiteral("warning Could not start server"), del, dA, dB, kClose,
            done } },
        // Four clients over the limit in one broadcast: the first warning deletes, and the
        // broadcast drops nobody after that.
        { "SignalWarning of the first write-limit drop of a broadcast",
          OnWriteLimitWarningInBroadcast,
          { kOpen, cA, cB, cC, cD, QStringLiteral("warning A"), del, dA, dB, dC, dD, kClose,
            done } },
        // B reset before the broadcast, which finds it while it writes to every client.
        { "Disconnect of a client that reset, in a broadcast",
          OnDisconnectInBroadcast,
          { kOpen, cA, cB, cC, dB, del, dA, dC, kClose, done } },
    };
    for (const Row &row : rows) {
        QTest::addRow("%s, delete", row.name) << int(row.receiver) << false << row.expected;
        QTest::addRow("%s, CorvaneDelete", row.name) << int(row.receiver) << true << row.expected;
    }
}

void tst_DeleteFromReceiver::deleteInsideReceiver()
{
    QFETCH(int, receiver);
    QFETCH(bool, viaCorvaneDelete);
    QFETCH(QStringList, expected);
    const QString address = QStringLiteral("127.0.0.1");
    const quint16 port = freePort();
    QVERIFY(port);

    QStringList lines;
    QHash<QString, QString> names; // client key -> letter
    QHash<QString, int> fds; // letter -> descriptor
    const auto closeClients = qScopeGuard([&] {
        for (int fd : qAsConst(fds))
            if (fd >= 0)
                ::close(fd);
        s_callback = nullptr;
    });
    ICorvane *object = viaCorvaneDelete ? CorvaneCreate(QHostAddress::Any, 0) : new Corvane;
    QPointer<ICorvane> alive = object;
    // Also when a check fails before the deletion: the receivers use this function's locals.
    const auto deleteObject = qScopeGuard([&] { delete alive.data(); });
    bool armed = false;
    int reportsAfterDeletion = 0;
    const auto destroy = [&] {
        armed = false;
        lines << QStringLiteral("delete");
        if (viaCorvaneDelete)
            CorvaneDelete(object);
        else
            delete object;
        lines << QStringLiteral("deleted");
    };
    const auto record = [&](const QString &line) {
        if (lines.contains(QStringLiteral("deleted")))
            ++reportsAfterDeletion;
        lines << line;
    };

    connect(object, &ICorvane::SignalConnect, this, [&](const QVariantMap &map) {
        const QString state = map.value(QStringLiteral("type")) == QStringLiteral("client")
                ? map.value(QStringLiteral("client_state")).toString()
                : map.value(QStringLiteral("server_state")).toString();
        const bool client = map.value(QStringLiteral("type")) == QStringLiteral("client");
        record(client ? state + QLatin1Char(' ') + names.value(keyOf(map), QStringLiteral("?"))
                      : state);
        if (!armed)
            return;
        if ((receiver == OnConnect && state == kConnect)
            || ((receiver == OnDisconnect || receiver == OnDroppedDisconnect
                 || receiver == OnDisconnectInBroadcast)
                && state == kDisconnect)
            || (receiver == OnOpen && state == kOpen)
            || (receiver == OnCloseListen && state == kClose))
            destroy();
    });
    connect(object, QOverload<QByteArray>::of(&ICorvane::RecvDatas), this,
            [&](const QByteArray &data) {
                record(QStringLiteral("data ") + QString::fromLatin1(data));
                if (armed && (receiver == OnRecv || receiver == OnRecvOfSeveral))
                    destroy();
            });
    connect(object, QOverload<QString, QByteArray>::of(&ICorvane::RecvDatas), this,
            [&](const QString &key, const QByteArray &data) {
                record(QStringLiteral("keyed %1 %2")
                               .arg(names.value(key, QStringLiteral("?")),
                                    QString::fromLatin1(data)));
                if (armed && receiver == OnKeyedRecv)
                    destroy();
            });
    connect(object, &ICorvane::SignalWarning, this, [&](const QString &warning) {
        QString text = warning;
        // A write-limit warning is shown by the letter of the client it names; the error text
        // of a second listen is Qt's.
        for (auto it = names.cbegin(); it != names.cend(); ++it)
            if (warning == safety::writeLimitWarning(it.key()))
                text = it.value();
        if (receiver == OnFailedRestartWarning
            && warning.startsWith(QLatin1String("Could not start server. Error:  \"")))
            text = QStringLiteral("Could not start server");
        record(QStringLiteral("warning ") + text);
        if (armed
            && (receiver == OnClientLimitWarning || receiver == OnFailedStartWarning
                || receiver == OnFailedRestartWarning
                || receiver == OnWriteLimitWarningInBroadcast))
            destroy();
    });
    s_callback = [&](const QByteArray &data) {
        record(QStringLiteral("callback ") + QString::fromLatin1(data));
        if (armed && receiver == InCallback)
            destroy();
    };
    object->regFunc(&callback);

    const bool stalled = receiver == OnWriteLimitWarningInBroadcast;
    const auto connectClient = [&](const QString &letter) {
        const int fd = safety::connectClient(port, AF_INET, stalled ? 4096 : 0);
        if (fd < 0)
            return false;
        names.insert(safety::keyOf(fd), letter);
        fds.insert(letter, fd);
        // One at a time, so that the descriptors follow the letters.
        return QTest::qWaitFor([&] { return lines.contains(kConnect + ' ' + letter); }, 10000);
    };
    const auto send = [&](const QString &letter, const QByteArray &bytes) {
        QVERIFY(safety::sendAll(fds.value(letter), bytes));
    };

    // Up to the report that deletes.
    if (receiver == OnOpen) {
        armed = true;
        object->OpenServer(address, port);
    } else {
        object->OpenServer(address, port);
        QCOMPARE(lines, QStringList{ kOpen });
        const int clients = receiver == OnRecvOfSeveral || receiver == OnDisconnectInBroadcast ? 3
                : receiver == OnWriteLimitWarningInBroadcast                                   ? 4
                : receiver == OnConnect                                                        ? 1
                                                                                               : 2;
        for (int i = 0; i < clients; ++i)
            QVERIFY(connectClient(QString(QChar('A' + i))));
        if (receiver == OnClientLimitWarning)
            object->setProperty("maxClients", 2);
        if (receiver == OnWriteLimitWarningInBroadcast || receiver == OnDisconnectInBroadcast)
            object->setProperty("writeLimit", 64 * 1024);
        armed = true;
        switch (receiver) {
        case OnRecv:
        case OnKeyedRecv:
        case InCallback:
            send(QStringLiteral("A"), "hello");
            break;
        case OnRecvOfSeveral:
            // All three are waiting when the event loop next looks.
            for (const QString &letter :
                 { QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C") })
                send(letter, "from " + letter.toLatin1());
            break;
        case OnConnect: {
            const int fd = safety::connectClient(port);
            QVERIFY(fd >= 0);
            names.insert(safety::keyOf(fd), QStringLiteral("B"));
            fds.insert(QStringLiteral("B"), fd);
            break;
        }
        case OnDisconnect:
            ::close(fds.value(QStringLiteral("A")));
            fds.insert(QStringLiteral("A"), -1);
            break;
        case OnDroppedDisconnect:
        case OnCloseListen:
            object->CloseServer();
            break;
        case OnClientLimitWarning: {
            const int fd = safety::connectClient(port);
            QVERIFY(fd >= 0);
            fds.insert(QStringLiteral("C"), fd);
            break;
        }
        case OnFailedStartWarning:
            object->OpenServer(QStringLiteral("localhost"), port);
            break;
        case OnFailedRestartWarning:
            QTest::ignoreMessage(QtWarningMsg,
                                 "QTcpServer::listen() called when already listening");
            object->OpenServer(address, port);
            break;
        case OnWriteLimitWarningInBroadcast:
            object->sendDatas(QByteArray(8 * 1024 * 1024, 'x'));
            break;
        case OnDisconnectInBroadcast:
            raw::resetClose(fds.value(QStringLiteral("B")));
            fds.insert(QStringLiteral("B"), -1);
            object->sendDatas(QByteArray(256 * 1024, 'x'));
            break;
        }
    }
    QVERIFY2(QTest::qWaitFor([&] { return lines.contains(QStringLiteral("deleted")); }, 10000),
             qPrintable(lines.join(QLatin1String(" | "))));
    QVERIFY(alive.isNull());
    if (receiver == OnRecvOfSeveral) {
        // Whichever client's bytes came first.
        const int data = lines.indexOf(QRegularExpression(QStringLiteral("^data from [ABC]$")));
        QCOMPARE(data, 4);
        lines[data] = QStringLiteral("data from ?");
    }
    if (receiver == OnWriteLimitWarningInBroadcast && usesIoThreads()) {
        // Each client's I/O thread finds its own drop: whichever is reported first deletes.
        const int warning = lines.indexOf(QRegularExpression(QStringLiteral("^warning [ABCD]$")));
        QCOMPARE(warning, 5);
        lines[warning] = QStringLiteral("warning A");
    }
    if (usesIoThreads()) {
        // The clients are dropped in ascending descriptor order; with I/O threads, which open
        // descriptors of their own as they start, a later client may get a lower one: which
        // client's "Disconnect" comes first (and deletes) is theirs to say.
        const auto anyClient = [](QStringList &list) {
            for (QString &line : list) {
                if (line.startsWith(kDisconnect + QLatin1Char(' ')))
                    line = kDisconnect + QStringLiteral(" ?");
            }
        };
        anyClient(lines);
        anyClient(expected);
    }
    QCOMPARE(lines, expected);

    // The host's event loop goes on, and nothing more is reported from the deleted object.
    bool ticked = false;
    QTimer::singleShot(50, this, [&] { ticked = true; });
    QVERIFY(QTest::qWaitFor([&] { return ticked; }, 5000));
    QTest::qWait(100);
    QCOMPARE(reportsAfterDeletion, 0);
    QCOMPARE(lines, expected);
    // Every client saw its connection end.
    for (auto it = fds.cbegin(); it != fds.cend(); ++it)
        if (it.value() >= 0)
            QVERIFY2(QTest::qWaitFor([&] { return raw::peerEnded(it.value()); }, 10000),
                     qPrintable(it.key()));

    // A new object serves a new client.
    Host next;
    const quint16 nextPort = next.open();
    QVERIFY(nextPort);
    QTcpSocket client;
    const QVariantMap connected = next.connectClient(client, nextPort);
    QCOMPARE(mapMismatch(connected, clientMapEntries(address, client.localPort(), kConnect)),
             QString());
    client.write("ping");
    QVERIFY(next.waitForReceived(4));
    QCOMPARE(next.received(), QByteArray("ping"));
    next.object->sendDatas(keyOf(connected), "pong");
    QCOMPARE(receiveAtLeast(client, 4), QByteArray("pong"));
}

QTEST_GUILESS_MAIN(tst_DeleteFromReceiver)
#include "tst_deletefromreceiver.moc"
