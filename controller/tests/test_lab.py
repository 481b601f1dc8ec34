"""Tests across a lab of network namespaces (scripts/lab.py): the lab itself,
runs whose controller, sources and destinations sit on hosts of their own
(IPv4 and IPv6), and the fidelity of what tarnstock measures against what
the lab sets: delay, loss, and the rates and gaps a flow asks for.

The lab's hosts are h1, h2, ... at 10.77.0.N and fd77::N, addresses that
exist only inside the lab's namespaces; each runs a tarnstockd on port 5999.
Needs root; skips with a message otherwise or when this machine cannot
create network namespaces. The fidelity tests measure timing, which the
normal build shows; they skip in the sanitizer builds to keep CI short.

wirefilter times packets on a millisecond clock: a packet of a 10 ms link
arrives between about 9 and 10.5 ms after it left, and ping across the
link shows the same. The tolerances below allow for that.
"""

import json
import os
import re
import signal
import subprocess
import sys
import time
import unittest

from controller_process import TARNSTOCK, Output

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.join(HERE, "..", "..", "scripts")
sys.path.insert(0, SCRIPTS)

import lab  # noqa: E402  (after the path is set)

RUN_TIMEOUT = 60.0     # seconds for one controller run
DELAY = 10.0           # ms each way on the delayed host's link
LAB_SLACK = 1.0        # ms that a packet may arrive early or late, each way
SANITIZED = os.environ.get("TARNSTOCK_SANITIZED") == "1"
TRIPLE = r" = (\d+\.\d{3})/(\d+\.\d{3})/(\d+\.\d{3}) \[ms\] \(min/avg/max\)"
THROUGH = re.compile(r"through = (\d+\.\d{6})/(\d+\.\d{6}) \[Mbit/s\]")
PING = re.compile(r"rtt min/avg/max/mdev = ([\d.]+)/([\d.]+)/([\d.]+)/")
ECHO = re.compile(r"rtt min/avg/max = ([\d.]+)/([\d.]+)/([\d.]+) ms")
ONE_WAY = re.compile(r"delay min/avg/max = ([\d.]+)/([\d.]+)/([\d.]+) ms")
TCP_ECHO = os.path.join(HERE, "tcp_echo.py")
ECHO_PORT = 7001       # the reference echo's port on h2


def build_lab(count, **settings):
    """An up lab, or SkipTest when this machine cannot have one."""
    try:
        return lab.Lab(count, **settings).up()
    except lab.LabUnavailable as error:
        raise unittest.SkipTest(str(error))


def triple(text, name):
    """(min, avg, max) in ms of the "NAME = a/b/c [ms]" part of a final report."""
    match = re.search(re.escape(name) + TRIPLE, text)
    if not match:
        raise AssertionError("no %s in %r" % (name, text))
    return tuple(float(value) for value in match.groups())


def through(text):
    """(out, in) in Mbit/s of a final report."""
    match = THROUGH.search(text)
    if not match:
        raise AssertionError("no throughput in %r" % text)
    return float(match[1]), float(match[2])


def run_controller(testcase, hosts, where, args):
    """Runs tarnstock in host where; fails the test unless it succeeds. Returns
    its Output."""
    done = hosts.run(where, [TARNSTOCK] + list(args), timeout=RUN_TIMEOUT)
    testcase.assertEqual(done.returncode, 0, done.stderr + done.stdout)
    testcase.assertEqual(done.stderr, "")
    return Output(done.stdout)


def flow_hosts(hosts, source, destination, family=4):
    return "s=%s,d=%s" % (hosts.control(source, family), hosts.control(destination, family))


class LabScriptTest(unittest.TestCase):
    """The lab script: it builds what it promises and leaves nothing behind."""

    def test_bad_settings_are_refused(self):
        cases = [
            ({"count": 0}, "a lab has 1 to 250 hosts, not 0"),
            ({"count": 2, "delay": {"h3": "10"}}, "no host 'h3' in a lab of 2 hosts (h1 to h2)"),
            ({"count": 2, "delay": {"h1": "ten"}}, "delay 'ten' is not MS or MS+JITTER"),
            ({"count": 2, "loss": {"2": "101"}}, "loss '101' is not a whole percentage"),
            ({"count": 2, "name": "Bad-Name"}, "lab name 'Bad-Name' is not 1 to 12"),
        ]
        for settings, text in cases:
            with self.assertRaises(lab.LabError, msg=str(settings)) as caught:
                lab.Lab(**settings)
            self.assertIn(text, str(caught.exception), settings)

    def assert_removed(self, built):
        """Nothing that lab built is left: namespaces, processes, state file."""
        namespaces = subprocess.run(["ip", "netns", "list"], capture_output=True,
                                    text=True).stdout
        self.assertNotIn(lab.PREFIX + built.name + "-", namespaces)
        self.assertFalse(os.path.exists(built.state_path))
        for process in built.recorded:
            self.assertNotEqual(lab.start_time(process["pid"]), process["start"], process)

    def test_two_labs_side_by_side_with_delay_and_loss(self):
        started = time.monotonic()
        first = build_lab(3, delay={"h2": "%g" % DELAY}, loss={"h3": 50})
        build_time = time.monotonic() - started
        self.addCleanup(first.down)
        second = build_lab(2)
        self.addCleanup(second.down)
        self.assertNotEqual(first.name, second.name)
        self.assertLess(build_time, 5.0)
        first.recorded = list(first.state["processes"])
        roles = sorted(p["role"] for p in first.recorded)
        self.assertEqual(roles, ["tarnstockd"] * 3 + ["vde_switch", "wirefilter"])

        # The delayed link, IPv4 and IPv6: the fastest round trip crosses it
        # twice. (The average grows when the machine is busy, and on a busy
        # virtual host the delay line can lag a few pings in a row.)
        for family in (4, 6):
            done = first.run("h1", ["ping", "-q", "-c", "20", "-i", "0.05",
                                    first.address("h2", family)], timeout=20)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            low = float(PING.search(done.stdout)[1])
            self.assertGreater(low, 2 * (DELAY - LAB_SLACK), done.stdout)
            # The delay line is a user-space process, which a loaded machine
            # holds back by a few milliseconds at every packet now and then;
            # a delay set wrongly (none, or twice each way) is 10 ms off.
            self.assertLess(low, 2 * DELAY + 5 * LAB_SLACK, done.stdout)
        # The same addresses in the other lab: a link of its own, no delay.
        done = second.run("h1", ["ping", "-q", "-c", "3", "-i", "0.05", second.address("h2")],
                          timeout=20)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertLess(float(PING.search(done.stdout)[1]), 2.0, done.stdout)
        # Half of the packets to h3 and half of its answers are lost: about a
        # quarter of 40 pings come back (more than 24 or none: p < 1e-5).
        done = first.run("h1", ["ping", "-q", "-c", "40", "-i", "0.005", "-W", "1",
                                first.address("h3")], timeout=20)
        received = int(re.search(r"(\d+) received", done.stdout)[1])
        self.assertGreater(received, 0, done.stdout)
        self.assertLessEqual(received, 24, done.stdout)

        first.down()
        self.assert_removed(first)
        first.down()  # again: nothing to do, no error

    def test_lab_of_an_ended_test_process_goes(self):
        """A test process ended by SIGTERM (a test runner's time-out) takes
        its lab with it; after a SIGKILL, down --stale removes the lab."""
        if os.geteuid() != 0:
            self.skipTest("a lab needs root (network namespaces)")
        script = ("import json, sys, time; sys.path.insert(0, %r); import lab\n"
                  "hosts = lab.Lab(2, delay={'h2': '5'}).up()\n"
                  "print(json.dumps(hosts.state), flush=True)\n"
                  "time.sleep(60)\n" % SCRIPTS)
        for number in (signal.SIGTERM, signal.SIGKILL):
            with self.subTest(signal=number):
                with subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True) as child:
                    try:
                        line = child.stdout.readline()
                        if not line:
                            self.skipTest("no lab in a child process: " + child.stderr.read())
                        state = json.loads(line)
                        child.send_signal(number)
                        self.assertEqual(child.wait(timeout=20), -number)
                    finally:
                        child.kill()
                built = lab.Lab(2, name=state["name"])
                built.recorded = state["processes"]
                self.assertEqual(len(built.recorded), 4)
                if number == signal.SIGKILL:
                    self.assertTrue(os.path.exists(built.state_path))
                    done = subprocess.run([sys.executable, os.path.join(SCRIPTS, "lab.py"),
                                           "down", "--stale"], capture_output=True, text=True,
                                          timeout=30)
                    self.assertIn("lab %s removed\n" % built.name, done.stdout)
                self.assert_removed(built)

    def test_command_line_round_trip(self):
        if os.geteuid() != 0:
            self.skipTest("a lab needs root (network namespaces)")
        script = os.path.join(SCRIPTS, "lab.py")
        name = "c%d" % (os.getpid() % 100000)

        def call(*args):
            return subprocess.run([sys.executable, script] + list(args), capture_output=True,
                                  text=True, timeout=30, stdin=subprocess.DEVNULL)
        done = call("up", "3", "--name", name, "--no-daemons")
        self.addCleanup(call, "down", name)
        if done.returncode != 0 and "cannot create network namespaces" in done.stderr:
            self.skipTest(done.stderr.strip())
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertRegex(done.stdout, r"lab %s: 3 hosts up in \d+\.\d\d s\n" % name)
        self.assertIn("h3   10.77.0.3    fd77::3", done.stdout)
        self.assertIn(name + ": 3 hosts", call("list").stdout)
        done = call("run", "--lab", name, "h3", "--", "ping", "-c", "1", "-W", "5", "fd77::1")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        done = call("run", "--lab", name, "h4", "--", "true")
        self.assertEqual((done.returncode, done.stderr),
                         (1, "lab.py: no host 'h4' in a lab of 3 hosts (h1 to h3)\n"))
        done = call("down", name)
        self.assertEqual((done.returncode, done.stdout), (0, "lab %s removed\n" % name))
        self.assertNotIn(name + ":", call("list").stdout)
        done = call("down", name)
        self.assertEqual((done.returncode, done.stderr),
                         (1, "lab.py: no lab named %s (lab.py list shows them)\n" % name))


class ThirdPartyLabTest(unittest.TestCase):
    """Controller, sources and destinations each on a host of their own."""

    @classmethod
    def setUpClass(cls):
        cls.hosts = build_lab(4)

    @classmethod
    def tearDownClass(cls):
        cls.hosts.down()

    def assert_final(self, output, flow, endpoint, host, family=4):
        text = output.finals.get((flow, endpoint))
        self.assertIsNotNone(text, output.text)
        self.assertTrue(text.startswith(self.hosts.address(host, family) + " (Linux "), text)
        out, received = through(text)
        self.assertGreater(out if endpoint == "S" else received, 1.0, text)

    def test_controller_on_a_third_host(self):
        output = run_controller(self, self.hosts, "h3",
                                ["-T", "s=1", "-i", "0.5", "-H", flow_hosts(self.hosts, 1, 2)])
        self.assert_final(output, 0, "S", "h1")
        self.assert_final(output, 0, "D", "h2")
        self.assertTrue(output.rows_of("S", 0), output.text)
        self.assertTrue(output.rows_of("D", 0), output.text)

    def test_ten_flows_to_two_destinations(self):
        output = run_controller(self, self.hosts, "h4", [
            "-n", "10", "-T", "s=1", "-i", "0.5", "-H", flow_hosts(self.hosts, 1, 2),
            "-F", "5,6,7,8,9", "-H", flow_hosts(self.hosts, 1, 3)])
        self.assertEqual(len(output.finals), 20, output.text)
        for flow in range(10):
            self.assert_final(output, flow, "S", "h1")
            self.assert_final(output, flow, "D", "h2" if flow < 5 else "h3")

    def test_ipv6_test_and_control_addresses(self):
        # The control address also in brackets with a port, as users write it.
        source = "%s/[%s]:%d" % (self.hosts.address(1, 6), self.hosts.address(1, 6),
                                 lab.CONTROL_PORT)
        output = run_controller(self, self.hosts, "h3", [
            "-T", "s=1", "-i", "0.5", "-H", "s=%s,d=%s" % (source, self.hosts.control(2, 6))])
        self.assert_final(output, 0, "S", "h1", 6)
        self.assert_final(output, 0, "D", "h2", 6)
        # An IPv6 test connection over Ethernet: 1500 - 40 - 20 - 12 (timestamps).
        self.assertIn("SMSS = 1428 [B]", output.finals[(0, "S")])


class FidelityCase(unittest.TestCase):
    """A lab of three hosts whose h2 has DELAY ms on its link, each way; the
    flows run from h1 to h2, the controller in h3."""

    @classmethod
    def setUpClass(cls):
        if SANITIZED:
            raise unittest.SkipTest("timing fidelity is measured in the normal build")
        # Delay lines and daemons at real-time priority: the suite keeps the
        # machine busy, and a late wake-up of either would show as delay.
        cls.hosts = build_lab(3, delay={"h2": "%g" % DELAY}, realtime=True)

    @classmethod
    def tearDownClass(cls):
        cls.hosts.down()

    def run_flow(self, *args):
        return run_controller(self, self.hosts, "h3",
                              ["-i", "1", "-H", flow_hosts(self.hosts, 1, 2)] + list(args))

    def run_flow_beside_reference(self, server_args, client_args, *flow_args):
        """Runs the flow while a bare reference of tcp_echo.py runs its server
        (server_args) in h2 and its client (client_args, with h2's address
        and the port first) in h1, at the lab's real-time priority. Returns
        the controller's output and the server's and client's texts."""
        priority = self.hosts.priority()
        server = self.hosts.popen("h2", priority + [sys.executable, TCP_ECHO, server_args[0],
                                                    str(ECHO_PORT)] + server_args[1:],
                                  stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(server.stdout.readline(), "listening\n")
            client = self.hosts.popen(
                "h1", priority + [sys.executable, TCP_ECHO, client_args[0],
                                  self.hosts.address("h2"), str(ECHO_PORT)] + client_args[1:],
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            try:
                output = self.run_flow(*flow_args)
            finally:
                client_text = client.communicate(timeout=30)[0]
        finally:
            server_text = server.communicate(timeout=30)[0]
        return output, server_text, client_text


class DelayFidelityTest(FidelityCase):
    def test_request_response_rtt_agrees_with_a_bare_tcp_echo(self):
        # Requests and responses of 40 bytes with Nagle off: every 25 ms, so
        # that each meets an idle link, and every 1 ms, with some twenty
        # requests in flight. The reference is a bare TCP echo of the same
        # messages at the same gap, on the same hosts at the same time and
        # priority, so that it sees the same load of the machine. A ping
        # is no reference: its echo is answered in the kernel, while every
        # TCP round trip also waits for a user process to wake at each end,
        # which on a virtual machine's idle processors is most of a
        # millisecond. The delay line keeps time in whole milliseconds, so a
        # packet waits up to a millisecond more or less than its delay, by
        # where it falls in the line's millisecond: gaps a little off whole
        # milliseconds spread the packets over it, where exact ones (a worker
        # at real-time priority keeps them) could give every packet the same
        # extra wait.
        for gap in (0.0253, 0.00103):
            with self.subTest(gap=gap):
                output, _, echo_text = self.run_flow_beside_reference(
                    ["serve"], ["measure", "40", "%g" % gap, "3"],
                    "-T", "s=3", "-O", "b=TCP_NODELAY", "-G", "s=q:C:40", "-G", "s=p:C:40",
                    "-G", "s=g:C:%g" % gap)
                echo_low, echo_average = (float(x) for x in ECHO.search(echo_text).groups()[:2])
                text = output.finals[(0, "S")]
                low, average, _ = triple(text, "RTT")
                both = "tarnstock %s, echo %s" % (text, echo_text)
                self.assertGreaterEqual(low, 2 * (DELAY - LAB_SLACK), text)
                # A busy machine can wake both ends late at every round trip,
                # the echo's as well.
                self.assertLessEqual(low, max(2 * DELAY + LAB_SLACK, echo_low + LAB_SLACK), both)
                # No more than 5 % above the echo; below it only as far as the
                # echo itself lagged the delay line's round trip.
                self.assertLessEqual(average, 1.05 * echo_average, both)
                self.assertGreaterEqual(average, min(0.95 * echo_average, 2 * DELAY + LAB_SLACK),
                                        both)

    def test_one_way_delay(self):
        # The reference is a bare TCP sender and receiver of the same
        # messages at the same gap, priority and time (the lab's hosts share
        # the machine's clock): the average also carries the lab's own delay
        # line, a user-space process that lags when the machine is busy, and
        # the receiver's wake-up.
        output, sink_text, _ = self.run_flow_beside_reference(
            ["sink", "1000"], ["stamp", "1000", "0.01", "3"],
            "-T", "s=3", "-I", "-O", "b=TCP_NODELAY", "-G", "s=q:C:1000", "-G", "s=g:C:0.01")
        bare_average = float(ONE_WAY.search(sink_text)[2])
        text = output.finals[(0, "D")]
        low, average, _ = triple(text, "delay")
        self.assertGreaterEqual(low, DELAY - LAB_SLACK, text)
        self.assertLessEqual(low, DELAY + LAB_SLACK, text)
        self.assertGreaterEqual(average, DELAY - LAB_SLACK / 2, text)
        # The minimum above holds the delay to +-1 ms; the average may not
        # lag what the bare receiver measured by more.
        self.assertLessEqual(average, max(DELAY + 2 * LAB_SLACK, bare_average + LAB_SLACK),
                             "tarnstock %s, bare %s" % (text, sink_text))


class PaceFidelityTest(FidelityCase):
    def test_rate_limited_flow(self):
        # 10Mb is 10 * 2**20 bit/s; the report counts 10**6 bit.
        output = self.run_flow("-T", "s=5", "-R", "s=10Mb")
        sent = through(output.finals[(0, "S")])[0]
        received = through(output.finals[(0, "D")])[1]
        target = 10 * 2 ** 20 / 1e6
        self.assertAlmostEqual(sent, target, delta=0.01 * target, msg=output.finals[(0, "S")])
        self.assertAlmostEqual(received, target, delta=0.01 * target,
                               msg=output.finals[(0, "D")])

    def test_constant_gap(self):
        output = self.run_flow("-T", "s=5", "-O", "b=TCP_NODELAY", "-G", "s=q:C:1000",
                               "-G", "s=g:C:0.01")
        text = output.finals[(0, "D")]
        average = triple(text, "IAT")[1]
        self.assertAlmostEqual(average, 10.0, delta=0.1, msg=text)


class LossTest(unittest.TestCase):
    def test_retransmissions_show(self):
        # 1 % loss each way on a link of 10 ms: the source spends most of the
        # flow recovering lost segments, so the snapshots of the kernel's TCP
        # state in the interval rows catch it doing so.
        hosts = build_lab(2, delay={"h2": "%g" % DELAY}, loss={"h2": 1})
        self.addCleanup(hosts.down)

        def retransmitted():
            # The kernel's count of retransmitted segments, per namespace.
            snmp = hosts.run("h1", ["cat", "/proc/net/snmp"]).stdout.splitlines()
            names, values = [line.split() for line in snmp if line.startswith("Tcp:")][:2]
            return int(values[names.index("RetransSegs")])
        before = retransmitted()
        output = run_controller(self, hosts, "h1",
                                ["-T", "s=3", "-i", "0.5", "-H", flow_hosts(hosts, 1, 2)])
        kernel_count = retransmitted() - before
        self.assertGreater(through(output.finals[(0, "D")])[1], 1.0, output.finals[(0, "D")])
        self.assertGreater(kernel_count, 0)
        # Columns after "# ID" line up with a row's values after its flow.
        columns = output.columns[0][1:]
        rows = output.rows_of("S", 0)
        self.assertTrue(rows, output.text)
        in_recovery = [row for row in rows
                       if int(row[columns.index("lost")]) + int(row[columns.index("retr")]) > 0]
        self.assertTrue(in_recovery, output.text)
        # The cumulative count shows what the snapshots only glimpse: all of
        # the source's retransmissions, within what its host's kernel counted.
        total = int(rows[-1][columns.index("tot retr")])
        self.assertGreater(total, 0, output.text)
        self.assertLessEqual(total, kernel_count, output.text)


if __name__ == "__main__":
    unittest.main()
