"""Whole tests run by tarnstock against real tarnstockd processes on loopback.

Each test starts its daemons on free loopback ports and runs the controller
with short flows (-T s=1 and less), then reads its report output: the
header line, the interval table and the final report lines.
"""

import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from controller_process import TARNSTOCK, Controller, Output, control, hosts, run
from daemon_process import Daemon, start_checked_daemon, wait_until
from flow_calls import add_destination, close_proxy, status_reply

SOURCE_FINAL = re.compile(
    r"127\.0\.0\.1:(?P<port>\d+) \(Linux [^)]+\), random seed: (?P<seed>\d+), "
    r"sbuf = \d+/0 \[B\] \(real/req\), rbuf = \d+/0 \[B\] \(real/req\), "
    r"SMSS = \d+ \[B\], PMTU = \d+ \[B\], Interface MTU = \d+ \([^)]+\) \[B\], "
    r"(CC = \w+, )?duration = (?P<real>\d+\.\d{3})/(?P<requested>\d+\.\d{3}) \[s\] \(real/req\), "
    r"through = (?P<out>\d+\.\d{6})/(?P<in>\d+\.\d{6}) \[(?P<unit>Mbit/s|MiB/s)\] \(out/in\)"
    r"(?P<rest>.*)$")
DESTINATION_FINAL = re.compile(
    r"127\.0\.0\.1:(?P<port>\d+) \(Linux [^)]+\), random seed: (?P<seed>\d+), "
    r"sbuf = \d+/0 \[B\] \(real/req\), rbuf = \d+/0 \[B\] \(real/req\), "
    r"SMSS = \d+ \[B\], PMTU = \d+ \[B\], Interface MTU = \d+ \([^)]+\) \[B\], "
    r"(CC = \w+, )?"
    r"through = (?P<out>\d+\.\d{6})/(?P<in>\d+\.\d{6}) \[(?P<unit>Mbit/s|MiB/s)\] \(out/in\)"
    r"(?P<rest>.*)$")
BLOCKS = re.compile(r"request blocks = (\d+)/(\d+) \[#\] \(out/in\)")
TRIPLE = r" = (\d+\.\d{3})/(\d+\.\d{3})/(\d+\.\d{3}) \[ms\] \(min/avg/max\)"

DEFAULT_COLUMNS = ["# ID", "begin", "end", "through", "transac", "min IAT", "avg IAT",
                   "max IAT", "cwnd", "ssth", "uack", "sack", "lost", "retr", "tret", "fack",
                   "reor", "bkof", "rtt", "rttvar", "rto", "ca state", "smss", "pmtu",
                   "tot retr"]
# The kernel's cumulative counters at the end of a final line, as a daemon on
# Linux sends them.
COUNTERS = re.compile(r", total retransmissions = (\d+) \[#\], bytes retransmitted = (\d+) "
                      r"\[B\], delivery rate = (\d+\.\d{6}) \[Mbit/s\], kernel min RTT = "
                      r"(\d+\.\d{3}) \[ms\]$")


def kernel_buffer_blocks(block_size=8192):
    """Blocks that the largest send and receive buffers of a TCP connection
    hold together, plus the one each daemon may hold."""
    total = 0
    for name in ("tcp_wmem", "tcp_rmem"):
        with open("/proc/sys/net/ipv4/" + name) as f:
            total += int(f.read().split()[2])
    return total // block_size + 2


class ControllerTestCase(unittest.TestCase):
    def start_daemon(self):
        return start_checked_daemon(self)

    def assertRun(self, args, **kwargs):
        """Runs the controller; it must succeed without diagnostics."""
        done = run(args, **kwargs)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, "")
        return Output(done.stdout)

    def assertIdle(self, daemon):
        """The daemon holds no flows after the test."""
        proxy = daemon.proxy()
        self.assertEqual(proxy.get_status()["num_flows"], 0)
        close_proxy(proxy)

    def assertFinals(self, output, flows):
        """Two final lines per flow, flow by flow, source first."""
        expected = [(flow, endpoint) for flow in range(flows) for endpoint in "SD"]
        self.assertEqual(output.final_order, expected, output.text)

    def assertIncreasingIntervals(self, rows):
        self.assertTrue(rows)
        for values in rows:
            self.assertLessEqual(float(values[0]), float(values[1]), values)
        for earlier, later in zip(rows, rows[1:]):
            self.assertAlmostEqual(float(earlier[1]), float(later[0]), places=2)


class BulkTest(ControllerTestCase):
    def test_default_bulk_flow(self):
        daemon = self.start_daemon()
        output = self.assertRun(["-T", "s=1", "-J", "4000000000"] + hosts(daemon, daemon))

        self.assertIsNotNone(output.header, output.text)
        self.assertEqual(output.header["flows"], "1")
        self.assertEqual(output.header["interval"], "0.05")
        self.assertEqual(output.header["unit"], "10**6 bit/second")
        self.assertEqual(output.header["host"], os.uname().nodename)
        self.assertEqual(output.lines[0], output.header.group(0))

        self.assertEqual(output.columns[0], DEFAULT_COLUMNS)
        for endpoint in "SD":
            rows = output.rows_of(endpoint, 0)
            self.assertIncreasingIntervals(rows)
            for values in rows:
                self.assertEqual(len(values), len(DEFAULT_COLUMNS) - 1, values)
        self.assertGreater(max(float(v[2]) for v in output.rows_of("S", 0)), 0)
        # The daemon sends the kernel's total retransmissions: a count in
        # every row, no "n/a".
        for endpoint in "SD":
            for values in output.rows_of(endpoint, 0):
                self.assertRegex(values[-1], r"^\d+$", values)

        self.assertFinals(output, 1)
        source = SOURCE_FINAL.match(output.finals[(0, "S")])
        destination = DESTINATION_FINAL.match(output.finals[(0, "D")])
        self.assertIsNotNone(source, output.finals[(0, "S")])
        self.assertIsNotNone(destination, output.finals[(0, "D")])
        for line in (source, destination):
            self.assertEqual(int(line["port"]), daemon.port)
            self.assertEqual(line["seed"], "4000000000")  # sent with its bits unchanged
            self.assertEqual(line["unit"], "Mbit/s")
        self.assertEqual(source["requested"], "1.000")
        self.assertAlmostEqual(float(source["real"]), 1.0, delta=0.2)
        for line in (source, destination):
            counters = COUNTERS.search(line["rest"])
            self.assertIsNotNone(counters, line["rest"])
            self.assertGreater(float(counters[4]), 0)  # the kernel saw an RTT
        # A bulk sender on loopback delivers at a rate the kernel measures.
        self.assertGreater(float(COUNTERS.search(source["rest"])[3]), 0)

        # What the source wrote, the destination read, up to what was still in
        # the socket buffers when its reading time ended.
        written = int(BLOCKS.search(source["rest"]).group(1))
        read = int(BLOCKS.search(destination["rest"]).group(2))
        self.assertGreater(written, 0)
        self.assertLessEqual(read, written)
        self.assertLessEqual(written - read, kernel_buffer_blocks())
        self.assertEqual(source["in"], "0.000000")
        self.assertEqual(destination["out"], "0.000000")
        self.assertGreater(float(destination["in"]), 0.5 * float(source["out"]))
        self.assertLess(float(destination["in"]), 1.1 * float(source["out"]))
        self.assertIdle(daemon)

    def test_flows_selected_with_f_on_two_daemons(self):
        a, b = self.start_daemon(), self.start_daemon()
        # Flows 0 and 2 run from a to b for 1 s with interval rows; flow 1
        # runs from b to a for 0.5 s and reports its final report only.
        output = self.assertRun(
            ["-n", "3", "-T", "s=1"] + hosts(a, b) + ["-F", "1", "-T", "s=0.5", "-Q"]
            + hosts(b, a))
        self.assertEqual(output.header["flows"], "3")
        self.assertFinals(output, 3)
        self.assertEqual(output.text.count("\n\n# ID "), 3)  # each pair after an empty line
        for flow, requested, source, destination in ((0, "1.000", a, b), (1, "0.500", b, a),
                                                     (2, "1.000", a, b)):
            line = SOURCE_FINAL.match(output.finals[(flow, "S")])
            self.assertIsNotNone(line, output.finals[(flow, "S")])
            self.assertEqual(line["requested"], requested)
            self.assertEqual(int(line["port"]), source.port)
            line = DESTINATION_FINAL.match(output.finals[(flow, "D")])
            self.assertIsNotNone(line, output.finals[(flow, "D")])
            self.assertEqual(int(line["port"]), destination.port)
        for flow, rows_expected in ((0, True), (1, False), (2, True)):
            for endpoint in "SD":
                self.assertEqual(bool(output.rows_of(endpoint, flow)), rows_expected,
                                 (flow, endpoint))
        self.assertIdle(a)
        self.assertIdle(b)


class OptionsTest(ControllerTestCase):
    def test_rtt_columns_and_final_rtt(self):
        daemon = self.start_daemon()
        output = self.assertRun(["-T", "s=1", "-A", "s"] + hosts(daemon, daemon))
        columns = output.columns[0]
        self.assertEqual(columns[columns.index("transac") + 1:][:3],
                         ["min RTT", "avg RTT", "max RTT"])
        rtt = columns.index("min RTT")
        finite = [values for values in output.rows_of("S", 0) if values[rtt] != "inf"]
        self.assertTrue(finite, output.text)

        source = SOURCE_FINAL.match(output.finals[(0, "S")])
        self.assertIsNotNone(source, output.finals[(0, "S")])
        self.assertRegex(source["rest"], r", transactions/s = \d+\.\d\d \[#\]")
        responses = re.search(r", response blocks = 0/(\d+) \[#\] \(out/in\)", source["rest"])
        self.assertIsNotNone(responses, source["rest"])
        self.assertGreater(int(responses.group(1)), 0)
        low, mean, high = map(float, re.search(", RTT" + TRIPLE, source["rest"]).groups())
        self.assertLessEqual(low, mean)
        self.assertLessEqual(mean, high)
        destination = output.finals[(0, "D")]
        self.assertRegex(destination, r", response blocks = \d+/0 \[#\] \(out/in\)")
        self.assertNotIn(", RTT = ", destination)  # it reads no responses

    def test_corked_endpoints_answer_at_once(self):
        # Each endpoint uncorks after each block it completes: a request
        # or response held by the cork would wait for its 200 ms timer.
        daemon = self.start_daemon()
        output = self.assertRun(["-T", "s=1", "-O", "s=TCP_CORK", "-O", "d=TCP_CORK",
                                 "-G", "s=q:C:40", "-G", "s=p:C:100", "-G", "s=g:C:0.05"]
                                + hosts(daemon, daemon))
        source = SOURCE_FINAL.match(output.finals[(0, "S")])
        self.assertIsNotNone(source, output.finals[(0, "S")])
        self.assertIn(", TCP_CORK, ", source["rest"])
        self.assertIn(", TCP_CORK, ", output.finals[(0, "D")])
        written, _ = map(int, BLOCKS.search(source["rest"]).groups())
        answered = int(re.search(r", response blocks = 0/(\d+) ", source["rest"])[1])
        # One request every 50 ms for 1 s, each answered.
        self.assertEqual(written, 20)
        self.assertEqual(answered, written)
        low, mean, high = map(float, re.search(", RTT" + TRIPLE, source["rest"]).groups())
        self.assertLess(mean, 20.0, source["rest"])  # ms, slack for a loaded machine
        self.assertLess(high, 150.0, source["rest"])

    def test_show_colon_chooses_columns(self):
        daemon = self.start_daemon()
        cases = [
            (["-c", "rtt,iat"], ["# ID", "min RTT", "avg RTT", "max RTT", "min IAT", "avg IAT",
                                 "max IAT"]),
            (["-A", "s", "-c", "iat"], ["# ID", "min IAT", "avg IAT", "max IAT"]),
            (["-c", "through", "-c", "interval,blocks"], ["# ID", "begin", "end", "requ",
                                                         "resp"]),
        ]
        for args, columns in cases:
            output = self.assertRun(["-T", "s=0.5"] + args + hosts(daemon, daemon))
            self.assertTrue(output.columns, args)
            for header in output.columns:
                self.assertEqual(header, columns, args)
            for _, _, values in output.rows:
                self.assertEqual(len(values), len(columns) - 1, args)

    def test_mebibytes(self):
        daemon = self.start_daemon()
        output = self.assertRun(["-T", "s=0.5", "-m"] + hosts(daemon, daemon))
        self.assertEqual(output.header["unit"], "2**20 bytes/second")
        self.assertIn(" [MiB/s]", output.units[0])
        self.assertNotIn("Mbit/s", output.text.split("\n", 1)[1])
        for key in ((0, "S"), (0, "D")):
            self.assertRegex(output.finals[key], r"through = [\d.]+/[\d.]+ \[MiB/s\] \(out/in\)")

    def test_quiet_and_log_file(self):
        daemon = self.start_daemon()
        with tempfile.TemporaryDirectory() as folder:
            # -q -w: nothing on the screen, the whole report in the log file.
            done = run(["-q", "-w", "-T", "s=0.5"] + hosts(daemon, daemon), cwd=folder)
            self.assertEqual((done.returncode, done.stdout, done.stderr), (0, "", ""))
            names = os.listdir(folder)
            self.assertEqual(len(names), 1)
            self.assertRegex(names[0], r"^tarnstock-\d{4}-\d\d-\d\d-\d\d:\d\d:\d\d\.log$")
            with open(os.path.join(folder, names[0])) as log:
                logged = Output(log.read())
            self.assertIsNotNone(logged.header, logged.text)
            self.assertTrue(logged.rows_of("S", 0))
            self.assertFinals(logged, 1)
            os.remove(os.path.join(folder, names[0]))

            # -q alone: no report at all. Without -q the screen and the named
            # log file get the same text.
            done = run(["-q", "-T", "s=0.5"] + hosts(daemon, daemon), cwd=folder)
            self.assertEqual((done.returncode, done.stdout, done.stderr), (0, "", ""))
            self.assertEqual(os.listdir(folder), [])
            done = run(["--log-file=run.log", "-T", "s=0.5"] + hosts(daemon, daemon),
                       cwd=folder)
            self.assertEqual(done.returncode, 0, done.stderr)
            with open(os.path.join(folder, "run.log")) as log:
                self.assertEqual(log.read(), done.stdout)


class RefusalTest(ControllerTestCase):
    def test_busy_daemon_is_refused(self):
        daemon = self.start_daemon()
        proxy = daemon.proxy()
        url = daemon.url
        # A daemon that holds an endpoint, then one that was started without
        # any (it stays started until an endpoint has come and gone).
        add_destination(proxy)
        done = run(["-T", "s=0.5"] + hosts(daemon, daemon))
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr, "tarnstock: error: node %s is busy. 1 flows, started=0\n"
                         % url)
        self.assertEqual(done.stdout, "")
        self.assertEqual(proxy.stop_flow({"flow_id": -1}), [])
        proxy.start_flows({"start_timestamp": 0})
        done = run(["-T", "s=0.5"] + hosts(daemon, daemon))
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr, "tarnstock: error: node %s is busy. 0 flows, started=1\n"
                         % url)
        self.assertEqual(proxy.get_status(), status_reply(1, 0))

    def test_failed_preparation_leaves_no_endpoint_behind(self):
        a, b = self.start_daemon(), self.start_daemon()
        # Flow 0 runs on a alone. Flow 1's destination on b is refused: its
        # test address, from TEST-NET-1, is on no interface here, so the
        # daemon cannot bind it (and no packet is sent).
        args = (["-n", "2", "-T", "s=1"] + hosts(a, a)
                + ["-F", "1", "-H", "s=%s,d=%s" % (control(a), control(b, host="192.0.2.1"))])
        done = run(args)
        self.assertEqual(done.returncode, 1)
        self.assertRegex(done.stderr, r"^tarnstock: error: XML-RPC Fault: RPC failed at server\.  "
                                      r"could not create listen socket.* \(-500\)\n$")
        self.assertEqual(done.stdout, "")
        # Both endpoints of flow 0 were stopped before the controller ended,
        # so the next run finds a idle.
        self.assertIdle(a)
        self.assertIdle(b)
        self.assertFinals(self.assertRun(["-T", "s=0.5"] + hosts(a, a)), 1)


class InterruptTest(ControllerTestCase):
    def test_first_sigint_stops_the_flows_gracefully(self):
        daemon = self.start_daemon()
        with Controller(["-T", "s=60", "-i", "0.1"] + hosts(daemon, daemon)) as controller:
            self.assertTrue(controller.wait_for_output("\nS  0 "), controller.errors())
            controller.interrupt()
            self.assertEqual(controller.wait(), 0, controller.errors())
            self.assertEqual(controller.errors(),
                             "tarnstock: warning: caught SIGINT, trying to gracefully close "
                             "flows. Press CTRL+C again to force termination \n\n")
            output = Output(controller.output())
        self.assertFinals(output, 1)
        # Both endpoints were stopped, so both final reports came in.
        source = SOURCE_FINAL.match(output.finals[(0, "S")])
        self.assertIsNotNone(source, output.finals[(0, "S")])
        self.assertEqual(source["requested"], "60.000")
        self.assertLess(float(source["real"]), 60)
        self.assertIsNotNone(DESTINATION_FINAL.match(output.finals[(0, "D")]),
                             output.finals[(0, "D")])
        self.assertIdle(daemon)

    def test_closed_output_stops_the_flows_like_sigint(self):
        # What "tarnstock ... | head -2" does: the reader goes after two lines.
        daemon = self.start_daemon()
        with tempfile.TemporaryDirectory() as folder:
            process = subprocess.Popen(
                [TARNSTOCK, "-T", "s=60", "-i", "0.1", "--log-file=run.log"]
                + hosts(daemon, daemon), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                stdin=subprocess.DEVNULL, cwd=folder)
            try:
                for _ in range(2):
                    self.assertTrue(process.stdout.readline())
                process.stdout.close()
                closed = time.monotonic()
                status = process.wait(30)
                took = time.monotonic() - closed
                errors = process.stderr.read().decode()
            finally:
                if process.poll() is None:
                    process.kill()
                    process.wait()
                process.stderr.close()
            self.assertEqual(status, 1, errors)
            self.assertEqual(errors,
                             "tarnstock: error: could not write to standard output: Broken pipe\n")
            # The next write after the reader left fails and stops the flows
            # at once, as SIGINT does: well within a second, not the 60 s
            # of the test (slack for a loaded machine).
            self.assertLess(took, 2.0)
            self.assertIdle(daemon)
            # The log file still has the whole report, final lines included.
            with open(os.path.join(folder, "run.log")) as log:
                logged = Output(log.read())
        self.assertTrue(logged.rows_of("S", 0))
        self.assertFinals(logged, 1)
        self.assertIsNotNone(SOURCE_FINAL.match(logged.finals[(0, "S")]), logged.finals)


class EarlierRunTest(ControllerTestCase):
    def test_reports_left_by_a_killed_controller_are_discarded(self):
        daemon = self.start_daemon()
        # A controller killed mid-run leaves its flow running; the flow ends
        # on its own after its 3 s, and its remaining interval reports and
        # both final reports stay queued on the daemon.
        with Controller(["-T", "s=3", "-i", "0.05"] + hosts(daemon, daemon)) as killed:
            self.assertTrue(killed.wait_for_output("\nS  0 "), killed.errors())
            killed.process.kill()
            killed.wait()
        killed_at = time.monotonic()
        proxy = daemon.proxy()
        # The controller's end stops nothing: both endpoints run on and end
        # at the end of their 3 s, less than 3 s after the kill (the first
        # row came after the start), with slack for a loaded machine.
        self.assertEqual(proxy.get_status()["num_flows"], 2)
        self.assertTrue(wait_until(lambda: proxy.get_status()["num_flows"] == 0, 10))
        self.assertLess(time.monotonic() - killed_at, 3.0 + 1.0)
        close_proxy(proxy)

        began = time.monotonic()
        done = run(["-T", "s=1", "-i", "0.05"] + hosts(daemon, daemon))
        took = time.monotonic() - began
        self.assertEqual(done.returncode, 0, done.stderr)
        warning = re.fullmatch(r"tarnstock: warning: discarded (\d+) reports left on daemon "
                               r"(\S+) by an earlier run\n", done.stderr)
        self.assertIsNotNone(warning, done.stderr)
        # More than one get_reports reply holds (50): every one was fetched.
        self.assertGreater(int(warning[1]), 50)
        self.assertEqual(warning[2], daemon.url)
        # This run's own flow ran its whole second and reported itself.
        self.assertGreater(took, 1.0)
        output = Output(done.stdout)
        self.assertFinals(output, 1)
        source = SOURCE_FINAL.match(output.finals[(0, "S")])
        self.assertIsNotNone(source, output.finals[(0, "S")])
        self.assertEqual(source["requested"], "1.000")
        self.assertAlmostEqual(float(source["real"]), 1.0, delta=0.2)
        self.assertGreaterEqual(len(output.rows_of("S", 0)), 10)
        self.assertIdle(daemon)

        # Nothing is left the next time, and nothing is said.
        self.assertFinals(self.assertRun(["-T", "s=0.5"] + hosts(daemon, daemon)), 1)


if __name__ == "__main__":
    unittest.main()


class TrafficDumpTest(ControllerTestCase):
    """-M x asks the endpoint's daemon to capture the test traffic."""

    def test_dump_option_records_the_test_connection(self):
        if os.geteuid() != 0:
            self.skipTest("live packet capture needs root")
        if shutil.which("tcpdump") is None:
            self.skipTest("tcpdump is not installed")
        from daemon_process import PrivateNetwork  # the daemon tests' own network namespace
        try:
            network = PrivateNetwork()
        except OSError as failure:
            self.skipTest("no network namespace of its own: %s" % failure)
        self.addCleanup(network.leave)
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)

        for endpoint in ("s", "d"):
            with self.subTest(endpoint=endpoint):
                daemon = Daemon("-w", folder)
                self.addCleanup(daemon.__exit__, None, None, None)
                prefix = "dump-%s-" % endpoint
                self.assertRun(["-T", "s=0.5", "-M", endpoint, "-e", prefix]
                               + hosts(daemon, daemon))
                self.assertEqual(daemon.stop(), 0)
                names = [n for n in os.listdir(folder) if n.startswith(prefix)]
                self.assertEqual(len(names), 1, os.listdir(folder))
                self.assertRegex(names[0], r"-lo\.pcap$")
                done = subprocess.run(["tcpdump", "-r", os.path.join(folder, names[0]), "-nn"],
                                      capture_output=True, text=True, timeout=30)
                self.assertEqual(done.returncode, 0, done.stderr)
                payload = [line for line in done.stdout.splitlines()
                           if re.search(r"127\.0\.0\.1\.\d+ > 127\.0\.0\.1\.\d+: .*"
                                        r"length [1-9]", line)]
                self.assertTrue(payload, done.stdout[:2000])


if __name__ == "__main__":
    unittest.main()
