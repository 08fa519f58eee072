#include "session/messagedecoder.h"

#include <cstring>
#include <limits>
#include <utility>

MessageDecoder::MessageDecoder(const MessageFraming &framing)
    : m_framing(framing),
      m_mode(framing.mode()),
      m_delimiter(framing.delimiter()),
      m_maxMessageSize(framing.maxMessageSize()),
      m_headerSize(framing.mode() == MessageFraming::Mode::Length
                           ? qsizetype(framing.lengthOffset() + framing.lengthSize())
                           : 0)
{
}

void MessageDecoder::feed(const QByteArray &bytes)
{
    if (m_status != Status::Ok || bytes.isEmpty())
        return;
    if (m_mode == MessageFraming::Mode::Bytes) {
        m_blocks.push_back(bytes);
        m_blockBytes += bytes.size();
        return;
    }
    if (!m_next.isEmpty()) {
        // Fed again before the frame it completes was taken.
        m_buffer.append(m_next.constData() + m_nextStart, m_next.size() - m_nextStart);
        m_next = QByteArray();
        m_nextStart = 0;
    }
    if (m_start == m_buffer.size()) {
        // Nothing held: the read is shared, not copied.
        m_buffer = bytes;
        m_start = 0;
        m_searchFrom = 0;
        return;
    }
    // Drop what was taken before the buffer grows. A caller that drains next() after each
    // read has taken everything before the incomplete message, which is moved once here.
    if (m_start > 0) {
        m_buffer.remove(0, m_start);
        m_searchFrom -= m_start;
        m_start = 0;
    }
    // A length frame whose size is known grows its buffer once, and takes from a read only
    // the bytes it lacks: the rest of the read waits as it came, for the frames after it.
    const qsizetype held = m_buffer.size();
    const qsizetype frameBytes = qsizetype(m_frameSize) - (m_headerDropped ? m_headerSize : 0);
    if (m_frameSize >= 0 && frameBytes > held) {
        const qsizetype lacking = frameBytes - held;
        m_buffer.reserve(frameBytes);
        if (bytes.size() > lacking) {
            m_buffer.append(bytes.constData(), lacking);
            m_next = bytes;
            m_nextStart = lacking;
            return;
        }
    }
    m_buffer.append(bytes);
}

bool MessageDecoder::next(QByteArray *message)
{
    if (m_status != Status::Ok)
        return false;
    switch (m_mode) {
    case MessageFraming::Mode::Bytes:
        if (m_blocks.empty())
            return false;
        *message = std::move(m_blocks.front());
        m_blocks.pop_front();
        m_blockBytes -= message->size();
        return true;
    case MessageFraming::Mode::Lines:
    case MessageFraming::Mode::Delimiter:
        return nextDelimited(message);
    case MessageFraming::Mode::Length:
        return nextLength(message);
    }
    return false;
}

qint64 MessageDecoder::pendingBytes() const
{
    if (m_mode == MessageFraming::Mode::Bytes)
        return m_blockBytes;
    return frameHeld() + (m_next.size() - m_nextStart);
}

qint64 MessageDecoder::wanted() const
{
    if (m_mode != MessageFraming::Mode::Length || m_status != Status::Ok || !m_next.isEmpty())
        return 0;
    const qint64 target = m_frameSize < 0 ? qint64(m_headerSize) : m_frameSize;
    return qMax<qint64>(target - frameHeld(), 0);
}

qint64 MessageDecoder::frameHeld() const
{
    return m_buffer.size() - m_start + (m_headerDropped ? m_headerSize : 0);
}

bool MessageDecoder::nextDelimited(QByteArray *message)
{
    const qsizetype d = m_delimiter.size();
    qsizetype found = -1;
    if (d == 1) {
        // memchr() scans a word at a time; Qt 5's indexOf(char) goes byte by byte.
        const char *begin = m_buffer.constData();
        const void *at = std::memchr(begin + m_searchFrom, m_delimiter.at(0),
                                     size_t(m_buffer.size() - m_searchFrom));
        if (at)
            found = static_cast<const char *>(at) - begin;
    } else {
        found = m_buffer.indexOf(m_delimiter, m_searchFrom);
    }
    if (found < 0) {
        // A delimiter split across reads starts in the last d - 1 bytes at the earliest.
        m_searchFrom = qMax(m_start, m_buffer.size() - (d - 1));
        if (m_buffer.size() - m_start - delimiterTail() > m_maxMessageSize)
            return fail(Status::TooLarge);
        return false;
    }
    qsizetype size = found - m_start;
    if (m_mode == MessageFraming::Mode::Lines && size > 0 && m_buffer.at(found - 1) == '\r')
        --size;
    if (size > m_maxMessageSize)
        return fail(Status::TooLarge);
    take(m_start, size, found + d, message);
    return true;
}

qsizetype MessageDecoder::delimiterTail() const
{
    const qsizetype held = m_buffer.size() - m_start;
    if (m_mode == MessageFraming::Mode::Lines)
        return held > 0 && m_buffer.at(m_buffer.size() - 1) == '\r' ? 1 : 0;
    const char *end = m_buffer.constData() + m_buffer.size();
    for (qsizetype k = qMin(held, qsizetype(m_delimiter.size()) - 1); k > 0; --k) {
        if (std::memcmp(end - k, m_delimiter.constData(), size_t(k)) == 0)
            return k;
    }
    return 0;
}

bool MessageDecoder::nextLength(QByteArray *message)
{
    const qint64 held = frameHeld();
    if (m_frameSize < 0) {
        if (held < m_headerSize)
            return false;
        const int lengthSize = m_framing.lengthSize();
        const auto *field = reinterpret_cast<const uchar *>(m_buffer.constData() + m_start
                                                            + m_framing.lengthOffset());
        quint64 value = 0;
        for (int i = 0; i < lengthSize; ++i) {
            const int shift = 8 * (m_framing.bigEndian() ? lengthSize - 1 - i : i);
            value |= quint64(field[i]) << shift;
        }
        if (value > quint64(std::numeric_limits<qint64>::max()))
            return fail(Status::BadHeader);
        const qint64 adjustment = m_framing.lengthAdjustment();
        if (adjustment > 0 && qint64(value) > std::numeric_limits<qint64>::max() - adjustment)
            return fail(Status::BadHeader);
        const qint64 body = qint64(value) + adjustment;
        if (body < 0)
            return fail(Status::BadHeader);
        if (body > m_maxMessageSize)
            return fail(Status::TooLarge);
        m_frameSize = m_headerSize + body;
        // A header that came on its own is not needed any more: the body's first read can
        // then be the buffer, and the message, as it came.
        if (held == m_headerSize && body > 0 && !m_framing.keepHeader()) {
            m_buffer = QByteArray();
            m_start = 0;
            m_searchFrom = 0;
            m_headerDropped = true;
        }
    }
    if (held < m_frameSize)
        return false;
    const qsizetype header = m_headerDropped ? 0 : m_headerSize;
    const qsizetype frameEnd = m_start + header + qsizetype(m_frameSize - m_headerSize);
    if (m_framing.keepHeader())
        take(m_start, qsizetype(m_frameSize), frameEnd, message);
    else
        take(m_start + header, qsizetype(m_frameSize) - m_headerSize, frameEnd, message);
    m_frameSize = -1;
    m_headerDropped = false;
    // The frame ended the buffer: what came after it in the same read is next.
    if (!m_next.isEmpty() && m_start == m_buffer.size()) {
        m_buffer = std::exchange(m_next, QByteArray());
        m_start = m_searchFrom = std::exchange(m_nextStart, 0);
    }
    return true;
}

void MessageDecoder::take(qsizetype begin, qsizetype size, qsizetype frameEnd, QByteArray *message)
{
    if (begin == 0 && frameEnd == m_buffer.size()) {
        // The buffer is this one message (a large one gathered over many reads): hand it
        // over rather than copy it.
        QByteArray whole = std::move(m_buffer);
        whole.truncate(size);
        *message = std::move(whole);
        m_buffer = QByteArray();
        m_start = 0;
        m_searchFrom = 0;
        return;
    }
    *message = m_buffer.mid(begin, size);
    m_start = frameEnd;
    m_searchFrom = frameEnd;
    if (m_start == m_buffer.size()) {
        m_buffer = QByteArray();
        m_start = 0;
        m_searchFrom = 0;
    }
}

bool MessageDecoder::fail(Status status)
{
    m_status = status;
    m_buffer = QByteArray();
    m_start = 0;
    m_searchFrom = 0;
    m_frameSize = -1;
    m_headerDropped = false;
    m_next = QByteArray();
    m_nextStart = 0;
    return false;
}
