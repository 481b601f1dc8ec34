"""The controller against stand-in daemons (fake_daemon.py).

A fake daemon shows what real daemons cannot easily: one daemon reached by
two URLs, another version, 64-bit byte counts, daemons that cannot be
reached, stop answering or send broken replies, and exactly what the
controller sends.
"""

import os
import socket
import subprocess
import threading
import time
import unittest

from controller_process import ROW, TARNSTOCK, Controller, Output, control, run
from daemon_process import Daemon, free_port
from fake_daemon import FakeDaemon

# A reply whose <i8> the XML-RPC library would crash on.
BAD_INTEGER_REPLY = ("<?xml version='1.0'?>\n<methodResponse>\n<params>\n<param>\n"
                     "<value><i8>abc</i8></value>\n</param>\n</params>\n</methodResponse>\n")
BAD_INTEGER_ERROR = ("reply from %s: XML check: <i8> element holds 'abc', not a 64-bit integer "
                     "(line 5) (-503)")
SIGINT_WARNING = ("tarnstock: warning: caught SIGINT, trying to gracefully close flows. "
                  "Press CTRL+C again to force termination \n\n")
NO_FINAL = "Error: no final report received"
# A get_reports reply with no reports and no more queued.
NO_REPORTS_REPLY = ("<?xml version='1.0'?>\n<methodResponse>\n<params>\n<param>\n"
                    "<value><array><data><value><int>0</int></value></data></array></value>\n"
                    "</param>\n</params>\n</methodResponse>\n")


class FakeDaemonTestCase(unittest.TestCase):
    def fake(self, **settings):
        daemon = FakeDaemon(**settings)
        self.addCleanup(daemon.close)
        return daemon

    def assertRun(self, args):
        done = run(args)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done


class DiscoveryTest(FakeDaemonTestCase):
    def test_one_daemon_reached_by_two_urls_is_used_once(self):
        daemon = self.fake()
        done = self.assertRun(["-H", "s=127.0.0.1/127.0.0.1:%d,d=localhost/localhost:%d"
                               % (daemon.port, daemon.port)])
        self.assertEqual(done.stderr, "")
        # get_uuid goes to both URLs; everything else to the daemon once.
        methods = daemon.methods()
        self.assertEqual(methods.count("get_uuid"), 2)
        for method in ("get_version", "get_status", "start_flows", "add_flow_destination",
                       "add_flow_source"):
            self.assertEqual(methods.count(method), 1, (method, methods))
        # Before the start, what the daemon still holds is fetched and dropped.
        self.assertEqual(methods[:8], ["get_uuid", "get_uuid", "get_version", "get_status",
                                       "add_flow_destination", "add_flow_source",
                                       "get_reports", "start_flows"])
        self.assertNotIn("stop_flow", methods)  # both final reports came in
        output = Output(done.stdout)
        self.assertTrue(output.finals[(0, "S")].startswith("127.0.0.1:%d (Linux 6.1.0-fake), "
                                                           % daemon.port))
        self.assertTrue(output.finals[(0, "D")].startswith("localhost:%d (Linux 6.1.0-fake), "
                                                           % daemon.port))

    def test_what_preparation_and_start_send(self):
        first, second = self.fake(), self.fake(server_uuid="00000000-fake-0000-0000-000000000002")
        args = ["-J", "4000000000", "-Q", "-N", "-T", "s=2.5", "-W", "d=4096", "-Y", "s=0.5",
                "-H", "s=source-host/127.0.0.1:%d,d=destination-host/127.0.0.1:%d"
                % (first.port, second.port)]
        before = int(time.time())
        done = self.assertRun(args)
        after = int(time.time())
        self.assertEqual(done.stderr, "")

        [destination] = second.called("add_flow_destination")
        self.assertEqual(len(destination), 15)
        self.assertEqual(destination[0], {"bind_address": "destination-host"})
        self.assertEqual(destination[1], {"flow_id": 0})
        self.assertEqual(destination[2], {"write_delay": 0.0, "write_duration": 0.0,
                                          "read_delay": 0.5, "read_duration": 2.5,
                                          "reporting_interval": 0.0})  # -Q
        self.assertEqual(destination[3], {"requested_send_buffer_size": 0,
                                          "requested_read_buffer_size": 4096})
        self.assertTrue(destination[5]["shutdown"])
        self.assertEqual(destination[6]["random_seed"], 4000000000 - (1 << 32))

        [source] = first.called("add_flow_source")
        self.assertEqual(len(source), 16)
        self.assertEqual(source[0], {"bind_address": "source-host"})
        self.assertEqual(source[2]["write_delay"], 0.5)
        self.assertEqual(source[15], {"destination_address": "destination-host",
                                      "destination_port": second.next_port, "late_connect": 0})

        # One start timestamp for all daemons: the clock's seconds plus 2.
        [[first_start]] = first.called("start_flows")
        [[second_start]] = second.called("start_flows")
        self.assertEqual(first_start, second_start)
        self.assertGreaterEqual(first_start["start_timestamp"], before + 2)
        self.assertLessEqual(first_start["start_timestamp"], after + 2)

        output = Output(done.stdout)
        self.assertIn("sbuf = 4000/0 [B] (real/req), rbuf = 5000/0 [B] (real/req)",
                      output.finals[(0, "S")])
        self.assertIn("sbuf = 2000/0 [B] (real/req), rbuf = 3000/4096 [B] (real/req)",
                      output.finals[(0, "D")])
        # A daemon that sends no cumulative TCP counters (as this fake, like
        # an older daemon) has them shown as unknown, after every other
        # fragment.
        self.assertTrue(output.finals[(0, "S")].endswith(
            ", calling shutdown, total retransmissions = unknown, bytes retransmitted = unknown, "
            "delivery rate = unknown, kernel min RTT = unknown"), output.finals[(0, "S")])
        [source_row] = output.rows_of("S", 0)
        self.assertEqual(source_row[-1], "n/a")


    def test_each_daemon_is_prepared_in_flow_order(self):
        # Flow 0 goes from the second daemon to the first, flow 1 the other
        # way, and so on. Every source waits for its own destination (its
        # port), and each daemon sees its calls in flow order, destination
        # before source.
        first = self.fake(add_delay=0.1)
        second = self.fake(server_uuid="00000000-fake-0000-0000-000000000002", add_delay=0.1)
        self.assertRun(["-n", "4",
                        "-F", "0,2", "-H", "s=%s,d=%s" % (control(second), control(first)),
                        "-F", "1,3", "-H", "s=%s,d=%s" % (control(first), control(second))])
        for daemon, sources, destinations in ((first, [1, 3], [0, 2]), (second, [0, 2], [1, 3])):
            added = [(name, params[1]["flow_id"]) for name, params in daemon.calls
                     if name.startswith("add_flow_")]
            self.assertEqual(added, sorted(
                [("add_flow_source", f) for f in sources] +
                [("add_flow_destination", f) for f in destinations],
                key=lambda call: (call[1], call[0] == "add_flow_source")))
        # A fake answers its destinations with ports 40001, 40002, ... in turn.
        ports = {}
        for daemon in (first, second):
            for turn, params in enumerate(daemon.called("add_flow_destination")):
                ports[params[1]["flow_id"]] = 40001 + turn
        for daemon in (first, second):
            for params in daemon.called("add_flow_source"):
                self.assertEqual(params[15]["destination_port"], ports[params[1]["flow_id"]])

    def test_daemons_are_prepared_at_the_same_time(self):
        # Two flows on each daemon, each destination taking 1 s: one daemon
        # after the other that is 4 s, side by side 2 s.
        first = self.fake(add_delay=1.0)
        second = self.fake(server_uuid="00000000-fake-0000-0000-000000000002", add_delay=1.0)
        started = time.monotonic()
        self.assertRun(["-n", "4", "-F", "0,2", "-H", "b=" + control(first),
                        "-F", "1,3", "-H", "b=" + control(second)])
        self.assertLess(time.monotonic() - started, 3.0)


class VersionTest(FakeDaemonTestCase):
    def test_other_version_is_warned_about_and_the_run_goes_on(self):
        daemon = self.fake(version="0.7.1")
        done = self.assertRun(["-H", "b=" + control(daemon)])
        self.assertEqual(done.stderr,
                         "tarnstock: warning: node %s uses version 0.7.1\n"
                         "tarnstock: warning: our version is 0.8.2\n\nContinuing in 5 seconds\n"
                         % daemon.url())
        self.assertIn("start_flows", daemon.methods())
        self.assertEqual(len(Output(done.stdout).finals), 2)

    def test_sigint_during_the_pause_stops_before_the_status_check(self):
        daemon = self.fake(version="0.7.1")
        with Controller(["-H", "b=" + control(daemon)]) as controller:
            self.assertTrue(controller.wait_for_errors("Continuing in 5 seconds\n"))
            controller.interrupt()
            self.assertEqual(controller.wait(), 0, controller.errors())
            self.assertTrue(controller.errors().endswith("Continuing in 5 seconds\n"
                                                         + SIGINT_WARNING))
            output = Output(controller.output())
        # Nothing after the version check but the last collection.
        self.assertEqual(daemon.methods(), ["get_uuid", "get_version", "get_reports"])
        self.assertIsNone(output.header)  # no flow was prepared
        self.assertEqual(output.finals, {(0, "S"): NO_FINAL, (0, "D"): NO_FINAL})


class HostileTextTest(FakeDaemonTestCase):
    """Texts a daemon sends are printed escaped: a line break in them cannot
    forge a report line or an error."""

    def test_system_texts_cannot_forge_report_lines(self):
        daemon = self.fake(os_name="Linux\n# ID   1 S: forged final",
                           os_release="6.1\nS    0 999999.000000\t# forged row")
        done = self.assertRun(["-H", "b=" + control(daemon)])
        output = Output(done.stdout)
        self.assertEqual(sorted(output.finals), [(0, "D"), (0, "S")], done.stdout)
        escaped = ("(Linux\\n# ID   1 S: forged final 6.1\\nS    0 999999.000000\\t# forged "
                   "row), ")
        for key in ((0, "S"), (0, "D")):
            self.assertIn(escaped, output.finals[key])
        forged = [line for line in output.lines if "forged" in line]
        self.assertEqual(len(forged), 2, done.stdout)
        self.assertTrue(all(line.startswith("# ID   0 ") for line in forged), forged)
        self.assertNotIn(["999999.000000"], [row[:1] for row in output.rows_of("S", 0)])

    def test_fault_text_is_one_escaped_line(self):
        daemon = self.fake(add_fault="refused\ntarnstock: error: forged\t(0)")
        done = run(["-H", "b=" + control(daemon)])
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr,
                         "tarnstock: error: XML-RPC Fault: RPC failed at server.  "
                         "refused\\ntarnstock: error: forged\\t(0) (-500)\n")


class BadReplyTest(FakeDaemonTestCase):
    def test_bad_integer_in_a_reply_is_a_fault_not_a_crash(self):
        # Fatal before the flows run (get_version, and the get_reports that
        # clears what an earlier run left), an error while they are polled
        # (the next get_reports brings the reports).
        cases = [("get_version", [], 1, "tarnstock: error: XML-RPC Fault: %s\n"),
                 ("get_reports", [], 1, "tarnstock: error: XML-RPC Fault: %s\n"),
                 ("get_reports", [NO_REPORTS_REPLY], 0, "tarnstock: error: XML-RPC fault: %s\n")]
        for method, before, status, error in cases:
            daemon = self.fake(raw_replies={method: before + [BAD_INTEGER_REPLY]})
            done = run(["-H", "b=" + control(daemon)])
            self.assertEqual(done.returncode, status, (method, done.stderr))
            self.assertEqual(done.stderr, error % (BAD_INTEGER_ERROR % daemon.url()), method)
            self.assertIn(method, daemon.methods())
            finals = Output(done.stdout).finals
            self.assertEqual(len(finals), 2 if status == 0 else 0, method)
            self.assertNotIn(NO_FINAL, finals.values(), method)


class ByteCounterTest(FakeDaemonTestCase):
    def test_counters_above_32_bits(self):
        # 5,000,000,000 bytes (high half 1) in the 10 s of each fake report.
        daemon = self.fake(bytes_moved=5_000_000_000)
        cases = [([], "4000.000000", "Mbit/s"), (["-m"], "476.837158", "MiB/s")]
        for args, through, unit in cases:
            daemon.endpoints.clear()
            output = Output(self.assertRun(args + ["-H", "b=" + control(daemon)]).stdout)
            self.assertIn("through = %s/0.000000 [%s] (out/in)" % (through, unit),
                          output.finals[(0, "S")], args)
            self.assertIn("through = 0.000000/%s [%s] (out/in)" % (through, unit),
                          output.finals[(0, "D")], args)
            [source_row] = output.rows_of("S", 0)
            self.assertEqual(source_row[2], through, args)


class DroppedReportsTest(FakeDaemonTestCase):
    WARNING = ("tarnstock: warning: daemon %s dropped %d interval reports during the test: "
               "its report queue was full\n")

    def test_a_daemon_that_dropped_reports_during_the_run_is_warned_about(self):
        # The source's daemon counts what each get_status gives, the
        # destination's daemon dropped 4 before the run and none during it.
        cases = [
            ("dropped during the run", [3, 10], 7),
            ("above 32 bits", [1, 5_000_000_001], 5_000_000_000),
            ("none during the run", [5, 5], None),
            ("a smaller count: another daemon under the URL", [9, 2], None),
            ("no count at the start", [None, 10], None),
            ("no count at the end", [3, None], None),
        ]
        for text, dropped, warned in cases:
            source = self.fake(dropped=dropped)
            destination = self.fake(server_uuid="00000000-fake-0000-0000-000000000002",
                                    dropped=[4])
            done = self.assertRun(["-H", "s=%s,d=%s" % (control(source), control(destination))])
            self.assertEqual(done.stderr, "" if warned is None
                             else self.WARNING % (source.url(), warned), text)
            self.assertEqual(len(Output(done.stdout).finals), 2, text)
            # Asked again after the last collection when it gave a count.
            offered = dropped[0] is not None
            self.assertEqual(source.methods().count("get_status"), 2 if offered else 1, text)
            self.assertEqual(source.methods()[-1], "get_status" if offered else "get_reports",
                             text)
            self.assertEqual(destination.methods().count("get_status"), 2, text)


class StopPhaseTest(FakeDaemonTestCase):
    def wait_for_call(self, daemon, method, timeout=30):
        deadline = time.monotonic() + timeout
        while method not in daemon.methods() and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertIn(method, daemon.methods())

    def test_a_failed_stop_of_the_source_still_stops_the_destination(self):
        daemon = self.fake(hold_reports=True, stop_faults=1)
        with Controller(["-H", "b=" + control(daemon)]) as controller:
            self.assertTrue(wait_for_poll(daemon))
            controller.interrupt()
            self.assertEqual(controller.wait(), 0, controller.errors())
            output = Output(controller.output())
        self.assertEqual(daemon.called("stop_flow"), [({"flow_id": 0},), ({"flow_id": 0},)])
        self.assertEqual(output.finals, {(0, "S"): NO_FINAL, (0, "D"): NO_FINAL})

    def test_an_endpoint_whose_add_call_was_abandoned_is_stopped(self):
        daemon = self.fake(add_delay=2.0)
        with Controller(["-H", "b=" + control(daemon)]) as controller:
            self.wait_for_call(daemon, "add_flow_destination")
            controller.interrupt()
            self.assertEqual(controller.wait(), 0, controller.errors())
        # The daemon finished making the destination after the controller
        # gave up waiting; the stop phase reaches it by its flow id.
        self.assertEqual(daemon.called("stop_flow"), [({"flow_id": 0},)])
        self.assertNotIn("add_flow_source", daemon.methods())


def wait_for_call(daemon, method, timeout=30):
    deadline = time.monotonic() + timeout
    while method not in daemon.methods() and time.monotonic() < deadline:
        time.sleep(0.02)
    return method in daemon.methods()


def wait_for_poll(daemon, timeout=30):
    """Waits for the first get_reports after start_flows."""
    def polled():
        methods = daemon.methods()
        return "start_flows" in methods and "get_reports" in methods[methods.index("start_flows"):]
    deadline = time.monotonic() + timeout
    while not polled() and time.monotonic() < deadline:
        time.sleep(0.02)
    return polled()


def cpu_seconds(pid):
    """User plus system time the process has used, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class PollingTest(FakeDaemonTestCase):
    def test_a_huge_reporting_interval_sleeps_instead_of_spinning(self):
        daemon = self.fake(hold_reports=True)
        with Controller(["-i", "1e13", "-H", "b=" + control(daemon)]) as controller:
            deadline = time.monotonic() + 30
            while "start_flows" not in daemon.methods() and time.monotonic() < deadline:
                time.sleep(0.02)
            time.sleep(0.2)
            before = cpu_seconds(controller.process.pid)
            time.sleep(1.0)
            used = cpu_seconds(controller.process.pid) - before
            controller.interrupt()
            self.assertEqual(controller.wait(), 0, controller.errors())
        self.assertLess(used, 0.5)  # a spinning loop would use the whole second

    def test_a_daemon_that_always_holds_more_cannot_keep_the_controller(self):
        # Each pass asks one daemon at most (250 + 16 * held + 2 * flows) / 50
        # + 2 times, held being the 2 * flows endpoints, at most the 512 a
        # daemon holds; clearing what an earlier run left asks as often as a
        # pass of the largest test (2048 flows) may.
        most_per_pass = (250 + 16 * 2 + 2) // 50 + 2
        most_to_clear = (250 + 16 * 512 + 2 * 2048) // 50 + 2
        daemon = self.fake(always_more=True)
        done = self.assertRun(["-H", "b=" + control(daemon)])
        self.assertEqual(done.stderr, "")  # it held no report before the start
        self.assertEqual(len(Output(done.stdout).finals), 2)
        # The clearing, the pass that brings both final reports, then the
        # last collection.
        self.assertEqual(len(daemon.called("get_reports")), most_to_clear + 2 * most_per_pass)

        daemon = self.fake(always_more=True, hold_reports=True)
        with Controller(["-H", "b=" + control(daemon)]) as controller:
            self.assertTrue(wait_for_poll(daemon))
            controller.interrupt()
            self.assertEqual(controller.wait(10), 0, controller.errors())
            self.assertEqual(controller.errors(), SIGINT_WARNING)
            output = Output(controller.output())
        self.assertEqual(output.finals, {(0, "S"): NO_FINAL, (0, "D"): NO_FINAL})


    def test_a_slow_daemon_does_not_hold_back_the_rows_of_another(self):
        # Flow 0 runs on a real daemon and reports every 0.25 s; flow 1's
        # daemon takes a second over every get_reports. Polled one daemon
        # after the other, flow 0's rows would come in bursts a second and
        # more apart.
        slow = self.fake(reports_delay=1.0)
        daemon = Daemon()
        self.addCleanup(daemon.stop)
        where = "b=" + control(daemon)
        args = ["-n", "2", "-T", "s=3", "-i", "0.25", "-F", "0", "-H", where,
                "-F", "1", "-H", "b=" + control(slow)]
        process = subprocess.Popen([TARNSTOCK] + args, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        self.addCleanup(process.kill)
        arrivals = []

        def read():
            for line in process.stdout:
                row = ROW.match(line.rstrip("\n"))
                if row and row["endpoint"] == "S" and row["flow"] == "0":
                    arrivals.append(time.monotonic())

        reader = threading.Thread(target=read)
        reader.start()
        reader.join(60)
        self.assertEqual(process.wait(10), 0, process.stderr.read())
        self.assertGreaterEqual(len(arrivals), 10)
        gaps = [later - earlier for earlier, later in zip(arrivals, arrivals[1:])]
        self.assertLess(max(gaps), 0.75, gaps)


class UnreachableTest(FakeDaemonTestCase):
    def test_refused_daemon_ends_the_run(self):
        port = free_port()
        done = run(["-H", "b=127.0.0.1/127.0.0.1:%d" % port])
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stdout, "")
        self.assertRegex(done.stderr, r"^tarnstock: error: XML-RPC Fault: .*Couldn't connect "
                                      r"to server \(-?\d+\)\n$")

    def test_sigint_ends_a_call_that_gets_no_answer(self):
        # A listener that never accepts: the connection is made by the kernel,
        # the call waits for an answer that never comes.
        with socket.socket() as silent:
            silent.bind(("127.0.0.1", 0))
            silent.listen(8)
            port = silent.getsockname()[1]
            with Controller(["-H", "b=127.0.0.1/127.0.0.1:%d" % port]) as controller:
                self.assertEqual(controller.wait(1.0), None)  # still waiting
                controller.interrupt()
                self.assertEqual(controller.wait(), 0, controller.errors())
                self.assertEqual(controller.errors(), SIGINT_WARNING)
                output = Output(controller.output())
        self.assertEqual(output.finals, {(0, "S"): NO_FINAL, (0, "D"): NO_FINAL})

    def test_sigint_with_a_hung_daemon_still_ends_with_the_final_report(self):
        daemon = self.fake()
        daemon.hang_reports.set()  # holds every call from the first poll on
        with Controller(["-H", "b=" + control(daemon)]) as controller:
            self.assertTrue(wait_for_poll(daemon))
            controller.interrupt()
            interrupted = time.monotonic()
            self.assertEqual(controller.wait(), 0, controller.errors())
            took = time.monotonic() - interrupted
            self.assertEqual(controller.errors(), SIGINT_WARNING)
            output = Output(controller.output())
        self.assertEqual(output.finals, {(0, "S"): NO_FINAL, (0, "D"): NO_FINAL})
        # The get_reports in progress is given up after 0.25 s, then one
        # stop_flow runs into its 3 s limit; the other endpoint and the last
        # collection skip the hung daemon.
        self.assertGreater(took, 3.0)
        self.assertLess(took, 5.5)

    def test_second_sigint_exits_at_once(self):
        daemon = self.fake()
        daemon.hang_reports.set()
        with Controller(["-H", "b=" + control(daemon)]) as controller:
            self.assertTrue(wait_for_poll(daemon))
            # The first SIGINT asks for a stop, whose stop_flow waits up to 3 s
            # for the hung daemon; the second ends the controller at once.
            controller.interrupt()
            self.assertTrue(controller.wait_for_errors(SIGINT_WARNING))
            self.assertEqual(controller.wait(1.0), None)
            controller.interrupt()
            self.assertEqual(controller.wait(), 1)
            self.assertNotIn("# ID   0 S", controller.output())


if __name__ == "__main__":
    unittest.main()
