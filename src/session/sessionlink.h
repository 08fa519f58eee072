#ifndef SESSIONLINK_H
#define SESSIONLINK_H

// Internal to the library.

#include "base/posixsocket.h"
#include "session/connectionfigures.h"
#include "session/connectionsink.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class LinkWorker;
class Mailbox;
class RemoteClient;

/*
    The way between a client's two halves when its connection lives on an I/O thread: the
    worker (a LinkWorker there, which owns the Connection) and its handle (a RemoteClient on
    the server's thread, which the server and the host see). What the worker learns goes to
    the handle as typed events, in order, and the handle reports them on its own thread;
    what the host asks goes to the worker as queued calls, in order, the sends in batches.
    Bounded both ways in bytes and events. Shared by both halves; either may go first, and
    neither half is reached once it is gone.
*/
class SessionLink : public std::enable_shared_from_this<SessionLink>
{
public:
    struct Event
    {
        enum class Kind {
            // A block, or a whole message, from the client (number: see kJoinable).
            Data,
            // The socket refused the descriptor; text is its error.
            AdoptionFailed,
            // The preamble is done; identity() holds who the client is.
            Ready,
            // The preamble failed; text is why.
            PreambleFailed,
            // number is the ClientEndReason of the framing fault.
            MessageFault,
            // number is how many bytes of an unfinished message were left.
            IncompleteMessage,
            // More bytes wait for the client than the write limit allows.
            WriteLimit,
            // The socket ended: number is the ClientEndReason, error the socket's error (or
            // -1 for an orderly end), reports how often the socket reported the end (the
            // handle logs each).
            Ended,
        };
        Kind kind;
        QByteArray data;
        QString text;
        qint64 number = 0;
        int error = -1;
        int reports = 0;
    };

    // Who the client is, once the preamble has told: written by the worker before its Ready
    // event, read by the handle after it.
    struct Identity
    {
        QString key;
        PosixSocket::PeerCredentials credentials;
        QString peerName;
        QString address;
        quint16 port = 0;
        bool hasClientCertificate = false;
        QString clientCertificate;
        QString tlsProtocol;
        QString tlsCipher;
    };

    // The bytes waiting for the handle beyond which the worker stops reading, and the write
    // limit the worker checks after each write: both the server's, read as they are now.
    // The mailboxes run calls on the handle's thread and on the worker's.
    SessionLink(std::shared_ptr<Mailbox> handleThread, std::shared_ptr<Mailbox> workerThread,
                std::shared_ptr<const std::atomic<qint64>> readAheadLimit,
                std::shared_ptr<const std::atomic<qint64>> writeLimit);
    ~SessionLink();
    Q_DISABLE_COPY(SessionLink)

    // Called on the handle's thread. The handle gets its events through
    // RemoteClient::takeLinkEvents(), posted to it whenever events wait.
    void attachHandle(RemoteClient *handle);
    void detachHandle();
    // Called on the worker's thread, by the worker itself; false when the handle has gone
    // already. The worker says when it is about to close its descriptor.
    bool attachWorker(LinkWorker *worker, int descriptor);
    void detachWorker();
    void closingDescriptor();

    // From the worker: queues the event for the handle. Blocks that may be joined (bytes as
    // they are read, no framing) are added to a block still waiting, up to a bound: the host
    // then takes what its thread did not keep up with in fewer, larger blocks.
    void toHandle(Event event, bool joinable = false);
    // From the worker: its bytes are over the write limit. The verdict reaches the handle
    // ahead of any data it has not taken, whether it is paused or inside a receiver.
    void writeLimitReached();
    // From the handle, after a turn that left events waiting: it is woken again on a later
    // pass of its thread's event loop.
    void wakeHandle();
    // From the worker: runs the call once the current batch of calls from the handle has
    // run, on the worker's thread (what one turn of the loop wrote goes out in one flush).
    void atWorkerTurnEnd(std::function<void()> call);
    // From the handle: runs the call on the worker's thread, after the calls before it (the
    // first of which makes the worker); dropped if the worker is gone.
    void toWorker(std::function<void(LinkWorker &)> call);
    // From the handle: the bytes for the worker to write. Sends wait in one list, which one
    // call takes over whole: a send costs no call of its own. They keep their order among
    // themselves; the calls that end the worker (finish(), a close) come after every send
    // before them, and the handle sends nothing after those.
    void sendToWorker(const QByteArray &data);

    // For the handle: the next event, if any. While the handle does not take data (paused, or
    // a receiver of a block runs a nested event loop), data events are left waiting unless an
    // end is queued behind them, which is then taken with them dropped. Returns false when
    // nothing is taken.
    bool takeNext(Event *event, bool takeData);

    // The worker's reading is held back once what waits for the handle, each event counted
    // with what it costs beside its bytes (ConnectionSink::kMessageCost), comes within holdAbove
    // bytes of the read-ahead limit (holdAbove: what the worker's socket may still buffer);
    // heldBack() says so, and the handle asks the worker to go on once half of it has been taken.
    // readRoom() is what the worker may still read, or -1 without a limit.
    bool holdBackIfFull(qint64 holdAbove = 0);
    qint64 readRoom() const;
    void resumed();
    bool isHeldBack() const;

    // The worker's connection's round-trip time (see PosixSocket), -1 once it is closing.
    qint64 roundTripMicroseconds() const;

    Identity identity() const;
    void setIdentity(const Identity &identity);

    qint64 writeLimit() const { return m_writeLimit->load(std::memory_order_relaxed); }
    qint64 readAheadLimit() const { return m_readAheadLimit->load(std::memory_order_relaxed); }

    // Figures the worker's connection keeps and the handle reads.
    ConnectionFigures &figures() { return m_figures; }
    // The same, for the worker's connection: it keeps the link alive as long as it uses them.
    std::shared_ptr<ConnectionFigures> sharedFigures()
    {
        return std::shared_ptr<ConnectionFigures>(shared_from_this(), &m_figures);
    }
    // Set by the worker with its verdict on the write limit: the handle queues nothing more.
    std::atomic<bool> overWriteLimit{ false };

private:
    void wakeHandleLocked();
    bool eventsEmpty() const { return m_firstEvent == m_events.size(); }
    void popEvent();
    // What a data event costs while it waits: its array's room (a joined block grows by
    // more than it holds), and the event itself.
    static qint64 costOf(const Event &event)
    {
        return event.data.capacity() + ConnectionSink::kMessageCost;
    }
    void takeSends();

    // Marks a data event that may be joined with the next; the most a joined block holds.
    static constexpr qint64 kJoinable = 1;
    static constexpr int kJoinedBlockMax = 1024 * 1024;
    static constexpr size_t kKeptEvents = 4;

    const std::shared_ptr<Mailbox> m_handleThread;
    const std::shared_ptr<Mailbox> m_workerThread;
    const std::shared_ptr<const std::atomic<qint64>> m_readAheadLimit;
    const std::shared_ptr<const std::atomic<qint64>> m_writeLimit;
    ConnectionFigures m_figures;
    mutable std::mutex m_mutex;
    RemoteClient *m_handle = nullptr;
    LinkWorker *m_worker = nullptr;
    bool m_handleGone = false;
    int m_descriptor = -1;
    // The events not yet taken start at m_firstEvent: a vector allocates nothing until the
    // first event, where a deque would for every client.
    std::vector<Event> m_events;
    size_t m_firstEvent = 0;
    qint64 m_waitingBytes = 0;
    int m_queuedEnds = 0;
    // The worker's verdict on the write limit, not taken yet.
    bool m_writeLimitQueued = false;
    bool m_handleWoken = false;
    bool m_heldBack = false;
    bool m_resumeAsked = false;
    Identity m_identity;
    // Sends for the worker, and whether a call to take them is on its way.
    std::vector<QByteArray> m_sends;
    bool m_sendsPosted = false;
    // On the worker's thread: the list the last sends were taken in, for its room.
    std::vector<QByteArray> m_spareSends;
};

#endif // SESSIONLINK_H
