#!/usr/bin/env python3
"""A lab of test hosts on one machine: network namespaces on a bridge.

A lab has N hosts, h1 to hN, each a network namespace with one link (eth0)
to a shared bridge in a namespace of its own. Host i has the addresses
10.77.0.i/24 and fd77::i/64; they exist only inside the lab's namespaces,
so traffic between the hosts never leaves them. Every host knows the
others' link addresses up front (static neighbour entries), and each runs
a tarnstockd on the default control port 5999.

A host's link can carry delay and jitter: the host's veth end in the
bridge namespace goes onto a bridge of its own with a tap device A, a
second tap B goes onto the shared bridge, and vde_switch (a hub on A) and
wirefilter (between the hub and B) carry the packets across with the given
delay in both directions. A host's link can lose packets: nftables rules
drop the given share of the packets that arrive over the link, on both
ends of it.

Everything a lab starts is recorded in a state file (/run/tarnstock-lab/
NAME.json) as soon as it exists, and `down` removes exactly that: it stops
the processes by their recorded ids (after checking that each id still
names the process that was started) and deletes the namespaces. With --realtime the delay lines and the daemons (tarnstockd -r) run at
real-time priority, so that a busy machine does not lag them: for
measurements of timing, with light flows only, since a bulk flow through a
real-time delay line takes a whole processor from everything else. A lab used
as a context manager is removed when the block ends, at interpreter exit,
and on SIGTERM or SIGHUP, also when a test fails.

Command line (as root):

    lab.py up N [--delay HOST=MS[+JITTER]]... [--loss HOST=PCT]...
                [--name NAME] [--no-daemons] [--realtime]
    lab.py run [--lab NAME] HOST -- COMMAND...
    lab.py down [NAME | --all | --stale]
    lab.py list

In Python:

    with lab.Lab(2, delay={"h2": "10"}) as hosts:
        hosts.run("h1", ["ping", "-c", "3", hosts.address("h2")])
"""

import argparse
import atexit
import ctypes
import json
import os
import re
import secrets
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# The real-time priority of a realtime lab's delay lines: tarnstockd -r's.
REALTIME_PRIORITY = 10
TARNSTOCKD = os.environ.get(
    "TARNSTOCKD", os.path.join(HERE, "..", "build", "daemon", "tarnstockd"))

STATE_DIR = "/run/tarnstock-lab"
PREFIX = "tslab-"             # of every namespace a lab creates
CONTROL_PORT = 5999
MAX_HOSTS = 250               # host addresses .1 to .250 of one /24
COMMAND_TIMEOUT = 10.0        # seconds for one ip or nft command
READY_TIMEOUT = 20.0          # seconds for daemons and delayed links to answer
STOP_TIMEOUT = 5.0            # seconds a process has to end after SIGTERM
TAP_QUEUE = 10000             # transmit queue of the delay taps, in packets
CLONE_NEWNET = 0x40000000


class LabError(Exception):
    """A lab could not be built, used or removed; the text says why."""


class LabUnavailable(LabError):
    """This machine or user cannot have a lab at all: no root, or no network
    namespaces. Tests skip on it."""


def host_number(host, count):
    """The number of host "hI" (or "I") in a lab of count hosts."""
    match = re.fullmatch(r"h?(\d+)", str(host))
    if not match or not 1 <= int(match[1]) <= count:
        raise LabError("no host %r in a lab of %d hosts (h1 to h%d)" % (host, count, count))
    return int(match[1])


def address(number, family=4):
    return "10.77.0.%d" % number if family == 4 else "fd77::%d" % number


def mac(number):
    return "02:77:00:00:00:%02x" % number


def parse_delay(text):
    """MS or MS+JITTER (milliseconds, numbers) as wirefilter's -d value."""
    if not re.fullmatch(r"\d+(\.\d+)?(\+\d+(\.\d+)?)?", text):
        raise LabError("delay %r is not MS or MS+JITTER (milliseconds)" % text)
    return text


def parse_loss(text):
    """A loss percentage from 0 to 100 (an integer: nftables draws 0..99)."""
    if not re.fullmatch(r"\d+", text) or int(text) > 100:
        raise LabError("loss %r is not a whole percentage from 0 to 100" % text)
    return int(text)


def start_time(pid):
    """The start time of process pid (clock ticks since boot), or None when
    there is no such process or it has ended (a zombie that its parent, which
    may not be this process, has not collected yet)."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            # The command name may hold blanks and parentheses: split after it.
            fields = stat.read().rsplit(")", 1)[1].split()
        return None if fields[0] in ("Z", "X") else int(fields[19])
    except (OSError, IndexError, ValueError):
        return None


def run_command(args, input_text=None, check=True):
    try:
        done = subprocess.run(args, input=input_text, capture_output=True, text=True,
                              timeout=COMMAND_TIMEOUT)
    except subprocess.TimeoutExpired:
        raise LabError("%s took longer than %.0f s" % (" ".join(args), COMMAND_TIMEOUT))
    except OSError as error:
        raise LabError("cannot run %s: %s" % (args[0], error.strerror))
    if check and done.returncode != 0:
        raise LabError("%s failed: %s" % (" ".join(args[:4]), done.stderr.strip()))
    return done


_libc = ctypes.CDLL(None, use_errno=True)


def socket_in(namespace, family=socket.AF_INET):
    """A TCP socket created in a network namespace; it stays there for its
    whole life. A thread joins the namespace, so the caller's stays as it is."""
    result = {}

    def make():
        try:
            with open("/run/netns/" + namespace) as handle:
                if _libc.setns(handle.fileno(), CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()))
            result["socket"] = socket.socket(family, socket.SOCK_STREAM)
        except OSError as error:
            result["error"] = error
    thread = threading.Thread(target=make)
    thread.start()
    thread.join()
    if "error" in result:
        raise result["error"]
    return result["socket"]


def port_answers(namespace, host_address, port, timeout=0.5):
    family = socket.AF_INET6 if ":" in host_address else socket.AF_INET
    try:
        with socket_in(namespace, family) as probe:
            probe.settimeout(timeout)
            probe.connect((host_address, port))
            return True
    except OSError:
        return False


class Lab:
    """A lab of count hosts; build it with up() or a with block.

    delay maps a host ("h2" or 2) to MS or MS+JITTER, loss to a percentage.
    name defaults to a short random one, so that labs built at the same time
    (parallel tests) never share a namespace.
    """

    def __init__(self, count, delay=None, loss=None, name=None, daemons=True,
                 tarnstockd=None, state_dir=STATE_DIR, realtime=False):
        if not 1 <= count <= MAX_HOSTS:
            raise LabError("a lab has 1 to %d hosts, not %d" % (MAX_HOSTS, count))
        self.count = count
        self.delay = {host_number(h, count): parse_delay(str(v)) for h, v in (delay or {}).items()}
        self.loss = {host_number(h, count): parse_loss(str(v)) for h, v in (loss or {}).items()}
        self.name = name or "l" + secrets.token_hex(3)
        if not re.fullmatch(r"[a-z0-9]{1,12}", self.name):
            raise LabError("lab name %r is not 1 to 12 lower-case letters or digits" % self.name)
        self.daemons = daemons
        self.realtime = realtime
        self.tarnstockd = tarnstockd or TARNSTOCKD
        self.state_path = os.path.join(state_dir, self.name + ".json")
        self.state = {"name": self.name, "count": count, "namespaces": [], "processes": [],
                      "directory": None,
                      # The process whose end removes the lab (none for a lab
                      # from the command line), with its start time.
                      "owner": [os.getpid(), start_time(os.getpid())]}

    # Names and addresses.

    @property
    def bridge_namespace(self):
        return "%s%s-br" % (PREFIX, self.name)

    def namespace(self, host):
        return "%s%s-h%d" % (PREFIX, self.name, host_number(host, self.count))

    def address(self, host, family=4):
        """The address of host ("h2" or 2) in family 4 or 6."""
        return address(host_number(host, self.count), family)

    def control(self, host, family=4):
        """The HOST/CONTROL value of the controller's -H for host's daemon."""
        return "%s/%s" % (self.address(host, family), self.address(host, family))

    def hosts(self):
        return ["h%d" % number for number in range(1, self.count + 1)]

    # Running commands in a host.

    def command(self, host, args):
        """args as a command line that runs in host's namespace."""
        return ["ip", "netns", "exec", self.namespace(host)] + list(args)

    def run(self, host, args, timeout=120, **kwargs):
        """Runs args in host and waits; returns the CompletedProcess (text)."""
        kwargs.setdefault("capture_output", True)
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        return subprocess.run(self.command(host, args), text=True, timeout=timeout, **kwargs)

    def popen(self, host, args, **kwargs):
        """Starts args in host; the caller waits for it."""
        return subprocess.Popen(self.command(host, args), **kwargs)

    def socket(self, host, family=4):
        """A TCP socket in host's namespace (family 4 or 6)."""
        return socket_in(self.namespace(host), socket.AF_INET6 if family == 6 else socket.AF_INET)

    # Building.

    def up(self):
        """Builds the lab; raises LabError (after removing what it built) when
        any step fails. Returns self."""
        if os.geteuid() != 0:
            raise LabUnavailable("a lab needs root (network namespaces)")
        if shutil.which("ip") is None:
            raise LabUnavailable("needs the ip command (iproute2)")
        for program in ("vde_switch", "wirefilter") if self.delay else ():
            if shutil.which(program) is None:
                raise LabError("needs %s (scripts/install-deps.sh installs it)" % program)
        if self.loss and shutil.which("nft") is None:
            raise LabError("needs nft (scripts/install-deps.sh installs it)")
        if self.daemons and not os.access(self.tarnstockd, os.X_OK):
            raise LabError("no tarnstockd at %s (build it, or set TARNSTOCKD)" % self.tarnstockd)
        _register(self)
        try:
            os.makedirs(os.path.dirname(self.state_path), exist_ok=True)
            try:
                # Claims the name: of two labs of one name only one gets here.
                os.close(os.open(self.state_path, os.O_WRONLY | os.O_CREAT | os.O_EXCL))
            except FileExistsError:
                self.state_path = None
                raise LabError("a lab named %s exists already" % self.name)
            self.state["directory"] = tempfile.mkdtemp(prefix=PREFIX + self.name + "-")
            self._save()
            self._build_links()
            for number, delay in sorted(self.delay.items()):
                self._start_delay(number, delay)
            for number, percent in sorted(self.loss.items()):
                self._add_loss(number, percent)
            if self.daemons:
                self._start_daemons()
            self._wait_until_ready()
        except BaseException:
            self.down()
            raise
        return self

    def _save(self):
        if self.state_path is None:
            return
        temporary = self.state_path + ".new"
        with open(temporary, "w") as out:
            json.dump(self.state, out)
        os.replace(temporary, self.state_path)

    def _add_namespace(self, namespace):
        try:
            run_command(["ip", "netns", "add", namespace])
        except LabError as error:
            if not self.state["namespaces"]:
                raise LabUnavailable("cannot create network namespaces: %s" % error)
            raise
        self.state["namespaces"].append(namespace)
        self._save()

    def _build_links(self):
        bridge = self.bridge_namespace
        self._add_namespace(bridge)
        for number in range(1, self.count + 1):
            self._add_namespace(self.namespace(number))
        # The bridge, and one veth pair per host: hI in the bridge namespace,
        # eth0 in the host. The bridge forwards at once (no STP) and floods
        # multicast (no snooping), so that neighbour discovery just works.
        lines = ["link set lo up",
                 "link add br0 type bridge stp_state 0 mcast_snooping 0",
                 "link set br0 up"]
        for number in range(1, self.count + 1):
            lines.append("link add h%d type veth peer name eth0 address %s netns %s"
                         % (number, mac(number), self.namespace(number)))
            if number not in self.delay:
                lines.append("link set h%d master br0" % number)
            lines.append("link set h%d up" % number)
        run_command(["ip", "-n", bridge, "-batch", "-"], "\n".join(lines) + "\n")
        for number in range(1, self.count + 1):
            lines = ["link set lo up",
                     "addr add %s/24 dev eth0" % address(number),
                     # No duplicate address detection: the address is usable at once.
                     "addr add %s/64 dev eth0 nodad" % address(number, 6),
                     "link set eth0 up"]
            for other in range(1, self.count + 1):
                if other != number:
                    lines.append("neigh replace %s lladdr %s dev eth0 nud permanent"
                                 % (address(other), mac(other)))
                    lines.append("neigh replace %s lladdr %s dev eth0 nud permanent"
                                 % (address(other, 6), mac(other)))
            run_command(["ip", "-n", self.namespace(number), "-batch", "-"],
                        "\n".join(lines) + "\n")

    def _start_process(self, args, log_name, role, host):
        """Starts args in a session of its own, output to a log; records it."""
        log_path = os.path.join(self.state["directory"], log_name)
        with open(log_path, "ab") as log:
            process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                       start_new_session=True)
        _children[process.pid] = process
        self._record(process.pid, role, host, group=True, log=log_path)
        return process

    def _record(self, pid, role, host, group, log):
        self.state["processes"].append({"pid": pid, "start": start_time(pid), "role": role,
                                        "host": host, "group": group, "log": log})
        self._save()

    def _start_delay(self, number, delay):
        bridge = self.bridge_namespace
        tap_a, tap_b = "h%da" % number, "h%db" % number
        lines = ["tuntap add dev %s mode tap" % tap_a,
                 "tuntap add dev %s mode tap" % tap_b,
                 "link set %s txqueuelen %d" % (tap_a, TAP_QUEUE),
                 "link set %s txqueuelen %d" % (tap_b, TAP_QUEUE),
                 "link add d%d type bridge stp_state 0 mcast_snooping 0" % number,
                 "link set h%d master d%d" % (number, number),
                 "link set %s master d%d" % (tap_a, number),
                 "link set %s master br0" % tap_b,
                 "link set d%d up" % number,
                 "link set %s up" % tap_a,
                 "link set %s up" % tap_b]
        run_command(["ip", "-n", bridge, "-batch", "-"], "\n".join(lines) + "\n")
        directory = os.path.join(self.state["directory"], "vde-h%d" % number)
        pidfile = directory + ".pid"
        log_path = os.path.join(self.state["directory"], "vde-h%d.log" % number)
        with open(log_path, "ab") as log:
            # vde_switch detaches itself; its pidfile names the daemon.
            done = subprocess.run(
                ["ip", "netns", "exec", bridge] + self.priority() +
                ["vde_switch", "--daemon", "--hub", "--tap",
                 tap_a, "--sock", directory, "--pidfile", pidfile],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log, timeout=COMMAND_TIMEOUT)
        pid = None
        deadline = time.monotonic() + COMMAND_TIMEOUT
        while pid is None and time.monotonic() < deadline:
            try:
                with open(pidfile) as handle:
                    pid = int(handle.read().strip())
            except (OSError, ValueError):
                time.sleep(0.005)
        if done.returncode != 0 or pid is None:
            raise LabError("vde_switch for h%d did not start: %s" % (number, _tail(log_path)))
        self._record(pid, "vde_switch", "h%d" % number, group=False, log=log_path)
        # wirefilter reads commands on its standard input and ends at its
        # end, so a sleep that never writes keeps it open. The shell, the
        # sleep and wirefilter share the new session's process group, which
        # down() ends as a whole.
        self._start_process(
            ["ip", "netns", "exec", bridge, "sh", "-c",
             "sleep infinity | %s wirefilter -v %s -d %s"
             % (" ".join(self.priority()), shlex.quote("%s:tap://%s" % (directory, tap_b)),
                delay)],
            "wirefilter-h%d.log" % number, "wirefilter", "h%d" % number)

    def priority(self):
        """The command prefix that runs a delay line at real-time priority,
        the daemons' own (tarnstockd -r), when the lab asks for it."""
        return ["chrt", "-f", str(REALTIME_PRIORITY)] if self.realtime else []

    def _add_loss(self, number, percent):
        # Drop on arrival at both ends of the link: in the host, and at the
        # host's port of the bridge. Dropping on the way out would be seen by
        # TCP as local congestion rather than loss.
        rules = ("table netdev tarnstock_lab {\n"
                 "  chain arrive {\n"
                 "    type filter hook ingress device \"%s\" priority 0;\n"
                 "    numgen random mod 100 < %d drop\n"
                 "  }\n"
                 "}\n")
        for namespace, device in ((self.namespace(number), "eth0"),
                                  (self.bridge_namespace, "h%d" % number)):
            run_command(["ip", "netns", "exec", namespace, "nft", "-f", "-"],
                        rules % (device, percent))

    def _start_daemons(self):
        for number in range(1, self.count + 1):
            # Bound to :: the control port takes IPv4 and IPv6 calls alike.
            realtime = ["-r"] if self.realtime else []
            self._start_process(self.command(number, [self.tarnstockd, "-d", "-b", "::"] + realtime),
                                "tarnstockd-h%d.log" % number, "tarnstockd", "h%d" % number)

    def _wait_until_ready(self):
        """Waits until every daemon answers in its host and every delayed host
        answers across its link (wirefilter has joined the hub)."""
        deadline = time.monotonic() + READY_TIMEOUT
        pending = []
        for number in range(1, self.count + 1):
            if self.daemons:
                pending.append((number, number, CONTROL_PORT))
            if number in self.delay and self.count > 1:
                # Any port serves: a refused connection crossed the link too.
                other = 1 if number != 1 else 2
                pending.append((other, number, CONTROL_PORT if self.daemons else 9))
        while pending:
            pending = [p for p in pending if not self._answers(*p)]
            for process in self.state["processes"]:
                if process["role"] == "tarnstockd" and start_time(process["pid"]) is None:
                    raise LabError("tarnstockd in %s ended: %s"
                                   % (process["host"], _tail(process["log"])))
            if pending and time.monotonic() > deadline:
                raise LabError("h%d does not answer from h%d within %.0f s"
                               % (pending[0][1], pending[0][0], READY_TIMEOUT))
            if pending:
                time.sleep(0.01)

    def _answers(self, origin, target, port):
        if port == CONTROL_PORT:
            return port_answers(self.namespace(origin), address(target), port)
        # Without daemons: a refusal (RST) also proves the path.
        try:
            with socket_in(self.namespace(origin)) as probe:
                probe.settimeout(0.5)
                probe.connect((address(target), port))
        except ConnectionRefusedError:
            return True
        except OSError:
            return False
        return True

    # Removing.

    def down(self):
        """Stops what the lab started and deletes its namespaces. Safe to call
        again, and on a lab that was only partly built."""
        _remove(self.state)
        if self.state_path and os.path.exists(self.state_path):
            os.unlink(self.state_path)
        _unregister(self)

    def __enter__(self):
        return self.up()

    def __exit__(self, *exc):
        self.down()


def _tail(path, lines=5):
    try:
        with open(path, errors="replace") as log:
            return " | ".join(log.read().splitlines()[-lines:]) or "(no output)"
    except OSError:
        return "(no log)"


def _signal_process(process, number):
    """Sends number to a recorded process (its whole group if it leads one)
    while its id still names it; returns whether it was there."""
    pid = process["pid"]
    if process["start"] is None or start_time(pid) != process["start"]:
        return False
    try:
        if process["group"]:
            os.killpg(pid, number)
        else:
            os.kill(pid, number)
    except ProcessLookupError:
        return False
    return True


# The processes this process started, by id, so that they are collected.
_children = {}


def _reap(pid):
    """Collects pid when this process started it, so that it leaves no zombie."""
    child = _children.get(pid)
    if child is not None and child.poll() is not None:
        del _children[pid]


def _remove(state):
    processes = state.get("processes", [])
    for process in processes:
        _signal_process(process, signal.SIGTERM)
    deadline = time.monotonic() + STOP_TIMEOUT
    for process in processes:
        while time.monotonic() < deadline:
            _reap(process["pid"])
            if start_time(process["pid"]) != process["start"]:
                break
            time.sleep(0.01)
        if _signal_process(process, signal.SIGKILL):
            time.sleep(0.01)
        _reap(process["pid"])
    state["processes"] = []
    for namespace in reversed(state.get("namespaces", [])):
        run_command(["ip", "netns", "del", namespace], check=False)
    state["namespaces"] = []
    if state.get("directory"):
        shutil.rmtree(state["directory"], ignore_errors=True)
        state["directory"] = None


# Labs of this process, removed at exit and on SIGTERM or SIGHUP.
_open_labs = []
_handlers_installed = False


def _register(lab):
    global _handlers_installed
    if lab not in _open_labs:
        _open_labs.append(lab)
    if not _handlers_installed:
        _handlers_installed = True
        atexit.register(_remove_open_labs)
        if threading.current_thread() is threading.main_thread():
            for number in (signal.SIGTERM, signal.SIGHUP):
                if signal.getsignal(number) == signal.SIG_DFL:
                    signal.signal(number, _on_signal)


def _unregister(lab):
    if lab in _open_labs:
        _open_labs.remove(lab)


def _remove_open_labs():
    for lab in list(_open_labs):
        lab.down()


def _on_signal(number, frame):
    _remove_open_labs()
    signal.signal(number, signal.SIG_DFL)
    os.kill(os.getpid(), number)


# The command line.

def _load_state(name):
    path = os.path.join(STATE_DIR, name + ".json")
    try:
        with open(path) as handle:
            return json.load(handle)
    except (OSError, ValueError):
        raise LabError("no lab named %s (lab.py list shows them)" % name)


def _is_stale(state):
    """Whether the process that owns a lab has ended (killed before it could
    remove the lab); a lab from the command line has no owner."""
    owner = state.get("owner")
    return bool(owner) and start_time(owner[0]) != owner[1]


def _lab_names():
    try:
        return sorted(f[:-5] for f in os.listdir(STATE_DIR) if f.endswith(".json"))
    except OSError:
        return []


def _the_lab(name):
    if name:
        return name
    names = _lab_names()
    if len(names) != 1:
        raise LabError("%s; name one" % ("no lab is up" if not names else
                                           "several labs are up: " + " ".join(names)))
    return names[0]


def _pairs(values, what):
    pairs = {}
    for value in values or []:
        host, separator, setting = value.partition("=")
        if not separator:
            raise LabError("--%s %r is not HOST=VALUE" % (what, value))
        pairs[host] = setting
    return pairs


def main(argv):
    parser = argparse.ArgumentParser(prog="lab.py", description=(
        "Builds test hosts h1..hN as network namespaces on one bridge "
        "(10.77.0.N/24, fd77::N/64), each running tarnstockd on port 5999."))
    commands = parser.add_subparsers(dest="command", required=True)
    up = commands.add_parser("up", help="build a lab and print its name")
    up.add_argument("count", type=int, help="number of hosts")
    up.add_argument("--delay", action="append", metavar="HOST=MS[+JITTER]",
                    help="delay each direction of HOST's link (milliseconds)")
    up.add_argument("--loss", action="append", metavar="HOST=PCT",
                    help="drop PCT %% of the packets in each direction of HOST's link")
    up.add_argument("--name", help="the lab's name (default: a random one)")
    up.add_argument("--no-daemons", action="store_true", help="start no tarnstockd")
    up.add_argument("--realtime", action="store_true",
                    help="run delay lines and daemons at real-time priority (light flows only)")
    run = commands.add_parser("run", help="run a command in a host")
    run.add_argument("--lab", help="the lab (default: the only one up)")
    run.add_argument("host")
    run.add_argument("args", nargs=argparse.REMAINDER, metavar="-- COMMAND")
    down = commands.add_parser("down", help="remove a lab")
    down.add_argument("name", nargs="?")
    down.add_argument("--all", action="store_true", help="remove every lab that is up")
    down.add_argument("--stale", action="store_true",
                      help="remove the labs whose test process has ended without removing them")
    commands.add_parser("list", help="list the labs that are up")
    options = parser.parse_args(argv)
    try:
        if options.command == "up":
            lab = Lab(options.count, delay=_pairs(options.delay, "delay"),
                      loss=_pairs(options.loss, "loss"), name=options.name,
                      daemons=not options.no_daemons, realtime=options.realtime)
            started = time.monotonic()
            lab.up()
            # The lab outlives this process: only down removes it.
            _unregister(lab)
            lab.state["owner"] = None
            lab._save()
            print("lab %s: %d hosts up in %.2f s" % (lab.name, lab.count,
                                                     time.monotonic() - started))
            for host in lab.hosts():
                notes = []
                number = host_number(host, lab.count)
                if number in lab.delay:
                    notes.append("delay %s ms" % lab.delay[number])
                if number in lab.loss:
                    notes.append("loss %d %%" % lab.loss[number])
                print("  %-4s %-12s %-10s %s" % (host, lab.address(host), lab.address(host, 6),
                                                 ", ".join(notes)))
            return 0
        if options.command == "run":
            args = options.args[1:] if options.args[:1] == ["--"] else options.args
            if not args:
                raise LabError("run needs a command after --")
            state = _load_state(_the_lab(options.lab))
            namespace = "%s%s-h%d" % (PREFIX, state["name"],
                                      host_number(options.host, state["count"]))
            os.execvp("ip", ["ip", "netns", "exec", namespace] + args)
        if options.command == "down":
            if options.stale:
                names = [name for name in _lab_names() if _is_stale(_load_state(name))]
            elif options.all:
                names = _lab_names()
            else:
                names = [_the_lab(options.name)]
            for name in names:
                _remove(_load_state(name))
                os.unlink(os.path.join(STATE_DIR, name + ".json"))
                print("lab %s removed" % name)
            return 0
        if options.command == "list":
            for name in _lab_names():
                state = _load_state(name)
                print("%s: %d hosts" % (name, state["count"]))
            return 0
    except LabError as error:
        print("lab.py: %s" % error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
