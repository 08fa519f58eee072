#ifndef SESSIONPREAMBLE_H
#define SESSIONPREAMBLE_H

// Internal to the library.

#include <QtCore/QObject>
#include <QtCore/QString>

class Connection;

/*
    One step a connection goes through after it is accepted and before the server announces
    it: reading a PROXY header, a TLS handshake. A connection runs its steps in the order
    they were added (Connection::addPreamble()); only when the last one is done is it
    registered, reported with its "connect" map and started. A step lives on the
    connection's thread and is owned by it.
*/
class SessionPreamble : public QObject
{
    Q_OBJECT
public:
    explicit SessionPreamble(QObject *parent = nullptr);
    ~SessionPreamble() override;

    // What the step waits for, as the warnings name it: "PROXY header", "TLS handshake".
    virtual QString what() const = 0;
    // Starts the step once the steps before it are done. It reads from connection->socket()
    // only the bytes that belong to it, leaving the rest to the steps after it and to the
    // data path, and reports once, with done() or failed(), possibly before begin() returns.
    // The connection watches the time and the peer closing; the step does not need to.
    virtual void begin(Connection *connection) = 0;
    // How long the step may take, in ms; 0 (the default) leaves it to the connection's
    // startPreamble().
    virtual int timeoutMs() const;

signals:
    void done();
    // Why the connection cannot go on, for the warning: "malformed PROXY header: ...".
    void failed(QString reason);
};

#endif // SESSIONPREAMBLE_H
