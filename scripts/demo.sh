#!/bin/sh
# Installs the dependencies, builds Tarnstock and shows it at work on this
# machine: a daemon on a loopback port answering its control protocol.
set -eu
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
cmake -S . -B build
cmake --build build -j "$(nproc 2>/dev/null || echo 2)"

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
log=$(mktemp)
./build/daemon/tarnstockd -d -b 127.0.0.1 -p "$port" 2>"$log" &
daemon_pid=$!
trap 'kill "$daemon_pid" 2>/dev/null || true; wait "$daemon_pid" 2>/dev/null || true; rm -f "$log"' EXIT

python3 - "$port" <<'PY'
import sys, time, xmlrpc.client
proxy = xmlrpc.client.ServerProxy("http://127.0.0.1:%s/RPC2" % sys.argv[1])
for attempt in range(200):
    try:
        version = proxy.get_version()
        break
    except OSError:
        time.sleep(0.05)
else:
    sys.exit("tarnstockd did not answer")
print("tarnstockd %s (protocol %d) on %s %s" % (version["version"], version["api_version"],
                                               version["os_name"], version["os_release"]))
print("status:", proxy.get_status())
print("uuid:  ", proxy.get_uuid()["server_uuid"])
PY
echo "daemon log:"
cat "$log"
