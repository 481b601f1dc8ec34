"""The JSON Lines stream of --json, read back with Python's json module.

Real tarnstockd processes on loopback show the stream of a real run (its
counts, times and sums agree with the table) and of an interrupted one;
stand-in daemons (fake_daemon.py) send texts that need escaping and the
values a real daemon cannot easily send.
"""

import json
import math
import os
import re
import tempfile
import unittest

from controller_process import Controller, Output, control, hosts, run
from daemon_process import start_checked_daemon, wait_until
from fake_daemon import FakeDaemon

TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$")
TABLE_THROUGHPUT = re.compile(r"through = (\d+\.\d{6})/(\d+\.\d{6}) \[Mbit/s\]")
SIGINT_WARNING = ("tarnstock: warning: caught SIGINT, trying to gracefully close flows. "
                  "Press CTRL+C again to force termination \n\n")


def strict_loads(raw):
    """raw (bytes) as JSON; NaN and Infinity, which Python would take, are
    refused as any other reader would."""
    def refuse(token):
        raise ValueError("not JSON: " + token)
    return json.loads(raw.decode("utf-8"), parse_constant=refuse)


def parse_stream(testcase, data):
    """Every line of data (bytes), parsed; each must end with a line break
    and hold one JSON object."""
    testcase.assertTrue(data == b"" or data.endswith(b"\n"), data[-200:])
    lines = [strict_loads(raw) for raw in data.splitlines()]
    for line in lines:
        testcase.assertIsInstance(line, dict)
    return lines


def read_stream(testcase, path):
    with open(path, "rb") as stream:
        return parse_stream(testcase, stream.read())


def of_kind(lines, kind, endpoint=None, flow=None):
    return [line for line in lines if line["kind"] == kind
            and (endpoint is None or line["endpoint"] == endpoint)
            and (flow is None or line["flow"] == flow)]


class JsonTestCase(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = folder.name
        self.path = os.path.join(self.folder, "run.jsonl")

    def assertStreamShape(self, lines, flows, interrupted=False):
        """A run line first, an end line last, in between the interval lines
        and then two final lines per flow, source first."""
        self.assertEqual(lines[0]["kind"], "run")
        self.assertEqual(lines[-1]["kind"], "end")
        self.assertEqual(lines[-1]["interrupted"], interrupted)
        kinds = [line["kind"] for line in lines[1:-1]]
        finals = kinds.index("final")
        self.assertEqual(set(kinds[:finals]) | {"interval"}, {"interval"})
        self.assertEqual([(line["flow"], line["endpoint"]) for line in lines[1 + finals:-1]],
                         [(flow, endpoint) for flow in range(flows)
                          for endpoint in ("source", "destination")])

    def assertTimesIncrease(self, intervals):
        """ISO 8601 UTC with microseconds; each interval begins where the one
        before ended, or later: a daemon that fell behind drops a report
        shorter than a fifth of the interval, and the next one begins at the
        dropped one's end."""
        self.assertTrue(intervals)
        for line in intervals:
            self.assertRegex(line["begin"], TIME)
            self.assertRegex(line["end"], TIME)
            self.assertLess(line["begin"], line["end"])
        for earlier, later in zip(intervals, intervals[1:]):
            self.assertLessEqual(earlier["end"], later["begin"])
            self.assertLessEqual(earlier["end_offset_s"], later["begin_offset_s"] + 1e-9)


class RealRunTest(JsonTestCase):
    def test_bulk_run_agrees_with_the_table(self):
        daemon = start_checked_daemon(self)
        seconds, interval = 1.0, 0.1
        done = run(["-n", "2", "-T", "s=%g" % seconds, "-i", "%g" % interval,
                    "--json=" + self.path] + hosts(daemon, daemon))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, "")
        table = Output(done.stdout)
        lines = read_stream(self, self.path)
        self.assertStreamShape(lines, 2)

        head = lines[0]
        self.assertEqual(head["version"], "0.8.2")
        self.assertEqual(head["controlling_host"], os.uname().nodename)
        self.assertRegex(head["start"], TIME)
        self.assertEqual((head["num_flows"], head["reporting_interval_s"]), (2, interval))
        [known] = head["daemons"]
        self.assertEqual(known["os_name"], "Linux")
        self.assertEqual(known["version"], "0.8.2")
        self.assertEqual(known["url"], "http://127.0.0.1:%d/RPC2" % daemon.port)
        for flow, settings in enumerate(head["flows"]):
            self.assertEqual(settings["flow"], flow)
            for endpoint in ("source", "destination"):
                self.assertEqual(settings[endpoint]["daemon_uuid"], known["uuid"])
                self.assertGreater(settings[endpoint]["real_read_buffer_bytes"], 0)
            self.assertEqual(settings["source"]["write_duration_s"], seconds)

        expected_rows = math.ceil(seconds / interval)
        for flow in range(2):
            for endpoint, letter in (("source", "S"), ("destination", "D")):
                intervals = of_kind(lines, "interval", endpoint, flow)
                self.assertLessEqual(abs(len(intervals) - expected_rows), 1, len(intervals))
                self.assertTimesIncrease(intervals)
                # One line for each row of the table, with the table's offsets.
                rows = table.rows_of(letter, flow)
                self.assertEqual(len(rows), len(intervals))
                for row, line in zip(rows, intervals):
                    self.assertAlmostEqual(float(row[0]), line["begin_offset_s"], delta=0.0006)
                    self.assertAlmostEqual(float(row[1]), line["end_offset_s"], delta=0.0006)
                [final] = of_kind(lines, "final", endpoint, flow)
                self.assertTrue(final["received"])
                # The final report counts what the intervals counted.
                for key in ("bytes_written", "bytes_read", "request_blocks_written",
                            "request_blocks_read"):
                    self.assertEqual(final[key], sum(line[key] for line in intervals), key)
                # Its rates are those of the table's final line.
                shown = TABLE_THROUGHPUT.search(table.finals[(flow, letter)])
                self.assertAlmostEqual(final["throughput_out_bit_per_s"] / 1e6,
                                       float(shown[1]), delta=1e-6)
                self.assertAlmostEqual(final["throughput_in_bit_per_s"] / 1e6,
                                       float(shown[2]), delta=1e-6)
                # A bulk flow has no responses: no RTT, and null says so.
                for line in intervals + [final]:
                    for key in ("rtt_min_ms", "rtt_avg_ms", "rtt_max_ms"):
                        self.assertIsNone(line[key], key)
                    self.assertIsInstance(line["kernel_min_rtt_us"], int)  # a Linux daemon
            source = of_kind(lines, "final", "source", flow)[0]
            self.assertGreater(source["bytes_written"], 0)

    def test_standard_output_carries_json_alone(self):
        daemon = start_checked_daemon(self)
        done = run(["-T", "s=0.5", "-i", "0.1", "--json=-", "--log-file=run.log"]
                   + hosts(daemon, daemon), cwd=self.folder)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, "")
        lines = parse_stream(self, done.stdout.encode())
        self.assertStreamShape(lines, 1)
        self.assertTrue(of_kind(lines, "interval", "source"))
        # The log file still gets the table.
        with open(os.path.join(self.folder, "run.log")) as log:
            logged = Output(log.read())
        self.assertIsNotNone(logged.header)
        self.assertEqual(len(logged.rows_of("S", 0)), len(of_kind(lines, "interval", "source")))
        self.assertEqual(sorted(logged.finals), [(0, "D"), (0, "S")])


class InterruptTest(JsonTestCase):
    def start(self, *more_hosts):
        """A controller on a 60 s flow 0 between real daemons (and flows on
        more_hosts after it), once its stream holds some interval lines."""
        daemon = start_checked_daemon(self)
        flows = 1 + len(more_hosts)
        args = ["-n", str(flows), "-T", "s=60", "-i", "0.05", "--json=" + self.path,
                "-F", "0"] + hosts(daemon, daemon)
        for flow, place in enumerate(more_hosts, 1):
            args += ["-F", str(flow), "-H", "b=" + place]
        controller = Controller(args)
        self.addCleanup(controller.close)

        def lines_written():
            try:
                with open(self.path, "rb") as stream:
                    return stream.read().count(b"\n")
            except FileNotFoundError:  # not yet opened
                return 0
        self.assertTrue(wait_until(lambda: lines_written() >= 6, 30), controller.errors())
        return controller

    def test_first_sigint_ends_the_stream_with_finals_and_end(self):
        controller = self.start()
        controller.interrupt()
        self.assertEqual(controller.wait(), 0, controller.errors())
        self.assertEqual(controller.errors(), SIGINT_WARNING)
        lines = read_stream(self, self.path)
        self.assertStreamShape(lines, 1, interrupted=True)
        for final in of_kind(lines, "final"):
            self.assertTrue(final["received"])  # both endpoints were stopped
            self.assertLess(final["end_offset_s"], 60)

    def test_second_sigint_leaves_whole_lines(self):
        # A second flow on a stand-in daemon whose get_reports takes 3 s
        # holds the stop phase long enough for the second SIGINT to land in
        # it, while flow 0's rows go on meanwhile.
        slow = FakeDaemon(hold_reports=True, reports_delay=3.0)
        self.addCleanup(slow.close)
        controller = self.start(control(slow))
        controller.interrupt()
        self.assertTrue(controller.wait_for_errors("caught SIGINT"))
        controller.interrupt()
        self.assertEqual(controller.wait(), 1, controller.errors())
        lines = read_stream(self, self.path)
        self.assertEqual(lines[0]["kind"], "run")
        self.assertTrue(of_kind(lines, "interval", flow=0))
        self.assertEqual(of_kind(lines, "end"), [])  # ended at once


class FakeDaemonTest(JsonTestCase):
    def fake(self, **settings):
        daemon = FakeDaemon(**settings)
        self.addCleanup(daemon.close)
        return daemon

    def test_texts_that_need_escaping(self):
        # What the XML layer lets through: quotes, backslashes, line breaks
        # (a carriage return XML reads as one), tabs, C1 controls; a host name with quotes and backslashes; and a
        # daemon whose reply is in ISO-8859-1.
        os_name = 'Li"nux\\ \t\n\u0085\u009b<&>'
        daemon = self.fake(os_name=os_name, bytes_moved=2 ** 40 + 3)
        latin1 = self.fake(server_uuid="00000000-fake-0000-0000-000000000002", raw_replies={
            "get_version": [version_reply(b"r\xe9\xff", b"ISO-8859-1")]})
        host = 'we"ird\\host'
        done = run(["-H", "s=%s,d=%s" % (control(daemon, host), control(latin1)),
                    "--json=" + self.path])
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = read_stream(self, self.path)
        self.assertStreamShape(lines, 1)
        systems = {d["uuid"]: d for d in lines[0]["daemons"]}
        self.assertEqual(systems[daemon.server_uuid]["os_name"], os_name)
        self.assertEqual(systems[daemon.server_uuid]["os_release"], "6.1.0-fake")
        self.assertEqual(systems[latin1.server_uuid]["os_name"], "r\u00e9\u00ff")
        self.assertEqual(lines[0]["flows"][0]["source"]["data_address"], host)
        # 64-bit counts come through exact; counters no daemon sent are null.
        for line in of_kind(lines, "interval", "source") + of_kind(lines, "final", "source"):
            self.assertEqual(line["bytes_written"], 2 ** 40 + 3)
            for key in ("total_retrans", "bytes_retrans", "delivery_rate_bytes_per_s",
                        "kernel_min_rtt_us"):
                self.assertIsNone(line[key])
        # The table escapes the same texts.
        self.assertIn('(Li"nux\\\\ \\t\\n\\xc2\\x85\\xc2\\x9b<&> 6.1.0-fake)',
                      Output(done.stdout).finals[(0, "S")])

    def test_texts_the_xml_layer_refuses_end_the_run_with_whole_lines(self):
        cases = [(b"a\x01b", None, "not well-formed (invalid token)"),
                 (b"a&#1;b", None, "reference to invalid character number"),
                 (b"a\xffb", None, "not well-formed (invalid token)")]
        for os_name, encoding, error in cases:
            with self.subTest(os_name=os_name):
                daemon = self.fake(raw_replies={"get_version": [version_reply(os_name, encoding)]})
                done = run(["-H", "b=" + control(daemon), "--json=" + self.path])
                self.assertEqual(done.returncode, 1)
                self.assertIn(error, done.stderr)
                read_stream(self, self.path)  # nothing, or whole lines only

    def test_write_failure_is_reported_once_and_the_run_goes_on(self):
        daemon = self.fake()
        done = run(["-H", "b=" + control(daemon), "--json=/dev/full"])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, "tarnstock: error: could not write JSON output to "
                                      "'/dev/full': No space left on device\n")
        self.assertEqual(sorted(Output(done.stdout).finals), [(0, "D"), (0, "S")])

    def test_unopenable_file_ends_the_program_before_any_call(self):
        daemon = self.fake()
        path = os.path.join(self.folder, "missing", "run.jsonl")
        done = run(["-H", "b=" + control(daemon), "--json=" + path])
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr, "tarnstock: error: could not open JSON output file "
                                      "'%s': No such file or directory\n" % path)
        self.assertEqual(daemon.calls, [])


def version_reply(os_name, encoding):
    """A get_version reply document with os_name (bytes) as it stands, in a
    document that declares encoding (bytes) when given."""
    declared = b" encoding='%s'" % encoding if encoding else b""
    return (b"<?xml version='1.0'%s?>\n<methodResponse><params><param><value><struct>"
            b"<member><name>version</name><value><string>0.8.2</string></value></member>"
            b"<member><name>api_version</name><value><int>3</int></value></member>"
            b"<member><name>os_name</name><value><string>%s</string></value></member>"
            b"<member><name>os_release</name><value><string>r</string></value></member>"
            b"</struct></value></param></params></methodResponse>\n" % (declared, os_name))


if __name__ == "__main__":
    unittest.main()
