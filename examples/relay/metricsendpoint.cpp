/*
 * Answers a scraper's HTTP requests for the metrics text, one line at a time. Each received line
 * goes to onLine(), which builds up a Request kept as the connection's client data:
 * parseRequestLine() starts it, parseHeader() adds to it, and an empty line hands it to answer().
 * That picks the status, and respond() writes the bytes. With no data kept, the next line starts a
 * new request, so a connection can carry several in turn until one of them asks for a close.
 */
#include "metricsendpoint.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QLocale>

#include <cstdio>

namespace {
// A request line and its headers: more than that is no scraper's.
constexpr int kMaxLine = 8192;
// Counted per request and checked after the increment, so the 100th header still passes and the
// 101st makes the request malformed.
constexpr int kMaxHeaders = 100;

void printLine(const QByteArray &json)
{
    std::fwrite(json.constData(), 1, size_t(json.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The C locale keeps day and month names in English whatever the system's locale, as HTTP dates
// require.
QByteArray httpDate()
{
    return QLocale::c()
                   .toString(QDateTime::currentDateTimeUtc(),
                             QStringLiteral("ddd, dd MMM yyyy hh:mm:ss"))
                   .toLatin1()
            + " GMT";
}
} // namespace

MetricsEndpoint::MetricsEndpoint(std::function<QString()> text, QObject *parent)
    : QObject(parent), m_text(std::move(text))
{
    // The factory returns an ICorvane, but framing, client data and disconnectClient() are
    // declared on Corvane, hence the cast.
    m_server = static_cast<Corvane *>(CorvaneCreate(QHostAddress::Any, 0));
    // Must precede OpenServer(), since a framing applies only to clients that connect after it is
    // set.
    m_server->setFraming({ { QStringLiteral("mode"), QStringLiteral("lines") },
                           { QStringLiteral("max_message_size"), kMaxLine } });
    connect(m_server, QOverload<QString, QByteArray>::of(&ICorvane::RecvDatas), this,
            [this](const QString &key, const QByteArray &line) { onLine(key, line); });
}

MetricsEndpoint::~MetricsEndpoint()
{
    CorvaneDelete(m_server);
}

bool MetricsEndpoint::open(const QString &address, int port, QString *error)
{
    // The lambda writes through the caller's error pointer, so it is connected only for the length
    // of the OpenServer() call.
    const QMetaObject::Connection capture =
            connect(m_server, &ICorvane::SignalWarning, this,
                    [error](const QString &message) { *error = message; });
    m_server->OpenServer(address, port);
    disconnect(capture);
    // OpenServer() returns nothing, so the listening state is what tells success from failure.
    if (!m_server->isListening())
        return false;
    printLine(
            QJsonDocument(QJsonObject{ { QStringLiteral("metrics"),
                                         QJsonObject{ { QStringLiteral("server_address"), address },
                                                      { QStringLiteral("server_port"),
                                                        m_server->serverPort() } } } })
                    .toJson(QJsonDocument::Compact));
    return true;
}

void MetricsEndpoint::onLine(const QString &key, const QByteArray &line)
{
    // The request so far lives with its connection, and goes with it.
    const QVariant kept = m_server->clientData(key);
    if (!kept.isValid()) {
        // Blank lines before a request line are allowed, and ignored.
        if (line.isEmpty())
            return;
        // A bad request line is answered without waiting for headers.
        const Request request = parseRequestLine(line);
        if (request.malformed)
            answer(key, request);
        else
            m_server->setClientData(key, QVariant::fromValue(request));
        return;
    }
    Request request = kept.value<Request>();
    if (request.done)
        return;
    if (!line.isEmpty()) {
        parseHeader(line, &request);
        if (!request.malformed) {
            m_server->setClientData(key, QVariant::fromValue(request));
            return;
        }
    }
    // The empty line ends the request; a malformed header is answered at once.
    m_server->setClientData(key, QVariant());
    // The kept request has to be cleared before this call: respond() may store a done marker,
    // which a later clear would wipe out.
    answer(key, request);
}

MetricsEndpoint::Request MetricsEndpoint::parseRequestLine(const QByteArray &line)
{
    Request request;
    // split() keeps empty parts, so "GET  /metrics HTTP/1.1" with two spaces gives four words and
    // is malformed.
    const QList<QByteArray> words = line.split(' ');
    const bool versionOk =
            words.size() == 3 && (words.at(2) == "HTTP/1.1" || words.at(2) == "HTTP/1.0");
    if (!versionOk || words.at(0).isEmpty() || !words.at(1).startsWith('/')) {
        request.malformed = true;
        return request;
    }
    request.method = words.at(0);
    request.target = words.at(1);
    // HTTP/1.0 closes unless it asks to keep the connection, and needs no Host.
    const bool oneZero = words.at(2) == "HTTP/1.0";
    request.closeAfter = oneZero;
    request.hasHost = oneZero;
    return request;
}

void MetricsEndpoint::parseHeader(const QByteArray &line, Request *request)
{
    // -1 without a colon, 0 for an empty name. Both are rejected before at(colon - 1) is
    // evaluated, which would otherwise index below zero.
    const int colon = line.indexOf(':');
    // A name has no blank before its colon; a line that starts with one would continue the
    // last header, which HTTP/1.1 no longer allows.
    if (++request->headers > kMaxHeaders || colon <= 0 || line.at(colon - 1) == ' '
        || line.at(colon - 1) == '\t' || line.at(0) == ' ' || line.at(0) == '\t') {
        request->malformed = true;
        return;
    }
    const QByteArray name = line.left(colon).toLower();
    const QByteArray value = line.mid(colon + 1).trimmed();
    if (name == "host") {
        request->hasHost = true;
    } else if (name == "connection") {
        // Overrides the default set from the version: "keep-alive" on an HTTP/1.0 request turns
        // closeAfter from true to false.
        for (const QByteArray &option : value.toLower().split(',')) {
            if (option.trimmed() == "close")
                request->closeAfter = true;
            else if (option.trimmed() == "keep-alive")
                request->closeAfter = false;
        }
    } else if ((name == "content-length" && value != "0") || name == "transfer-encoding") {
        request->hasBody = true;
    }
}

void MetricsEndpoint::answer(const QString &key, const Request &request)
{
    // After a malformed request the start of the next one is uncertain, so this answer closes the
    // connection.
    if (request.malformed || !request.hasHost) {
        respond(key, 400, "Bad Request", QByteArray(), "bad request\n", true, true);
        return;
    }
    // What follows a request with a body would be read as the next request.
    const bool close = request.closeAfter || request.hasBody;
    const bool head = request.method == "HEAD";
    if (!head && request.method != "GET") {
        respond(key, 405, "Method Not Allowed", "Allow: GET, HEAD\r\n", "method not allowed\n",
                true, close);
        return;
    }
    // For "/metrics?x=1" the index is 8, and left(8) gives "/metrics".
    const int query = request.target.indexOf('?');
    const QByteArray path = query < 0 ? request.target : request.target.left(query);
    if (path != "/metrics") {
        respond(key, 404, "Not Found", QByteArray(), "not found\n", !head, close);
        return;
    }
    // HEAD builds the text too, because Content-Length must give the size GET would send.
    respond(key, 200, "OK", QByteArray(), m_text().toUtf8(), !head, close);
}

void MetricsEndpoint::respond(const QString &key, int status, const QByteArray &reason,
                              const QByteArray &extraHeaders, const QByteArray &body, bool withBody,
                              bool close)
{
    const QByteArray type = status == 200 ? "text/plain; version=0.0.4; charset=utf-8"
                                          : "text/plain; charset=utf-8";
    // extraHeaders must bring its own line ends; the last "\r\n" is the empty line that closes the
    // header block. The length counts UTF-8 bytes, not characters.
    QByteArray response = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\n"
            + "Date: " + httpDate() + "\r\n" + "Content-Type: " + type + "\r\n"
            + "Content-Length: " + QByteArray::number(body.size()) + "\r\n" + extraHeaders
            + (close ? "Connection: close\r\n" : "") + "\r\n";
    if (withBody)
        response += body;
    m_server->sendDatas(key, response);
    if (!close)
        return;
    // In order: the answer is written first, then the connection's write side closed; what
    // the client still sends meanwhile is no request.
    Request done;
    // onLine() drops every later line of this connection once it finds this marker.
    done.done = true;
    m_server->setClientData(key, QVariant::fromValue(done));
    m_server->disconnectClient(key);
}
