"""Builds the daemon's add_flow_ calls and reads its reports, for the end-to-end tests.

flow_groups() turns a dict of settings into the 15 (destination) or 16
(source) structs of an add_flow_ call, so that a test names only what it
changes. decode_report() checks the nine-struct layout of one report and
returns it as one flat dict with the byte counters rebuilt. ReportPoller
fetches reports the way the controller does: it repeats get_reports at once
while the daemon says that more are queued.
"""

import math
import socket
import struct
import time

# The members of each parameter struct, in order; the source's group 16 last.
GROUPS = [
    ("bind_address",),
    ("flow_id",),
    ("write_delay", "write_duration", "read_delay", "read_duration", "reporting_interval"),
    ("requested_send_buffer_size", "requested_read_buffer_size"),
    ("maximum_block_size",),
    ("traffic_dump", "so_debug", "route_record", "pushy", "shutdown"),
    ("write_rate", "random_seed"),
    ("traffic_generation_request_distribution", "traffic_generation_request_param_one",
     "traffic_generation_request_param_two"),
    ("traffic_generation_response_distribution", "traffic_generation_response_param_one",
     "traffic_generation_response_param_two"),
    ("traffic_generation_gap_distribution", "traffic_generation_gap_param_one",
     "traffic_generation_gap_param_two"),
    ("flow_control", "byte_counting", "cork", "nonagle"),
    ("cc_alg",),
    ("elcn", "lcd", "mtcp", "dscp", "ipmtudiscover"),
    ("dump_prefix",),
    ("num_extra_socket_options", "extra_socket_options"),
    ("destination_address", "destination_port", "late_connect"),
]

# A quiet endpoint: it reads for a minute, writes nothing, no reports but the
# final one. Types are those of the protocol: str, int, float, bool, list.
DEFAULTS = {
    "bind_address": "127.0.0.1",
    "flow_id": 0,
    "write_delay": 0.0, "write_duration": 0.0, "read_delay": 0.0, "read_duration": 60.0,
    "reporting_interval": 0.0,
    "requested_send_buffer_size": 0, "requested_read_buffer_size": 0,
    "maximum_block_size": 8192,
    "traffic_dump": False, "so_debug": False, "route_record": False, "pushy": False,
    "shutdown": False,
    "write_rate": 0, "random_seed": 1,
    "traffic_generation_request_distribution": 0, "traffic_generation_request_param_one": 8192.0,
    "traffic_generation_request_param_two": 0.0,
    "traffic_generation_response_distribution": 0,
    "traffic_generation_response_param_one": 0.0, "traffic_generation_response_param_two": 0.0,
    "traffic_generation_gap_distribution": 0, "traffic_generation_gap_param_one": 0.0,
    "traffic_generation_gap_param_two": 0.0,
    "flow_control": False, "byte_counting": False, "cork": 0, "nonagle": 0,
    "cc_alg": "",
    "elcn": 0, "lcd": 0, "mtcp": 0, "dscp": 0, "ipmtudiscover": 0,
    "dump_prefix": "",
    "destination_address": "127.0.0.1", "destination_port": 1, "late_connect": 0,
}

# Shorthands for constant traffic: sizes in bytes, the gap in seconds; their
# values are sent as doubles.
SHORTHANDS = {
    "request_size": "traffic_generation_request_param_one",
    "response_size": "traffic_generation_response_param_one",
    "gap": "traffic_generation_gap_param_one",
}

# An override with this value leaves the member out of its struct.
MISSING = object()


def flow_groups(source=False, extra_members=None, **overrides):
    """The parameter structs of add_flow_source (source) or add_flow_destination.

    overrides replace DEFAULTS by member name (or by a SHORTHANDS name);
    extra_socket_options is a list of (level, optname, value bytes), or of
    ready structs, and sets num_extra_socket_options to its length unless
    that is given too.
    extra_members maps a group index (0-based) to members added to it.
    """
    values = dict(DEFAULTS)
    options = overrides.pop("extra_socket_options", [])
    if isinstance(options, list):
        values["num_extra_socket_options"] = len(options)
        options = [option if isinstance(option, dict) else
                   {"level": option[0], "optname": option[1], "value": option[2]}
                   for option in options]
    else:  # a value of another type, sent as it is
        values["num_extra_socket_options"] = 0
    values["extra_socket_options"] = options
    for name, value in overrides.items():
        if name in SHORTHANDS:
            values[SHORTHANDS[name]] = float(value)
        else:
            values[name] = value
    unknown = set(values) - {m for group in GROUPS for m in group}
    if unknown:
        raise KeyError("unknown flow settings: %s" % sorted(unknown))
    groups = GROUPS if source else GROUPS[:-1]
    structs = [{m: values[m] for m in group if values[m] is not MISSING} for group in groups]
    for index, members in (extra_members or {}).items():
        structs[index].update(members)
    return structs


def add_destination(proxy, **settings):
    return proxy.add_flow_destination(*flow_groups(False, **settings))


def status_reply(started, num_flows, dropped=0):
    """The whole get_status reply of a daemon in that state that has dropped
    that many interval reports for a full report queue since it started."""
    low = dropped & 0xFFFFFFFF
    return {"started": started, "num_flows": num_flows,
            "dropped_interval_reports_high": dropped >> 32,
            "dropped_interval_reports_low": low - (1 << 32) if low & 0x80000000 else low}


def dropped_reports(proxy):
    """The interval reports the daemon has dropped for a full queue, from get_status."""
    status = proxy.get_status()
    return ((status["dropped_interval_reports_high"] & 0xFFFFFFFF) << 32) + (
        status["dropped_interval_reports_low"] & 0xFFFFFFFF)


def add_source(proxy, **settings):
    return proxy.add_flow_source(*flow_groups(True, **settings))


# The report layout: nine structs of ints, except the doubles of struct 4.
REPORT_LAYOUT = [
    ("id", "endpoint", "type", "begin_tv_sec", "begin_tv_nsec", "end_tv_sec", "end_tv_nsec"),
    ("bytes_read_high", "bytes_read_low", "bytes_written_high", "bytes_written_low"),
    ("request_blocks_read", "request_blocks_written", "response_blocks_read",
     "response_blocks_written"),
    ("rtt_min", "rtt_max", "rtt_sum", "iat_min", "iat_max", "iat_sum", "delay_min", "delay_max",
     "delay_sum"),
    ("pmtu", "imtu"),
    ("tcpi_snd_cwnd", "tcpi_snd_ssthresh", "tcpi_unacked", "tcpi_sacked", "tcpi_lost"),
    ("tcpi_retrans", "tcpi_retransmits", "tcpi_fackets", "tcpi_reordering", "tcpi_rtt"),
    ("tcpi_rttvar", "tcpi_rto", "tcpi_backoff", "tcpi_ca_state", "tcpi_snd_mss"),
    ("status",),
]
DOUBLE_STRUCT = 3
# The kernel's cumulative counters that struct 8 carries after the snapshot
# values, each only where the daemon's kernel has it; the 64-bit ones as two
# halves.
COUNTERS_STRUCT = 7
COUNTER_MEMBERS = ("tcpi_total_retrans", "tcpi_bytes_retrans_high", "tcpi_bytes_retrans_low",
                   "tcpi_delivery_rate_high", "tcpi_delivery_rate_low", "tcpi_min_rtt")
UNSIGNED = set(REPORT_LAYOUT[2]) | set(REPORT_LAYOUT[5]) | set(REPORT_LAYOUT[6]) | set(
    REPORT_LAYOUT[7]) | {"tcpi_total_retrans", "tcpi_min_rtt"}

# Start values of a minimum and a maximum without samples (FLT_MAX, FLT_MIN).
NO_SAMPLE_MIN = 3.4028234663852886e+38
NO_SAMPLE_MAX = 1.1754943508222875e-38

ENDPOINT_SOURCE, ENDPOINT_DESTINATION = 0, 1
KIND_INTERVAL, KIND_FINAL = 0, 1


class LayoutError(AssertionError):
    pass


def decode_report(item):
    """One report as a flat dict; raises LayoutError if its layout is wrong.

    The byte counters are rebuilt as bytes_read and bytes_written (and the
    kernel's tcpi_bytes_retrans and tcpi_delivery_rate where sent), the
    unsigned counters read back as unsigned, begin and end as float seconds.
    """
    if not isinstance(item, list) or len(item) != len(REPORT_LAYOUT):
        raise LayoutError("report is not an array of nine structs: %r" % (item,))
    flat = {}
    for index, (struct_value, keys) in enumerate(zip(item, REPORT_LAYOUT)):
        allowed = set(keys) | (set(COUNTER_MEMBERS) if index == COUNTERS_STRUCT else set())
        if (not isinstance(struct_value, dict) or not set(keys) <= set(struct_value)
                or not set(struct_value) <= allowed):
            raise LayoutError("struct %d of a report is %r, expected the members %r"
                              % (index + 1, struct_value, keys))
        for counter in ("tcpi_bytes_retrans", "tcpi_delivery_rate"):
            if len(set(struct_value) & {counter + "_high", counter + "_low"}) == 1:
                raise LayoutError("report carries one half of %s: %r" % (counter, struct_value))
        wanted = float if index == DOUBLE_STRUCT else int
        for key, value in struct_value.items():
            if type(value) is not wanted:
                raise LayoutError("report member %s is %r, expected %s"
                                  % (key, value, wanted.__name__))
            if wanted is float and not math.isfinite(value):
                raise LayoutError("report member %s is not finite: %r" % (key, value))
            flat[key] = value & 0xFFFFFFFF if key in UNSIGNED else value
    flat["bytes_read"] = (flat["bytes_read_high"] << 32) + (flat["bytes_read_low"] & 0xFFFFFFFF)
    flat["bytes_written"] = ((flat["bytes_written_high"] << 32)
                             + (flat["bytes_written_low"] & 0xFFFFFFFF))
    for counter in ("tcpi_bytes_retrans", "tcpi_delivery_rate"):
        if counter + "_high" in flat:
            flat[counter] = (((flat[counter + "_high"] & 0xFFFFFFFF) << 32)
                             + (flat[counter + "_low"] & 0xFFFFFFFF))
    flat["begin"] = flat["begin_tv_sec"] + flat["begin_tv_nsec"] / 1e9
    flat["end"] = flat["end_tv_sec"] + flat["end_tv_nsec"] / 1e9
    flat["letters"] = chr(flat["status"] >> 8 & 0xFF) + chr(flat["status"] & 0xFF)
    return flat


def status_value(read_letter, write_letter):
    return ord(read_letter) * 256 + ord(write_letter)


class ReportPoller:
    """Collects a daemon's reports; every reply's layout is checked."""

    def __init__(self, proxy):
        self.proxy = proxy
        self.reports = []
        self.replies = []  # (flag, number of reports) of every get_reports reply

    def poll(self):
        """Fetches until the daemon has nothing more queued; returns the new reports."""
        new = []
        for _ in range(1000):
            reply = self.proxy.get_reports()
            if not reply or type(reply[0]) is not int or reply[0] not in (0, 1):
                raise LayoutError("get_reports reply does not start with the int flag: %r"
                                  % (reply[:1],))
            if len(reply) > 51:
                raise LayoutError("get_reports reply holds %d reports" % (len(reply) - 1))
            self.replies.append((reply[0], len(reply) - 1))
            new.extend(decode_report(item) for item in reply[1:])
            if reply[0] == 0:
                break
        self.reports.extend(new)
        return new

    def finals(self):
        """The final reports by (flow id, endpoint)."""
        return {(r["id"], r["endpoint"]): r for r in self.reports if r["type"] == KIND_FINAL}

    def intervals(self, flow_id, endpoint):
        return [r for r in self.reports
                if r["type"] == KIND_INTERVAL and r["id"] == flow_id and r["endpoint"] == endpoint]

    def wait_for_finals(self, keys, timeout, interval=0.05):
        """Polls until final reports for all keys have arrived; returns them."""
        deadline = time.monotonic() + timeout
        while True:
            self.poll()
            finals = self.finals()
            if all(key in finals for key in keys) or time.monotonic() > deadline:
                return finals
            time.sleep(interval)


def close_proxy(proxy):
    proxy("close")()


# --- test-connection blocks -------------------------------------------------

HEADER = struct.Struct("!ii")     # block_size, requested_size: big-endian
TIMESTAMP = struct.Struct("=qq")  # seconds, nanoseconds: the writer's host order


def now_timestamp():
    ns = time.time_ns()
    return ns // 1_000_000_000, ns % 1_000_000_000


def make_block(block_size, requested_size, timestamp=(0, 0), tail=bytes(16), payload=None,
               length=None):
    """A hand-made block: header, 16 bytes 24..39, payload up to length bytes."""
    head = HEADER.pack(block_size, requested_size) + TIMESTAMP.pack(*timestamp) + tail
    length = block_size if length is None else length
    body = payload if payload is not None else bytes(max(0, length - len(head)))
    return (head + body)[:length]


def parse_header(data):
    """(block_size, requested_size, (seconds, nanoseconds)) of a block's first 24 bytes."""
    block_size, requested_size = HEADER.unpack_from(data, 0)
    return block_size, requested_size, TIMESTAMP.unpack_from(data, 8)


def counting_pattern(start, end):
    return bytes(i & 0xFF for i in range(start, end))


def receive_exactly(sock, count, timeout=10.0):
    """Reads count bytes, or fewer when the peer ends the stream or time runs out."""
    sock.settimeout(timeout)
    deadline = time.monotonic() + timeout
    data = b""
    while len(data) < count and time.monotonic() < deadline:
        try:
            chunk = sock.recv(count - len(data))
        except socket.timeout:
            break
        if not chunk:
            break
        data += chunk
    return data
