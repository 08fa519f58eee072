#ifndef POSIXSOCKET_H
#define POSIXSOCKET_H

// Internal to the library.

#include <QtCore/QString>
#include <QtNetwork/QHostAddress>

/*
    The library's only calls to the operating system itself, outside Qt: POSIX calls on
    native socket descriptors. They are what ties the library to Linux (and other POSIX
    systems); a port to another system changes this pair of files.
*/
namespace PosixSocket {

// Closes the descriptor if it is open: a number that is not open may be someone else's
// by the time it is closed.
void closeIfOpen(int descriptor);

// Whether Qt can adopt the descriptor as a socket: it refuses one that the system cannot
// name a socket address for because it is not open (or open without I/O, O_PATH).
bool isAdoptable(int descriptor);

// The largest listen backlog the system takes.
int maximumBacklog();

// Raises the backlog of a listening socket to the system's maximum; false, with *error
// saying why, when the system refuses (the socket keeps listening with its old backlog).
bool raiseBacklog(int descriptor, QString *error);

// Why accept() took no connection.
enum class AcceptFailure {
    None,
    // Nothing waits in the backlog.
    NoneWaiting,
    // The connection went wrong before it was taken; the next one may be fine.
    Dropped,
    // The process or the system is out of descriptors or memory; the connection waits.
    OutOfResources,
    // Anything else.
    Other,
};

struct Accepted
{
    int descriptor = -1;
    AcceptFailure failure = AcceptFailure::None;
    // Qt's text for the failure (OutOfResources, Other).
    QString error;
    // The peer as accept() reported it: still known when the client has already reset.
    QHostAddress peer;
    quint16 peerPort = 0;
};

// Takes one connection from a listening socket, close-on-exec and non-blocking, as Qt
// takes them.
Accepted accept(int listening);

// A TCP socket listening on the address and port with SO_REUSEPORT (and SO_REUSEADDR, as Qt
// sets it), so that other sockets with the option, in this process or another, share the
// port; the address is taken as QTcpServer::listen() takes it (a null address: IPv4 only,
// Any: IPv6 and IPv4) and the backlog is the system's maximum. Returns the descriptor, or
// -1 with *error saying why.
int listenSharingPort(const QHostAddress &address, quint16 port, QString *error);

// Whether the connection on the descriptor was reset by its peer (rather than closed in
// order, or still open).
bool hasBeenReset(int descriptor);

// Whether the peer has closed its side of the connection or reset it, whatever is still
// unread.
bool hasPeerClosed(int descriptor);

// Whether a connection waits in the backlog of the listening socket (without taking it).
bool hasPendingConnection(int listening);

// The kernel's smoothed round-trip time of the connection, in microseconds; -1 if unknown.
qint64 roundTripMicroseconds(int descriptor);

// Closes the sending direction of a connected socket (a FIN after the bytes the system still
// holds); the peer's bytes can still be read. False when the system refuses.
bool shutdownWrite(int descriptor);

// True for an IPv4 address in dotted-quad form only ("127.0.0.1", not "127.1" or "0").
bool isDottedQuad(const QString &text);

// Who is at the other end of a local (Unix-domain) connection, as the system recorded it
// when the peer connected (SO_PEERCRED); unknown (-1 each) for any other socket.
struct PeerCredentials
{
    bool known = false;
    qint64 pid = -1;
    qint64 uid = -1;
    qint64 gid = -1;
};
PeerCredentials peerCredentials(int descriptor);

// A local stream socket listening on a path, or on an abstract name ("@name", Linux only),
// with the system's maximum backlog.
struct LocalListener
{
    // -1 when listening failed.
    int descriptor = -1;
    // The socket file made, and which one (an abstract name has none): removeSocketFile()
    // removes it only while the path still names that file.
    QString path;
    quint64 device = 0;
    quint64 inode = 0;
};
// A socket file left by a listener that is gone (connecting to it is refused) is replaced;
// one that a listener still serves is not, nor is a path that is not a socket. The file has
// the permissions of mode (its lowest nine bits) before anyone can connect. On failure,
// *error is the system's text, or says what is in the way.
LocalListener listenLocal(const QString &name, int mode, QString *error);
// Removes the listener's socket file, unless its path names another file by now (a later
// listener's); for an abstract name it does nothing.
void removeSocketFile(const LocalListener &listener);

// The text a start that finds its address taken gives, as Qt words it.
QString addressInUseText();

} // namespace PosixSocket

#endif // POSIXSOCKET_H
