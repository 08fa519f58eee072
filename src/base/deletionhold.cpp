/*
 * Counts the open frames and swallows the deferred deletions that arrive meanwhile. The leave()
 * that brings the count to zero posts those deletions anew, and a released hold then deletes
 * itself.
 */
#include "base/deletionhold.h"

#include <QtCore/QEvent>

#include <utility>

DeletionHold::DeletionHold(QObject *parent) : QObject(parent) { }

DeletionHold::~DeletionHold() = default;

void DeletionHold::watch(QObject *object)
{
    object->installEventFilter(this);
}

bool DeletionHold::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::DeferredDelete || m_frames == 0)
        return false;
    // A repeated deleteLater() is swallowed too, but noted once.
    if (!m_held.contains(watched))
        m_held.append(watched);
    return true;
}

void DeletionHold::enter()
{
    ++m_frames;
    if (m_outer)
        m_outer->enter();
}

void DeletionHold::release()
{
    m_released = true;
    if (m_frames == 0)
        delete this;
}

void DeletionHold::leave()
{
    // Copied first, since the delete below frees the member.
    DeletionHold *const outer = m_outer;
    if (--m_frames == 0 && !m_held.isEmpty()) {
        // Only posted: the objects, this one's owner among them, stay until Qt runs it.
        const auto held = std::exchange(m_held, {});
        for (const QPointer<QObject> &object : held) {
            if (object)
                object->deleteLater();
        }
    }
    if (m_frames == 0 && m_released)
        delete this;
    if (outer)
        outer->leave();
}
