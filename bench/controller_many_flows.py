#!/usr/bin/env python3
"""Benchmark: one controller running many flows on several local daemons.

Starts enough daemons on free loopback ports to hold the flows (each daemon
holds at most 512 endpoints, so 256 flows with both endpoints on it), runs
tarnstock over them and prints how long the run took, how many interval
rows and final lines it printed and the total throughput of the sources.

    bench/controller_many_flows.py [FLOWS] [SECONDS] [INTERVAL] [OPTION]...

The programs are taken from TARNSTOCK and TARNSTOCKD, by default from
build/. Traffic stays on loopback.
"""

import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "daemon", "tests"))
from daemon_process import Daemon  # noqa: E402

TARNSTOCK = os.environ.get("TARNSTOCK", os.path.join(HERE, "..", "build", "controller",
                                                     "tarnstock"))
FLOWS_PER_DAEMON = 256


def main():
    flows = int(sys.argv[1]) if len(sys.argv) > 1 else 2048
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 2.0
    interval = float(sys.argv[3]) if len(sys.argv) > 3 else 0.05
    extra = sys.argv[4:]  # further controller options, e.g. -R s=10kB
    daemons = [Daemon() for _ in range((flows + FLOWS_PER_DAEMON - 1) // FLOWS_PER_DAEMON)]
    try:
        args = ["-n", str(flows), "-T", "s=%g" % seconds, "-i", "%g" % interval] + extra
        for index, daemon in enumerate(daemons):
            first = index * FLOWS_PER_DAEMON
            ids = range(first, min(first + FLOWS_PER_DAEMON, flows))
            where = "127.0.0.1/127.0.0.1:%d" % daemon.port
            args += ["-F", ",".join(map(str, ids)), "-H", "s=%s,d=%s" % (where, where)]
        started = time.monotonic()
        process = subprocess.Popen([TARNSTOCK] + args, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        lines = []
        header_at = None
        for line in process.stdout:
            if header_at is None and line.startswith("# Date:"):
                header_at = time.monotonic()
            lines.append(line.rstrip("\n"))
        errors = process.stderr.read()
        process.wait()
        elapsed = time.monotonic() - started
        rows = [l for l in lines if re.match(r"[SD]\s*\d+\s", l)]
        finals = [l for l in lines if re.match(r"# ID +\d+ [SD]: ", l)]
        out = [float(m.group(1)) for m in (re.search(r"through = ([\d.]+)/", l)
                                            for l in finals if " S: " in l) if m]
        missing = sum("no final report" in l for l in finals)
        print("flows %d on %d daemons, %.1f s each, interval %.2f s" % (
            flows, len(daemons), seconds, interval))
        print("exit status %d, run took %.2f s: %.2f s to prepare, %.2f s from the start "
              "of the flows to the end" % (process.returncode, elapsed, header_at - started,
                                           started + elapsed - header_at))
        print("interval rows %d (%.0f per second of test), final lines %d, missing finals %d" % (
            len(rows), len(rows) / seconds, len(finals), missing))
        print("sources' total throughput %.1f Mbit/s" % sum(out))
        if errors:
            print("standard error (first lines):\n" + "\n".join(errors.splitlines()[:5]))
    finally:
        for daemon in daemons:
            daemon.__exit__(None, None, None)


if __name__ == "__main__":
    main()
