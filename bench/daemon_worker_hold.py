#!/usr/bin/env python3
"""Benchmark: how long one add_flow_destination with a large block holds the worker.

Starts a daemon on a free loopback port. One thread keeps calling
get_status, which the worker answers, while another adds a destination
with byte counting and the given maximum block size; the longest
get_status round trip during the add is about the time the worker was
held. The same for the stop_flow that tears the endpoint down. Prints
those, the calls' own times and the daemon's resident memory.

    bench/daemon_worker_hold.py [BLOCK_BYTES] [DAEMON OPTION]...

The default block is just under half of the daemon's default memory limit,
so that both buffers still fit. The daemon is taken from TARNSTOCKD, by
default from build/.
"""

import os
import sys
import threading
import time
import xmlrpc.client

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "daemon", "tests"))
from daemon_process import Daemon  # noqa: E402
from flow_calls import add_destination  # noqa: E402

DEFAULT_BLOCK = (1 << 29) - 4096
POLL_LIMIT = 100000  # get_status calls at most
TIME_LIMIT = 120.0   # seconds the poller runs at most


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def longest_overlapping(calls, begin, end):
    """The longest of the (start, end) round trips that overlap [begin, end]."""
    return max([e - s for s, e in calls if e >= begin and s <= end], default=0.0)


def main():
    block = int(sys.argv[1]) if len(sys.argv) > 1 else DEFAULT_BLOCK
    with Daemon(*sys.argv[2:]) as daemon:
        polling = threading.Event()
        done = threading.Event()
        calls = []  # (start, end) of every get_status round trip

        def poll():
            proxy = xmlrpc.client.ServerProxy(daemon.url)
            deadline = time.monotonic() + TIME_LIMIT
            for _ in range(POLL_LIMIT):
                if done.is_set() or time.monotonic() > deadline:
                    break
                before = time.monotonic()
                proxy.get_status()
                calls.append((before, time.monotonic()))
                polling.set()
            proxy("close")()

        poller = threading.Thread(target=poll)
        poller.start()
        polling.wait(10)
        proxy = daemon.proxy()
        rss_before = resident_kib(daemon.process.pid)
        phases = []
        started = time.monotonic()
        try:
            add_destination(proxy, maximum_block_size=block, byte_counting=True)
            outcome = "accepted"
        except xmlrpc.client.Fault as fault:
            outcome = "refused: %s" % fault.faultString
        phases.append(("add_flow_destination", started, time.monotonic()))
        rss_added = resident_kib(daemon.process.pid)
        if outcome == "accepted":
            started = time.monotonic()
            proxy.stop_flow({"flow_id": -1})
            phases.append(("stop_flow", started, time.monotonic()))
        time.sleep(0.05)
        done.set()
        poller.join()
        print("block %d bytes, byte counting: %s" % (block, outcome))
        for name, begin, end in phases:
            print("%s took %.3f s; longest get_status round trip meanwhile %.3f s" % (
                name, end - begin, longest_overlapping(calls, begin, end)))
        print("resident memory %d KiB before, %d KiB after the add, %d KiB at the end" % (
            rss_before, rss_added, resident_kib(daemon.process.pid)))


if __name__ == "__main__":
    main()
