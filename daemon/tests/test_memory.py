"""The daemon's memory limit for the block buffers of its endpoints, against real daemons.

Every endpoint's buffers, a write buffer of maximum_block_size bytes and a
read buffer of as many but at least 32 KiB, count against the
limit (1 GiB unless -m says otherwise) until the endpoint is torn down; an
endpoint that would take the daemon above it is refused at once.
"""

import socket
import time
import unittest
import xmlrpc.client

from daemon_process import start_checked_daemon
from flow_calls import (ENDPOINT_SOURCE, ReportPoller, add_destination, add_source,
                        counting_pattern, parse_header, receive_exactly)

LARGEST_BLOCK = 2**31 - 1
FINALS_TIMEOUT = 20.0  # seconds; generous for sanitizer builds


def refusal(buffers, limit):
    return ("Can not accept another flow, its block buffers of %d bytes would take the daemon "
            "above its memory limit of %d bytes" % (buffers, limit))


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS in /proc/%d/status" % pid)


class MemoryLimit(unittest.TestCase):
    def start_daemon(self, *args):
        daemon = start_checked_daemon(self, *args)
        return daemon, daemon.proxy()

    def assertRefused(self, call, text):
        with self.assertRaises(xmlrpc.client.Fault) as caught:
            call()
        self.assertEqual((caught.exception.faultCode, caught.exception.faultString), (-500, text))

    def test_largest_block_is_refused_at_once_and_normal_flows_go_on(self):
        daemon, proxy = self.start_daemon()
        # get_status reaches every worker: all have run, and taken what a
        # running thread takes, before the baseline is read.
        proxy.get_status()
        before = resident_kib(daemon.process.pid)
        calls = [
            lambda: add_destination(proxy, maximum_block_size=LARGEST_BLOCK, byte_counting=True),
            lambda: add_source(proxy, maximum_block_size=LARGEST_BLOCK, byte_counting=True,
                               late_connect=1),
            # Just one byte too many for both buffers.
            lambda: add_destination(proxy, maximum_block_size=2**29 + 1),
        ]
        sizes = [2 * LARGEST_BLOCK, 2 * LARGEST_BLOCK, 2**30 + 2]
        for call, size in zip(calls, sizes):
            with self.subTest(size=size):
                started = time.monotonic()
                self.assertRefused(call, refusal(size, 2**30))
                self.assertLess(time.monotonic() - started, 1.0)
        # Nothing of the refused buffers was ever touched.
        self.assertLess(resident_kib(daemon.process.pid) - before, 16 * 1024)
        self.assertEqual(proxy.get_status()["num_flows"], 0)
        logged = ("can not accept another flow, its block buffers of %d bytes would take the "
                  "daemon above its memory limit of %d bytes (0 bytes in use)\n"
                  % (2 * LARGEST_BLOCK, 2**30))
        self.assertEqual(daemon.log().count(logged), 2, daemon.log())
        self.assertIn("method add_flow_source failed: " + refusal(2 * LARGEST_BLOCK, 2**30),
                      daemon.log())

        # A flow with byte counting and a large block works as before: every
        # byte of the block after the header follows the pattern.
        block = 100000
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            listener.settimeout(10)
            add_source(proxy, flow_id=7, destination_port=listener.getsockname()[1],
                       write_duration=30.0, read_duration=30.0, maximum_block_size=block,
                       request_size=block, gap=0.05, byte_counting=True)
            peer, _ = listener.accept()
            with peer:
                self.assertEqual(proxy.start_flows({"start_timestamp": 0}), 0)
                received = receive_exactly(peer, block)
                self.assertEqual(parse_header(received)[:2], (block, 0))
                self.assertTrue(received[24:] == counting_pattern(24, block),
                                "the block does not follow the pattern")
                self.assertEqual(proxy.stop_flow({"flow_id": 7}), [])
        finals = ReportPoller(proxy).wait_for_finals([(7, ENDPOINT_SOURCE)], FINALS_TIMEOUT)
        self.assertGreaterEqual(finals[7, ENDPOINT_SOURCE]["request_blocks_written"], 1)

    def test_lower_limit_counts_every_endpoint_until_it_is_torn_down(self):
        daemon, proxy = self.start_daemon("-m", "128K")
        for flow_id in (1, 2):
            add_destination(proxy, flow_id=flow_id, maximum_block_size=32768)
        # The two take all 131072 bytes; even the smallest block (40 bytes
        # and a read buffer of 32 KiB) is too much.
        smallest = 40 + 32768
        self.assertRefused(lambda: add_destination(proxy, flow_id=3, maximum_block_size=40),
                           refusal(smallest, 131072))
        self.assertRefused(lambda: add_source(proxy, flow_id=3, maximum_block_size=40,
                                              late_connect=1),
                           refusal(smallest, 131072))
        self.assertEqual(proxy.get_status()["num_flows"], 2)
        # A stopped endpoint gives its bytes back.
        self.assertEqual(proxy.stop_flow({"flow_id": 1}), [])
        add_destination(proxy, flow_id=3, maximum_block_size=32768)
        self.assertRefused(lambda: add_destination(proxy, flow_id=4, maximum_block_size=40),
                           refusal(smallest, 131072))
        self.assertEqual(proxy.stop_flow({"flow_id": -1}), [])
        add_destination(proxy, flow_id=5, maximum_block_size=65536)
        self.assertEqual(proxy.get_status()["num_flows"], 1)


if __name__ == "__main__":
    unittest.main()
