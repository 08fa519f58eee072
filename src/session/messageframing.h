#ifndef MESSAGEFRAMING_H
#define MESSAGEFRAMING_H

// Internal to the library.

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QVariantMap>
#include <QtCore/QtGlobal>

/*
    How one client's byte stream is cut into messages: the settings a host gives as a map,
    checked once, and the framing of a message to send. MessageDecoder does the cutting.

    The map's keys (every one optional; an empty map is mode "bytes"):
      "mode"               QString     "bytes" (blocks as read), "lines", "delimiter", "length"
      "delimiter"          QByteArray  1 to 16 bytes; mode "delimiter" only, required there. A
                                       QString is taken too, as its UTF-8 bytes, since a host's
                                       {"delimiter", "\r\n"} makes one.
      "max_message_size"   integer     1 to 1073741824 bytes (default 1048576); the framed
                                       modes. In mode "length" it bounds the body: a message
                                       kept with its header is up to length_offset +
                                       length_size bytes longer.
      "length_size"        integer     1, 2, 4 or 8 (default 4): the length field's bytes
      "length_offset"      integer     0 to 65536 (default 0): bytes before the field
      "length_adjustment"  integer     signed 64 bits (default 0): added to the field's value
                                       to give the bytes that follow the field
      "big_endian"         bool        the field's byte order (default true)
      "keep_header"        bool        a message is the whole frame rather than the body
                                       (default false)
    The last five belong to mode "length". An integer is a QVariant of int, uint, qint64 or
    quint64 (a double is refused), a bool one of bool, a mode a QString.

    toMap() fills in every key whatever the mode, the numbers as qint64 but "length_size" (int). A
   key that does not apply to the mode shows its default ("delimiter" shows "\n" in mode "lines",
   empty in "bytes" and "length"), and fromMap() takes such a key when it holds exactly that value,
   so that a map read back from toMap() is always accepted; any other value for it is refused.
*/
class MessageFraming
{
public:
    enum class Mode { Bytes, Lines, Delimiter, Length };

    static constexpr qint64 kDefaultMaxMessageSize = 1048576;
    static constexpr qint64 kMaxMessageSizeLimit = 1073741824;
    static constexpr int kMaxDelimiterSize = 16;
    static constexpr qint64 kMaxLengthOffset = 65536;

    // Mode "bytes".
    MessageFraming() = default;

    // Settings from a host's map. False with a short text for the log ("unknown key 'foo'")
    // when a key is unknown, of the wrong type, out of range or of another mode; *out is then
    // left as it was.
    static bool fromMap(const QVariantMap &settings, MessageFraming *out, QString *error);
    // Every key, with the settings in force.
    QVariantMap toMap() const;

    // The bytes to send for one message, which the same framing reads back as that message.
    // False with a short text for the log when it cannot: a message longer than
    // max_message_size, one holding its delimiter (or in mode "lines" a '\n', or ending with
    // the '\r' that reading drops), one whose length the field cannot hold, a non-zero
    // length_offset. Mode "bytes" sends the message as it is.
    bool encode(const QByteArray &message, QByteArray *frame, QString *error) const;

    Mode mode() const { return m_mode; }
    // The delimiter of mode "delimiter"; "\n" in mode "lines", empty in the others.
    QByteArray delimiter() const;
    qint64 maxMessageSize() const { return m_maxMessageSize; }
    int lengthSize() const { return m_lengthSize; }
    qint64 lengthOffset() const { return m_lengthOffset; }
    qint64 lengthAdjustment() const { return m_lengthAdjustment; }
    bool bigEndian() const { return m_bigEndian; }
    bool keepHeader() const { return m_keepHeader; }

private:
    Mode m_mode = Mode::Bytes;
    QByteArray m_delimiter;
    qint64 m_maxMessageSize = kDefaultMaxMessageSize;
    int m_lengthSize = 4;
    qint64 m_lengthOffset = 0;
    qint64 m_lengthAdjustment = 0;
    bool m_bigEndian = true;
    bool m_keepHeader = false;
};

#endif // MESSAGEFRAMING_H
