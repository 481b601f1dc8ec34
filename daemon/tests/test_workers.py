"""The daemon's worker threads: placement of endpoints, and the calls that
reach every worker (start_flows, stop_flow, get_status, the endpoint limit).

The workers are named "worker N" (N from 0), so /proc/PID/task shows which
threads they are and how much processor time each used.
"""

import os
import time
import unittest
import xmlrpc.client

from daemon_process import Daemon, wait_until
from flow_calls import (ENDPOINT_DESTINATION, ENDPOINT_SOURCE, KIND_FINAL, KIND_INTERVAL,
                        ReportPoller, add_destination, add_source, close_proxy, status_reply)

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def worker_cpu_seconds(pid):
    """Processor seconds (user and system) used so far by each worker thread,
    by thread name."""
    used = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        base = "/proc/%d/task/%s/" % (pid, tid)
        try:
            with open(base + "comm") as f:
                name = f.read().strip()
            with open(base + "stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if name.startswith("worker "):
            used[name] = (int(fields[11]) + int(fields[12])) / CLOCK_TICKS
    return used


class WorkersTestCase(unittest.TestCase):
    """A daemon with the given number of workers, stopped after the test."""

    WORKERS = 4

    def setUp(self):
        self.daemon = Daemon("-t", str(self.WORKERS))
        self.proxy = self.daemon.proxy()
        # The control port answers before the workers have started.
        wait_until(lambda: len(worker_cpu_seconds(self.daemon.process.pid)) >= self.WORKERS, 10)

    def tearDown(self):
        close_proxy(self.proxy)
        log = self.daemon.log()
        alive = self.daemon.process.poll() is None
        status = self.daemon.stop()
        self.daemon.__exit__(None, None, None)
        self.assertTrue(alive, "the daemon died during the test:\n" + log)
        self.assertEqual(status, 0, log)
        self.assertNotIn("runtime error:", log)

    def add_pair(self, flow_id, **settings):
        """A flow with both endpoints on this daemon: the destination, then
        the source, each with the settings."""
        port = add_destination(self.proxy, flow_id=flow_id, **settings)["listen_data_port"]
        add_source(self.proxy, flow_id=flow_id, destination_port=port, **settings)

    def assertFault(self, call, code, text):
        with self.assertRaises(xmlrpc.client.Fault) as caught:
            call()
        self.assertEqual((caught.exception.faultCode, caught.exception.faultString), (code, text))


class Placement(WorkersTestCase):
    def test_the_daemon_runs_the_workers_asked_for(self):
        self.assertEqual(sorted(worker_cpu_seconds(self.daemon.process.pid)),
                         ["worker %d" % i for i in range(self.WORKERS)])

    def test_both_endpoints_of_a_bulk_flow_keep_a_worker_busy_each(self):
        # Pushy bulk traffic both ways for a second: each endpoint alone
        # keeps its worker busy, so two workers use the processor.
        self.add_pair(1, write_duration=1.0, read_duration=1.0, pushy=True)
        before = worker_cpu_seconds(self.daemon.process.pid)
        self.proxy.start_flows({"start_timestamp": 0})
        finals = ReportPoller(self.proxy).wait_for_finals(
            [(1, ENDPOINT_SOURCE), (1, ENDPOINT_DESTINATION)], 30.0)
        after = worker_cpu_seconds(self.daemon.process.pid)
        used = sorted(after[name] - before[name] for name in after)
        self.assertEqual(len(finals), 2)
        self.assertGreater(finals[1, ENDPOINT_DESTINATION]["bytes_read"], 0)
        # The two busy ones each used a good part of the second, the others
        # next to nothing.
        self.assertGreater(used[-2], 0.2, used)
        self.assertLess(sum(used[:-2]), 0.1, used)


class DefaultWorkers(unittest.TestCase):
    def test_one_worker_per_online_processor_at_most_16(self):
        expected = min(16, os.sysconf("SC_NPROCESSORS_ONLN"))
        with Daemon() as daemon:
            pid = daemon.process.pid
            wait_until(lambda: len(worker_cpu_seconds(pid)) >= expected, 10)
            self.assertEqual(len(worker_cpu_seconds(pid)), expected)


class DaemonWideCalls(WorkersTestCase):
    def test_flows_on_all_workers_start_from_one_start_time(self):
        for flow_id in range(self.WORKERS):
            add_destination(self.proxy, flow_id=flow_id, read_duration=0.5,
                            reporting_interval=0.2)
        self.proxy.start_flows({"start_timestamp": 0})
        poller = ReportPoller(self.proxy)
        finals = poller.wait_for_finals([(i, ENDPOINT_DESTINATION) for i in range(self.WORKERS)],
                                        10.0)
        self.assertEqual(len(finals), self.WORKERS)
        firsts = [poller.intervals(i, ENDPOINT_DESTINATION)[0] for i in range(self.WORKERS)]
        begins = [r["begin"] for r in firsts] + [r["begin"] for r in finals.values()]
        self.assertLess(max(begins) - min(begins), 0.001, begins)

    def test_stop_by_id_status_and_unknown_id_over_all_workers(self):
        for flow_id in range(1, 5):  # one destination on each worker
            add_destination(self.proxy, flow_id=flow_id)
        self.proxy.start_flows({"start_timestamp": 0})
        self.assertEqual(self.proxy.get_status(), status_reply(1, 4))
        poller = ReportPoller(self.proxy)
        for flow_id, left in ((3, 3), (4, 2), (1, 1)):
            self.assertEqual(self.proxy.stop_flow({"flow_id": flow_id}), [])
            self.assertEqual([(r["id"], r["type"]) for r in poller.poll()], [(flow_id, KIND_FINAL)])
            self.assertEqual(self.proxy.get_status(), status_reply(1, left))
        self.assertFault(lambda: self.proxy.stop_flow({"flow_id": 3}), -500, "Unknown flow id")
        # The daemon's last endpoint ends its started state, whichever worker held it.
        self.assertEqual(self.proxy.stop_flow({"flow_id": 2}), [])
        self.assertEqual(self.proxy.get_status(), status_reply(0, 0))
        # A flow added now waits for the next start_flows, though its worker
        # had started before.
        add_destination(self.proxy, flow_id=5, read_duration=0.0)
        time.sleep(0.1)
        self.assertEqual(self.proxy.get_status(), status_reply(0, 1))

    def test_stop_by_id_takes_the_oldest_endpoint_on_any_worker(self):
        # One endpoint on each of the four workers, then a fifth on worker
        # 0: the endpoints with id 7 are, oldest first, a destination on
        # worker 1, a source on worker 2 and a destination on worker 0.
        add_destination(self.proxy, flow_id=1)
        add_destination(self.proxy, flow_id=7)
        add_source(self.proxy, flow_id=7, destination_port=9, late_connect=1)
        add_destination(self.proxy, flow_id=2)
        add_destination(self.proxy, flow_id=7)
        poller = ReportPoller(self.proxy)
        for endpoint in (ENDPOINT_DESTINATION, ENDPOINT_SOURCE, ENDPOINT_DESTINATION):
            self.proxy.stop_flow({"flow_id": 7})
            self.assertEqual([(r["id"], r["endpoint"]) for r in poller.poll()], [(7, endpoint)])
        self.assertFault(lambda: self.proxy.stop_flow({"flow_id": 7}), -500, "Unknown flow id")
        self.assertEqual(self.proxy.get_status(), status_reply(0, 2))

    def test_stop_all_ends_every_endpoint_on_every_worker(self):
        for flow_id in range(6):
            self.add_pair(flow_id, write_duration=60.0, gap=0.01, request_size=100)
        self.proxy.start_flows({"start_timestamp": 0})
        self.assertEqual(self.proxy.get_status(), status_reply(1, 12))
        self.assertEqual(self.proxy.stop_flow({"flow_id": -1}), [])
        self.assertEqual(self.proxy.get_status(), status_reply(0, 0))
        poller = ReportPoller(self.proxy)
        poller.poll()
        self.assertEqual(sorted(poller.finals()),
                         sorted((i, e) for i in range(6)
                                for e in (ENDPOINT_SOURCE, ENDPOINT_DESTINATION)))

    def test_the_endpoint_limit_counts_every_worker(self):
        for flow_id in range(511):
            add_destination(self.proxy, flow_id=flow_id)
        # The 512th is a source whose peer is on this daemon too.
        add_source(self.proxy, flow_id=511, destination_port=9, late_connect=1)
        limit = (-500, "Can not accept another flow, already handling 512 flows.")
        self.assertFault(lambda: add_destination(self.proxy, flow_id=512), *limit)
        self.assertEqual(self.proxy.get_status(), status_reply(0, 512))
        # A freed place can be taken again, and only that one.
        self.proxy.stop_flow({"flow_id": 2})
        add_destination(self.proxy, flow_id=600)
        self.assertFault(lambda: add_destination(self.proxy, flow_id=601), *limit)


class SharedFlows(WorkersTestCase):
    """With more than two endpoints per worker, any worker moves the data of
    the flows that simply move blocks, whichever worker owns them; every
    flow still keeps its own bytes, reports and round trips."""

    WORKERS = 2

    def add_flow(self, flow_id, **source_settings):
        """A destination that reads for 2 s, and a source that writes for 1 s
        with the settings and reports every quarter-second."""
        port = add_destination(self.proxy, flow_id=flow_id,
                               read_duration=2.0)["listen_data_port"]
        add_source(self.proxy, flow_id=flow_id, destination_port=port, write_duration=1.0,
                   reporting_interval=0.25, **source_settings)

    def test_bulk_and_request_response_flows_keep_what_they_measure(self):
        bulk = [1, 2, 3, 4, 5]
        for flow_id in bulk:
            self.add_flow(flow_id, read_duration=0.0, request_size=8192)
        # Request/response among them: its endpoints are left to their
        # owners whenever a response is on its way.
        self.add_flow(9, read_duration=1.5, request_size=100, response_size=2000, gap=0.01)
        self.proxy.start_flows({"start_timestamp": 0})
        time.sleep(0.4)
        # The destination, the older endpoint; its source then meets the
        # closed connection and ends too.
        self.assertEqual(self.proxy.stop_flow({"flow_id": 3}), [])
        poller = ReportPoller(self.proxy)
        keys = [(i, e) for i in bulk + [9] for e in (ENDPOINT_SOURCE, ENDPOINT_DESTINATION)]
        finals = poller.wait_for_finals(keys, 20.0)
        self.assertEqual(sorted(finals), sorted(keys))
        for flow_id in bulk + [9]:
            source = finals[flow_id, ENDPOINT_SOURCE]
            self.assertGreater(source["bytes_written"], 0, flow_id)
            if flow_id != 3:  # a stopped flow may leave bytes in flight
                self.assertEqual(finals[flow_id, ENDPOINT_DESTINATION]["bytes_read"],
                                 source["bytes_written"], flow_id)
        # No bulk source went through an interval of its write time without writing.
        for flow_id in (1, 2, 4, 5):
            start = finals[flow_id, ENDPOINT_SOURCE]["begin"]
            rows = [r for r in poller.intervals(flow_id, ENDPOINT_SOURCE) if r["end"] < start + 1.0]
            self.assertGreaterEqual(len(rows), 3, flow_id)
            self.assertTrue(all(r["bytes_written"] > 0 for r in rows), (flow_id, rows))
        rr_source, rr_destination = finals[9, ENDPOINT_SOURCE], finals[9, ENDPOINT_DESTINATION]
        self.assertGreater(rr_source["response_blocks_read"], 50)
        self.assertEqual(rr_source["response_blocks_read"],
                         rr_destination["response_blocks_written"])
        self.assertGreater(rr_source["rtt_min"], 0.0)
        self.assertLess(rr_source["rtt_max"], 1.0)
        self.assertEqual(self.proxy.get_status(), status_reply(0, 0))


class SingleWorker(WorkersTestCase):
    WORKERS = 1

    def test_one_worker_holds_every_flow(self):
        self.assertEqual(list(worker_cpu_seconds(self.daemon.process.pid)), ["worker 0"])
        self.add_pair(1, write_duration=0.3, read_duration=0.3, request_size=1000, gap=0.01,
                      reporting_interval=0.1)
        self.proxy.start_flows({"start_timestamp": 0})
        poller = ReportPoller(self.proxy)
        finals = poller.wait_for_finals([(1, ENDPOINT_SOURCE), (1, ENDPOINT_DESTINATION)], 10.0)
        self.assertEqual(finals[1, ENDPOINT_DESTINATION]["bytes_read"],
                         finals[1, ENDPOINT_SOURCE]["bytes_written"])
        self.assertGreater(len(poller.intervals(1, ENDPOINT_SOURCE)), 0)
        self.assertEqual(self.proxy.get_status(), status_reply(0, 0))


if __name__ == "__main__":
    unittest.main()
