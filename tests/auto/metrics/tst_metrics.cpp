// metricsText(): the exact text of a fresh object, with and without the server label (and
// the label's escaping), and the figures of a scripted run on real loopback sockets beside
// what statistics() says.

#include "corvane.h"
#include "iomode.h"
#include "testsupport.h"

#include <QtCore/QMap>
#include <QtTest/QtTest>

namespace {

// A fresh object's text: every family with its HELP and TYPE lines, every series at zero.
const char kFreshText[] =
        "# HELP corvane_clients Clients connected now.\n"
        "# TYPE corvane_clients gauge\n"
        "corvane_clients 0\n"
        "# HELP corvane_peak_clients The most clients connected at once.\n"
        "# TYPE corvane_peak_clients gauge\n"
        "corvane_peak_clients 0\n"
        "# HELP corvane_accepted_total Clients announced.\n"
        "# TYPE corvane_accepted_total counter\n"
        "corvane_accepted_total 0\n"
        "# HELP corvane_refused_total Connections closed before they were announced.\n"
        "# TYPE corvane_refused_total counter\n"
        "corvane_refused_total 0\n"
        "# HELP corvane_dropped_total Clients gone, by the reason their end was reported with.\n"
        "# TYPE corvane_dropped_total counter\n"
        "corvane_dropped_total{reason=\"client closed\"} 0\n"
        "corvane_dropped_total{reason=\"client error\"} 0\n"
        "corvane_dropped_total{reason=\"host closed\"} 0\n"
        "corvane_dropped_total{reason=\"server closed\"} 0\n"
        "corvane_dropped_total{reason=\"write limit\"} 0\n"
        "corvane_dropped_total{reason=\"idle timeout\"} 0\n"
        "corvane_dropped_total{reason=\"message size limit\"} 0\n"
        "corvane_dropped_total{reason=\"bad message header\"} 0\n"
        "# HELP corvane_bytes_received_total Bytes read from clients.\n"
        "# TYPE corvane_bytes_received_total counter\n"
        "corvane_bytes_received_total 0\n"
        "# HELP corvane_bytes_sent_total Bytes written to clients' sockets.\n"
        "# TYPE corvane_bytes_sent_total counter\n"
        "corvane_bytes_sent_total 0\n"
        "# HELP corvane_messages_received_total Messages handed to the host (with a framing), "
        "or blocks (without one).\n"
        "# TYPE corvane_messages_received_total counter\n"
        "corvane_messages_received_total 0\n"
        "# HELP corvane_pending_bytes Bytes handed to the connected clients and not yet written "
        "to their sockets.\n"
        "# TYPE corvane_pending_bytes gauge\n"
        "corvane_pending_bytes 0\n"
        "# HELP corvane_listening 1 while listening, 0 otherwise.\n"
        "# TYPE corvane_listening gauge\n"
        "corvane_listening 0\n"
        "# HELP corvane_io_threads I/O threads serving the clients; 0 when the host's thread "
        "serves them.\n"
        "# TYPE corvane_io_threads gauge\n"
        "corvane_io_threads 0\n";

// Puts together the text that qWarning() makes of a literal and a string streamed after it: the
// literal, a separating space, then the string in quotes. A literal that already ends in a space
// therefore gives two, so a limit of 3 reads: Refusing connections at the client limit:  "3".
QString warningLine(const char *literal, const QString &text)
{
    return QStringLiteral("%1 \"%2\"").arg(QLatin1String(literal), text);
}

// The samples of a text, "name{labels}" to value; a line that is neither a comment nor a
// sample shows as "unparsed: <line>".
QMap<QString, qint64> samplesOf(const QString &text)
{
    QMap<QString, qint64> samples;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        // Label values may hold spaces, so the value is what follows the last one:
        // corvane_dropped_total{reason="client closed"} 0 gives everything up to the closing brace
        // as the key and 0 as the value.
        const int space = line.lastIndexOf(QLatin1Char(' '));
        bool ok = false;
        const qint64 value = line.mid(space + 1).toLongLong(&ok);
        // Without a space, mid(0) is the whole line and a bare "42" would convert, so the missing
        // space is tested as well as ok. The odd line stays in the map, where a comparison fails
        // and shows it.
        if (space < 0 || !ok)
            samples.insert(QStringLiteral("unparsed: ") + line, 0);
        else
            samples.insert(line.left(space), value);
    }
    // The map forgets the order of the lines and keeps the last of two equal names. Only
    // freshObjectText(), which compares whole texts, notices either.
    return samples;
}

// Asks for the text once per call, so the values in one map come from a single metricsText().
QMap<QString, qint64> series(const Corvane *object)
{
    return samplesOf(object->metricsText());
}

// The series of a scripted run, all of them: the fresh text's with the values given.
QMap<QString, qint64> expectedSeries(const QMap<QString, qint64> &values)
{
    // Starting from kFreshText makes a comparison cover the whole set: a series not named in
    // values must still be zero, and one that the object lacks or has in addition fails the test.
    QMap<QString, qint64> series = samplesOf(QString::fromLatin1(kFreshText));
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        series.insert(it.key(), it.value());
    return series;
}

} // namespace

// Qt Test runs the private slots in the order declared, freshObjectText() once per row of its
// _data function. Each run makes its own object or Host, so no test relies on the figures of
// another.
class tst_Metrics : public QObject
{
    Q_OBJECT
private slots:
    void freshObjectText_data();
    void freshObjectText();
    void scriptedRun();
    void pendingBytesOfAClientThatDoesNotRead();
};

void tst_Metrics::freshObjectText_data()
{
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("labelled");
    // True goes through property() and invokeMethod(), as callers by name do, and false through
    // the C++ setter and getter. The same text is expected both ways.
    QTest::addColumn<bool>("metaObject");
    QTest::newRow("no label") << QString() << QString() << false;
    QTest::newRow("no label, meta-object") << QString() << QString() << true;
    QTest::newRow("plain label") << "relay"
                                 << "server=\"relay\"" << false;
    QTest::newRow("plain label, meta-object") << "relay"
                                              << "server=\"relay\"" << true;
    // The label is a "b"\c, a real line feed, then d. Each quote and backslash gets a backslash
    // before it, and the line feed becomes the two characters \n, so the sample stays on one line.
    QTest::newRow("quote, backslash and line feed escaped")
            << "a \"b\"\\c\nd"
            << "server=\"a \\\"b\\\"\\\\c\\nd\"" << false;
    // Braces, comma, hash, equals sign and a letter outside ASCII mean something in the format or
    // its encoding, yet inside the quotes they need no escape.
    QTest::newRow("other characters as they are") << "relay {1}, #2 = é"
                                                  << "server=\"relay {1}, #2 = é\"" << true;
}

void tst_Metrics::freshObjectText()
{
    QFETCH(QString, label);
    QFETCH(QString, labelled);
    QFETCH(bool, metaObject);
    // This object is never opened, so the listening and I/O thread gauges stay at the 0 that
    // kFreshText has.
    ICorvane *object = CorvaneCreate(QHostAddress::LocalHost, 0);
    // QCOMPARE and QVERIFY return from the function when they fail; the guard deletes the object
    // on those paths too.
    const auto cleanup = qScopeGuard([object] { CorvaneDelete(object); });
    auto *corvane = qobject_cast<Corvane *>(object);
    QCOMPARE(corvane->metricsLabel(), QString());
    QString text;
    if (metaObject) {
        if (!label.isEmpty())
            QVERIFY(object->setProperty("metricsLabel", label));
        QCOMPARE(object->property("metricsLabel").toString(), label);
        // invokeMethod() returns false when the meta-object knows no such method, so this checks
        // that metricsText() can be called by name as well as what it returns.
        QVERIFY(QMetaObject::invokeMethod(object, "metricsText", Q_RETURN_ARG(QString, text)));
    } else {
        corvane->setMetricsLabel(label);
        QCOMPARE(corvane->metricsLabel(), label);
        text = corvane->metricsText();
    }

    // The label goes first on every sample, before a sample's own.
    QString expected;
    // The text ends in a newline, so the split leaves an empty last piece. It is skipped, and the
    // newline added after each line restores the same ending.
    const QStringList lines = QString::fromUtf8(kFreshText).split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        if (line.isEmpty())
            continue;
        QString out = line;
        if (!labelled.isEmpty() && !line.startsWith(QLatin1Char('#'))) {
            // With server="relay", corvane_clients 0 becomes corvane_clients{server="relay"} 0,
            // and {reason="client closed"} becomes {server="relay",reason="client closed"}. The
            // search is in the unlabelled line, so braces inside the label cannot mislead it.
            const int brace = line.indexOf(QLatin1Char('{'));
            if (brace >= 0)
                out = line.left(brace + 1) + labelled + QLatin1Char(',') + line.mid(brace + 1);
            else
                out = line.left(line.indexOf(QLatin1Char(' '))) + QLatin1Char('{') + labelled
                        + QLatin1Char('}') + line.mid(line.indexOf(QLatin1Char(' ')));
        }
        expected += out + QLatin1Char('\n');
    }
    QCOMPARE(text, expected);
    // Cleared again, the label is left out.
    corvane->setMetricsLabel(QString());
    QCOMPARE(corvane->metricsText(), QString::fromUtf8(kFreshText));
}

void tst_Metrics::scriptedRun()
{
    Host host;
    Corvane *object = host.corvane();
    object->setMaxClients(3);
    // With a framing the message counter counts lines. Without one it would count blocks, whose
    // number depends on how TCP cuts the stream.
    QVERIFY(object->setFraming({ { "mode", "lines" } }));
    const quint16 port = host.open();
    QVERIFY(port);
    // Hides the function of the same name. Each call reads the text afresh, which the retrying
    // comparison below depends on.
    const auto series = [&] { return samplesOf(object->metricsText()); };

    // Three clients, six messages in 28 bytes.
    QTcpSocket a, b, c;
    const QString keyA = keyOf(host.connectClient(a, port));
    const QString keyB = keyOf(host.connectClient(b, port));
    QVERIFY(!host.connectClient(c, port).isEmpty());
    QCOMPARE(object->clientCount(), 3);
    // The three writes are 8, 6 and 14 bytes with their newlines, 28 in all, and hold two, one and
    // three lines.
    a.write("one\ntwo\n");
    b.write("three\n");
    c.write("four\nfive\nsix\n");
    QTRY_COMPARE_WITH_TIMEOUT(host.blocks.size(), 6, 10000);

    // A fourth is refused at the client limit.
    const int refused = raw::connectTo(port);
    QVERIFY(refused >= 0);
    const auto closeRefused = qScopeGuard([refused] { ::close(refused); });
    // The kernel can complete a connection before the server turns it away, so connecting proves
    // nothing; the refusal shows when the peer ends it.
    QTRY_VERIFY_WITH_TIMEOUT(raw::peerEnded(refused), 10000);
    QCOMPARE(host.trace.lines(QStringLiteral("warning")),
             QStringList{ warningLine("Refusing connections at the client limit: ", "3") });

    // One message to each, framed: 18 bytes in all.
    QVERIFY(object->sendMessage(QByteArray("hello")));
    for (QTcpSocket *client : { &a, &b, &c })
        QTRY_COMPARE_WITH_TIMEOUT(client->bytesAvailable(), qint64(6), 10000);

    // The dropped reasons and the pending bytes are left out, so they are expected at the zero of
    // the fresh text.
    QMap<QString, qint64> values{ { "corvane_clients", 3 },
                                  { "corvane_peak_clients", 3 },
                                  { "corvane_accepted_total", 3 },
                                  { "corvane_refused_total", 1 },
                                  { "corvane_bytes_received_total", 28 },
                                  { "corvane_bytes_sent_total", 18 },
                                  { "corvane_messages_received_total", 6 },
                                  { "corvane_listening", 1 },
                                  { "corvane_io_threads", ioThreadsUnderTest() } };
    QTRY_COMPARE_WITH_TIMEOUT(series(), expectedSeries(values), 10000);

    // One leaves, one is closed by the host.
    a.disconnectFromHost();
    QTRY_COMPARE_WITH_TIMEOUT(object->clientCount(), 2, 10000);
    QVERIFY(object->closeClient(keyB));
    // Three clients less the one that left and the one closed. Accepted and peak keep their 3,
    // because neither goes down.
    values.insert("corvane_clients", 1);
    values.insert("corvane_dropped_total{reason=\"client closed\"}", 1);
    values.insert("corvane_dropped_total{reason=\"host closed\"}", 1);
    // There is no wait here: closeClient() must have counted the ending by the time it returns.
    QCOMPARE(series(), expectedSeries(values));

    // The figures statistics() has are the same.
    const QVariantMap statistics = object->statistics();
    const QMap<QString, qint64> now = series();
    QCOMPARE(now.value("corvane_clients"), statistics.value("clients").toLongLong());
    QCOMPARE(now.value("corvane_peak_clients"), statistics.value("peak_clients").toLongLong());
    QCOMPARE(now.value("corvane_accepted_total"), statistics.value("accepted").toLongLong());
    QCOMPARE(now.value("corvane_refused_total"), statistics.value("refused").toLongLong());
    QCOMPARE(now.value("corvane_bytes_received_total"),
             statistics.value("bytes_received").toLongLong());
    QCOMPARE(now.value("corvane_bytes_sent_total"), statistics.value("bytes_sent").toLongLong());

    // A stop ends the last client; the label goes on every sample from now on.
    object->setMetricsLabel(QStringLiteral("scripted"));
    object->CloseServer();
    // The gauges of the present fall to 0 with the stop, while the totals and the peak keep their
    // figures. The comparison below does not wait, so CloseServer() must have done all this on
    // return.
    values.insert("corvane_clients", 0);
    values.insert("corvane_dropped_total{reason=\"server closed\"}", 1);
    values.insert("corvane_listening", 0);
    values.insert("corvane_io_threads", 0);
    QMap<QString, qint64> labelled;
    const QMap<QString, qint64> expected = expectedSeries(values);
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        // The samples are already split into name and value, so the label is put into the name
        // alone: corvane_clients becomes corvane_clients{server="scripted"}.
        QString name = it.key();
        const int brace = name.indexOf(QLatin1Char('{'));
        name = brace < 0 ? name + QStringLiteral("{server=\"scripted\"}")
                         : name.left(brace + 1) + QStringLiteral("server=\"scripted\",")
                        + name.mid(brace + 1);
        labelled.insert(name, it.value());
    }
    QCOMPARE(series(), labelled);
}

void tst_Metrics::pendingBytesOfAClientThatDoesNotRead()
{
    Host host;
    Corvane *object = host.corvane();
    const quint16 port = host.open();
    QVERIFY(port);
    const int fd = raw::stalledClient(port);
    QVERIFY(fd >= 0);
    const auto closeFd = qScopeGuard([fd] { ::close(fd); });
    // The object's key for a client is its address and port, and the port it sees is this
    // descriptor's local one.
    const QString key = QStringLiteral("127.0.0.1-%1").arg(raw::localPort(fd));
    QTRY_COMPARE_WITH_TIMEOUT(object->clientCount(), 1, 10000);
    QCOMPARE(series(object).value("corvane_pending_bytes"), 0);

    // Once the kernel's buffers are full, the rest waits in the object.
    object->sendDatas(key, QByteArray(8 << 20, 'p'));
    // With I/O threads the count moves while the client's thread writes what the kernel still
    // takes: the figures agree once it holds still, each read once per try.
    const auto agree = [&] {
        // The count is read before and after the text. If a write moves it from 5000 to 4000 in
        // between, this try fails and the next starts over. Asking for more than 0 rules out an
        // agreement on nothing waiting.
        const qint64 pending = object->pendingBytes(key);
        return pending > 0 && series(object).value("corvane_pending_bytes") == pending
                && object->pendingBytes(key) == pending;
    };
    QVERIFY(QTest::qWaitFor(agree, 10000));
    QVERIFY(object->closeClient(key));
    // What still waited for the closed client leaves the gauge with it, by the time closeClient()
    // returns.
    QCOMPARE(series(object).value("corvane_pending_bytes"), 0);
}

// A QCoreApplication is enough for sockets and timers, so no display is needed.
QTEST_GUILESS_MAIN(tst_Metrics)
#include "tst_metrics.moc"
