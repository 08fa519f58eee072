#ifndef CORVANE_GLOBAL_H
#define CORVANE_GLOBAL_H

#include <QtCore/qglobal.h>

/*!
    \file corvane_global.h
    The export macro of the library's public classes and functions; corvane.h includes it.
*/

/*!
    \def CORVANE_EXPORT
    Exports a class or function from the library while the library is built, and imports it
    in a host (Q_DECL_EXPORT or Q_DECL_IMPORT).
*/

// CORVANE_BUILD_LIBRARY is defined only while the library itself is compiled.
#if defined(CORVANE_BUILD_LIBRARY)
#  define CORVANE_EXPORT Q_DECL_EXPORT
#else
#  define CORVANE_EXPORT Q_DECL_IMPORT
#endif

#endif // CORVANE_GLOBAL_H
