"""A test with a third party: the source and the destination of a flow live
on two daemons in two network namespaces, and the controller, in a third,
reaches each over a control link of its own; the test connection runs over
a link between the two daemons' namespaces, which the controller's
namespace has no route to.

    C: tsk<N>a0 198.18.1.1 ---- 198.18.1.2 tsk<N>a1 :A: tsk<N>ab 198.18.3.1
    C: tsk<N>b0 198.18.2.1 ---- 198.18.2.2 tsk<N>b1 :B: tsk<N>ba 198.18.3.2
                                                      A ---- B

The addresses come from 198.18.0.0/15, the range set aside for testing
network devices. They exist only inside the test's namespaces, whose names
carry the test's process id, so suites that run at the same time never
meet. Deleting the namespaces at the end, also when the test fails, removes
every interface with them. Needs root; skips with a message otherwise.
"""

import os
import shutil
import signal
import subprocess
import tempfile
import unittest

from controller_process import run  # first: it finds daemon_process
from daemon_process import TARNSTOCKD, port_answers, wait_until

COMMAND_TIMEOUT = 10.0  # seconds for one ip command
START_TIMEOUT = 20.0
STOP_TIMEOUT = 10.0


def ip(*args, check=True):
    return subprocess.run(["ip"] + list(args), capture_output=True, text=True,
                          timeout=COMMAND_TIMEOUT, check=check)


def skip_reason():
    if os.geteuid() != 0:
        return "needs root to create network namespaces"
    if shutil.which("ip") is None:
        return "needs the ip command (iproute2)"
    return None


class ThirdPartyTest(unittest.TestCase):
    def setUp(self):
        reason = skip_reason()
        if reason:
            self.skipTest(reason)
        tag = "tsk%d" % (os.getpid() % 100000)
        self.namespaces = {}
        for side in "abc":
            name = "tarnstock-%s-%s" % (tag, side)
            try:
                ip("netns", "add", name)
            except subprocess.CalledProcessError as error:
                self.skipTest("cannot create network namespaces: " + error.stderr.strip())
            self.addCleanup(ip, "netns", "del", name, check=False)
            self.namespaces[side] = name
            self.in_namespace(side, "link", "set", "lo", "up")
        # Control links from the controller's namespace, then the test link
        # between the daemons' namespaces.
        links = [("c", "a", tag + "a0", tag + "a1", 1), ("c", "b", tag + "b0", tag + "b1", 2),
                 ("a", "b", tag + "ab", tag + "ba", 3)]
        for near, far, near_end, far_end, subnet in links:
            ip("link", "add", near_end, "netns", self.namespaces[near], "type", "veth",
               "peer", "name", far_end, "netns", self.namespaces[far])
            for side, end, host in ((near, near_end, 1), (far, far_end, 2)):
                self.in_namespace(side, "addr", "add", "198.18.%d.%d/24" % (subnet, host),
                                  "dev", end)
                self.in_namespace(side, "link", "set", end, "up")

    def in_namespace(self, side, *args):
        return ip("-n", self.namespaces[side], *args)

    def start_daemon(self, side, control_address):
        """A tarnstockd on the default port 5999, free in a new namespace."""
        # ip netns exec runs the daemon in its own process, so its id is the
        # daemon's.
        log = tempfile.TemporaryFile(mode="w+")
        process = subprocess.Popen(
            ["ip", "netns", "exec", self.namespaces[side], TARNSTOCKD, "-d", "-b",
             control_address], stdout=subprocess.DEVNULL, stderr=log)

        def stop():
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(STOP_TIMEOUT)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
            log.close()
        self.addCleanup(stop)
        started = wait_until(lambda: port_answers(5999, control_address)
                             or process.poll() is not None, START_TIMEOUT)
        if not started or process.poll() is not None:
            log.seek(0)
            self.fail("tarnstockd did not start in %s: %s" % (self.namespaces[side], log.read()))
        return process

    def test_flow_between_two_namespaces(self):
        self.start_daemon("a", "198.18.1.2")
        self.start_daemon("b", "198.18.2.2")
        done = run(["-T", "s=1", "-H", "s=198.18.3.1/198.18.1.2,d=198.18.3.2/198.18.2.2"],
                   wrapper=["ip", "netns", "exec", self.namespaces["c"]])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, "")
        finals = [line for line in done.stdout.splitlines() if line.startswith("# ID ")]
        source = [line for line in finals if line.startswith("# ID   0 S: ")]
        destination = [line for line in finals if line.startswith("# ID   0 D: ")]
        self.assertEqual(len(source), 1, done.stdout)
        self.assertEqual(len(destination), 1, done.stdout)
        # Test address and control host differ, the control port is the default.
        self.assertTrue(source[0].startswith("# ID   0 S: 198.18.3.1/198.18.1.2 (Linux "),
                        source[0])
        self.assertTrue(destination[0].startswith("# ID   0 D: 198.18.3.2/198.18.2.2 (Linux "),
                        destination[0])
        self.assertRegex(source[0], r"duration = [\d.]+/1\.000 \[s\] \(real/req\), "
                                    r"through = [1-9][\d.]*/0\.000000 \[Mbit/s\]")
        self.assertRegex(destination[0], r"through = 0\.000000/[1-9][\d.]* \[Mbit/s\]")


if __name__ == "__main__":
    unittest.main()
