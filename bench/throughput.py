#!/usr/bin/env python3
"""Benchmark: bulk throughput of Tarnstock against iperf3 and iperf on loopback.

Each case moves data in bulk on 127.0.0.1 with every tool in turn and
prints, from the median of --repeat runs:

  Gbit/s     the bytes of all flows in the measured span over that span
             (10**9 bit/s). Tarnstock's and iperf3's flows share one start;
             iperf's streams each start on their own, with 512 of them over
             several seconds, so their span is taken in wall-clock time,
             from the first measured row's begin to the last one's end (the
             runs table notes the spread and the sum of the streams' own
             rates, which counts a stream's rate as if all ran at once).
  ratio      Tarnstock's Gbit/s over the best peer's (T/best), and over
             iperf3's (T/i3), whose one thread per process moves data the
             way a Tarnstock daemon with one worker (-t 1) does.
  CPU s/GB   user + system CPU seconds of the tool's data-moving processes
             (both daemons, or every iperf server and client), from os.wait4
             when they end, per 10**9 bytes that they moved over the whole
             run (warm-up included on both sides of the fraction). The
             controller's own CPU follows in the table of runs.
  min/max    fairness: the slowest flow's throughput over the fastest's (a
             flow that moved nothing in the measured span counts as 0).

The measured span is the same for every tool: each flow runs SECONDS + 1
seconds, and the first second (slow start, connection set-up) is left out.
Tarnstock reports at 1 s intervals and the source's interval rows after the
first second are summed; iperf3 runs with -O 1, whose omitted first second
its non-omitted intervals leave out; iperf reports at 1 s (-i 1, -y C) and
its interval rows after the first second are summed. A flow's throughput is
its bytes written in those rows over their span, all tools counting at the
sending side.

Cases, blocks of 8 KiB unless named (the write size: Tarnstock's default
block, iperf3 and iperf -l 8K):
  1 one       one flow, both endpoints on one daemon (iperf3 and iperf: one
              server and one client, the same as the next case)
  1           one flow from one daemon to another
  1 128K P    one flow of 128 KiB blocks across daemons, pushy at the
              source (-U b=131072 -S s=131072 -P s; -P affects writing only)
  8, 64, 512  that many flows across two daemons (iperf3 allows 128 streams
              per client: 512 runs as 4 client/server pairs of 128 at once,
              on four ports)
Tarnstock's daemon moves its flows' data on several worker threads, by
default one per online processor up to 16 (tarnstockd -t), each endpoint on
the worker with the fewest, so the two endpoints of "1 one" use two;
TARNSTOCKD_EXTRA_ARGS="-t 1" adds options to every daemon, here the single
worker of earlier versions. iperf3 3.12 runs one thread per process, iperf
one thread per stream.

Runs are interleaved: run 1 of every case, tool by tool, then run 2, and so
on, with the tools' order rotated by one in each run, so that a burst of
other load on the machine spreads over all of them.

    bench/throughput.py [--repeat N] [--seconds S] [--case NAME]...
                        [--tool tarnstock|iperf3|iperf]... [--timeout T]
                        [--wrap COMMAND]

--wrap runs every daemon, iperf server and iperf client under COMMAND,
where {label} becomes case, tool, run and role; the CPU figures then include
the wrapper's own. System calls per GB: 'perf stat -x, -e
syscalls:sys_enter_sendto,... -o /tmp/{label} --' counts them at full
speed, where 'strace -c -f -o /tmp/{label}' slows loopback a hundredfold
and so changes how much each call moves. Profiles: 'perf record
--call-graph dwarf -F 999 -o /tmp/{label}.data --' (the default build keeps
no frame pointers). Every process is bounded: one that runs longer
than its flows' duration + --timeout is killed by its pid. A peer that is
not installed is reported and left out. The programs come from TARNSTOCK
and TARNSTOCKD, by default from build/. The table goes to standard output,
progress to standard error; the script always exits 0.
"""

import argparse
import json
import os
import re
import shlex
import shutil
import signal
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "daemon", "tests"))
import daemon_process  # noqa: E402

TARNSTOCK = os.environ.get("TARNSTOCK", os.path.join(os.path.dirname(HERE), "build", "controller",
                                                     "tarnstock"))
TARNSTOCKD = daemon_process.TARNSTOCKD
HOST = "127.0.0.1"
WARM_UP = 1.0             # seconds left out at the start of every flow
IPERF3_MAX_STREAMS = 128  # what one iperf3 client accepts with -P
TOOLS = ("tarnstock", "iperf3", "iperf")
STOP_GRACE = 10.0         # seconds between SIGTERM and SIGKILL


class Case:
    def __init__(self, name, flows, block, one_daemon=False, pushy=False):
        self.name, self.flows, self.block = name, flows, block
        self.one_daemon, self.pushy = one_daemon, pushy


CASES = [
    Case("1 one", 1, 8192, one_daemon=True),
    Case("1", 1, 8192),
    Case("1 128K P", 1, 131072, pushy=True),
    Case("8", 8, 8192),
    Case("64", 64, 8192),
    Case("512", 512, 8192),
]


class RunFailed(Exception):
    pass


def log(text):
    print("throughput: " + text, file=sys.stderr, flush=True)


class Child:
    """A process started here, with its output in files and its resource usage
    taken by os.wait4 when it ends. Only this process, or the program that a
    --wrap command runs inside it, is ever signalled, by its pid."""

    def __init__(self, args, wrap=None, label=""):
        self.args = list(args)
        command = (wrap_command(wrap, label) if wrap else []) + self.args
        self.out = tempfile.TemporaryFile()
        self.err = tempfile.TemporaryFile()
        self.status = self.usage = None
        with open(os.devnull) as nothing:
            self.pid = os.posix_spawnp(command[0], command, os.environ, file_actions=[
                (os.POSIX_SPAWN_DUP2, nothing.fileno(), 0),
                (os.POSIX_SPAWN_DUP2, self.out.fileno(), 1),
                (os.POSIX_SPAWN_DUP2, self.err.fileno(), 2)])

    def innermost(self):
        """The pid of the program itself: under a wrapper its deepest child
        (strace leaves its tracee running when it is signalled itself)."""
        pid = self.pid
        for _ in range(4):
            try:
                with open("/proc/%d/task/%d/children" % (pid, pid)) as children:
                    found = children.read().split()
            except OSError:
                return pid
            if not found:
                return pid
            pid = int(found[0])
        return pid

    def wait(self, timeout):
        """True when the process has ended within timeout seconds."""
        deadline = time.monotonic() + timeout
        while self.status is None:
            pid, status, usage = os.wait4(self.pid, os.WNOHANG)
            if pid == self.pid:
                self.status, self.usage = os.waitstatus_to_exitcode(status), usage
                break
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.02)
        return True

    def stop(self):
        """Ends the process with SIGTERM, SIGKILL after STOP_GRACE seconds."""
        if self.status is None:
            self.signal(self.innermost(), signal.SIGTERM)
            if not self.wait(STOP_GRACE):
                log("killing %d (%s) after SIGTERM" % (self.pid, self.args[0]))
                self.kill()

    def kill(self):
        if self.status is None:
            inner = self.innermost()
            self.signal(self.pid, signal.SIGKILL)
            if inner != self.pid:
                self.signal(inner, signal.SIGKILL)
            self.wait(STOP_GRACE)

    def finish(self, timeout):
        """Waits timeout seconds for the process to end by itself, then kills it.
        True when it ended by itself."""
        if self.wait(timeout):
            return True
        log("killing %d (%s) after %.0f s" % (self.pid, self.args[0], timeout))
        self.kill()
        return False

    @staticmethod
    def signal(pid, number):
        try:
            os.kill(pid, number)
        except ProcessLookupError:
            pass

    def cpu(self):
        return self.usage.ru_utime + self.usage.ru_stime if self.usage else 0.0

    def output(self):
        self.out.seek(0)
        return self.out.read().decode("utf-8", "replace")

    def errors(self):
        self.err.seek(0)
        return self.err.read().decode("utf-8", "replace").strip()

    def close(self):
        self.kill()
        self.out.close()
        self.err.close()


def wrap_command(wrap, label):
    return [part.replace("{label}", label) for part in shlex.split(wrap)]


def listening(port):
    """True when a TCP socket listens on HOST:port (read from /proc, since a
    probing connection would be taken as a client by iperf3 -s -1)."""
    local = "0100007F:%04X" % port
    try:
        with open("/proc/net/tcp") as table:
            return any(f[1] == local and f[3] == "0A" for f in
                       (line.split() for line in table.readlines()[1:]))
    except OSError:
        return False


def start_server(args, port, wrap, label, ready=None):
    child = Child(args, wrap, label)
    ready = ready or (lambda: listening(port))
    if not daemon_process.wait_until(lambda: ready() or child.wait(0),
                                     daemon_process.START_TIMEOUT) or child.status is not None:
        child.close()
        raise RunFailed("%s did not start: %s" % (args[0], child.errors()[-300:]))
    return child


def flow_result(flows, per_flow, whole_bytes, children, extra_cpu=0.0, note="", span=None):
    """The figures of one run. per_flow maps a flow to (bytes, seconds) in the
    measured span; whole_bytes is what all flows moved over the whole run.
    span, when given, is the measured span of all flows together in seconds
    (the note then tells the sum of their own rates); without it the flows
    ran side by side over their own spans."""
    rates = [per_flow[f][0] / per_flow[f][1] if f in per_flow and per_flow[f][1] > 0 else 0.0
             for f in range(flows)]
    missing = sum(1 for f in range(flows) if f not in per_flow)
    if missing:
        note = ("%d/%d flows without rows; " % (missing, flows)) + note
    cpu = sum(c.cpu() for c in children)
    gbps = sum(rates) * 8 / 1e9
    if span:
        note = "the sum of the flows' rates %.2f Gbit/s; %s" % (gbps, note)
        gbps = sum(moved for moved, _ in per_flow.values()) / span * 8 / 1e9
    return {
        "gbps": gbps,
        "fairness": min(rates) / max(rates) if rates and max(rates) > 0 else 0.0,
        "cpu": cpu, "whole_bytes": whole_bytes,
        "cpu_per_gb": cpu / (whole_bytes / 1e9) if whole_bytes > 0 else None,
        "extra_cpu": extra_cpu, "note": note.strip("; "),
    }


# Tarnstock: one or two daemons and a controller.

# S ID begin end through, the through column in 10**6 bit/s; an ID of three
# digits follows the S without a blank.
SOURCE_ROW = re.compile(r"^S *(\d+) +(\d+\.\d+) +(\d+\.\d+) +(\d+\.\d+) ", re.M)


def tarnstock_args(case, places, seconds):
    args = ["-n", str(case.flows), "-T", "s=%g" % (seconds + WARM_UP), "-i", "1",
            "-H", "s=%s,d=%s" % (places[0], places[-1])]
    if case.block != 8192:
        args += ["-U", "b=%d" % case.block, "-S", "s=%d" % case.block]
    if case.pushy:
        args += ["-P", "s"]
    return args


def run_tarnstock(case, seconds, options, label):
    daemons = []
    controller = None
    try:
        for index in range(1 if case.one_daemon else 2):
            port = daemon_process.free_port(HOST)
            daemons.append(start_server(
                [TARNSTOCKD, "-d", "-p", str(port), "-b", HOST] + daemon_process.EXTRA_ARGS, port,
                options.wrap,
                "%s.daemon%d" % (label, index + 1),
                ready=lambda port=port: daemon_process.port_answers(port, HOST)))
            daemons[-1].port = port
        places = ["%s/%s:%d" % (HOST, HOST, d.port) for d in daemons]
        controller = Child([TARNSTOCK] + tarnstock_args(case, places, seconds))
        ended = controller.finish(seconds + WARM_UP + options.timeout)
        for daemon in daemons:
            daemon.stop()
        text = controller.output()
        per_flow, whole = {}, 0.0
        for match in SOURCE_ROW.finditer(text):
            flow, begin, end = int(match[1]), float(match[2]), float(match[3])
            moved = float(match[4]) * 1e6 / 8 * (end - begin)
            whole += moved
            # Rows are 1 s long and begin a few ms late on a busy daemon: the
            # first one that begins near WARM_UP opens the measured span.
            if begin >= WARM_UP - 0.1:
                total, span = per_flow.get(flow, (0.0, 0.0))
                per_flow[flow] = (total + moved, span + end - begin)
        note = "" if ended and controller.status == 0 else \
            "controller exit %s: %s" % (controller.status, controller.errors()[-200:])
        return flow_result(case.flows, per_flow, whole, daemons, controller.cpu(), note)
    finally:
        if controller:
            controller.close()
        for daemon in daemons:
            daemon.close()


# iperf3: client/server pairs of at most 128 streams each, side by side.

def split_flows(flows, most):
    groups = -(-flows // most)
    return [flows // groups + (1 if i < flows % groups else 0) for i in range(groups)]


def run_iperf3(case, seconds, options, label):
    servers, clients = [], []
    try:
        groups = split_flows(case.flows, IPERF3_MAX_STREAMS)
        for index, _ in enumerate(groups):
            port = daemon_process.free_port(HOST)
            servers.append(start_server(["iperf3", "-s", "-1", "-B", HOST, "-p", str(port)],
                                        port, options.wrap, "%s.server%d" % (label, index)))
            servers[-1].port = port
        for index, (server, streams) in enumerate(zip(servers, groups)):
            clients.append(Child(["iperf3", "-c", HOST, "-p", str(server.port), "-B", HOST,
                                  "-t", "%g" % seconds, "-O", "%g" % WARM_UP, "-i", "1",
                                  "-l", str(case.block), "-P", str(streams), "-J"],
                                 options.wrap, "%s.client%d" % (label, index)))
        limit = time.monotonic() + seconds + WARM_UP + options.timeout
        for child in clients + servers:
            child.finish(max(limit - time.monotonic(), 1.0))
        per_flow, whole, notes = {}, 0.0, []
        for client in clients:
            try:
                report = json.loads(client.output())
            except ValueError:
                notes.append("client %d: no JSON (exit %s) %s" % (
                    client.pid, client.status, client.errors()[-200:]))
                continue
            if "error" in report:
                notes.append("client: " + report["error"])
            first = len(per_flow)
            for interval in report.get("intervals", []):
                for number, stream in enumerate(interval["streams"]):
                    whole += stream["bytes"]
                    if not stream["omitted"]:
                        total, span = per_flow.get(first + number, (0.0, 0.0))
                        per_flow[first + number] = (total + stream["bytes"],
                                                    span + stream["seconds"])
        note = "; ".join(notes)
        if len(groups) > 1:
            note = ("%d client/server pairs of %s streams" % (
                len(groups), "/".join(map(str, sorted(set(groups))))) + ("; " + note if note
                                                                         else ""))
        return flow_result(case.flows, per_flow, whole, servers + clients, note=note)
    finally:
        for child in clients + servers:
            child.close()


# iperf (2): one server, one client with -P streams.

def run_iperf(case, seconds, options, label):
    server = client = None
    try:
        port = daemon_process.free_port(HOST)
        server = start_server(["iperf", "-s", "-B", HOST, "-p", str(port), "-l", str(case.block)],
                              port, options.wrap, label + ".server")
        # -e gives the rows' times in milliseconds.
        client = Child(["iperf", "-c", HOST, "-p", str(port), "-l", str(case.block),
                        "-t", "%g" % (seconds + WARM_UP), "-i", "1", "-y", "C", "-e",
                        "-P", str(case.flows)], options.wrap, label + ".client")
        ended = client.finish(seconds + WARM_UP + options.timeout)
        # The server reads what is still in flight, then serves no more.
        time.sleep(0.3)
        server.stop()
        streams, whole, first_begins, last_ends = {}, 0.0, {}, {}
        for line in client.output().splitlines():
            # time,source,source port,destination,destination port,id,begin-end,bytes,bit/s
            fields = line.split(",")
            if len(fields) < 9 or not fields[5].lstrip("-").isdigit() or int(fields[5]) < 0:
                continue
            begin, _, end = fields[6].partition("-")
            begin, end, moved = float(begin), float(end), int(fields[7])
            if end - begin > 1.0 + 0.01:   # a stream's whole-run summary
                continue
            whole += moved
            if begin >= WARM_UP - 0.01:
                total, span = streams.get(fields[2], (0.0, 0.0))
                streams[fields[2]] = (total + moved, span + end - begin)
                ended_at = iperf_row_time(fields[0])
                if ended_at is not None:
                    first_begins[fields[2]] = min(first_begins.get(fields[2], ended_at),
                                                  ended_at - (end - begin))
                    last_ends[fields[2]] = max(last_ends.get(fields[2], ended_at), ended_at)
        per_flow = dict(enumerate(streams.values()))
        note = "" if ended and client.status == 0 else \
            "client exit %s: %s" % (client.status, client.errors()[-200:])
        span = None
        if first_begins:
            span = max(last_ends.values()) - min(first_begins.values())
            spread = max(first_begins.values()) - min(first_begins.values())
            note = "streams began over %.2f s; %s" % (spread, note)
        return flow_result(case.flows, per_flow, whole, [server, client], note=note, span=span)
    finally:
        for child in (client, server):
            if child:
                child.close()


def iperf_row_time(text):
    """The wall-clock time of an iperf -y C -e row, such as
    20261219231841.102, in seconds since the epoch; None for the epoch that
    rows of an interval that moved nothing carry."""
    whole, _, fraction = text.partition(".")
    if whole.startswith("1970"):
        return None
    try:
        moment = time.mktime(time.strptime(whole, "%Y%m%d%H%M%S"))
    except ValueError:
        return None
    return moment + float("0." + (fraction or "0"))


RUNNERS = {"tarnstock": run_tarnstock, "iperf3": run_iperf3, "iperf": run_iperf}


def available_tools(wanted):
    tools = []
    for tool in wanted:
        if tool == "tarnstock":
            missing = [p for p in (TARNSTOCK, TARNSTOCKD) if not os.access(p, os.X_OK)]
            if missing:
                print("throughput: Tarnstock left out: no %s (build it, or set TARNSTOCK and "
                      "TARNSTOCKD)" % " nor ".join(missing))
                continue
        elif shutil.which(tool) is None:
            print("throughput: %s left out: not installed (apt-get install %s)" % (tool, tool))
            continue
        tools.append(tool)
    return tools


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def text(value, form):
    return "-" if value is None else form % value


def print_columns(heads, rows):
    widths = [max(len(h), *(len(r[i]) for r in rows)) for i, h in enumerate(heads)]
    for row in [heads] + rows:
        print("  ".join(cell.ljust(w) if i == 0 else cell.rjust(w)
                        for i, (cell, w) in enumerate(zip(row, widths))).rstrip())


def print_summary(cases, tools, results):
    short = {"tarnstock": "T", "iperf3": "i3", "iperf": "i2"}
    heads = ["case"] + ["%s Gbit/s" % short[t] for t in tools]
    if "tarnstock" in tools and len(tools) > 1:
        heads.append("T/best")
    if "tarnstock" in tools and "iperf3" in tools and len(tools) > 2:
        heads.append("T/i3")
    heads += ["%s CPU s/GB" % short[t] for t in tools]
    heads += ["%s min/max" % short[t] for t in tools]
    rows = []
    for case in cases:
        runs = {t: [r for c, t2, _, _, r in results if c is case and t2 == t and r] for t in tools}
        gbps = {t: median([r["gbps"] for r in runs[t]]) for t in tools}
        row = [case.name] + [text(gbps[t], "%.2f") for t in tools]
        if "tarnstock" in tools and len(tools) > 1:
            peers = [gbps[t] for t in tools if t != "tarnstock" and gbps[t]]
            row.append(text(gbps["tarnstock"] / max(peers) if peers and gbps["tarnstock"]
                            is not None else None, "%.2f"))
        if "tarnstock" in tools and "iperf3" in tools and len(tools) > 2:
            row.append(text(gbps["tarnstock"] / gbps["iperf3"] if gbps["iperf3"] and
                            gbps["tarnstock"] is not None else None, "%.2f"))
        row += [text(median([r["cpu_per_gb"] for r in runs[t]]), "%.3f") for t in tools]
        row += [text(median([r["fairness"] for r in runs[t]]), "%.2f") for t in tools]
        rows.append(row)
    print_columns(heads, rows)


def print_runs(results):
    heads = ["case", "tool", "run", "Gbit/s", "GB", "CPU s", "ctl CPU s", "min/max", "load",
             "note"]
    rows = []
    for case, tool, run, load, r in results:
        if r is None:
            rows.append([case.name, tool, str(run), "-", "-", "-", "-", "-", "%.1f" % load,
                         "failed"])
            continue
        rows.append([case.name, tool, str(run), "%.2f" % r["gbps"], "%.3f" % (r["whole_bytes"]
                                                                            / 1e9),
                     "%.2f" % r["cpu"], "%.2f" % r["extra_cpu"] if tool == "tarnstock" else "-",
                     "%.2f" % r["fairness"], "%.1f" % load, r["note"][:120]])
    print_columns(heads, rows)


def parse_options(argv):
    parser = argparse.ArgumentParser(
        description="Bulk throughput of Tarnstock, iperf3 and iperf on loopback.")
    parser.add_argument("--repeat", type=int, default=3, help="runs of each case (default 3)")
    parser.add_argument("--seconds", type=float, default=5.0,
                        help="measured seconds per run, after a 1 s warm-up (default 5)")
    parser.add_argument("--case", action="append", choices=[c.name for c in CASES],
                        help="run only this case (repeatable; default: all)")
    parser.add_argument("--tool", action="append", choices=TOOLS,
                        help="run only this tool (repeatable; default: all)")
    parser.add_argument("--timeout", type=float, default=30.0,
                        help="seconds past a run's duration at which its processes are killed")
    parser.add_argument("--wrap", metavar="COMMAND",
                        help="run daemons and iperf ends under COMMAND; {label} names the "
                        "process")
    options = parser.parse_args(argv)
    if options.repeat < 1 or options.seconds <= 0 or options.timeout <= 0:
        parser.error("--repeat, --seconds and --timeout need positive values")
    return options


def main(argv):
    options = parse_options(argv)
    cases = [c for c in CASES if not options.case or c.name in options.case]
    tools = available_tools(options.tool or TOOLS)
    if not tools:
        print("throughput: no tool to run")
        return 0
    start_load = os.getloadavg()
    print("# loopback, %g s measured after %g s warm-up, %d run(s), load average %.2f %.2f "
          "%.2f at start, %d cores" % (options.seconds, WARM_UP, options.repeat, *start_load,
                                       os.cpu_count()))
    results = []
    for run in range(1, options.repeat + 1):
        for case in cases:
            shift = (run - 1) % len(tools)
            for tool in tools[shift:] + tools[:shift]:
                load = os.getloadavg()[0]
                label = "%s.%s.%d" % (case.name.replace(" ", "_"), tool, run)
                try:
                    result = RUNNERS[tool](case, options.seconds, options, label)
                except Exception as error:  # noqa: BLE001 -- a benchmark reports and goes on
                    log("%s %s run %d failed: %s" % (case.name, tool, run, error))
                    result = None
                results.append((case, tool, run, load, result))
                if result:
                    log("%s %s run %d: %.2f Gbit/s%s" % (case.name, tool, run, result["gbps"],
                                                        " (" + result["note"] + ")"
                                                        if result["note"] else ""))
    print_summary(cases, tools, results)
    print("# load average %.2f %.2f %.2f at the end; runs:" % os.getloadavg())
    print_runs(results)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
