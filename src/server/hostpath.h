#ifndef HOSTPATH_H
#define HOSTPATH_H

// Internal to the library.

#include "base/deletionhold.h"
#include "server/clientregistry.h"
#include "server/serverstate.h"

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
    static bool report(ServerState &state, Emission &&emission)
    {
        // The hold outlives a server deleted inside: its last frame frees it, and until then
        // it tells whether the server's state has let go of it, as it does only when the
        // server is destroyed.
        DeletionHold &hold = *state.deletionHold;
        const DeletionHold::Frame frame(hold);
        emission();
        return !hold.isReleased();
    }

    // The same, and whether the client is still connected afterwards.
    template<typename Emission>
    static Reach report(ServerState &state, const ClientRef &client, Emission &&emission)
    {
        if (!report(state, emission))
            return {};
        return { true, state.registry.isConnected(client) };
    }
};

#endif // HOSTPATH_H
