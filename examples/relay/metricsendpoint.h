#ifndef METRICSENDPOINT_H
#define METRICSENDPOINT_H

#include <corvane.h>

#include <QtCore/QObject>
#include <QtCore/QString>

#include <functional>

// The relay's metrics for a scraper: GET /metrics over HTTP/1.1 on a second library object,
// in lines framing, so that the request line and each header arrive as one message and the
// empty line ends the request. No other HTTP code: a request with a body is answered and
// its connection closed, since lines framing cannot skip the body.
class MetricsEndpoint : public QObject
{
    Q_OBJECT
public:
    // text() is called for every scrape, on this object's thread.
    explicit MetricsEndpoint(std::function<QString()> text, QObject *parent = nullptr);
    ~MetricsEndpoint() override;

    // Listens on the numeric address and port (0: the system picks one) and prints
    // {"metrics": {"server_address": A, "server_port": bound}}; false, with the library's
    // warning in *error, when it cannot.
    bool open(const QString &address, int port, QString *error);

    // What one connection has sent of its current request, kept with the connection as the
    // library's client data.
    struct Request
    {
        QByteArray method;
        QByteArray target;
        bool malformed = false;
        bool hasHost = false;
        bool hasBody = false;
        bool closeAfter = false;
        // Answered with its connection's end: what the client still sends is ignored.
        bool done = false;
        int headers = 0;
    };

private:
    void onLine(const QString &key, const QByteArray &line);
    static Request parseRequestLine(const QByteArray &line);
    static void parseHeader(const QByteArray &line, Request *request);
    void answer(const QString &key, const Request &request);
    void respond(const QString &key, int status, const QByteArray &reason,
                 const QByteArray &extraHeaders, const QByteArray &body, bool withBody, bool close);

    std::function<QString()> m_text;
    Corvane *m_server = nullptr;
};

Q_DECLARE_METATYPE(MetricsEndpoint::Request)

#endif // METRICSENDPOINT_H
