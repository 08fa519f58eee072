// Message framing end to end: real loopback clients whose bytes the host receives as whole
// messages (both RecvDatas signals and the regFunc callback), the drops a broken framing
// causes, sendMessage framed for each receiver, and pausing a client's receiving.

#include "corvane.h"
#include "testcertificates.h"
#include "iomode.h"
#include "testsupport.h"

#include <QtCore/QEventLoop>
#include <QtCore/QHash>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtNetwork/QSslSocket>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QtTest>

#include <atomic>
#include <limits>
#include <memory>
#include <utility>
#include <sys/socket.h>

namespace {

const QString kDisconnect = QStringLiteral("Disconnect");

// The two-argument arg() fills both places in one pass, so a percent sign inside the text is not
// taken for a placeholder. The literal keeps its own trailing space, and the format adds one more
// before the quote: "Error: " with x becomes Error:, two spaces, then "x" in quotes. Expected
// lines are compared exactly, so both spaces matter.
QString warningLine(const char *literal, const QString &text)
{
    return QStringLiteral("%1 \"%2\"").arg(QLatin1String(literal), text);
}

// A length field of the given size holding the value.
QByteArray field(quint64 value, int size, bool bigEndian = true)
{
    // The array starts as zero bytes, so a small value in a wide field is padded on its high side
    // without further work.
    QByteArray bytes(size, '\0');
    // Byte i of the value, counted from the lowest, goes to the end of the array for big-endian
    // and to the front for little-endian. For 300, which is 0x012C, a size of 2 gives 01 2C
    // big-endian and 2C 01 little-endian. Bits above the field's size are dropped silently, so the
    // value must fit.
    for (int i = 0; i < size; ++i)
        bytes[bigEndian ? size - 1 - i : i] = char((value >> (8 * i)) & 0xff);
    return bytes;
}

// What the regFunc callback was called with, for the host alive now.
QByteArrayList callbackMessages;
// regFunc() gets this as a plain function pointer, which cannot carry a fixture with it, so the
// messages go into a list shared by the whole file. Two FramingHost objects alive together would
// mix their messages there.
void recordCallback(QByteArray message)
{
    callbackMessages << message;
}

// The shared host fixture with the callback registered, every SignalWarning, every
// clientDisconnected(), and one trace of warnings, client maps and keyed messages in the
// order the host saw them.
struct FramingHost : Host
{
    QStringList warnings;
    QList<QPair<QString, QString>> gone;
    // Warnings, client maps and keyed messages go into one list because separate lists could not
    // show whether a warning came before the drop it explains, or a message before the
    // "Disconnect".
    QStringList order;
    quint16 port = 0;

    FramingHost()
    {
        // The list outlives the previous test's host, so it is emptied before this one can add to
        // it.
        callbackMessages.clear();
        object->regFunc(&recordCallback);
        QObject::connect(object, &ICorvane::SignalWarning, object, [this](const QString &line) {
            warnings << line;
            order << QStringLiteral("warning: ") + line;
        });
        // Maps of another type are left out, so the expected order in a test holds nothing but
        // what happened to clients.
        QObject::connect(object, &ICorvane::SignalConnect, object, [this](const QVariantMap &map) {
            if (map.value(QStringLiteral("type")) == QLatin1String("client"))
                order << QStringLiteral("map: %1 %2")
                                 .arg(map.value(QStringLiteral("client_state")).toString(),
                                      keyOf(map));
        });
        // Only the keyed overload is traced. Recording the other RecvDatas or the callback here as
        // well would list the same message more than once; deliveredMismatch() compares those
        // channels instead.
        QObject::connect(object, qOverload<QString, QByteArray>(&ICorvane::RecvDatas), object,
                         [this](const QString &key, const QByteArray &message) {
                             order << QStringLiteral("message: %1 %2")
                                              .arg(key, QString::fromLatin1(message));
                         });
        // The reason comes with this signal, which is why it is collected apart from the
        // "Disconnect" map that goes into the order list.
        QObject::connect(corvane(), &Corvane::clientDisconnected, object,
                         [this](const QString &key, const QString &reason) {
                             gone << qMakePair(key, reason);
                         });
    }
    // Its reports during the deletion still find this fixture's members.
    ~FramingHost() { CorvaneDelete(std::exchange(object, nullptr)); }
    // The connected lambdas hold this object's address and the destructor deletes the host, so a
    // copy would delete the same host twice while the slots went on filling the first fixture.
    FramingHost(const FramingHost &) = delete;
    FramingHost &operator=(const FramingHost &) = delete;

    // Hides the base's open() to keep the port for connect(), with 0 meaning that it failed. A
    // test must call this before connect(). Settings meant for the first client go in before that
    // client connects.
    bool open()
    {
        port = Host::open();
        return port != 0;
    }
    // Connects the client; its key, empty when no "connect" map came.
    QString connect(QTcpSocket &client) { return keyOf(connectClient(client, port)); }
    bool setFraming(const QVariantMap &settings) { return corvane()->setFraming(settings); }

    // Picks one client's messages out of the emissions of all clients, in the order they came.
    // This is what a test with several senders has to compare, since the unkeyed list mixes them.
    QByteArrayList messagesFrom(const QString &key) const
    {
        QByteArrayList out;
        for (const Emission &e : emissions)
            if (e.key == key)
                out << e.block;
        return out;
    }
    // Waiting runs the event loop, which the host needs to deliver anything. It stops as soon as
    // the count is reached, so extra messages are not noticed here; the comparison that follows
    // has to catch them.
    bool waitForMessages(const QString &key, int count, int timeoutMs = 10000) const
    {
        return QTest::qWaitFor([&] { return messagesFrom(key).size() >= count; }, timeoutMs);
    }
    // Counts departures of all clients together, not of one key. Asking for 1 is enough in tests
    // with a single client.
    bool waitForGone(int count = 1, int timeoutMs = 10000) const
    {
        return QTest::qWaitFor([&] { return gone.size() >= count; }, timeoutMs);
    }
    // Empty when every channel carried exactly these messages, in order.
    QString deliveredMismatch(const QString &key, const QByteArrayList &expected) const
    {
        // Shown as hex because the messages may hold zero bytes, line ends or length fields that
        // would not be readable in a failure report. "ab" appears as "6162".
        const auto text = [](const QByteArrayList &list) {
            QStringList quoted;
            for (const QByteArray &m : list)
                quoted << QStringLiteral("\"%1\"").arg(QString::fromLatin1(m.toHex()));
            return quoted.join(QLatin1Char(','));
        };
        // The unkeyed signal and the callback do not tell who sent a message, so these two
        // comparisons cover the messages of all clients. The function therefore only fits tests in
        // which a single client sends. The third comparison is limited to the key.
        if (blocks != expected)
            return QStringLiteral("RecvDatas(QByteArray) carried (%1), expected (%2)")
                    .arg(text(blocks), text(expected));
        if (callbackMessages != expected)
            return QStringLiteral("the callback had (%1)").arg(text(callbackMessages));
        if (messagesFrom(key) != expected)
            return QStringLiteral("RecvDatas(QString, QByteArray) carried (%1)")
                    .arg(text(messagesFrom(key)));
        return pairingMismatch();
    }
};

// Writes each chunk and waits until the server has read it, so that each is a read of its
// own there. A client that the server drops on the way ends the waiting.
bool writeInReads(Corvane *server, const QString &key, QTcpSocket &client,
                  const QByteArrayList &chunks)
{
    for (const QByteArray &chunk : chunks) {
        // Taken before the write, since afterwards the server might already have counted some of
        // the chunk and the target below would be too high to reach.
        const qint64 before =
                server->clientInfo(key).value(QStringLiteral("bytes_received")).toLongLong();
        client.write(chunk);
        client.flush();
        // flush() hands over what the kernel accepts at once. The blocking wait is only needed
        // when something is left, and a client that cannot get rid of it within 5 seconds makes
        // the helper fail.
        if (client.bytesToWrite() > 0 && !client.waitForBytesWritten(5000))
            return false;
        // The next chunk may go out once the counter has grown by this one's size. The counter is
        // about bytes read, not messages delivered, so callers still have to wait for the messages
        // themselves. An empty map means the key is gone, which ends the wait as a success because
        // some tests expect the drop.
        if (!QTest::qWaitFor(
                    [&] {
                        const QVariantMap info = server->clientInfo(key);
                        return info.isEmpty()
                                || info.value(QStringLiteral("bytes_received")).toLongLong()
                                >= before + chunk.size();
                    },
                    10000))
            return false;
    }
    return true;
}

QVariantMap linesFraming()
{
    return { { QStringLiteral("mode"), QStringLiteral("lines") } };
}

// The mode is inserted last, so it wins even if the caller's map has one. The other keys pass
// through unchecked, which lets the tests hand in values that setFraming() must refuse.
QVariantMap lengthFraming(const QVariantMap &more = {})
{
    QVariantMap settings = more;
    settings.insert(QStringLiteral("mode"), QStringLiteral("length"));
    return settings;
}

} // namespace

class tst_Framing : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();

    // Settings
    void refusedSettingsChangeNothing_data();
    // Qt Test runs this slot once for each row its _data slot adds, and each run builds a new
    // host. The two are matched by name, so renaming one without the other would leave the test
    // without its rows.
    void refusedSettingsChangeNothing();
    void framingShowsEveryKey_data();
    void framingShowsEveryKey();
    void aClientKeepsItsFraming();

    // Receiving
    void wholeMessagesInOrder_data();
    void wholeMessagesInOrder();
    void brokenFramingDropsTheClient_data();
    void brokenFramingDropsTheClient();
    void incompleteMessageAtClose_data();
    void incompleteMessageAtClose();
    void messageBeforeTheCloseIsDelivered_data();
    void messageBeforeTheCloseIsDelivered();
    void sentAndClosedAtOnceIsDelivered_data();
    void sentAndClosedAtOnceIsDelivered();
    void receiverStopsTheRest_data();
    void receiverStopsTheRest();
    void nestedEventLoopGetsTheNextMessageAfter();
    void linesOverTls();
    void proxyHeaderIsNoMessage_data();
    void proxyHeaderIsNoMessage();
    void messagesReceivedCounts();

    // Sending
    void sendMessageFramesForTheClient_data();
    void sendMessageFramesForTheClient();
    void refusedMessageWritesNothing_data();
    void refusedMessageWritesNothing();
    void sendMessageToAnUnknownKey();
    void broadcastFramesForEachClient();
    void sendMessageFromAnotherThread();

    // Pausing
    void pausedClientIsHeldBack();
    void pausedClientIsNeverIdle();
    void pausedClientLeaving_data();
    void pausedClientLeaving();
    void pauseUnknownKey();

private:
    TestCertificates m_certificates;
    // Stays false when there is no openssl command, when Qt has no TLS support, or when making the
    // certificates fails. linesOverTls() then skips itself.
    bool m_haveCertificates = false;
};

void tst_Framing::initTestCase()
{
    // Without the openssl command only the TLS case is skipped.
    if (!TestCertificates::opensslProgram().isEmpty() && QSslSocket::supportsSsl())
        m_haveCertificates = m_certificates.make();
}

// Each row breaks one rule and names the exact error text. Limits are probed just outside the
// range: 17 bytes against 16, 1073741825 against 1073741824, 65537 against 65536. Types are strict
// too, so 100.0 is refused as a size although its value is whole.
void tst_Framing::refusedSettingsChangeNothing_data()
{
    QTest::addColumn<QVariantMap>("settings");
    QTest::addColumn<QString>("error");
    const QString mode = QStringLiteral("mode");
    QTest::newRow("unknown key") << QVariantMap{ { mode, "lines" }, { "separator", "\n" } }
                                 << R"(unknown key 'separator')";
    QTest::newRow("mode not a string")
            << QVariantMap{ { mode, 1 } } << R"('mode' must be a string)";
    QTest::newRow("unknown mode") << QVariantMap{ { mode, "json" } }
                                  << R"('mode' must be 'bytes', 'lines', 'delimiter' or 'length')";
    QTest::newRow("delimiter missing")
            << QVariantMap{ { mode, "delimiter" } } << R"(mode 'delimiter' needs a 'delimiter')";
    QTest::newRow("delimiter empty") << QVariantMap{ { mode, "delimiter" }, { "delimiter", "" } }
                                     << R"('delimiter' must be 1 to 16 bytes)";
    QTest::newRow("delimiter of 17 bytes")
            << QVariantMap{ { mode, "delimiter" }, { "delimiter", QByteArray(17, '|') } }
            << R"('delimiter' must be 1 to 16 bytes)";
    QTest::newRow("delimiter an integer")
            << QVariantMap{ { mode, "delimiter" }, { "delimiter", 10 } }
            << R"('delimiter' must be a byte array or a string)";
    QTest::newRow("max_message_size 0")
            << QVariantMap{ { mode, "lines" }, { "max_message_size", 0 } }
            << R"('max_message_size' must be 1 to 1073741824)";
    QTest::newRow("max_message_size above 1 GiB")
            << QVariantMap{ { mode, "lines" }, { "max_message_size", qint64(1073741825) } }
            << R"('max_message_size' must be 1 to 1073741824)";
    QTest::newRow("max_message_size a double")
            << QVariantMap{ { mode, "lines" }, { "max_message_size", 100.0 } }
            << R"('max_message_size' must be an integer)";
    QTest::newRow("length_size 3")
            << lengthFraming({ { "length_size", 3 } }) << R"('length_size' must be 1, 2, 4 or 8)";
    QTest::newRow("length_offset 65537") << lengthFraming({ { "length_offset", 65537 } })
                                         << R"('length_offset' must be 0 to 65536)";
    // 1 shifted left by 63 is 9223372036854775808, one more than a signed 64-bit integer holds. A
    // plain conversion would turn it into the lowest negative value, which is inside the permitted
    // range, so the check has to look at the unsigned value.
    QTest::newRow("length_adjustment above INT64_MAX")
            << lengthFraming({ { "length_adjustment", quint64(1) << 63 } })
            << R"('length_adjustment' must be -9223372036854775808 to 9223372036854775807)";
    QTest::newRow("big_endian an integer")
            << lengthFraming({ { "big_endian", 1 } }) << R"('big_endian' must be a bool)";
    // A key that belongs to another mode is refused rather than ignored when its value differs
    // from what framing() shows by default: here 2 where the default is 4.
    QTest::newRow("key of another mode") << QVariantMap{ { mode, "lines" }, { "length_size", 2 } }
                                         << R"('length_size' does not apply to mode 'lines')";
    QTest::newRow("max_message_size in mode bytes")
            << QVariantMap{ { "max_message_size", 100 } }
            << R"('max_message_size' does not apply to mode 'bytes')";
}

void tst_Framing::refusedSettingsChangeNothing()
{
    QFETCH(QVariantMap, settings);
    QFETCH(QString, error);
    FramingHost host;
    QVERIFY(host.open());
    // A framing that differs from the default is put in force first. With the default, a refusal
    // that wrongly reset the settings would look the same as one that left them alone.
    QVERIFY(host.setFraming({ { "mode", "lines" }, { "max_message_size", 100 } }));
    const QVariantMap before = host.corvane()->framing();

    QVERIFY(!host.setFraming(settings));
    // The refusal is expected exactly once in the fixture's trace and once as a SignalWarning,
    // with the same wording in both.
    const QString line = warningLine("Could not use the framing. Error: ", error);
    QCOMPARE(host.trace.lines(QStringLiteral("warning")), QStringList{ line });
    QCOMPARE(host.warnings, QStringList{ line });
    QCOMPARE(host.corvane()->framing(), before);
    // A client that connects now still gets the framing in force before.
    QTcpSocket client;
    const QString key = host.connect(client);
    QVERIFY(!key.isEmpty());
    // The bytes tell the framings apart: lines delivers "x" and keeps "y" back as unfinished,
    // while bytes would deliver "x\ny" whole.
    QVERIFY(writeInReads(host.corvane(), key, client, { "x\ny" }));
    QTRY_COMPARE_WITH_TIMEOUT(host.deliveredMismatch(key, { "x" }), QString(), 10000);
}

void tst_Framing::framingShowsEveryKey_data()
{
    QTest::addColumn<bool>("set");
    QTest::addColumn<QVariantMap>("settings");
    QTest::addColumn<QByteArray>("delimiter");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<qint64>("maxSize");
    QTest::addColumn<int>("lengthSize");
    QTest::addColumn<qint64>("offset");
    QTest::addColumn<qint64>("adjustment");
    QTest::addColumn<bool>("bigEndian");
    QTest::addColumn<bool>("keepHeader");
    // A host that was never configured and one given an empty map must show the same values: mode
    // bytes, a limit of 1048576, a 4-byte big-endian length field, no offset, no adjustment and no
    // kept header.
    QTest::newRow("never set") << false << QVariantMap() << QByteArray() << "bytes"
                               << qint64(1048576) << 4 << qint64(0) << qint64(0) << true << false;
    QTest::newRow("empty map is bytes")
            << true << QVariantMap() << QByteArray() << "bytes" << qint64(1048576) << 4 << qint64(0)
            << qint64(0) << true << false;
    QTest::newRow("lines") << true << linesFraming() << QByteArray("\n") << "lines"
                           << qint64(1048576) << 4 << qint64(0) << qint64(0) << true << false;
    QTest::newRow("delimiter given as a string")
            << true
            << QVariantMap{ { "mode", "delimiter" },
                            { "delimiter", QStringLiteral("\r\n") },
                            { "max_message_size", 64 } }
            << QByteArray("\r\n") << "delimiter" << qint64(64) << 4 << qint64(0) << qint64(0)
            << true << false;
    // The numbers go in with mixed integer types and must come out with the column's types: the
    // limit enters as an unsigned 64-bit 500 and is expected as a signed one. No value here equals
    // its default, so a key that was ignored would show.
    QTest::newRow("length, every key") << true
                                       << lengthFraming({ { "length_size", 2 },
                                                          { "length_offset", 3 },
                                                          { "length_adjustment", qint64(-2) },
                                                          { "big_endian", false },
                                                          { "keep_header", true },
                                                          { "max_message_size", quint64(500) } })
                                       << QByteArray() << "length" << qint64(500) << 2 << qint64(3)
                                       << qint64(-2) << false << true;
}

void tst_Framing::framingShowsEveryKey()
{
    QFETCH(bool, set);
    QFETCH(QVariantMap, settings);
    QFETCH(QByteArray, delimiter);
    QFETCH(QString, mode);
    QFETCH(qint64, maxSize);
    QFETCH(int, lengthSize);
    QFETCH(qint64, offset);
    QFETCH(qint64, adjustment);
    QFETCH(bool, bigEndian);
    QFETCH(bool, keepHeader);
    FramingHost host;
    if (set)
        QVERIFY(host.setFraming(settings));
    // Read through the property system, while the comparison further down uses the getter, so both
    // ways of reading are covered.
    const QVariantMap shown = host.object->property("framing").toMap();
    QCOMPARE(mapMismatch(shown,
                         { { "big_endian", bigEndian },
                           { "delimiter", delimiter },
                           { "keep_header", keepHeader },
                           { "length_adjustment", adjustment },
                           { "length_offset", offset },
                           { "length_size", lengthSize },
                           { "max_message_size", maxSize },
                           { "mode", mode } }),
             QString());
    // What it shows is taken back as it is.
    QVERIFY(host.setFraming(shown));
    QCOMPARE(host.corvane()->framing(), shown);
    QVERIFY(host.warnings.isEmpty());
}

void tst_Framing::aClientKeepsItsFraming()
{
    FramingHost host;
    QVERIFY(host.open());
    QTcpSocket a, b;
    const QString keyA = host.connect(a);
    QVERIFY(!keyA.isEmpty());
    // The change falls between the two connects. The first client joined under the default bytes
    // mode and has to keep it; the second joins under lines.
    QVERIFY(host.setFraming(linesFraming()));
    const QString keyB = host.connect(b);
    QVERIFY(!keyB.isEmpty());

    QVERIFY(writeInReads(host.corvane(), keyA, a, { "x\ny\n" }));
    QTRY_COMPARE_WITH_TIMEOUT(host.messagesFrom(keyA), QByteArrayList{ "x\ny\n" }, 10000);
    QVERIFY(writeInReads(host.corvane(), keyB, b, { "x\ny\n" }));
    // The same four bytes that were one message for the first client are two for this one. The
    // parentheses around the braces are needed because the macro would otherwise split its
    // arguments at the comma.
    QTRY_COMPARE_WITH_TIMEOUT(host.messagesFrom(keyB), QByteArrayList({ "x", "y" }), 10000);

    // Sending follows each one's framing too.
    QVERIFY(host.corvane()->sendMessage(keyA, "m"));
    QVERIFY(host.corvane()->sendMessage(keyB, "m"));
    QCOMPARE(receiveAtLeast(a, 1), QByteArray("m"));
    QCOMPARE(receiveAtLeast(b, 2), QByteArray("m\n"));
}

// A chunk is what the server gets in one read, so where the chunks are cut is the point of many
// rows: the cut falls inside a line, a CRLF, a delimiter, a length field or a body, and the
// messages must come out the same.
void tst_Framing::wholeMessagesInOrder_data()
{
    QTest::addColumn<QVariantMap>("settings");
    QTest::addColumn<QByteArrayList>("chunks");
    QTest::addColumn<QByteArrayList>("messages");

    QTest::newRow("bytes: each read as it came")
            << QVariantMap() << QByteArrayList{ "ab\n", "c" } << QByteArrayList{ "ab\n", "c" };
    QTest::newRow("lines split across writes")
            << linesFraming() << QByteArrayList{ "hel", "lo\nwor", "ld\n" }
            << QByteArrayList{ "hello", "world" };
    // When the first read ends, the CR after "b" may be content or half of a line end. Only the LF
    // in the next read settles it, and the message is then "b" without the CR.
    QTest::newRow("lines: CRLF, its CR and LF in two reads")
            << linesFraming() << QByteArrayList{ "a\r\nb\r", "\n" } << QByteArrayList{ "a", "b" };
    QTest::newRow("lines: a CR inside stays")
            << linesFraming() << QByteArrayList{ "a\rb\n" } << QByteArrayList{ "a\rb" };
    // The first chunk has two bare newlines before "x", which makes two empty messages, and the
    // CRLF alone makes another. Dropping empty lines would give one message instead of four.
    QTest::newRow("lines: empty lines are empty messages")
            << linesFraming() << QByteArrayList{ "\n\nx\n", "\r\n" }
            << QByteArrayList{ "", "", "x", "" };
    // All these lines travel in a single chunk, so many messages have to be cut from the buffered
    // bytes without losing one or changing their order.
    QByteArray many;
    QByteArrayList manyLines;
    for (int i = 0; i < 20000; ++i) {
        manyLines << "line " + QByteArray::number(i);
        many += manyLines.last() + '\n';
    }
    QTest::newRow("lines: 200 in one write")
            << linesFraming() << QByteArrayList{ many } << manyLines;
    // The limit counts content only. "12345" fills it exactly both times, and the CR LF that ends
    // the second line adds nothing to its size.
    QTest::newRow("lines: exactly max_message_size")
            << QVariantMap{ { "mode", "lines" }, { "max_message_size", 5 } }
            << QByteArrayList{ "12345\n123", "45\r\n" } << QByteArrayList{ "12345", "12345" };
    const QVariantMap end{ { "mode", "delimiter" }, { "delimiter", QByteArray("<END>") } };
    QTest::newRow("delimiter split across writes")
            << end << QByteArrayList{ "one<E", "ND>two<", "END", ">" }
            << QByteArrayList{ "one", "two" };
    // "<EN" looks like the start of the delimiter until the next "<" disproves it. The search has
    // to go on from that "<", so the first message is "a<EN". The second <END> follows directly
    // and closes an empty message.
    QTest::newRow("delimiter: a false start before it")
            << end << QByteArrayList{ "a<EN<END><END>" } << QByteArrayList{ "a<EN", "" };
    QTest::newRow("delimiter: CRLF given as a string")
            << QVariantMap{ { "mode", "delimiter" }, { "delimiter", QStringLiteral("\r\n") } }
            << QByteArrayList{ "a\nb\r", "\nc\r\n" } << QByteArrayList{ "a\nb", "c" };

    // The first chunk announces 5 bytes but brings 3. The second brings the other 2, a whole frame
    // of length 0, and half of the next length field, which the third completes. The parser must
    // keep its place inside both the header and the body.
    QTest::newRow("length: 4-byte big-endian by default")
            << lengthFraming()
            << QByteArrayList{ field(5, 4) + "hel", "lo" + field(0, 4) + field(3, 4).left(2),
                               field(3, 4).mid(2) + "abc" }
            << QByteArrayList{ "hello", "", "abc" };
    const QByteArray header = field(3, 4);
    QTest::newRow("length: the header a byte per read")
            << lengthFraming() << QByteArrayList{ header.mid(0, 1),
                                                  header.mid(1, 1),
                                                  header.mid(2, 1),
                                                  header.mid(3, 1),
                                                  "a",
                                                  "bc" }
            << QByteArrayList{ "abc" };
    // The literal is in two pieces because a hex escape takes as many hex digits as follow:
    // "\x03abc" in one piece would read a, b and c as part of the number. After \x01 the z is no
    // hex digit, so no split is needed there.
    QTest::newRow("length: 1 byte") << lengthFraming({ { "length_size", 1 } })
                                    << QByteArrayList{ "\x03"
                                                       "abc\x01z" }
                                    << QByteArrayList{ "abc", "z" };
    const QByteArray body = patternBytes(300);
    // 300 needs two bytes, 01 2C, so reading them in the wrong order gives a different length and
    // the row fails. A 1-byte field could not hold it and has a row of its own. The body is cut
    // after 100 bytes to cover a message over two reads.
    for (const int size : { 2, 4, 8 }) {
        for (const bool big : { true, false }) {
            QTest::addRow("length: %d bytes, %s", size, big ? "big-endian" : "little-endian")
                    << lengthFraming({ { "length_size", size }, { "big_endian", big } })
                    << QByteArrayList{ field(300, size, big) + body.left(100), body.mid(100),
                                       field(1, size, big) + "z" }
                    << QByteArrayList{ body, "z" };
        }
    }
    // Two bytes are skipped before the length field, making the header 6 bytes long. "ID" and "JK"
    // disappear with it, and the second frame has length 0 and gives an empty message.
    QTest::newRow("length: offset") << lengthFraming({ { "length_offset", 2 } })
                                    << QByteArrayList{ "ID" + field(3, 4) + "abcJK", field(0, 4) }
                                    << QByteArrayList{ "abc", "" };
    QTest::newRow("length: offset, keep_header")
            << lengthFraming({ { "length_offset", 2 }, { "keep_header", true } })
            << QByteArrayList{ "ID" + field(3, 4) + "abc" }
            << QByteArrayList{ "ID" + field(3, 4) + "abc" };
    QTest::newRow("length: keep_header")
            << lengthFraming({ { "keep_header", true } }) << QByteArrayList{ field(2, 4) + "ok" }
            << QByteArrayList{ field(2, 4) + "ok" };
    // The body size is the field plus the adjustment: 1 + 2 = 3, so "abc" is one message. Taking
    // the field alone would cut it after "a".
    QTest::newRow("length: positive adjustment")
            << lengthFraming({ { "length_adjustment", 2 } })
            << QByteArrayList{ field(1, 4) + "ab", "c" } << QByteArrayList{ "abc" };
    // The sender counts its own 4-byte field, and the adjustment takes that off again: 7 - 4 = 3
    // for "abc", then 4 - 4 = 0 for an empty message. Zero is still valid; only a result below it
    // is a fault.
    QTest::newRow("length: negative adjustment, a field that counts itself")
            << lengthFraming({ { "length_adjustment", -4 } })
            << QByteArrayList{ field(7, 4) + "abc" + field(4, 4) } << QByteArrayList{ "abc", "" };
    QTest::newRow("length: body exactly max_message_size")
            << lengthFraming({ { "max_message_size", 3 } }) << QByteArrayList{ field(3, 4) + "abc" }
            << QByteArrayList{ "abc" };
}

void tst_Framing::wholeMessagesInOrder()
{
    QFETCH(QVariantMap, settings);
    QFETCH(QByteArrayList, chunks);
    QFETCH(QByteArrayList, messages);
    FramingHost host;
    // Set before the client connects, because a client keeps the framing it found at that moment.
    QVERIFY(host.setFraming(settings));
    QVERIFY(host.open());
    QTcpSocket client;
    const QString key = host.connect(client);
    QVERIFY(!key.isEmpty());
    QVERIFY(writeInReads(host.corvane(), key, client, chunks));
    // An empty settings map stands for bytes mode, the only one without message borders to
    // preserve.
    if (settings.isEmpty() && usesIoThreads()) {
        // With I/O threads, blocks the host has not taken yet are joined (a read counts in
        // bytes_received before the host has it): without a framing the bytes and their
        // order are what holds.
        QTRY_COMPARE_WITH_TIMEOUT(host.messagesFrom(key).join(), messages.join(), 10000);
    } else {
        QVERIFY(host.waitForMessages(key, messages.size()));
        QCOMPARE(host.deliveredMismatch(key, messages), QString());
    }
    QVERIFY(host.warnings.isEmpty());
    QCOMPARE(host.corvane()->clientCount(), 1);
}

void tst_Framing::brokenFramingDropsTheClient_data()
{
    QTest::addColumn<QVariantMap>("settings");
    QTest::addColumn<QByteArrayList>("chunks");
    QTest::addColumn<QByteArrayList>("delivered");
    QTest::addColumn<bool>("tooLarge");

    // A limit of 8 is tried from three sides: a line that already has 9 bytes without its newline,
    // one that reaches 9 only in a second read, and one whose ninth byte is a CR.
    const QVariantMap lines8{ { "mode", "lines" }, { "max_message_size", 8 } };
    QTest::newRow("line over the limit, no newline yet")
            << lines8 << QByteArrayList{ "ok\n123456789" } << QByteArrayList{ "ok" } << true;
    QTest::newRow("line over the limit across reads")
            << lines8 << QByteArrayList{ "1234", "56789" } << QByteArrayList() << true;
    // After "12345678\r" the line may still be 8 bytes ended by CRLF, so it is not over the limit
    // yet. The "x" shows that the CR was content, which brings the line above 8.
    QTest::newRow("line over the limit with its CR")
            << lines8 << QByteArrayList{ "12345678\r", "x" } << QByteArrayList() << true;
    // After "a||" the buffer holds "abcd|", 5 bytes against a limit of 4, but the last one may
    // begin the delimiter. Only the "x" proves that it belongs to the message, and then the client
    // is dropped.
    QTest::newRow("delimiter: over the limit once no tail can begin it") << QVariantMap{
        { "mode", "delimiter" }, { "delimiter", QByteArray("||") }, { "max_message_size", 4 }
    } << QByteArrayList{ "a||abcd|", "x" } << QByteArrayList{ "a" } << true;
    const QVariantMap length100 = lengthFraming({ { "max_message_size", 100 } });
    // Only the 4 bytes of the header are sent. The client has to go on the announced 101 alone,
    // with no wait for a body that would first have to be stored.
    QTest::newRow("length: the header alone announces too much")
            << length100 << QByteArrayList{ field(101, 4) } << QByteArrayList() << true;
    QTest::newRow("length: after a whole frame in the same read")
            << length100 << QByteArrayList{ field(2, 4) + "ok" + field(1000, 4) }
            << QByteArrayList{ "ok" } << true;
    QTest::newRow("length: keep_header, the body over the limit")
            << lengthFraming({ { "max_message_size", 100 }, { "keep_header", true } })
            << QByteArrayList{ field(101, 4) } << QByteArrayList() << true;
    QTest::newRow("length: an 8-byte field above INT64_MAX")
            << lengthFraming({ { "length_size", 8 } })
            << QByteArrayList{ field(quint64(1) << 63, 8) } << QByteArrayList() << false;
    // The first field gives 10 - 10 = 0, a valid empty message that is still delivered. The second
    // gives 4 - 10 = -6, which is no size at all and counts as a bad header, not as a message over
    // the limit.
    QTest::newRow("length: a negative body")
            << lengthFraming({ { "length_adjustment", -10 } })
            << QByteArrayList{ field(10, 4) + field(4, 4) } << QByteArrayList{ "" } << false;
    // The field holds the largest signed 64-bit value and the adjustment adds 1. The sum does not
    // fit, and it must be detected rather than wrap around to a negative or small size.
    QTest::newRow("length: the adjustment overflows")
            << lengthFraming({ { "length_size", 8 }, { "length_adjustment", 1 } })
            << QByteArrayList{ field(quint64(std::numeric_limits<qint64>::max()), 8) }
            << QByteArrayList() << false;
}

void tst_Framing::brokenFramingDropsTheClient()
{
    QFETCH(QVariantMap, settings);
    QFETCH(QByteArrayList, chunks);
    QFETCH(QByteArrayList, delivered);
    QFETCH(bool, tooLarge);
    FramingHost host;
    QVERIFY(host.setFraming(settings));
    QVERIFY(host.open());
    QTcpSocket client;
    const QString key = host.connect(client);
    QVERIFY(!key.isEmpty());
    // The server may drop the client during this call. The helper then finds the key gone and
    // stops waiting for that chunk.
    QVERIFY(writeInReads(host.corvane(), key, client, chunks));
    QVERIFY(host.waitForGone());

    const QString line = tooLarge
            ? warningLine("Dropped a client over the message size limit: ", key)
            : warningLine("Dropped a client with a bad message header: ", key);
    QCOMPARE(host.trace.lines(QStringLiteral("warning")), QStringList{ line });
    QCOMPARE(host.warnings, QStringList{ line });
    QCOMPARE(host.gone,
             (QList<QPair<QString, QString>>{
                     { key, tooLarge ? "message size limit" : "bad message header" } }));
    // The messages before the fault, then the warning, then the drop.
    QStringList expected;
    expected << QStringLiteral("map: connect ") + key;
    for (const QByteArray &message : delivered)
        expected << QStringLiteral("message: %1 %2").arg(key, QString::fromLatin1(message));
    expected << QStringLiteral("warning: ") + line << QStringLiteral("map: Disconnect ") + key;
    // The whole order is compared, so an extra event would fail the test as well as a misplaced
    // one. A message completed before the fault must not be lost because the same read also held
    // the fault.
    QCOMPARE(host.order, expected);
    QCOMPARE(host.deliveredMismatch(key, delivered), QString());
    // The drop is counted in the statistics, unlike the client that leaves by itself in
    // incompleteMessageAtClose(), where the count stays 0.
    QCOMPARE(host.corvane()->statistics().value(QStringLiteral("dropped")).toLongLong(), 1);
    // The comma expression lets the client's socket work for up to 20 ms on each try and then
    // yields its state, so the close is noticed. The inner parentheses keep the macro from taking
    // the comma as an argument separator.
    QTRY_COMPARE_WITH_TIMEOUT((client.waitForReadyRead(20), client.state()),
                              QAbstractSocket::UnconnectedState, 10000);
}

void tst_Framing::incompleteMessageAtClose_data()
{
    QTest::addColumn<QVariantMap>("settings");
    QTest::addColumn<QByteArrayList>("chunks");
    QTest::addColumn<QByteArrayList>("delivered");
    QTest::addColumn<int>("pending");

    // The pending column counts raw bytes of the unfinished message. "part" is 4; "part\r" is 5,
    // since the CR was never matched by an LF.
    QTest::newRow("lines: part of a line")
            << linesFraming() << QByteArrayList{ "done\npart" } << QByteArrayList{ "done" } << 4;
    QTest::newRow("lines: a part over two reads")
            << linesFraming() << QByteArrayList{ "pa", "rt\r" } << QByteArrayList() << 5;
    QTest::newRow("delimiter: ending in part of it")
            << QVariantMap{ { "mode", "delimiter" }, { "delimiter", QByteArray("<END>") } }
            << QByteArrayList{ "abc<EN" } << QByteArrayList() << 6;
    // The finished frame with "ok" is not counted. The 4 header bytes and "abc" are left, which
    // makes 7 although the header announced a body of 10.
    QTest::newRow("length: the header and part of the body")
            << lengthFraming() << QByteArrayList{ field(2, 4) + "ok" + field(10, 4), "abc" }
            << QByteArrayList{ "ok" } << 7;
    // The length is given explicitly because a QByteArray made from the bare literal would end at
    // the zero byte. Two offset bytes and one byte of the field make 3.
    QTest::newRow("length: part of the header after the offset")
            << lengthFraming({ { "length_offset", 2 } }) << QByteArrayList{ QByteArray("ID\0", 3) }
            << QByteArrayList() << 3;
}

void tst_Framing::incompleteMessageAtClose()
{
    QFETCH(QVariantMap, settings);
    QFETCH(QByteArrayList, chunks);
    QFETCH(QByteArrayList, delivered);
    QFETCH(int, pending);
    FramingHost host;
    QVERIFY(host.setFraming(settings));
    QVERIFY(host.open());
    QTcpSocket client;
    const QString key = host.connect(client);
    QVERIFY(!key.isEmpty());
    QVERIFY(writeInReads(host.corvane(), key, client, chunks));
    client.disconnectFromHost();
    QVERIFY(host.waitForGone());

    const QString line = warningLine("Discarded an incomplete message: ",
                                     QStringLiteral("%1: %2 bytes").arg(key).arg(pending));
    QCOMPARE(host.trace.lines(QStringLiteral("warning")), QStringList{ line });
    QCOMPARE(host.warnings, QStringList{ line });
    // The discard is reported before the "Disconnect" map, so a receiver can still connect the
    // warning with a client it knows. Only the last two entries are checked, as the messages
    // before them differ from row to row.
    QCOMPARE(host.order.mid(host.order.size() - 2),
             QStringList({ QStringLiteral("warning: ") + line,
                           QStringLiteral("map: Disconnect ") + key }));
    QCOMPARE(host.deliveredMismatch(key, delivered), QString());
    QCOMPARE(host.gone, (QList<QPair<QString, QString>>{ { key, "client closed" } }));
    QCOMPARE(host.corvane()->statistics().value(QStringLiteral("dropped")).toLongLong(), 0);
}

void tst_Framing::messageBeforeTheCloseIsDelivered_data()
{
    QTest::addColumn<bool>("halfClose");
    QTest::newRow("disconnectFromHost") << false;
    QTest::newRow("shutdown of the write side") << true;
}

void tst_Framing::messageBeforeTheCloseIsDelivered()
{
    QFETCH(bool, halfClose);
    FramingHost host;
    QVERIFY(host.setFraming(linesFraming()));
    QVERIFY(host.open());
    QTcpSocket client;
    const QString key = host.connect(client);
    QVERIFY(!key.isEmpty());
    // "first" is complete and "la" is already waiting in the server when the rest is sent, so the
    // last message has to be joined from an earlier read and the bytes that come just ahead of the
    // close.
    QVERIFY(writeInReads(host.corvane(), key, client, { "first\nla" }));
    client.write("st\n");
    // shutdown() works on the descriptor behind Qt's back, so the socket's own buffer has to be
    // flushed first or "st" would be left in it. disconnectFromHost() writes pending data before
    // it closes and needs no flush.
    if (halfClose) {
        client.flush();
        QVERIFY(::shutdown(int(client.socketDescriptor()), SHUT_WR) == 0);
    } else {
        client.disconnectFromHost();
    }
    QVERIFY(host.waitForGone());
    // With no wait between the last bytes and the close, a host that handled the close before
    // reading what was left would lose "last" or report it after the "Disconnect".
    QCOMPARE(host.order,
             QStringList({ "map: connect " + key, "message: " + key + " first",
                           "message: " + key + " last", "map: Disconnect " + key }));
    QCOMPARE(host.deliveredMismatch(key, { "first", "last" }), QString());
    QVERIFY(host.warnings.isEmpty());
}

void tst_Framing::sentAndClosedAtOnceIsDelivered_data()
{
    QTest::addColumn<bool>("proxied");
    QTest::addColumn<QVariantMap>("settings");
    // Empty: bytes, which come in blocks as they were read.
    QTest::addColumn<QByteArrayList>("messages");
    QTest::newRow("bytes") << false << QVariantMap() << QByteArrayList();
    QTest::newRow("lines") << false << linesFraming() << QByteArrayList{ "one", "two" };
    QTest::newRow("lines behind a PROXY header")
            << true << linesFraming() << QByteArrayList{ "one", "two" };
}

// A client that writes and closes before the host has even seen it connect: the bytes are
// still its own, and come between its "connect" and its "Disconnect".
void tst_Framing::sentAndClosedAtOnceIsDelivered()
{
    QFETCH(bool, proxied);
    QFETCH(QVariantMap, settings);
    QFETCH(QByteArrayList, messages);
    const QByteArray sent("one\ntwo\n");
    FramingHost host;
    QVERIFY(host.object->setProperty("proxyProtocol", proxied));
    QVERIFY(host.setFraming(settings));
    QVERIFY(host.open());
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, host.port);
    QVERIFY(client.waitForConnected(5000));
    // Behind a PROXY header the key is built from the source address and port that the header
    // names, not from the loopback connection. No "connect" map is awaited here, so the test has
    // to work the key out itself.
    const QString key = proxied ? QStringLiteral("192.0.2.1-56324")
                                : QStringLiteral("127.0.0.1-%1").arg(client.localPort());
    if (proxied)
        client.write("PROXY TCP4 192.0.2.1 198.51.100.2 56324 7000\r\n");
    client.write(sent);
    client.disconnectFromHost();
    QVERIFY(host.waitForGone());

    QVERIFY(host.order.size() >= 3);
    QCOMPARE(host.order.first(), "map: connect " + key);
    QCOMPARE(host.order.last(), "map: Disconnect " + key);
    // Between the first and the last entry there may be nothing but messages of this key. How many
    // there are is left open because bytes mode may deliver the eight bytes in one block or
    // several.
    for (const QString &entry : host.order.mid(1, host.order.size() - 2))
        QVERIFY2(entry.startsWith("message: " + key + " "), qPrintable(entry));
    if (messages.isEmpty()) {
        QCOMPARE(host.messagesFrom(key).join(), sent);
        QCOMPARE(host.pairingMismatch(), QString());
    } else {
        QCOMPARE(host.deliveredMismatch(key, messages), QString());
    }
    QCOMPARE(host.gone, (QList<QPair<QString, QString>>{ { key, "client closed" } }));
    QVERIFY(host.warnings.isEmpty());
}

// The four ways in which a receiver can end its own source of messages: closing the one client,
// closing the server, and deleting the host object by either route.
void tst_Framing::receiverStopsTheRest_data()
{
    QTest::addColumn<QString>("action");
    for (const char *action : { "closeClient", "CloseServer", "delete", "CorvaneDelete" })
        QTest::newRow(action) << QString::fromLatin1(action);
}

void tst_Framing::receiverStopsTheRest()
{
    QFETCH(QString, action);
    FramingHost host;
    QVERIFY(host.setFraming(linesFraming()));
    QVERIFY(host.open());
    QTcpSocket client;
    const QString key = host.connect(client);
    QVERIFY(!key.isEmpty());
    int disconnects = 0;
    QObject::connect(host.object, &ICorvane::SignalConnect, host.object,
                     [&](const QVariantMap &map) {
                         disconnects += map.value("client_state") == kDisconnect;
                     });
    // Runs inside the delivery of "a" while "b" and "c" have already been read. Whatever the
    // action, the host must look again at whether the client, the server and itself still exist
    // before it goes on to the next message.
    QObject::connect(host.object, qOverload<QByteArray>(&ICorvane::RecvDatas), host.object,
                     [&](const QByteArray &) {
                         if (action == QLatin1String("closeClient")) {
                             QVERIFY(host.corvane()->closeClient(key));
                         } else if (action == QLatin1String("CloseServer")) {
                             host.object->CloseServer();
                         } else {
                             // The fixture's pointer is cleared before the deletion, so that the
                             // fixture's destructor does not delete the object a second time.
                             ICorvane *object = std::exchange(host.object, nullptr);
                             if (action == QLatin1String("delete"))
                                 delete object;
                             else
                                 CorvaneDelete(object);
                         }
                     });
    // One read that completes three messages.
    client.write("a\nb\nc\n");
    QTRY_COMPARE_WITH_TIMEOUT((client.waitForReadyRead(20), client.state()),
                              QAbstractSocket::UnconnectedState, 10000);
    // Gives a wrongly queued "b" or "c" time to arrive before the checks.
    QTest::qWait(100);
    QCOMPARE(host.blocks, QByteArrayList{ "a" });
    // Whether the callback still got "a" depends on whether it is called before or after the
    // signal that ended things, so only the later messages are ruled out. The loop over the keyed
    // emissions leaves the same freedom: it accepts none, but nothing other than "a".
    QCOMPARE(callbackMessages.count("b") + callbackMessages.count("c"), 0);
    for (const Emission &e : qAsConst(host.emissions))
        QCOMPARE(e.block, QByteArray("a"));
    // Closing from inside a delivery must report the client's end exactly once, in the two
    // deleting cases as well.
    QCOMPARE(disconnects, 1);
}

void tst_Framing::nestedEventLoopGetsTheNextMessageAfter()
{
    FramingHost host;
    QVERIFY(host.setFraming(linesFraming()));
    QVERIFY(host.open());
    QTcpSocket a, b;
    const QString keyA = host.connect(a);
    const QString keyB = host.connect(b);
    QVERIFY(!keyA.isEmpty() && !keyB.isEmpty());

    // depth counts how many handlers of a client are running at this moment, and deepest keeps the
    // highest count seen. A highest count of 1 means that no message of a client was delivered
    // inside the handler of its previous one.
    QHash<QString, int> depth, deepest;
    QStringList seen, seenInLoop;
    QObject::connect(host.object, qOverload<QString, QByteArray>(&ICorvane::RecvDatas), host.object,
                     [&](const QString &key, const QByteArray &message) {
                         deepest[key] = qMax(deepest[key], ++depth[key]);
                         const QString tag =
                                 (key == keyA ? QStringLiteral("A ") : QStringLiteral("B "))
                                 + QString::fromLatin1(message);
                         seen << tag;
                         if (message == "a0") {
                             // While it runs, a sends two more and b one; b's comes at once.
                             a.write("a2\na3\n");
                             b.write("b0\n");
                             // The loop starts while "a0" is still being handled and "a1" is
                             // already waiting. Another client's message may come through here,
                             // but "a1" may not, or the receiver would see it before it has
                             // finished with "a0".
                             QEventLoop loop;
                             QTimer poll;
                             // After "b0" was seen the loop runs on for another 100 ms, which
                             // gives an early "a1" the chance to show up and fail the test. The
                             // 10-second timer ends the loop if "b0" does not come at all.
                             QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
                                 if (seen.contains(QStringLiteral("B b0")))
                                     QTimer::singleShot(100, &loop, &QEventLoop::quit);
                             });
                             poll.start(10);
                             QTimer::singleShot(10000, &loop, &QEventLoop::quit);
                             loop.exec();
                             // A copy is taken before the handler returns, since the list goes on
                             // growing with "a1", "a2" and "a3" afterwards.
                             seenInLoop = seen;
                         }
                         --depth[key];
                     });
    a.write("a0\na1\n");
    QVERIFY(host.waitForMessages(keyA, 4));
    QCOMPARE(seenInLoop, QStringList({ "A a0", "B b0" }));
    QCOMPARE(seen, QStringList({ "A a0", "B b0", "A a1", "A a2", "A a3" }));
    QCOMPARE(deepest.value(keyA), 1);
    QCOMPARE(deepest.value(keyB), 1);
    QCOMPARE(host.messagesFrom(keyA), QByteArrayList({ "a0", "a1", "a2", "a3" }));
    QCOMPARE(host.pairingMismatch(), QString());
}

void tst_Framing::linesOverTls()
{
    if (!m_haveCertificates)
        QSKIP("no openssl command or no OpenSSL to make and use test certificates");
    FramingHost host;
    // TLS, like the framing, is set up before the server opens. The framing then works on the
    // decrypted bytes, so the expected messages are the same as without TLS.
    QVERIFY(host.corvane()->useTls(m_certificates.path("server.pem"),
                                   m_certificates.path("server.key")));
    QVERIFY(host.setFraming(linesFraming()));
    QVERIFY(host.open());
    QSslSocket client;
    client.setSslConfiguration(m_certificates.clientConfiguration());
    client.connectToHostEncrypted(QStringLiteral("127.0.0.1"), host.port,
                                  QStringLiteral("localhost"));
    // Waits with the event loop running instead of blocking in the client's socket, because the
    // host may live on this same thread and has to do its half of the handshake meanwhile.
    QVERIFY(QTest::qWaitFor([&] { return client.isEncrypted(); }, 15000));
    QTRY_VERIFY_WITH_TIMEOUT(host.corvane()->clientCount() == 1, 10000);
    const QString key = host.corvane()->clientKeys().value(0);

    // The first message spans two writes and ends in CRLF, the second spans two writes and ends in
    // a bare LF. Neither the CR nor the cuts may show in what is delivered.
    QVERIFY(writeInReads(host.corvane(), key, client, { "hel", "lo\r\nwor", "ld\n" }));
    QVERIFY(host.waitForMessages(key, 2));
    QCOMPARE(host.deliveredMismatch(key, { "hello", "world" }), QString());
    QVERIFY(host.corvane()->sendMessage(key, "reply"));
    QCOMPARE(receiveAtLeast(client, 6), QByteArray("reply\n"));
    QVERIFY(host.warnings.isEmpty());
}

// In each row the header and the messages are sent in one write. Whatever follows the header in
// the same read has to be passed on to the framing, and the header itself must not be.
void tst_Framing::proxyHeaderIsNoMessage_data()
{
    QTest::addColumn<QVariantMap>("settings");
    QTest::addColumn<QByteArray>("after");
    QTest::newRow("lines") << linesFraming() << QByteArray("hello\nworld\n");
    // The header itself ends in CRLF.
    QTest::newRow("delimiter CRLF")
            << QVariantMap{ { "mode", "delimiter" }, { "delimiter", QByteArray("\r\n") } }
            << QByteArray("hello\r\nworld\r\n");
    QTest::newRow("length") << lengthFraming() << field(5, 4) + "hello" + field(5, 4) + "world";
}

void tst_Framing::proxyHeaderIsNoMessage()
{
    QFETCH(QVariantMap, settings);
    QFETCH(QByteArray, after);
    FramingHost host;
    QVERIFY(host.object->setProperty("proxyProtocol", true));
    QVERIFY(host.setFraming(settings));
    QVERIFY(host.open());
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, host.port);
    QVERIFY(client.waitForConnected(5000));
    client.write("PROXY TCP4 192.0.2.1 198.51.100.2 56324 7000\r\n" + after);
    const QString key = QStringLiteral("192.0.2.1-56324");
    QVERIFY(host.waitForMessages(key, 2));
    QCOMPARE(host.deliveredMismatch(key, { "hello", "world" }), QString());
    // The header is left out of the count as well as out of the deliveries, so two messages make
    // 2.
    QCOMPARE(host.corvane()->clientInfo(key).value("messages_received").toLongLong(), 2);
}

void tst_Framing::messagesReceivedCounts()
{
    FramingHost host;
    QVERIFY(host.setFraming(linesFraming()));
    QVERIFY(host.open());
    QTcpSocket client;
    const QString key = host.connect(client);
    QVERIFY(!key.isEmpty());
    const auto info = [&](const char *name) {
        return host.corvane()->clientInfo(key).value(QLatin1String(name));
    };
    // What a receiver sees counted: at least its own message, never one not sent yet.
    QList<qint64> countedAtDelivery;
    // Reads the counter during the delivery, not afterwards, which shows what a receiver would see
    // if it asked from inside its own handler.
    QObject::connect(host.object, qOverload<QString, QByteArray>(&ICorvane::RecvDatas), host.object,
                     [&](const QString &, const QByteArray &) {
                         countedAtDelivery << info("messages_received").toLongLong();
                     });
    QCOMPARE(info("messages_received"), QVariant(qint64(0)));
    // Two messages are complete, "a" and the empty line; "b" and "c" wait together without a
    // newline. The count therefore stays at 2 until the single newline completes "bc". Six bytes
    // have come by then, newlines included.
    QVERIFY(writeInReads(host.corvane(), key, client, { "a\n\nb", "c" }));
    QVERIFY(host.waitForMessages(key, 2));
    QCOMPARE(info("messages_received"), QVariant(qint64(2)));
    QVERIFY(writeInReads(host.corvane(), key, client, { "\n" }));
    QVERIFY(host.waitForMessages(key, 3));
    QCOMPARE(info("messages_received"), QVariant(qint64(3)));
    QCOMPARE(info("bytes_received").toLongLong(), 6);
    QCOMPARE(info("receiving"), QVariant(true));

    // Many in one read: an I/O thread may count ahead of the host, never behind it.
    const int total = 3 + 20000;
    const QByteArray many = QByteArray("m\n").repeated(total - 3);
    // An event loop that waits in the dispatcher takes each batch as soon as it is handed over.
    QEventLoop loop;
    // Connected after the lambda that records the counts. Slots run in the order of their
    // connection, so the list already has the current message when its size is checked here. With
    // the loop as context, the connection ends together with the loop.
    QObject::connect(host.object, qOverload<QString, QByteArray>(&ICorvane::RecvDatas), &loop, [&] {
        if (countedAtDelivery.size() == total)
            loop.quit();
    });
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    client.write(many);
    loop.exec();
    QCOMPARE(countedAtDelivery.size(), total);
    // Message i + 1 has to see at least i + 1. When reading happens on the host's own thread it
    // must be exactly that; with I/O threads the rest of the batch may have been counted already,
    // up to the total.
    for (int i = 0; i < countedAtDelivery.size(); ++i) {
        const qint64 counted = countedAtDelivery.at(i);
        const bool inRange =
                usesIoThreads() ? counted >= i + 1 && counted <= total : counted == i + 1;
        QVERIFY2(inRange, qPrintable(QStringLiteral("message %1 saw %2").arg(i + 1).arg(counted)));
    }
    QCOMPARE(info("messages_received"), QVariant(qint64(total)));
}

// The wire column is what the client must receive, and readBack is what the same framing makes of
// those bytes on the way in. The two differ except in bytes mode and with keep_header, where the
// header stays part of the message.
void tst_Framing::sendMessageFramesForTheClient_data()
{
    QTest::addColumn<QVariantMap>("settings");
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("wire");
    // What the client's own framing reads back from those bytes.
    QTest::addColumn<QByteArray>("readBack");

    QTest::newRow("bytes: as sendDatas")
            << QVariantMap() << QByteArray("raw\n") << QByteArray("raw\n") << QByteArray("raw\n");
    QTest::newRow("lines") << linesFraming() << QByteArray("hello") << QByteArray("hello\n")
                           << QByteArray("hello");
    QTest::newRow("lines: empty message")
            << linesFraming() << QByteArray() << QByteArray("\n") << QByteArray();
    QTest::newRow("delimiter") << QVariantMap{ { "mode", "delimiter" },
                                               { "delimiter", QByteArray("<END>") } }
                               << QByteArray("a<EN") << QByteArray("a<EN<END>")
                               << QByteArray("a<EN");
    QTest::newRow("length: 4-byte big-endian by default")
            << lengthFraming() << QByteArray("hello") << field(5, 4) + "hello"
            << QByteArray("hello");
    QTest::newRow("length: 1 byte") << lengthFraming({ { "length_size", 1 } }) << QByteArray("hi")
                                    << field(2, 1) + "hi" << QByteArray("hi");
    QTest::newRow("length: 2 bytes little-endian")
            << lengthFraming({ { "length_size", 2 }, { "big_endian", false } }) << patternBytes(300)
            << field(300, 2, false) + patternBytes(300) << patternBytes(300);
    QTest::newRow("length: 8 bytes")
            << lengthFraming({ { "length_size", 8 } }) << QByteArray("hello")
            << field(5, 8) + "hello" << QByteArray("hello");
    // Sending turns the receiver's sum around: the field is the body size minus the adjustment.
    // Five bytes with an adjustment of 2 are announced as 3, and with -4 as 9, so that adding the
    // adjustment gives 5 again.
    QTest::newRow("length: positive adjustment")
            << lengthFraming({ { "length_adjustment", 2 } }) << QByteArray("hello")
            << field(3, 4) + "hello" << QByteArray("hello");
    QTest::newRow("length: negative adjustment")
            << lengthFraming({ { "length_adjustment", -4 } }) << QByteArray("hello")
            << field(9, 4) + "hello" << QByteArray("hello");
    QTest::newRow("length: keep_header reads the header back too")
            << lengthFraming({ { "keep_header", true } }) << QByteArray("hello")
            << field(5, 4) + "hello" << field(5, 4) + "hello";
}

void tst_Framing::sendMessageFramesForTheClient()
{
    QFETCH(QVariantMap, settings);
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, wire);
    QFETCH(QByteArray, readBack);
    FramingHost host;
    QVERIFY(host.setFraming(settings));
    QVERIFY(host.open());
    QTcpSocket client;
    const QString key = host.connect(client);
    QVERIFY(!key.isEmpty());

    QVERIFY(host.corvane()->sendMessage(key, message));
    QCOMPARE(receiveAtLeast(client, wire.size()), wire);
    // The overload without a key goes to all clients. With one client connected it has to put
    // exactly the same bytes on the wire as the call above.
    QVERIFY(host.corvane()->sendMessage(message));
    QCOMPARE(receiveAtLeast(client, wire.size()), wire);
    // Sent back, the bytes are one message again.
    QVERIFY(writeInReads(host.corvane(), key, client, { wire }));
    QVERIFY(host.waitForMessages(key, 1));
    QCOMPARE(host.deliveredMismatch(key, { readBack }), QString());
    QVERIFY(host.warnings.isEmpty());
}

// Most rows hold messages that would not come back as they were sent. "a\nb" would be read as two
// lines, and "a\r" followed by the newline would be read as "a", because the CR would count as
// part of the line end.
void tst_Framing::refusedMessageWritesNothing_data()
{
    QTest::addColumn<QVariantMap>("settings");
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QString>("error");
    QTest::newRow("lines: a newline inside")
            << linesFraming() << QByteArray("a\nb") << "the message contains a newline";
    QTest::newRow("lines: a trailing CR")
            << linesFraming() << QByteArray("a\r") << "the message ends with a carriage return";
    QTest::newRow("over max_message_size")
            << QVariantMap{ { "mode", "lines" }, { "max_message_size", 4 } } << QByteArray("12345")
            << R"(the message has 5 bytes, above 'max_message_size' (4))";
    QTest::newRow("delimiter inside")
            << QVariantMap{ { "mode", "delimiter" }, { "delimiter", QByteArray("||") } }
            << QByteArray("a||b") << "the message contains the delimiter";
    // The sender only hands over the body, so there is nothing to put into the bytes ahead of the
    // length field, and the framing can be used for receiving alone.
    QTest::newRow("length: with an offset")
            << lengthFraming({ { "length_offset", 2 } }) << QByteArray("abc")
            << R"('length_offset' must be 0 to send)";
    // One byte holds at most 255, so 256 is the smallest size that has to be refused. Cutting it
    // to the field would announce 0.
    QTest::newRow("length: more than the field holds")
            << lengthFraming({ { "length_size", 1 } }) << QByteArray(256, 'x')
            << "the 1-byte length field cannot hold 256";
}

void tst_Framing::refusedMessageWritesNothing()
{
    QFETCH(QVariantMap, settings);
    QFETCH(QByteArray, message);
    QFETCH(QString, error);
    FramingHost host;
    QVERIFY(host.setFraming(settings));
    QVERIFY(host.open());
    QTcpSocket client;
    const QString key = host.connect(client);
    QVERIFY(!key.isEmpty());

    QVERIFY(!host.corvane()->sendMessage(key, message));
    QVERIFY(!host.corvane()->sendMessage(message));
    // Both overloads refuse the message with the same text, so the line is expected twice, once
    // for each call.
    const QString line = warningLine("Could not send a message. Error: ", error);
    QCOMPARE(host.trace.lines(QStringLiteral("warning")), QStringList({ line, line }));
    QCOMPARE(host.warnings, QStringList({ line, line }));
    // Nothing came before the marker.
    host.object->sendDatas(key, "<marker>");
    QByteArray before;
    QVERIFY(receiveUntilMarker(client, "<marker>", &before));
    QCOMPARE(before, QByteArray());
    QCOMPARE(host.corvane()->clientCount(), 1);
}

void tst_Framing::sendMessageToAnUnknownKey()
{
    FramingHost host;
    QVERIFY(host.setFraming(linesFraming()));
    QVERIFY(host.open());
    // A key that is not connected gives false and no warning, which keeps it apart from a message
    // that the client's framing refuses.
    QVERIFY(!host.corvane()->sendMessage(QStringLiteral("127.0.0.1-1"), "hello"));
    // Not even a message it could not frame is looked at.
    QVERIFY(!host.corvane()->sendMessage(QStringLiteral("127.0.0.1-1"), "a\nb"));
    QVERIFY(host.warnings.isEmpty());
    QVERIFY(host.trace.lines(QStringLiteral("warning")).isEmpty());
    // With no client at all, a broadcast has no one to refuse it.
    QVERIFY(host.corvane()->sendMessage("a\nb"));
    QVERIFY(host.warnings.isEmpty());
}

void tst_Framing::broadcastFramesForEachClient()
{
    FramingHost host;
    QVERIFY(host.open());
    QTcpSocket lines1, length, lines2;
    // The setting is changed before each connect, so three clients with two kinds of framing are
    // connected at the same time, a lines client on either side of the length client.
    QVERIFY(host.setFraming(linesFraming()));
    QVERIFY(!host.connect(lines1).isEmpty());
    QVERIFY(host.setFraming(lengthFraming({ { "length_size", 2 } })));
    QVERIFY(!host.connect(length).isEmpty());
    QVERIFY(host.setFraming(linesFraming()));
    QVERIFY(!host.connect(lines2).isEmpty());

    QVERIFY(host.corvane()->sendMessage("hi"));
    QCOMPARE(receiveAtLeast(lines1, 3), QByteArray("hi\n"));
    // The length client gets 2 bytes of length and "hi", 4 bytes in all, while the others get "hi"
    // and a newline from the same call.
    QCOMPARE(receiveAtLeast(length, 4), field(2, 2) + "hi");
    QCOMPARE(receiveAtLeast(lines2, 3), QByteArray("hi\n"));

    // The length client could take it, the others cannot: no one gets it.
    QVERIFY(!host.corvane()->sendMessage("x\ny"));
    const QString line =
            warningLine("Could not send a message. Error: ", "the message contains a newline");
    QCOMPARE(host.warnings, QStringList{ line });
    host.object->sendDatas("<marker>");
    for (QTcpSocket *client : { &lines1, &length, &lines2 }) {
        QByteArray before;
        QVERIFY(receiveUntilMarker(*client, "<marker>", &before));
        QCOMPARE(before, QByteArray());
    }
}

void tst_Framing::sendMessageFromAnotherThread()
{
    FramingHost host;
    QVERIFY(host.setFraming(linesFraming()));
    QVERIFY(host.open());
    QTcpSocket client;
    const QString key = host.connect(client);
    QVERIFY(!key.isEmpty());

    Corvane *server = host.corvane();
    // Atomic: QThread::wait() orders memory through Qt's own futex, which ThreadSanitizer
    // cannot see. Stored once the arguments' temporaries are gone: the queued calls hold
    // copies of those arrays, freed on this thread after the load below.
    std::atomic<bool> invoked{ false };
    // Qt copies the arguments of a queued call and runs it later on the server's own thread, so
    // the worker touches no state of the server. The call goes by name, which needs both overloads
    // to be known to the meta-object system.
    std::unique_ptr<QThread> thread(QThread::create([&] {
        const bool toOne =
                QMetaObject::invokeMethod(server, "sendMessage", Qt::QueuedConnection,
                                          Q_ARG(QString, key), Q_ARG(QByteArray, "to one"));
        const bool toAll = QMetaObject::invokeMethod(server, "sendMessage", Qt::QueuedConnection,
                                                     Q_ARG(QByteArray, "to all"));
        invoked = toOne && toAll;
    }));
    thread->start();
    // This blocks the thread that runs the queued calls, so neither has been carried out yet when
    // the wait ends. They run once events are processed again, in the order in which they were
    // queued.
    QVERIFY(thread->wait(10000));
    // True only says that both calls were found and queued. Whether they worked is shown by the 14
    // bytes that follow, 7 for each line.
    QVERIFY(invoked.load());
    QCOMPARE(receiveAtLeast(client, 14), QByteArray("to one\nto all\n"));
}

void tst_Framing::pausedClientIsHeldBack()
{
    FramingHost host;
    QVERIFY(host.open());
    QTcpSocket client;
    const QString key = host.connect(client);
    QVERIFY(!key.isEmpty());
    Corvane *server = host.corvane();
    QVERIFY(server->pauseReceiving(key));
    QCOMPARE(server->clientInfo(key).value("receiving"), QVariant(false));

    // More than the kernel's buffers on both ends take in.
    const QByteArray payload = patternBytes(8 * 1024 * 1024);
    client.write(payload);
    QElapsedTimer held;
    held.start();
    while (held.elapsed() < 500) {
        QTest::qWait(20);
        // The client's socket keeps what the kernel does not accept. As long as something is left
        // there, the sender really is being held back; a host that went on reading into memory of
        // its own would drain it.
        QVERIFY2(client.bytesToWrite() > 0, "the client could write everything");
        QVERIFY(host.blocks.isEmpty());
    }
    // Not a single byte is counted, so the pause stops the reading itself and not just the
    // delivery.
    QCOMPARE(server->clientInfo(key).value("bytes_received").toLongLong(), 0);
    QCOMPARE(server->clientInfo(key).value("receiving"), QVariant(false));
    // Pausing twice changes nothing.
    QVERIFY(server->pauseReceiving(key));

    QVERIFY(server->resumeReceiving(key));
    QCOMPARE(server->clientInfo(key).value("receiving"), QVariant(true));
    // After the resume everything arrives, in order and complete. The comparison is on the joined
    // bytes, since without a framing the size of the blocks is not fixed.
    QVERIFY(host.waitForReceived(payload.size()));
    QVERIFY(host.received() == payload);
    QCOMPARE(host.pairingMismatch(), QString());
    QVERIFY(host.warnings.isEmpty());
}

void tst_Framing::pausedClientIsNeverIdle()
{
    FramingHost host;
    host.corvane()->setIdleTimeout(200);
    QVERIFY(host.open());
    QTcpSocket client;
    const QString key = host.connect(client);
    QVERIFY(!key.isEmpty());
    QVERIFY(host.corvane()->pauseReceiving(key));
    // Three times the idle timeout passes. The client is silent only because it is not being read,
    // so it must not be dropped for that.
    QTest::qWait(600);
    QCOMPARE(host.corvane()->clientCount(), 1);
    QVERIFY(host.warnings.isEmpty());

    // Resumed, it is silent again, and the timeout counts from the resume.
    QElapsedTimer since;
    // Started before the resume, so the measured time cannot come out shorter than the real wait.
    // If the timeout counted from the last traffic, it would have run out long ago and the drop
    // would follow at once. 180 instead of 200 leaves room for timer inaccuracy.
    since.start();
    QVERIFY(host.corvane()->resumeReceiving(key));
    QVERIFY(host.waitForGone());
    QVERIFY2(since.elapsed() >= 180, qPrintable(QString::number(since.elapsed())));
    QCOMPARE(host.warnings, QStringList{ warningLine("Dropped an idle client: ", key) });
    QCOMPARE(host.gone, (QList<QPair<QString, QString>>{ { key, "idle timeout" } }));
}

// Eight rows: paused or not, an orderly close or a reset, with or without bytes sent before. The
// reason depends on how the connection ends and not on the pause.
void tst_Framing::pausedClientLeaving_data()
{
    QTest::addColumn<bool>("paused");
    QTest::addColumn<bool>("reset");
    QTest::addColumn<QByteArray>("unread");
    QTest::addColumn<QString>("reason");
    // Unpaused, the same ends for comparison.
    for (const bool paused : { true, false }) {
        const char *const state = paused ? "paused" : "receiving";
        QTest::addRow("%s, closes", state) << paused << false << QByteArray() << "client closed";
        QTest::addRow("%s, closes after a partial line", state)
                << paused << false << QByteArray("abc\nde") << "client closed";
        QTest::addRow("%s, resets", state) << paused << true << QByteArray() << "client error";
        QTest::addRow("%s, resets after a partial line", state)
                << paused << true << QByteArray("abc\nde") << "client error";
    }
}

void tst_Framing::pausedClientLeaving()
{
    QFETCH(bool, paused);
    QFETCH(bool, reset);
    QFETCH(QByteArray, unread);
    QFETCH(QString, reason);
    FramingHost host;
    QVERIFY(host.setFraming(linesFraming()));
    QVERIFY(host.open());
    // A bare descriptor is used instead of a QTcpSocket so that the test decides exactly how the
    // connection ends, including the reset.
    const int fd = raw::connectTo(host.port);
    QVERIFY(fd >= 0);
    const QString key = QStringLiteral("127.0.0.1-%1").arg(raw::localPort(fd));
    // The kernel completes the connection before the host has accepted it, so the key has to turn
    // up first; pausing it earlier would fail as unknown.
    QTRY_VERIFY_WITH_TIMEOUT(host.corvane()->clientKeys().contains(key), 10000);
    if (paused)
        QVERIFY(host.corvane()->pauseReceiving(key));
    if (!unread.isEmpty()) {
        QCOMPARE(::send(fd, unread.constData(), size_t(unread.size()), 0), ssize_t(unread.size()));
        // A receiving host proves by delivering "abc" that it has read the bytes. A paused one
        // gives no such sign, so a short wait lets them reach its socket before the connection
        // ends.
        if (!paused)
            QVERIFY(host.waitForMessages(key, 1));
        else
            QTest::qWait(50);
    }
    if (reset)
        raw::resetClose(fd);
    else
        ::close(fd);
    // One second instead of the usual ten: a paused client's end must be noticed while nothing is
    // read from it, without waiting for a resume.
    QVERIFY(host.waitForGone(1, 1000));
    QCOMPARE(host.gone, (QList<QPair<QString, QString>>{ { key, reason } }));
    QCOMPARE(host.order.last(), "map: Disconnect " + key);
    // Paused to the end: nothing of it was delivered.
    if (paused)
        QVERIFY(host.blocks.isEmpty());
    // Once the client has left, its key is unknown again, so resuming it fails just as in
    // pauseUnknownKey().
    QVERIFY(!host.corvane()->resumeReceiving(key));
}

// A key without a client makes both calls return false and gives an empty map, all without a
// warning. writeInReads() relies on that empty map to see that a client is gone.
void tst_Framing::pauseUnknownKey()
{
    FramingHost host;
    QVERIFY(host.open());
    QVERIFY(!host.corvane()->pauseReceiving(QStringLiteral("127.0.0.1-1")));
    QVERIFY(!host.corvane()->resumeReceiving(QStringLiteral("127.0.0.1-1")));
    QVERIFY(host.corvane()->clientInfo(QStringLiteral("127.0.0.1-1")).isEmpty());
    QVERIFY(host.warnings.isEmpty());
}

// Runs the tests under a QCoreApplication, which gives the event loop that sockets and timers need
// but asks for no display. The include after it brings in the moc output, needed because the
// Q_OBJECT class is defined in this .cpp and not in a header.
QTEST_GUILESS_MAIN(tst_Framing)
#include "tst_framing.moc"
