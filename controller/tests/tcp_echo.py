"""A bare TCP round trip, the reference for the round-trip times tarnstock
measures across a lab: what any program sees when it sends small messages
over TCP with Nagle off and reads the echo, with the wake-ups of a user
process at both ends that an ICMP echo, answered in the kernel, never pays.

    tcp_echo.py serve PORT
        prints "listening" once it listens, then answers one connection,
        echoing every byte, until the peer closes (or nothing arrives for
        IDLE_LIMIT seconds)
    tcp_echo.py measure HOST PORT SIZE GAP SECONDS
        sends SIZE bytes every GAP seconds for SECONDS, as many in flight as
        the gap allows, and prints "rtt min/avg/max = a/b/c ms" of the echoes
    tcp_echo.py sink PORT SIZE
        the reference for one-way delay, on hosts that share a clock: prints
        "listening" once it listens, then reads messages of SIZE bytes from
        one connection, each beginning with its sender's monotonic time, and
        prints "delay min/avg/max = a/b/c ms" once the peer closes
    tcp_echo.py stamp HOST PORT SIZE GAP SECONDS
        sends such messages every GAP seconds for SECONDS
"""

import collections
import socket
import struct
import sys
import threading
import time

IDLE_LIMIT = 30.0   # seconds a server or a reader waits for bytes


def accept_one(port):
    """Listens on port (IPv4 and IPv6), says "listening", and returns the
    one connection it then accepts."""
    with socket.create_server(("", port), family=socket.AF_INET6, dualstack_ipv6=True) as server:
        server.settimeout(IDLE_LIMIT)
        print("listening", flush=True)
        connection, _ = server.accept()
    connection.settimeout(IDLE_LIMIT)
    return connection


def serve(port):
    with accept_one(port) as connection:
        connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        while data := connection.recv(65536):
            connection.sendall(data)


def paced(gap, seconds):
    """Yields at every multiple of gap for seconds, sleeping until each."""
    start = time.monotonic()
    for number in range(int(seconds / gap)):
        delay = start + number * gap - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        yield


def send_messages(connection, size, gap, seconds, sent_at):
    """Writes a message at every multiple of gap; sent_at gets each one's time."""
    message = b"x" * size
    for _ in paced(gap, seconds):
        sent_at.append(time.monotonic())
        connection.sendall(message)
    connection.shutdown(socket.SHUT_WR)


def measure(host, port, size, gap, seconds):
    connection = socket.create_connection((host, port), timeout=IDLE_LIMIT)
    connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sent_at = collections.deque()
    sender = threading.Thread(target=send_messages,
                              args=(connection, size, gap, seconds, sent_at))
    sender.start()
    round_trips = []
    pending = 0
    while data := connection.recv(65536):
        now = time.monotonic()
        pending += len(data)
        while pending >= size:
            pending -= size
            round_trips.append((now - sent_at.popleft()) * 1000)
    sender.join()
    connection.close()
    print("rtt min/avg/max = %.3f/%.3f/%.3f ms" % (
        min(round_trips), sum(round_trips) / len(round_trips), max(round_trips)))


STAMP = struct.Struct("!d")   # the sender's time.monotonic() at the send


def sink(port, size):
    delays = []
    pending = b""
    with accept_one(port) as connection:
        while data := connection.recv(65536):
            now = time.monotonic()
            pending += data
            while len(pending) >= size:
                delays.append((now - STAMP.unpack_from(pending)[0]) * 1000)
                pending = pending[size:]
    print("delay min/avg/max = %.3f/%.3f/%.3f ms" % (
        min(delays), sum(delays) / len(delays), max(delays)), flush=True)


def stamp(host, port, size, gap, seconds):
    with socket.create_connection((host, port), timeout=IDLE_LIMIT) as connection:
        connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        padding = bytes(size - STAMP.size)
        for _ in paced(gap, seconds):
            connection.sendall(STAMP.pack(time.monotonic()) + padding)


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        serve(int(sys.argv[2]))
    elif sys.argv[1] == "sink":
        sink(int(sys.argv[2]), int(sys.argv[3]))
    elif sys.argv[1] == "stamp":
        stamp(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]),
              float(sys.argv[6]))
    else:
        measure(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]),
                float(sys.argv[6]))
