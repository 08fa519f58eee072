#ifndef MESSAGEDECODER_H
#define MESSAGEDECODER_H

// Internal to the library.

#include "session/messageframing.h"

#include <QtCore/QByteArray>
#include <QtCore/QtGlobal>

#include <deque>

/*
    Cuts one client's byte stream into whole messages, as its MessageFraming says. feed()
    keeps each read; next() does the cutting, so the caller feeds a read and then takes
    messages until next() says false. Work and copies are linear in the bytes fed: the
    delimiter search resumes where it stopped, a length frame's size is read once, and the
    bytes taken are dropped at the next feed rather than one message at a time.

    Limits, as soon as the bytes received show them (max = max_message_size):
      "lines"      a line holds at most max bytes before its "\n", or max bytes and the '\r'
                   that reading drops; max + 1 bytes without a '\n' are too large unless the
                   last is '\r', max + 2 always.
      "delimiter"  at most max bytes before the delimiter: too large once the bytes held,
                   less the longest tail of them that could begin the delimiter, pass max.
      "length"     the body (value + length_adjustment) is at most max, judged from the
                   header before the body arrives; with keep_header a message is the header
                   (length_offset + length_size bytes) longer. A value above INT64_MAX, an
                   overflow when the adjustment is added, or a negative body is a bad header.
    The bytes held after the caller has drained next() are those of one incomplete message:
    at most max + the delimiter's size - 1 ("lines": max + 1), or header + max.

    A caller that reads what wanted() asks for (mode "length": the header, then the rest of
    the frame) hands over each body as it was read: a frame's header is dropped once read,
    and a read that is the whole body becomes the message without a copy.
*/
class MessageDecoder
{
public:
    enum class Status { Ok, TooLarge, BadHeader };

    explicit MessageDecoder(const MessageFraming &framing);

    const MessageFraming &framing() const { return m_framing; }

    // One read's bytes. Ignored after an error.
    void feed(const QByteArray &bytes);
    // The next whole message, in the order received. False when none is complete yet, and
    // from the first fault on for good (status() then says which); the messages before the
    // fault are taken first. Mode "bytes" gives each non-empty read as it came.
    bool next(QByteArray *message);
    Status status() const { return m_status; }
    // The bytes fed and not yet taken: once next() has said false, those of the incomplete
    // message, its header included. Zero after an error, the bytes being dropped.
    qint64 pendingBytes() const;
    // Mode "length": the bytes that finish the header or the frame being gathered, for a
    // caller that can read just as many. 0 in the other modes, after an error, and until
    // next() has said false: then any read will do.
    qint64 wanted() const;

private:
    bool nextDelimited(QByteArray *message);
    bool nextLength(QByteArray *message);
    // The bytes at the end of the buffer that could be the start of a delimiter.
    qsizetype delimiterTail() const;
    // The bytes held from m_start on, a length frame's dropped header included.
    qint64 frameHeld() const;
    void take(qsizetype begin, qsizetype size, qsizetype frameEnd, QByteArray *message);
    bool fail(Status status);

    MessageFraming m_framing;
    MessageFraming::Mode m_mode;
    QByteArray m_delimiter;
    qint64 m_maxMessageSize;
    qsizetype m_headerSize;

    QByteArray m_buffer;
    // The first byte not yet taken, and where the search for the delimiter goes on.
    qsizetype m_start = 0;
    qsizetype m_searchFrom = 0;
    // Mode "length": the size of the frame at m_start once its header has been read, and
    // whether that header was dropped (it was all the buffer held, and is not kept): the
    // buffer then holds the body alone.
    qint64 m_frameSize = -1;
    bool m_headerDropped = false;
    // Mode "length": the rest of a read that completed the frame being gathered, from
    // m_nextStart on, kept as it came (no copy) until that frame is taken.
    QByteArray m_next;
    qsizetype m_nextStart = 0;
    // Mode "bytes": the reads not yet taken.
    std::deque<QByteArray> m_blocks;
    qint64 m_blockBytes = 0;
    Status m_status = Status::Ok;
};

#endif // MESSAGEDECODER_H
