"""A name lookup that answers late delays only the add_flow call that asked
for it: the daemon's other flows keep moving and reporting, and its control
calls stay fast, while the lookup waits.

Each test runs in a network namespace of its own, where a small DNS server
on 127.0.0.1:53 answers every query after RESOLVER_DELAY seconds; the daemon
runs in a mount namespace whose /etc/resolv.conf names that server. Both
need root; without it the tests are skipped.
"""

import os
import shutil
import socket
import struct
import tempfile
import threading
import time
import unittest
import xmlrpc.client

from daemon_process import enter_private_network, start_checked_daemon
from flow_calls import (ENDPOINT_DESTINATION, ENDPOINT_SOURCE, ReportPoller, add_destination,
                        add_source)

RESOLVER_DELAY = 2.0  # seconds the DNS server waits before each answer
SLOW_NAME = "slow.tarnstock.test"  # in no hosts file: only the DNS server knows it
FAST_CALL = 0.2  # seconds a get_status or get_reports call may take at most
INTERVAL = 0.1  # seconds between the running flow's interval reports
RUN_TIME = 6.0  # seconds the running flow writes, well past the slow call


class SlowDnsServer:
    """Answers every DNS query on 127.0.0.1:53 of the current network
    namespace late: an A query with 127.0.0.1, any other with no record."""

    def __init__(self, delay):
        self.delay = delay
        self.queries = 0
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.bind(("127.0.0.1", 53))
        self.socket.settimeout(0.1)
        self.stopped = threading.Event()
        self.timers = []
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        deadline = time.monotonic() + 120  # a bound even if stop() never comes
        while not self.stopped.is_set() and time.monotonic() < deadline:
            try:
                query, peer = self.socket.recvfrom(512)
            except socket.timeout:
                continue
            except OSError:
                return
            answer = self.answer(query)
            if answer is None:
                continue
            self.queries += 1
            timer = threading.Timer(self.delay, self.send, (answer, peer))
            self.timers.append(timer)
            timer.start()

    def send(self, answer, peer):
        try:
            self.socket.sendto(answer, peer)
        except OSError:
            pass  # stopped meanwhile

    @staticmethod
    def answer(query):
        if len(query) < 12:
            return None
        end = 12
        while end < len(query) and query[end] != 0:
            end += query[end] + 1
        if end + 5 > len(query):
            return None
        question = query[12:end + 5]
        qtype = struct.unpack("!H", query[end + 1:end + 3])[0]
        records = 1 if qtype == 1 else 0
        header = query[:2] + struct.pack("!HHHHH", 0x8180, 1, records, 0, 0)
        record = struct.pack("!HHHIH", 0xC00C, 1, 1, 0, 4) + socket.inet_aton("127.0.0.1")
        return header + question + (record if records else b"")

    def stop(self):
        self.stopped.set()
        for timer in self.timers:
            timer.cancel()
        self.thread.join(5)
        self.socket.close()


class SlowResolver(unittest.TestCase):
    def setUp(self):
        enter_private_network(self, "a network and a mount namespace need root",
                              ("ip", "unshare", "mount"))
        self.directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.directory)
        resolv_conf = os.path.join(self.directory, "resolv.conf")
        with open(resolv_conf, "w") as f:
            f.write("nameserver 127.0.0.1\noptions timeout:10 attempts:1\n")
        self.dns = SlowDnsServer(RESOLVER_DELAY)
        self.addCleanup(self.dns.stop)
        # The daemon alone sees the test's resolv.conf, in a mount namespace
        # of its own.
        self.wrapper = ["unshare", "--mount", "sh", "-c",
                        'mount --bind "$0" /etc/resolv.conf && exec "$@"', resolv_conf]

    def start_running_flow(self, proxy):
        """A source writing to a destination on the same daemon, with interval reports."""
        port = add_destination(proxy, flow_id=1, read_duration=RUN_TIME + 1,
                               reporting_interval=INTERVAL)["listen_data_port"]
        add_source(proxy, flow_id=1, destination_port=port, write_duration=RUN_TIME,
                   read_duration=0.0, request_size=1000, gap=0.01, reporting_interval=INTERVAL)
        self.assertEqual(proxy.start_flows({"start_timestamp": 0}), 0)

    def test_slow_lookup_holds_up_only_its_call(self):
        # The destination's bind address, the source's destination, and the
        # bind address a source's capture looks up.
        cases = [
            ("destination bind address", add_destination, {"bind_address": SLOW_NAME}),
            ("source destination", add_source,
             {"destination_address": SLOW_NAME, "destination_port": 9, "late_connect": 1}),
            ("capture bind address", add_source,
             {"bind_address": SLOW_NAME, "destination_port": 9, "late_connect": 1,
              "traffic_dump": True}),
        ]
        for name, add, settings in cases:
            with self.subTest(name=name):
                self.check_slow_call(add, settings)

    def check_slow_call(self, add, settings):
        daemon = start_checked_daemon(self, "-w", self.directory, wrapper=self.wrapper)
        proxy = daemon.proxy()
        self.start_running_flow(proxy)
        poller = ReportPoller(proxy)
        poller.poll()

        outcome = {}

        def slow_call():
            begin = time.monotonic()
            try:
                outcome["reply"] = add(daemon.proxy(), flow_id=2, **settings)
            except (xmlrpc.client.Error, OSError) as failure:
                outcome["failure"] = failure
            outcome["seconds"] = time.monotonic() - begin

        queries_before = self.dns.queries
        caller = threading.Thread(target=slow_call)
        caller.start()
        slowest = 0.0
        intervals_before = len(poller.intervals(1, ENDPOINT_SOURCE))
        watch_end = time.monotonic() + RESOLVER_DELAY * 0.8
        while time.monotonic() < watch_end:
            for call in (proxy.get_status, poller.poll):
                begin = time.monotonic()
                call()
                slowest = max(slowest, time.monotonic() - begin)
            time.sleep(0.02)
        intervals_during = len(poller.intervals(1, ENDPOINT_SOURCE)) - intervals_before
        caller.join(RESOLVER_DELAY * 5)

        self.assertFalse(caller.is_alive(), "the slow add_flow call never returned")
        self.assertNotIn("failure", outcome, daemon.log())
        self.assertGreater(self.dns.queries, queries_before, "the name was never looked up")
        self.assertGreaterEqual(outcome["seconds"], RESOLVER_DELAY * 0.9)
        self.assertLess(slowest, FAST_CALL, "a control call waited for the slow lookup")
        # The running flow made its interval reports all along.
        self.assertGreaterEqual(intervals_during, RESOLVER_DELAY * 0.8 / INTERVAL / 2)
        self.assertEqual(outcome["reply"]["flow_id"], 2)
        self.assertEqual(proxy.stop_flow({"flow_id": -1}), [])
        finals = poller.wait_for_finals([(1, ENDPOINT_SOURCE), (1, ENDPOINT_DESTINATION)], 20.0)
        self.assertIn((1, ENDPOINT_SOURCE), finals)


if __name__ == "__main__":
    unittest.main()
