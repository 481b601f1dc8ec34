"""A stand-in daemon for the end-to-end tests, written with xmlrpc.server.

It answers the eight methods with what a test tells it (its UUID, version,
system, status and count of dropped reports, buffer sizes, byte counts, a
fault), records every call with its parameters, and hands out, once the
flows are started, one interval and one final report for each endpoint
added. It shows what real daemons cannot easily: other versions, 64-bit
byte counts in a short test, one daemon reached by two URLs, a daemon that
stops answering, one that always says it holds more reports, one whose
report queue overflowed, and replies no XML-RPC library would write.
"""

import os
import sys
import threading
import xmlrpc.client
from xmlrpc.server import SimpleXMLRPCRequestHandler, SimpleXMLRPCServer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "daemon",
                                "tests"))

from flow_calls import (ENDPOINT_DESTINATION, ENDPOINT_SOURCE, KIND_FINAL,  # noqa: E402
                        KIND_INTERVAL, REPORT_LAYOUT)

REPORT_BEGIN = 1_700_000_000  # seconds of every fake report's begin
REPORT_SPAN = 10              # seconds every fake report covers


def signed32(value):
    """The int with the same low 32 bits, as the protocol sends them."""
    value &= 0xFFFFFFFF
    return value - (1 << 32) if value & 0x80000000 else value


def fake_report(flow_id, endpoint, kind, bytes_read=0, bytes_written=0, **values):
    """One report in its nine-struct layout; values override members by name."""
    members = {key: 0 for keys in REPORT_LAYOUT for key in keys}
    members.update({key: 0.0 for key in REPORT_LAYOUT[3]})
    members.update(id=flow_id, endpoint=endpoint, type=kind, begin_tv_sec=REPORT_BEGIN,
                   end_tv_sec=REPORT_BEGIN + REPORT_SPAN, pmtu=1500, imtu=1500,
                   tcpi_snd_mss=1448)
    members.update(bytes_read_high=signed32(bytes_read >> 32), bytes_read_low=signed32(bytes_read),
                   bytes_written_high=signed32(bytes_written >> 32),
                   bytes_written_low=signed32(bytes_written))
    members.update(values)
    return [{key: members[key] for key in keys} for keys in REPORT_LAYOUT]


class _Handler(SimpleXMLRPCRequestHandler):
    def log_message(self, *args):  # keep the test output clean
        pass


class _Server(SimpleXMLRPCServer):
    """Answers a call with the next raw reply its fake holds for the method,
    if any (a text sent as UTF-8, or bytes sent as they are), and otherwise
    as xmlrpc.server does."""

    fake = None

    def _marshaled_dispatch(self, data, dispatch_method=None, path=None):
        params, method = xmlrpc.client.loads(data, use_builtin_types=True)
        raw = self.fake.raw_replies.get(method)
        if raw:
            self.fake.calls.append((method, params))
            reply = raw.pop(0)
            return reply if isinstance(reply, bytes) else reply.encode()
        return super()._marshaled_dispatch(data, dispatch_method, path)

    def handle_error(self, request, client_address):
        # A controller that gave up a call has closed its connection by the
        # time the answer goes out; that is no error of the test.
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


class FakeDaemon:
    """A fake tarnstockd on a free port of 127.0.0.1, served by a thread."""

    def __init__(self, server_uuid="00000000-fake-0000-0000-000000000001", version="0.8.2",
                 os_name="Linux", os_release="6.1.0-fake", status=(0, 0), bytes_moved=0,
                 hold_reports=False, stop_faults=0, add_delay=0.0, add_fault=None,
                 always_more=False, raw_replies=None, reports_delay=0.0, dropped=None):
        self.server_uuid = server_uuid
        self.version = version
        self.os_name = os_name
        self.os_release = os_release
        self.status = status          # (started, num_flows)
        self.bytes_moved = bytes_moved  # written by each source, read by each destination
        self.hold_reports = hold_reports  # make no reports: the flows never end by themselves
        self.stop_faults = stop_faults    # how many stop_flow calls, first ones, fault
        self.add_delay = add_delay        # seconds each add_flow_destination takes
        self.add_fault = add_fault        # text of a fault -500 that add_flow_destination raises
        self.always_more = always_more    # every get_reports says more reports are queued
        self.reports_delay = reports_delay  # seconds each get_reports takes once flows started
        # the dropped interval reports each get_status counts, in order (the
        # last one for every further call); None sends no count, as an older
        # daemon does
        self.dropped = list(dropped) if dropped is not None else [None]
        # method -> reply documents, each sent once, in order, in place of the
        # method's own answer
        self.raw_replies = {method: list(replies) for method, replies in
                            (raw_replies or {}).items()}
        self.calls = []               # (method, params) in the order received
        self.endpoints = []           # (flow id, endpoint) of every endpoint added
        self.queued = []
        # set: get_reports blocks until released, once the flows are started
        self.hang_reports = threading.Event()
        self.release = threading.Event()
        self.next_port = 40000
        self.host = "127.0.0.1"
        self.server = _Server((self.host, 0), requestHandler=_Handler, logRequests=False,
                              allow_none=False)
        self.server.fake = self
        self.port = self.server.server_address[1]
        self.server.register_instance(self, allow_dotted_names=False)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def _dispatch(self, method, params):
        self.calls.append((method, params))
        handler = getattr(self, "rpc_" + method, None)
        if handler is None:
            raise Exception('method "%s" not supported' % method)
        return handler(*params)

    def called(self, method):
        """The parameter lists of every call of method, in order."""
        return [params for name, params in self.calls if name == method]

    def methods(self):
        return [name for name, _ in self.calls]

    # --- the methods ------------------------------------------------------

    def rpc_get_uuid(self, *ignored):
        return {"server_uuid": self.server_uuid}

    def rpc_get_version(self, *ignored):
        return {"version": self.version, "api_version": 3, "os_name": self.os_name,
                "os_release": self.os_release}

    def rpc_get_status(self, *ignored):
        reply = {"started": self.status[0], "num_flows": self.status[1]}
        dropped = self.dropped.pop(0) if len(self.dropped) > 1 else self.dropped[0]
        if dropped is not None:
            reply.update(dropped_interval_reports_high=signed32(dropped >> 32),
                         dropped_interval_reports_low=signed32(dropped))
        return reply

    def rpc_add_flow_destination(self, *groups):
        self.release.wait(self.add_delay)
        if self.add_fault is not None:
            raise xmlrpc.client.Fault(-500, self.add_fault)
        flow_id = groups[1]["flow_id"]
        self.endpoints.append((flow_id, ENDPOINT_DESTINATION))
        self.next_port += 1
        return {"flow_id": flow_id, "listen_data_port": self.next_port,
                "real_listen_send_buffer_size": 2000, "real_listen_read_buffer_size": 3000}

    def rpc_add_flow_source(self, *groups):
        flow_id = groups[1]["flow_id"]
        self.endpoints.append((flow_id, ENDPOINT_SOURCE))
        return {"flow_id": flow_id, "cc_alg": "cubic", "real_send_buffer_size": 4000,
                "real_read_buffer_size": 5000}

    def rpc_start_flows(self, settings):
        if self.hold_reports:
            return 0
        for flow_id, endpoint in self.endpoints:
            moved = {"bytes_written" if endpoint == ENDPOINT_SOURCE else "bytes_read":
                     self.bytes_moved}
            self.queued.append(fake_report(flow_id, endpoint, KIND_INTERVAL, **moved))
            self.queued.append(fake_report(flow_id, endpoint, KIND_FINAL, **moved))
        return 0

    def rpc_get_reports(self, *ignored):
        if self.hang_reports.is_set() and "start_flows" in self.methods():
            self.release.wait(60)
        if self.reports_delay and "start_flows" in self.methods():
            self.release.wait(self.reports_delay)
        reply, self.queued = [1 if self.always_more else 0] + self.queued, []
        return reply

    def rpc_stop_flow(self, settings):
        if self.stop_faults > 0:
            self.stop_faults -= 1
            raise xmlrpc.client.Fault(-500, "Unknown flow id")
        return []

    # --- life ---------------------------------------------------------------

    def url(self, host=None):
        return "http://%s:%d/RPC2" % (host or self.host, self.port)

    def close(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
