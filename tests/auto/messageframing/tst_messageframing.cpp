// Message framing on its own: the host's settings map, cutting a stream into messages however
// it is split into reads, the limits, and framing messages to send.

#include "session/messagedecoder.h"
#include "session/messageframing.h"

#include <QtTest/QtTest>

#include <limits>

namespace {

using Status = MessageDecoder::Status;

// The ends of the qint64 range, used where a length plus its adjustment comes to the edge of what
// can be computed or passes it.
constexpr qint64 kInt64Max = std::numeric_limits<qint64>::max();
constexpr qint64 kInt64Min = std::numeric_limits<qint64>::min();

// A length field holding value in size bytes.
QByteArray field(quint64 value, int size, bool bigEndian = true)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i) {
        // For field(258, 2) the shifts are 8 and 0, giving the bytes 01 02; little-endian they are
        // 0 and 8, giving 02 01. Bits of the value above the field's size are dropped, so callers
        // pick a value that fits.
        const int shift = 8 * (bigEndian ? size - 1 - i : i);
        bytes[i] = char((value >> shift) & 0xff);
    }
    return bytes;
}

// Bytes that tell one position from another.
QByteArray pattern(qsizetype size)
{
    // Left uninitialized because the loop writes every byte.
    QByteArray bytes(size, Qt::Uninitialized);
    // The pointer is taken once, so the check whether the array is shared is not repeated for each
    // of up to 64 Mi bytes.
    char *data = bytes.data();
    // The letters a to w, repeating every 23 bytes. 23 shares no factor with a power of two, so a
    // block lost or moved shows: 65536 bytes on, the letter is 9 places further. No newline, CR or
    // punctuation occurs, so the pattern can be a body in every mode.
    for (qsizetype i = 0; i < size; ++i)
        data[i] = char('a' + i % 23);
    return bytes;
}

QVariantMap lengthSettings(int lengthSize, bool bigEndian = true)
{
    return { { "mode", "length" }, { "length_size", lengthSize }, { "big_endian", bigEndian } };
}

// Takes the map by value, so the caller's map stays as it is. A key already present is replaced,
// and calls can be nested to change several.
QVariantMap with(QVariantMap settings, const QString &key, const QVariant &value)
{
    settings.insert(key, value);
    return settings;
}

// Every key as toMap() gives it, from the defaults of mode "bytes".
QVariantMap fullMap(const QVariantMap &changes)
{
    // The exact types matter, because fromMap() compares them as well: the length_size is an int,
    // while the other numbers are qint64.
    QVariantMap map{ { "mode", QStringLiteral("bytes") },
                     { "delimiter", QByteArray() },
                     { "max_message_size", qint64(1048576) },
                     { "length_size", 4 },
                     { "length_offset", qint64(0) },
                     { "length_adjustment", qint64(0) },
                     { "big_endian", true },
                     { "keep_header", false } };
    for (auto it = changes.cbegin(); it != changes.cend(); ++it)
        map.insert(it.key(), it.value());
    return map;
}

// The result of one decode in a form that can be compared, whatever way the stream was split.
struct Decoded
{
    QByteArrayList messages;
    Status status = Status::Ok;
    // Bytes fed but not yet given out as a message, with those of an incomplete header or
    // delimiter.
    qint64 pending = 0;
};

// The messages the decoder has whole, in order.
void takeAll(MessageDecoder &decoder, Decoded *decoded)
{
    QByteArray message;
    // next() returns false both when more bytes are needed and after an error; status() tells the
    // two apart.
    while (decoder.next(&message))
        decoded->messages.append(message);
}

// What a decode ends with: its messages, the decoder's status and the bytes it still holds.
Decoded finished(const MessageDecoder &decoder, Decoded decoded)
{
    // Read after the messages have been taken, so the count holds only what is left of an
    // incomplete one.
    decoded.status = decoder.status();
    decoded.pending = decoder.pendingBytes();
    return decoded;
}

// Feeds the reads one by one, taking every message after each as the data path does.
Decoded decodeReads(const MessageFraming &framing, const QByteArrayList &reads)
{
    Decoded decoded;
    MessageDecoder decoder(framing);
    for (const QByteArray &read : reads) {
        // Taking the messages after every read, and not once at the end, makes the decoder go on
        // from a half-read frame each time.
        decoder.feed(read);
        takeAll(decoder, &decoded);
    }
    return finished(decoder, decoded);
}

// Reads as the data path does when it takes what wanted() asks for: at most `most` bytes a
// read (what the socket holds), and no more than the decoder asks when it asks.
Decoded decodeAsAsked(const MessageFraming &framing, const QByteArray &stream, qsizetype most)
{
    Decoded decoded;
    MessageDecoder decoder(framing);
    // The step is taken in the body, because the size of each read depends on what the decoder
    // asks for.
    for (qsizetype at = 0; at < stream.size();) {
        // Never past the end of the stream. As long as most is at least 1 the size is too, so the
        // loop comes to an end.
        qsizetype size = qMin(most, stream.size() - at);
        // 0 means that any read will do. With a 4-byte header for a 5-byte body and most = 9, the
        // reads are 4 and 5 bytes; with most = 3 they are 3, 1, 3 and 2.
        if (const qint64 wanted = decoder.wanted(); wanted > 0)
            size = qsizetype(qMin<qint64>(size, wanted));
        decoder.feed(stream.mid(at, size));
        at += size;
        takeAll(decoder, &decoded);
    }
    return finished(decoder, decoded);
}

// The last piece may be shorter: "abcde" in twos gives "ab", "cd" and "e". An empty stream gives
// no reads, and the size must be above 0 for the loop to end.
QByteArrayList chunks(const QByteArray &stream, qsizetype size)
{
    QByteArrayList reads;
    for (qsizetype i = 0; i < stream.size(); i += size)
        reads.append(stream.mid(i, size));
    return reads;
}

} // namespace

// Lets the status be a column of test data, which QtTest stores by metatype. The macro has to
// stand outside every namespace.
Q_DECLARE_METATYPE(MessageDecoder::Status)

class tst_MessageFraming : public QObject
{
    Q_OBJECT
private slots:
    // A slot ending in _data fills the table for the slot of the same name, which QtTest then runs
    // once for each row.
    void fromMap_data();
    void fromMap();
    void decode_data();
    void decode();
    void bytesModeGivesReadsAsTheyCame();
    void wanted_data();
    void wanted();
    void bodyReadWholeIsTheMessage_data();
    void bodyReadWholeIsTheMessage();
    void encode_data();
    void encode();
    void encodeRefused_data();
    void encodeRefused();
    void largeMessageInManyReads_data();
    void largeMessageInManyReads();
};

void tst_MessageFraming::fromMap_data()
{
    QTest::addColumn<QVariantMap>("settings");
    // Empty when the settings are refused.
    QTest::addColumn<QVariantMap>("result");
    // An empty error marks a row whose settings are accepted; otherwise it is the exact text
    // expected and the result column is not looked at.
    QTest::addColumn<QString>("error");

    // The smallest valid map of each framed mode. The rows below change one key at a time with
    // with(), so a refusal can only come from that key.
    const QVariantMap lines{ { "mode", "lines" } };
    const QVariantMap length{ { "mode", "length" } };
    const QVariantMap delimiter{ { "mode", "delimiter" }, { "delimiter", QByteArray("\r\n") } };

    QTest::newRow("empty map: mode bytes and every default")
            << QVariantMap() << fullMap({}) << QString();
    QTest::newRow("bytes, said") << QVariantMap{ { "mode", "bytes" } } << fullMap({}) << QString();
    QTest::newRow("lines: the delimiter shows as \\n")
            << lines << fullMap({ { "mode", "lines" }, { "delimiter", QByteArray("\n") } })
            << QString();
    // Any integer type is taken, but toMap() gives the value back as a qint64.
    QTest::newRow("lines, max_message_size as uint")
            << with(lines, "max_message_size", 64u)
            << fullMap({ { "mode", "lines" },
                         { "delimiter", QByteArray("\n") },
                         { "max_message_size", qint64(64) } })
            << QString();
    QTest::newRow("delimiter as a byte array")
            << delimiter
            << fullMap({ { "mode", "delimiter" }, { "delimiter", QByteArray("\r\n") } })
            << QString();
    // One character in the string, two bytes in UTF-8. The limit of 16 counts bytes, not
    // characters.
    QTest::newRow("delimiter as a string: its UTF-8 bytes")
            << QVariantMap{ { "mode", "delimiter" },
                            { "delimiter", QString::fromUtf8("\xc2\xa7") } }
            << fullMap({ { "mode", "delimiter" }, { "delimiter", QByteArray("\xc2\xa7") } })
            << QString();
    QTest::newRow("delimiter of 16 bytes")
            << with(delimiter, "delimiter", QByteArray(16, '#'))
            << fullMap({ { "mode", "delimiter" }, { "delimiter", QByteArray(16, '#') } })
            << QString();
    QTest::newRow("length, defaults") << length << fullMap({ { "mode", "length" } }) << QString();
    // Also the upper limits: 1073741824 bytes are 1 GiB and 65536 are 64 KiB, and both are still
    // accepted.
    QTest::newRow("length, every key, numbers of each integer type")
            << QVariantMap{ { "mode", "length" },
                            { "max_message_size", qint64(1073741824) },
                            { "length_size", quint64(2) },
                            { "length_offset", 65536u },
                            { "length_adjustment", kInt64Min },
                            { "big_endian", false },
                            { "keep_header", true } }
            << fullMap({ { "mode", "length" },
                         { "max_message_size", qint64(1073741824) },
                         { "length_size", 2 },
                         { "length_offset", qint64(65536) },
                         { "length_adjustment", kInt64Min },
                         { "big_endian", false },
                         { "keep_header", true } })
            << QString();
    // An adjustment of INT64_MAX held in a quint64 is accepted, since what counts is the value and
    // not the type that holds it.
    QTest::newRow("length, sizes 1 and 8, max_message_size 1, largest adjustment")
            << QVariantMap{ { "mode", "length" },
                            { "length_size", 8 },
                            { "max_message_size", 1 },
                            { "length_adjustment", quint64(kInt64Max) } }
            << fullMap({ { "mode", "length" },
                         { "length_size", 8 },
                         { "max_message_size", qint64(1) },
                         { "length_adjustment", kInt64Max } })
            << QString();
    // A key that does not belong to the mode is accepted if it has the value toMap() shows for
    // that mode. Without this, a map from toMap() could not be given back to fromMap().
    QTest::newRow("lines, the keys of mode length at the values toMap() shows")
            << QVariantMap{ { "mode", "lines" },        { "delimiter", "\n" },
                            { "length_size", 4 },       { "length_offset", 0 },
                            { "length_adjustment", 0 }, { "big_endian", true },
                            { "keep_header", false } }
            << fullMap({ { "mode", "lines" }, { "delimiter", QByteArray("\n") } }) << QString();
    QTest::newRow("bytes, the keys of the framed modes at the values toMap() shows")
            << QVariantMap{ { "delimiter", QByteArray() }, { "max_message_size", 1048576 } }
            << fullMap({}) << QString();

    // Fills the result column of the refused rows; fromMap() does not read it there.
    const QVariantMap refused;
    QTest::newRow("unknown key") << QVariantMap{ { "foo", 1 } } << refused << "unknown key 'foo'";
    // "foo" comes before "mode" in the map, yet the error is about the mode. The mode decides
    // which other keys apply, so it is settled first.
    QTest::newRow("several faults: the mode is judged first")
            << QVariantMap{ { "foo", 1 }, { "mode", "frames" } } << refused
            << "'mode' must be 'bytes', 'lines', 'delimiter' or 'length'";
    // Both "aaa" and a length_size of 3 are wrong; "aaa" sorts first and is the one reported.
    QTest::newRow("several faults: then the first in key order")
            << QVariantMap{ { "mode", "length" }, { "length_size", 3 }, { "aaa", 1 } } << refused
            << "unknown key 'aaa'";
    // The names of the modes are compared with their case.
    QTest::newRow("mode, unknown") << QVariantMap{ { "mode", "Lines" } } << refused
                                   << "'mode' must be 'bytes', 'lines', 'delimiter' or "
                                      "'length'";
    // Only a string names a mode, while the delimiter may be a byte array or a string.
    QTest::newRow("mode, a byte array") << QVariantMap{ { "mode", QByteArray("lines") } } << refused
                                        << "'mode' must be a string";
    QTest::newRow("mode, a number")
            << QVariantMap{ { "mode", 1 } } << refused << "'mode' must be a string";
    QTest::newRow("delimiter mode without one") << QVariantMap{ { "mode", "delimiter" } } << refused
                                                << "mode 'delimiter' needs a 'delimiter'";
    // 0 and 17 bytes are the nearest sizes outside the range; 16 is accepted in a row above.
    QTest::newRow("delimiter, empty") << with(delimiter, "delimiter", QByteArray()) << refused
                                      << "'delimiter' must be 1 to 16 bytes";
    QTest::newRow("delimiter, 17 bytes") << with(delimiter, "delimiter", QByteArray(17, '#'))
                                         << refused << "'delimiter' must be 1 to 16 bytes";
    QTest::newRow("delimiter, a number") << with(delimiter, "delimiter", 10) << refused
                                         << "'delimiter' must be a byte array or a string";
    QTest::newRow("delimiter in mode lines, other than \\n")
            << with(lines, "delimiter", QByteArray("\r\n")) << refused
            << "'delimiter' does not apply to mode 'lines'";
    // The same newline is accepted in mode "lines", where toMap() shows it. In mode "length"
    // toMap() shows an empty delimiter, so this one is refused.
    QTest::newRow("delimiter in mode length")
            << with(length, "delimiter", QByteArray("\n")) << refused
            << "'delimiter' does not apply to mode 'length'";
    QTest::newRow("max_message_size 0") << with(lines, "max_message_size", 0) << refused
                                        << "'max_message_size' must be 1 to 1073741824";
    QTest::newRow("max_message_size negative") << with(lines, "max_message_size", -1) << refused
                                               << "'max_message_size' must be 1 to 1073741824";
    // One byte above the largest size accepted.
    QTest::newRow("max_message_size above 1 GiB")
            << with(length, "max_message_size", qint64(1073741825)) << refused
            << "'max_message_size' must be 1 to 1073741824";
    // A double is refused for its type, even though 1024.0 has no fraction.
    QTest::newRow("max_message_size, a double")
            << with(lines, "max_message_size", 1024.0) << refused
            << "'max_message_size' must be an integer";
    QTest::newRow("max_message_size, a string")
            << with(lines, "max_message_size", "1024") << refused
            << "'max_message_size' must be an integer";
    // 2048 differs from the default of 1048576 that toMap() shows, so it counts as a setting that
    // mode "bytes" does not have.
    QTest::newRow("max_message_size in mode bytes")
            << QVariantMap{ { "max_message_size", 2048 } } << refused
            << "'max_message_size' does not apply to mode 'bytes'";
    QTest::newRow("length_size 3")
            << with(length, "length_size", 3) << refused << "'length_size' must be 1, 2, 4 or 8";
    QTest::newRow("length_size 0")
            << with(length, "length_size", 0) << refused << "'length_size' must be 1, 2, 4 or 8";
    QTest::newRow("length_size 16")
            << with(length, "length_size", 16) << refused << "'length_size' must be 1, 2, 4 or 8";
    // 2 to the power of 63 turns negative if it is forced into a qint64. It must be reported as
    // out of range and not wrap around to some other value.
    QTest::newRow("length_size, a quint64 above INT64_MAX")
            << with(length, "length_size", quint64(1) << 63) << refused
            << "'length_size' must be 1, 2, 4 or 8";
    QTest::newRow("length_size in mode lines") << with(lines, "length_size", 2) << refused
                                               << "'length_size' does not apply to mode 'lines'";
    QTest::newRow("length_offset negative")
            << with(length, "length_offset", -1) << refused << "'length_offset' must be 0 to 65536";
    QTest::newRow("length_offset above 64 KiB") << with(length, "length_offset", 65537) << refused
                                                << "'length_offset' must be 0 to 65536";
    // 9223372036854775808 is one above the largest adjustment, so the range is the complaint here
    // and not the type.
    QTest::newRow("length_adjustment, a quint64 above INT64_MAX")
            << with(length, "length_adjustment", quint64(1) << 63) << refused
            << "'length_adjustment' must be -9223372036854775808 to 9223372036854775807";
    QTest::newRow("length_adjustment in mode delimiter")
            << with(delimiter, "length_adjustment", -4) << refused
            << "'length_adjustment' does not apply to mode 'delimiter'";
    // 1 is not taken for true, nor is the string "true" in the next row.
    QTest::newRow("big_endian, a number")
            << with(length, "big_endian", 1) << refused << "'big_endian' must be a bool";
    QTest::newRow("keep_header, a string")
            << with(length, "keep_header", "true") << refused << "'keep_header' must be a bool";
    QTest::newRow("keep_header in mode delimiter")
            << with(delimiter, "keep_header", true) << refused
            << "'keep_header' does not apply to mode "
               "'delimiter'";
    // The default is true, so true would be accepted in this mode and only false is refused.
    QTest::newRow("big_endian false in mode bytes")
            << QVariantMap{ { "big_endian", false } } << refused
            << "'big_endian' does not apply to mode "
               "'bytes'";
}

void tst_MessageFraming::fromMap()
{
    QFETCH(QVariantMap, settings);
    QFETCH(QVariantMap, result);
    QFETCH(QString, error);

    // A framing other than the defaults, to see that a refusal leaves it as it was.
    MessageFraming framing;
    QString text;
    // Neither the mode nor the size is a default, so a refusal that reset the framing or changed
    // part of it would show up in the comparison below.
    QVERIFY(MessageFraming::fromMap({ { "mode", "lines" }, { "max_message_size", 7 } }, &framing,
                                    &text));
    const QVariantMap before = framing.toMap();

    const bool accepted = MessageFraming::fromMap(settings, &framing, &text);
    if (!error.isEmpty()) {
        QVERIFY(!accepted);
        QCOMPARE(text, error);
        // The target must be untouched even when several keys were valid and only a later one was
        // wrong.
        QCOMPARE(framing.toMap(), before);
        return;
    }
    QVERIFY2(accepted, qPrintable(text));
    const QVariantMap map = framing.toMap();
    // QVariant treats equal numbers of different integer types as equal, an int 4 and a qint64 4
    // for example. The types are therefore compared one by one as well.
    QCOMPARE(map, result);
    // The types are part of the map, not only the values.
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        QCOMPARE(it.value().userType(), result.value(it.key()).userType());
    // What toMap() gives is taken back as it is.
    MessageFraming again;
    // Starts from a default framing, so everything in the second map must have come through the
    // first one.
    QVERIFY2(MessageFraming::fromMap(map, &again, &text), qPrintable(text));
    QCOMPARE(again.toMap(), map);
}

void tst_MessageFraming::decode_data()
{
    QTest::addColumn<QVariantMap>("settings");
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QByteArrayList>("messages");
    QTest::addColumn<MessageDecoder::Status>("status");
    // The bytes still held when all reads are done. After an error this is 0, as the decoder then
    // gives up what it held.
    QTest::addColumn<qint64>("pending");

    const QVariantMap lines{ { "mode", "lines" } };
    // A limit of 4 bytes puts the edge within reach of short streams: 4 must pass and 5 must not.
    const QVariantMap lines4 = with(lines, "max_message_size", 4);
    const auto delimiter = [](const QByteArray &bytes) {
        return QVariantMap{ { "mode", "delimiter" }, { "delimiter", bytes } };
    };
    const QVariantMap dashes4 = with(delimiter("--"), "max_message_size", 4);

    QTest::newRow("lines: three") << lines << QByteArray("a\nbb\nccc\n")
                                  << QByteArrayList{ "a", "bb", "ccc" } << Status::Ok << qint64(0);
    QTest::newRow("lines: empty lines are empty messages")
            << lines << QByteArray("\n\nx\n\n") << QByteArrayList{ "", "", "x", "" } << Status::Ok
            << qint64(0);
    // Only the one CR right before the LF belongs to the line end, so "b" with two CRs keeps the
    // first of them.
    QTest::newRow("lines: CRLF, one CR dropped")
            << lines << QByteArray("a\r\nb\r\r\n\r\n") << QByteArrayList{ "a", "b\r", "" }
            << Status::Ok << qint64(0);
    QTest::newRow("lines: a CR alone is data")
            << lines << QByteArray("a\rb\n") << QByteArrayList{ "a\rb" } << Status::Ok << qint64(0);
    QTest::newRow("lines: incomplete last line held")
            << lines << QByteArray("a\nbcd") << QByteArrayList{ "a" } << Status::Ok << qint64(3);
    // The CR is held and counted like the rest, as it is not yet known whether an LF follows.
    QTest::newRow("lines: incomplete last line ending in CR held")
            << lines << QByteArray("a\nbc\r") << QByteArrayList{ "a" } << Status::Ok << qint64(3);
    QTest::newRow("lines: exactly max") << lines4 << QByteArray("abcd\n")
                                        << QByteArrayList{ "abcd" } << Status::Ok << qint64(0);
    // Five bytes stand before the LF, but the limit counts the message, and the CR is not part of
    // it.
    QTest::newRow("lines: exactly max, then CRLF")
            << lines4 << QByteArray("abcd\r\nab\r\n") << QByteArrayList{ "abcd", "ab" }
            << Status::Ok << qint64(0);
    QTest::newRow("lines: max bytes held without LF wait")
            << lines4 << QByteArray("abcd") << QByteArrayList() << Status::Ok << qint64(4);
    // Five bytes are held against a limit of 4. An LF next would drop the CR and leave a message
    // of exactly 4, so it is too early to refuse.
    QTest::newRow("lines: max bytes and a CR held wait")
            << lines4 << QByteArray("abcd\r") << QByteArrayList() << Status::Ok << qint64(5);
    // The fifth byte can neither be the LF nor the CR before it, so the line is too long whatever
    // follows. Refusing now keeps a sender that never ends its line from filling the buffer.
    QTest::newRow("lines: max + 1 refused before the LF")
            << lines4 << QByteArray("abcde") << QByteArrayList() << Status::TooLarge << qint64(0);
    QTest::newRow("lines: max + 1 refused")
            << lines4 << QByteArray("abcde\n") << QByteArrayList() << Status::TooLarge << qint64(0);
    // The x shows that the CR was data after all, which makes the message at least 6 bytes long.
    QTest::newRow("lines: max, a CR and a byte other than LF refused")
            << lines4 << QByteArray("abcd\rx") << QByteArrayList() << Status::TooLarge << qint64(0);
    // The second CR belongs to the line end, the first to the message, which then has 5 bytes.
    QTest::newRow("lines: max + 1 and CRLF refused")
            << lines4 << QByteArray("abcd\r\r\n") << QByteArrayList() << Status::TooLarge
            << qint64(0);
    // Messages completed before the error are still given out, the empty one included. "cd" is
    // whole in the stream but comes after the error and is dropped.
    QTest::newRow("lines: the messages before a long line taken, none after")
            << lines4 << QByteArray("ab\n\nabcdef\ncd\n") << QByteArrayList{ "ab", "" }
            << Status::TooLarge << qint64(0);

    // The single LF between "b" and "c" is data, as it is only half of the delimiter.
    QTest::newRow("delimiter: CRLF") << delimiter("\r\n") << QByteArray("a\r\nb\nc\r\n")
                                     << QByteArrayList{ "a", "b\nc" } << Status::Ok << qint64(0);
    QTest::newRow("delimiter: two in a row make an empty message")
            << delimiter("||") << QByteArray("||a||||b||") << QByteArrayList{ "", "a", "", "b" }
            << Status::Ok << qint64(0);
    // The zero byte needs a count, and so does the stream (6): a plain literal would end at the
    // first zero.
    QTest::newRow("delimiter: one byte")
            << delimiter(QByteArray(1, '\0')) << QByteArray("ab\0\0c\0", 6)
            << QByteArrayList{ "ab", "", "c" } << Status::Ok << qint64(0);
    // The first "aa" starts right after the x, which leaves one "a" held. Cutting at the last
    // occurrence would have given "xa".
    QTest::newRow("delimiter: cut at its first occurrence")
            << delimiter("aa") << QByteArray("xaaa") << QByteArrayList{ "x" } << Status::Ok
            << qint64(1);
    // The "a" at the start looks like the beginning of "ab" but is followed by another "a". The
    // delimiter is found at index 1, and the "ab" after it makes an empty message.
    QTest::newRow("delimiter: its first byte as data")
            << delimiter("ab") << QByteArray("aabab") << QByteArrayList{ "a", "" } << Status::Ok
            << qint64(0);
    QTest::newRow("delimiter: incomplete message with part of the delimiter held")
            << delimiter("||") << QByteArray("a||bc|") << QByteArrayList{ "a" } << Status::Ok
            << qint64(3);
    // The first 15 signs are one too few and stay data. Of the 17 after the x, 16 are the
    // delimiter, so one sign and the y are held: 2 bytes.
    QTest::newRow("delimiter: 16 bytes")
            << delimiter(QByteArray(16, '#'))
            << QByteArray(15, '#') + "x" + QByteArray(17, '#') + "y"
            << QByteArrayList{ QByteArray(15, '#') + "x" } << Status::Ok << qint64(2);
    QTest::newRow("delimiter: exactly max") << dashes4 << QByteArray("abcd--")
                                            << QByteArrayList{ "abcd" } << Status::Ok << qint64(0);
    QTest::newRow("delimiter: max + 1 refused")
            << dashes4 << QByteArray("abcde--") << QByteArrayList() << Status::TooLarge
            << qint64(0);
    QTest::newRow("delimiter: max + 1 refused before the delimiter")
            << dashes4 << QByteArray("ab--abcde") << QByteArrayList{ "ab" } << Status::TooLarge
            << qint64(0);
    // 4 bytes of message and 2 of the delimiter's 3 are held: 6 in all. The next byte may still
    // complete the delimiter.
    QTest::newRow("delimiter: max and part of the delimiter wait")
            << with(delimiter("-=+"), "max_message_size", 4) << QByteArray("abcd-=")
            << QByteArrayList() << Status::Ok << qint64(6);
    // The x breaks the delimiter off, so its two bytes were data and the message is already past
    // 4.
    QTest::newRow("delimiter: max and a broken-off part of the delimiter refused")
            << with(delimiter("-=+"), "max_message_size", 4) << QByteArray("abcd-=x")
            << QByteArrayList() << Status::TooLarge << qint64(0);
    // After "xaaa" the delimiter may have begun at index 1 or at index 2. The b settles it at 2,
    // and the message "xa" has just the 2 bytes allowed. Following only the earlier start would
    // refuse this stream wrongly.
    QTest::newRow("delimiter: at max with overlapping starts of the delimiter")
            << with(delimiter("aab"), "max_message_size", 2) << QByteArray("xaaab")
            << QByteArrayList{ "xa" } << Status::Ok << qint64(0);

    // 258 is 01 02 in hex, two different bytes, so reading the field in the wrong order gives
    // another length. It does not fit into one byte, which is why the loop leaves that size out.
    const QByteArray body258 = pattern(258);
    for (const int size : { 2, 4, 8 }) {
        for (const bool bigEndian : { true, false }) {
            const QByteArray name = QByteArray("length: ") + QByteArray::number(size) + "-byte "
                    + (bigEndian ? "big" : "little") + "-endian field, 258 bytes, then empty";
            // The empty frame after the body shows that the first one ended at the right byte.
            QTest::newRow(name.constData())
                    << lengthSettings(size, bigEndian)
                    << field(258, size, bigEndian) + body258 + field(0, size, bigEndian)
                    << QByteArrayList{ body258, "" } << Status::Ok << qint64(0);
        }
    }
    // The largest value of a single byte; it would come out as -1 if the byte were taken as
    // signed.
    QTest::newRow("length: 1-byte field, 255 bytes")
            << lengthSettings(1) << field(255, 1) + pattern(255) + field(1, 1) + "z"
            << QByteArrayList{ pattern(255), "z" } << Status::Ok << qint64(0);
    // "typ" stands before the field and counts as header, so it is dropped together with the field
    // unless keep_header is set.
    QTest::newRow("length: offset before the field")
            << with(lengthSettings(2), "length_offset", 3) << "typ" + field(3, 2) + "abc"
            << QByteArrayList{ "abc" } << Status::Ok << qint64(0);
    QTest::newRow("length: offset, keep_header")
            << with(with(lengthSettings(2), "length_offset", 3), "keep_header", true)
            << "typ" + field(3, 2) + "abc" + "TYP" + field(0, 2)
            << QByteArrayList{ "typ" + field(3, 2) + "abc", "TYP" + field(0, 2) } << Status::Ok
            << qint64(0);
    QTest::newRow("length: keep_header")
            << with(lengthSettings(4), "keep_header", true) << field(2, 4) + "ab"
            << QByteArrayList{ field(2, 4) + "ab" } << Status::Ok << qint64(0);
    // The field says 1, and 1 + 2 gives the body of 3 bytes.
    QTest::newRow("length: positive adjustment, the field counts less than the body")
            << with(lengthSettings(1), "length_adjustment", 2) << field(1, 1) + "abc"
            << QByteArrayList{ "abc" } << Status::Ok << qint64(0);
    // The field counts its own 2 bytes: 5 - 2 = 3 for the first body and 2 - 2 = 0 for the second.
    QTest::newRow("length: negative adjustment, the field counts itself")
            << with(lengthSettings(2), "length_adjustment", -2) << field(5, 2) + "abc" + field(2, 2)
            << QByteArrayList{ "abc", "" } << Status::Ok << qint64(0);
    // The sum is 0, so a field at the top of the range is fine as long as the adjusted length is.
    // The limit applies after the adjustment.
    QTest::newRow("length: largest 8-byte value with the most negative adjustment")
            << with(lengthSettings(8), "length_adjustment", -kInt64Max)
            << field(quint64(kInt64Max), 8) << QByteArrayList{ "" } << Status::Ok << qint64(0);
    QTest::newRow("length: incomplete header held")
            << lengthSettings(4) << field(1, 4) + "a" + field(2, 4).left(3) << QByteArrayList{ "a" }
            << Status::Ok << qint64(3);
    // 1 byte of offset, 2 of the field and 3 of the body are held, which makes 6. The header
    // counts until the message is given out.
    QTest::newRow("length: incomplete body held, header included")
            << with(lengthSettings(2), "length_offset", 1) << "t" + field(5, 2) + "abc"
            << QByteArrayList() << Status::Ok << qint64(6);
    QTest::newRow("length: exactly max")
            << with(lengthSettings(4), "max_message_size", 3) << field(3, 4) + "abc"
            << QByteArrayList{ "abc" } << Status::Ok << qint64(0);
    // The second header announces 4 bytes, and none of them has to arrive before it is refused.
    QTest::newRow("length: max + 1 refused from the header alone")
            << with(lengthSettings(4), "max_message_size", 3) << field(1, 4) + "a" + field(4, 4)
            << QByteArrayList{ "a" } << Status::TooLarge << qint64(0);
    // 3 + 1 = 4, above the limit although the field alone is not.
    QTest::newRow("length: max + 1 after the adjustment refused")
            << with(with(lengthSettings(1), "max_message_size", 3), "length_adjustment", 1)
            << field(3, 1) << QByteArrayList() << Status::TooLarge << qint64(0);
    // The message given out has 7 bytes with its header, but the limit of 3 looks at the body
    // only.
    QTest::newRow("length: keep_header, max bounds the body")
            << with(with(lengthSettings(4), "max_message_size", 3), "keep_header", true)
            << field(3, 4) + "abc" << QByteArrayList{ field(3, 4) + "abc" } << Status::Ok
            << qint64(0);
    QTest::newRow("length: 8-byte value of INT64_MAX refused at max 1 GiB")
            << with(lengthSettings(8), "max_message_size", 1073741824)
            << field(quint64(kInt64Max), 8) << QByteArrayList() << Status::TooLarge << qint64(0);
    // The first field gives 2 - 2 = 0, an empty message; the second gives 1 - 2 = -1, which no
    // body can have.
    QTest::newRow("length: bad header, negative body")
            << with(lengthSettings(1), "length_adjustment", -2) << field(2, 1) + field(1, 1)
            << QByteArrayList{ "" } << Status::BadHeader << qint64(0);
    // Mathematically the sum would be 0, but the field's value alone is above INT64_MAX and is
    // refused before the adjustment can bring it back into range.
    QTest::newRow("length: bad header, 8-byte value above INT64_MAX")
            << with(lengthSettings(8), "length_adjustment", kInt64Min)
            << field(quint64(kInt64Max) + 1, 8) << QByteArrayList() << Status::BadHeader
            << qint64(0);
    QTest::newRow("length: bad header, little-endian value above INT64_MAX")
            << with(lengthSettings(8, false), "length_adjustment", kInt64Min)
            << field(~quint64(0), 8, false) << QByteArrayList() << Status::BadHeader << qint64(0);
    // INT64_MAX - 1 + 2 does not fit into a qint64. This is a bad header and not a message that is
    // too large.
    QTest::newRow("length: bad header, the adjustment overflows")
            << with(lengthSettings(8), "length_adjustment", 2) << field(quint64(kInt64Max) - 1, 8)
            << QByteArrayList() << Status::BadHeader << qint64(0);
}

void tst_MessageFraming::decode()
{
    QFETCH(QVariantMap, settings);
    QFETCH(QByteArray, stream);
    QFETCH(QByteArrayList, messages);
    QFETCH(MessageDecoder::Status, status);
    QFETCH(qint64, pending);

    MessageFraming framing;
    QString error;
    QVERIFY2(MessageFraming::fromMap(settings, &framing, &error), qPrintable(error));

    // However the stream is split into reads, the same messages come out.
    QList<QByteArrayList> splits;
    splits.append(QByteArrayList{ stream });
    // One byte at a time, which puts a border between reads at every place at once.
    splits.append(chunks(stream, 1));
    // Every cut into two reads, so each header, body and delimiter is once split at each of its
    // bytes.
    for (qsizetype i = 1; i < stream.size(); ++i)
        splits.append(QByteArrayList{ stream.left(i), stream.mid(i) });
    // An empty read and then a single byte in the middle: the empty one must change nothing. A
    // stream of 5 bytes gets 3 of these, 4 cuts in two and the 2 splits above, 9 in all.
    for (qsizetype i = 1; i + 1 < stream.size(); ++i)
        splits.append(QByteArrayList{ stream.left(i), QByteArray(), stream.mid(i, 1),
                                      stream.mid(i + 1) });
    for (const QByteArrayList &reads : qAsConst(splits)) {
        const Decoded decoded = decodeReads(framing, reads);
        QByteArrayList sizes;
        for (const QByteArray &read : reads)
            sizes.append(QByteArray::number(read.size()));
        // Names the split in the failure message, such as "reads of 2 + 3 bytes", because the
        // row's name alone does not tell which one failed.
        const QByteArray where = "reads of " + sizes.join(" + ") + " bytes";
        QVERIFY2(decoded.messages == messages, where.constData());
        QVERIFY2(decoded.status == status, where.constData());
        QVERIFY2(decoded.pending == pending, where.constData());
    }
    // Nor when the reads are what the decoder asks for, the socket holding few bytes or all.
    for (const qsizetype most :
         { qsizetype(1), qsizetype(2), qsizetype(3), qsizetype(stream.size()) }) {
        // Follows wanted() where the loop above ignores it, so neither way of reading may change
        // the outcome.
        const Decoded decoded = decodeAsAsked(framing, stream, most);
        const QByteArray where = "reads as asked, at most " + QByteArray::number(most) + " bytes";
        QVERIFY2(decoded.messages == messages, where.constData());
        QVERIFY2(decoded.status == status, where.constData());
        QVERIFY2(decoded.pending == pending, where.constData());
    }

    // After an error the decoder stays shut, whatever comes.
    if (status != Status::Ok) {
        MessageDecoder decoder(framing);
        decoder.feed(stream);
        QByteArray message;
        // Takes what was whole before the error, so that next() has nothing old left to give out
        // afterwards.
        while (decoder.next(&message)) { }
        // The newline would end a line and "--" would end a message in the rows with that
        // delimiter. Still nothing may come out, and nothing may be held.
        decoder.feed("\n--" + field(0, 8));
        QVERIFY(!decoder.next(&message));
        QCOMPARE(decoder.status(), status);
        QCOMPARE(decoder.pendingBytes(), qint64(0));
    }
}

void tst_MessageFraming::bytesModeGivesReadsAsTheyCame()
{
    // A default framing is in mode "bytes". The braces are needed: with round brackets the line
    // would declare a function.
    MessageDecoder decoder{ MessageFraming() };
    QByteArray message;
    QVERIFY(!decoder.next(&message));
    decoder.feed("ab\n");
    // An empty read is not a message of its own; the next one given out after "ab" and the newline
    // is "cde".
    decoder.feed(QByteArray());
    decoder.feed("cde");
    QCOMPARE(decoder.pendingBytes(), qint64(6));
    // The two reads stay two messages and are not joined, although both were waiting. Each one
    // taken lowers the held count by its own size: 6, 3, 0.
    QVERIFY(decoder.next(&message));
    QCOMPARE(message, QByteArray("ab\n"));
    QCOMPARE(decoder.pendingBytes(), qint64(3));
    QVERIFY(decoder.next(&message));
    QCOMPARE(message, QByteArray("cde"));
    QVERIFY(!decoder.next(&message));
    QCOMPARE(decoder.pendingBytes(), qint64(0));
    QCOMPARE(decoder.status(), Status::Ok);
}

void tst_MessageFraming::wanted_data()
{
    QTest::addColumn<QVariantMap>("settings");
    QTest::addColumn<QByteArrayList>("reads");
    // wanted() at the start, then after each read once next() is drained.
    QTest::addColumn<QList<qint64>>("wants");

    const QVariantMap length4 = lengthSettings(4);
    // 0 stands for no wish, as these modes cannot know where the message ends. The list has one
    // entry more than there are reads, for the state before the first.
    QTest::newRow("bytes: any read will do")
            << QVariantMap() << QByteArrayList{ "ab", "c" } << QList<qint64>{ 0, 0, 0 };
    QTest::newRow("lines: any read will do")
            << QVariantMap{ { "mode", "lines" } } << QByteArrayList{ "ab\nc", "d" }
            << QList<qint64>{ 0, 0, 0 };
    QTest::newRow("delimiter: any read will do")
            << QVariantMap{ { "mode", "delimiter" }, { "delimiter", "--" } }
            << QByteArrayList{ "ab-", "-" } << QList<qint64>{ 0, 0, 0 };
    QTest::newRow("length: the header, then the body, then the next header")
            << length4 << QByteArrayList{ field(5, 4), "abcde" } << QList<qint64>{ 4, 5, 4 };
    // One byte of the header leaves 3 to ask for, then the whole body of 5, then 3 after "ab", and
    // at last the next header's 4.
    QTest::newRow("length: the rest of a split header, then of a split body")
            << length4 << QByteArrayList{ field(5, 4).left(1), field(5, 4).mid(1), "ab", "cde" }
            << QList<qint64>{ 4, 3, 5, 3, 4 };
    // The header is 3 + 2 = 5 bytes; "ty" leaves 3 of them. The second read completes it and
    // announces 2 bytes, taken one by one.
    QTest::newRow("length: the offset's bytes are part of the header")
            << with(lengthSettings(2), "length_offset", 3)
            << QByteArrayList{ "ty", "p" + field(2, 2), "a", "b" }
            << QList<qint64>{ 5, 3, 2, 1, 5 };
    // keep_header changes what is given out but not what is asked for: the header is in already,
    // so only the 3 bytes of the body are.
    QTest::newRow("length: keep_header, the rest of the frame")
            << with(length4, "keep_header", true) << QByteArrayList{ field(3, 4), "ab", "c" }
            << QList<qint64>{ 4, 3, 1, 4 };
    // The field says 4 and the adjustment takes 1 away, so 3 bytes are wanted. Asking for 4 would
    // read into the next frame.
    QTest::newRow("length: the adjustment counts in the body")
            << with(lengthSettings(1), "length_adjustment", -1)
            << QByteArrayList{ field(4, 1), "abc" } << QList<qint64>{ 1, 3, 1 };
    QTest::newRow("length: an empty body, the next header at once")
            << length4 << QByteArrayList{ field(0, 4) } << QList<qint64>{ 4, 4 };
    // The read holds a whole frame and 3 bytes of the next header, so a single byte is missing.
    QTest::newRow("length: a read past its frame, the rest of the next header")
            << length4 << QByteArrayList{ field(2, 4) + "ab" + field(1, 4).left(3) }
            << QList<qint64>{ 4, 1 };
    // The second header announces 3 bytes and the b is one of them, which leaves 2.
    QTest::newRow("length: a read past its frame, the rest of the next body")
            << length4 << QByteArrayList{ field(1, 4) + "a" + field(3, 4) + "b" }
            << QList<qint64>{ 4, 2 };
    // After an error 0 no longer means that any read will do, so the status has to be looked at as
    // well.
    QTest::newRow("length: nothing once a header is too large")
            << with(length4, "max_message_size", 3) << QByteArrayList{ field(4, 4) }
            << QList<qint64>{ 4, 0 };
    QTest::newRow("length: nothing after a bad header")
            << with(lengthSettings(1), "length_adjustment", -2) << QByteArrayList{ field(1, 1) }
            << QList<qint64>{ 1, 0 };
}

void tst_MessageFraming::wanted()
{
    QFETCH(QVariantMap, settings);
    QFETCH(QByteArrayList, reads);
    QFETCH(QList<qint64>, wants);

    MessageFraming framing;
    QString error;
    QVERIFY2(MessageFraming::fromMap(settings, &framing, &error), qPrintable(error));
    MessageDecoder decoder(framing);
    // The first entry is taken before any read and must already be the full header's size in mode
    // "length".
    QList<qint64> got{ decoder.wanted() };
    for (const QByteArray &read : qAsConst(reads)) {
        decoder.feed(read);
        // While a whole message waits, the decoder asks for nothing.
        QByteArray message;
        while (true) {
            // Asked before next(), because only the result of next() tells whether a whole message
            // was waiting at that moment. If there was one, the answer must have been 0: more
            // bytes are not needed yet.
            const qint64 before = decoder.wanted();
            if (!decoder.next(&message))
                break;
            QCOMPARE(before, qint64(0));
        }
        // By now next() has returned false, so this is the wish for the next read.
        got.append(decoder.wanted());
    }
    QCOMPARE(got, wants);
}

void tst_MessageFraming::bodyReadWholeIsTheMessage_data()
{
    QTest::addColumn<QVariantMap>("settings");
    QTest::addColumn<QByteArray>("header");

    QTest::newRow("4-byte field") << lengthSettings(4) << field(300, 4);
    // With one byte the order makes no difference, so the field is built with the default one.
    QTest::newRow("1-byte little-endian field") << lengthSettings(1, false) << field(255, 1);
    QTest::newRow("offset before the field")
            << with(lengthSettings(2), "length_offset", 2) << "ty" + field(64, 2);
    // The field says 66, of which 2 are the field itself; the body has 64 bytes.
    QTest::newRow("the field counts itself")
            << with(lengthSettings(2), "length_adjustment", -2) << field(66, 2);
}

void tst_MessageFraming::bodyReadWholeIsTheMessage()
{
    QFETCH(QVariantMap, settings);
    QFETCH(QByteArray, header);

    MessageFraming framing;
    QString error;
    QVERIFY2(MessageFraming::fromMap(settings, &framing, &error), qPrintable(error));
    MessageDecoder decoder(framing);
    // The first wish is the whole header, the bytes of the offset included.
    QCOMPARE(decoder.wanted(), qint64(header.size()));
    decoder.feed(header);
    QByteArray message;
    // The header alone makes no message, but the call lets the decoder work out how long the body
    // is.
    QVERIFY(!decoder.next(&message));
    // The header is still counted as held while its body is to come.
    QCOMPARE(decoder.pendingBytes(), qint64(header.size()));
    // The body is made just as long as the decoder asks, so this one read holds the whole of it
    // and nothing else.
    const QByteArray body = pattern(qsizetype(decoder.wanted()));
    // If wanted() were 0 here, the rest of the test would only compare empty arrays.
    QVERIFY(!body.isEmpty());
    decoder.feed(body);
    QVERIFY(decoder.next(&message));
    QCOMPARE(message, body);
    // The read's bytes themselves, not a copy of them.
    QCOMPARE(message.constData(), body.constData());
    QVERIFY(!decoder.next(&message));
    QCOMPARE(decoder.pendingBytes(), qint64(0));
    // Ready for the next frame: nothing is held, and a whole header is asked for again.
    QCOMPARE(decoder.wanted(), qint64(header.size()));
}

void tst_MessageFraming::encode_data()
{
    QTest::addColumn<QVariantMap>("settings");
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("frame");

    QTest::newRow("bytes: as it is") << QVariantMap() << QByteArray("a\nb") << QByteArray("a\nb");
    QTest::newRow("lines") << QVariantMap{ { "mode", "lines" } } << QByteArray("abc")
                           << QByteArray("abc\n");
    // An empty message is allowed and is just the line end; reading it gives an empty message
    // again.
    QTest::newRow("lines: empty") << QVariantMap{ { "mode", "lines" } } << QByteArray()
                                  << QByteArray("\n");
    QTest::newRow("lines: a CR inside")
            << QVariantMap{ { "mode", "lines" } } << QByteArray("a\rb") << QByteArray("a\rb\n");
    // The limit counts the message without the newline, so the frame may be one byte longer.
    QTest::newRow("lines: exactly max")
            << QVariantMap{ { "mode", "lines" }, { "max_message_size", 3 } } << QByteArray("abc")
            << QByteArray("abc\n");
    const QVariantMap dashes{ { "mode", "delimiter" }, { "delimiter", "--" } };
    QTest::newRow("delimiter") << dashes << QByteArray("a-b") << QByteArray("a-b--");
    QTest::newRow("delimiter: empty") << dashes << QByteArray() << QByteArray("--");
    // "xa" and "ab" make "xaab". The first "ab" in it is the delimiter that was added, so reading
    // gives "xa" back. Compare the refused row where this goes wrong.
    QTest::newRow("delimiter: ending with part of a delimiter that reads back")
            << QVariantMap{ { "mode", "delimiter" }, { "delimiter", "ab" } } << QByteArray("xa")
            << QByteArray("xaab");
    for (const int size : { 1, 2, 4, 8 }) {
        for (const bool bigEndian : { true, false }) {
            const QByteArray name = QByteArray("length: ") + QByteArray::number(size) + "-byte "
                    + (bigEndian ? "big" : "little") + "-endian";
            // 258 does not fit into one byte, so that size uses 200. For the others the two
            // different bytes of 258 show the byte order.
            const int bodySize = size == 1 ? 200 : 258;
            QTest::newRow(name.constData()) << lengthSettings(size, bigEndian) << pattern(bodySize)
                                            << field(bodySize, size, bigEndian) + pattern(bodySize);
        }
    }
    QTest::newRow("length: empty") << lengthSettings(2) << QByteArray() << field(0, 2);
    QTest::newRow("length: 1-byte field, 255 bytes")
            << lengthSettings(1) << pattern(255) << field(255, 1) + pattern(255);
    // Sending takes the adjustment away where reading adds it: 3 - (-2) = 5 goes into the field.
    QTest::newRow("length: negative adjustment, the field counts itself")
            << with(lengthSettings(2), "length_adjustment", -2) << QByteArray("abc")
            << field(5, 2) + "abc";
    // 3 - 3 = 0, so the field is zero although the body has 3 bytes.
    QTest::newRow("length: positive adjustment") << with(lengthSettings(1), "length_adjustment", 3)
                                                 << QByteArray("abc") << field(0, 1) + "abc";
    QTest::newRow("length: keep_header changes nothing on sending")
            << with(lengthSettings(4), "keep_header", true) << QByteArray("ab")
            << field(2, 4) + "ab";
    // 3 + (INT64_MAX - 3) is exactly INT64_MAX, the largest value that can be sent. One step more
    // would be refused.
    QTest::newRow("length: 8-byte field, the most negative adjustment that fits")
            << with(lengthSettings(8), "length_adjustment", -(kInt64Max - 3)) << QByteArray("abc")
            << field(quint64(kInt64Max), 8) + "abc";
}

void tst_MessageFraming::encode()
{
    QFETCH(QVariantMap, settings);
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, frame);

    MessageFraming framing;
    QString error;
    QVERIFY2(MessageFraming::fromMap(settings, &framing, &error), qPrintable(error));
    QByteArray encoded;
    QVERIFY2(framing.encode(message, &encoded, &error), qPrintable(error));
    QCOMPARE(encoded, frame);

    // The same framing reads it back, also twice in a row and byte by byte (mode "bytes"
    // gives the reads as they came).
    const QByteArray expected = framing.keepHeader() ? frame : message;
    // In mode "bytes" every read is a message, so reads of one byte would never give the frame
    // back. It is fed as two whole reads instead.
    const bool bytes = framing.mode() == MessageFraming::Mode::Bytes;
    const Decoded twice =
            decodeReads(framing, bytes ? QByteArrayList{ frame, frame } : chunks(frame + frame, 1));
    // The second copy comes out right only if the first frame ended where it should.
    QCOMPARE(twice.messages, (QByteArrayList{ expected, expected }));
    QCOMPARE(twice.status, Status::Ok);
    QCOMPARE(twice.pending, qint64(0));
}

void tst_MessageFraming::encodeRefused_data()
{
    QTest::addColumn<QVariantMap>("settings");
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QString>("error");

    const QVariantMap lines4{ { "mode", "lines" }, { "max_message_size", 4 } };
    // Reading would cut this into two messages, "a" and "b".
    QTest::newRow("lines: a newline inside")
            << lines4 << QByteArray("a\nb") << "the message contains a newline";
    // With the newline added the CR would look like part of the line end, and the reader would get
    // "ab" without it.
    QTest::newRow("lines: ending with the CR that reading drops")
            << lines4 << QByteArray("ab\r") << "the message ends with a carriage return";
    QTest::newRow("lines: max + 1") << lines4 << QByteArray("abcde")
                                    << "the message has 5 bytes, above 'max_message_size' (4)";
    const QVariantMap delimiter{ { "mode", "delimiter" }, { "delimiter", "aa" } };
    QTest::newRow("delimiter: inside")
            << delimiter << QByteArray("xaay") << "the message contains the delimiter";
    // "xa" and "aa" make "xaaa", and the first "aa" in it starts at index 1. The reader would get
    // "x" and keep an "a" left over, though the message itself does not contain the delimiter.
    QTest::newRow("delimiter: the last byte and the delimiter read as an earlier one")
            << delimiter << QByteArray("xa")
            << "the message's last bytes and the delimiter would read as an earlier delimiter";
    QTest::newRow("delimiter: max + 1")
            << with(delimiter, "max_message_size", 2) << QByteArray("xyz")
            << "the message has 3 bytes, above 'max_message_size' (2)";
    QTest::newRow("length: max + 1")
            << with(lengthSettings(4), "max_message_size", 2) << QByteArray("abc")
            << "the message has 3 bytes, above 'max_message_size' (2)";
    // The message brings no bytes to put in front of the field, so a framing with an offset can be
    // read but not sent.
    QTest::newRow("length: a non-zero offset")
            << with(lengthSettings(4), "length_offset", 1) << QByteArray("abc")
            << "'length_offset' must be 0 to send";
    QTest::newRow("length: longer than a 1-byte field holds")
            << lengthSettings(1) << pattern(256) << "the 1-byte length field cannot hold 256";
    // 0 + 65536 is one more than the 65535 that two bytes hold, even though the message is empty.
    QTest::newRow("length: longer than a 2-byte field holds after the adjustment")
            << with(lengthSettings(2), "length_adjustment", -65536) << QByteArray()
            << "the 2-byte length field cannot hold 65536";
    // 0 - INT64_MIN is 9223372036854775808. Eight bytes could hold it, but decoding refuses a
    // value above INT64_MAX, and so does sending.
    QTest::newRow("length: an 8-byte value above INT64_MAX")
            << with(lengthSettings(8), "length_adjustment", kInt64Min) << QByteArray()
            << "the 8-byte length field cannot hold 9223372036854775808";
    // 3 - 5 = -2, which an unsigned field cannot express.
    QTest::newRow("length: a negative field value")
            << with(lengthSettings(4), "length_adjustment", 5) << QByteArray("abc")
            << "the length field would be negative (-2)";
}

void tst_MessageFraming::encodeRefused()
{
    QFETCH(QVariantMap, settings);
    QFETCH(QByteArray, message);
    QFETCH(QString, error);

    MessageFraming framing;
    QString text;
    QVERIFY2(MessageFraming::fromMap(settings, &framing, &text), qPrintable(text));
    // Filled with a known text, to see that a refusal does not write to the output.
    QByteArray frame("untouched");
    QVERIFY(!framing.encode(message, &frame, &text));
    QCOMPARE(text, error);
    QCOMPARE(frame, QByteArray("untouched"));
}

void tst_MessageFraming::largeMessageInManyReads_data()
{
    QTest::addColumn<QVariantMap>("settings");
    // Exactly the size of the message, so the limit is met at its edge while the data comes in
    // pieces.
    const qint64 max = 64 * 1024 * 1024;
    QTest::newRow("lines") << QVariantMap{ { "mode", "lines" }, { "max_message_size", max } };
    QTest::newRow("delimiter") << QVariantMap{ { "mode", "delimiter" },
                                               { "delimiter", "\r\n\r\n" },
                                               { "max_message_size", max } };
    QTest::newRow("length") << QVariantMap{ { "mode", "length" }, { "max_message_size", max } };
    QTest::newRow("length, keep_header") << QVariantMap{ { "mode", "length" },
                                                         { "max_message_size", max },
                                                         { "keep_header", true } };
}

void tst_MessageFraming::largeMessageInManyReads()
{
    QFETCH(QVariantMap, settings);
    MessageFraming framing;
    QString error;
    QVERIFY2(MessageFraming::fromMap(settings, &framing, &error), qPrintable(error));

    // A 64 MiB message of the largest size allowed, a small one after it, in 64 KiB reads
    // that do not line up with the frames.
    const QByteArray large = pattern(64 * 1024 * 1024);
    QByteArray stream;
    // The frame is longer than the message by 1 byte in mode "lines", and by 4 with this delimiter
    // or the default length field.
    QVERIFY(framing.encode(large, &stream, &error));
    QByteArray small;
    QVERIFY(framing.encode("tail", &small, &error));
    // Kept before the small frame is added, as the checks below need to know where the large one
    // ends.
    const qsizetype largeFrameSize = stream.size();
    // Shares its data with the stream until the next line changes the stream, which then gets a
    // copy of its own.
    const QByteArray largeFrame = stream;
    stream += small;

    MessageDecoder decoder(framing);
    QByteArrayList messages;
    qint64 fed = 0;
    const qsizetype readSize = 64 * 1024;
    // 1024 reads of 64 KiB cover the 64 MiB, and one short read brings the rest. A search that
    // began anew at the first byte for each read would go over some 32 GiB, so a decoder that does
    // not remember how far it has looked would take very long here.
    for (qsizetype i = 0; i < stream.size(); i += readSize) {
        const QByteArray read = stream.mid(i, readSize);
        decoder.feed(read);
        fed += read.size();
        QByteArray message;
        while (decoder.next(&message))
            messages.append(message);
        // Until the large message is whole, every byte fed must be held, its header included.
        // Afterwards only bytes that came behind the large frame may be.
        if (messages.isEmpty())
            QCOMPARE(decoder.pendingBytes(), fed);
        else
            QVERIFY(decoder.pendingBytes() <= fed - largeFrameSize);
    }
    QCOMPARE(decoder.status(), Status::Ok);
    QCOMPARE(messages.size(), 2);
    // Compared with == inside QVERIFY, so a failure does not try to print 64 MiB.
    QVERIFY(messages.at(0) == (framing.keepHeader() ? largeFrame : large));
    // The small message shows that the decoder found the right place again after the large one.
    QCOMPARE(messages.at(1), framing.keepHeader() ? small : QByteArray("tail"));
    QCOMPARE(decoder.pendingBytes(), qint64(0));
}

// Gives main() with a QCoreApplication and no display. The moc file has to be included, since the
// class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(tst_MessageFraming)
#include "tst_messageframing.moc"
