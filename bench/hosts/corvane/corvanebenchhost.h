#ifndef CORVANEBENCHHOST_H
#define CORVANEBENCHHOST_H

// The benchmark job on the library, through its public API only.

#include "benchhost.h"

#include <corvane.h>

class CorvaneBenchHost : public BenchHost
{
    Q_OBJECT
public:
    explicit CorvaneBenchHost(QObject *parent = nullptr);
    ~CorvaneBenchHost() override;

    // Serves TLS with the PEM files from open() on; false when the library refused them.
    bool useTls(const QString &certificateFile, const QString &keyFile);
    // The object's "ioThreads" property, read by OpenServer: set it before open(). false for a
    // negative count.
    bool setIoThreads(int count);
    // The object's "ioSpinMicroseconds" property, read by OpenServer with the I/O threads;
    // false when the library refused it.
    bool setIoSpin(int microseconds);
    // Listens on 127.0.0.1; true once the "is Open success " map has arrived.
    bool open(quint16 port);
    // Serves on the Unix-domain socket at path instead.
    bool openLocal(const QString &path);

protected:
    void setRelay(bool on) override { m_relay = on; }
    void broadcast(const QByteArray &block, int count) override;
    void dropAll() override;
    bool setFraming(const QByteArray &mode, qint64 maxMessageSize) override;
    void setReply(bool on) override;

private:
    Q_DISABLE_COPY(CorvaneBenchHost)

    void onStatus(const QVariantMap &map);
    void onData(const QByteArray &data);
    void onRequest(const QString &key, const QByteArray &line);

    ICorvane *m_server = nullptr;
    bool m_relay = false;
    // Each RecvDatas carries one whole message (framing other than "bytes").
    bool m_framed = false;
    bool m_listening = false;
    // The keyed RecvDatas, connected only while replying, so that the other runs pay nothing
    // for it.
    QMetaObject::Connection m_requests;
};

#endif // CORVANEBENCHHOST_H
