/*
 * Gives connection steps their common base, with a timeout of 0.
 */
#include "session/sessionpreamble.h"

SessionPreamble::SessionPreamble(QObject *parent) : QObject(parent) { }

SessionPreamble::~SessionPreamble() = default;

int SessionPreamble::timeoutMs() const
{
    return 0;
}
