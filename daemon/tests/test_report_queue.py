"""The daemon's report queue with the most endpoints a daemon holds.

256 flows with both endpoints on one daemon make 512 interval reports in
each reporting interval. The queue keeps 250 interval reports and 4 more
for each endpoint, so a client that fetches only now and then loses none,
and one that never fetches finds the queue full and the drops counted in
get_status.
"""

import time
import unittest

from daemon_process import start_checked_daemon
from flow_calls import (ENDPOINT_DESTINATION, ENDPOINT_SOURCE, KIND_FINAL, KIND_INTERVAL,
                        ReportPoller, add_destination, add_source, dropped_reports)

PAIRS = 256
ENDPOINTS = 2 * PAIRS
QUEUE_BOUND = 250 + 16 * ENDPOINTS  # interval reports the queue keeps for them
FINALS_TIMEOUT = 60.0  # seconds; generous for sanitizer builds


class ReportQueue(unittest.TestCase):
    def setUp(self):
        self.daemon = start_checked_daemon(self)
        self.proxy = self.daemon.proxy()

    def add_pairs(self, duration, interval):
        """PAIRS flows of small blocks, both endpoints reporting at interval."""
        for i in range(PAIRS):
            port = add_destination(self.proxy, flow_id=i, read_duration=duration,
                                   reporting_interval=interval)["listen_data_port"]
            add_source(self.proxy, flow_id=i, destination_port=port, write_duration=duration,
                       read_duration=0.0, request_size=1000, gap=0.05,
                       reporting_interval=interval)
        self.assertEqual(self.proxy.get_status()["num_flows"], ENDPOINTS)
        self.assertEqual(self.proxy.start_flows({"start_timestamp": 0}), 0)

    def all_finals(self, poller):
        keys = [(i, e) for i in range(PAIRS) for e in (ENDPOINT_SOURCE, ENDPOINT_DESTINATION)]
        finals = poller.wait_for_finals(keys, FINALS_TIMEOUT)
        self.assertEqual(sorted(finals), sorted(keys))
        return finals

    def test_a_client_that_fetches_only_after_the_end_loses_no_report(self):
        # Three intervals and a closing one of half an interval for each
        # endpoint, 2048 interval reports, are all queued when the last
        # flow ends, while the ended endpoints leave the daemon's list.
        interval = 1.0
        self.add_pairs(3.5, interval)
        time.sleep(4.0)
        poller = ReportPoller(self.proxy)
        finals = self.all_finals(poller)
        self.assertEqual(dropped_reports(self.proxy), 0)
        for (flow_id, endpoint), final in finals.items():
            where = "flow %d endpoint %d" % (flow_id, endpoint)
            reports = poller.intervals(flow_id, endpoint)
            self.assertEqual(len(reports), 4, where)
            # A dropped report would leave a gap in the chain of intervals.
            self.assertEqual(reports[0]["begin"], final["begin"], where)
            for earlier, later in zip(reports, reports[1:]):
                self.assertEqual(later["begin"], earlier["end"], where)
            # Only a closing report shorter than a fifth of the interval
            # is left out, and no drop is counted for it.
            self.assertLess(final["end"] - reports[-1]["end"], 0.2 * interval + 0.05, where)

    def test_a_queue_nobody_fetches_stays_full_and_counts_its_drops(self):
        self.add_pairs(60.0, 0.05)
        time.sleep(1.5)  # 30 intervals of 512 endpoints
        first = dropped_reports(self.proxy)
        self.assertGreater(first, 0)
        time.sleep(0.5)
        second = dropped_reports(self.proxy)
        self.assertGreater(second, first)

        # Each ending endpoint makes a closing interval report and its
        # final report; the queue stays full, and the finals get in.
        self.assertEqual(self.proxy.stop_flow({"flow_id": -1}), [])
        self.assertGreaterEqual(dropped_reports(self.proxy), second)
        poller = ReportPoller(self.proxy)
        poller.poll()
        kinds = [r["type"] for r in poller.reports]
        self.assertEqual(kinds.count(KIND_INTERVAL), QUEUE_BOUND)
        self.assertEqual(kinds.count(KIND_FINAL), ENDPOINTS)
        self.assertEqual(len(poller.finals()), ENDPOINTS)


if __name__ == "__main__":
    unittest.main()
