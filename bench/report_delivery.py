#!/usr/bin/env python3
"""Benchmark: how completely and how promptly the controller prints the
interval rows of many flows over several daemons.

Each case runs one tarnstock over FLOWS flows on DAEMONS fresh daemons,
all flows for SECONDS at the reporting interval INTERVAL, and prints one
line per run. The case is named FLOWS/DAEMONS SECONDSs@INTERVAL, with an x
when the flows go across daemons. The columns:

  rows       interval rows printed / expected. An endpoint is expected to
             print ceil(SECONDS / INTERVAL) rows: what the endpoint of a lone
             flow on an idle daemon prints (60 for 3 s at 0.05 s, and 4 for
             3.5 s at 1 s: three whole intervals and a last half one), so
             the whole case expects 2 x FLOWS times that.
  worst      the smallest share of its expected rows that any endpoint got.
  cpu        the controller's user + system CPU seconds (os.wait4).
  dmn cpu    the daemons' user + system CPU seconds, all daemons together
             (from /proc before they stop). Most of it is the bulk transfer
             itself; it shows how much of the machine the daemons took.
  prep       seconds from the controller's start to its "# Date:" header
             line, which it prints when the flows are prepared, right before
             it starts them.
  after      seconds from header + SECONDS (the flows' end) to its exit:
             the last polls, the stop phase and the final report.
  lag        the largest delay of a row beyond its endpoint's first row:
             arrival - (first arrival + end - first end), where end is the
             row's end column (seconds since the endpoint's first report).
             It misses the delay of the first row itself, so it is a lower
             bound of the true delay.
  first      the largest delay of an endpoint's first row after the header:
             first arrival - (header + first end). It adds the time the
             flows took to start (connections) to the first row's delay; and
             as the time column counts from the first report that reached
             the controller, an endpoint whose early reports were lost shows
             that loss here too. lag + first bounds any row's delay from
             above.
  finals     final report lines printed / 2 x FLOWS.
  Mbit/s     the sources' total throughput from their final lines.
  load       the machine's one-minute load average when the run started
             (other work on the machine makes the figures noisy).

Arrival times are taken (time.monotonic) as each line comes out of the
controller's standard output; the controller flushes each write. Runs with
more than one daemon also show, per daemon, how many of its rows arrived in
each second after the header and how many later than one interval after
the flows' end.

    bench/report_delivery.py [--flows N] [--daemons M] [--seconds S]
                             [--interval I] [--repeat R] [--pairing same|across]
                             [--json] [--lab] [--perf FILE] [--timeout SECONDS]

Without --flows it runs the default cases below; --seconds and --interval
then replace each case's own. --repeat runs every case R times, the cases
interleaved (1, 2, 3, 1, 2, 3, ...), so that a burst of other load spreads
over all of them. --pairing same puts both endpoints of a flow on one daemon
(the default on loopback), across puts the source on daemon k and the
destination on daemon k + 1. --json runs every case twice in each round,
first as it is and then with the controller also writing its JSON Lines to
a file (--json=FILE, the case named with "+json"), so that the cost of the
stream shows as the difference of neighbouring rows; a note under the
table counts each such run's JSON lines. --lab runs on the namespace lab of
scripts/lab.py instead of loopback (root): one daemon per lab host, the
controller in a host of its own, flows across hosts by default. --perf runs
the controller under `perf record -g -o FILE` (the cpu column then includes
perf's own). A controller that runs longer than SECONDS + --timeout is
killed. The programs come from TARNSTOCK and TARNSTOCKD, by default from
build/. Traffic stays on loopback or inside the lab.
"""

import argparse
import math
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "daemon", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "scripts"))
from daemon_process import Daemon  # noqa: E402

TARNSTOCK = os.environ.get("TARNSTOCK", os.path.join(os.path.dirname(HERE), "build", "controller",
                                                     "tarnstock"))
MAX_ENDPOINTS = 512   # that one daemon holds

# (flows, daemons, seconds, interval): the headline case is the last.
DEFAULT_CASES = [
    (64, 1, 3.0, 0.05),
    (200, 2, 2.0, 0.05),
    (256, 1, 3.5, 1.0),
    (256, 1, 3.5, 0.05),
    (512, 2, 3.0, 0.05),
    (2048, 8, 3.0, 0.05),
]

ROW = re.compile(rb"([SD]) *(\d+) +(\d+\.\d+) +(\d+\.\d+) ")
FINAL = re.compile(rb"# ID +\d+ [SD]: ")
SOURCE_THROUGHPUT = re.compile(rb"# ID +\d+ S: .*through = ([\d.]+)/")


class Case:
    def __init__(self, flows, daemons, seconds, interval, pairing, json=False):
        self.flows, self.daemons = flows, daemons
        self.seconds, self.interval, self.pairing = seconds, interval, pairing
        self.json = json  # the controller writes JSON Lines to a file too

    def name(self):
        return "%d/%d %gs@%g%s%s" % (self.flows, self.daemons, self.seconds, self.interval,
                                     " x" if self.pairing == "across" else "",
                                     " +json" if self.json else "")

    def with_json(self):
        return Case(self.flows, self.daemons, self.seconds, self.interval, self.pairing, True)

    def per_endpoint(self):
        return math.ceil(self.seconds / self.interval - 1e-9)

    def daemon_of(self, flow, endpoint):
        """The index of the daemon that holds endpoint "S" or "D" of flow."""
        home = flow * self.daemons // self.flows
        if endpoint == "D" and self.pairing == "across":
            return (home + 1) % self.daemons
        return home

    def endpoints_held(self):
        """The number of endpoints on each daemon."""
        held = [0] * self.daemons
        for flow in range(self.flows):
            for endpoint in "SD":
                held[self.daemon_of(flow, endpoint)] += 1
        return held

    def check(self):
        """A text that says why the case cannot run, or None."""
        if self.flows < 1 or self.daemons < 1:
            return "a case needs at least one flow and one daemon"
        if self.daemons > self.flows:
            return "%d daemons for %d flows leave some daemon without flows" % (
                self.daemons, self.flows)
        if self.seconds <= 0 or self.interval <= 0:
            return "duration and interval must be positive"
        held = self.endpoints_held()
        if max(held) > MAX_ENDPOINTS:
            return "the flows put %d endpoints on one daemon, which holds at most %d" % (
                max(held), MAX_ENDPOINTS)
        return None


def controller_args(case, places, json_path=None):
    """The controller's command line; places[d] is daemon d's -H value."""
    args = ["-n", str(case.flows), "-T", "s=%g" % case.seconds, "-i", "%g" % case.interval]
    if json_path:
        args.append("--json=" + json_path)
    groups = {}
    for flow in range(case.flows):
        key = (case.daemon_of(flow, "S"), case.daemon_of(flow, "D"))
        groups.setdefault(key, []).append(flow)
    for (source, destination), flows in sorted(groups.items()):
        args += ["-F", ",".join(map(str, flows)),
                 "-H", "s=%s,d=%s" % (places[source], places[destination])]
    return args


def read_lines(stream, lines):
    """Appends (arrival time, line) for each line of stream until its end."""
    for line in iter(stream.readline, b""):
        lines.append((time.monotonic(), line))


def run_controller(command, seconds, timeout):
    """Runs command; returns (started, ended, lines, status, cpu seconds, stderr
    text), started and ended on the monotonic clock."""
    with tempfile.TemporaryFile() as errors:
        started = time.monotonic()
        # A session of its own, so that a kill reaches what it started too
        # (perf's child), which would otherwise hold the pipe open.
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=errors,
                                   stdin=subprocess.DEVNULL, start_new_session=True)
        lines = []
        reader = threading.Thread(target=read_lines, args=(process.stdout, lines))
        reader.start()
        try:
            reader.join(seconds + timeout)
        finally:
            if reader.is_alive():
                print("killing controller %d after %.0f s" % (process.pid, seconds + timeout),
                      file=sys.stderr)
                os.killpg(process.pid, signal.SIGKILL)
                reader.join()
            _, status, usage = os.wait4(process.pid, 0)
            ended = time.monotonic()
            process.returncode = os.waitstatus_to_exitcode(status)
            process.stdout.close()
        errors.seek(0)
        text = errors.read().decode("utf-8", "replace")
    return started, ended, lines, process.returncode, usage.ru_utime + usage.ru_stime, text


def process_cpu(pid):
    """User + system CPU seconds of a running process so far, or None."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            # The command name may hold blanks: split after its parenthesis.
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return None


def total_cpu(pids):
    values = [process_cpu(pid) for pid in pids]
    return None if None in values else sum(values)


def rows_per_daemon(case, rows, header):
    """For each daemon: its rows that arrived in each second after the header,
    then those that arrived more than one interval after the flows' end."""
    seconds = math.ceil(case.seconds)
    late = header + case.seconds + case.interval
    result = []
    for daemon in range(case.daemons):
        buckets = [0] * (seconds + 1)
        for (endpoint, flow), seen in rows.items():
            if case.daemon_of(flow, endpoint) == daemon:
                for arrival, _ in seen:
                    buckets[seconds if arrival > late else
                            min(max(int(arrival - header), 0), seconds - 1)] += 1
        result.append(buckets)
    return result


def measure(case, started, ended, lines, status, cpu, errors, daemon_cpu):
    """The figures of one run as a dict."""
    header = next((t for t, l in lines if l.startswith(b"# Date:")), None)
    if header is None:  # no header: measure from the first row, if any
        header = next((t for t, l in lines if ROW.match(l)), None)
    rows = {}   # (endpoint, flow) -> [(arrival, end)]
    finals = 0
    throughput = 0.0
    for arrival, line in lines:
        match = ROW.match(line)
        if match:
            rows.setdefault((match[1].decode(), int(match[2])), []).append(
                (arrival, float(match[4])))
        elif FINAL.match(line):
            finals += 1
            source = SOURCE_THROUGHPUT.match(line)
            throughput += float(source[1]) if source else 0.0
    expected = case.per_endpoint()
    counts = [len(rows.get((e, f), ())) for f in range(case.flows) for e in "SD"]
    lag = first = None
    for seen in rows.values():
        first_arrival, first_end = seen[0]
        worst = max(arrival - (first_arrival + end - first_end) for arrival, end in seen)
        lag = worst if lag is None else max(lag, worst)
        if header is not None:
            delay = first_arrival - (header + first_end)
            first = delay if first is None else max(first, delay)
    return {
        "rows": sum(counts), "expected": 2 * case.flows * expected,
        "worst": min(counts) / expected, "cpu": cpu, "daemon_cpu": daemon_cpu,
        "prep": None if header is None else header - started,
        "after": None if header is None else ended - (header + case.seconds),
        "lag": lag, "first": first, "finals": finals, "throughput": throughput,
        "status": status,
        "errors": [l for l in errors.splitlines() if l.strip()],
        "per_daemon": (rows_per_daemon(case, rows, header)
                       if case.daemons > 1 and header is not None else []),
    }


def json_counts(path):
    """(interval lines, final lines, bytes) of a JSON Lines file."""
    counts = {"interval": 0, "final": 0}
    size = 0
    with open(path, "rb") as stream:
        for line in stream:
            size += len(line)
            kind = re.match(rb'\{"kind":"(\w+)"', line)
            if kind and kind[1].decode() in counts:
                counts[kind[1].decode()] += 1
    return counts["interval"], counts["final"], size


def run_loopback(case, options, json_path):
    daemons = []
    try:
        for _ in range(case.daemons):
            daemons.append(Daemon())
        places = ["127.0.0.1/127.0.0.1:%d" % d.port for d in daemons]
        command = perf_prefix(options) + [TARNSTOCK] + controller_args(case, places, json_path)
        outcome = run_controller(command, case.seconds, options.timeout)
        return outcome + (total_cpu([d.process.pid for d in daemons]),)
    finally:
        for daemon in daemons:
            daemon.__exit__(None, None, None)


def run_lab(case, options, json_path):
    import lab  # scripts/lab.py; imported here since only --lab needs it
    hosts = case.daemons + 1   # the controller runs in a host of its own
    with lab.Lab(hosts) as the_lab:
        places = [the_lab.control(h) for h in the_lab.hosts()[:case.daemons]]
        command = the_lab.command(the_lab.hosts()[-1], perf_prefix(options) + [
            os.path.abspath(TARNSTOCK)] + controller_args(case, places, json_path))
        # ip netns exec replaces itself with the command, so wait4 sees the
        # controller's own CPU time, and the recorded daemons are theirs.
        outcome = run_controller(command, case.seconds, options.timeout)
        return outcome + (total_cpu([p["pid"] for p in the_lab.state["processes"]
                                     if p["role"] == "tarnstockd"]),)


def perf_prefix(options):
    return ["perf", "record", "-g", "-q", "-o", options.perf, "--"] if options.perf else []


def text(value, form):
    return "-" if value is None else form % value


def print_table(results):
    heads = ("case", "run", "rows/expected", "worst", "cpu s", "dmn cpu s", "prep s", "after s",
             "lag s", "first s", "finals", "Mbit/s", "exit", "load")
    table = []
    for case, run, load, r in results:
        table.append((case.name(), str(run), "%d/%d" % (r["rows"], r["expected"]),
                      "%.0f%%" % (100 * r["worst"]), "%.2f" % r["cpu"],
                      text(r["daemon_cpu"], "%.2f"),
                      text(r["prep"], "%.2f"), text(r["after"], "%.2f"),
                      text(r["lag"], "%.3f"), text(r["first"], "%.3f"),
                      "%d/%d" % (r["finals"], 2 * case.flows), "%.0f" % r["throughput"],
                      str(r["status"]),
                      "%.1f" % load))
    widths = [max(len(h), *(len(row[i]) for row in table)) for i, h in enumerate(heads)]
    for row in [heads] + table:
        print("  ".join(cell.rjust(w) if i else cell.ljust(w)
                        for i, (cell, w) in enumerate(zip(row, widths))))
    for case, run, _, r in results:
        if "json" in r:
            intervals, finals, size = r["json"]
            print("%s run %d, JSON lines: %d interval, %d final, %.1f MB" % (
                case.name(), run, intervals, finals, size / 1e6))
        if r["per_daemon"]:
            seconds = len(r["per_daemon"][0]) - 1
            print("%s run %d, rows per daemon in second 1..%d after the header | later "
                  "than the flows' end + 1 interval:" % (case.name(), run, seconds))
            for daemon, (buckets, held) in enumerate(zip(r["per_daemon"],
                                                         case.endpoints_held())):
                print("  daemon %d: %s | %d (%d endpoints, %g rows expected per second)" % (
                    daemon + 1, " ".join(map(str, buckets[:-1])), buckets[-1], held,
                    held / case.interval))
        for line in r["errors"][:3]:
            print("%s run %d, standard error: %s" % (case.name(), run, line))
        if len(r["errors"]) > 3:
            print("%s run %d, standard error: ... %d lines more" % (
                case.name(), run, len(r["errors"]) - 3))


def parse_options(argv):
    parser = argparse.ArgumentParser(
        description="Interval rows delivered by one controller over many flows and daemons.")
    parser.add_argument("--flows", type=int, help="flows of the one case to run")
    parser.add_argument("--daemons", type=int,
                        help="daemons of that case (default: as few as hold the flows)")
    parser.add_argument("--seconds", type=float, help="duration of the flows")
    parser.add_argument("-i", "--interval", type=float, help="reporting interval in seconds")
    parser.add_argument("--repeat", type=int, default=1, help="runs of each case, interleaved")
    parser.add_argument("--pairing", choices=("same", "across"),
                        help="both endpoints on one daemon, or source and destination on "
                        "neighbouring daemons (default: same; across with --lab)")
    parser.add_argument("--json", action="store_true",
                        help="run each case also with --json=FILE, interleaved")
    parser.add_argument("--lab", action="store_true", help="run on the namespace lab (root)")
    parser.add_argument("--perf", metavar="FILE", help="record the controller with perf -g")
    parser.add_argument("--timeout", type=float, default=60.0,
                        help="seconds after the flows' end at which a controller is killed")
    options = parser.parse_args(argv)
    if options.repeat < 1:
        parser.error("--repeat needs at least 1")
    if options.daemons is not None and options.flows is None:
        parser.error("--daemons needs --flows")
    return options


def main(argv):
    options = parse_options(argv)
    pairing = options.pairing or ("across" if options.lab else "same")
    if options.flows is not None:
        # Either pairing puts two endpoints per flow on the daemons.
        daemons = options.daemons or max(1, -(-options.flows // (MAX_ENDPOINTS // 2)))
        shapes = [(options.flows, daemons, 3.0, 0.05)]
    else:
        shapes = DEFAULT_CASES
    cases = [Case(f, d, s if options.seconds is None else options.seconds,
                  i if options.interval is None else options.interval, pairing)
             for f, d, s, i in shapes]
    if options.json:
        cases = [variant for case in cases for variant in (case, case.with_json())]
    for case in cases:
        problem = case.check()
        if problem:
            print("report_delivery: %s: %s" % (case.name(), problem), file=sys.stderr)
            return 2
    if not os.access(TARNSTOCK, os.X_OK):
        print("report_delivery: no controller at %s (build it, or set TARNSTOCK)" % TARNSTOCK,
              file=sys.stderr)
        return 2
    if options.lab:
        import lab
        if os.geteuid() != 0:
            print("report_delivery: skipped: the lab needs root (network namespaces)")
            return 0
    print("# %s, %s, %d run(s) of each case, expected rows per endpoint = ceil(s / i)" % (
        "namespace lab" if options.lab else "loopback", TARNSTOCK, options.repeat))
    results = []
    for run in range(1, options.repeat + 1):
        for case in cases:
            load = os.getloadavg()[0]
            folder = tempfile.TemporaryDirectory()
            json_path = os.path.join(folder.name, "run.jsonl") if case.json else None
            try:
                outcome = (run_lab if options.lab else run_loopback)(case, options, json_path)
                result = measure(case, *outcome)
                if json_path and os.path.exists(json_path):
                    result["json"] = json_counts(json_path)
            except Exception as error:  # noqa: BLE001 -- a benchmark reports and goes on
                if options.lab and isinstance(error, lab.LabUnavailable):
                    print("report_delivery: skipped: %s" % error)
                    return 0
                print("report_delivery: %s run %d failed: %s" % (case.name(), run, error),
                      file=sys.stderr)
                continue
            finally:
                folder.cleanup()
            results.append((case, run, load, result))
            print("# done: %s run %d, %d/%d rows" % (case.name(), run, result["rows"],
                                                     result["expected"]),
                  file=sys.stderr, flush=True)
    print_table(results)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
