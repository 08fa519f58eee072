// Message framing under arbitrary streams and reads: settings from the input's first bytes,
// the rest fed in pieces it chooses, and what must hold whatever comes.
//
// Input: mode, flags (length size, byte order, keep_header, delimiter size), offset,
// adjustment, max size, the delimiter's bytes, a count of read sizes and the sizes, then the
// stream (what the sizes leave is fed as one last read).

#include "session/messagedecoder.h"
#include "session/messageframing.h"

#include <QtCore/QByteArray>
#include <QtCore/QByteArrayList>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

#define FUZZ_CHECK(condition)                                                            \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (false)

namespace {

class Input
{
public:
    Input(const uint8_t *data, size_t size) : m_data(data), m_size(size) { }
    uint8_t byte() { return m_position < m_size ? m_data[m_position++] : 0; }
    QByteArray rest() const
    {
        return QByteArray(reinterpret_cast<const char *>(m_data + m_position),
                          int(m_size - m_position));
    }

private:
    const uint8_t *m_data;
    size_t m_size;
    size_t m_position = 0;
};

struct Decoded
{
    QByteArrayList messages;
    MessageDecoder::Status status = MessageDecoder::Status::Ok;
    qint64 pending = 0;
};

// The bytes a decoder may hold once drained: one incomplete message.
qint64 pendingBound(const MessageFraming &framing)
{
    const qint64 max = framing.maxMessageSize();
    switch (framing.mode()) {
    case MessageFraming::Mode::Bytes:
        return 0;
    case MessageFraming::Mode::Lines:
        return max + 1;
    case MessageFraming::Mode::Delimiter:
        return max + framing.delimiter().size() - 1;
    case MessageFraming::Mode::Length:
        return framing.lengthOffset() + framing.lengthSize() + max - 1;
    }
    return 0;
}

// The longest message: the body's limit, and with keep_header the header too.
qint64 messageBound(const MessageFraming &framing)
{
    if (framing.mode() == MessageFraming::Mode::Length && framing.keepHeader())
        return framing.maxMessageSize() + framing.lengthOffset() + framing.lengthSize();
    return framing.maxMessageSize();
}

Decoded decode(const MessageFraming &framing, const QByteArrayList &reads)
{
    Decoded decoded;
    MessageDecoder decoder(framing);
    const bool bytesMode = framing.mode() == MessageFraming::Mode::Bytes;
    for (const QByteArray &read : reads) {
        decoder.feed(read);
        QByteArray message;
        int taken = 0;
        while (decoder.next(&message)) {
            if (bytesMode) {
                FUZZ_CHECK(message == read && ++taken == 1);
            } else {
                FUZZ_CHECK(message.size() <= messageBound(framing));
            }
            decoded.messages.append(message);
        }
        FUZZ_CHECK(decoder.pendingBytes() >= 0);
        FUZZ_CHECK(decoder.pendingBytes() <= pendingBound(framing));
        if (decoder.status() != MessageDecoder::Status::Ok)
            FUZZ_CHECK(decoder.pendingBytes() == 0);
    }
    decoded.status = decoder.status();
    decoded.pending = decoder.pendingBytes();
    QByteArray message;
    FUZZ_CHECK(!decoder.next(&message));
    return decoded;
}

QVariantMap settingsFrom(Input *input)
{
    static const char *const modes[] = { "bytes", "lines", "delimiter", "length" };
    static const int lengthSizes[] = { 1, 2, 4, 8 };
    static const qint64 extremeAdjustments[] = {
        std::numeric_limits<qint64>::max(),
        std::numeric_limits<qint64>::min(),
        std::numeric_limits<qint64>::max() - 1,
        std::numeric_limits<qint64>::min() + 1,
        255,
        -256,
        65535,
        -65536,
    };
    const uint8_t mode = input->byte() % 4;
    const uint8_t flags = input->byte();
    const uint8_t offset = input->byte();
    const uint8_t adjustment = input->byte();
    const uint8_t max = input->byte();

    QVariantMap settings;
    settings.insert("mode", QString::fromLatin1(modes[mode]));
    if (mode != 0)
        settings.insert("max_message_size",
                        max == 255 ? MessageFraming::kMaxMessageSizeLimit : qint64(1 + max % 64));
    if (mode == 2) {
        QByteArray delimiter;
        const int size = 1 + (flags >> 4) % 4;
        for (int i = 0; i < size; ++i)
            delimiter.append(char(input->byte()));
        settings.insert("delimiter", delimiter);
    }
    if (mode == 3) {
        settings.insert("length_size", lengthSizes[flags % 4]);
        settings.insert("big_endian", bool(flags & 4));
        settings.insert("keep_header", bool(flags & 8));
        settings.insert("length_offset", offset % 4);
        settings.insert("length_adjustment",
                        adjustment >= 0xf8 ? extremeAdjustments[adjustment - 0xf8]
                                           : qint64(int8_t(adjustment)));
    }
    return settings;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input input(data, size);
    const QVariantMap settings = settingsFrom(&input);
    MessageFraming framing;
    QString error;
    FUZZ_CHECK(MessageFraming::fromMap(settings, &framing, &error));
    // The map read back is taken as it is.
    MessageFraming again;
    FUZZ_CHECK(MessageFraming::fromMap(framing.toMap(), &again, &error));
    FUZZ_CHECK(again.toMap() == framing.toMap());

    QList<int> readSizes;
    for (int count = input.byte() % 16; count > 0; --count)
        readSizes.append(input.byte());
    const QByteArray stream = input.rest();
    QByteArrayList reads;
    int position = 0;
    for (const int readSize : readSizes) {
        reads.append(stream.mid(position, readSize));
        position = qMin(position + readSize, stream.size());
    }
    reads.append(stream.mid(position));

    const Decoded split = decode(framing, reads);
    if (framing.mode() == MessageFraming::Mode::Bytes) {
        FUZZ_CHECK(split.messages.join() == stream);
        return 0;
    }
    // The reads' boundaries change nothing.
    const Decoded whole = decode(framing, QByteArrayList{ stream });
    FUZZ_CHECK(whole.messages == split.messages);
    FUZZ_CHECK(whole.status == split.status);
    FUZZ_CHECK(whole.pending == split.pending);

    // Every message sent back through the framing reads back as itself. What was read is
    // always sendable, but for a line ending in the '\r' that reading drops, and frames kept
    // whole or behind an offset.
    const bool keepHeader = framing.mode() == MessageFraming::Mode::Length && framing.keepHeader();
    for (const QByteArray &message : split.messages) {
        QByteArray frame;
        const bool encoded = framing.encode(message, &frame, &error);
        const bool sendable = !keepHeader && framing.lengthOffset() == 0
                && !(framing.mode() == MessageFraming::Mode::Lines && message.endsWith('\r'));
        FUZZ_CHECK(encoded == sendable || (keepHeader && framing.lengthOffset() == 0));
        if (encoded) {
            const Decoded back = decode(framing, QByteArrayList{ frame });
            FUZZ_CHECK(back.messages == QByteArrayList{ keepHeader ? frame : message });
            FUZZ_CHECK(back.status == MessageDecoder::Status::Ok && back.pending == 0);
        }
        // A frame kept whole is one frame on its own.
        if (keepHeader) {
            const Decoded alone = decode(framing, QByteArrayList{ message });
            FUZZ_CHECK(alone.messages == QByteArrayList{ message });
            FUZZ_CHECK(alone.status == MessageDecoder::Status::Ok && alone.pending == 0);
        }
    }
    return 0;
}
