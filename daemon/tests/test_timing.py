"""The worker keeps the schedule of request blocks on loopback.

Gaps are read from the writer's timestamps in the block headers by a raw
Python receiver. Tolerances hold on a loaded machine (the suite runs many
tests at once); builds with a sanitizer get wider ones, said in the failure
message. The faults caught: a worker that only looks at the clock every
10 ms (RTTs of about 4 ms between two daemons, gaps bunched on 10 ms ticks)
and responses held back by Nagle's algorithm for a whole gap.
"""

import concurrent.futures
import statistics
import unittest

import timing_scenarios as ts

SANITIZED = ts.sanitized()
NOTE = " (sanitizer build: wider bounds)" if SANITIZED else ""


class RequestResponseTiming(unittest.TestCase):
    def test_two_daemons_answer_as_fast_as_one(self):
        # Two processes each wake once more per round trip than one (about
        # 15 us here, as in a plain ping-pong between two processes); the
        # worker that looks at the clock every 10 ms costs about 4 ms
        # between two daemons, in every run. Both run side by side, so that
        # they meet the same load of the machine, and the best of up to
        # three rounds counts: another test's burst can slow one round.
        allowance = 0.001 if SANITIZED else 0.0005
        rounds = []
        for _ in range(3):
            with concurrent.futures.ThreadPoolExecutor(2) as pool:
                on_one = pool.submit(ts.request_response_rtt, False)
                on_two = pool.submit(ts.request_response_rtt, True)
                one, two = on_one.result(), on_two.result()
            self.assertGreater(two["responses"], 1000)
            rounds.append("%.3f ms on two daemons, %.3f ms on one"
                          % (two["rtt_average"] * 1e3, one["rtt_average"] * 1e3))
            if two["rtt_average"] <= max(1.5 * one["rtt_average"], allowance):
                return
        self.fail("average RTT %s%s" % ("; ".join(rounds), NOTE))

    def test_corked_responder_answers_at_once(self):
        result = ts.corked_responder_rtt()
        self.assertGreater(result["responses"], 20)
        # The cork's timer would hold each response for 200 ms.
        self.assertLess(result["rtt_average"], 0.02, "%r" % result)


class GapTiming(unittest.TestCase):
    def test_uniform_gaps_keep_their_range_and_mean(self):
        reference = ts.start_reference_gaps(0.004, 0.006, 1000)
        gaps, _ = ts.request_gaps(ts.DISTRIBUTION_UNIFORM, 0.004, 0.006, 1000, 30)
        bare = ts.reference_gaps(reference)
        self.assertGreaterEqual(len(gaps), 1000)

        def inside(values):
            return sum(1 for g in values if 0.003 <= g <= 0.008) / len(values)

        summary = ("gaps %.3f to %.3f ms, mean %.3f ms, %.1f %% in 3 to 8 ms; a bare sleeper "
                   "beside it: %.1f %%%s" % (min(gaps) * 1e3, max(gaps) * 1e3,
                                             statistics.mean(gaps) * 1e3, inside(gaps) * 100,
                                             inside(bare) * 100, NOTE))
        # A late wake-up of a loaded machine moves one gap out and the next
        # one in, so the bound follows what a bare process keeping the same
        # schedule at the same priority meets at the same time (on a virtual
        # host, 1 to 3 % of its wake-ups come a millisecond or more late).
        # The 10 ms tick put most gaps outside.
        required = min(0.95 if SANITIZED else 0.99, inside(bare) - 0.02)
        self.assertGreaterEqual(inside(gaps), required, summary)
        self.assertAlmostEqual(statistics.mean(gaps), 0.005, delta=0.0005, msg=summary)

    def test_uniform_gaps_arrive_at_another_daemon_in_range(self):
        if not ts.REALTIME:
            # An ordinary thread on a machine as busy as the suite makes it
            # wakes late now and then, and one late block shows as one long
            # and one short gap.
            self.skipTest("the daemons need root for real-time priority")
        if SANITIZED:
            # Two sanitized daemons lag each other by milliseconds now and
            # then, even at real-time priority on an idle machine.
            self.skipTest("arrival timing between daemons is measured in the normal build")
        # A source that spun its processor at real-time priority held the
        # reading daemon back until the kernel's real-time throttling let it
        # run: gaps of 50 ms, in every run. A virtual host that stops one of
        # its processors for a few milliseconds does so now and then, which
        # shows as one long and one short gap, so a second run decides. The
        # gaps' range is held at the source by the test above: here two
        # processes' late wake-ups add up, and on a virtual host most
        # quarter-second intervals saw one.
        summaries = []
        for _ in range(2):
            result = ts.arrival_gaps()
            self.assertGreater(result["blocks"], 900, "%r" % result)
            intervals = result["intervals"]
            self.assertGreaterEqual(len(intervals), 15, "%r" % result)
            outside = [(low, high) for low, high in intervals if low < 0.003 or high > 0.008]
            summaries.append(
                "IAT %.3f / %.3f / %.3f ms (min/avg/max), %d of %d intervals with a gap outside "
                "3 to 8 ms%s" % (result["iat_min"] * 1e3, result["iat_average"] * 1e3,
                                 result["iat_max"] * 1e3, len(outside), len(intervals), NOTE))
            if result["iat_max"] <= 0.025 and abs(result["iat_average"] - 0.005) <= 0.0005:
                return
        self.fail("in two runs: " + "; ".join(summaries))

    def test_exponential_gaps_follow_their_distribution(self):
        mean = 0.005
        gaps, _ = ts.request_gaps(ts.DISTRIBUTION_EXPONENTIAL, mean, 0, 1000, 30)
        self.assertGreaterEqual(len(gaps), 1000)
        distance, p = ts.ks_exponential(gaps, mean)
        # With the 10 ms tick p was about 1e-218.
        self.assertGreater(p, 1e-4 if SANITIZED else 0.001,
                           "KS distance %.4f, p %.3g, mean %.3f ms%s"
                           % (distance, p, statistics.mean(gaps) * 1e3, NOTE))


if __name__ == "__main__":
    unittest.main()
