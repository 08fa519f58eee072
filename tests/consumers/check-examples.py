#!/usr/bin/env python3
"""Runs the example hosts installed in a prefix and checks that each serves a real client.

Usage: check-examples.py <prefix> <suffix>   (suffix: "" for Qt 5, "-qt6" for Qt 6)
Each program must start from there with no LD_LIBRARY_PATH: its RPATH finds the library.
"""
import os
import socket
import ssl
import struct
import subprocess
import sys
import tempfile

prefix, suffix = sys.argv[1], sys.argv[2]
env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}


def start(name, *arguments):
    program = os.path.join(prefix, "bin", name + suffix)
    process = subprocess.Popen([program, *arguments], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=env, text=True)
    return process


def listening_port(process, name):
    line = process.stdout.readline()
    if not line.startswith("listening on "):
        process.kill()
        sys.exit(f"{name}{suffix}: no 'listening on' line, got {line!r}; "
                 f"stderr: {process.stderr.read()!r}")
    return int(line.split()[2].rsplit(":", 1)[1])


def stop(process):
    process.terminate()
    process.wait(timeout=10)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def recv_exactly(connection, size):
    data = b""
    while len(data) < size:
        chunk = connection.recv(size - len(data))
        if not chunk:
            break
        data += chunk
    return data


def check(name, condition, what):
    if not condition:
        sys.exit(f"{name}{suffix}: {what}")
    print(f"-- {name}{suffix} from {prefix}: {what}")


# The relay prints its status maps; it serves on the port it is given.
port = free_port()
relay = start("corvane-relay", "--port", str(port))
first = relay.stdout.readline()
check("corvane-relay", "is Open success " in first, "started")
with socket.create_connection(("127.0.0.1", port), timeout=10) as client:
    client.sendall(b"ping")
    check("corvane-relay", recv_exactly(client, 4) == b"ping", "relayed a block")
stop(relay)

chat = start("corvane-chat", "--port", "0")
port = listening_port(chat, "corvane-chat")
with socket.create_connection(("127.0.0.1", port), timeout=10) as client:
    welcome = client.makefile("rb").readline()
    check("corvane-chat", welcome.startswith(b"* welcome, 127.0.0.1-"), "welcomed a client")
stop(chat)

store = start("corvane-kvstore", "--port", "0", "--io-threads", "2")
port = listening_port(store, "corvane-kvstore")
with socket.create_connection(("127.0.0.1", port), timeout=10) as client:
    for request, reply in ((b"SET a 1", b"OK"), (b"GET a", b"VALUE 1")):
        client.sendall(struct.pack(">I", len(request)) + request)
        (size,) = struct.unpack(">I", recv_exactly(client, 4))
        check("corvane-kvstore", recv_exactly(client, size) == reply, f"answered {request!r}")
stop(store)

with tempfile.TemporaryDirectory() as directory:
    cert, key = os.path.join(directory, "server.pem"), os.path.join(directory, "server.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "1", "-subj", "/CN=localhost"], check=True, capture_output=True)
    echo = start("corvane-tls-echo", "--cert", cert, "--key", key, "--port", "0")
    port = listening_port(echo, "corvane-tls-echo")
    context = ssl.create_default_context(cafile=cert)
    context.check_hostname = False
    with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
        with context.wrap_socket(raw) as client:
            client.sendall(b"secret")
            check("corvane-tls-echo", recv_exactly(client, 6) == b"secret", "echoed over TLS")
    stop(echo)
