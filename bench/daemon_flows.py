#!/usr/bin/env python3
"""Benchmark: one daemon moving data on many flow endpoints at once.

Adds PAIRS loopback flows (a destination and a source endpoint each, so
2 x PAIRS endpoints) to one tarnstockd, runs them in bulk for SECONDS and
prints the total throughput and how evenly it was shared.

    bench/daemon_flows.py [PAIRS] [SECONDS] [BLOCK]

The daemon is taken from TARNSTOCKD, by default from build/. Traffic stays
on loopback.
"""

import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "daemon", "tests"))
from daemon_process import Daemon  # noqa: E402
from flow_calls import (ENDPOINT_DESTINATION, ENDPOINT_SOURCE, ReportPoller,  # noqa: E402
                        add_destination, add_source)


def main():
    pairs = int(sys.argv[1]) if len(sys.argv) > 1 else 256
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 2.0
    block = int(sys.argv[3]) if len(sys.argv) > 3 else 8192
    with Daemon() as daemon:
        proxy = daemon.proxy()
        for i in range(pairs):
            port = add_destination(proxy, flow_id=i, read_duration=seconds + 1,
                                   maximum_block_size=block)["listen_data_port"]
            add_source(proxy, flow_id=i, destination_port=port, write_duration=seconds,
                       read_duration=0.0, maximum_block_size=block, request_size=block)
        started = time.monotonic()
        proxy.start_flows({"start_timestamp": 0})
        keys = [(i, e) for i in range(pairs) for e in (ENDPOINT_SOURCE, ENDPOINT_DESTINATION)]
        finals = ReportPoller(proxy).wait_for_finals(keys, seconds + 60)
        elapsed = time.monotonic() - started
        written = [finals[i, ENDPOINT_SOURCE]["bytes_written"] for i in range(pairs)
                   if (i, ENDPOINT_SOURCE) in finals]
        total = sum(written)
        print("%d flows (%d endpoints), %d-byte blocks, %.1f s" % (pairs, 2 * pairs, block,
                                                                  seconds))
        print("final reports %d of %d after %.2f s" % (len(finals), len(keys), elapsed))
        print("total %.0f Mbit/s; per flow min %.1f, max %.1f Mbit/s" % (
            total * 8 / seconds / 1e6, min(written) * 8 / seconds / 1e6,
            max(written) * 8 / seconds / 1e6))


if __name__ == "__main__":
    main()
