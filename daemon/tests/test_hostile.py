"""Hostile clients against a real daemon's control port.

Each test attacks the daemon the way a stranger on the network could: calls
the XML-RPC library cannot parse safely, entity expansion, oversized bodies,
huge block sizes, idle and trickling connections that try to use up the
port, and callers outside the allowed networks. (Texts with control
characters are in the capture tests, where one reaches the log, and in the
controller's fake-daemon tests.) Afterwards the daemon must still answer, and its
descriptors and memory must be back where they started.
"""

import http.client
import os
import socket
import time
import unittest
import xmlrpc.client

from daemon_process import start_checked_daemon, wait_until
from flow_calls import add_destination, add_source

PARSE_ERROR = -503


def raw_call(method, value_xml):
    return ("<?xml version=\"1.0\"?><methodCall><methodName>%s</methodName><params><param>"
            "<value>%s</value></param></params></methodCall>" % (method, value_xml)).encode()


def post(daemon, body, source="127.0.0.1", timeout=10):
    """POSTs body to /RPC2 from the given source address; (status, reply)."""
    connection = http.client.HTTPConnection(daemon.host, daemon.port, timeout=timeout,
                                            source_address=(source, 0))
    try:
        connection.request("POST", "/RPC2", body, {"Content-Type": "text/xml"})
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


def fault_of(reply):
    try:
        xmlrpc.client.loads(reply)
    except xmlrpc.client.Fault as fault:
        return fault.faultCode, fault.faultString
    return None


def open_descriptors(daemon):
    return len(os.listdir("/proc/%d/fd" % daemon.process.pid))


def resident_kib(daemon):
    with open("/proc/%d/status" % daemon.process.pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def connect_from(daemon, source):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((source, 0))
    s.settimeout(5)
    s.connect((daemon.host, daemon.port))
    return s


def closed_by_peer(s, timeout):
    """True when the peer closes or resets s within timeout seconds."""
    s.settimeout(timeout)
    try:
        return s.recv(4096) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def timed_get_version(daemon, source="127.0.0.1"):
    started = time.monotonic()
    status, reply = post(daemon, raw_call("get_version", "<struct></struct>"), source)
    return status, reply, time.monotonic() - started


class HostileClients(unittest.TestCase):
    def setUp(self):
        self.daemon = start_checked_daemon(self)
        self.proxy = self.daemon.proxy()
        self.proxy.get_version()
        # Counted without the client's own connection, which the daemon may
        # have closed or not at either count.
        self.proxy("close")()
        time.sleep(0.2)
        self.descriptors = open_descriptors(self.daemon)
        self.memory = resident_kib(self.daemon)

    # Growth of the resident set that an attack may leave behind: the server
    # threads' first use of their stacks and arenas, and the sanitizer
    # runtimes' shadow memory, which grows by tens of MiB under a thread
    # sanitizer. A leak per connection or per request would go far beyond.
    MEMORY_SLACK_KIB = 64 * 1024

    def assertDaemonRecovered(self):
        """The daemon answers, and its descriptors and memory are back."""
        self.assertIn("version", self.proxy.get_version())
        self.proxy("close")()
        self.assertTrue(wait_until(lambda: open_descriptors(self.daemon) <= self.descriptors, 15),
                        "descriptors: %d before, %d after"
                        % (self.descriptors, open_descriptors(self.daemon)))
        self.assertLess(resident_kib(self.daemon) - self.memory, self.MEMORY_SLACK_KIB)

    def test_integers_the_library_cannot_read_get_a_fault(self):
        calls = [
            ("get_version", "<i8>abc</i8>"),
            ("get_status", "<i8>9223372036854775808</i8>"),
            ("stop_flow", "<struct><member><name>flow_id</name><value><i8>"
             + "9" * 20 + "</i8></value></member></struct>"),
            ("add_flow_destination", "<struct><member><name>flow_id</name>"
             "<value><ex:i8>1e3</ex:i8></value></member></struct>"),
            ("get_reports", "<array><data><value><i8>+</i8></value></data></array>"),
        ]
        for method, value in calls:
            with self.subTest(method=method, value=value):
                status, reply = post(self.daemon, raw_call(method, value))
                self.assertEqual(status, 200)
                code, text = fault_of(reply)
                self.assertEqual(code, PARSE_ERROR)
                self.assertRegex(text, r"^XML check: <i8> element holds '.*', not a 64-bit integer")
        log = self.daemon.log()
        self.assertEqual(log.count("refused XML-RPC request from 127.0.0.1: XML check"), len(calls),
                         log)
        self.assertDaemonRecovered()

    def test_entity_expansion_is_refused_at_once(self):
        entities = "".join('<!ENTITY e%d "%s">' % (i, ("&e%d;" % (i - 1)) * 10 if i else "ha" * 5)
                           for i in range(10))
        body = ("<?xml version=\"1.0\"?><!DOCTYPE m [%s]><methodCall><methodName>&e9;"
                "</methodName></methodCall>" % entities).encode()
        started = time.monotonic()
        for _ in range(20):
            status, reply = post(self.daemon, body)
            self.assertEqual(status, 200)
            self.assertEqual(fault_of(reply), (PARSE_ERROR, "XML check: document type "
                                               "declarations are not accepted (line 1)"))
        self.assertLess(time.monotonic() - started, 5)
        self.assertDaemonRecovered()

    def test_oversized_requests_are_refused_unread(self):
        status, _ = post(self.daemon, b" " * (512 * 1024 + 1))
        self.assertEqual(status, 413)
        with connect_from(self.daemon, "127.0.0.1") as s:
            s.sendall(b"POST /RPC2 HTTP/1.1\r\nHost: x\r\nContent-Length: 4000000000\r\n\r\n")
            reply = s.recv(4096)
            self.assertTrue(reply.startswith(b"HTTP/1.1 413"), reply)
        self.assertDaemonRecovered()

    def test_huge_block_sizes_are_refused_without_memory(self):
        calls = [lambda: add_destination(self.proxy, maximum_block_size=2**31 - 1,
                                         byte_counting=True),
                 lambda: add_source(self.proxy, maximum_block_size=2**31 - 1, byte_counting=True,
                                    late_connect=1)]
        for _ in range(3):
            for call in calls:
                with self.assertRaises(xmlrpc.client.Fault) as caught:
                    call()
                self.assertEqual(caught.exception.faultCode, -500)
                self.assertIn("above its memory limit", caught.exception.faultString)
        self.assertEqual(self.proxy.get_status()["num_flows"], 0)
        self.assertDaemonRecovered()

    def test_idle_and_half_sent_connections_do_not_lock_callers_out(self):
        idle = [connect_from(self.daemon, "127.0.0.1") for _ in range(64)]
        half_sent = []
        for _ in range(16):
            s = connect_from(self.daemon, "127.0.0.1")
            s.sendall(b"POST /RPC2 HTTP/1.1\r\nHost: x\r\nContent-Length: 200\r\n\r\n<method")
            half_sent.append(s)
        try:
            status, reply, seconds = timed_get_version(self.daemon)
            self.assertEqual(status, 200)
            self.assertIn(b"<name>version</name>", reply)
            self.assertLess(seconds, 2.0)
            # None of them delivered a request: all are dropped within a few seconds.
            for s in idle + half_sent:
                self.assertTrue(closed_by_peer(s, 10))
        finally:
            for s in idle + half_sent:
                s.close()
        self.assertDaemonRecovered()

    def test_a_trickled_header_is_dropped(self):
        with connect_from(self.daemon, "127.0.0.1") as s:
            started = time.monotonic()
            header = b"POST /RPC2 HTTP/1.1\r\nHost: x\r\n"
            sent = 0
            while sent < len(header) and time.monotonic() - started < 20:
                try:
                    s.sendall(header[sent:sent + 1])
                except (BrokenPipeError, ConnectionResetError):
                    break
                sent += 1
                if closed_by_peer(s, 0.5):
                    break
            self.assertLess(time.monotonic() - started, 8)
            self.assertLess(sent, len(header))
        self.assertDaemonRecovered()

    def test_one_address_holds_only_its_share(self):
        crowd = []
        try:
            for _ in range(100):
                crowd.append(connect_from(self.daemon, "127.0.0.2"))
            # The server accepts a connection beyond the share and closes it at once.
            refused = sum(1 for s in crowd[-10:] if closed_by_peer(s, 1.0))
            self.assertGreaterEqual(refused, 4)
            status, _, seconds = timed_get_version(self.daemon, "127.0.0.3")
            self.assertEqual(status, 200)
            self.assertLess(seconds, 2.0)
        finally:
            for s in crowd:
                s.close()
        self.assertDaemonRecovered()


    def test_a_flood_from_many_addresses_displaces_idle_connections(self):
        flood = []
        try:
            for source in ("127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7"):
                flood += [connect_from(self.daemon, source) for _ in range(40)]
            status, _, seconds = timed_get_version(self.daemon)
            self.assertEqual(status, 200)
            self.assertLess(seconds, 2.0)
            self.assertTrue(self.daemon.wait_for_log("while the server is full"))
        finally:
            for s in flood:
                s.close()
        self.assertDaemonRecovered()


class AllowedNetworks(unittest.TestCase):
    def test_only_allowed_addresses_may_call(self):
        daemon = start_checked_daemon(self, "-a", "127.0.0.2/32,10.0.0.0/8")
        self.assertTrue(daemon.wait_for_log("taking XML-RPC calls only from "
                                            "127.0.0.2/32,10.0.0.0/8"), daemon.log())
        status, _, _ = timed_get_version(daemon, "127.0.0.2")
        self.assertEqual(status, 200)
        with connect_from(daemon, "127.0.0.3") as s:
            self.assertTrue(closed_by_peer(s, 2.0))
        with self.assertRaises((ConnectionError, http.client.HTTPException)):
            timed_get_version(daemon, "127.0.0.1")
        self.assertTrue(daemon.wait_for_log(
            "refused control connection from 127.0.0.1: not in the allowed networks"))


if __name__ == "__main__":
    unittest.main()
