"""End-to-end tests of tarnstock-stop on loopback.

The program runs against real daemons holding flows, against Python XML-RPC
servers that record the parameters of each call (or send a broken reply) and
against plain listeners that only count connections, so that "no daemon
contacted" is seen at the TCP level.
"""

import contextlib
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest
import xmlrpc.client
import xmlrpc.server

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "daemon", "tests"))
from daemon_process import TARNSTOCKD, Daemon, free_port, wait_until  # noqa: E402
from flow_calls import add_destination  # noqa: E402

TARNSTOCK_STOP = os.environ.get(
    "TARNSTOCK_STOP",
    os.path.join(os.path.dirname(__file__), "..", "..", "build", "stop", "tarnstock-stop"))

RUN_TIMEOUT = 120  # seconds; far above the tool's 10 s limit per silent peer
# The tool's call limit replaced for the tests that run into it, so that
# they need not wait 10 s for each silent peer.
SHORT_CALL_LIMIT = {"TARNSTOCK_STOP_CALL_TIMEOUT": "300"}  # milliseconds

PROGRAM = "tarnstock-stop"
HINT = "Try 'tarnstock-stop -h' for more information\n"
USAGE = (
    "Usage: tarnstock-stop [OPTION]... [ADDRESS]...\n"
    "Stop all flows on the daemons running at the given addresses.\n"
    "\n"
    "Mandatory arguments to long options are mandatory for short options too.\n"
    "  -h, --help     display this help and exit\n"
    "  -v, --version  print version information and exit\n"
    "\n"
    "Example:\n"
    "   tarnstock-stop localhost 192.0.2.1:5999 daemon.example.org\n")


def run_stop(*args, merged=False, env=None):
    """Runs tarnstock-stop; returns (status, stdout, stderr).

    With merged, standard error goes into the same pipe as standard output so
    that the order of announcements and warnings shows; env adds variables
    to the tool's environment.
    """
    done = subprocess.run([TARNSTOCK_STOP] + list(args), stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT if merged else subprocess.PIPE, text=True,
                          timeout=RUN_TIMEOUT, env=dict(os.environ, **(env or {})))
    return done.returncode, done.stdout, done.stderr


def announced(url):
    return "Stopping all flows on %s" % url


def warning_pattern(url):
    """A warning about url with any library fault text and code."""
    return re.compile(r"%s: warning: could not stop flows on %s: .+ \(-?\d+\)$"
                      % (PROGRAM, re.escape(url)))


class CountingListener:
    """A loopback listener that never accepts while the tool runs.

    The kernel completes connections into its backlog; connections() counts
    them afterwards. A tool that wrongly sends a call here gets no answer and
    runs into its time limit, so a failing test still ends.
    """

    def __init__(self, backlog=16):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(backlog)
        self.port = self.sock.getsockname()[1]
        self.address = "127.0.0.1:%d" % self.port
        self.url = "http://127.0.0.1:%d/RPC2" % self.port
        self.extra = []  # connections that fill the backlog of a black hole

    def connections(self):
        self.sock.setblocking(False)
        count = 0
        while True:
            try:
                connection, _ = self.sock.accept()
            except BlockingIOError:
                return count
            connection.close()
            count += 1

    def close(self):
        for s in self.extra:
            s.close()
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def black_hole():
    """A listener whose queues are full, so that new SYNs are dropped.

    None when the system still completes a probe connection within 0.5 s.
    """
    listener = CountingListener(backlog=0)
    for _ in range(4):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", listener.port))
        listener.extra.append(s)
    probe = socket.socket()
    probe.settimeout(0.5)
    try:
        probe.connect(("127.0.0.1", listener.port))
    except socket.timeout:
        return listener
    finally:
        probe.close()
    listener.close()
    return None


class FakeDaemon:
    """An XML-RPC server on a loopback address that records stop_flow calls.

    Only the path /RPC2 is served. Each call's parameter list is recorded;
    with fault set, the call is answered with that fault; with raw_reply
    set, with that document, whatever it holds.
    Binding fails with OSError when the address cannot be had.
    """

    def __init__(self, host="127.0.0.1", port=0, fault=None, raw_reply=None):
        fake = self

        class Server(xmlrpc.server.SimpleXMLRPCServer):
            address_family = socket.AF_INET6 if ":" in host else socket.AF_INET

            def _marshaled_dispatch(self, data, dispatch_method=None, path=None):
                if fake.raw_reply is None:
                    return super()._marshaled_dispatch(data, dispatch_method, path)
                fake.calls.append(list(xmlrpc.client.loads(data)[0]))
                return fake.raw_reply.encode()

        class Handler(xmlrpc.server.SimpleXMLRPCRequestHandler):
            rpc_paths = ("/RPC2",)

        self.fault = fault
        self.raw_reply = raw_reply
        self.calls = []
        self.server = Server((host, port), requestHandler=Handler, logRequests=False)
        self.server.register_function(self._stop_flow, "stop_flow")
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever,
                                       kwargs={"poll_interval": 0.05})
        self.thread.start()

    def _stop_flow(self, *params):
        self.calls.append(list(params))
        if self.fault is not None:
            raise self.fault
        return []

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def fake_daemon_or_skip(test, host, port=0):
    try:
        return FakeDaemon(host, port)
    except OSError as error:
        test.skipTest("cannot listen on [%s]:%d here: %s" % (host, port, error))


class CommandLineTest(unittest.TestCase):
    """Texts and exit statuses of the command line; no daemon may be contacted."""

    @classmethod
    def setUpClass(cls):
        # The notice, licence and credits lines are the same in every program.
        done = subprocess.run([TARNSTOCKD, "-v"], capture_output=True, text=True, timeout=30)
        first, rest = done.stdout.split("\n", 1)
        if first != "tarnstockd 0.8.2":
            raise RuntimeError("unexpected tarnstockd -v output: %r" % done.stdout)
        cls.version = "tarnstock-stop 0.8.2\n" + rest

    def assertNoContact(self, words, status, stdout, stderr):
        with CountingListener() as listener:
            args = [w.format(a=listener.address) for w in words]
            self.assertEqual(run_stop(*args), (status, stdout, stderr))
            self.assertEqual(listener.connections(), 0)

    def test_no_address_is_an_error(self):
        for words in ([], ["--"]):
            with self.subTest(words=words):
                self.assertNoContact(words, 1, "",
                                     "tarnstock-stop: error: no address given\n" + HINT)

    def test_version_and_help_exit_before_any_address_is_used(self):
        cases = [
            (["-h", "{a}"], USAGE),
            (["{a}", "--help"], USAGE),
            (["-hv", "{a}"], USAGE),
            (["{a}", "-h", "--version"], USAGE),
            (["{a}", "-v", "{a}"], self.version),
            (["--vers", "{a}"], self.version),
            (["-v", "-h", "{a}"], self.version),
        ]
        for words, text in cases:
            with self.subTest(words=words):
                self.assertNoContact(words, 0, text, "")

    def test_unrecognised_option_anywhere_ends_the_program(self):
        cases = [
            (["-x", "{a}"], "invalid option -- x"),
            (["{a}", "{a}", "-x"], "invalid option -- x"),
            (["-hx", "{a}"], "invalid option -- x"),
            (["{a}", "--bogus"], "unrecognized option '--bogus'"),
            (["-v", "{a}", "--stop"], "unrecognized option '--stop'"),
            (["{a}", "--help=yes"], "option '--help' doesn't allow an argument"),
        ]
        for words, error in cases:
            with self.subTest(words=words):
                self.assertNoContact(words, 1, "", "tarnstock-stop: error: %s\n%s" % (error, HINT))


class AddressFormTest(unittest.TestCase):
    """How each address form is announced, checked and called."""

    def test_each_form_reaches_its_daemon_with_one_stop_call(self):
        # (command-line words, URL announced, host and port of the daemon;
        # port 0 means any free port, which {port} then names). curl resolves
        # names under "localhost" to loopback by itself, so an address that
        # begins with "-" can be reached without asking a name server.
        cases = [
            (["localhost"], "http://localhost:5999/RPC2", "127.0.0.1", 5999),
            (["127.0.0.1:{port}"], "http://127.0.0.1:{port}/RPC2", "127.0.0.1", 0),
            (["::1"], "http://[::1]:5999/RPC2", "::1", 5999),
            (["[::1]:{port}"], "http://[::1]:{port}/RPC2", "::1", 0),
            (["--", "-h.localhost:{port}"], "http://-h.localhost:{port}/RPC2", "127.0.0.1", 0),
        ]
        for words, url, host, port in cases:
            with self.subTest(words=words):
                with fake_daemon_or_skip(self, host, port) as fake:
                    url = url.format(port=fake.port)
                    args = [w.format(port=fake.port) for w in words]
                    self.assertEqual(run_stop(*args), (0, announced(url) + "\n", ""))
                    self.assertEqual(fake.calls, [[{"flow_id": -1}]])

    def test_bad_host_or_port_is_reported_and_the_address_still_tried(self):
        cases = [
            ("[::1]", "http://[::1]:0/RPC2", ["invalid port for RPC"]),
            ("127.0.0.1:0", "http://127.0.0.1:0/RPC2", ["invalid port for RPC"]),
            ("127.0.0.1:70000", "http://127.0.0.1:70000/RPC2", ["invalid port for RPC"]),
            ("[::1:zz]:1", "http://[::1:zz]:1/RPC2", ["invalid IPv6 address '::1:zz' for RPC"]),
            ("[127.0.0.1]:1", "http://[127.0.0.1]:1/RPC2",
             ["invalid IPv6 address '127.0.0.1' for RPC"]),
            ("[zz]", "http://[zz]:0/RPC2",
             ["invalid IPv6 address 'zz' for RPC", "invalid port for RPC"]),
        ]
        for address, url, errors in cases:
            with self.subTest(address=address):
                status, stdout, stderr = run_stop(address)
                self.assertEqual((status, stdout), (0, announced(url) + "\n"))
                lines = stderr.splitlines()
                self.assertEqual(lines[:-1], ["%s: error: %s" % (PROGRAM, e) for e in errors])
                self.assertRegex(lines[-1], warning_pattern(url))


class StopTest(unittest.TestCase):
    """Calls on live daemons and on peers that fail in different ways."""

    def start_daemon_with_flows(self, stack, host="127.0.0.1"):
        daemon = stack.enter_context(Daemon(host=host))
        proxy = daemon.proxy()
        for flow_id in (3, 4):
            add_destination(proxy, flow_id=flow_id, bind_address=host)
        self.assertEqual(proxy.get_status()["num_flows"], 2)
        return daemon, proxy

    def test_every_address_is_tried_and_live_daemons_lose_all_flows(self):
        with contextlib.ExitStack() as stack:
            first, first_proxy = self.start_daemon_with_flows(stack)
            third, third_proxy = self.start_daemon_with_flows(stack)
            unreachable = free_port()
            unreachable_url = "http://127.0.0.1:%d/RPC2" % unreachable
            status, output, _ = run_stop("127.0.0.1:%d" % first.port,
                                         "127.0.0.1:%d" % unreachable,
                                         "127.0.0.1:%d" % third.port, merged=True)
            self.assertEqual(status, 0)
            lines = output.splitlines()
            self.assertEqual(len(lines), 4, output)
            self.assertEqual(lines[:2], [announced(first.url), announced(unreachable_url)])
            self.assertRegex(lines[2], warning_pattern(unreachable_url))
            self.assertEqual(lines[3], announced(third.url))
            for proxy in (first_proxy, third_proxy):
                self.assertEqual(proxy.get_status()["num_flows"], 0)

    def test_daemon_on_ipv6_loopback_loses_all_flows(self):
        try:
            free_port("::1")
        except OSError as error:
            self.skipTest("cannot listen on ::1 here: %s" % error)
        with contextlib.ExitStack() as stack:
            daemon, proxy = self.start_daemon_with_flows(stack, host="::1")
            self.assertEqual(run_stop("[::1]:%d" % daemon.port),
                             (0, announced(daemon.url) + "\n", ""))
            self.assertEqual(proxy.get_status()["num_flows"], 0)

    def test_fault_reply_is_a_warning_with_its_text_and_code(self):
        # A text from the daemon is shown escaped, on the warning's one line.
        cases = [("Unknown flow id", "Unknown flow id"),
                 ("Unknown\nStopping all flows on forged\t\\",
                  "Unknown\\nStopping all flows on forged\\t\\\\")]
        for text, shown in cases:
            with self.subTest(text=text), FakeDaemon() as fake:
                fake.fault = xmlrpc.client.Fault(-500, text)
                url = "http://127.0.0.1:%d/RPC2" % fake.port
                # The client library puts its own words before the daemon's text.
                self.assertEqual(run_stop("127.0.0.1:%d" % fake.port), (
                    0, announced(url) + "\n",
                    "%s: warning: could not stop flows on %s: "
                    "RPC failed at server.  %s (-500)\n"
                    % (PROGRAM, url, shown)))

    def test_reply_the_library_would_crash_on_is_a_warning(self):
        reply = ("<?xml version='1.0'?>\n<methodResponse>\n<params>\n<param>\n"
                 "<value><i8>abc</i8></value>\n</param>\n</params>\n</methodResponse>\n")
        with FakeDaemon(raw_reply=reply) as fake:
            url = "http://127.0.0.1:%d/RPC2" % fake.port
            self.assertEqual(run_stop("127.0.0.1:%d" % fake.port), (
                0, announced(url) + "\n",
                "%s: warning: could not stop flows on %s: reply from %s: XML check: <i8> "
                "element holds 'abc', not a 64-bit integer (line 5) (-503)\n"
                % (PROGRAM, url, url)))
            self.assertEqual(fake.calls, [[{"flow_id": -1}]])

    def test_peers_that_never_answer_are_given_up_and_the_next_address_tried(self):
        silent = CountingListener()
        hole = black_hole()
        if hole is None:
            silent.close()
            self.skipTest("this system completes connections beyond a full backlog")
        with silent, hole, FakeDaemon() as fake:
            url = "http://127.0.0.1:%d/RPC2" % fake.port
            began = time.monotonic()
            status, output, _ = run_stop(silent.address, hole.address,
                                         "127.0.0.1:%d" % fake.port, merged=True,
                                         env=SHORT_CALL_LIMIT)
            took = time.monotonic() - began
            self.assertEqual(status, 0)
            # Each silent peer held the tool for the limit it was given, not
            # the 10 s of a user's run.
            self.assertLess(took, 5.0)
            lines = output.splitlines()
            self.assertEqual(len(lines), 5, output)
            self.assertEqual(lines[0], announced(silent.url))
            self.assertRegex(lines[1], warning_pattern(silent.url))
            self.assertEqual(lines[2], announced(hole.url))
            self.assertRegex(lines[3], warning_pattern(hole.url))
            self.assertEqual(lines[4], announced(url))
            self.assertEqual(len(fake.calls), 1)


class InterruptedStop:
    """A tarnstock-stop in the background whose merged output is read line by
    line as it comes."""

    def __init__(self, *args):
        self.process = subprocess.Popen([TARNSTOCK_STOP] + list(args), stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                        text=True)
        self.lines = []
        self.reader = threading.Thread(target=self._read)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.append(line.rstrip("\n"))

    def wait_for_lines(self, count, timeout=RUN_TIMEOUT):
        return wait_until(lambda: len(self.lines) >= count, timeout)

    def interrupt(self):
        self.process.send_signal(signal.SIGINT)

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.reader.join()
        self.process.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class InterruptTest(unittest.TestCase):
    """Ctrl+C while a call waits on a peer that never answers."""

    def test_sigint_gives_up_the_call_and_the_next_address_is_tried_at_once(self):
        with CountingListener() as silent, FakeDaemon() as fake:
            url = "http://127.0.0.1:%d/RPC2" % fake.port
            with InterruptedStop(silent.address, "127.0.0.1:%d" % fake.port) as stop:
                self.assertTrue(stop.wait_for_lines(1))
                time.sleep(0.3)  # into the wait for an answer
                stop.interrupt()
                interrupted = time.monotonic()
                self.assertTrue(wait_until(lambda: fake.calls, 5))
                took = time.monotonic() - interrupted
                self.assertEqual(stop.process.wait(RUN_TIMEOUT), 0)
            self.assertLess(took, 1.0)  # not the 10 s limit
            self.assertEqual(stop.lines, [
                announced(silent.url),
                "%s: warning: could not stop flows on %s: call abandoned on SIGINT"
                % (PROGRAM, silent.url),
                announced(url)])
            self.assertEqual(fake.calls, [[{"flow_id": -1}]])

    def test_second_sigint_quits(self):
        with CountingListener() as first, CountingListener() as second, FakeDaemon() as fake:
            with InterruptedStop(first.address, second.address,
                                 "127.0.0.1:%d" % fake.port) as stop:
                self.assertTrue(stop.wait_for_lines(1))
                stop.interrupt()
                self.assertTrue(stop.wait_for_lines(3, 5))
                self.assertEqual(stop.lines[2], announced(second.url))
                stop.interrupt()
                self.assertEqual(stop.process.wait(5), 1)
            self.assertEqual(len(stop.lines), 3, stop.lines)
            self.assertEqual(fake.calls, [])


if __name__ == "__main__":
    unittest.main()
