/*
 * Turns a host's settings map into a checked framing, turns a framing back into a map, and wraps
 * outgoing messages so that a reader can find where each one ends. fromMap() settles the mode
 * first, then judges the other keys against it, with toMap() on a default framing as the reference
 * for keys that do not apply. encode() relies on what was checked there: a length field of 1, 2, 4
 * or 8 bytes and, in mode "delimiter", a delimiter that is not empty. Refusals go through one
 * helper, which stores the text and yields false.
 */
#include "session/messageframing.h"

#include <QtCore/QMetaType>
#include <QtCore/QVariant>

#include <cstring>
#include <limits>
#include <utility>

namespace {

// Indexed by the Mode value, and fromMap() casts a matched index back to Mode, so the order must
// follow the enum: "delimiter" is at 2, as Mode::Delimiter is.
const char *const kModeNames[] = { "bytes", "lines", "delimiter", "length" };

const QString kMode = QStringLiteral("mode");
const QString kDelimiter = QStringLiteral("delimiter");
const QString kMaxMessageSize = QStringLiteral("max_message_size");
const QString kLengthSize = QStringLiteral("length_size");
const QString kLengthOffset = QStringLiteral("length_offset");
const QString kLengthAdjustment = QStringLiteral("length_adjustment");
const QString kBigEndian = QStringLiteral("big_endian");
const QString kKeepHeader = QStringLiteral("keep_header");

QString modeName(MessageFraming::Mode mode)
{
    return QString::fromLatin1(kModeNames[int(mode)]);
}

QString quoted(const QString &key)
{
    return QLatin1Char('\'') + key + QLatin1Char('\'');
}

enum class IntegerCheck { Ok, NotInteger, OutOfRange };

// The integer types a host's map may hold; a quint64 above INT64_MAX is out of every range.
IntegerCheck integerValue(const QVariant &value, qint64 *out)
{
    // Compares the exact stored type instead of asking for a conversion, which would let a double
    // or a numeric string through. *out is written only on Ok.
    switch (value.userType()) {
    case QMetaType::Int:
        *out = value.toInt();
        return IntegerCheck::Ok;
    case QMetaType::UInt:
        *out = value.toUInt();
        return IntegerCheck::Ok;
    case QMetaType::LongLong:
        *out = value.toLongLong();
        return IntegerCheck::Ok;
    case QMetaType::ULongLong: {
        const quint64 unsignedValue = value.toULongLong();
        // Checked before the cast: 9223372036854775808 would turn negative as a qint64 and could
        // then pass for a valid length_adjustment.
        if (unsignedValue > quint64(std::numeric_limits<qint64>::max()))
            return IntegerCheck::OutOfRange;
        *out = qint64(unsignedValue);
        return IntegerCheck::Ok;
    }
    default:
        return IntegerCheck::NotInteger;
    }
}

QString rangeError(const QString &key)
{
    if (key == kMaxMessageSize)
        return QStringLiteral("'max_message_size' must be 1 to %1")
                .arg(MessageFraming::kMaxMessageSizeLimit);
    if (key == kLengthSize)
        return QStringLiteral("'length_size' must be 1, 2, 4 or 8");
    if (key == kLengthOffset)
        return QStringLiteral("'length_offset' must be 0 to %1")
                .arg(MessageFraming::kMaxLengthOffset);
    return QStringLiteral("'%1' must be %2 to %3")
            .arg(key)
            .arg(std::numeric_limits<qint64>::min())
            .arg(std::numeric_limits<qint64>::max());
}

bool appliesTo(const QString &key, MessageFraming::Mode mode)
{
    using M = MessageFraming::Mode;
    if (key == kDelimiter)
        return mode == M::Delimiter;
    if (key == kMaxMessageSize)
        return mode != M::Bytes;
    // Also the answer for "mode" and for unknown keys, where fromMap() does not use it.
    return mode == M::Length;
}

// The largest value the length field holds; above INT64_MAX no frame could be held anyway.
quint64 largestFieldValue(int lengthSize)
{
    // Eight bytes are handled apart because shifting a 64-bit value by 64 is undefined. For 2
    // bytes the result is (1 << 16) - 1 = 65535.
    return lengthSize == 8 ? quint64(std::numeric_limits<qint64>::max())
                           : (quint64(1) << (8 * lengthSize)) - 1;
}

bool refuse(QString *error, const QString &text)
{
    if (error)
        *error = text;
    return false;
}

} // namespace

bool MessageFraming::fromMap(const QVariantMap &settings, MessageFraming *out, QString *error)
{
    // Filled in locally and copied to *out only at the end, so a refusal halfway through leaves
    // the caller's framing untouched.
    MessageFraming framing;
    // The mode first: what the other keys may hold depends on it.
    const auto modeIt = settings.constFind(kMode);
    if (modeIt != settings.cend()) {
        if (modeIt->userType() != QMetaType::QString)
            return refuse(error, QStringLiteral("'mode' must be a string"));
        const QString name = modeIt->toString();
        bool known = false;
        for (int i = 0; i < 4 && !known; ++i) {
            if (name == QLatin1String(kModeNames[i])) {
                framing.m_mode = Mode(i);
                known = true;
            }
        }
        if (!known)
            return refuse(error,
                          QStringLiteral("'mode' must be 'bytes', 'lines', 'delimiter' or "
                                         "'length'"));
    }
    // A key of another mode is taken only with the value toMap() shows for it in this mode.
    MessageFraming shownDefaults;
    shownDefaults.m_mode = framing.m_mode;
    // For mode "lines" this holds "\n" as the delimiter and 4 as length_size, so a map with those
    // values passes, while a length_size of 2 is refused.
    const QVariantMap shown = shownDefaults.toMap();
    const auto foreignKey = [&](const QString &key) {
        return refuse(error,
                      QStringLiteral("%1 does not apply to mode %2")
                              .arg(quoted(key), quoted(modeName(framing.m_mode))));
    };

    // QVariantMap iterates in key order, so with several bad keys the text names the first in that
    // order, whatever order the host inserted them in.
    for (auto it = settings.cbegin(); it != settings.cend(); ++it) {
        const QString &key = it.key();
        const QVariant &value = it.value();
        const bool applies = appliesTo(key, framing.m_mode);
        if (key == kMode) {
            continue;
        } else if (key == kDelimiter) {
            QByteArray bytes;
            if (value.userType() == QMetaType::QByteArray)
                bytes = value.toByteArray();
            else if (value.userType() == QMetaType::QString)
                bytes = value.toString().toUtf8();
            else
                return refuse(error,
                              QStringLiteral("'delimiter' must be a byte array or a string"));
            // Compared after the conversion, so in mode "lines" the string "\n" and the byte array
            // "\n" are both accepted.
            if (!applies) {
                if (bytes != shown.value(key).toByteArray())
                    return foreignKey(key);
                continue;
            }
            if (bytes.isEmpty() || bytes.size() > kMaxDelimiterSize)
                return refuse(
                        error,
                        QStringLiteral("'delimiter' must be 1 to %1 bytes").arg(kMaxDelimiterSize));
            framing.m_delimiter = bytes;
        } else if (key == kBigEndian || key == kKeepHeader) {
            if (value.userType() != QMetaType::Bool)
                return refuse(error, QStringLiteral("%1 must be a bool").arg(quoted(key)));
            const bool flag = value.toBool();
            if (!applies) {
                if (flag != shown.value(key).toBool())
                    return foreignKey(key);
                continue;
            }
            (key == kBigEndian ? framing.m_bigEndian : framing.m_keepHeader) = flag;
        } else if (key == kMaxMessageSize || key == kLengthSize || key == kLengthOffset
                   || key == kLengthAdjustment) {
            qint64 number = 0;
            const IntegerCheck check = integerValue(value, &number);
            if (check == IntegerCheck::NotInteger)
                return refuse(error, QStringLiteral("%1 must be an integer").arg(quoted(key)));
            if (check == IntegerCheck::OutOfRange)
                return refuse(error, rangeError(key));
            if (!applies) {
                if (number != shown.value(key).toLongLong())
                    return foreignKey(key);
                continue;
            }
            bool inRange = true;
            if (key == kMaxMessageSize) {
                inRange = number >= 1 && number <= kMaxMessageSizeLimit;
                framing.m_maxMessageSize = number;
            } else if (key == kLengthSize) {
                inRange = number == 1 || number == 2 || number == 4 || number == 8;
                // May narrow a huge number, 4294967300 to 4 for example, but the range test above
                // looks at the full value and the refusal below discards framing.
                framing.m_lengthSize = int(number);
            } else if (key == kLengthOffset) {
                inRange = number >= 0 && number <= kMaxLengthOffset;
                framing.m_lengthOffset = number;
            } else {
                framing.m_lengthAdjustment = number;
            }
            if (!inRange)
                return refuse(error, rangeError(key));
        } else {
            return refuse(error, QStringLiteral("unknown key %1").arg(quoted(key)));
        }
    }
    // A delimiter given in this mode was already refused if empty, so an empty one here means that
    // the key was absent.
    if (framing.m_mode == Mode::Delimiter && framing.m_delimiter.isEmpty())
        return refuse(error, QStringLiteral("mode 'delimiter' needs a 'delimiter'"));
    *out = framing;
    return true;
}

QVariantMap MessageFraming::toMap() const
{
    QVariantMap map;
    map.insert(kMode, modeName(m_mode));
    // Through the accessor, not m_delimiter, which stays empty in mode "lines"; fromMap() needs
    // the "\n" shown there for its comparison.
    map.insert(kDelimiter, delimiter());
    map.insert(kMaxMessageSize, m_maxMessageSize);
    map.insert(kLengthSize, m_lengthSize);
    map.insert(kLengthOffset, m_lengthOffset);
    map.insert(kLengthAdjustment, m_lengthAdjustment);
    map.insert(kBigEndian, m_bigEndian);
    map.insert(kKeepHeader, m_keepHeader);
    return map;
}

QByteArray MessageFraming::delimiter() const
{
    switch (m_mode) {
    case Mode::Lines:
        return QByteArrayLiteral("\n");
    case Mode::Delimiter:
        return m_delimiter;
    case Mode::Bytes:
    case Mode::Length:
        break;
    }
    return QByteArray();
}

bool MessageFraming::encode(const QByteArray &message, QByteArray *frame, QString *error) const
{
    if (m_mode == Mode::Bytes) {
        *frame = message;
        return true;
    }
    // A message brings only what follows the field, so there is nothing to fill the bytes that
    // would precede it.
    if (m_mode == Mode::Length && m_lengthOffset != 0)
        return refuse(error, QStringLiteral("'length_offset' must be 0 to send"));
    // Only the message is measured; the newline, delimiter or length field added below does not
    // count towards the limit.
    const qint64 size = message.size();
    if (size > m_maxMessageSize)
        return refuse(error,
                      QStringLiteral("the message has %1 bytes, above 'max_message_size' (%2)")
                              .arg(size)
                              .arg(m_maxMessageSize));

    if (m_mode == Mode::Lines) {
        if (message.contains('\n'))
            return refuse(error, QStringLiteral("the message contains a newline"));
        // Reading drops one '\r' before the '\n'.
        if (message.endsWith('\r'))
            return refuse(error, QStringLiteral("the message ends with a carriage return"));
        // Made at its final size: growing it by the newline would reallocate every frame.
        QByteArray line;
        line.reserve(message.size() + 1);
        line.append(message).append('\n');
        *frame = std::move(line);
        return true;
    }
    if (m_mode == Mode::Delimiter) {
        const qsizetype d = m_delimiter.size();
        if (message.contains(m_delimiter))
            return refuse(error, QStringLiteral("the message contains the delimiter"));
        // Reading ends a message at the delimiter's first occurrence, which may start in the
        // message's last bytes ("xa" before "aa").
        const QByteArray seam = message.right(d - 1) + m_delimiter;
        // An earlier occurrence can begin at most d - 1 bytes before the end of the message, since
        // one further back would lie wholly inside it and was refused above. With delimiter "aa",
        // the message "xa" gives the seam "aaa": found at 0 where 3 - 2 = 1 is expected, so it is
        // refused. "xb" gives "baa", found at 1, and passes.
        if (seam.indexOf(m_delimiter) != seam.size() - d)
            return refuse(error,
                          QStringLiteral("the message's last bytes and the delimiter would read "
                                         "as an earlier delimiter"));
        *frame = message + m_delimiter;
        return true;
    }

    // The field holds what reading adds length_adjustment to. Above zero the adjustment is
    // subtracted as a signed value; at or below zero the result may pass INT64_MAX (the size
    // plus up to 2^63), which unsigned arithmetic holds exactly.
    quint64 value = 0;
    if (m_lengthAdjustment > 0) {
        // An adjustment of 2 and a message of 10 bytes store 8; a 1-byte message would need -1 and
        // is refused.
        const qint64 signedValue = size - m_lengthAdjustment;
        if (signedValue < 0)
            return refuse(
                    error,
                    QStringLiteral("the length field would be negative (%1)").arg(signedValue));
        value = quint64(signedValue);
    } else {
        // Wraps around to the right sum: for 10 bytes and an adjustment of -4, 10 - (2^64 - 4) is
        // 14 modulo 2^64, and reading computes 14 - 4 = 10.
        value = quint64(size) - quint64(m_lengthAdjustment);
    }
    if (value > largestFieldValue(m_lengthSize))
        return refuse(error,
                      QStringLiteral("the %1-byte length field cannot hold %2")
                              .arg(m_lengthSize)
                              .arg(value));
    // Left uninitialized because the loop and the copy below write all of it; a change to either
    // must keep that true.
    QByteArray bytes(m_lengthSize + size, Qt::Uninitialized);
    char *field = bytes.data();
    for (int i = 0; i < m_lengthSize; ++i) {
        // Value 258 in 2 bytes: big-endian shifts by 8 then 0 and writes 1, 2; little-endian
        // shifts by 0 then 8 and writes 2, 1.
        const int shift = 8 * (m_bigEndian ? m_lengthSize - 1 - i : i);
        field[i] = char((value >> shift) & 0xff);
    }
    if (size > 0)
        std::memcpy(field + m_lengthSize, message.constData(), size_t(size));
    *frame = bytes;
    return true;
}
