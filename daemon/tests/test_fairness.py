"""One flow or one peer cannot take the worker from the others.

Pushy flows return to the cycle for their reports, large responses go out
over many cycles without holding control calls, a peer that never reads
ends only its own flow, and urgent data does not make the worker spin.
"""

import unittest

import timing_scenarios as ts
from timing_scenarios import sanitized

SANITIZED = sanitized()
CALL_LIMIT = 0.5 if SANITIZED else 0.25  # seconds; a call waited 2 s behind a blocked write


class WorkerShare(unittest.TestCase):
    def test_pushy_flow_keeps_every_interval_report(self):
        result = ts.pushy_interval_rows(seconds=3.0, interval=0.5)
        self.assertGreater(result["bytes_written"], 0)
        # Five reports fall due while the source writes, and one closes it.
        lengths = [round(r["end"] - r["begin"], 3) for r in result["source_reports"]]
        self.assertEqual(result["source_rows"], 6, "interval lengths %r" % lengths)
        self.assertGreaterEqual(result["destination_rows"], 6)
        for report in result["source_reports"][:-1]:
            self.assertAlmostEqual(report["end"] - report["begin"], 0.5, delta=0.1)
        self.assertLess(result["status_latency_max"], CALL_LIMIT)

    def test_pushy_flows_share_one_daemon(self):
        # Each bounded loop gets its share of a cycle, not the first flow
        # in the list all of it.
        moved = ts.pushy_pairs_share(pairs=4, seconds=2.0)
        self.assertGreater(min(moved), 0.5 * max(moved), "bytes per flow %r" % moved)

    def test_large_responses_on_one_daemon(self):
        result = ts.large_responses(response_size=4000000, seconds=3.0)
        self.assertGreater(result["responses"], 10, result["log"])
        self.assertGreaterEqual(result["flow_seconds"], 3.0, result["log"])
        self.assertLess(result["status_latency_max"], CALL_LIMIT)
        self.assertNotIn("premature end of test", result["log"])

    def test_peer_that_never_reads_ends_only_its_own_flow(self):
        alone = ts.bystander_throughput(False)
        beside = ts.bystander_throughput(True, stranger_wait=25.0)
        self.assertGreater(beside["stranger_requests"], 0)
        # The worker spun on the peer's full socket and left the bystander
        # a thousandth of its throughput.
        self.assertGreater(beside["throughput"], 0.3 * alone["throughput"],
                           "%.1f MB/s beside the peer, %.1f MB/s alone"
                           % (beside["throughput"] / 1e6, alone["throughput"] / 1e6))
        ended = beside["stranger_ended_after"]
        self.assertTrue(9.0 < ended < 20.0, "the peer's endpoint ended after %.1f s" % ended)
        self.assertIn("flow 9: peer read nothing of a pending response for 10 s, abort flow",
                      beside["log"])

    def test_peer_that_never_reads_fills_its_own_socket(self):
        result = ts.non_reading_peer(response_size=1000000)
        # The daemon reads the requests whose responses fit among the ones it
        # owes, then leaves the rest in the peer's socket: a reader without
        # that bound takes everything and keeps growing.
        self.assertTrue(result["blocked"], "%d bytes sent, never blocked" % result["sent"])
        self.assertLess(result["sent"], 64 * 2**20)
        self.assertLess(result["growth_kib"], 16 * 1024, "%r" % result)
        self.assertTrue(result["daemon_answers"])
        ended = result["ended_after"]
        self.assertTrue(9.0 < ended < 20.0, "the peer's endpoint ended after %.1f s" % ended)
        self.assertIn("flow 9: peer read nothing of a pending response for 10 s, abort flow",
                      result["log"])

    def test_urgent_byte_does_not_make_the_worker_spin(self):
        result = ts.urgent_byte_cpu(measure=1.0)
        self.assertTrue(result["daemon_answers"])
        # A spinning worker uses the whole second.
        self.assertLess(result["cpu_seconds"], 0.3, "%r" % result)

    def test_source_that_reads_nothing_does_not_spin(self):
        # Its read direction is over from the start; the past end of it
        # once made every wait of the worker return at once.
        result = ts.slow_source_cpu()
        self.assertLess(result["cpu_seconds"], 0.3, "%r" % result)


class MutualRequests(unittest.TestCase):
    def test_endpoints_asking_each_other_1_mb_keep_answering(self):
        # Each endpoint writes 1 MB requests for 1 MB responses with no gap.
        # Both used to stop reading with a response pending and both
        # sockets full: not one response arrived.
        for two_daemons in (False, True):
            with self.subTest(two_daemons=two_daemons):
                result = ts.mutual_large_responses(response_size=1000000, request_size=1000000,
                                                   gap=0.0, seconds=2.0, two_daemons=two_daemons)
                summary = "requests %r, responses %r" % (result["requests"], result["responses"])
                for written, answered in zip(result["requests"], result["responses"]):
                    self.assertGreater(written, 20, summary)
                    # The last requests are answered while the endpoints read on.
                    self.assertGreaterEqual(answered, 0.99 * written, summary)
                self.assertLess(result["status_latency_max"], CALL_LIMIT)
                self.assertNotIn("abort flow", result["log"])


if __name__ == "__main__":
    unittest.main()
