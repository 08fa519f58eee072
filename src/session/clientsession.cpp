#include "session/clientsession.h"

#include "base/logcategories.h"
#include "base/posixsocket.h"
#include "base/qtcompat.h"
#include "base/turnbudget.h"
#include "session/messagedecoder.h"
#include "session/messageframing.h"
#include "session/sessionpreamble.h"

#include <QtCore/QDebug>
#include <QtCore/QEvent>
#include <QtCore/QMetaMethod>
#include <QtCore/QPointer>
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
// The most messages a worker takes out of its decoder before handing them on.
constexpr size_t kWorkerBatch = 256;
// The chunk of a Qt socket's write buffer, and so the most one system call takes from it.
// Qt 6 keeps an array of 4 KiB or more as a buffer chunk of its own and writes one chunk
// per write notification: small blocks, copied in, share chunks and calls as under Qt 5.
constexpr qsizetype kSharedWriteMinimum = 32 * 1024;
} // namespace

ClientSession::ClientSession(int socketDescriptor, QObject *parent, bool tls, bool worker)
    : QThread(parent),
      m_ownedSocket(tls ? new QSslSocket : new QTcpSocket),
      m_socket(m_ownedSocket.get()),
      m_tls(tls),
      m_descriptor(socketDescriptor)
{
    m_deletionHold.watch(this);
    m_silence.start();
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
    m_key = keyFor(m_peerAddress, m_peerPort);

    connect(m_socket, &QIODevice::readyRead, this, &ClientSession::readyRead, Qt::DirectConnection);
    connect(m_socket, &QAbstractSocket::disconnected, this, &ClientSession::disconnect);
    // errorOccurred() is the one spelling of the error signal that Qt 5.15 and Qt 6 share.
    connect(m_socket, &QAbstractSocket::errorOccurred, this, &ClientSession::slotErrorHandle);
    // A read or a write that meets the end closes the descriptor before errorOccurred()
    // comes, and Qt reports a reset as an orderly close: whether it was one is asked on the
    // way there, from the socket's read notifier (in TLS mode the inner socket's) and before
    // each flush of our own (notePeerReset()).
    const auto notifiers = m_socket->findChildren<QSocketNotifier *>();
    for (QSocketNotifier *notifier : notifiers) {
        if (notifier->type() == QSocketNotifier::Read)
            notifier->installEventFilter(this);
    }

    if (!worker)
        qCDebug(lcCorvaneSession) << m_descriptor << " client connected";
}

ClientSession::ClientSession(std::shared_ptr<SessionLink> link, int socketDescriptor, int serial,
                             QObject *parent, bool tls)
    : QThread(parent),
      m_socket(nullptr),
      m_link(std::move(link)),
      m_tls(tls),
      m_descriptor(socketDescriptor),
      m_serial(serial)
{
    m_deletionHold.watch(this);
    m_adopted = true;
    m_ready = false;
    m_link->attachHandle(this);
    qCDebug(lcCorvaneSession) << m_descriptor << " client connected";
}

ClientSession::~ClientSession()
{
    if (isHandle()) {
        // A handle destroyed with its server ends its worker.
        if (!m_closing)
            m_link->toWorker([](ClientSession &worker) { worker.closeSession(); });
        m_link->detachHandle();
        return;
    }
    if (m_link)
        m_link->detachWorker();
    // A socket that is still connected aborts itself when it is destroyed and raises
    // disconnected(); that must not reach disconnect() on a half-destroyed session.
    QObject::disconnect(m_socket, nullptr, this, nullptr);

    wait(100);
    // Qt aborts the whole process when a running QThread is destroyed. Every path
    // that deletes a session has asked its thread to quit; a thread that started
    // after that request (the shutdown ran before the server started it) is asked
    // again here, and its empty event loop ends at once.
    if (isRunning()) {
        quit();
        wait();
    }
}

QString ClientSession::keyFor(const QString &address, quint16 port)
{
    return QStringLiteral("%1-%2").arg(address, QString::number(port));
}

void ClientSession::write(const QByteArray &data)
{
    // A client being ended in order gets nothing after what was pending then.
    // A closed socket takes nothing (a worker's may close before its handle hears of it), nor
    // does a worker's over the write limit: its handle drops it, with what is pending.
    if (m_finishing || m_closing)
        return;
    if (isHandle()) {
        // Past its worker's verdict nothing more is written: it is not pending either.
        if (m_link->overWriteLimit.load(std::memory_order_relaxed))
            return;
        m_bytesQueued += data.size();
        m_link->sendToWorker(data);
        return;
    }
    if (m_writeLimitReported) {
        // Queued by the handle before it heard the verdict.
        if (m_link)
            m_link->bytesDropped.fetch_add(data.size(), std::memory_order_relaxed);
        return;
    }
    const qint64 written = data.size() < kSharedWriteMinimum
            ? m_socket->write(data.constData(), data.size())
            : m_socket->write(data);
    if (written > 0)
        m_bytesQueued += written;
    if (m_link && !std::exchange(m_flushQueued, true)) {
        // A worker's writes come from its handle in batches, one per pass of the I/O thread's
        // loop: what a batch wrote goes out in one flush at its end, not a pass later (a
        // round trip has its hop to the I/O thread already) and not a segment per send.
        m_link->atWorkerTurnEnd([self = QPointer<ClientSession>(this)] {
            if (self)
                self->flushTurn();
        });
    }
}

void ClientSession::flushTurn()
{
    m_flushQueued = false;
    if (m_closing)
        return;
    flushPending();
    publishWritten();
    checkWriteLimit();
}

void ClientSession::publishWritten()
{
    m_link->bytesWritten.store(m_bytesQueued - bytesToWrite(), std::memory_order_relaxed);
}

void ClientSession::checkWriteLimit()
{
    // Asked where the server asks a session of its own thread: right after the bytes are
    // queued, once the socket has handed the system what it takes now.
    const qint64 limit = m_link->writeLimit();
    if (m_closing || m_writeLimitReported || limit <= 0 || bytesToWrite() <= limit
        || flushPending() <= limit || m_closing)
        return;
    m_writeLimitReported = true;
    m_link->writeLimitReached();
}

bool ClientSession::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::SockAct)
        notePeerReset();
    return QThread::eventFilter(watched, event);
}

void ClientSession::notePeerReset()
{
    // Asked of the descriptor the socket holds now: once Qt has closed it, the number may
    // already be another client's.
    const int descriptor = int(m_socket->socketDescriptor());
    if (!m_peerReset && descriptor >= 0)
        m_peerReset = PosixSocket::hasBeenReset(descriptor);
}

void ClientSession::setEndReason(ClientEndReason reason)
{
    if (!std::exchange(m_endReasonSet, true))
        m_endReason = reason;
}

void ClientSession::emitSocketDisconnected()
{
    // A handle ends at once, as a socket on this thread does; its worker follows. An end the
    // server gives never waits for the messages still to be delivered.
    m_endGiven = true;
    if (isHandle())
        disconnect();
    else
        emit m_socket->disconnected();
}

void ClientSession::addPreamble(SessionPreamble *step)
{
    step->setParent(this);
    m_preamble.append(step);
}

void ClientSession::startPreamble(int timeoutMs)
{
    // Without steps the receivers of ready() (the "connect" map) run before this returns,
    // and may run an event loop.
    const DeletionHold::Frame frame(m_deletionHold);
    if (m_preamble.isEmpty()) {
        if (m_link)
            tellHandleReady();
        emit ready();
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

void ClientSession::runPreamble()
{
    if (m_preambleStep < m_preamble.size()) {
        SessionPreamble *step = m_preamble.at(m_preambleStep);
        m_preambleTimer->start(step->timeoutMs() > 0 ? step->timeoutMs() : m_preambleTimeoutMs);
        step->begin(this);
        return;
    }
    // The receivers of ready() (the "connect" map) may run an event loop.
    const DeletionHold::Frame frame(m_deletionHold);
    if (m_preambleTimer)
        m_preambleTimer->stop();
    m_ready = true;
    if (m_link)
        tellHandleReady();
    emit ready();
    // What the client sent after its preamble is already read into the socket, and no
    // new readyRead() comes for it. The receivers of ready() may have dropped the session.
    if (!m_closing && m_socket->bytesAvailable() > 0)
        readyRead();
}

void ClientSession::failPreambleOnClose()
{
    if (!m_closing)
        failPreamble(QStringLiteral("closed before its %1 was complete")
                             .arg(m_preamble.at(m_preambleStep)->what()));
}

void ClientSession::failPreamble(const QString &reason)
{
    if (m_closing)
        return;
    // The receivers of the warning may run an event loop: the connection is closed first,
    // so that nothing it does meanwhile is reported again.
    const DeletionHold::Frame frame(m_deletionHold);
    discard();
    if (m_link) {
        setIdentityOnLink();
        m_link->toHandle({ SessionLink::Event::Kind::PreambleFailed, {}, reason, 0, -1 });
        return;
    }
    emit preambleFailed(reason);
}

void ClientSession::discard()
{
    if (m_closing)
        return;
    m_closing = true;
    if (isHandle()) {
        m_link->toWorker([](ClientSession &worker) { worker.discard(); });
        m_link->detachHandle();
        deleteLater();
        return;
    }
    if (m_preambleTimer)
        m_preambleTimer->stop();
    if (m_link)
        m_link->closingDescriptor();
    QObject::disconnect(m_socket, nullptr, this, nullptr);
    m_socket->abort();
    // Its thread was never started.
    deleteLater();
}

void ClientSession::setPeer(const QString &address, quint16 port)
{
    m_peerAddress = address;
    m_peerPort = port;
    m_key = keyFor(address, port);
}

void ClientSession::setClientCertificate(const QString &subject)
{
    m_hasClientCertificate = true;
    m_clientCertificate = subject;
}

qint64 ClientSession::bytesToWrite() const
{
    // A handle counts what it queued for its worker and the worker has neither handed on
    // nor dropped.
    if (isHandle())
        return m_bytesQueued - m_link->bytesWritten.load(std::memory_order_relaxed)
                - m_link->bytesDropped.load(std::memory_order_relaxed);
    const qint64 plain = m_socket->bytesToWrite();
    return m_tls ? plain + static_cast<const QSslSocket &>(*m_socket).encryptedBytesToWrite()
                 : plain;
}

qint64 ClientSession::flushPending()
{
    if (isHandle())
        return bytesToWrite();
    notePeerReset();
    m_socket->flush();
    return bytesToWrite();
}

void ClientSession::readyRead()
{
    m_silence.restart();
    if (m_link)
        m_link->lastActivityNs.store(SessionLink::nowNs(), std::memory_order_relaxed);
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

void ClientSession::runTurn()
{
    // The socket's readyRead() is still running around this slot, and Qt's code goes on
    // with the socket once the host's receivers have returned.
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
        const QByteArray data = readChunk();
        m_bytesReceived += data.size();
        if (m_link)
            m_link->bytesReceived.store(m_bytesReceived, std::memory_order_relaxed);
        if (m_decoder) {
            m_decoder->feed(data);
            spent = takeMessages(budget);
        } else {
            hand(data);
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

QByteArray ClientSession::readChunk()
{
    // A worker reads no more than the read-ahead limit leaves room for.
    const qint64 room = m_link ? m_link->readRoom() : -1;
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

bool ClientSession::takeMessages(TurnBudget &budget)
{
    m_backlog = false;
    if (m_link)
        return takeMessageBatches(budget);
    QByteArray message;
    // A receiver that closes the client (or more) stops the rest; one that pauses it leaves
    // them with the decoder until it resumes.
    while (!m_closing) {
        if (!m_receiving) {
            m_backlog = true;
            return false;
        }
        if (!m_decoder->next(&message))
            break;
        ++m_messagesReceived;
        hand(message);
        if (budget.spend()) {
            m_backlog = true;
            return true;
        }
    }
    if (!m_closing && m_decoder->status() != MessageDecoder::Status::Ok)
        emit messageFault(faultReason(m_decoder->status()));
    return false;
}

bool ClientSession::takeMessageBatches(TurnBudget &budget)
{
    // A worker takes the messages out of the decoder a batch at a time, and says what is left
    // unfinished before it hands the batch on: its handle, ended by the host after any of
    // them, then reports the same as a session on the host's thread would. A batch stays
    // within the room the read-ahead limit leaves. While whole messages wait, what the
    // decoder holds is not known to be unfinished: the handle reports none meanwhile.
    std::vector<QByteArray> batch;
    QByteArray message;
    while (!m_closing) {
        if (!(m_receiving && !m_heldBack)) {
            m_backlog = true;
            return false;
        }
        const qint64 room = m_link->readRoom();
        qint64 cost = 0;
        bool drained = false;
        batch.clear();
        while (batch.size() < kWorkerBatch && (room < 0 || cost < room || batch.empty())) {
            if (!m_decoder->next(&message)) {
                drained = true;
                break;
            }
            cost += message.size() + SessionLink::kEventCost;
            batch.push_back(std::move(message));
        }
        m_link->unfinishedMessageBytes.store(drained ? m_decoder->pendingBytes() : 0,
                                             std::memory_order_relaxed);
        bool spent = false;
        for (const QByteArray &each : batch) {
            // Counted before it is handed over, so that the host never has a message the
            // count does not hold yet.
            m_link->messagesReceived.store(++m_messagesReceived, std::memory_order_relaxed);
            hand(each);
            spent = budget.spend() || spent;
        }
        if (drained)
            break;
        if (spent) {
            m_backlog = true;
            return true;
        }
    }
    if (!m_closing && m_decoder->status() != MessageDecoder::Status::Ok)
        m_link->toHandle({ SessionLink::Event::Kind::MessageFault,
                           {},
                           {},
                           qint64(faultReason(m_decoder->status())),
                           -1 });
    return false;
}

void ClientSession::queueTurn()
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

qint64 ClientSession::unfinishedMessageBytes()
{
    // Whole messages that were not delivered (a receiver ended the client, or the server)
    // go with the client, as unread bytes do: only a message it never finished is one.
    if (!m_decoder)
        return 0;
    QByteArray message;
    while (m_decoder->next(&message)) { }
    return m_decoder->pendingBytes();
}

void ClientSession::setDelivery(std::function<void(const QByteArray &)> delivery)
{
    m_delivery = std::move(delivery);
}

void ClientSession::hand(const QByteArray &data)
{
    if (m_link && !isHandle()) {
        m_link->toHandle({ SessionLink::Event::Kind::Data, data, {}, 0, -1 }, !m_decoder);
        // The host's thread has not kept up: the kernel's buffers fill, and TCP holds the
        // client back, until it has. What the socket may still buffer counts too.
        if (!m_heldBack && m_link->holdBackIfFull(m_socket->readBufferSize()))
            setHeldBack(true);
        return;
    }
    // The server's way in costs no signal per block or message; whoever else listens still
    // gets dataReceived().
    if (m_delivery)
        m_delivery(data);
    static const QMetaMethod signal = QMetaMethod::fromSignal(&ClientSession::dataReceived);
    if (isSignalConnected(signal))
        emit dataReceived(m_descriptor, data);
}

void ClientSession::setFraming(const MessageFraming &framing, int tag)
{
    m_framingTag = tag;
    if (framing.mode() == MessageFraming::Mode::Bytes)
        m_decoder.reset();
    else
        m_decoder.reset(new MessageDecoder(framing));
    // The handle keeps the framing for what the server sends; the worker decodes with it, and
    // reads from now on.
    if (isHandle() && !m_closing) {
        m_link->toWorker([framing, tag](ClientSession &worker) {
            worker.setFraming(framing, tag);
            worker.m_awaitingStart = false;
            // A client that left before it was announced: what it sent is still in the
            // socket's buffer, and goes to the handle before its end.
            if (worker.m_endDeferred) {
                worker.endDeferred();
                return;
            }
            worker.applyReading();
        });
    }
}

const MessageFraming &ClientSession::framing() const
{
    static const MessageFraming bytes;
    return m_decoder ? m_decoder->framing() : bytes;
}

void ClientSession::setReceiving(bool on)
{
    if (m_receiving == on || m_closing)
        return;
    m_receiving = on;
    if (isHandle()) {
        // The silence counts from the resume at once, not once the worker has taken it: the
        // idle check on this thread may run before.
        if (on)
            m_link->lastActivityNs.store(SessionLink::nowNs(), std::memory_order_relaxed);
        m_link->toWorker([on](ClientSession &worker) { worker.setReceiving(on); });
        // What the worker read before the pause is handed over now.
        if (on) {
            QTimer::singleShot(0, this, [this] { takeLinkEvents(); });
        }
        return;
    }
    if (m_link && on)
        m_link->lastActivityNs.store(SessionLink::nowNs(), std::memory_order_relaxed);
    applyReading();
    // Paused, a client that has gone is dropped with what it left unread.
    if (!on)
        endDeferred();
}

void ClientSession::setHeldBack(bool on)
{
    if (!on)
        m_link->resumed();
    if (m_heldBack == on || m_closing)
        return;
    m_heldBack = on;
    // The client has gone meanwhile: what it left is handed on, then its end.
    if (!on)
        endDeferred();
    applyReading();
}

void ClientSession::applyReading()
{
    if (m_closing)
        return;
    // Paused by the host, or held back while its handle has too much to take. (A worker not
    // started yet reads into the socket's buffer and hands nothing on, see readyRead().)
    if (!(m_receiving && !m_heldBack)) {
        // Qt stops reading once its buffer holds this much (it takes at most one byte).
        m_socket->setReadBufferSize(1);
        // Without reading, the socket raises nothing when the client leaves. Only the host's
        // pause drops what is unread; held back for the handle, the bytes and the end wait.
        if (!m_receiving && !m_pausedTimer) {
            m_pausedTimer.reset(new QTimer);
            connect(m_pausedTimer.get(), &QTimer::timeout, this, &ClientSession::checkWhilePaused);
        }
        if (!m_receiving && !m_pausedTimer->isActive()) {
            m_pausedTimer->start(100);
        }
        return;
    }
    if (m_pausedTimer)
        m_pausedTimer->stop();
    // A turn still to come keeps the socket's buffer as it is until then.
    if (m_turnQueued)
        return;
    m_socket->setReadBufferSize(m_readBufferSize);
    if (m_tls)
        CorvaneCompat::resumeDecrypting(static_cast<QSslSocket *>(m_socket));
    m_silence.restart();
    // What waits in the socket, or in the decoder, raises no readyRead() of its own.
    QTimer::singleShot(0, this, [this] {
        if (!m_closing && m_ready && mayRead() && (m_backlog || m_socket->bytesAvailable() > 0))
            readyRead();
        else if (!m_closing && m_endDeferred && !m_backlog && mayRead())
            endDeferred();
    });
}

void ClientSession::checkWhilePaused()
{
    const int descriptor = int(m_socket->socketDescriptor());
    if (!PosixSocket::hasPeerClosed(descriptor))
        return;
    if (m_pausedTimer)
        m_pausedTimer->stop();
    setEndReason(PosixSocket::hasBeenReset(descriptor) ? ClientEndReason::ClientError
                                                       : ClientEndReason::ClientClosed);
    emitSocketDisconnected();
}

void ClientSession::disconnect()
{
    if (!m_ready) {
        failPreambleOnClose();
        return;
    }
    if (m_link && !isHandle()) {
        // A worker tells its handle, which reports it, once the close has run (and the
        // socket has reported the end again, as it may). Qt has closed the descriptor: the
        // handle asks nothing more of it, while the end waits too.
        if (m_socket->socketDescriptor() < 0)
            m_link->closingDescriptor();
        ++m_disconnectRuns;
        endWorker();
        return;
    }
    // A client that closed in order while its messages were still being delivered in turns
    // is reported once they are.
    if (!isHandle() && !m_endGiven && !m_disconnectReported && !m_closing && !m_delivering
        && deferEnd())
        return;
    const DeletionHold::Frame frame(m_deletionHold);
    qCDebug(lcCorvaneSession) << m_descriptor << " Disconnected";
    if (!m_disconnectReported) {
        // A handle's worker may have told already; or else it still holds the bytes.
        const qint64 unfinished = !isHandle()
                ? unfinishedMessageBytes()
                : (m_unfinishedReported
                           ? 0
                           : m_link->unfinishedMessageBytes.load(std::memory_order_relaxed));
        if (unfinished > 0)
            emit incompleteMessage(unfinished);
    }
    m_disconnectReported = true;
    emit disconnected(m_descriptor);
    emit disconnectedTg(m_key);
    closeSession();
}

bool ClientSession::deferEnd()
{
    // What the client sent before its end goes to the host first. A worker's waits for the
    // start, and while the handle has too much to take (a TLS socket held back still decrypts
    // what it has, and so meets the client's close_notify); on either side it waits for the
    // turns of delivery still to come. A paused client's end does not wait: what it left
    // unread is dropped.
    const bool waiting = m_backlog || m_turnQueued || m_socket->bytesAvailable() > 0;
    if (!m_awaitingStart && !(m_receiving && waiting && (m_heldBack || m_turnQueued || m_backlog)))
        return false;
    m_endDeferred = true;
    return true;
}

void ClientSession::endDeferred()
{
    if (!std::exchange(m_endDeferred, false) || m_closing)
        return;
    if (m_link) {
        endWorker();
        return;
    }
    disconnect();
}

bool ClientSession::handOnBeforeEnd()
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

void ClientSession::endWorker()
{
    if (m_disconnectReported || !handOnBeforeEnd())
        return;
    if (std::exchange(m_disconnectReported, true))
        return;
    if (const qint64 unfinished = unfinishedMessageBytes(); unfinished > 0)
        m_link->toHandle({ SessionLink::Event::Kind::IncompleteMessage, {}, {}, unfinished, -1 });
    closeSession();
    SessionLink::Event ended{
        SessionLink::Event::Kind::Ended, {}, {}, qint64(m_endReason), m_socketError
    };
    ended.text = QString::number(m_disconnectRuns);
    m_link->toHandle(std::move(ended));
}

void ClientSession::slotErrorHandle(QAbstractSocket::SocketError err)
{
    if (!m_ready) {
        // An error of the step's own (a refused TLS handshake) says more than a close.
        if (err == QAbstractSocket::RemoteHostClosedError)
            failPreambleOnClose();
        else if (!m_closing)
            failPreamble(
                    QStringLiteral("%1 failed: %2")
                            .arg(m_preamble.at(m_preambleStep)->what(), m_socket->errorString()));
        return;
    }
    const DeletionHold::Frame frame(m_deletionHold);
    setEndReason(err == QAbstractSocket::RemoteHostClosedError && !m_peerReset
                         ? ClientEndReason::ClientClosed
                         : ClientEndReason::ClientError);
    // A worker's handle logs it, on the host's thread.
    if (m_link) {
        m_socketError = int(err);
        // Closing now would drop what the client sent before: it is handed on first.
        if (handOnBeforeEnd())
            closeSession();
        return;
    }
    qCCritical(lcCorvaneSession) << "zuClientSession::slotErrorHandle: " << err;
    emit disconnected(m_descriptor);
    closeSession();
}

void ClientSession::slotTimerClose()
{
    if (m_socket->state() != QAbstractSocket::ConnectedState) {
        m_closing = true;
        quit();
        // A thread still on its way out is not waited for on the host's thread: its
        // finished() deletes the session, and the next tick looks again.
        if (!isRunning())
            deleteLater();
        return;
    }
    if (isRunning())
        exit(0);
}

void ClientSession::finish(int timeoutMs)
{
    if (m_finishing || m_closing)
        return;
    m_finishing = true;
    setEndReason(ClientEndReason::HostClosed);
    if (isHandle()) {
        m_link->toWorker([timeoutMs](ClientSession &worker) { worker.finish(timeoutMs); });
        return;
    }
    // A client that never closes its side, or never reads what is pending, is aborted.
    m_finishTimer.reset(new QTimer);
    m_finishTimer->setSingleShot(true);
    // A deadline never comes early (a coarse timer may fire 5 % before its time).
    m_finishTimer->setTimerType(Qt::PreciseTimer);
    connect(m_finishTimer.get(), &QTimer::timeout, this, [this] {
        if (!m_closing)
            closeSession();
    });
    m_finishTimer->start(qMax(timeoutMs, 0));
    // In TLS mode the socket may close, and report the end to the host, before this returns.
    const DeletionHold::Frame frame(m_deletionHold);
    if (m_tls) {
        // Qt sends the close notice once the pending bytes are encrypted and written, then
        // closes the connection as a whole.
        static_cast<QSslSocket &>(*m_socket).disconnectFromHost();
        return;
    }
    connect(m_socket, &QIODevice::bytesWritten, this, &ClientSession::shutdownWriteWhenFlushed);
    shutdownWriteWhenFlushed();
}

void ClientSession::shutdownWriteWhenFlushed()
{
    // The system sends its FIN after the bytes it already holds.
    if (m_closing || m_writeShut || m_socket->bytesToWrite() > 0)
        return;
    m_writeShut = true;
    PosixSocket::shutdownWrite(int(m_socket->socketDescriptor()));
}

void ClientSession::closeSession()
{
    if (m_closing)
        return;
    m_closing = true;
    if (isHandle()) {
        if (!m_disconnectReported)
            disconnect();
        else if (!m_endedByWorker)
            // The worker's socket reports the end again as it is aborted, as a socket here
            // does.
            qCDebug(lcCorvaneSession) << m_descriptor << " Disconnected";
        m_link->toWorker([](ClientSession &worker) { worker.closeSession(); });
        m_link->detachHandle();
        deleteLater();
        return;
    }
    if (m_pausedTimer)
        m_pausedTimer->stop();
    if (m_link)
        m_link->closingDescriptor();

    if (m_socket->isOpen()) {
        // Raises disconnected() while the socket still counts as connected, which
        // runs disconnect() nested in here; its own closeSession() returns at once.
        m_socket->abort();
        m_socket->close();
    }
    // A socket that no longer counted as connected raised nothing: report the
    // disconnect anyway, so the server drops the key entry before this session goes.
    if (!m_disconnectReported)
        disconnect();

    // Only asked: waiting for the thread to leave its loop would hold the host's event loop
    // until that thread gets a core, on every disconnect. Its finished() deletes the
    // session, or a tick of the close timer does once it has ended.
    if (isRunning())
        quit();
    connect(&m_closeTimer, &QTimer::timeout, this, &ClientSession::slotTimerClose);
    m_closeTimer.start(100);
}

bool ClientSession::serveThrough(std::shared_ptr<SessionLink> link)
{
    m_link = std::move(link);
    if (!m_link->attachWorker(this, m_descriptor))
        return false;
    m_awaitingStart = true;
    // Qt's own buffer counts against the read-ahead limit too: it reads a chunk at a time.
    // (A TLS socket's buffer holds what it decrypts, and is left to Qt.)
    if (const qint64 limit = m_link->readAheadLimit(); limit > 0 && !m_tls) {
        m_readBufferSize = qBound(qint64(4 * 1024), limit / 8, qint64(256 * 1024));
        m_socket->setReadBufferSize(m_readBufferSize);
    }
    // The figures the handle shows follow the socket as it hands bytes on.
    connect(m_socket, &QIODevice::bytesWritten, this, &ClientSession::publishWritten);
    if (m_tls)
        connect(static_cast<QSslSocket *>(m_socket), &QSslSocket::encryptedBytesWritten, this,
                &ClientSession::publishWritten);
    return true;
}

void ClientSession::tellHandleReady()
{
    setIdentityOnLink();
    m_link->toHandle({ SessionLink::Event::Kind::Ready, {}, {}, 0, -1 });
}

void ClientSession::setIdentityOnLink()
{
    SessionLink::Identity identity;
    identity.peerName = m_peerName;
    identity.address = m_peerAddress;
    identity.port = m_peerPort;
    identity.hasClientCertificate = m_hasClientCertificate;
    identity.clientCertificate = m_clientCertificate;
    identity.tlsProtocol = tlsProtocol();
    identity.tlsCipher = tlsCipher();
    m_link->setIdentity(identity);
}

void ClientSession::takeLinkEvents()
{
    // As on a socket of the server's own thread: a receiver that runs a nested event loop
    // gets this client's other reports in it, but the next block or message only after it
    // returns from the one it has; its end meanwhile is reported at once. The loop that was
    // running goes on with what is left, in order.
    // A turn takes its share of the loop's pass, and the rest waits for a later pass.
    if (m_closing)
        return;
    const DeletionHold::Frame frame(m_deletionHold);
    TurnBudget budget;
    SessionLink::Event event;
    while (!m_closing && m_link->takeNext(&event, m_receiving && !m_delivering)) {
        takeLinkEvent(event);
        if (budget.spend()) {
            if (!m_closing)
                m_link->wakeHandle();
            return;
        }
    }
}

void ClientSession::takeLinkEvent(SessionLink::Event &event)
{
    using Kind = SessionLink::Event::Kind;
    switch (event.kind) {
    case Kind::Data: {
        const bool outer = !std::exchange(m_delivering, true);
        hand(event.data);
        if (outer)
            m_delivering = false;
        return;
    }
    case Kind::AdoptionFailed:
        m_closing = true;
        m_link->detachHandle();
        deleteLater();
        emit adoptionFailed(event.text);
        return;
    case Kind::Ready:
    case Kind::PreambleFailed: {
        const SessionLink::Identity identity = m_link->identity();
        m_peerName = identity.peerName;
        setPeer(identity.address, identity.port);
        if (identity.hasClientCertificate)
            setClientCertificate(identity.clientCertificate);
        m_tlsProtocol = identity.tlsProtocol;
        m_tlsCipher = identity.tlsCipher;
        if (event.kind == Kind::Ready) {
            m_ready = true;
            emit ready();
            return;
        }
        m_closing = true;
        m_link->detachHandle();
        deleteLater();
        emit preambleFailed(event.text);
        return;
    }
    case Kind::MessageFault:
        emit messageFault(ClientEndReason(event.number));
        return;
    case Kind::IncompleteMessage:
        m_unfinishedReported = true;
        emit incompleteMessage(event.number);
        return;
    case Kind::WriteLimit:
        emit writeLimitExceeded();
        return;
    case Kind::Ended: {
        m_endedByWorker = true;
        setEndReason(ClientEndReason(event.number));
        if (event.error >= 0)
            qCCritical(lcCorvaneSession) << "zuClientSession::slotErrorHandle: "
                                         << QAbstractSocket::SocketError(event.error);
        disconnect();
        for (int run = 1; run < event.text.toInt(); ++run)
            qCDebug(lcCorvaneSession) << m_descriptor << " Disconnected";
        return;
    }
    }
}

qint64 ClientSession::bytesReceived() const
{
    return isHandle() ? m_link->bytesReceived.load(std::memory_order_relaxed) : m_bytesReceived;
}

qint64 ClientSession::messagesReceived() const
{
    return isHandle() ? m_link->messagesReceived.load(std::memory_order_relaxed)
                      : m_messagesReceived;
}

qint64 ClientSession::silentMs() const
{
    if (!isHandle())
        return m_silence.elapsed();
    // A client whose bytes wait for the host is not silent.
    if (m_link->isHeldBack())
        return 0;
    return qMax<qint64>(
            0,
            (SessionLink::nowNs() - m_link->lastActivityNs.load(std::memory_order_relaxed))
                    / 1000000);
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

QString ClientSession::tlsProtocol() const
{
    if (isHandle() || !m_tls)
        return m_tlsProtocol;
    return protocolName(static_cast<const QSslSocket *>(m_socket)->sessionProtocol());
}

QString ClientSession::tlsCipher() const
{
    if (isHandle() || !m_tls)
        return m_tlsCipher;
    return static_cast<const QSslSocket *>(m_socket)->sessionCipher().name();
}

qint64 ClientSession::roundTripMicroseconds() const
{
    // A handle asks the worker's descriptor while the worker holds it open.
    if (isHandle())
        return m_link->roundTripMicroseconds();
    return PosixSocket::roundTripMicroseconds(int(m_socket->socketDescriptor()));
}
