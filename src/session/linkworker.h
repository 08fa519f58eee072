#ifndef LINKWORKER_H
#define LINKWORKER_H

// Internal to the library.

#include "session/connectionsink.h"

#include <QtCore/QObject>

#include <atomic>
#include <memory>

class Connection;
class MessageFraming;
class SessionLink;

/*
    The I/O thread's end of a SessionLink: it owns the client's Connection there, passes
    what the connection tells on to the link as events, and runs what the host's thread
    asks through the link. Made on the I/O thread with the descriptor, it lives there until
    its connection has ended, then deletes itself.
*/
class LinkWorker : public QObject, private ConnectionSink
{
    Q_OBJECT
public:
    // load counts the workers of the thread, this one until it is destroyed.
    LinkWorker(int socketDescriptor, bool tls, std::shared_ptr<SessionLink> link,
               std::atomic<int> *load, QObject *parent);
    ~LinkWorker() override;
    Q_DISABLE_COPY(LinkWorker)

    Connection &connection() { return *m_connection; }
    // Joins the link: from now on what the connection learns goes to the host's side, and
    // nothing is read after the preamble until it is started (setFraming()). Call before
    // the preamble starts. False when the host's side has gone already.
    bool attach();
    // The calls from the host's side, in the order it made them.
    void setFraming(const MessageFraming &framing);
    void setReceiving(bool on);
    // The host's side has taken enough of what waited: reading goes on.
    void resume();
    void write(const QByteArray &data);
    void finish(int timeoutMs);
    void close();
    void discard();

private:
    void connectionReady() override;
    void connectionPreambleFailed(const QString &reason) override;
    void connectionReceived(const QByteArray &data) override;
    void connectionFault(ClientEndReason reason) override;
    void connectionDisconnected() override;
    void connectionEndDue() override;
    void connectionError(QAbstractSocket::SocketError error) override;
    void connectionCloseDue() override;
    void connectionClosingDescriptor() override;
    qint64 readRoom() const override;
    size_t messageBatch() const override { return 256; }

    void publishIdentity();
    // What a batch of sends wrote goes out, and the write limit is judged.
    void flushTurn();
    void publishWritten();
    // Tells the end once what came before has been handed on.
    void endOnce();

    const std::shared_ptr<SessionLink> m_link;
    std::atomic<int> *const m_load;
    const std::unique_ptr<Connection> m_connection;
    // How often the socket reported the end (it may again as it is aborted): the host's side
    // logs as often.
    int m_disconnectRuns = 0;
    bool m_endTold = false;
    // The socket error that ended the connection, for the host's side's log line.
    int m_socketError = -1;
    bool m_flushQueued = false;
};

#endif // LINKWORKER_H
