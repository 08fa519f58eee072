#ifndef DELETIONHOLD_H
#define DELETIONHOLD_H

// Internal to the library.

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QVector>

/*
    Holds back the deferred deletion of the objects it watches while the library still
    has them on the stack. A host receiver may run a nested event loop (a modal dialog,
    QEventLoop::exec()), and Qt runs inside that loop the deletions requested inside it:
    a session whose client left, or the library object itself after a deleteLater().
    The code that emitted the report, and Qt's own socket code around it, would then go
    on with freed objects.

    Every frame that may reach a host receiver and then goes on with a watched object
    holds a Frame. A deletion delivered while a frame is open is swallowed and asked for
    again once the last frame has closed. The new request is posted from inside the
    event that the frames run in, so Qt carries it out only after that event's own code
    has returned. Lives on the watched objects' thread.

    A host may also delete a watched object directly from one of its receivers. The owner
    then calls release() instead of deleting the hold, so the frames still open on the
    stack below the receiver close on a live hold; the last of them frees it.
*/
class DeletionHold : public QObject
{
    Q_OBJECT
public:
    explicit DeletionHold(QObject *parent = nullptr);
    ~DeletionHold() override;

    // Filters the object's deferred deletions from now on.
    void watch(QObject *object);
    // Every frame opened here holds the outer one too (a session's holds its server's).
    void setOuter(DeletionHold *outer) { m_outer = outer; }
    // Whether a frame is open: library code that used a watched object is on the stack.
    bool isHolding() const { return m_frames > 0; }
    // For the owner of a hold made with new: deletes it now, or once its last frame closes.
    void release();
    // Whether the owner has let go of it: inside a frame, whether the owner is gone.
    bool isReleased() const { return m_released; }

    class Frame
    {
    public:
        explicit Frame(DeletionHold &hold) : m_hold(&hold) { m_hold->enter(); }
        // None: on a thread where no host code runs, nothing is held.
        explicit Frame(DeletionHold *hold) : m_hold(hold)
        {
            if (m_hold)
                m_hold->enter();
        }
        ~Frame()
        {
            if (m_hold)
                m_hold->leave();
        }
        Frame(const Frame &) = delete;
        Frame &operator=(const Frame &) = delete;

    private:
        DeletionHold *const m_hold;
    };

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    Q_DISABLE_COPY(DeletionHold)

    void enter();
    void leave();

    // Guarded: an inner hold may outlive its outer one.
    QPointer<DeletionHold> m_outer;
    int m_frames = 0;
    bool m_released = false;
    // Guarded: a held object may still be deleted directly, with its parent.
    QVector<QPointer<QObject>> m_held;
};

#endif // DELETIONHOLD_H
