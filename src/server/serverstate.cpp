#include "server/serverstate.h"

#include "server/clientwiring.h"
#include "session/remoteclient.h"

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

int ServerState::defaultIoThreads()
{
    bool ok = false;
    const int threads = qEnvironmentVariableIntValue("CORVANE_IO_THREADS", &ok);
    return ok ? qBound(0, threads, kMaxIoThreads) : 0;
}

ServerState &serverState(const QNetTcpServer *server)
{
    StateTable &t = table();
    QMutexLocker locker(&t.lock);
    ServerState *state = t.states.value(server);
    // Only a server used after its destructor (or before its constructor) has none.
    if (!state)
        qFatal("Corvane: a server was used after it was destroyed");
    return *state;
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

ServerState::~ServerState()
{
    deletionHold->release();
}
