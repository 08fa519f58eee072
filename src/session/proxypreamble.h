#ifndef PROXYPREAMBLE_H
#define PROXYPREAMBLE_H

// Internal to the library.

#include "session/sessionpreamble.h"

/*
    Reads the PROXY header a load balancer sends first, and makes the client it names the
    connection's peer (its address, port and key). A LOCAL or UNKNOWN header keeps the
    connection's own peer. Reads exactly the header: what follows stays in the socket.
*/
class ProxyPreamble : public SessionPreamble
{
    Q_OBJECT
public:
    using SessionPreamble::SessionPreamble;

    QString what() const override;
    void begin(Connection *connection) override;

private:
    void readHeader();

    Connection *m_connection = nullptr;
};

#endif // PROXYPREAMBLE_H
