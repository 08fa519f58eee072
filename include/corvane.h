#ifndef CORVANE_H
#define CORVANE_H

#include "corvane_global.h"
#include "qnettcpserver.h"

#include <QtCore/QByteArray>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariantMap>
#include <QtNetwork/QHostAddress>

/*!
    The host-facing contract of the library: a TCP server that hands every
    received block to the host and sends the host's blocks to its clients.

    Every object of the library belongs to the thread that created the
    object; every call is made on that thread, except that the two
    sendDatas() slots may also be reached from other threads through a
    queued connection or QMetaObject::invokeMethod(..., Qt::QueuedConnection).
*/
class CORVANE_EXPORT ICorvane : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

signals:
    //! One block of bytes from some client, exactly as read; it does not say which client.
    void RecvDatas(QByteArray m_data);
    //! Declared for compatibility; never emitted.
    void RecvDatas(QString m_IPAddress, QByteArray m_data);
    //! One status map: a server start or stop, or a client connect or disconnect.
    void SignalConnect(QVariantMap m_map);
    //! Declared for compatibility; never emitted.
    void SignalWarning(QString message);

public slots:
    //! Writes the bytes to every connected client.
    virtual void sendDatas(const QByteArray &m_data) = 0;
    //! Writes the bytes to the client whose key ("address-port") is given; an unknown key does nothing.
    virtual void sendDatas(QString IPAddress_port, const QByteArray &m_data) = 0;

public:
    //! Starts listening on a numeric IPv4/IPv6 address (empty text: every interface) and port.
    //! The outcome arrives as a "server" status map, or as a warning line in the log.
    virtual void OpenServer(QString, int) = 0;
    //! Drops every client, stops listening and reports a "close listen " status map.
    virtual void CloseServer() = 0;
    //! Registers a function that is called with every received block, after RecvDatas().
    //! Always returns true; a null pointer unregisters.
    virtual bool regFunc(void (*)(QByteArray)) = 0;
};

/*!
    The library object. Owned by the host; never give it a parent.
    Deleting it drops every client and stops listening, reporting both
    through SignalConnect() during the deletion. Never delete it from
    inside one of its own signals: use deleteLater() there.
*/
class CORVANE_EXPORT Corvane : public ICorvane
{
    Q_OBJECT
public:
    //! Both arguments are ignored: the object listens only after OpenServer().
    explicit Corvane(const QHostAddress &address = QHostAddress::Any, quint16 port = 0);
    ~Corvane() override;

    void OpenServer(QString ip, int port) override;
    void CloseServer() override;
    bool regFunc(void (*callback)(QByteArray)) override;

signals:
    //! Declared for compatibility; never emitted.
    void sgFrameReady(QByteArray);

public slots:
    void sendDatas(const QByteArray &m_data) override;
    void sendDatas(QString IpAddress, const QByteArray &m_data) override;

protected slots:
    //! Emits RecvDatas(QByteArray) with the bytes.
    void onRecvData(QByteArray mdata);

private:
    Q_DISABLE_COPY(Corvane)

    QNetTcpServer m_server;
    void (*m_callback)(QByteArray) = nullptr;
};

//! Creates a library object on the heap; free it with CorvaneDelete() on the same thread.
extern "C" CORVANE_EXPORT ICorvane *CorvaneCreate(const QHostAddress &address, quint16 port);
//! Deletes an object made by CorvaneCreate(); a null pointer does nothing.
extern "C" CORVANE_EXPORT void CorvaneDelete(ICorvane *object);

#endif // CORVANE_H
