// examples/kvstore, run as a user runs it, with real clients speaking its length-prefixed
// requests.
#include "exampleprocess.h"

#include <QtCore/QtEndian>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QtTest>

#include <memory>
#include <utility>
#include <vector>

// Each test talks to its own server process in frames: a four-byte big-endian length, then that
// many bytes of body. The helpers build and cut these frames by hand, so the tests check the bytes
// on the wire.
class tst_ExampleKvStore : public QObject
{
    Q_OBJECT
private slots:
    void answersPipelinedRequestsInOrder();
    void keepsOneStoreForEveryClient();
    void dropsAClientAnnouncingTooLongARequest();

private:
    static QByteArray frame(const QByteArray &body)
    {
        // The length counts the body alone: "GET colour" gets the header 00 00 00 0a, and an empty
        // body gets four zero bytes. The size passed to QByteArray below is needed because the
        // header itself holds zeros.
        char header[4];
        qToBigEndian<quint32>(quint32(body.size()), header);
        return QByteArray(header, 4) + body;
    }
    // The next reply's body; "<timeout>" when none came.
    static QByteArray readFrame(QTcpSocket &client)
    {
        // The 10 seconds apply to each wait for more data, not to the whole reply.
        while (client.bytesAvailable() < 4)
            if (!client.waitForReadyRead(10000))
                return "<timeout>";
        char header[4];
        // Peeking leaves the header in the buffer, so the next loop can count header and body
        // together: for "OK" the size is 2 and it waits for 6 bytes. Nothing is consumed until the
        // whole frame is there.
        client.peek(header, 4);
        // 64 bits wide, so that adding 4 cannot wrap around.
        const qint64 size = qFromBigEndian<quint32>(header);
        while (client.bytesAvailable() < 4 + size)
            if (!client.waitForReadyRead(10000))
                return "<timeout>";
        client.read(4);
        return client.read(size);
    }
};

void tst_ExampleKvStore::answersPipelinedRequestsInOrder()
{
    ExampleProcess store(QStringLiteral(CORVANE_EXAMPLE_KVSTORE));
    QVERIFY2(store.start({ "--io-threads", "2" }), qPrintable(store.error()));
    QVERIFY2(store.firstLine().endsWith(" with 2 I/O threads"), qPrintable(store.firstLine()));

    // The order matters, as each step sees what the earlier ones stored. A key ends at the first
    // space and the value is all the rest, so "SET empty " stores an empty value while "SET
    // novalue" is an error and stores nothing. The first COUNT finds colour and empty, the second
    // empty and bin. The binary strings give their lengths, 8 + 3 and 6 + 3, because the
    // constructor would otherwise stop at the zero byte.
    const std::vector<std::pair<QByteArray, QByteArray>> script = {
        { "GET colour", "NOT FOUND" },
        { "SET colour blue", "OK" },
        { "GET colour", "VALUE blue" },
        { "SET colour dark blue", "OK" },
        { "GET colour", "VALUE dark blue" },
        { "SET empty ", "OK" },
        { "GET empty", "VALUE " },
        { "COUNT", "COUNT 2" },
        { "DEL colour", "OK" },
        { "DEL colour", "NOT FOUND" },
        { "SET novalue", "ERROR SET takes a key and a value" },
        { "", "ERROR unknown request" },
        { "FETCH colour", "ERROR unknown request" },
        { QByteArray("SET bin \0\1\2", 11), "OK" },
        { "GET bin", QByteArray("VALUE \0\1\2", 9) },
        { "COUNT", "COUNT 2" },
    };
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, store.port());
    QVERIFY(client.waitForConnected(5000));
    // Every request in one write, so that the framing must cut them apart.
    QByteArray requests;
    for (const auto &step : script)
        requests += frame(step.first);
    client.write(requests);
    // Replies carry nothing that names their request, so position alone pairs them: one missing or
    // swapped reply fails the comparison.
    for (const auto &step : script)
        QCOMPARE(readFrame(client), step.second);
}

void tst_ExampleKvStore::keepsOneStoreForEveryClient()
{
    ExampleProcess store(QStringLiteral(CORVANE_EXAMPLE_KVSTORE));
    QVERIFY2(store.start({ "--io-threads", "2" }), qPrintable(store.error()));
    const int clients = 8, keysEach = 200;
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (int c = 0; c < clients; ++c) {
        // Held by pointer because a QTcpSocket can be neither copied nor moved, which a growing
        // vector would require.
        sockets.push_back(std::make_unique<QTcpSocket>());
        sockets.back()->connectToHost(QHostAddress::LocalHost, store.port());
        QVERIFY(sockets.back()->waitForConnected(5000));
    }
    // All clients get their requests queued before any reply is read, so their work can overlap.
    // Client c stores c * 200 + k under "kc.k", which makes every key and value unique.
    for (int c = 0; c < clients; ++c) {
        QByteArray requests;
        for (int k = 0; k < keysEach; ++k)
            requests += frame("SET k" + QByteArray::number(c) + '.' + QByteArray::number(k) + " v"
                              + QByteArray::number(c * keysEach + k));
        sockets[c]->write(requests);
    }
    // Reading all 1600 replies first is what makes the count below reliable: until a client's OK
    // has come, its SET may still be under way on another connection.
    for (int c = 0; c < clients; ++c)
        for (int k = 0; k < keysEach; ++k)
            QCOMPARE(readFrame(*sockets[c]), QByteArray("OK"));
    // What one client stored, another reads.
    QTcpSocket &last = *sockets.back();
    // The last client is number 7, so both keys were stored by others: k0.7 holds 0 * 200 + 7 = 7
    // and k3.199 holds 3 * 200 + 199 = 799.
    last.write(frame("COUNT") + frame("GET k0.7") + frame("GET k3.199"));
    QCOMPARE(readFrame(last), "COUNT " + QByteArray::number(clients * keysEach));
    QCOMPARE(readFrame(last), QByteArray("VALUE v7"));
    QCOMPARE(readFrame(last), "VALUE v" + QByteArray::number(3 * keysEach + 199));
}

void tst_ExampleKvStore::dropsAClientAnnouncingTooLongARequest()
{
    ExampleProcess store(QStringLiteral(CORVANE_EXAMPLE_KVSTORE));
    QVERIFY2(store.start({ "--io-threads", "1" }), qPrintable(store.error()));
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, store.port());
    QVERIFY(client.waitForConnected(5000));
    // Kept now, since the port is gone from the socket once the server drops it.
    const QByteArray key = "127.0.0.1-" + QByteArray::number(client.localPort());
    client.write(frame("SET a 1"));
    // The reply shows that the connection was being served normally before the oversized header.
    QCOMPARE(readFrame(client), QByteArray("OK"));
    // A header announcing 100,000 bytes, over the 64 KiB a request may have: the drop comes
    // before any of the body.
    client.write(QByteArray::fromHex("000186a0"));
    // Each try waits briefly for socket activity, then looks at the state, until the server's
    // close has been seen.
    QTRY_COMPARE_WITH_TIMEOUT((client.waitForReadyRead(50), client.state()),
                              QAbstractSocket::UnconnectedState, 10000);
    // The server's error output is polled as well, as it may lag behind the close.
    QTRY_VERIFY_WITH_TIMEOUT(
            (store.standardError().contains("Dropped a client over the message size limit:  \""
                                            + key + '"')),
            10000);
}

QTEST_GUILESS_MAIN(tst_ExampleKvStore)
#include "tst_examplekvstore.moc"
