#ifndef PROXYPREAMBLE_H
#define PROXYPREAMBLE_H

// Internal to the library.

#include "session/sessionpreamble.h"

/*
    Reads the PROXY header a load balancer sends first, and makes the client it names the
    session's peer (its address, port and key). A LOCAL or UNKNOWN header keeps the
    connection's own peer. Reads exactly the header: what follows stays in the socket.
*/
class ProxyPreamble : public SessionPreamble
{
    Q_OBJECT
public:
    using SessionPreamble::SessionPreamble;

    QString what() const override;
    void begin(ClientSession *session) override;

private:
    void readHeader();

    ClientSession *m_session = nullptr;
};

#endif // PROXYPREAMBLE_H
