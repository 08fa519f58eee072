#!/usr/bin/env bash
# corvane-relay for real behind HAProxy, on loopback only:
#  1. one HAProxy with two frontends, each balancing over two relays started with
#     --proxy-protocol: one frontend sends PROXY version 1 (send-proxy), the other
#     version 2 (send-proxy-v2). Clients through HAProxy must be relayed (each gets its own
#     bytes back), and every "connect" and "Disconnect" map must show the client's own
#     port, not the one HAProxy connected from; both relays behind a frontend get clients.
#  2. two relays sharing one port with --reuse-port: both get clients, every one relayed.
#  3. a rolling restart: two echo relays sharing one port with --reuse-port behind HAProxy
#     (send-proxy-v2); one gets SIGTERM with --drain-timeout while clients keep connecting
#     and its own clients keep talking. No client is refused or reset, the drained relay
#     serves its clients until they leave and then exits 0 with its "close listen ". Runs in
#     a network namespace of its own with net.ipv4.tcp_migrate_req=1, so that connections
#     still in the drained relay's backlog when it closes its socket move to the other.
# Everything it starts is stopped on exit. Bounded: every wait has a deadline.
# Build directory: CORVANE_BUILD_DIR (default: build); the relay is built there if missing.
# Runs once for each Qt flavour in CORVANE_QT_MAJORS (default "5 6"): the Qt 6 relay is
# corvane-relay-qt6, in the same directory name with "-qt6".
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
if [ -z "${CORVANE_QT_MAJOR:-}" ]; then
    for major in ${CORVANE_QT_MAJORS:-5 6}; do
        echo "== Qt $major"
        CORVANE_QT_MAJOR="$major" bash "$0" "$@"
    done
    exit 0
fi
suffix=""
[ "$CORVANE_QT_MAJOR" = 5 ] || suffix="-qt$CORVANE_QT_MAJOR"
build="${CORVANE_BUILD_DIR:-$root/build}$suffix"
clients="${CORVANE_HAPROXY_CLIENTS:-8}"

missing=()
[ -x /usr/sbin/haproxy ] || missing+=(haproxy)
[ -x /usr/bin/python3 ] || missing+=(python3)
# The rolling restart brings loopback up (iproute2) and sets a sysctl (procps) in its own
# network namespace; a minimal Debian has neither.
command -v ip >/dev/null || missing+=(iproute2)
command -v sysctl >/dev/null || missing+=(procps)
CORVANE_QT_MAJORS="$CORVANE_QT_MAJOR" "$root/scripts/ensure-deps" "${missing[@]}"
# Debian's own, whatever PATH holds.
haproxy=/usr/sbin/haproxy
py=/usr/bin/python3
"$haproxy" -v | head -n1

relay="$build/examples/relay/corvane-relay$suffix"
if [ ! -x "$relay" ]; then
    cmake -S "$root" -B "$build" -DCORVANE_QT_MAJOR="$CORVANE_QT_MAJOR" >/dev/null
    cmake --build "$build" --target corvane-relay -j "$(nproc)" >/dev/null
fi

work="$(mktemp -d)"
pids=()
cleanup() {
    local status=$? pid f
    if [ "$status" -ne 0 ]; then
        for f in "$work"/*.log "$work"/*.err; do
            [ -s "$f" ] && { echo "--- $(basename "$f")"; tail -n 20 "$f"; }
        done
    fi
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

# The helper: free ports, the clients, and the checks of the relays' JSON lines.
cat >"$work/drive.py" <<'PY'
import json, socket, sys, time

def free_ports(n):
    held = [socket.socket() for _ in range(n)]
    for s in held:
        s.bind(("127.0.0.1", 0))
    ports = [s.getsockname()[1] for s in held]
    for s in held:
        s.close()
    return ports

def wait_for(predicate, seconds, what):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    sys.exit("timed out waiting for " + what)

# Lines before these counts (per log) are left out: they tell of the probes.
baseline = {}

def lines(log):
    with open(log) as f:
        all = [json.loads(line) for line in f if line.strip().startswith("{")]
    return all[baseline.get(log, 0):]

def maps(log, state):
    return [m for m in lines(log) if m.get("client_state") == state]

def listening(log):
    try:
        return any(m.get("server_state") == "is Open success " for m in lines(log))
    except (OSError, ValueError):
        return False

# Waits until the port takes connections (the first may go to a relay that is still
# starting, or to HAProxy before it listens), then until the relays' logs hold still, and
# leaves out what they logged up to then: the probe that went through.
def settle(port, logs):
    def connects():
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False
    wait_for(connects, 10, "port %d to take connections" % port)
    last, still = None, 0
    deadline = time.time() + 10
    while still < 6 and time.time() < deadline:
        counts = [len(lines(l)) for l in logs]
        still = still + 1 if counts == last else 0
        last = counts
        time.sleep(0.05)
    for l, n in zip(logs, last):
        baseline[l] = n

# Connects the clients one after another, each sending a token and waiting for it to come
# back; then closes them all and waits until the relays have reported every disconnect.
def relay_clients(port, count, logs):
    socks, ports = [], []
    for i in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        ports.append(s.getsockname()[1])
        token = ("token-%d\n" % ports[-1]).encode()
        s.sendall(token)
        got = b""
        while token not in got:
            chunk = s.recv(65536)
            if not chunk:
                sys.exit("client %d (port %d) closed before its bytes came back" % (i, ports[-1]))
            got += chunk
        socks.append(s)
    for s in socks:
        s.close()
    wait_for(lambda: sum(len(maps(l, "Disconnect")) for l in logs) >= count, 10,
             "a Disconnect map for every client")
    return ports

def check(ports, logs):
    expected = sorted(ports)
    for state in ("connect", "Disconnect"):
        seen = sorted(m["client_port"] for l in logs for m in maps(l, state))
        if seen != expected:
            sys.exit("%s maps show ports %s, the clients had %s" % (state, seen, expected))
        addresses = {m["client_address"] for l in logs for m in maps(l, state)}
        if addresses != {"127.0.0.1"}:
            sys.exit("%s maps show addresses %s" % (state, sorted(addresses)))
    for l in logs:
        if not maps(l, "connect"):
            sys.exit("%s got no client" % l)
        warnings = [m["warning"] for m in lines(l) if "warning" in m]
        if warnings:
            sys.exit("%s warned: %s" % (l, warnings))
    print("  %d clients relayed; shares %s; every map shows the client's own port"
          % (len(ports), [len(maps(l, "connect")) for l in logs]))

# One client's round trip through the port: its token back, then an orderly close.
def round_trip(port, tag):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    try:
        token = ("%s-%d\n" % (tag, s.getsockname()[1])).encode()
        s.sendall(token)
        got = b""
        while not got.endswith(token):
            chunk = s.recv(65536)
            if not chunk:
                raise OSError("closed before its bytes came back")
            got += chunk
    finally:
        s.close()

# The drained relay's exit status, once its wrapper has written it.
def exit_status(path):
    try:
        with open(path) as f:
            text = f.read().strip()
        return int(text) if text else None
    except OSError:
        return None

def rolling(port, old_log, new_log, old_pid, old_exit):
    import os, signal, threading
    logs = [old_log, new_log]
    settle(port, logs)
    # Long-lived clients until the relay to be drained has at least two of them.
    talkers = []
    def on_old():
        ports = {m["client_port"] for m in maps(old_log, "connect")}
        return [s for s in talkers if s.getsockname()[1] in ports]
    while len(talkers) < 64 and len(on_old()) < 2:
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        talkers.append(s)
        wait_for(lambda: sum(len(maps(l, "connect")) for l in logs) >= len(talkers), 10,
                 "the talker's connect map")
    staying = on_old()
    if len(staying) < 2:
        sys.exit("the kernel gave the relay to be drained no client of 64")
    # Clients that keep connecting, each a full round trip, across the drain.
    failures, done, stop = [], [0], threading.Event()
    def churn():
        while not stop.is_set():
            try:
                round_trip(port, "churn")
                done[0] += 1
            except OSError as e:
                failures.append(repr(e))
    thread = threading.Thread(target=churn)
    thread.start()
    wait_for(lambda: done[0] >= 20 or failures, 20, "20 clients before the drain")
    new_before = len(maps(new_log, "connect"))
    os.kill(old_pid, signal.SIGTERM)
    at_drain = done[0]
    # The drained relay keeps serving its own clients while the others come and go.
    deadline = time.time() + 2
    rounds = 0
    while time.time() < deadline or rounds < 3:
        for s in staying:
            token = ("talk-%d-%d\n" % (s.getsockname()[1], rounds)).encode()
            s.sendall(token)
            got = b""
            while not got.endswith(token):
                chunk = s.recv(65536)
                if not chunk:
                    sys.exit("a client of the drained relay was cut off during the drain")
                got += chunk
        rounds += 1
        time.sleep(0.1)
    wait_for(lambda: done[0] >= at_drain + 60 or failures, 30, "60 clients during the drain")
    if exit_status(old_exit) is not None:
        sys.exit("the drained relay exited while it still had clients")
    for s in talkers:
        s.close()
    wait_for(lambda: exit_status(old_exit) is not None, 20, "the drained relay to exit")
    stop.set()
    thread.join(20)
    if failures:
        sys.exit("%d clients failed, the first: %s" % (len(failures), failures[0]))
    if exit_status(old_exit) != 0:
        sys.exit("the drained relay exited with %s" % exit_status(old_exit))
    old = lines(old_log)
    if old[-1].get("server_state") != "close listen " or old[-1].get("server_port") != shared_port:
        sys.exit("the drained relay's last line is %s" % old[-1])
    if sum(1 for m in old if m.get("server_state") == "close listen ") != 1:
        sys.exit("the drained relay reported more than one close listen")
    if len(maps(old_log, "connect")) != len(maps(old_log, "Disconnect")):
        sys.exit("the drained relay's connects and Disconnects differ")
    if len(maps(new_log, "connect")) <= new_before:
        sys.exit("the other relay got no client during the drain")
    for l in logs:
        warnings = [m["warning"] for m in lines(l) if "warning" in m]
        if warnings:
            sys.exit("%s warned: %s" % (l, warnings))
    print("  %d clients came and went, none refused or reset; the drained relay served its %d"
          " to the end and exited" % (done[0], len(staying)))

command = sys.argv[1]
if command == "rolling":
    shared_port = int(sys.argv[2])
    rolling(int(sys.argv[3]), sys.argv[4], sys.argv[5], int(sys.argv[6]), sys.argv[7])
elif command == "ports":
    print(" ".join(map(str, free_ports(int(sys.argv[2])))))
elif command == "listening":
    wait_for(lambda: all(listening(l) for l in sys.argv[2:]), 10, "the relays to listen")
elif command == "run":
    port, count, logs = int(sys.argv[2]), int(sys.argv[3]), sys.argv[4:]
    settle(port, logs)
    check(relay_clients(port, count, logs), logs)
PY

start_relay() { # log, then relay arguments
    local log="$1"
    shift
    "$relay" --address 127.0.0.1 "$@" >"$log" 2>"$log.err" &
    pids+=($!)
}

read -r fe1 fe2 r1 r2 r3 r4 shared < <("$py" "$work/drive.py" ports 7)

echo "60-haproxy: HAProxy with send-proxy and send-proxy-v2, two relays behind each"
start_relay "$work/r1.log" --port "$r1" --proxy-protocol
start_relay "$work/r2.log" --port "$r2" --proxy-protocol
start_relay "$work/r3.log" --port "$r3" --proxy-protocol
start_relay "$work/r4.log" --port "$r4" --proxy-protocol
cat >"$work/haproxy.cfg" <<CFG
global
    nbthread 1
    maxconn 256

defaults
    mode tcp
    timeout connect 5s
    timeout client 30s
    timeout server 30s

frontend v1
    bind 127.0.0.1:$fe1
    default_backend relays_v1

backend relays_v1
    balance roundrobin
    server r1 127.0.0.1:$r1 send-proxy
    server r2 127.0.0.1:$r2 send-proxy

frontend v2
    bind 127.0.0.1:$fe2
    default_backend relays_v2

backend relays_v2
    balance roundrobin
    server r3 127.0.0.1:$r3 send-proxy-v2
    server r4 127.0.0.1:$r4 send-proxy-v2
CFG
"$haproxy" -c -q -f "$work/haproxy.cfg"
"$haproxy" -db -f "$work/haproxy.cfg" >"$work/haproxy.log" 2>&1 &
pids+=($!)
"$py" "$work/drive.py" listening "$work"/r{1,2,3,4}.log

echo " send-proxy (version 1):"
timeout 60 "$py" "$work/drive.py" run "$fe1" "$clients" "$work/r1.log" "$work/r2.log"
echo " send-proxy-v2 (version 2):"
timeout 60 "$py" "$work/drive.py" run "$fe2" "$clients" "$work/r3.log" "$work/r4.log"

echo "60-haproxy: two relays sharing one port with --reuse-port"
start_relay "$work/s1.log" --port "$shared" --reuse-port
start_relay "$work/s2.log" --port "$shared" --reuse-port
"$py" "$work/drive.py" listening "$work/s1.log" "$work/s2.log"
timeout 60 "$py" "$work/drive.py" run "$shared" $((clients * 2)) "$work/s1.log" "$work/s2.log"

echo "60-haproxy: a rolling restart behind HAProxy: one of two relays on a shared port drains"
if ! unshare --net true 2>/dev/null; then
    echo "60-haproxy: FAILED: no network namespace for the rolling restart (needs root)"
    exit 1
fi
cat >"$work/rolling.sh" <<'SH'
# In a network namespace of its own: loopback up, the accept queue of a closed listener moves.
set -euo pipefail
relay="$1" haproxy="$2" py="$3" work="$4"
ip link set lo up
sysctl -qw net.ipv4.tcp_migrate_req=1
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait || true' EXIT
read -r fe shared < <("$py" "$work/drive.py" ports 2)
# The wrapper writes the relay's pid, then its exit status.
( "$relay" --address 127.0.0.1 --port "$shared" --reuse-port --proxy-protocol --mode echo \
      --drain-timeout 30000 >"$work/old.log" 2>"$work/old.log.err" &
  echo $! >"$work/old.pid"
  wait $! && echo 0 >"$work/old.exit" || echo $? >"$work/old.exit" ) &
pids+=($!)
"$relay" --address 127.0.0.1 --port "$shared" --reuse-port --proxy-protocol --mode echo \
    >"$work/new.log" 2>"$work/new.log.err" &
pids+=($!)
cat >"$work/rolling.cfg" <<CFG
global
    nbthread 1
    maxconn 256

defaults
    mode tcp
    timeout connect 5s
    timeout client 30s
    timeout server 30s

frontend clients
    bind 127.0.0.1:$fe
    default_backend relays

backend relays
    server shared 127.0.0.1:$shared send-proxy-v2
CFG
"$haproxy" -c -q -f "$work/rolling.cfg"
"$haproxy" -db -f "$work/rolling.cfg" >"$work/rolling-haproxy.log" 2>&1 &
pids+=($!)
"$py" "$work/drive.py" listening "$work/old.log" "$work/new.log"
timeout 120 "$py" "$work/drive.py" rolling "$shared" "$fe" "$work/old.log" "$work/new.log" \
    "$(cat "$work/old.pid")" "$work/old.exit"
SH
timeout 180 unshare --net bash "$work/rolling.sh" "$relay" "$haproxy" "$py" "$work"

echo "60-haproxy: passed"
