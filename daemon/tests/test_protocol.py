"""The daemon's control protocol, driven with Python's own XML-RPC client.

A different XML-RPC implementation than the daemon's own checks what really
travels: the replies and the types of their members, the checks of the flow
settings, the library's faults for malformed calls, the flow limit and the
chunking of get_reports.
"""

import errno
import math
import os
import re
import socket
import struct
import time
import unittest
import xmlrpc.client

from daemon_process import Daemon, wait_until
from flow_calls import (ENDPOINT_DESTINATION, ENDPOINT_SOURCE, KIND_FINAL,
                        KIND_INTERVAL, MISSING, NO_SAMPLE_MAX, NO_SAMPLE_MIN, ReportPoller,
                        add_destination, add_source, close_proxy, flow_groups, status_reply,
                        status_value)

SETTINGS_INCORRECT = (-501, "Flow settings incorrect")
OPTION_TOO_LONG = (-501, "Too long extra socket option length")
DAEMON_TEXTS = {SETTINGS_INCORRECT[1], OPTION_TOO_LONG[1]}

KEEPALIVE_ON = (0, socket.SO_KEEPALIVE, struct.pack("=i", 1))
UUID_TEXT = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}$")
TCP_FIELDS = ("tcpi_snd_cwnd", "tcpi_snd_ssthresh", "tcpi_unacked", "tcpi_sacked", "tcpi_lost",
              "tcpi_retrans", "tcpi_retransmits", "tcpi_fackets", "tcpi_reordering", "tcpi_rtt",
              "tcpi_rttvar", "tcpi_rto", "tcpi_backoff", "tcpi_ca_state", "tcpi_snd_mss")


def padded_loopback(length):
    """127.0.0.1 written with leading zeros to the given length (0177 is octal 127).

    The resolver parses it as a number, so no name lookup leaves the machine.
    None where the C library does not take the form as numeric.
    """
    text = "0" * (length - len("177.0.0.1")) + "177.0.0.1"
    try:
        socket.getaddrinfo(text.encode(), 1, socket.AF_INET, socket.SOCK_STREAM, 0,
                           socket.AI_NUMERICHOST)
    except (socket.gaierror, UnicodeError):
        return None
    return text


def kernel_buffer_size(which, requested):
    """The size the kernel gives a fresh TCP socket for a requested buffer size."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        if requested > 0:
            s.setsockopt(socket.SOL_SOCKET, which, requested)
        return s.getsockopt(socket.SOL_SOCKET, which)


def system_congestion_control():
    with open("/proc/sys/net/ipv4/tcp_congestion_control") as f:
        return f.read().strip()


class DaemonTestCase(unittest.TestCase):
    """One fresh daemon per test, with a client and helpers for faults and the log."""

    def setUp(self):
        self.daemon = Daemon()
        self.proxy = self.daemon.proxy()

    def tearDown(self):
        close_proxy(self.proxy)
        alive = self.daemon.process.poll() is None
        status = self.daemon.stop()
        log = self.daemon.log()
        self.daemon.__exit__(None, None, None)
        self.assertTrue(alive, "the daemon died during the test:\n" + log)
        self.assertEqual(status, 0, log)
        self.assertNotIn("runtime error:", log)  # the undefined behaviour sanitizer

    def status(self):
        return self.proxy.get_status()

    def num_flows(self):
        return self.status()["num_flows"]

    def assertFault(self, call, code, text):
        with self.assertRaises(xmlrpc.client.Fault) as caught:
            call()
        self.assertEqual((caught.exception.faultCode, caught.exception.faultString), (code, text))

    def assertLogged(self, text):
        self.assertTrue(self.daemon.wait_for_log(text, 5.0),
                        "%r not in the daemon's log:\n%s" % (text, self.daemon.log()))

    def stop_all(self):
        self.assertEqual(self.proxy.stop_flow({"flow_id": -1}), [])
        ReportPoller(self.proxy).poll()


class Replies(DaemonTestCase):
    def assertMembers(self, value, types):
        self.assertIsInstance(value, dict)
        self.assertEqual(sorted(value), sorted(types))
        for key, wanted in types.items():
            self.assertIs(type(value[key]), wanted, "member %s is %r" % (key, value[key]))

    def test_every_method_replies_with_its_layout(self):
        version = self.proxy.get_version()
        self.assertMembers(version, {"version": str, "api_version": int, "os_name": str,
                                     "os_release": str})
        self.assertEqual((version["version"], version["api_version"]), ("0.8.2", 3))
        self.assertEqual((version["os_name"], version["os_release"]),
                         (os.uname().sysname, os.uname().release))

        status = self.proxy.get_status()
        self.assertMembers(status, {"started": int, "num_flows": int,
                                    "dropped_interval_reports_high": int,
                                    "dropped_interval_reports_low": int})
        self.assertEqual(status, status_reply(0, 0))
        self.assertMembers(self.proxy.get_uuid(), {"server_uuid": str})
        reports = self.proxy.get_reports()
        self.assertEqual(reports, [0])
        self.assertIs(type(reports[0]), int)

        destination = add_destination(self.proxy, flow_id=77)
        self.assertMembers(destination, {"flow_id": int, "listen_data_port": int,
                                         "real_listen_send_buffer_size": int,
                                         "real_listen_read_buffer_size": int})
        self.assertEqual(destination["flow_id"], 77)
        self.assertTrue(0 < destination["listen_data_port"] < 65536)
        source = add_source(self.proxy, flow_id=78, late_connect=1,
                            destination_port=destination["listen_data_port"])
        self.assertMembers(source, {"flow_id": int, "cc_alg": str, "real_send_buffer_size": int,
                                    "real_read_buffer_size": int})
        self.assertEqual(source["flow_id"], 78)
        # An empty cc_alg keeps the system's default, which the reply names.
        self.assertEqual(source["cc_alg"], system_congestion_control())

        started = self.proxy.start_flows({"start_timestamp": 0})
        self.assertIs(type(started), int)
        self.assertEqual(started, 0)
        self.assertEqual(self.proxy.stop_flow({"flow_id": 77}), [])
        self.assertEqual(self.proxy.stop_flow({"flow_id": -1}), [])
        finals = ReportPoller(self.proxy).poll()
        self.assertEqual(sorted((r["id"], r["endpoint"], r["type"]) for r in finals),
                         [(77, ENDPOINT_DESTINATION, KIND_FINAL),
                          (78, ENDPOINT_SOURCE, KIND_FINAL)])

    def test_parameters_of_parameterless_methods_are_ignored(self):
        self.assertEqual(self.proxy.get_version(1, "x")["api_version"], 3)
        self.assertEqual(self.proxy.get_status({"a": 1}), status_reply(0, 0))
        self.assertEqual(len(self.proxy.get_uuid(2.5)["server_uuid"]), 36)
        self.assertEqual(self.proxy.get_reports(5, 6), [0])

    def test_real_buffer_sizes_are_those_the_kernel_gives(self):
        for requested in (0, 50000, 1 << 30):
            with self.subTest(requested=requested):
                destination = add_destination(self.proxy, flow_id=1,
                                              requested_send_buffer_size=requested,
                                              requested_read_buffer_size=requested)
                self.assertEqual(
                    (destination["real_listen_send_buffer_size"],
                     destination["real_listen_read_buffer_size"]),
                    (kernel_buffer_size(socket.SO_SNDBUF, requested),
                     kernel_buffer_size(socket.SO_RCVBUF, requested)))
                source = add_source(self.proxy, flow_id=2, late_connect=1,
                                    destination_port=destination["listen_data_port"],
                                    requested_send_buffer_size=requested,
                                    requested_read_buffer_size=requested)
                self.assertEqual(
                    (source["real_send_buffer_size"], source["real_read_buffer_size"]),
                    (kernel_buffer_size(socket.SO_SNDBUF, requested),
                     kernel_buffer_size(socket.SO_RCVBUF, requested)))
                self.stop_all()

    def test_unknown_method_gets_the_library_fault(self):
        with self.assertRaises(xmlrpc.client.Fault) as caught:
            self.proxy.no_such_method()
        self.assertNotIn(caught.exception.faultString, DAEMON_TEXTS)
        self.assertEqual(self.status(), status_reply(0, 0))


# Outcomes of a settings case.
OK = "accepted"
REFUSED = SETTINGS_INCORRECT
DESTINATION, SOURCE, BOTH = ("destination",), ("source",), ("destination", "source")


def settings_cases():
    """(text, endpoints, overrides, outcome) for the checks of the flow settings."""
    ten = [KEEPALIVE_ON] * 10
    cases = [
        ("maximum_block_size 40", BOTH, {"maximum_block_size": 40}, OK),
        ("maximum_block_size 39", BOTH, {"maximum_block_size": 39}, REFUSED),
        ("bind_address of 999 characters", BOTH, {"bind_address": "0" * 990 + "177.0.0.1"},
         REFUSED),
        ("destination_address of 255 characters", SOURCE,
         {"destination_address": "0" * 246 + "177.0.0.1"}, REFUSED),
        ("cc_alg of 15 characters", DESTINATION, {"cc_alg": "a" * 15}, OK),
        # The handler takes it; setting it on the test socket fails.
        ("cc_alg of 15 characters", SOURCE, {"cc_alg": "a" * 15},
         (-500, "Unable to set congestion control algorithm: " + os.strerror(errno.ENOENT))),
        ("cc_alg of 16 characters", BOTH, {"cc_alg": "a" * 16}, REFUSED),
        ("destination_port 0", SOURCE, {"destination_port": 0}, REFUSED),
        ("destination_port 1", SOURCE, {"destination_port": 1}, OK),
        ("destination_port 65535", SOURCE, {"destination_port": 65535}, OK),
        ("destination_port 65536", SOURCE, {"destination_port": 65536}, REFUSED),
        ("destination_port -1", SOURCE, {"destination_port": -1}, REFUSED),
        ("dscp 63", SOURCE, {"dscp": 63}, OK),
        ("dscp 255", SOURCE, {"dscp": 255},
         (-500, "Unable to set DSCP value: " + os.strerror(errno.EINVAL))),
        ("dscp 256", SOURCE, {"dscp": 256}, REFUSED),
        ("dscp -1", SOURCE, {"dscp": -1}, REFUSED),
        ("dscp -1", DESTINATION, {"dscp": -1}, OK),
        ("dscp 256", DESTINATION, {"dscp": 256}, OK),
        ("ten extra options", BOTH, {"extra_socket_options": ten}, OK),
        ("eleven extra options", BOTH, {"extra_socket_options": ten + [KEEPALIVE_ON]}, REFUSED),
        ("count 2 with three entries", BOTH,
         {"extra_socket_options": [KEEPALIVE_ON] * 3, "num_extra_socket_options": 2}, REFUSED),
        ("count 3 with two entries", BOTH,
         {"extra_socket_options": [KEEPALIVE_ON] * 2, "num_extra_socket_options": 3}, REFUSED),
        ("count -1 with no entries", BOTH, {"num_extra_socket_options": -1}, REFUSED),
        ("extra option of level 6", SOURCE, {"extra_socket_options": [(6, 1, b"\1\0\0\0")]},
         (-500, "Unknown socket option level: 6")),
        ("reporting_interval -0.5", SOURCE, {"reporting_interval": -0.5}, REFUSED),
        ("reporting_interval -0.5", DESTINATION, {"reporting_interval": -0.5}, OK),
        ("random_seed -1", BOTH, {"random_seed": -1}, OK),
        ("flow_id 2147483647", BOTH, {"flow_id": 2147483647}, OK),
    ]
    for name in ("write_delay", "write_duration", "read_delay", "read_duration"):
        cases.append((name + " -0.001", BOTH, {name: -0.001}, REFUSED))
        cases.append((name + " 0", BOTH, {name: 0.0}, OK))
    for name in ("requested_send_buffer_size", "requested_read_buffer_size", "write_rate"):
        cases.append((name + " -1", BOTH, {name: -1}, REFUSED))
    for text, overrides in (("bind_address", {"bind_address": padded_loopback(998)}),
                            ("destination_address",
                             {"destination_address": padded_loopback(254)})):
        if None not in overrides.values():
            endpoints = BOTH if text == "bind_address" else SOURCE
            cases.append(("%s of %d characters" % (text, len(next(iter(overrides.values())))),
                          endpoints, overrides, OK))
    return cases


class SettingsChecks(DaemonTestCase):
    def add(self, endpoint, overrides):
        if endpoint == "destination":
            return add_destination(self.proxy, **overrides)
        # A late connect keeps the source from connecting anywhere.
        settings = {"late_connect": 1, "destination_port": 9}
        settings.update(overrides)
        return add_source(self.proxy, **settings)

    def test_accepted_boundaries(self):
        for text, endpoints, overrides, outcome in settings_cases():
            for endpoint in endpoints:
                with self.subTest(case=text, endpoint=endpoint):
                    if outcome == OK:
                        reply = self.add(endpoint, overrides)
                        self.assertEqual(reply["flow_id"], overrides.get("flow_id", 0))
                        self.assertEqual(self.num_flows(), 1)
                        self.stop_all()
                    else:
                        self.assertFault(lambda: self.add(endpoint, overrides), *outcome)
                    self.assertEqual(self.num_flows(), 0)

    def test_refusals_are_logged(self):
        self.assertFault(lambda: add_destination(self.proxy, maximum_block_size=39),
                         *SETTINGS_INCORRECT)
        self.assertLogged("method add_flow_destination failed: Flow settings incorrect\n")
        self.assertFault(lambda: add_source(self.proxy, destination_port=0), *SETTINGS_INCORRECT)
        self.assertLogged("method add_flow_source failed: Flow settings incorrect\n")

    def test_extra_option_value_of_at_most_100_bytes(self):
        for endpoint in DESTINATION + SOURCE:
            with self.subTest(endpoint=endpoint):
                option = (0, socket.SO_KEEPALIVE, struct.pack("=i", 1) + bytes(96))
                self.add(endpoint, {"extra_socket_options": [option]})
                self.assertEqual(self.num_flows(), 1)
                self.stop_all()
                too_long = (0, socket.SO_KEEPALIVE, struct.pack("=i", 1) + bytes(97))
                self.assertFault(lambda: self.add(endpoint, {"extra_socket_options": [too_long]}),
                                 *OPTION_TOO_LONG)
                self.assertEqual(self.num_flows(), 0)
        self.assertLogged("method add_flow_source failed: Too long extra socket option length\n")

    def test_extra_unknown_members_are_accepted(self):
        extra = {index: {"unknown_member_%d" % index: "x"} for index in range(16)}
        option = {"level": 0, "optname": socket.SO_KEEPALIVE, "value": struct.pack("=i", 1),
                  "comment": 5}
        port = add_destination(self.proxy, flow_id=3, extra_socket_options=[option],
                               extra_members={i: m for i, m in extra.items() if i < 15}
                               )["listen_data_port"]
        self.proxy.add_flow_source(*flow_groups(True, flow_id=4, destination_port=port,
                                                late_connect=1, extra_members=extra))
        self.assertEqual(self.num_flows(), 2)
        self.assertEqual(self.proxy.start_flows({"start_timestamp": 0, "extra": [1, 2]}), 0)
        self.assertEqual(self.proxy.stop_flow({"flow_id": -1, "why": "test"}), [])
        self.assertEqual(self.num_flows(), 0)


def malformed_calls():
    """(text, source, parameter structs) of calls that break the parameter layout."""
    moved = flow_groups(False, flow_id=MISSING, extra_members={0: {"flow_id": 0}})
    option = {"level": 0, "optname": socket.SO_KEEPALIVE, "value": struct.pack("=i", 1)}
    return [
        ("late_connect missing", True, flow_groups(True, late_connect=MISSING)),
        ("destination_port missing", True, flow_groups(True, destination_port=MISSING)),
        ("flow_id missing", False, flow_groups(False, flow_id=MISSING)),
        ("flow_id in the group of bind_address", False, moved),
        ("optname missing in an extra option", False, flow_groups(
            False, extra_socket_options=[{"level": 0, "value": struct.pack("=i", 1)}])),
        ("value missing in an extra option", False, flow_groups(
            False, extra_socket_options=[{"level": 0, "optname": 9}])),
        ("value as a string", False, flow_groups(
            False, extra_socket_options=[dict(option, value="x")])),
        ("level as a string", True, flow_groups(
            True, late_connect=1, extra_socket_options=[dict(option, level="0")])),
        ("extra_socket_options as a struct", False, flow_groups(
            False, extra_socket_options={"level": 0})),
        ("flow_id as a string", False, flow_groups(False, flow_id="0")),
        ("maximum_block_size as a double", False, flow_groups(False, maximum_block_size=8192.0)),
        ("pushy as an int", False, flow_groups(False, pushy=1)),
        ("cork as a boolean", False, flow_groups(False, cork=True)),
        ("late_connect as a boolean", True, flow_groups(True, late_connect=True)),
        ("write_delay as an int", False, flow_groups(False, write_delay=0)),
        ("bind_address as an int", False, flow_groups(False, bind_address=0)),
        ("dump_prefix as base64", True, flow_groups(True, dump_prefix=b"x")),
        ("group 15 missing", False, flow_groups(False)[:14]),
        ("group 16 missing", True, flow_groups(True)[:15]),
        ("a group as an array", False, flow_groups(False)[:1] + [[0]] + flow_groups(False)[2:]),
    ]


class MalformedCalls(DaemonTestCase):
    def test_layout_faults_come_from_the_library(self):
        for text, source, params in malformed_calls():
            with self.subTest(case=text):
                method = "add_flow_source" if source else "add_flow_destination"
                with self.assertRaises(xmlrpc.client.Fault) as caught:
                    getattr(self.proxy, method)(*params)
                fault = caught.exception
                self.assertNotIn(fault.faultString, DAEMON_TEXTS)
                self.assertNotEqual(fault.faultCode, -500)
                self.assertLogged("method %s failed: %s\n" % (method, fault.faultString))
                self.assertEqual(self.num_flows(), 0)

    def test_start_and_stop_need_their_int_member(self):
        for method, struct_value in (("start_flows", {}), ("start_flows", {"start_timestamp": "1"}),
                                     ("stop_flow", {"id": 1}), ("stop_flow", {"flow_id": 1.0})):
            with self.subTest(method=method, param=struct_value):
                with self.assertRaises(xmlrpc.client.Fault) as caught:
                    getattr(self.proxy, method)(struct_value)
                self.assertNotEqual(caught.exception.faultString, "Unknown flow id")
                self.assertLogged("method %s failed: %s\n" % (method, caught.exception.faultString))
        self.assertEqual(self.status(), status_reply(0, 0))


class FlowBookkeeping(DaemonTestCase):
    def test_stop_flow_on_an_empty_daemon(self):
        self.assertEqual(self.proxy.stop_flow({"flow_id": -1}), [])
        self.assertEqual(self.status(), status_reply(0, 0))
        self.assertFault(lambda: self.proxy.stop_flow({"flow_id": 7}), -500, "Unknown flow id")
        self.assertLogged("method stop_flow failed: Unknown flow id\n")
        self.assertEqual(self.proxy.get_reports(), [0])

    def test_started_until_the_last_flow_is_gone(self):
        self.assertEqual(self.status(), status_reply(0, 0))
        add_destination(self.proxy, flow_id=1)
        add_destination(self.proxy, flow_id=2)
        self.assertEqual(self.status(), status_reply(0, 2))
        self.proxy.start_flows({"start_timestamp": 0})
        self.assertEqual(self.status(), status_reply(1, 2))
        self.assertFault(lambda: self.proxy.stop_flow({"flow_id": 3}), -500, "Unknown flow id")
        self.assertEqual(self.proxy.stop_flow({"flow_id": 1}), [])
        self.assertEqual(self.status(), status_reply(1, 1))
        self.assertEqual(self.proxy.stop_flow({"flow_id": 2}), [])
        self.assertEqual(self.status(), status_reply(0, 0))

    def test_start_without_flows_stays_started(self):
        # A timestamp in the past is taken as well: it is not used.
        self.assertEqual(self.proxy.start_flows({"start_timestamp": -5}), 0)
        self.assertEqual(self.status(), status_reply(1, 0))
        time.sleep(0.05)
        self.assertEqual(self.status(), status_reply(1, 0))

    def test_stop_flow_ends_the_first_endpoint_with_the_id(self):
        port = add_destination(self.proxy, flow_id=5)["listen_data_port"]
        add_source(self.proxy, flow_id=5, destination_port=port, late_connect=1)
        poller = ReportPoller(self.proxy)
        self.proxy.stop_flow({"flow_id": 5})
        self.assertEqual([(r["id"], r["endpoint"]) for r in poller.poll()],
                         [(5, ENDPOINT_DESTINATION)])
        self.assertEqual(self.num_flows(), 1)
        self.proxy.stop_flow({"flow_id": 5})
        self.assertEqual([(r["id"], r["endpoint"]) for r in poller.poll()], [(5, ENDPOINT_SOURCE)])
        self.assertEqual(self.num_flows(), 0)

    def test_uuid_is_stable_within_a_process_and_differs_across_processes(self):
        first = self.proxy.get_uuid()["server_uuid"]
        self.assertRegex(first, UUID_TEXT)
        add_destination(self.proxy)
        self.stop_all()
        self.assertEqual(self.proxy.get_uuid()["server_uuid"], first)
        with Daemon() as other:
            proxy = other.proxy()
            second = proxy.get_uuid()["server_uuid"]
            close_proxy(proxy)
        self.assertRegex(second, UUID_TEXT)
        self.assertNotEqual(second, first)

    def test_at_most_512_flows(self):
        for flow_id in range(512):
            add_destination(self.proxy, flow_id=flow_id)
        self.assertEqual(self.num_flows(), 512)
        limit = (-500, "Can not accept another flow, already handling 512 flows.")
        self.assertFault(lambda: add_destination(self.proxy, flow_id=512), *limit)
        self.assertFault(lambda: add_source(self.proxy, flow_id=512, destination_port=9,
                                            late_connect=1), *limit)
        self.assertLogged("can not accept another flow, already handling 512 flows\n")
        self.assertLogged("method add_flow_destination failed: " + limit[1] + "\n")
        self.assertEqual(self.num_flows(), 512)
        self.proxy.stop_flow({"flow_id": -1})
        poller = ReportPoller(self.proxy)
        poller.poll()
        # The workers stop their endpoints side by side, so the final
        # reports of different endpoints may interleave.
        self.assertEqual(sorted(r["id"] for r in poller.reports), list(range(512)))
        self.assertEqual(poller.replies, [(1, 50)] * 10 + [(0, 12)])
        # The slots are free again.
        add_destination(self.proxy, flow_id=600)
        self.assertEqual(self.num_flows(), 1)


class Reports(DaemonTestCase):
    def test_get_reports_hands_out_at_most_50_with_the_flag(self):
        for count, replies in ((50, [(0, 50)]), (51, [(1, 50), (0, 1)]),
                               (120, [(1, 50), (1, 50), (0, 20)])):
            with self.subTest(count=count):
                for flow_id in range(count):
                    add_destination(self.proxy, flow_id=flow_id)
                self.proxy.stop_flow({"flow_id": -1})
                poller = ReportPoller(self.proxy)
                poller.poll()
                self.assertEqual(poller.replies, replies)
                self.assertEqual(sorted((r["id"], r["endpoint"], r["type"])
                                        for r in poller.reports),
                                 [(i, ENDPOINT_DESTINATION, KIND_FINAL) for i in range(count)])
                self.assertEqual(self.proxy.get_reports(), [0])

    def test_report_of_an_endpoint_without_connection(self):
        add_destination(self.proxy, flow_id=9, reporting_interval=0.0)
        self.proxy.start_flows({"start_timestamp": 0})
        time.sleep(0.1)
        self.proxy.stop_flow({"flow_id": 9})
        (report,) = ReportPoller(self.proxy).poll()
        self.assertEqual((report["id"], report["endpoint"], report["type"]),
                         (9, ENDPOINT_DESTINATION, KIND_FINAL))
        zero = ["bytes_read", "bytes_written", "request_blocks_read", "request_blocks_written",
                "response_blocks_read", "response_blocks_written", "rtt_sum", "iat_sum",
                "delay_sum", "pmtu", "imtu"] + list(TCP_FIELDS)
        self.assertEqual({k: report[k] for k in zero}, dict.fromkeys(zero, 0))
        # The library writes doubles with 15 to 17 significant digits, so the
        # start values arrive within a rounding step of FLT_MAX and FLT_MIN.
        for kind in ("rtt", "iat", "delay"):
            self.assertTrue(math.isclose(report[kind + "_min"], NO_SAMPLE_MIN, rel_tol=1e-14))
            self.assertTrue(math.isclose(report[kind + "_max"], NO_SAMPLE_MAX, rel_tol=1e-14))
        # Reading for a minute, writing not at all.
        self.assertEqual(report["status"], status_value("l", "o"))
        self.assertGreaterEqual(report["end"], report["begin"])
        self.assertLess(abs(report["begin"] - time.time()), 60)
        # No test socket to ask the kernel about.
        self.assertLogged("getsockopt() failed")

    def test_closing_interval_report_needs_a_fifth_of_the_interval(self):
        # (text, read_duration, seconds before stop_flow or None, kinds expected)
        cases = [("stopped at once", 60.0, 0.0, [KIND_FINAL]),
                 ("stopped after half an interval", 60.0, 0.5, [KIND_INTERVAL, KIND_FINAL]),
                 ("over at the start", 0.0, None, [KIND_FINAL])]
        for text, read_duration, wait, kinds in cases:
            with self.subTest(case=text):
                add_destination(self.proxy, flow_id=1, read_duration=read_duration,
                                reporting_interval=1.0)
                self.proxy.start_flows({"start_timestamp": 0})
                if wait is None:
                    self.assertTrue(wait_until(lambda: self.num_flows() == 0, 5.0))
                else:
                    time.sleep(wait)
                    self.proxy.stop_flow({"flow_id": 1})
                self.assertEqual(self.status(), status_reply(0, 0))
                reports = ReportPoller(self.proxy).poll()
                self.assertEqual([r["type"] for r in reports], kinds)
                self.assertEqual(reports[-1]["begin"], reports[0]["begin"])

    def test_queue_keeps_250_and_16_per_endpoint_interval_reports_and_every_final_one(self):
        flows = 5
        bound = 250 + 16 * flows
        for flow_id in range(flows):
            add_destination(self.proxy, flow_id=flow_id, reporting_interval=0.01)
        self.proxy.start_flows({"start_timestamp": 0})
        # Five flows make some 500 interval reports a second; nobody fetches them.
        time.sleep(2.0)
        self.proxy.stop_flow({"flow_id": -1})
        poller = ReportPoller(self.proxy)
        poller.poll()
        kinds = [r["type"] for r in poller.reports]
        self.assertEqual((kinds.count(KIND_INTERVAL), kinds.count(KIND_FINAL)), (bound, flows))
        self.assertEqual(kinds[-flows:], [KIND_FINAL] * flows)
        for report in poller.reports[:bound]:
            self.assertGreaterEqual(report["end"] - report["begin"], 0.2 * 0.01 - 1e-9)
            self.assertEqual(report["imtu"], 0)


class NestedRequests(DaemonTestCase):
    """Deeply nested XML within the size limit must not take the daemon down."""

    SIZE_LIMIT = 512 * 1024

    def post(self, body):
        head = ("POST /RPC2 HTTP/1.1\r\nHost: %s:%d\r\nContent-Type: text/xml\r\n"
                "Content-Length: %d\r\nConnection: close\r\n\r\n"
                % (self.daemon.host, self.daemon.port, len(body))).encode()
        with socket.create_connection((self.daemon.host, self.daemon.port), timeout=60) as s:
            s.sendall(head + body)
            reply = b""
            while True:
                try:
                    chunk = s.recv(65536)
                except (ConnectionResetError, socket.timeout):
                    break
                if not chunk:
                    break
                reply += chunk
        return reply

    def nested_call(self, levels):
        return (b"<?xml version=\"1.0\"?><methodCall><methodName>get_status</methodName>"
                b"<params><param>" + b"<value><array><data>" * levels
                + b"</data></array></value>" * levels + b"</param></params></methodCall>")

    def test_nested_requests_get_an_answer_and_the_daemon_lives_on(self):
        frame = len(self.nested_call(0))
        worst = (self.SIZE_LIMIT - frame) // len(b"<value><array><data></data></array></value>")
        for levels in (450, worst):
            body = self.nested_call(levels)
            with self.subTest(levels=levels, size=len(body)):
                self.assertLessEqual(len(body), self.SIZE_LIMIT)
                reply = self.post(body)
                self.assertIsNone(self.daemon.process.poll(),
                                  "the daemon died:\n" + self.daemon.log())
                self.assertTrue(reply.startswith(b"HTTP/1.1 200"), reply[:200])
                self.assertIn(b"faultCode", reply)
                self.assertEqual(self.status(), status_reply(0, 0))


if __name__ == "__main__":
    unittest.main()
