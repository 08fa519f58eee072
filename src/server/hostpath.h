#ifndef HOSTPATH_H
#define HOSTPATH_H

// Internal to the library.

#include "base/deletionhold.h"
#include "server/clientregistry.h"
#include "server/serverstate.h"

#include <QtCore/QPointer>

class QNetTcpServer;

/*
    The one way from the library's code to the host's: every emission of a signal that host
    code receives (the status maps, warnings, received blocks, and with them the regFunc
    callback), and every call that leads to one, runs through report(). A receiver may run a
    nested event loop, call back into the library, drop clients, or delete the library
    object itself; report() holds deferred deletions while it runs and then says what is
    left, and the caller touches nothing more when the server is gone, and a client only
    once it has been found again.
*/
class HostPath
{
public:
    struct Reach
    {
        // The server, and with it the library object that holds it.
        bool server = false;
        // The client the report was about is still connected as it was.
        bool client = false;
    };

    // Runs the emission; returns whether the server is still there. The state is the
    // server's: after a false return it is gone too.
    template<typename Emission>
    static bool report(QNetTcpServer *server, ServerState &state, Emission &&emission)
    {
        const QPointer<QNetTcpServer> alive(server);
        {
            // The hold outlives a server deleted inside: its last frame frees it.
            const DeletionHold::Frame frame(*state.deletionHold);
            emission();
        }
        return !alive.isNull();
    }

    // The same, and whether the client is still connected afterwards.
    template<typename Emission>
    static Reach report(QNetTcpServer *server, ServerState &state, const ClientRef &client,
                        Emission &&emission)
    {
        if (!report(server, state, emission))
            return {};
        return { true, state.registry.isConnected(client) };
    }
};

#endif // HOSTPATH_H
