/*
 * Stateless wrappers over POSIX descriptor calls; duplicate() passes failure on as -1, while
 * closeIfOpen() and raiseBacklog() ignore it.
 */
#include "posixsocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace PosixSocket {

int duplicate(int descriptor)
{
    return ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
}

void closeIfOpen(int descriptor)
{
    if (descriptor >= 0 && ::fcntl(descriptor, F_GETFD) != -1)
        ::close(descriptor);
}

int maximumBacklog()
{
    return SOMAXCONN;
}

void raiseBacklog(int descriptor)
{
    ::listen(descriptor, maximumBacklog());
}

bool isDottedQuad(const QString &text)
{
    in_addr parsed;
    // inet_pton() returns 1 only when the whole text parses, so empty text gives false.
    return ::inet_pton(AF_INET, text.toLatin1().constData(), &parsed) == 1;
}

} // namespace PosixSocket
