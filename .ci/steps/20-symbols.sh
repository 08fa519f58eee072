#!/usr/bin/env bash
# The exported dynamic symbol set of libcorvane.so is part of the contract: the C entry
# points under their plain names, the Corvane class with its members and meta-object, and
# ICorvane (its signals and meta-object, which compile-time-checked connects need).
# Nothing of the internal classes QNetTcpServer and ClientSession may be exported.
# The Qt 6 library, libcorvane-qt6.so, exports the same set.
# Usage: .ci/steps/20-symbols.sh [libcorvane.so ...]  (default: for each flavour in
# CORVANE_QT_MAJORS, default "5 6", the library in build/ (build-qt6/), and the packaged build)
set -euo pipefail
cd "$(dirname "$0")/../.."

libraries=("$@")
if [ ${#libraries[@]} -eq 0 ]; then
    command -v nm >/dev/null || scripts/ensure-deps binutils
    for major in ${CORVANE_QT_MAJORS:-5 6}; do
        suffix=""
        [ "$major" = 5 ] || suffix="-qt$major"
        if [ ! -e "build$suffix/src/libcorvane$suffix.so" ]; then
            CORVANE_QT_MAJORS="$major" scripts/ensure-deps
            cmake -S . -B "build-ci-symbols$suffix" -DCORVANE_QT_MAJOR="$major" -DCORVANE_BUILD_TESTS=OFF \
                -DCORVANE_BUILD_EXAMPLES=OFF >/dev/null
            cmake --build "build-ci-symbols$suffix" -j "$(nproc)" --target corvane >/dev/null
            libraries+=("build-ci-symbols$suffix/src/libcorvane$suffix.so")
        else
            libraries+=("build$suffix/src/libcorvane$suffix.so")
        fi
        package="build-ci-package$suffix/src/libcorvane$suffix.so"
        [ -e "$package" ] && libraries+=("$package")
    done
fi

expected="$(sort -u <<'LIST'
CorvaneCreate
CorvaneDelete
CorvaneVersion
Corvane::Corvane(QHostAddress const&, unsigned short)
Corvane::~Corvane()
Corvane::OpenServer(QString, int)
Corvane::CloseServer()
Corvane::regFunc(void (*)(QByteArray))
Corvane::sendDatas(QByteArray const&)
Corvane::sendDatas(QString, QByteArray const&)
Corvane::onRecvData(QByteArray)
Corvane::useTls(QString const&, QString const&)
Corvane::setSslConfiguration(QSslConfiguration const&)
Corvane::requireClientCertificates(QString const&)
Corvane::usesTls() const
Corvane::sgFrameReady(QByteArray)
Corvane::closeClient(QString const&)
Corvane::pendingBytes(QString const&) const
Corvane::isListening() const
Corvane::serverAddress() const
Corvane::serverPort() const
Corvane::clientCount() const
Corvane::clientKeys() const
Corvane::maxClients() const
Corvane::setMaxClients(int)
Corvane::writeLimit() const
Corvane::setWriteLimit(long long)
Corvane::idleTimeout() const
Corvane::setIdleTimeout(int)
Corvane::keepAlive() const
Corvane::setKeepAlive(bool)
Corvane::reusePort() const
Corvane::setReusePort(bool)
Corvane::proxyProtocol() const
Corvane::setProxyProtocol(bool)
Corvane::maxClientsPerAddress() const
Corvane::setMaxClientsPerAddress(int)
Corvane::clientInfo(QString const&) const
Corvane::statistics() const
Corvane::clientConnected(QString)
Corvane::clientDisconnected(QString, QString)
Corvane::listeningChanged(bool)
Corvane::clientCountChanged(int)
Corvane::clientKeysChanged()
Corvane::acceptingChanged(bool)
Corvane::drainingChanged(bool)
Corvane::setFraming(QMap<QString, QVariant> const&)
Corvane::framing() const
Corvane::isAccepting() const
Corvane::isDraining() const
Corvane::drain(int)
Corvane::sendMessage(QByteArray const&)
Corvane::sendMessage(QString, QByteArray const&)
Corvane::disconnectClient(QString const&, int)
Corvane::pauseAccepting()
Corvane::resumeAccepting()
Corvane::pauseReceiving(QString const&)
Corvane::resumeReceiving(QString const&)
Corvane::ioThreads() const
Corvane::setIoThreads(int)
Corvane::readAheadLimit() const
Corvane::setReadAheadLimit(long long)
Corvane::noDelay() const
Corvane::setNoDelay(bool)
Corvane::ioSpinMicroseconds() const
Corvane::setIoSpinMicroseconds(int)
Corvane::ioSpinMicrosecondsChanged(int)
Corvane::serverPortChanged(int)
Corvane::serverAddressChanged(QString)
Corvane::statisticsChanged()
Corvane::setClientData(QString const&, QVariant const&)
Corvane::clientData(QString const&) const
Corvane::metricsText() const
Corvane::metricsLabel() const
Corvane::setMetricsLabel(QString const&)
Corvane::localSocketMode() const
Corvane::setLocalSocketMode(int)
Corvane::allowedUids() const
Corvane::setAllowedUids(QList<QVariant> const&)
Corvane::readRateLimit() const
Corvane::setReadRateLimit(long long)
Corvane::acceptRateLimit() const
Corvane::setAcceptRateLimit(int)
Corvane::staticMetaObject
Corvane::metaObject() const
Corvane::qt_metacast(char const*)
Corvane::qt_metacall(QMetaObject::Call, int, void**)
typeinfo for Corvane
typeinfo name for Corvane
vtable for Corvane
ICorvane::RecvDatas(QByteArray)
ICorvane::RecvDatas(QString, QByteArray)
ICorvane::SignalConnect(QMap<QString, QVariant>)
ICorvane::SignalWarning(QString)
ICorvane::staticMetaObject
ICorvane::metaObject() const
ICorvane::qt_metacast(char const*)
ICorvane::qt_metacall(QMetaObject::Call, int, void**)
typeinfo for ICorvane
typeinfo name for ICorvane
vtable for ICorvane
LIST
)"

status=0
for lib in "${libraries[@]}"; do
    echo "-- $lib"
    raw="$(nm -D --defined-only "$lib")"
    demangled="$(nm -D --defined-only -C "$lib" | sed 's/^[0-9a-fA-F]* [A-Za-z] //' | sort -u)"

    # C linkage: the plain names, as functions in the text section.
    for entry in CorvaneCreate CorvaneDelete CorvaneVersion; do
        grep -Eq "^[0-9a-fA-F]+ T ${entry}\$" <<<"$raw" || { echo "missing unmangled function $entry" >&2; status=1; }
    done
    if grep -Eq 'QNetTcpServer|ClientSession' <<<"$raw"$'\n'"$demangled"; then
        echo "internal classes are exported:" >&2
        grep -E 'QNetTcpServer|ClientSession' <<<"$demangled" >&2
        status=1
    fi
    missing="$(comm -23 <(echo "$expected") <(echo "$demangled"))"
    extra="$(comm -13 <(echo "$expected") <(echo "$demangled"))"
    if [ -n "$missing" ]; then
        echo "not exported:" >&2
        sed 's/^/  /' <<<"$missing" >&2
        status=1
    fi
    if [ -n "$extra" ]; then
        echo "exported beyond the public API:" >&2
        sed 's/^/  /' <<<"$extra" >&2
        status=1
    fi
    [ -z "$missing$extra" ] && echo "   $(wc -l <<<"$demangled") symbols, exactly the public API"
done
[ "$status" = 0 ] && echo "20-symbols: ok"
exit "$status"
