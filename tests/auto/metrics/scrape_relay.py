#!/usr/bin/env python3
"""The relay's metrics endpoint as a scraper sees it.

Starts the relay (the program given as the first argument) in echo mode with lines framing
and --metrics on a port the system picks, connects three clients over loopback, sends known
lines and reads every echo, closes one, then fetches /metrics with curl and parses it with
prometheus_client's parser: the values must be the run's counts and what the relay's
{"statistics": ...} line says. Then the endpoint's HTTP: 404, 405, 400, HEAD, keep-alive.
Every wait is on output or a socket, with a timeout. Exit status 0 on success.
"""

import json
import os
import select
import signal
import socket
import subprocess
import sys
import time

from prometheus_client.parser import text_string_to_metric_families

TIMEOUT = 20.0
LABEL = 'relay "one"\\two'
REASONS = ["client closed", "client error", "host closed", "server closed", "write limit",
           "idle timeout", "message size limit", "bad message header"]


class Relay:
    def __init__(self, program, arguments):
        self.process = subprocess.Popen([program] + arguments, stdout=subprocess.PIPE,
                                        stderr=None)
        self.buffer = b""
        self.seen = []

    def next_line(self, deadline):
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("the relay printed nothing more; seen: %r" % self.seen[-5:])
            ready, _, _ = select.select([self.process.stdout], [], [], left)
            if ready:
                chunk = os.read(self.process.stdout.fileno(), 65536)
                if not chunk:
                    raise AssertionError("the relay ended (status %s); seen: %r"
                                         % (self.process.wait(), self.seen[-5:]))
                self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        record = json.loads(line)
        self.seen.append(record)
        return record

    def wait_for(self, accept, what):
        deadline = time.monotonic() + TIMEOUT
        while True:
            record = self.next_line(deadline)
            if accept(record):
                return record

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        status = self.process.wait(TIMEOUT)
        if status != 0:
            raise AssertionError("the relay exited with %d" % status)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def read_exactly(sock, size):
    data = b""
    sock.settimeout(TIMEOUT)
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        if not chunk:
            raise AssertionError("the connection ended after %d of %d bytes" % (len(data), size))
        data += chunk
    return data


def curl(*arguments):
    return subprocess.run(["curl", "--silent", "--show-error", "--max-time", str(int(TIMEOUT))]
                          + list(arguments), check=True, capture_output=True).stdout


def scrape(url):
    """The response's head and body, with the head's fields by lower-case name."""
    response = curl("--include", url)
    head, body = response.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    fields = {}
    for line in lines[1:]:
        name, value = line.split(":", 1)
        fields[name.strip().lower()] = value.strip()
    return lines[0], fields, body


def samples_of(text):
    """Each sample by (name, labels without server), with each family's type; checks that
    every sample carries the server label."""
    samples, types = {}, {}
    for family in text_string_to_metric_families(text):
        for sample in family.samples:
            labels = dict(sample.labels)
            if labels.pop("server", None) != LABEL:
                raise AssertionError("sample without the server label: %r" % (sample,))
            samples[(sample.name, tuple(sorted(labels.items())))] = sample.value
            types[sample.name] = family.type
    return samples, types


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def main():
    program = sys.argv[1]
    port = free_port()
    relay = Relay(program, ["--port", str(port), "--mode", "echo", "--framing", "lines",
                            "--metrics", "127.0.0.1:0", "--metrics-label", LABEL,
                            "--stats-interval", "1"])
    try:
        relay.wait_for(lambda r: r.get("server_state") == "is Open success ", "the start")
        metrics = relay.wait_for(lambda r: "metrics" in r, "the metrics line")["metrics"]
        check(metrics["server_address"] == "127.0.0.1", metrics)
        url = "http://127.0.0.1:%d/metrics" % metrics["server_port"]

        # Three clients; each sends its lines and reads every echo.
        lines = [b"one\ntwo\n", b"three\n", b"four\nfive\nsix\n"]
        clients = []
        for payload in lines:
            client = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
            clients.append(client)
            relay.wait_for(lambda r: r.get("client_state") == "connect", "a connect map")
        for client, payload in zip(clients, lines):
            client.sendall(payload)
            check(read_exactly(client, len(payload)) == payload, "the echo differs")
        clients[0].close()
        relay.wait_for(lambda r: r.get("client_state") == "Disconnect", "the Disconnect map")

        total = sum(len(p) for p in lines)
        # The statistics line once the close has been counted: nothing changes after it.
        statistics = relay.wait_for(
            lambda r: "statistics" in r and r["statistics"]["clients"] == 2
            and r["statistics"]["bytes_sent"] == total, "the statistics")["statistics"]

        status, fields, body = scrape(url)
        check(status == "HTTP/1.1 200 OK", status)
        check(fields.get("content-type") == "text/plain; version=0.0.4; charset=utf-8", fields)
        check(int(fields.get("content-length", -1)) == len(body), fields)
        samples, types = samples_of(body.decode("utf-8"))

        expected = {
            ("corvane_clients", ()): 2,
            ("corvane_peak_clients", ()): 3,
            ("corvane_accepted_total", ()): 3,
            ("corvane_refused_total", ()): 0,
            ("corvane_bytes_received_total", ()): total,
            ("corvane_bytes_sent_total", ()): total,
            ("corvane_messages_received_total", ()): 6,
            ("corvane_pending_bytes", ()): 0,
            ("corvane_listening", ()): 1,
            ("corvane_io_threads", ()): int(os.environ.get("CORVANE_IO_THREADS", "0") or 0),
        }
        for reason in REASONS:
            expected[("corvane_dropped_total", (("reason", reason),))] = \
                1 if reason == "client closed" else 0
        check(samples == expected, "samples %r\n  expected %r" % (samples, expected))
        for name in ("clients", "peak_clients", "accepted", "refused", "bytes_received",
                     "bytes_sent"):
            sample = "corvane_" + name + ("" if "clients" in name else "_total")
            check(samples[(sample, ())] == statistics[name],
                  "%s: %r in the metrics, %r in the statistics"
                  % (name, samples[(sample, ())], statistics[name]))
        for family in ("corvane_accepted_total", "corvane_dropped_total",
                       "corvane_bytes_sent_total"):
            check(types[family] == "counter", types)
        for family in ("corvane_clients", "corvane_pending_bytes"):
            check(types[family] == "gauge", types)

        # The endpoint's own HTTP.
        check(curl("--output", "/dev/null", "--write-out", "%{http_code}",
                   url.replace("/metrics", "/other")) == b"404", "not 404")
        check(curl("--output", "/dev/null", "--write-out", "%{http_code}", "--data", "x",
                   url) == b"405", "not 405")
        head = curl("--head", url).decode("latin-1")
        check(head.startswith("HTTP/1.1 200 OK\r\n") and "Content-Length: " in head, head)
        # Two scrapes on one connection: the second needs no connect of its own.
        connects = curl("--output", "/dev/null", "--output", "/dev/null", "--write-out",
                        "%{num_connects} ", url, url)
        check(connects == b"1 0 ", "keep-alive: connects %r" % connects)
        with socket.create_connection(("127.0.0.1", metrics["server_port"]),
                                      timeout=TIMEOUT) as raw:
            raw.sendall(b"NONSENSE\r\n\r\n")
            answer = b""
            while True:
                chunk = raw.recv(65536)
                if not chunk:
                    break
                answer += chunk
            check(answer.startswith(b"HTTP/1.1 400 Bad Request\r\n")
                  and b"Connection: close\r\n" in answer, answer)

        for client in clients[1:]:
            client.close()
        relay.stop()
    finally:
        if relay.process.poll() is None:
            relay.process.kill()
            relay.process.wait()
    print("scrape_relay: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
