"""What an endpoint's write settings do on a real loopback connection.

The write rate and a constant gap set how many blocks go out in the write
time, a shutdown source half-closes as its write time ends, and a pushy
writer fills its socket where an ordinary one writes a block per cycle. A
raw Python socket plays the peer where the daemon's own reports cannot
show it (the moment of the half-close, a reader slower than the writer).
"""

import socket
import time
import unittest

from daemon_process import start_checked_daemon
from flow_calls import (ENDPOINT_DESTINATION, ENDPOINT_SOURCE, ReportPoller, add_destination,
                        add_source)
from timing_scenarios import REALTIME

FINALS_TIMEOUT = 20.0  # seconds; generous for sanitizer builds


class EndpointTestCase(unittest.TestCase):
    def start_daemon(self, *args):
        daemon = start_checked_daemon(self, *args)
        return daemon, daemon.proxy()

    def listen(self):
        listener = socket.socket()
        self.addCleanup(listener.close)
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(10)
        return listener

    def accept(self, listener):
        peer, _ = listener.accept()
        self.addCleanup(peer.close)
        return peer

    def finals(self, proxy, keys):
        finals = ReportPoller(proxy).wait_for_finals(keys, FINALS_TIMEOUT)
        missing = [key for key in keys if key not in finals]
        self.assertFalse(missing, "no final report for %r" % missing)
        return finals


class Pacing(EndpointTestCase):
    """Blocks are due on a fixed schedule from the start: one every gap, or
    one block size limit per write rate; a late wake-up is made up at once,
    so the count over the write time is exact to a block or two."""

    BLOCK = 8192
    WRITE = 2.0  # seconds

    def test_blocks_in_the_write_time_follow_the_rate_or_the_gap(self):
        cases = [
            # (what, settings, blocks per second)
            ("write rate of 1000 blocks a second",
             dict(write_rate=1000 * self.BLOCK, request_size=self.BLOCK), 1000),
            ("write rate with requests smaller than the block size limit",
             dict(write_rate=1000 * self.BLOCK, request_size=self.BLOCK // 4), 1000),
            ("constant gap of 2 ms", dict(gap=0.002, request_size=self.BLOCK), 500),
        ]
        _, proxy = self.start_daemon(*REALTIME)
        for flow_id, (_, settings, _) in enumerate(cases):
            port = add_destination(proxy, flow_id=flow_id, read_duration=self.WRITE + 2,
                                   maximum_block_size=self.BLOCK)["listen_data_port"]
            add_source(proxy, flow_id=flow_id, destination_port=port, write_duration=self.WRITE,
                       read_duration=0.0, maximum_block_size=self.BLOCK, **settings)
        self.assertEqual(proxy.start_flows({"start_timestamp": 0}), 0)
        finals = self.finals(proxy, [(i, e) for i in range(len(cases))
                                     for e in (ENDPOINT_SOURCE, ENDPOINT_DESTINATION)])
        for flow_id, (what, settings, per_second) in enumerate(cases):
            source = finals[flow_id, ENDPOINT_SOURCE]
            destination = finals[flow_id, ENDPOINT_DESTINATION]
            blocks = source["request_blocks_written"]
            expected = per_second * self.WRITE
            summary = "%s: %d blocks in %.1f s, %d expected" % (what, blocks, self.WRITE, expected)
            self.assertLessEqual(abs(blocks - expected), 0.01 * expected, summary)
            self.assertEqual(source["bytes_written"], blocks * settings["request_size"], summary)
            self.assertEqual(destination["bytes_read"], source["bytes_written"], summary)


class Shutdown(EndpointTestCase):
    """A source with shutdown half-closes once its write time is over, while
    it still reads; without it, the peer sees the end only when the flow
    ends."""

    WRITE = 1.0  # seconds
    READ = 3.0

    def test_peer_sees_the_end_of_the_stream_after_the_write_time(self):
        # (shutdown, least and most seconds from the start to the end of
        # the stream); the slack is for a loaded machine.
        cases = [(True, self.WRITE, self.WRITE + 1.0), (False, self.READ, self.READ + 2.0)]
        for flow_id, (shutdown, earliest, latest) in enumerate(cases):
            with self.subTest(shutdown=shutdown):
                _, proxy = self.start_daemon()
                listener = self.listen()
                add_source(proxy, flow_id=flow_id, destination_port=listener.getsockname()[1],
                           write_duration=self.WRITE, read_duration=self.READ,
                           maximum_block_size=1000, request_size=1000, gap=0.01,
                           shutdown=shutdown)
                peer = self.accept(listener)
                peer.settimeout(self.READ + 5)
                # The daemon takes its start time while it handles the call,
                # so the flow's write time cannot begin before the call is
                # made; the reply may come late on a loaded machine.
                started = time.monotonic()
                self.assertEqual(proxy.start_flows({"start_timestamp": 0}), 0)
                received = 0
                while chunk := peer.recv(65536):
                    received += len(chunk)
                ended = time.monotonic() - started
                self.assertGreater(received, 0)
                self.assertGreaterEqual(ended, earliest - 0.05)
                self.assertLess(ended, latest, "end of stream after %.2f s" % ended)
                source = self.finals(proxy, [(flow_id, ENDPOINT_SOURCE)])[flow_id,
                                                                           ENDPOINT_SOURCE]
                self.assertEqual(source["bytes_written"], received)


class Pushy(EndpointTestCase):
    """A pushy writer writes until its socket takes no more, at every cycle,
    and says so in the log; an ordinary one writes one block when the socket
    has room and never meets it full. The reader here is slower than both."""

    def test_only_a_pushy_writer_fills_its_socket(self):
        for flow_id, pushy in enumerate((True, False)):
            with self.subTest(pushy=pushy):
                daemon, proxy = self.start_daemon()
                listener = self.listen()
                add_source(proxy, flow_id=flow_id, destination_port=listener.getsockname()[1],
                           write_duration=1.0, read_duration=0.0, maximum_block_size=8192,
                           request_size=8192, pushy=pushy)
                peer = self.accept(listener)
                peer.settimeout(5)
                self.assertEqual(proxy.start_flows({"start_timestamp": 0}), 0)
                received = 0
                while chunk := peer.recv(65536):
                    received += len(chunk)
                    time.sleep(0.002)  # about 30 MB/s at most
                self.finals(proxy, [(flow_id, ENDPOINT_SOURCE)])
                full = "write queue limit hit for flow %d" % flow_id
                if pushy:
                    self.assertTrue(daemon.wait_for_log(full, 5), daemon.log())
                else:
                    self.assertNotIn(full, daemon.log())
                self.assertGreater(received, 0)


if __name__ == "__main__":
    unittest.main()
