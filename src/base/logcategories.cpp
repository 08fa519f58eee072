/*
 * Defines the library's two logging categories, one for server, one for sessions.
 */
#include "base/logcategories.h"

Q_LOGGING_CATEGORY(lcCorvaneServer, "corvane.server")
Q_LOGGING_CATEGORY(lcCorvaneSession, "corvane.session")
