// A seeded random run of host operations and client actions, checked after every step
// against a small model of who is connected and what each side must have received.
// The seed is printed first; CORVANE_STRESS_SEED=<seed> replays a run exactly.

#include "stresssupport.h"
#include "testsupport.h"

#include <corvane.h>

#include <QtTest/QtTest>

#include <vector>

namespace {

// Drives one real server object and a plain in-memory model side by side. Each step draws a
// weighted operation, swaps it if the current state rules it out, carries it out on the server or
// on a client socket, and records what should follow. It then polls until at least that much has
// arrived and compares for exact equality. Report lines are checked and cleared step by step,
// while the byte streams grow over the whole run, so a stray byte still shows up later.
const int kSteps = int(stress::scaled(2000));
constexpr int kMaxClients = 12;

enum Op {
    HostOpen,
    HostClose,
    HostSendAll,
    HostSendKey,
    HostSendUnknownKey,
    ClientConnect,
    ClientSend,
    ClientClose,
    ClientReset,
    OpCount
};
// Indexed by Op, as are the weights below, so both lists must keep the enum's order. An operation
// added without a weight gets 0 and is never drawn.
const char *const kOpNames[OpCount] = { "open",    "close",  "send-all", "send-key", "unknown-key",
                                        "connect", "c-send", "c-close",  "c-reset" };
// Relative weights: clients act more often than the host opens and closes.
const int kWeights[OpCount] = { 3, 2, 10, 10, 6, 14, 14, 6, 6 };

struct ModelClient
{
    // Owned by the test but not closed by a destructor: whoever removes a client from the list
    // closes this first.
    int fd = -1;
    QString key;
    QByteArray expected; // everything the host has sent it so far
    QByteArray received;
};

} // namespace

class tst_Model : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void randomRunAgreesWithModel();
};

void tst_Model::initTestCase()
{
    stress::QuietLog::install();
}

void tst_Model::randomRunAgreesWithModel()
{
    bool seedOk = false;
    quint64 seed = qEnvironmentVariable("CORVANE_STRESS_SEED").toULongLong(&seedOk);
    // An unset or unparsable variable leaves seedOk false and the clock supplies the seed; an
    // explicit 0 is a valid seed.
    if (!seedOk)
        seed = quint64(QDateTime::currentMSecsSinceEpoch());
    stress::figure(QStringLiteral("model run seed %1 (replay: CORVANE_STRESS_SEED=%1)").arg(seed));
    stress::Rng rng(seed);

    QStringList lines, expectedLines;
    QByteArray hostReceived, hostExpected;
    Corvane server;
    connect(&server, &ICorvane::SignalConnect, this, [&](const QVariantMap &map) {
        const bool client = map.value(QStringLiteral("type")).toString() == QLatin1String("client");
        lines << (client ? stress::stateOf(map) + ' ' + stress::keyOf(map) : stress::stateOf(map));
    });
    connect(&server, QOverload<QByteArray>::of(&ICorvane::RecvDatas), this,
            [&](const QByteArray &data) { hostReceived += data; });

    const quint16 port = freePort();
    QVERIFY(port);
    bool listening = false;
    std::vector<ModelClient> clients;
    QSet<QString> pastKeys;
    int counts[OpCount] = {};
    int weightSum = 0;
    for (int w : kWeights)
        weightSum += w;

    for (int step = 0; step < kSteps; ++step) {
        // Walks the weights, subtracting each one passed. They add up to 71, so a pick of 7
        // becomes 4 after open, then 2 after close, and 2 is below 10, which selects send-all. The
        // pick stays below the sum, so op cannot run past the table.
        int pick = int(rng.between(0, weightSum - 1)), op = 0;
        while (pick >= kWeights[op])
            pick -= kWeights[op++];
        const bool anyClient = !clients.empty();
        // These need an existing client. With none, the step helps to get one instead: connect if
        // the server listens, otherwise open it.
        if ((op == HostSendKey || op == ClientSend || op == ClientClose || op == ClientReset)
            && !anyClient)
            op = listening ? ClientConnect : HostOpen;
        // At the cap a connect turns into a close. The list is not empty then, so the index drawn
        // below is valid.
        if (op == ClientConnect && int(clients.size()) >= kMaxClients)
            op = ClientClose;
        // Counted after the substitutions, so the final mix shows what was really run.
        ++counts[op];
        const QByteArray payload = rng.bytes(rng.between(1, 2048));
        const size_t who = anyClient ? size_t(rng.between(0, qint64(clients.size()) - 1)) : 0;
        const QString where = QStringLiteral("seed %1, step %2 (%3)")
                                      .arg(seed)
                                      .arg(step)
                                      .arg(QLatin1String(kOpNames[op]));

        switch (op) {
        case HostOpen:
            // Opening while listening fails and reports nothing.
            server.OpenServer(QStringLiteral("127.0.0.1"), port);
            if (!listening)
                expectedLines << QStringLiteral("is Open success ");
            listening = true;
            break;
        case HostClose: {
            // The order is worked out before CloseServer, while the connections still exist. When
            // the server is already closed the list is empty, and "close listen " alone is
            // expected.
            std::vector<int> fds;
            for (const ModelClient &c : clients)
                fds.push_back(c.fd);
            for (const QString &key : stress::keysInDescriptorOrder(port, fds))
                expectedLines << QStringLiteral("Disconnect ") + key;
            expectedLines << QStringLiteral("close listen ");
            server.CloseServer();
            for (ModelClient &c : clients) {
                pastKeys.insert(c.key);
                ::close(c.fd);
            }
            clients.clear();
            listening = false;
            break;
        }
        case HostSendAll:
            server.sendDatas(payload);
            for (ModelClient &c : clients)
                c.expected += payload;
            break;
        case HostSendKey:
            server.sendDatas(clients[who].key, payload);
            clients[who].expected += payload;
            break;
        case HostSendUnknownKey: {
            // None of these keys may reach anyone. No expected buffer grows here, so a key matched
            // too loosely shows up as surplus bytes at some client.
            QStringList candidates = { QString(), QStringLiteral("127.0.0.1-0"),
                                       QStringLiteral("127.0.0.1-") };
            for (const QString &key : qAsConst(pastKeys))
                candidates << key;
            if (anyClient) {
                const QString &live = clients[who].key;
                candidates << live + ' ' << ' ' + live << QString(live).replace('-', ':')
                           << live + '0'
                           << QString(live).replace(QStringLiteral("127.0.0.1"),
                                                    QStringLiteral("127.0.0.01"));
            }
            QString key = candidates.at(int(rng.between(0, candidates.size() - 1)));
            for (const ModelClient &c : clients)
                if (c.key == key)
                    key += QLatin1Char('x'); // a departed key that a new client has taken again
            server.sendDatas(key, payload);
            break;
        }
        case ClientConnect: {
            const int fd = raw::connectTo(port);
            if (!listening) {
                QVERIFY2(fd < 0,
                         qPrintable(where + ": a connect succeeded while the server was closed"));
                break;
            }
            QVERIFY2(fd >= 0, qPrintable(where + ": connect failed"));
            ModelClient c;
            c.fd = fd;
            c.key = stress::keyOf(fd);
            // The system may hand out an earlier port again; the key is then live and no longer
            // counts as unknown.
            pastKeys.remove(c.key);
            expectedLines << QStringLiteral("connect ") + c.key;
            clients.push_back(c);
            break;
        }
        case ClientSend:
            QVERIFY(stress::sendAll(clients[who].fd, payload.constData(), payload.size()));
            // One stream for all clients is enough: one client sends per step, and the step
            // settles before the next begins.
            hostExpected += payload;
            break;
        case ClientClose:
        case ClientReset:
            // Has to be set while the descriptor is still open. Both ways of leaving must give the
            // same single "Disconnect".
            if (op == ClientReset)
                raw::setResetOnClose(clients[who].fd);
            ::close(clients[who].fd);
            expectedLines << QStringLiteral("Disconnect ") + clients[who].key;
            pastKeys.insert(clients[who].key);
            clients.erase(clients.begin() + qptrdiff(who));
            break;
        }

        // Wait until everything the model expects has been seen, then demand exactly that.
        bool dropped = false;
        const bool settled = stress::waitFor(
                [&] {
                    // Uses >= so that a surplus ends the wait at once and fails the exact
                    // comparison below, rather than running into the timeout.
                    bool all = lines.size() >= expectedLines.size()
                            && hostReceived.size() >= hostExpected.size();
                    for (ModelClient &c : clients) {
                        // drain stands first so that it runs for every client on every poll, even
                        // after one was found dropped; dropped stays true once set.
                        dropped = !stress::drain(c.fd, c.received) || dropped;
                        all = all && c.received.size() >= c.expected.size();
                    }
                    return all;
                },
                10000);
        QVERIFY2(settled,
                 qPrintable(where + ": timed out; maps seen " + lines.join(QStringLiteral(" | "))
                            + "; expected " + expectedLines.join(QStringLiteral(" | "))));
        // Clients that left on purpose are already off the list, so whoever remains must still be
        // connected.
        QVERIFY2(!dropped, qPrintable(where + ": a connected client was dropped"));
        QVERIFY2(lines == expectedLines,
                 qPrintable(where + ": maps seen " + lines.join(QStringLiteral(" | "))
                            + "; expected " + expectedLines.join(QStringLiteral(" | "))));
        QVERIFY2(hostReceived == hostExpected,
                 qPrintable(where + ": the host received other bytes than were sent"));
        for (const ModelClient &c : clients)
            QVERIFY2(
                    c.received == c.expected,
                    qPrintable(where + ": client " + c.key + " received other bytes than its own"));
        // A report that comes late therefore lands in the next step's list and fails there.
        lines.clear();
        expectedLines.clear();
    }

    // Nothing is still on its way: no late map and no stray bytes.
    QTest::qWait(200);
    for (ModelClient &c : clients) {
        QVERIFY(stress::drain(c.fd, c.received));
        QCOMPARE(c.received, c.expected);
    }
    // The list was cleared after the last step, so anything in it arrived during the final wait.
    QCOMPARE(lines, QStringList());
    QCOMPARE(hostReceived, hostExpected);
    // The reports of this last close are not compared.
    server.CloseServer();
    for (const ModelClient &c : clients)
        ::close(c.fd);

    QStringList mix;
    for (int op = 0; op < OpCount; ++op)
        mix << QStringLiteral("%1 %2").arg(counts[op]).arg(QLatin1String(kOpNames[op]));
    stress::figure(QStringLiteral("model run seed %1: %2 steps agreed with the model (%3)")
                           .arg(seed)
                           .arg(kSteps)
                           .arg(mix.join(", ")));
}

QTEST_GUILESS_MAIN(tst_Model)
#include "tst_model.moc"
