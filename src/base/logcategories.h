#ifndef LOGCATEGORIES_H
#define LOGCATEGORIES_H

// Internal to the library.

#include <QtCore/QLoggingCategory>

// The library logs in its own categories, never in Qt's default one, so a host can quiet
// it (QT_LOGGING_RULES="corvane.*=false") and keep its own lines. Every level is on by
// default. A line whose level is off is never formatted.

// The server: starting and stopping, accepting, every warning.
Q_DECLARE_LOGGING_CATEGORY(lcCorvaneServer)
// One client's session: connected, disconnected, socket errors.
Q_DECLARE_LOGGING_CATEGORY(lcCorvaneSession)

#endif // LOGCATEGORIES_H
