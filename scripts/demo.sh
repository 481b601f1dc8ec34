#!/bin/sh
# Installs the dependencies, builds Tarnstock and runs a first test on this
# machine: a daemon on a free loopback port, a two-second bulk flow from that
# daemon to itself driven by the controller, the controller's report, and
# the daemon stopped again.
set -eu
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
cmake -S . -B build
cmake --build build -j "$(nproc 2>/dev/null || echo 2)"

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
log=$(mktemp)
./build/daemon/tarnstockd -d -b 127.0.0.1 -p "$port" >/dev/null 2>"$log" &
daemon_pid=$!
trap 'kill "$daemon_pid" 2>/dev/null || true; wait "$daemon_pid" 2>/dev/null || true; rm -f "$log"' EXIT

# Wait (at most 10 seconds) until the daemon takes connections.
python3 - "$port" <<'PY'
import socket, sys, time
deadline = time.monotonic() + 10
while True:
    try:
        socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=0.5).close()
        break
    except OSError:
        if time.monotonic() > deadline:
            sys.exit("tarnstockd did not start")
        time.sleep(0.05)
PY

endpoint="127.0.0.1/127.0.0.1:$port"
printf '$ tarnstock -T s=2 -i 0.5 -H s=%s,d=%s\n' "$endpoint" "$endpoint"
./build/controller/tarnstock -T s=2 -i 0.5 -H "s=$endpoint,d=$endpoint"
echo
echo "daemon log:"
cat "$log"
