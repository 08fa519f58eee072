#ifndef POSIXSOCKET_H
#define POSIXSOCKET_H

// Internal to the library.

#include <QtCore/QString>

/*
    The library's only calls to the operating system itself, outside Qt: POSIX calls on
    native socket descriptors. They are what ties the library to Linux (and other POSIX
    systems); a port to another system changes this pair of files.
*/
namespace PosixSocket {

// A new descriptor for the same socket, close-on-exec like every descriptor Qt makes
// (dup() would clear it, and every child process would inherit the socket); -1 if none
// can be had.
int duplicate(int descriptor);

// Closes the descriptor if it is open: a number that is not open may be someone else's
// by the time it is closed.
void closeIfOpen(int descriptor);

// The largest listen backlog the system takes.
int maximumBacklog();

// Raises the backlog of a listening socket to the system's maximum.
void raiseBacklog(int descriptor);

// True for an IPv4 address in dotted-quad form only ("127.0.0.1", not "127.1" or "0").
bool isDottedQuad(const QString &text);

} // namespace PosixSocket

#endif // POSIXSOCKET_H
