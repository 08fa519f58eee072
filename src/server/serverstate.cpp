#include "server/serverstate.h"

#include "base/posixsocket.h"

#include <QtCore/QHash>
#include <QtCore/QMutex>

namespace {
// Servers on different threads are created and destroyed independently, so the table is
// locked; a ServerState itself is used only on its server's thread. Function-local, so a
// host's static Corvane finds the table made.
struct StateTable
{
    QMutex lock;
    QHash<const QNetTcpServer *, ServerState *> states;
};

StateTable &table()
{
    static StateTable instance;
    return instance;
}
} // namespace

void ServerState::dropRenewedListener()
{
    PosixSocket::closeIfOpen(renewedListener);
    renewedListener = -1;
}

ServerState &serverState(const QNetTcpServer *server)
{
    StateTable &t = table();
    QMutexLocker locker(&t.lock);
    return *t.states.value(server);
}

void createServerState(const QNetTcpServer *server)
{
    auto *state = new ServerState;
    StateTable &t = table();
    QMutexLocker locker(&t.lock);
    t.states.insert(server, state);
}

void destroyServerState(const QNetTcpServer *server)
{
    StateTable &t = table();
    QMutexLocker locker(&t.lock);
    delete t.states.take(server);
}
