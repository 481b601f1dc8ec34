"""Starts and stops real tarnstockd processes for the end-to-end tests.

Each daemon runs in the foreground (-d) on a free loopback port, with its
standard output and error captured in files so that tests can read its log.
Only processes started here are ever signalled, by their own id.
"""

import ctypes
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import xmlrpc.client

TARNSTOCKD = os.environ.get(
    "TARNSTOCKD",
    os.path.join(os.path.dirname(__file__), "..", "..", "build", "daemon", "tarnstockd"))

# Options every Daemon gets before its own, such as "-t 1" to run the
# suite with a single worker thread.
EXTRA_ARGS = os.environ.get("TARNSTOCKD_EXTRA_ARGS", "").split()

START_TIMEOUT = 20.0  # seconds; generous for sanitizer builds
STOP_TIMEOUT = 10.0
CLONE_NEWNET = 0x40000000


def free_port(host="127.0.0.1"):
    """A port that nothing listens on right now."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def run(args, timeout=30, cwd=None, env=None, wrapper=()):
    """Runs tarnstockd (under the wrapper command, if any) to completion;
    returns (status, stdout, stderr)."""
    done = subprocess.run(list(wrapper) + [TARNSTOCKD] + list(args), capture_output=True, text=True,
                          timeout=timeout, cwd=cwd, env=env)
    return done.returncode, done.stdout, done.stderr


def wait_until(condition, timeout, interval=0.02):
    """Polls condition() until it is true or timeout seconds have passed."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(interval)
    return condition()


def read_shared_file(shared):
    """The whole text of a file that a running child writes to.

    The child's descriptor shares its file offset with ours, so a seek here
    would move the place where the child's next write lands, and a line the
    child writes between our seek and our read would overwrite the start of
    the file. pread reads without touching the offset.
    """
    descriptor = shared.fileno()
    data = os.pread(descriptor, os.fstat(descriptor).st_size, 0)
    return data.decode("utf-8", errors="replace")


def listens(pid, port):
    """Whether process pid itself holds a listening TCP socket on port.

    That the port answers is not enough: between the choice of a free port
    and the daemon's bind, another test's daemon may open a listener of its
    test connections on the same port number, which then answers for it.
    """
    inodes = set()
    for name in ("/proc/%d/net/tcp" % pid, "/proc/%d/net/tcp6" % pid):  # its namespace's
        try:
            with open(name) as table:
                lines = list(table)[1:]
        except OSError:
            return False
        for line in lines:
            fields = line.split()
            local_port = int(fields[1].rsplit(":", 1)[1], 16)
            if local_port == port and fields[3] == "0A":  # LISTEN
                inodes.add("socket:[%s]" % fields[9])
    descriptors = "/proc/%d/fd" % pid
    try:
        names = os.listdir(descriptors)
    except OSError:
        return False
    for name in names:
        try:
            if os.readlink(os.path.join(descriptors, name)) in inodes:
                return True
        except OSError:
            pass
    return False


def port_answers(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=0.5):
            return True
    except OSError:
        return False


class Daemon:
    """A tarnstockd in the foreground on a free loopback port."""

    # Starts on a free port are tried this often: another test running at
    # the same time may take the port between its choice and the bind.
    START_TRIES = 5

    def __init__(self, *extra_args, host="127.0.0.1", cwd=None, env=None, wrapper=()):
        self.host = host
        self._proxies = []
        for _ in range(self.START_TRIES):
            self.port = free_port(host)
            self._stdout = tempfile.TemporaryFile(mode="w+")
            self._stderr = tempfile.TemporaryFile(mode="w+")
            args = list(wrapper) + [TARNSTOCKD, "-d", "-p", str(self.port), "-b", host]
            args += EXTRA_ARGS + list(extra_args)
            self.process = subprocess.Popen(args, stdout=self._stdout, stderr=self._stderr,
                                            cwd=cwd, env=env)
            if wait_until(lambda: listens(self.process.pid, self.port)
                          or self.process.poll() is not None,
                          START_TIMEOUT) and self.process.poll() is None:
                return
            log = self.log()
            self.stop()
            self._stdout.close()
            self._stderr.close()
            if "Address already in use" not in log:
                break
        raise RuntimeError("tarnstockd did not start: " + log)

    @property
    def url(self):
        host = "[%s]" % self.host if ":" in self.host else self.host
        return "http://%s:%d/RPC2" % (host, self.port)

    def proxy(self):
        """An XML-RPC client of this daemon, closed when the daemon stops."""
        proxy = xmlrpc.client.ServerProxy(self.url)
        self._proxies.append(proxy)
        return proxy

    def signal(self, number):
        self.process.send_signal(number)

    def stop(self):
        """Ends the daemon with SIGTERM; returns its exit status."""
        for proxy in self._proxies:
            proxy("close")()
        self._proxies = []
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return self.process.returncode

    def output(self):
        return read_shared_file(self._stdout)

    def log(self):
        return read_shared_file(self._stderr)

    def wait_for_log(self, text, timeout=10.0):
        return wait_until(lambda: text in self.log(), timeout)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        self._stdout.close()
        self._stderr.close()


def start_checked_daemon(testcase, *args, ends_itself=False, **kwargs):
    """A Daemon stopped when testcase ends; the test then fails if the daemon
    died during it (unless ends_itself), did not end with status 0, or the
    undefined behaviour sanitizer reported anything in its log."""
    daemon = Daemon(*args, **kwargs)

    def check():
        alive = daemon.process.poll() is None
        status = daemon.stop()
        log = daemon.log()
        daemon.__exit__(None, None, None)
        testcase.assertTrue(alive or ends_itself, "the daemon died during the test:\n" + log)
        testcase.assertEqual(status, 0, log)
        testcase.assertNotIn("runtime error:", log)  # the undefined behaviour sanitizer
    testcase.addCleanup(check)
    return daemon


class PrivateNetwork:
    """Moves the calling thread, and the processes it starts, into a new
    network namespace with the loopback device up; leave() moves it back."""

    def __init__(self):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.original = os.open("/proc/self/ns/net", os.O_RDONLY)
        if self.libc.unshare(CLONE_NEWNET) != 0:
            error = ctypes.get_errno()
            os.close(self.original)
            raise OSError(error, "unshare(CLONE_NEWNET): " + os.strerror(error))
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)

    def leave(self):
        if self.libc.setns(self.original, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns back to the original network")
        os.close(self.original)


def enter_private_network(testcase, reason, tools):
    """Moves testcase's thread into a network namespace of its own for the
    rest of the test, or skips the test: without root (reason says what
    needs it), without one of tools, or when no namespace can be made."""
    if os.geteuid() != 0:
        testcase.skipTest(reason)
    for tool in tools:
        if shutil.which(tool) is None:
            testcase.skipTest("%s is not installed" % tool)
    try:
        network = PrivateNetwork()
    except OSError as failure:
        testcase.skipTest("no network namespace of its own: %s" % failure)
    testcase.addCleanup(network.leave)
