"""Timing and fairness measurements of real daemons, for the end-to-end tests and bench/.

Each scenario starts the daemons it needs (Daemon from daemon_process, so
TARNSTOCKD chooses the binary), runs one loopback flow set-up and returns
its figures in a dict. Raw Python sockets play the peer where the daemon's
own reports cannot show what is measured: the gaps between request blocks
come from the writer's timestamps in the block headers, so the receiver's
own scheduling does not enter them.
"""

import math
import os
import socket
import subprocess
import sys
import time

import daemon_process
from daemon_process import Daemon
from flow_calls import (ENDPOINT_DESTINATION, ENDPOINT_SOURCE, ReportPoller,
                        add_destination, add_source, make_block, now_timestamp, parse_header,
                        receive_exactly)

# Root runs the daemons of the timing scenarios at real-time priority
# (-r), as a user who needs exact timing on a busy host would: the suite
# itself keeps every processor busy, and an ordinary thread then wakes
# milliseconds late now and then. Their flows are light; bulk flows stay
# ordinary, so that they never take processors from the rest of the suite.
REALTIME = ("-r",) if os.geteuid() == 0 else ()

# The daemon's priority under -r (SCHED_FIFO), for the bare references.
REALTIME_PRIORITY = 10

DISTRIBUTION_UNIFORM = 3
DISTRIBUTION_EXPONENTIAL = 4


def sanitized():
    """Whether the daemon binary was built with a sanitizer (slower, noisier timing)."""
    with open(daemon_process.TARNSTOCKD, "rb") as f:
        binary = f.read()
    return b"__asan_init" in binary or b"__tsan_init" in binary


def cpu_seconds(pid):
    """User plus system CPU time of a process so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def kolmogorov_p(distance, n):
    """Asymptotic p-value of the one-sample Kolmogorov-Smirnov statistic."""
    root = math.sqrt(n)
    x = (root + 0.12 + 0.11 / root) * distance
    if x < 0.2:
        return 1.0
    return max(0.0, min(1.0, 2 * sum((-1) ** (k - 1) * math.exp(-2 * k * k * x * x)
                                     for k in range(1, 101))))


def ks_exponential(samples, mean):
    """(D, p) of samples against the exponential distribution of the given mean."""
    ordered = sorted(samples)
    n = len(ordered)
    distance = 0.0
    for i, x in enumerate(ordered):
        cdf = 1.0 - math.exp(-x / mean)
        distance = max(distance, cdf - i / n, (i + 1) / n - cdf)
    return distance, kolmogorov_p(distance, n)


def wait_finals(pollers, keys, timeout):
    """Polls every poller until final reports for all keys arrived; returns them."""
    deadline = time.monotonic() + timeout
    finals = {}
    while time.monotonic() < deadline:
        for poller in pollers:
            poller.poll()
            finals.update(poller.finals())
        if all(key in finals for key in keys):
            break
        time.sleep(0.05)
    return finals


def start(*proxies):
    for proxy in proxies:
        proxy.start_flows({"start_timestamp": 0})


def request_response_rtt(two_daemons, seconds=2.0, gap=0.001, pushy=False):
    """Average RTT (s) of 40-byte requests and responses every gap seconds,
    and the responses the source read."""
    seconds = float(seconds)
    priority = REALTIME if gap > 0 else ()  # a flood stays ordinary
    with Daemon(*priority) as first, Daemon(*priority) as second:
        source = first.proxy()
        destination = second.proxy() if two_daemons else source
        port = add_destination(destination, flow_id=1, read_duration=seconds + 2,
                               maximum_block_size=40, pushy=pushy)["listen_data_port"]
        add_source(source, flow_id=1, destination_port=port, write_duration=seconds,
                   read_duration=seconds + 0.5, maximum_block_size=40, request_size=40,
                   response_size=40, gap=gap, pushy=pushy)
        proxies = [destination, source] if two_daemons else [source]
        start(*proxies)
        pollers = [ReportPoller(p) for p in proxies]
        finals = wait_finals(pollers, [(1, ENDPOINT_SOURCE), (1, ENDPOINT_DESTINATION)],
                             seconds + 30)
        report = finals.get((1, ENDPOINT_SOURCE))
        if report is None or report["response_blocks_read"] == 0:
            return {"rtt_average": math.nan, "responses": 0}
        return {"rtt_average": report["rtt_sum"] / report["response_blocks_read"],
                "rtt_max": report["rtt_max"], "responses": report["response_blocks_read"]}


def arrival_gaps(seconds=5.0, interval=0.25):
    """The destination's reports of 40-byte blocks at uniform 4 to 6 ms gaps
    from a source on another daemon: from the final report the IAT minimum,
    average and maximum (s) and the blocks read, and the (IAT minimum, IAT
    maximum) of every interval report of interval seconds that saw two
    blocks or more."""
    with Daemon(*REALTIME) as first, Daemon(*REALTIME) as second:
        source, destination = first.proxy(), second.proxy()
        port = add_destination(destination, flow_id=1, read_duration=seconds + 2,
                               maximum_block_size=40,
                               reporting_interval=interval)["listen_data_port"]
        add_source(source, flow_id=1, destination_port=port, write_duration=seconds,
                   read_duration=0.0, maximum_block_size=40, request_size=40,
                   traffic_generation_gap_distribution=DISTRIBUTION_UNIFORM,
                   traffic_generation_gap_param_one=0.004,
                   traffic_generation_gap_param_two=0.006, random_seed=7)
        start(destination, source)
        reading = ReportPoller(destination)
        finals = wait_finals([reading, ReportPoller(source)], [(1, ENDPOINT_DESTINATION)],
                             seconds + 30)
        report = finals.get((1, ENDPOINT_DESTINATION))
        blocks = report["request_blocks_read"] if report else 0
        if blocks < 2:
            return {"blocks": blocks, "intervals": []}
        intervals = [(r["iat_min"], r["iat_max"])
                     for r in reading.intervals(1, ENDPOINT_DESTINATION)
                     if r["request_blocks_read"] >= 2]
        return {"iat_min": report["iat_min"], "iat_max": report["iat_max"],
                "iat_average": report["iat_sum"] / (blocks - 1), "blocks": blocks,
                "intervals": intervals}


def request_gaps(distribution, param_one, param_two, count, timeout):
    """The writer's gaps (s) between count + 1 request blocks of 40 bytes that
    a raw receiver reads, and the receiver's own inter-arrival times."""
    with Daemon(*REALTIME) as daemon, socket.socket() as listener:
        proxy = daemon.proxy()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(10)
        add_source(proxy, flow_id=1, destination_port=listener.getsockname()[1],
                   write_duration=float(timeout), read_duration=0.0, maximum_block_size=40,
                   request_size=40, traffic_generation_gap_distribution=distribution,
                   traffic_generation_gap_param_one=float(param_one),
                   traffic_generation_gap_param_two=float(param_two), random_seed=7)
        peer, _ = listener.accept()
        with peer:
            start(proxy)
            stamps, arrivals = [], []
            deadline = time.monotonic() + timeout
            while len(stamps) <= count and time.monotonic() < deadline:
                block = receive_exactly(peer, 40, timeout=5.0)
                if len(block) < 40:
                    break
                arrivals.append(time.monotonic())
                _, _, (seconds, nanoseconds) = parse_header(block)
                stamps.append(seconds + nanoseconds / 1e9)
            proxy.stop_flow({"flow_id": -1})
    return ([b - a for a, b in zip(stamps, stamps[1:])],
            [b - a for a, b in zip(arrivals, arrivals[1:])])


# A bare paced sleeper: waits for each moment of a schedule of uniform gaps
# from LOW to HIGH seconds, COUNT of them, and prints the gaps between its
# wake-ups, one per line.
_PACED_SLEEPER = """
import random, sys, time
low, high, count = float(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])
draw = random.Random(7)
due = time.monotonic()
woke = [due]
for _ in range(count):
    due += draw.uniform(low, high)
    delay = due - time.monotonic()
    if delay > 0:
        time.sleep(delay)
    woke.append(time.monotonic())
print("\\n".join(repr(b - a) for a, b in zip(woke, woke[1:])))
"""


def start_reference_gaps(low, high, count):
    """Starts the reference for a source's request gaps: a bare process that
    keeps a schedule of uniform gaps from low to high seconds, at the
    daemons' real-time priority when they have it, and so wakes late when
    the machine makes any process wake late. reference_gaps gives its gaps."""
    priority = ["chrt", "-f", str(REALTIME_PRIORITY)] if REALTIME else []
    return subprocess.Popen(priority + [sys.executable, "-c", _PACED_SLEEPER, str(low), str(high),
                                        str(count)], stdout=subprocess.PIPE, text=True)


def reference_gaps(process, timeout=60):
    output, _ = process.communicate(timeout=timeout)
    return [float(line) for line in output.split()]


def pushy_interval_rows(seconds=3.0, interval=0.5):
    """Interval reports of both endpoints of a pushy bulk flow between two daemons,
    and the latency (s) of get_status calls to the source's daemon meanwhile."""
    with Daemon() as first, Daemon() as second:
        source, destination = first.proxy(), second.proxy()
        block = 65536
        port = add_destination(destination, flow_id=1, read_duration=seconds + 1,
                               maximum_block_size=block, pushy=True,
                               reporting_interval=interval)["listen_data_port"]
        add_source(source, flow_id=1, destination_port=port, write_duration=seconds,
                   read_duration=0.0, maximum_block_size=block, request_size=block,
                   pushy=True, reporting_interval=interval)
        start(destination, source)
        began = time.monotonic()
        latencies = []
        status = first.proxy()
        while time.monotonic() - began < seconds - 0.3:
            called = time.monotonic()
            status.get_status()
            latencies.append(time.monotonic() - called)
            time.sleep(0.1)
        pollers = [ReportPoller(source), ReportPoller(destination)]
        finals = wait_finals(pollers, [(1, ENDPOINT_SOURCE), (1, ENDPOINT_DESTINATION)],
                             seconds + 30)
        rows = {}
        for endpoint, poller in zip((ENDPOINT_SOURCE, ENDPOINT_DESTINATION), pollers):
            rows[endpoint] = poller.intervals(1, endpoint)
        final = finals.get((1, ENDPOINT_SOURCE))
        return {"source_rows": len(rows[ENDPOINT_SOURCE]),
                "destination_rows": len(rows[ENDPOINT_DESTINATION]),
                "source_reports": rows[ENDPOINT_SOURCE],
                "bytes_written": final["bytes_written"] if final else 0,
                "status_latency_max": max(latencies) if latencies else math.nan}


def large_responses(response_size=4000000, seconds=3.0):
    """A flow asking for response_size-byte responses, both endpoints on one
    daemon: responses received, how long the flow lasted, and the longest
    get_status call meanwhile."""
    with Daemon() as daemon:
        proxy = daemon.proxy()
        port = add_destination(proxy, flow_id=1, read_duration=seconds + 1,
                               maximum_block_size=response_size)["listen_data_port"]
        add_source(proxy, flow_id=1, destination_port=port, write_duration=seconds,
                   read_duration=seconds + 0.5, maximum_block_size=response_size,
                   request_size=100, response_size=response_size)
        status = daemon.proxy()
        start(proxy)
        began = time.monotonic()
        latencies = []
        poller = ReportPoller(proxy)
        keys = [(1, ENDPOINT_SOURCE), (1, ENDPOINT_DESTINATION)]
        while time.monotonic() - began < seconds + 30:
            called = time.monotonic()
            status.get_status()
            latencies.append(time.monotonic() - called)
            poller.poll()
            if all(key in poller.finals() for key in keys):
                break
            time.sleep(0.05)
        finals = poller.finals()
        source = finals.get((1, ENDPOINT_SOURCE))
        return {"responses": source["response_blocks_read"] if source else 0,
                "flow_seconds": source["end"] - source["begin"] if source else math.nan,
                "status_latency_max": max(latencies),
                "log": daemon.log()}


def bulk_pair(proxy, flow_id, seconds, block=32768):
    port = add_destination(proxy, flow_id=flow_id, read_duration=seconds + 1,
                           maximum_block_size=block)["listen_data_port"]
    add_source(proxy, flow_id=flow_id, destination_port=port, write_duration=seconds,
               read_duration=0.0, maximum_block_size=block, request_size=block)


def bystander_throughput(with_stranger, seconds=3.0, stranger_wait=0.0):
    """Bytes per second of a bulk flow on a daemon where (with_stranger) a raw
    peer asks for 8192-byte responses and never reads. With stranger_wait,
    also how long (s) after its first request the stranger's endpoint
    ended, waiting at most stranger_wait seconds. The daemon runs one
    worker (-t 1), so that the stranger's endpoint shares it with the flow."""
    with Daemon("-t", "1") as daemon:
        proxy = daemon.proxy()
        result = {}
        stranger = None
        if with_stranger:
            port = add_destination(proxy, flow_id=9, read_duration=60.0,
                                   maximum_block_size=8192)["listen_data_port"]
            stranger = socket.create_connection(("127.0.0.1", port))
            stranger.setblocking(False)
        bulk_pair(proxy, 1, seconds)
        start(proxy)
        requests = 0
        began = time.monotonic()
        if stranger is not None:
            # The requests fill the daemon's receive side; never read.
            request = make_block(40, 8192, now_timestamp())
            while time.monotonic() - began < 1.0:
                try:
                    stranger.send(request)
                    requests += 1
                except BlockingIOError:
                    break
        poller = ReportPoller(proxy)
        finals = wait_finals([poller], [(1, ENDPOINT_SOURCE), (1, ENDPOINT_DESTINATION)],
                             seconds + 30)
        destination = finals.get((1, ENDPOINT_DESTINATION))
        result["throughput"] = (destination["bytes_read"] / (destination["end"] - destination["begin"])
                                if destination else 0.0)
        result["stranger_requests"] = requests
        if stranger is not None and stranger_wait > 0:
            ended = wait_finals([poller], [(9, ENDPOINT_DESTINATION)],
                                max(0.0, stranger_wait - (time.monotonic() - began)))
            result["stranger_ended_after"] = (time.monotonic() - began
                                              if (9, ENDPOINT_DESTINATION) in ended else math.inf)
            result["log"] = daemon.log()
        if stranger is not None:
            stranger.close()
        return result


def urgent_byte_cpu(measure=1.0):
    """CPU seconds the daemon spends over measure seconds after a raw peer sent
    one urgent byte on a test connection."""
    with Daemon() as daemon:
        proxy = daemon.proxy()
        port = add_destination(proxy, flow_id=1, read_duration=30.0,
                               maximum_block_size=1000)["listen_data_port"]
        with socket.create_connection(("127.0.0.1", port)) as peer:
            start(proxy)
            time.sleep(0.2)  # accepted
            peer.send(b"!", socket.MSG_OOB)
            time.sleep(0.1)
            before = cpu_seconds(daemon.process.pid)
            time.sleep(measure)
            used = cpu_seconds(daemon.process.pid) - before
            calls_ok = proxy.get_status()["num_flows"] == 1
        return {"cpu_seconds": used, "daemon_answers": calls_ok}


def corked_responder_rtt(seconds=2.0):
    """Average RTT (s) of a request/response flow whose answering endpoint
    corks its socket."""
    with Daemon() as daemon:
        proxy = daemon.proxy()
        port = add_destination(proxy, flow_id=1, read_duration=seconds + 2,
                               maximum_block_size=100, cork=1)["listen_data_port"]
        add_source(proxy, flow_id=1, destination_port=port, write_duration=seconds,
                   read_duration=seconds + 0.5, maximum_block_size=100, request_size=40,
                   response_size=100, gap=0.05)
        start(proxy)
        finals = wait_finals([ReportPoller(proxy)],
                             [(1, ENDPOINT_SOURCE), (1, ENDPOINT_DESTINATION)], seconds + 30)
        report = finals.get((1, ENDPOINT_SOURCE))
        if report is None or report["response_blocks_read"] == 0:
            return {"rtt_average": math.nan, "responses": 0}
        return {"rtt_average": report["rtt_sum"] / report["response_blocks_read"],
                "responses": report["response_blocks_read"]}


def pushy_pairs_share(pairs=2, seconds=2.0):
    """Bytes each destination read when pairs pushy bulk flows share one
    worker of a daemon (-t 1: on several workers the share would be the
    system scheduler's, not the worker's)."""
    with Daemon("-t", "1") as daemon:
        proxy = daemon.proxy()
        block = 65536
        for flow_id in range(pairs):
            port = add_destination(proxy, flow_id=flow_id, read_duration=seconds + 1,
                                   maximum_block_size=block, pushy=True)["listen_data_port"]
            add_source(proxy, flow_id=flow_id, destination_port=port, write_duration=seconds,
                       read_duration=0.0, maximum_block_size=block, request_size=block,
                       pushy=True)
        start(proxy)
        keys = [(i, e) for i in range(pairs) for e in (ENDPOINT_SOURCE, ENDPOINT_DESTINATION)]
        finals = wait_finals([ReportPoller(proxy)], keys, seconds + 30)
        return [finals[i, ENDPOINT_DESTINATION]["bytes_read"] if (i, ENDPOINT_DESTINATION) in finals
                else 0 for i in range(pairs)]


def mutual_large_responses(response_size=1000000, seconds=3.0, gap=0.01, request_size=100,
                           two_daemons=True):
    """Endpoints that each ask the other for response_size-byte responses to
    request_size-byte requests, on two daemons or both on one: the responses
    each endpoint received, the requests each wrote, and the longest
    get_status call to either daemon meanwhile."""
    with Daemon() as first, Daemon() as second:
        source = first.proxy()
        destination = second.proxy() if two_daemons else source
        both = dict(maximum_block_size=max(request_size, response_size),
                    request_size=request_size, response_size=response_size, gap=gap)
        port = add_destination(destination, flow_id=1, write_duration=seconds,
                               read_duration=seconds + 0.5, **both)["listen_data_port"]
        add_source(source, flow_id=1, destination_port=port, write_duration=seconds,
                   read_duration=seconds + 0.5, **both)
        proxies = [destination, source] if two_daemons else [source]
        start(*proxies)
        began = time.monotonic()
        latencies = []
        status = [first.proxy(), second.proxy()] if two_daemons else [first.proxy()]
        while time.monotonic() - began < seconds:
            for proxy in status:
                called = time.monotonic()
                proxy.get_status()
                latencies.append(time.monotonic() - called)
            time.sleep(0.1)
        finals = wait_finals([ReportPoller(p) for p in proxies],
                             [(1, ENDPOINT_SOURCE), (1, ENDPOINT_DESTINATION)], seconds + 30)
        keys = ((1, ENDPOINT_SOURCE), (1, ENDPOINT_DESTINATION))
        return {"responses": [finals[key]["response_blocks_read"] if key in finals else 0
                              for key in keys],
                "requests": [finals[key]["request_blocks_written"] if key in finals else 0
                             for key in keys],
                "flow_seconds": [finals[key]["end"] - finals[key]["begin"] if key in finals
                                 else math.nan for key in keys],
                "status_latency_max": max(latencies),
                "log": first.log() + second.log()}


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def non_reading_peer(response_size=1000000, send_limit=10.0, wait=25.0):
    """A raw peer that sends 40-byte requests for response_size-byte responses
    as fast as the daemon takes them and never reads: the bytes it got rid of
    until its socket stayed full for a second (blocked False when it never
    did within send_limit seconds), the daemon's resident set growth meanwhile
    (KiB), whether get_status still answered, and after how many seconds from
    its first request the peer's endpoint ended (at most wait)."""
    with Daemon() as daemon:
        proxy = daemon.proxy()
        port = add_destination(proxy, flow_id=9, read_duration=60.0,
                               maximum_block_size=response_size)["listen_data_port"]
        before = resident_kib(daemon.process.pid)
        with socket.create_connection(("127.0.0.1", port)) as peer:
            peer.setblocking(False)
            start(proxy)
            chunk = make_block(40, response_size, now_timestamp()) * 4096
            sent, pending, blocked = 0, b"", False
            began = time.monotonic()
            full_since = None
            while time.monotonic() - began < send_limit:
                if not pending:
                    pending = chunk
                try:
                    count = peer.send(pending)
                    sent += count
                    pending = pending[count:]
                    full_since = None
                except BlockingIOError:
                    full_since = full_since or time.monotonic()
                    if time.monotonic() - full_since >= 1.0:
                        blocked = True
                        break
                    time.sleep(0.01)
            growth = resident_kib(daemon.process.pid) - before
            answers = proxy.get_status()["num_flows"] == 1
            ended = wait_finals([ReportPoller(proxy)], [(9, ENDPOINT_DESTINATION)],
                                max(0.0, wait - (time.monotonic() - began)))
            ended_after = time.monotonic() - began if ended else math.inf
        return {"sent": sent, "blocked": blocked, "growth_kib": growth, "daemon_answers": answers,
                "ended_after": ended_after, "log": daemon.log()}


def slow_source_cpu(measure=1.0, gap=0.1):
    """CPU seconds the daemon spends over measure seconds while one source
    writes a 40-byte block every gap seconds to a raw receiver and reads
    nothing (a read duration of 0, whose end lies in the past at once)."""
    with Daemon() as daemon, socket.socket() as listener:
        proxy = daemon.proxy()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(10)
        add_source(proxy, flow_id=1, destination_port=listener.getsockname()[1],
                   write_duration=30.0, read_duration=0.0, maximum_block_size=40,
                   request_size=40, gap=gap)
        peer, _ = listener.accept()
        with peer:
            start(proxy)
            time.sleep(0.2)
            before = cpu_seconds(daemon.process.pid)
            time.sleep(measure)
            used = cpu_seconds(daemon.process.pid) - before
            proxy.stop_flow({"flow_id": -1})
        return {"cpu_seconds": used}
