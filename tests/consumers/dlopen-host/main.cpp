// Loads the library with QLibrary, resolves the C entry points by their plain names and
// uses the object only through ICorvane's virtual operations and, through the object's
// meta-object, its signals. Linking this host would fail on any other library symbol.

#include "scenario.h"

#include <corvane.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QLibrary>
#include <QtCore/QMetaObject>

using CreateFunction = ICorvane *(*)(const QHostAddress &, quint16);
using DeleteFunction = void (*)(ICorvane *);

// Gives the string-based connects in main real slots to name: SLOT() finds them by signature text
// in the meta-object that Q_OBJECT generates, so renaming a slot or changing its parameter type
// breaks the connect at run time, not at compile time.
class Receiver : public QObject
{
    Q_OBJECT
public:
    explicit Receiver(scenario::Host *host) : m_host(host) { }

public slots:
    void onStatus(QVariantMap map) { m_host->onStatus(map); }
    void onBytes(QByteArray data) { m_host->onBytes(data); }

private:
    // Not owned; the Host must outlive this object, as both slots dereference it unchecked.
    scenario::Host *m_host;
};

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 2)
        return scenario::fail(QStringLiteral("usage: dlopen-host /path/to/libcorvane.so.1"));

    QLibrary library(QString::fromLocal8Bit(argv[1]));
    if (!library.load())
        return scenario::fail(library.errorString());
    // The cast is unchecked: if CreateFunction stops matching the exported function's signature,
    // this still compiles and the call is undefined behaviour.
    const auto create = reinterpret_cast<CreateFunction>(library.resolve("CorvaneCreate"));
    const auto destroy = reinterpret_cast<DeleteFunction>(library.resolve("CorvaneDelete"));
    if (!create || !destroy)
        return scenario::fail(
                QStringLiteral("entry points not found: %1").arg(library.errorString()));

    ICorvane *server = create(QHostAddress::Any, 0);
    if (!server)
        return scenario::fail(QStringLiteral("CorvaneCreate gave nothing"));
    // metaObject() is virtual, so the call goes through the object's own table and needs no
    // library symbol at link time.
    const QMetaObject *meta = server->metaObject();
    if (qstrcmp(meta->className(), "Corvane") != 0 || !meta->superClass()
        || qstrcmp(meta->superClass()->className(), "ICorvane") != 0)
        return scenario::fail(
                QStringLiteral("unexpected class %1").arg(QLatin1String(meta->className())));

    scenario::Host host(server);
    Receiver receiver(&host);
    // Connecting by string avoids &ICorvane::SignalConnect, which would need the library's symbols
    // at link time. A name that does not match makes connect return false.
    if (!QObject::connect(server, SIGNAL(SignalConnect(QVariantMap)), &receiver,
                          SLOT(onStatus(QVariantMap)))
        || !QObject::connect(server, SIGNAL(RecvDatas(QByteArray)), &receiver,
                             SLOT(onBytes(QByteArray))))
        return scenario::fail(QStringLiteral("signals not found through the meta-object"));

    int result = scenario::run(server, host);
    destroy(server);
    // Runs only after destroy, and only when the scenario passed, so an earlier failure code is
    // kept.
    if (result == 0)
        result = scenario::checkDeleted(host);
    if (result == 0)
        std::printf("dlopen-host: ok\n");
    return result;
}

#include "main.moc"
