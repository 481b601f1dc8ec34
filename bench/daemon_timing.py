#!/usr/bin/env python3
"""Benchmark: how closely the daemon keeps its schedule, and what one flow
can take from the others.

Runs each timing scenario of daemon/tests/timing_scenarios.py with the
daemon under test and, given --before BINARY, with an earlier build too, and
prints one row per figure with both columns:

    bench/daemon_timing.py [--before BINARY] [--only NAME,...] [--realtime]

The daemon under test is taken from TARNSTOCKD, by default from build/.
Everything runs on loopback; the whole set takes about three minutes per
binary.
"""

import argparse
import math
import os
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "daemon", "tests"))
import daemon_process  # noqa: E402
import timing_scenarios as ts  # noqa: E402


def rtt_rows():
    one = ts.request_response_rtt(False)
    two = ts.request_response_rtt(True)
    return [("rr 1 ms, one daemon: average RTT (ms)", one["rtt_average"] * 1e3),
            ("rr 1 ms, two daemons: average RTT (ms)", two["rtt_average"] * 1e3),
            ("rr 1 ms, two daemons: maximum RTT (ms)", two.get("rtt_max", math.nan) * 1e3)]


def flood_rows():
    rows = []
    for pushy in (False, True):
        for two in (False, True):
            result = ts.request_response_rtt(two, seconds=3.0, gap=0.0, pushy=pushy)
            label = "rr 40 B, no gap%s, %s daemon%s" % (", pushy" if pushy else "",
                                                         "two" if two else "one",
                                                         "s" if two else "")
            rows.append((label + ": responses/s", result["responses"] / 3.0))
            rows.append((label + ": average RTT (ms)", result["rtt_average"] * 1e3))
    return rows


def uniform_rows():
    gaps, arrivals = ts.request_gaps(ts.DISTRIBUTION_UNIFORM, 0.004, 0.006, 1000, 30)
    return [("U(4,6) ms gaps: writer gap min (ms)", min(gaps) * 1e3),
            ("U(4,6) ms gaps: writer gap max (ms)", max(gaps) * 1e3),
            ("U(4,6) ms gaps: writer gap mean (ms)", statistics.mean(gaps) * 1e3),
            ("U(4,6) ms gaps: arrival IAT min (ms)", min(arrivals) * 1e3),
            ("U(4,6) ms gaps: arrival IAT max (ms)", max(arrivals) * 1e3),
            ("U(4,6) ms gaps: arrival IAT mean (ms)", statistics.mean(arrivals) * 1e3)]


def exponential_rows():
    gaps, arrivals = ts.request_gaps(ts.DISTRIBUTION_EXPONENTIAL, 0.005, 0, 2000, 60)
    _, p_writer = ts.ks_exponential(gaps, 0.005)
    _, p_arrival = ts.ks_exponential(arrivals, 0.005)
    below = sum(1 for g in gaps if g < 0.002) / len(gaps)
    return [("E(5 ms) gaps, n=%d: KS p, writer gaps" % len(gaps), p_writer),
            ("E(5 ms) gaps: KS p, arrival IAT", p_arrival),
            ("E(5 ms) gaps: share under 2 ms (expected 0.33)", below)]


def pushy_rows():
    result = ts.pushy_interval_rows()
    return [("pushy 3 s at -i 0.5: source interval rows", result["source_rows"]),
            ("pushy: destination interval rows", result["destination_rows"]),
            ("pushy: longest get_status during it (ms)", result["status_latency_max"] * 1e3)]


def large_rows():
    result = ts.large_responses()
    return [("4 MB responses, one daemon: responses in 3 s", result["responses"]),
            ("4 MB responses: flow lasted (s)", result["flow_seconds"]),
            ("4 MB responses: longest get_status (ms)", result["status_latency_max"] * 1e3)]


def mutual_rows():
    paced = ts.mutual_large_responses(gap=0.01)
    flood = ts.mutual_large_responses(gap=0.0)
    big = [ts.mutual_large_responses(request_size=1000000, gap=0.0, two_daemons=two)
           for two in (False, True)]
    return [("1 MB asked both ways, 10 ms gaps: responses (src/dst)",
             "%d/%d" % tuple(paced["responses"])),
            ("1 MB asked both ways, 10 ms gaps: longest get_status (ms)",
             paced["status_latency_max"] * 1e3),
            ("1 MB asked both ways, no gap: responses (src/dst)",
             "%d/%d" % tuple(flood["responses"])),
            ("1 MB asked both ways, no gap: longest get_status (ms)",
             flood["status_latency_max"] * 1e3),
            ("1 MB requests for 1 MB both ways, one daemon: responses (src/dst)",
             "%d/%d" % tuple(big[0]["responses"])),
            ("1 MB requests for 1 MB both ways, two daemons: responses (src/dst)",
             "%d/%d" % tuple(big[1]["responses"]))]


def bystander_rows():
    alone = ts.bystander_throughput(False)
    stranger = ts.bystander_throughput(True, stranger_wait=25.0)
    return [("bystander bulk alone (MB/s)", alone["throughput"] / 1e6),
            ("bystander bulk beside a non-reading peer (MB/s)", stranger["throughput"] / 1e6),
            ("non-reading peer's endpoint ended after (s)", stranger["stranger_ended_after"])]


def urgent_rows():
    result = ts.urgent_byte_cpu()
    return [("daemon CPU over 1 s after one urgent byte (s)", result["cpu_seconds"])]


def arrival_rows():
    result = ts.arrival_gaps()
    return [("U(4,6) ms gaps, two daemons: destination IAT min (ms)", result["iat_min"] * 1e3),
            ("U(4,6) ms gaps, two daemons: destination IAT max (ms)", result["iat_max"] * 1e3),
            ("U(4,6) ms gaps, two daemons: destination IAT mean (ms)",
             result["iat_average"] * 1e3)]


def idle_rows():
    result = ts.slow_source_cpu()
    return [("source writing 10 blocks/s, reading none: daemon CPU over 1 s (s)",
             result["cpu_seconds"])]


def cork_rows():
    result = ts.corked_responder_rtt()
    return [("corked responder: average RTT (ms)", result["rtt_average"] * 1e3)]


SCENARIOS = {"rtt": rtt_rows, "flood": flood_rows, "uniform": uniform_rows, "exponential": exponential_rows,
             "pushy": pushy_rows, "large": large_rows, "mutual": mutual_rows, "bystander": bystander_rows,
             "urgent": urgent_rows, "cork": cork_rows, "arrival": arrival_rows, "idle": idle_rows}


def run_all(binary, names):
    daemon_process.TARNSTOCKD = binary
    rows = []
    for name in names:
        try:
            rows.extend(SCENARIOS[name]())
        except Exception as error:  # a broken build still gets its column
            rows.append((name + ": failed", "%s" % type(error).__name__))
    return rows


def cell(value):
    if isinstance(value, str):
        return value
    if isinstance(value, int):
        return str(value)
    if value != 0 and abs(value) < 0.001:
        return "%.2e" % value
    return "%.3f" % value


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--before", help="an earlier tarnstockd to compare with")
    parser.add_argument("--only", default=",".join(SCENARIOS), help="scenarios to run")
    parser.add_argument("--realtime", action="store_true",
                        help="run the timing scenarios' daemons with -r (root; both binaries "
                        "must know -r)")
    args = parser.parse_args()
    ts.REALTIME = ("-r",) if args.realtime else ()
    names = args.only.split(",")
    under_test = daemon_process.TARNSTOCKD
    columns = []
    if args.before:
        columns.append(("before", run_all(args.before, names)))
    columns.append(("after" if args.before else "value", run_all(under_test, names)))
    labels = [label for label, _ in columns[-1][1]]
    width = max(len(label) for label in labels)
    print("%-*s  %s" % (width, "figure", "  ".join("%12s" % name for name, _ in columns)))
    for index, label in enumerate(labels):
        values = [rows[index][1] if index < len(rows) else "" for _, rows in columns]
        print("%-*s  %s" % (width, label, "  ".join("%12s" % cell(v) for v in values)))


if __name__ == "__main__":
    main()
