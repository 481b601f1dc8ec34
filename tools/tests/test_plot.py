"""tarnstock-plot on the JSON Lines of a real short run on loopback.

One run of two flows (flow 1 with response blocks, so that it has an
application RTT) feeds every test: the figures exist as PNG and SVG files
of the expected size, and the summary agrees with the run's final reports.
"""

import json
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "controller", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "daemon", "tests"))

from controller_process import hosts, run  # noqa: E402  (after the path is set)
from daemon_process import Daemon  # noqa: E402

TOOL = os.path.join(HERE, "..", "tarnstock-plot")
METRICS = ("throughput", "rtt", "cwnd", "retransmissions")
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
FIGURE_PIXELS = (1000, 600)   # 10 x 6 inches at 100 dpi
FIGURE_POINTS = (720, 432)    # the same in the SVG's points


def plot(*args):
    return subprocess.run([TOOL] + list(args), capture_output=True, text=True, timeout=120,
                          stdin=subprocess.DEVNULL)


def png_size(path):
    """(width, height) from a PNG's IHDR chunk; fails unless the signature
    and the chunk are there."""
    with open(path, "rb") as image:
        head = image.read(24)
    assert head[:8] == PNG_SIGNATURE, head[:8]
    assert head[12:16] == b"IHDR", head[12:16]
    return struct.unpack(">II", head[16:24])


class PlotTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.run_path = os.path.join(cls.folder.name, "short.jsonl")
        with Daemon() as daemon:
            done = run(["-n", "2", "-T", "s=1", "-i", "0.1", "--json=" + cls.run_path]
                       + hosts(daemon, daemon) + ["-F", "1", "-A", "s"])
        if done.returncode != 0:
            raise AssertionError("the run failed: " + done.stderr)
        with open(cls.run_path) as stream:
            cls.lines = [json.loads(line) for line in stream]

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def test_figures_are_png_and_svg_of_the_expected_size(self):
        with tempfile.TemporaryDirectory() as out:
            done = plot(self.run_path, "-o", out)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(done.stderr, "")
            expected = sorted("short-%s.%s" % (m, s) for m in METRICS for s in ("png", "svg"))
            self.assertEqual(sorted(os.listdir(out)), expected)
            self.assertEqual(sorted(os.path.basename(p) for p in done.stdout.split()), expected)
            for metric in METRICS:
                with self.subTest(metric=metric):
                    self.assertEqual(png_size(os.path.join(out, "short-%s.png" % metric)),
                                     FIGURE_PIXELS)
                    root = ElementTree.parse(os.path.join(out, "short-%s.svg" % metric)).getroot()
                    self.assertEqual(root.tag, "{http://www.w3.org/2000/svg}svg")
                    self.assertEqual((root.get("width"), root.get("height")),
                                     tuple("%dpt" % p for p in FIGURE_POINTS))
                    # The legend names every flow and endpoint that has values.
                    texts = {t.text for t in root.iter("{http://www.w3.org/2000/svg}text")}
                    self.assertLessEqual({"flow 0 source", "flow 0 destination"}, texts)
            rtt = ElementTree.parse(os.path.join(out, "short-rtt.svg")).getroot()
            texts = [t.text for t in rtt.iter("{http://www.w3.org/2000/svg}text")]
            # Flow 1's response blocks give it an application RTT: it is named
            # in both panels' legends, flow 0 only in the kernel's.
            self.assertEqual(texts.count("flow 1 source"), 2, texts)
            self.assertEqual(texts.count("flow 0 source"), 1, texts)

    def test_summary_agrees_with_the_final_reports(self):
        done = plot(self.run_path, "--summary")
        self.assertEqual(done.returncode, 0, done.stderr)
        rows = {}
        for line in done.stdout.splitlines()[2:-1]:
            cells = line.split()
            rows[(int(cells[0]), cells[1])] = cells[2:]
        finals = {(f["flow"], f["endpoint"]): f for f in self.lines if f["kind"] == "final"}
        self.assertEqual(sorted(rows), sorted(finals))
        for key, final in finals.items():
            with self.subTest(key=key):
                direction = "out" if key[1] == "source" else "in"
                reported = final["throughput_%s_bit_per_s" % direction] / 1e6
                mean = float(rows[key][0])
                # All bytes over all the intervals' time is the final
                # report's rate: the intervals cover its span exactly and
                # count its bytes (no write or read delay here). What is
                # left is the 3 decimals printed and the microseconds by
                # which a report's end differs from its last interval's.
                self.assertAlmostEqual(mean, reported, delta=0.001 * reported + 0.001)
                percentiles = [float(v) for v in rows[key][1:4]]
                self.assertEqual(percentiles, sorted(percentiles))  # p50 <= p95 <= p99
        self.assertNotEqual(rows[(1, "source")][4], "-")  # application RTT of flow 1
        self.assertEqual(rows[(0, "source")][4], "-")     # none for the bulk flow

    def test_bad_run_files_get_a_clear_message(self):
        with open(self.run_path, "rb") as stream:
            good = stream.read()
        cases = [
            ("missing.jsonl", None, 1, "cannot read"),
            ("garbage.jsonl", b"{\"kind\":\"run\"}\nnot json\n", 1, "garbage.jsonl:2: not a JSON line"),
            ("array.jsonl", b"[1, 2]\n", 1, "array.jsonl:1: not a JSON object"),
            ("empty.jsonl", b"", 1, "no interval or final reports"),
            ("cut.jsonl", good + b"{\"kind\":\"inter", 0, "last line is incomplete"),
        ]
        with tempfile.TemporaryDirectory() as folder:
            for name, data, status, message in cases:
                with self.subTest(name=name):
                    path = os.path.join(folder, name)
                    if data is not None:
                        with open(path, "wb") as stream:
                            stream.write(data)
                    done = plot(path, "--summary")
                    self.assertEqual(done.returncode, status, done.stderr)
                    self.assertIn(message, done.stderr)
                    self.assertTrue(done.stderr.startswith("tarnstock-plot: "), done.stderr)


if __name__ == "__main__":
    unittest.main()
