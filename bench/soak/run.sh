#!/usr/bin/env bash
# Load and soak test, then the slow-client test, of a release Lopak on the loopback (see the
# "Load and soak" section of bench/README.md). Each test gets a fresh server on a free port,
# its console written to a file under bench/out/soak/. Exits 1 when a check of either fails.
#
# Environment: DURATION (seconds of load, default 60), CONNECTIONS (default 1000), WORKERS
# (client processes, default half the cores, at most 8), SLOW (slow connections, default 500),
# TESTS ("soak slow", or one of them), LOPAK_BUILD (build directory, default build-soak),
# LOPAK_BINARY (a binary to test instead of building one), KEEP_LOGS=1 keeps the servers'
# consoles (one line per request, about 75 bytes each) also when the test passed.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
build="${LOPAK_BUILD:-$repo/build-soak}"
duration="${DURATION:-60}"
connections="${CONNECTIONS:-1000}"
slow="${SLOW:-500}"
tests="${TESTS:-soak slow}"
out="$repo/bench/out/soak"
fixture="$out/fixture"

log() { printf '%s\n' "$*"; }

# --- release binary ----------------------------------------------------------------------------
if [ -n "${LOPAK_BINARY:-}" ]; then
  lopak_binary="$LOPAK_BINARY"
  built="given binary $lopak_binary"
else
  log "building $build/lopak"
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLOPAK_TESTS=OFF >/dev/null
  cmake --build "$build" --target lopak >/dev/null
  lopak_binary="$build/lopak"
  built="built from $(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo '?')"
  git -C "$repo" diff --quiet HEAD -- src 2>/dev/null || built="$built with uncommitted changes in src/"
fi

# --- descriptors: the server and the clients each hold one per connection ----------------------
want_fds=$(( (connections + slow) * 2 + 1024 ))
if [ "$(ulimit -Hn)" != unlimited ] && [ "$(ulimit -Hn)" -lt "$want_fds" ]; then
  ulimit -Hn "$want_fds" 2>/dev/null || true   # raising the hard limit needs root
fi
if [ "$(ulimit -Hn)" = unlimited ] || [ "$(ulimit -Hn)" -ge "$want_fds" ]; then
  ulimit -n "$want_fds"
else
  ulimit -n "$(ulimit -Hn)"
fi
log "descriptor limit $(ulimit -n)"

# --- fixture: small files, a 10 MiB file, a folder of 200 files, a small folder to zip ----------
mkdir -p "$fixture"
if [ "$(stat -c %s "$fixture/big.bin" 2>/dev/null || echo 0)" != 10485760 ]; then
  head -c 10485760 /dev/urandom >"$fixture/big.bin"
fi
python3 - "$fixture" <<'EOF'
import os, sys
root = sys.argv[1]
def put(relative, data):
    path = os.path.join(root, relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
put("small.txt", b"".join(b"line %04d of the small text file\n" % i for i in range(64)))
put("small.json", b'{"name": "lopak", "items": [1, 2, 3]}\n')
for i in range(200):
    put("many/file-%03d.txt" % i, b"x" * (i * 37 % 5000))
put("zipme/readme.txt", b"A small folder for the ZIP download.\n")
put("zipme/data.bin", bytes(range(256)) * 16)
put("zipme/empty.txt", b"")
put("zipme/sub/inner.txt", b"inside a subfolder\n")
put("zipme/sub/deeper/last.txt", b"two levels down\n")
EOF
# The connections' own subfolders start empty each run.
rm -rf "$fixture/w"

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

lopak_pid=""
stop_server() {
  if [ -n "$lopak_pid" ] && kill -0 "$lopak_pid" 2>/dev/null; then
    kill "$lopak_pid"
    wait "$lopak_pid" 2>/dev/null || true
  fi
  lopak_pid=""
}
trap stop_server EXIT

# start_server NAME: a fresh Lopak on a free loopback port; sets port and lopak_pid.
start_server() {
  local console="$out/$1-console.txt" try
  for try in $(seq 1 20); do
    port="$(free_port)"
    "$lopak_binary" --urls "http://127.0.0.1:$port/" --root "$fixture" >"$console" 2>&1 &
    lopak_pid=$!
    if python3 - "$port" "$lopak_pid" <<'EOF'
import os, socket, sys, time
port, pid = int(sys.argv[1]), int(sys.argv[2])
deadline = time.monotonic() + 10
while time.monotonic() < deadline:
    try:
        os.kill(pid, 0)
    except OSError:
        sys.exit(1)
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        sys.exit(0)
    except OSError:
        time.sleep(0.01)
sys.exit(1)
EOF
    then
      # The connect above is on the server's books until it has seen the close.
      sleep 0.5
      log "lopak $lopak_pid listening on 127.0.0.1:$port (console $console)"
      return 0
    fi
    stop_server
  done
  log "lopak did not start: $(tail -3 "$console")"
  return 1
}

status=0
log "lopak $built; $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
# finish_test NAME RC: the console is kept when the test failed or KEEP_LOGS is set.
finish_test() {
  if ! kill -0 "$lopak_pid" 2>/dev/null; then log "FAIL: the server died"; status=1; fi
  stop_server
  if [ "$2" -ne 0 ]; then
    status=1
    log "console kept: $out/$1-console.txt"
  elif [ -z "${KEEP_LOGS:-}" ]; then
    rm -f "$out/$1-console.txt"
  fi
}

for test in $tests; do
  rc=0
  case "$test" in
    soak)
      start_server soak
      python3 "$here/soak.py" --port "$port" --pid "$lopak_pid" --root "$fixture" \
        --connections "$connections" --duration "$duration" ${WORKERS:+--workers "$WORKERS"} \
        --console "$out/soak-console.txt" --json "$out/soak.json" || rc=1
      finish_test soak "$rc"
      ;;
    slow)
      start_server slow
      python3 "$here/slow_clients.py" --port "$port" --pid "$lopak_pid" --slow "$slow" \
        --json "$out/slow.json" || rc=1
      finish_test slow "$rc"
      ;;
    *) log "unknown test $test"; status=1 ;;
  esac
  log ""
done
log "load average $(cut -d' ' -f1-3 /proc/loadavg); figures in $out/soak.json and $out/slow.json"
exit "$status"
