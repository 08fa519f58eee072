#include "session/connection.h"

#include "base/deletionhold.h"
#include "base/posixsocket.h"
#include "base/qtcompat.h"
#include "base/turnbudget.h"
#include "session/connectionsink.h"
#include "session/messagedecoder.h"
#include "session/messageframing.h"
#include "session/sessionpreamble.h"

#include <QtCore/QEvent>
#include <QtCore/QSocketNotifier>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QSslCipher>
#include <QtNetwork/QSslSocket>

#include <utility>

namespace {
// Why a client whose bytes broke the framing is dropped.
ClientEndReason faultReason(MessageDecoder::Status status)
{
    return status == MessageDecoder::Status::TooLarge ? ClientEndReason::MessageSizeLimit
                                                      : ClientEndReason::BadMessageHeader;
}
// The chunk of a Qt socket's write buffer, and so the most one system call takes from it.
// Qt 6 keeps an array of 4 KiB or more as a buffer chunk of its own and writes one chunk
// per write notification: small blocks, copied in, share chunks and calls as under Qt 5.
constexpr qsizetype kSharedWriteMinimum = 32 * 1024;
// Held back by the read rate, a client is read again once this share of a second's worth
// is back: some 60 wakes a second at most, whatever the rate.
constexpr qint64 kRateShares = 64;
// What Qt may read ahead into its own buffer under a rate: a sixteenth of a second's worth
// within these.
constexpr qint64 kMinRateBuffer = 4 * 1024;
constexpr qint64 kMaxRateBuffer = 256 * 1024;
} // namespace

QString Connection::keyFor(const QString &address, quint16 port)
{
    return QStringLiteral("%1-%2").arg(address, QString::number(port));
}

ConnectionSink::~ConnectionSink() = default;

Connection::Connection(int socketDescriptor, ConnectionSink *sink, bool tls,
                       std::shared_ptr<ConnectionFigures> figures, DeletionHold *hold,
                       QObject *parent)
    : QObject(parent),
      m_sink(sink),
      m_ownedSocket(tls ? new QSslSocket : new QTcpSocket),
      m_socket(m_ownedSocket.get()),
      m_figures(figures ? std::move(figures) : std::make_shared<ConnectionFigures>()),
      m_tls(tls),
      m_descriptor(socketDescriptor),
      m_deletionHold(hold)
{
    if (m_deletionHold)
        m_deletionHold->watch(this);
    if (!m_socket->setSocketDescriptor(qintptr(socketDescriptor), QAbstractSocket::ConnectedState,
                                       QIODevice::ReadWrite)) {
        // The socket does not take ownership of a descriptor it refused. Close it so it
        // does not leak.
        PosixSocket::closeIfOpen(socketDescriptor);
        return;
    }
    m_adopted = true;

    m_peerName = m_socket->peerName();
    m_peerAddress = m_socket->peerAddress().toString();
    m_peerPort = m_socket->peerPort();

    connect(m_socket, &QIODevice::readyRead, this, &Connection::readyRead, Qt::DirectConnection);
    connect(m_socket, &QAbstractSocket::disconnected, this, &Connection::socketDisconnected);
    // errorOccurred() is the one spelling of the error signal that Qt 5.15 and Qt 6 share.
    connect(m_socket, &QAbstractSocket::errorOccurred, this, &Connection::socketError);
    // A read or a write that meets the end closes the descriptor before errorOccurred()
    // comes, and Qt reports a reset as an orderly close: whether it was one is asked on the
    // way there, from the socket's read notifier (in TLS mode the inner socket's) and before
    // each flush of our own (notePeerReset()).
    const auto notifiers = m_socket->findChildren<QSocketNotifier *>();
    for (QSocketNotifier *notifier : notifiers) {
        if (notifier->type() == QSocketNotifier::Read)
            notifier->installEventFilter(this);
    }
}

Connection::~Connection()
{
    // A socket that is still connected aborts itself when it is destroyed and raises
    // disconnected(); that must not reach a sink that is going too.
    QObject::disconnect(m_socket, nullptr, this, nullptr);
}

void Connection::setPeer(const QString &address, quint16 port)
{
    m_peerAddress = address;
    m_peerPort = port;
}

void Connection::setLocalPeer(const QString &key, const QString &address)
{
    m_key = key;
    m_peerAddress = address;
    m_peerPort = 0;
    m_credentials = PosixSocket::peerCredentials(m_descriptor);
}

void Connection::setClientCertificate(const QString &subject)
{
    m_hasClientCertificate = true;
    m_clientCertificate = subject;
}

void Connection::write(const QByteArray &data)
{
    // A client being ended in order gets nothing after what was pending then, and a closed
    // socket takes nothing.
    if (m_finishing || m_closing)
        return;
    if (m_writesDropped) {
        m_figures->bytesDropped.fetch_add(data.size(), std::memory_order_relaxed);
        return;
    }
    const qint64 written = data.size() < kSharedWriteMinimum
            ? m_socket->write(data.constData(), data.size())
            : m_socket->write(data);
    if (written > 0)
        m_bytesQueued += written;
}

bool Connection::flushAndJudge(qint64 writeLimit)
{
    if (m_closing)
        return false;
    flushPending();
    // Judged as the server judges a client of its own thread: once the socket has handed the
    // system what it takes now.
    if (m_writesDropped || writeLimit <= 0 || bytesToWrite() <= writeLimit
        || flushPending() <= writeLimit || m_closing)
        return false;
    m_writesDropped = true;
    return true;
}

bool Connection::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::SockAct)
        notePeerReset();
    return QObject::eventFilter(watched, event);
}

void Connection::notePeerReset()
{
    // Asked of the descriptor the socket holds now: once Qt has closed it, the number may
    // already be another client's.
    const int descriptor = int(m_socket->socketDescriptor());
    if (!m_peerReset && descriptor >= 0)
        m_peerReset = PosixSocket::hasBeenReset(descriptor);
}

void Connection::setEndReason(ClientEndReason reason)
{
    if (!std::exchange(m_endReasonSet, true))
        m_endReason = reason;
}

void Connection::endNow()
{
    m_endGiven = true;
    emit m_socket->disconnected();
}

void Connection::addPreamble(SessionPreamble *step)
{
    step->setParent(this);
    m_preamble.append(step);
}

void Connection::startPreamble(int timeoutMs)
{
    // Without steps the sink's reports (the "connect" map) run before this returns, and
    // may run an event loop.
    const DeletionHold::Frame frame(m_deletionHold);
    if (m_preamble.isEmpty()) {
        m_sink->connectionReady();
        return;
    }
    m_ready = false;
    m_preambleTimeoutMs = timeoutMs;
    m_preambleTimer.reset(new QTimer);
    m_preambleTimer->setSingleShot(true);
    connect(m_preambleTimer.get(), &QTimer::timeout, this, [this] {
        failPreamble(QStringLiteral("no complete %1 within %2 ms")
                             .arg(m_preamble.at(m_preambleStep)->what())
                             .arg(m_preambleTimer->interval()));
    });
    for (int i = 0; i < m_preamble.size(); ++i) {
        SessionPreamble *step = m_preamble.at(i);
        // A step reports once; anything after that, or from a step not running, is ignored.
        connect(step, &SessionPreamble::done, this, [this, i] {
            if (!m_ready && !m_closing && i == m_preambleStep) {
                ++m_preambleStep;
                runPreamble();
            }
        });
        connect(step, &SessionPreamble::failed, this, [this, i](const QString &reason) {
            if (!m_ready && !m_closing && i == m_preambleStep)
                failPreamble(reason);
        });
    }
    runPreamble();
}

void Connection::runPreamble()
{
    if (m_preambleStep < m_preamble.size()) {
        SessionPreamble *step = m_preamble.at(m_preambleStep);
        m_preambleTimer->start(step->timeoutMs() > 0 ? step->timeoutMs() : m_preambleTimeoutMs);
        step->begin(this);
        return;
    }
    const DeletionHold::Frame frame(m_deletionHold);
    if (m_preambleTimer)
        m_preambleTimer->stop();
    m_ready = true;
    m_sink->connectionReady();
    // What the client sent after its preamble is already read into the socket, and no
    // new readyRead() comes for it. The sink may have closed the connection.
    if (!m_closing && m_socket->bytesAvailable() > 0)
        readyRead();
}

void Connection::failPreambleOnClose()
{
    if (!m_closing)
        failPreamble(QStringLiteral("closed before its %1 was complete")
                             .arg(m_preamble.at(m_preambleStep)->what()));
}

void Connection::failPreamble(const QString &reason)
{
    if (m_closing)
        return;
    // The sink's report may run an event loop: the connection is closed first, so that
    // nothing it does meanwhile is reported again.
    const DeletionHold::Frame frame(m_deletionHold);
    discard();
    m_sink->connectionPreambleFailed(reason);
}

void Connection::discard()
{
    if (m_closing)
        return;
    m_closing = true;
    if (m_preambleTimer)
        m_preambleTimer->stop();
    m_sink->connectionClosingDescriptor();
    QObject::disconnect(m_socket, nullptr, this, nullptr);
    m_socket->abort();
}

void Connection::start()
{
    m_awaitingStart = false;
    // A client that left before it was started: what it sent is still in the socket's
    // buffer, and goes on before its end.
    if (m_endDeferred) {
        endDeferred();
        return;
    }
    applyReading();
}

qint64 Connection::bytesToWrite() const
{
    const qint64 plain = m_socket->bytesToWrite();
    return m_tls ? plain + static_cast<const QSslSocket &>(*m_socket).encryptedBytesToWrite()
                 : plain;
}

qint64 Connection::flushPending()
{
    notePeerReset();
    m_socket->flush();
    return bytesToWrite();
}

void Connection::readyRead()
{
    m_figures->touch();
    // The preamble's steps read what arrives until then.
    if (!m_ready)
        return;
    // A receiver that runs a nested event loop gets this client's next block or message
    // only after it returns: the turn below goes on then. A turn that has had its share of
    // the loop goes on from a later pass.
    if (!mayRead() || m_delivering || m_turnQueued)
        return;
    runTurn();
}

void Connection::runTurn()
{
    // The socket's readyRead() is still running around this call, and Qt's code goes on
    // with the socket once the sink's reports have returned.
    const DeletionHold::Frame frame(m_deletionHold);
    m_delivering = true;
    TurnBudget budget;
    bool spent = false;
    // Bytes that came in while a receiver ran a nested event loop raised no readyRead():
    // Qt does not emit it again while it is emitting it.
    do {
        if (m_backlog) {
            spent = takeMessages(budget);
            continue;
        }
        const qint64 allowance = m_rateLimit ? rateAllowance() : -1;
        if (allowance == 0)
            break;
        const QByteArray data = readChunk(allowance);
        if (allowance > 0)
            m_rateBucket.take(data.size());
        m_bytesReceived += data.size();
        m_figures->bytesReceived.store(m_bytesReceived, std::memory_order_relaxed);
        if (m_decoder) {
            m_decoder->feed(data);
            spent = takeMessages(budget);
        } else {
            m_sink->connectionReceived(data);
            spent = budget.spend();
        }
    } while (!spent && !m_closing && mayRead() && (m_backlog || m_socket->bytesAvailable() > 0));
    m_delivering = false;
    if (m_closing)
        return;
    if (spent && (m_backlog || m_socket->bytesAvailable() > 0)) {
        queueTurn();
        return;
    }
    // The end waited for the messages before it.
    if (m_endDeferred && !m_backlog)
        endDeferred();
}

QByteArray Connection::readChunk(qint64 allowance)
{
    // No more than the sink's bound leaves room for, nor than the rate allows.
    qint64 room = m_sink->readRoom();
    if (allowance >= 0)
        room = room < 0 ? allowance : qMin(room, allowance);
    // A length frame is read as the decoder asks, its header and then the rest: a body read
    // whole goes to its message with the one copy out of the socket's buffer. What the
    // socket holds bounds the read, so that a large frame costs no buffer of its full size.
    if (const qint64 wanted = m_decoder ? m_decoder->wanted() : 0; wanted > 0) {
        qint64 size = qMin(wanted, m_socket->bytesAvailable());
        if (room >= 0)
            size = qMin(size, room);
        return m_socket->read(qMax<qint64>(size, 1));
    }
    // readAll() hands the socket's buffer over as it is, with no copy: it is used whenever the
    // room allows, and a read of less sizes its array by what the socket holds, never by the
    // room alone (a fresh array of the whole limit for every read costs more than the bytes).
    if (room < 0 || room >= m_socket->bytesAvailable())
        return m_socket->readAll();
    return m_socket->read(qMax<qint64>(room, 1));
}

qint64 Connection::rateAllowance()
{
    const qint64 rate =
            qBound<qint64>(0, m_rateLimit->load(std::memory_order_relaxed), RateBucket::kMaxRate);
    // Without a limit, the clock is not read either.
    if (rate == 0 && m_rateBucket.rate() == 0)
        return -1;
    const qint64 now = RateBucket::nowNs();
    if (rate != m_rateBucket.rate()) {
        m_rateBucket.setRate(rate, now);
        // Qt's buffer follows the new bound from this read on.
        if (mayRead() && !m_turnQueued)
            m_socket->setReadBufferSize(readBufferBound());
    }
    if (m_rateBucket.rate() == 0)
        return -1;
    // Reads of less than a share would come back at every pass of the loop, each for the few
    // tokens that trickled in meanwhile: the client is held until a share is back instead.
    const qint64 share = qMax<qint64>(1, m_rateBucket.rate() / kRateShares);
    if (const qint64 tokens = m_rateBucket.available(now); tokens >= share)
        return tokens;
    // Nothing more is read, Qt's buffer included, until a share of a second's worth is back
    // (a wake per token would cost more than the bytes).
    m_rateHeld = true;
    m_figures->rateLimited.store(true, std::memory_order_relaxed);
    m_socket->setReadBufferSize(1);
    if (!m_rateTimer) {
        m_rateTimer.reset(new QTimer);
        m_rateTimer->setSingleShot(true);
        m_rateTimer->setTimerType(Qt::PreciseTimer);
        connect(m_rateTimer.get(), &QTimer::timeout, this, &Connection::resumeAfterRate);
    }
    const qint64 waitNs = m_rateBucket.nsUntil(share);
    m_rateTimer->start(int(qMax<qint64>(1, (waitNs + 999999) / 1000000)));
    return 0;
}

void Connection::resumeAfterRate()
{
    if (!std::exchange(m_rateHeld, false) || m_closing)
        return;
    m_figures->rateLimited.store(false, std::memory_order_relaxed);
    applyReading();
}

qint64 Connection::readBufferBound() const
{
    const qint64 rate = m_rateBucket.rate();
    if (rate == 0)
        return m_readBufferSize;
    const qint64 bound = qBound<qint64>(kMinRateBuffer, rate / 16, kMaxRateBuffer);
    return m_readBufferSize > 0 ? qMin(m_readBufferSize, bound) : bound;
}

void Connection::setReadRateLimit(std::shared_ptr<const std::atomic<qint64>> limit)
{
    m_rateLimit = std::move(limit);
}

bool Connection::takeMessages(TurnBudget &budget)
{
    // Messages are taken out of the decoder a batch at a time, within the room the sink's
    // bound leaves, and what is left unfinished is said before the batch is handed on: one
    // who ends the client after any of them reads a true figure. While whole messages wait,
    // what the decoder holds is not known to be unfinished, and none is said. A sink that
    // closes the client stops the rest; one that pauses it, or holds it back, leaves them
    // waiting until it goes on.
    m_backlog = false;
    while (!m_closing) {
        if (m_batchNext == m_batch.size()) {
            m_batch.clear();
            m_batchNext = 0;
            const qint64 room = m_sink->readRoom();
            const size_t most = m_sink->messageBatch();
            qint64 cost = 0;
            bool drained = false;
            QByteArray message;
            while (m_batch.size() < most && (room < 0 || cost < room || m_batch.empty())) {
                if (!m_decoder->next(&message)) {
                    drained = true;
                    break;
                }
                cost += message.size() + ConnectionSink::kMessageCost;
                m_batch.push_back(std::move(message));
            }
            m_figures->unfinishedMessageBytes.store(drained ? m_decoder->pendingBytes() : 0,
                                                    std::memory_order_relaxed);
            if (m_batch.empty())
                break;
        }
        while (m_batchNext < m_batch.size()) {
            if (!(m_receiving && !m_heldBack)) {
                m_backlog = true;
                return false;
            }
            // Counted before it is handed over, so that the host never has a message the
            // count does not hold yet.
            m_figures->messagesReceived.store(++m_messagesReceived, std::memory_order_relaxed);
            const QByteArray message = std::move(m_batch[m_batchNext++]);
            m_sink->connectionReceived(message);
            if (m_closing)
                return false;
            if (budget.spend()) {
                m_backlog = true;
                return true;
            }
        }
    }
    if (!m_closing && m_decoder->status() != MessageDecoder::Status::Ok)
        m_sink->connectionFault(faultReason(m_decoder->status()));
    return false;
}

void Connection::queueTurn()
{
    if (std::exchange(m_turnQueued, true))
        return;
    // Qt reads no more into the socket meanwhile: the kernel's buffers hold the rest.
    m_socket->setReadBufferSize(1);
    QMetaObject::invokeMethod(
            this,
            [this] {
                m_turnQueued = false;
                if (!m_closing && m_ready)
                    applyReading();
            },
            Qt::QueuedConnection);
}

qint64 Connection::unfinishedMessageBytes()
{
    // Whole messages that were not delivered (the client was ended meanwhile) go with the
    // client, as unread bytes do: only a message it never finished is one.
    if (!m_decoder)
        return 0;
    QByteArray message;
    while (m_decoder->next(&message)) { }
    return m_decoder->pendingBytes();
}

void Connection::setFraming(const MessageFraming &framing)
{
    if (framing.mode() == MessageFraming::Mode::Bytes)
        m_decoder.reset();
    else
        m_decoder.reset(new MessageDecoder(framing));
}

const MessageFraming &Connection::framing() const
{
    static const MessageFraming bytes;
    return m_decoder ? m_decoder->framing() : bytes;
}

void Connection::setReceiving(bool on)
{
    if (m_receiving == on || m_closing)
        return;
    m_receiving = on;
    applyReading();
    // Paused, a client that has gone is dropped with what it left unread.
    if (!on)
        endDeferred();
}

void Connection::setHeldBack(bool on)
{
    if (m_heldBack == on || m_closing)
        return;
    m_heldBack = on;
    // The client has gone meanwhile: what it left is handed on, then its end.
    if (!on)
        endDeferred();
    applyReading();
}

void Connection::setReadChunk(qint64 bytes)
{
    m_readBufferSize = bytes;
    m_socket->setReadBufferSize(readBufferBound());
}

void Connection::applyReading()
{
    if (m_closing)
        return;
    // Paused by the host, or held back for the one who takes the bytes. (One not started yet
    // reads into the socket's buffer and hands nothing on, see readyRead().)
    if (!(m_receiving && !m_heldBack)) {
        // Qt stops reading once its buffer holds this much (it takes at most one byte).
        m_socket->setReadBufferSize(1);
        // Without reading, the socket raises nothing when the client leaves. Only the host's
        // pause drops what is unread; held back, the bytes and the end wait.
        if (!m_receiving && !m_pausedTimer) {
            m_pausedTimer.reset(new QTimer);
            connect(m_pausedTimer.get(), &QTimer::timeout, this, &Connection::checkWhilePaused);
        }
        if (!m_receiving && !m_pausedTimer->isActive()) {
            m_pausedTimer->start(100);
        }
        return;
    }
    if (m_pausedTimer)
        m_pausedTimer->stop();
    // A turn still to come, or the rate, keeps the socket's buffer as it is until then.
    if (m_turnQueued || m_rateHeld)
        return;
    m_socket->setReadBufferSize(readBufferBound());
    if (m_tls)
        CorvaneCompat::resumeDecrypting(static_cast<QSslSocket *>(m_socket));
    // The silence counts from the resume.
    m_figures->touch();
    // What waits in the socket, or in the decoder, raises no readyRead() of its own.
    QTimer::singleShot(0, this, [this] {
        if (!m_closing && m_ready && mayRead() && (m_backlog || m_socket->bytesAvailable() > 0))
            readyRead();
        else if (!m_closing && m_endDeferred && !m_backlog && mayRead())
            endDeferred();
    });
}

void Connection::checkWhilePaused()
{
    const int descriptor = int(m_socket->socketDescriptor());
    if (!PosixSocket::hasPeerClosed(descriptor))
        return;
    if (m_pausedTimer)
        m_pausedTimer->stop();
    setEndReason(PosixSocket::hasBeenReset(descriptor) ? ClientEndReason::ClientError
                                                       : ClientEndReason::ClientClosed);
    endNow();
}

void Connection::socketDisconnected()
{
    if (!m_ready) {
        failPreambleOnClose();
        return;
    }
    m_sink->connectionDisconnected();
}

bool Connection::deferEnd()
{
    // What the client sent before its end goes on first. It waits for the start, and while
    // held back (a TLS socket held back still decrypts what it has, and so meets the
    // client's close_notify); it waits for the turns of delivery still to come, and for the
    // read rate to let the rest in. A paused client's end does not wait: what it left
    // unread is dropped.
    const bool waiting = m_backlog || m_turnQueued || m_socket->bytesAvailable() > 0;
    if (!m_awaitingStart
        && !(m_receiving && waiting && (m_heldBack || m_turnQueued || m_backlog || m_rateHeld)))
        return false;
    m_endDeferred = true;
    return true;
}

void Connection::endDeferred()
{
    if (!std::exchange(m_endDeferred, false) || m_closing)
        return;
    m_sink->connectionEndDue();
}

bool Connection::handOnBeforeEnd()
{
    if (deferEnd())
        return false;
    // The start's own read may still be queued: a close now would drop its bytes.
    if (mayRead() && m_socket->bytesAvailable() > 0) {
        readyRead();
        if (m_closing || deferEnd())
            return false;
    }
    return true;
}

void Connection::socketError(QAbstractSocket::SocketError error)
{
    if (!m_ready) {
        // An error of the step's own (a refused TLS handshake) says more than a close.
        if (error == QAbstractSocket::RemoteHostClosedError)
            failPreambleOnClose();
        else if (!m_closing)
            failPreamble(
                    QStringLiteral("%1 failed: %2")
                            .arg(m_preamble.at(m_preambleStep)->what(), m_socket->errorString()));
        return;
    }
    const DeletionHold::Frame frame(m_deletionHold);
    setEndReason(error == QAbstractSocket::RemoteHostClosedError && !m_peerReset
                         ? ClientEndReason::ClientClosed
                         : ClientEndReason::ClientError);
    m_sink->connectionError(error);
}

void Connection::finish(int timeoutMs)
{
    if (m_finishing || m_closing)
        return;
    m_finishing = true;
    setEndReason(ClientEndReason::HostClosed);
    // A client that never closes its side, or never reads what is pending, is aborted.
    m_finishTimer.reset(new QTimer);
    m_finishTimer->setSingleShot(true);
    // A deadline never comes early (a coarse timer may fire 5 % before its time).
    m_finishTimer->setTimerType(Qt::PreciseTimer);
    connect(m_finishTimer.get(), &QTimer::timeout, this, [this] {
        if (!m_closing)
            m_sink->connectionCloseDue();
    });
    m_finishTimer->start(qMax(timeoutMs, 0));
    // In TLS mode the socket may close, and report the end, before this returns.
    const DeletionHold::Frame frame(m_deletionHold);
    if (m_tls) {
        // Qt sends the close notice once the pending bytes are encrypted and written, then
        // closes the connection as a whole.
        static_cast<QSslSocket &>(*m_socket).disconnectFromHost();
        return;
    }
    connect(m_socket, &QIODevice::bytesWritten, this, &Connection::shutdownWriteWhenFlushed);
    shutdownWriteWhenFlushed();
}

void Connection::shutdownWriteWhenFlushed()
{
    // The system sends its FIN after the bytes it already holds.
    if (m_closing || m_writeShut || m_socket->bytesToWrite() > 0)
        return;
    m_writeShut = true;
    PosixSocket::shutdownWrite(int(m_socket->socketDescriptor()));
}

void Connection::close()
{
    if (m_closing)
        return;
    m_closing = true;
    if (m_pausedTimer)
        m_pausedTimer->stop();
    if (m_rateTimer)
        m_rateTimer->stop();
    m_sink->connectionClosingDescriptor();
    if (m_socket->isOpen()) {
        // Raises disconnected() while the socket still counts as connected, which reaches the
        // sink nested in here.
        m_socket->abort();
        m_socket->close();
    }
}

namespace {
QString protocolName(QSsl::SslProtocol protocol)
{
    switch (protocol) {
    case QSsl::TlsV1_2:
        return QStringLiteral("TLSv1.2");
    case QSsl::TlsV1_3:
        return QStringLiteral("TLSv1.3");
    default:
        return QStringLiteral("unknown");
    }
}
} // namespace

QString Connection::tlsProtocol() const
{
    if (!m_tls)
        return {};
    return protocolName(static_cast<const QSslSocket *>(m_socket)->sessionProtocol());
}

QString Connection::tlsCipher() const
{
    if (!m_tls)
        return {};
    return static_cast<const QSslSocket *>(m_socket)->sessionCipher().name();
}

qint64 Connection::roundTripMicroseconds() const
{
    return PosixSocket::roundTripMicroseconds(int(m_socket->socketDescriptor()));
}
