#!/usr/bin/env python3
"""Checks the tarnstock program as a user meets it: installed under its own
name in a directory on PATH, it prints its help and version texts with exit
status 0, and a command line with an error ends with status 1 and its
message before any connection is opened (a local listener stands where the
daemon would be and must see no connection).

Usage: cli_test.py PATH-TO-TARNSTOCK
"""

import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile

failures = []
passed = 0


def check(condition, what):
    global passed
    if condition:
        passed += 1
    else:
        failures.append(what)
        print("FAILED: " + what)


def run(bin_dir, *args):
    env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""))
    return subprocess.run(["tarnstock", *args], env=env, capture_output=True, text=True,
                          timeout=30, stdin=subprocess.DEVNULL)


def connection_waiting(listener):
    readable, _, _ = select.select([listener], [], [], 0.2)
    return bool(readable)


def main():
    with tempfile.TemporaryDirectory() as bin_dir:
        shutil.copy2(sys.argv[1], os.path.join(bin_dir, "tarnstock"))

        texts = [
            (["-h"], "Usage: tarnstock [OPTION]...\n"),
            (["--help=socket"], "tarnstock allows to set the following standard and "
                                "non-standard socket options. \n"),
            (["--help=traffic"], "tarnstock supports stochastic traffic generation, which "
                                 "allows to conduct\n"),
            (["-v"], "tarnstock 0.8.2\n"),
        ]
        for args, first_line in texts:
            result = run(bin_dir, *args)
            check(result.returncode == 0, f"{args}: exit status {result.returncode}")
            check(result.stdout.startswith(first_line), f"{args}: output {result.stdout[:80]!r}")
            check(result.stderr == "", f"{args}: stderr {result.stderr!r}")

        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(8)
            port = listener.getsockname()[1]
            daemon = f"b=localhost/127.0.0.1:{port}"
            errors = [
                (["-H", daemon, "-n", "0"],
                 "tarnstock: error: option -n (number of flows) must be within [1..2048]\n"
                 "Try 'tarnstock -h' for more information\n"),
                (["-H", daemon, "-R", "s=1kbM"],
                 "tarnstock: error: flow 0: option -R: malformed rate\n"
                 "Try 'tarnstock -h' for more information\n"),
                (["-H", daemon, "-Y", "d=1"],
                 "tarnstock: error: server flow 0 has a delay but no runtime\n"),
                (["-H", daemon, "stray"],
                 "tarnstock: error: invalid argument: stray\n"
                 "Try 'tarnstock -h' for more information\n"),
            ]
            for args, message in errors:
                result = run(bin_dir, *args)
                check(result.returncode == 1, f"{args}: exit status {result.returncode}")
                check(result.stderr == message, f"{args}: stderr {result.stderr!r}")
                check(result.stdout == "", f"{args}: stdout {result.stdout!r}")
                check(not connection_waiting(listener), f"{args}: a connection was opened")

    print(f"{passed} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
