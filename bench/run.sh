#!/usr/bin/env bash
# Benchmarks Lopak's file downloads against nginx on this machine, both measured in the same run
# (see bench/README.md). Prints every figure, the medians and the ratios Lopak/nginx, and writes
# the summary table to bench/out/last-run.md.
#
# Environment: LOPAK_BUILD (build directory, default build-bench), LOPAK_BINARY (a binary to
# measure instead of building one), ROUNDS (default 3),
# SMALL_SECONDS, BIG_SECONDS, RANGE_SECONDS (wrk durations: 10, 15, 10), STARTS (default 10),
# IDLE_CONNECTIONS (default 1000), KEEP_LOGS=1 keeps the servers' logs under bench/out/.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(dirname "$here")"
build="${LOPAK_BUILD:-$repo/build-bench}"
rounds="${ROUNDS:-3}"
small_seconds="${SMALL_SECONDS:-10}"
big_seconds="${BIG_SECONDS:-15}"
range_seconds="${RANGE_SECONDS:-10}"
starts="${STARTS:-10}"
idle_connections="${IDLE_CONNECTIONS:-1000}"
out="$here/out"
fixture="$out/fixture"
big_size=1073741824
tools="$here/bench_tools.py"
export PATH="$PATH:/usr/sbin:/sbin"

log() { printf '%s\n' "$*"; }

# --- tools -------------------------------------------------------------------------------------
install_missing() {
  local missing=()
  command -v nginx >/dev/null || missing+=(nginx-light)
  command -v wrk >/dev/null || missing+=(wrk)
  command -v curl >/dev/null || missing+=(curl)
  [ ${#missing[@]} -eq 0 ] && return
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  log "installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
}
install_missing
nginx_binary="$(command -v nginx)"

# --- release binary ----------------------------------------------------------------------------
if [ -n "${LOPAK_BINARY:-}" ]; then
  lopak_binary="$LOPAK_BINARY"
else
  log "building $build/lopak"
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLOPAK_TESTS=OFF >/dev/null
  cmake --build "$build" --target lopak >/dev/null
  lopak_binary="$build/lopak"
fi
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"

# --- fixture (cached between runs) ------------------------------------------------------------
mkdir -p "$fixture"
if [ "$(stat -c %s "$fixture/small.bin" 2>/dev/null || echo 0)" != 1024 ]; then
  head -c 1024 /dev/urandom >"$fixture/small.bin"
fi
if [ "$(stat -c %s "$fixture/big.bin" 2>/dev/null || echo 0)" != "$big_size" ]; then
  log "making the 1 GiB fixture file"
  head -c "$big_size" /dev/urandom >"$fixture/big.bin.part"
  mv "$fixture/big.bin.part" "$fixture/big.bin"
fi
# nginx's workers run as an unprivileged user when started by root.
chmod a+rx "$out" "$fixture"
chmod a+r "$fixture/small.bin" "$fixture/big.bin"

# Enough descriptors for the idle-connection test and wrk, for the servers and the clients.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# --- servers ------------------------------------------------------------------------------------
work="$(mktemp -d "$out/run.XXXXXX")"
lopak_pid=""
nginx_pid=""
sampler_pid=""
cleanup() {
  local pid
  for pid in "$sampler_pid" "$lopak_pid" "$nginx_pid"; do
    if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
  done
  wait 2>/dev/null || true
  if [ "${KEEP_LOGS:-0}" = 1 ]; then log "logs kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

start_lopak() { # PORT CONSOLE_FILE: sets lopak_pid
  "$lopak_binary" --urls "http://127.0.0.1:$1/" --root "$fixture" </dev/null >"$2" 2>&1 &
  lopak_pid=$!
  python3 "$tools" wait-port "$1" 20 || { log "Lopak did not start:"; cat "$2"; exit 1; }
}

start_nginx() { # PORT DIR: sets nginx_pid
  mkdir -p "$2"
  local conf
  conf="$(python3 "$tools" nginx-conf "$2" "$fixture" "$1")"
  "$nginx_binary" -p "$2" -e "$2/error.log" -c "$conf" </dev/null >"$2/stdout.log" 2>&1 &
  nginx_pid=$!
  python3 "$tools" wait-port "$1" 20 || { log "nginx did not start:"; cat "$2"/*.log; exit 1; }
}

stop_pid() { # PID
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

lopak_port="$(python3 "$tools" free-port)"
nginx_port="$(python3 "$tools" free-port)"
while [ "$nginx_port" = "$lopak_port" ]; do nginx_port="$(python3 "$tools" free-port)"; done
start_lopak "$lopak_port" "$work/lopak-console.log"
start_nginx "$nginx_port" "$work/nginx"
declare -A url=([lopak]="http://127.0.0.1:$lopak_port" [nginx]="http://127.0.0.1:$nginx_port")

# --- both servers answer the same bytes ---------------------------------------------------------
check_answers() { # NAME
  local base="${url[$1]}" got
  got="$(curl -s -o "$work/check.bin" -w '%{http_code} %{size_download}' "$base/small.bin")"
  if [ "$got" != "200 1024" ] || ! cmp -s "$work/check.bin" "$fixture/small.bin"; then
    log "$1: wrong answer for /small.bin ($got)"; exit 1
  fi
  got="$(curl -s -o "$work/check.bin" -w '%{http_code} %{size_download}' \
    -H 'Range: bytes=40960-106495' "$base/big.bin")"
  dd if="$fixture/big.bin" of="$work/expected.bin" bs=4096 skip=10 count=16 status=none
  if [ "$got" != "206 65536" ] || ! cmp -s "$work/check.bin" "$work/expected.bin"; then
    log "$1: wrong answer for a range of /big.bin ($got)"; exit 1
  fi
  got="$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "$base/big.bin")"
  [ "$got" = "200 $big_size" ] || { log "$1: wrong answer for /big.bin ($got)"; exit 1; }
}
check_answers lopak
check_answers nginx
log "both servers answer /small.bin, /big.bin and a range of it correctly"

# --- load ---------------------------------------------------------------------------------------
declare -A figures=() rss_peak=() rss_end=() cores=()

server_pids() { # NAME
  if [ "$1" = lopak ]; then echo "$lopak_pid"; else python3 "$tools" pids "$nginx_pid"; fi
}

# Runs one wrk load against one server; appends the figure to figures[TEST.NAME].
run_load() { # TEST NAME
  local test="$1" name="$2" args script path unit
  case "$test" in
    small) args=(-t 4 -c 64 -d "${small_seconds}s"); script="$here/summary.lua"; path=/small.bin ;;
    big) args=(-t 4 -c 4 -d "${big_seconds}s"); script="$here/summary.lua"; path=/big.bin ;;
    range) args=(-t 4 -c 64 -d "${range_seconds}s"); script="$here/range.lua"; path=/big.bin ;;
  esac
  local pids cpu_before cpu_after
  pids="$(server_pids "$name")"
  if [ "$name" = lopak ]; then
    python3 "$tools" sample-rss "$lopak_pid" "$work/rss" &
    sampler_pid=$!
  fi
  # shellcheck disable=SC2086
  cpu_before="$(python3 "$tools" cpu-ticks $pids)"
  RANGE_FILE_SIZE="$big_size" wrk "${args[@]}" --timeout 60s -s "$script" "${url[$name]}$path" \
    >"$work/wrk.out" 2>&1 || { cat "$work/wrk.out"; exit 1; }
  # shellcheck disable=SC2086
  cpu_after="$(python3 "$tools" cpu-ticks $pids)"
  local line
  line="$(grep '^BENCH' "$work/wrk.out")" || { cat "$work/wrk.out"; exit 1; }
  local requests bytes duration errors
  requests="$(sed -E 's/.* requests=([0-9]+).*/\1/' <<<"$line")"
  bytes="$(sed -E 's/.* bytes=([0-9]+).*/\1/' <<<"$line")"
  duration="$(sed -E 's/.* duration_us=([0-9]+).*/\1/' <<<"$line")"
  errors="$(sed -E 's/.*duration_us=[0-9]+ //' <<<"$line")"
  local figure busy
  if [ "$test" = big ]; then
    figure="$(awk -v b="$bytes" -v d="$duration" 'BEGIN { printf "%.0f", b / d }')"; unit="MB/s"
  else
    figure="$(awk -v r="$requests" -v d="$duration" 'BEGIN { printf "%.0f", r * 1e6 / d }')"
    unit="req/s"
  fi
  busy="$(awk -v a="$cpu_before" -v b="$cpu_after" -v d="$duration" \
    'BEGIN { printf "%.1f", (b - a) * 1e6 / d }')"
  figures[$test.$name]+="$figure "
  cores[$test.$name]+="$busy "
  local extra=""
  if [ "$test" != big ]; then
    extra="$(awk -v b="$bytes" -v r="$requests" 'BEGIN { printf ", %.0f bytes per answer", b / r }')"
  fi
  if [ "$name" = lopak ]; then
    kill -TERM "$sampler_pid"
    wait "$sampler_pid" || true
    sampler_pid=""
    local peak end
    read -r peak end _ <"$work/rss"
    rss_peak[$test]+="$peak "
    rss_end[$test]+="$end "
    extra+="$(awk -v p="$peak" -v e="$end" 'BEGIN { printf ", RSS peak %.1f MiB, end %.1f MiB", p / 1024, e / 1024 }')"
  fi
  case "$errors" in
    "connect=0 read=0 write=0 status=0 timeout=0") ;;
    *) extra+=", wrk errors: $errors" ;;
  esac
  printf '  %-5s %-6s %10s %-5s (server CPU %s cores%s)\n' "$test" "$name" "$figure" "$unit" \
    "$busy" "$extra"
}

log "warming the page cache with /big.bin"
cat "$fixture/big.bin" >/dev/null

for round in $(seq 1 "$rounds"); do
  if [ $((round % 2)) = 1 ]; then order=(lopak nginx); else order=(nginx lopak); fi
  log "round $round of $rounds (${order[*]})"
  for test in small big range; do
    for name in "${order[@]}"; do
      run_load "$test" "$name"
      sleep 1
    done
  done
done

median() { python3 "$tools" median "$@"; }

stop_pid "$lopak_pid"; lopak_pid=""
stop_pid "$nginx_pid"; nginx_pid=""

# --- start-up and memory ------------------------------------------------------------------------
log "start-up: $starts starts of each server"
read -r lopak_start lopak_idle _ < <(python3 "$tools" startup lopak "$starts" "$lopak_binary" "$fixture")
read -r nginx_start nginx_idle _ < <(python3 "$tools" startup nginx "$starts" "$nginx_binary" "$fixture")
log "  start-up to listening: lopak $lopak_start ms, nginx $nginx_start ms (medians)"
log "  idle memory: lopak RSS $lopak_idle KiB, nginx PSS of all processes $nginx_idle KiB"

log "memory with $idle_connections idle keep-alive connections"
conn_lopak=""
conn_nginx=""
for round in $(seq 1 "$rounds"); do
  port="$(python3 "$tools" free-port)"
  start_lopak "$port" "$work/lopak-idle-console.log"
  read -r before after diff open < <(python3 "$tools" hold-connections "$lopak_pid" "$port" /small.bin "$idle_connections")
  stop_pid "$lopak_pid"; lopak_pid=""
  log "  lopak  round $round: $before KiB idle, $after KiB with connections (+$diff KiB, $open still open)"
  conn_lopak+="$diff "
  port="$(python3 "$tools" free-port)"
  start_nginx "$port" "$work/nginx-idle"
  read -r before after diff open < <(python3 "$tools" hold-connections "$nginx_pid" "$port" /small.bin "$idle_connections" nginx)
  stop_pid "$nginx_pid"; nginx_pid=""
  log "  nginx  round $round: $before KiB idle, $after KiB with connections (+$diff KiB, $open still open; RSS of all processes)"
  conn_nginx+="$diff "
done

# --- summary ------------------------------------------------------------------------------------
# shellcheck disable=SC2086
{
  small_l="$(median ${figures[small.lopak]})"; small_n="$(median ${figures[small.nginx]})"
  big_l="$(median ${figures[big.lopak]})"; big_n="$(median ${figures[big.nginx]})"
  range_l="$(median ${figures[range.lopak]})"; range_n="$(median ${figures[range.nginx]})"
  all_peaks="${rss_peak[small]}${rss_peak[big]}${rss_peak[range]}"
  all_ends="${rss_end[small]}${rss_end[big]}${rss_end[range]}"
  peak_max="$(printf '%s\n' $all_peaks | sort -n | tail -1)"
  end_median="$(median $all_ends)"
  conn_l="$(median $conn_lopak)"; conn_n="$(median $conn_nginx)"
}

row_ratio() { # LABEL LOPAK NGINX TARGET_RATIO UNIT
  awk -v label="$1" -v l="$2" -v n="$3" -v t="$4" -v unit="$5" 'BEGIN {
    r = l / n
    printf "| %s | %.0f %s | %.0f %s | %.2f | >= %s | %s |\n", label, l, unit, n, unit, r, t,
      (r >= t ? "yes" : "no")
  }'
}
row_limit() { # LABEL LOPAK NGINX LIMIT UNIT DIVISOR
  awk -v label="$1" -v l="$2" -v n="$3" -v t="$4" -v unit="$5" -v div="$6" 'BEGIN {
    lv = l / div; nv = n / div
    printf "| %s | %.1f %s | %.1f %s | %.2f | < %s %s | %s |\n", label, lv, unit, nv, unit, lv / nv,
      t, unit, (lv < t ? "yes" : "no")
  }'
}
row_only() { # LABEL LOPAK LIMIT UNIT DIVISOR
  awk -v label="$1" -v l="$2" -v t="$3" -v unit="$4" -v div="$5" 'BEGIN {
    lv = l / div
    printf "| %s | %.1f %s | - | - | < %s %s | %s |\n", label, lv, unit, t, unit, (lv < t ? "yes" : "no")
  }'
}

{
  echo "Run of $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, $rounds rounds, medians;"
  echo "Lopak $(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo 'working tree'), nginx $("$nginx_binary" -v 2>&1 | sed 's/.*nginx\///'), load average before the run $load_before."
  echo
  echo "| Figure | Lopak | nginx | Lopak/nginx | Target | Met? |"
  echo "|---|---|---|---|---|---|"
  row_ratio "1 KiB file, 64 keep-alive connections" "$small_l" "$small_n" 0.8 "req/s"
  row_ratio "1 GiB file, 4 parallel downloads" "$big_l" "$big_n" 0.9 "MB/s"
  row_ratio "Random 64 KiB ranges, 64 connections" "$range_l" "$range_n" 0.8 "req/s"
  row_only "Resident memory under load, peak" "$peak_max" 64 MiB 1024
  row_only "Resident memory at the end of a load" "$end_median" 64 MiB 1024
  row_limit "Start-up to listening (median of $starts)" "$lopak_start" "$nginx_start" 50 ms 1
  row_limit "Idle memory after start (nginx: PSS of all processes)" "$lopak_idle" "$nginx_idle" 10 MiB 1024
  row_limit "Extra memory, $idle_connections idle keep-alive connections" "$conn_l" "$conn_n" 30 MiB 1024
} >"$out/last-run.md"

log ""
log "per-round figures (lopak | nginx):"
log "  1 KiB  req/s: ${figures[small.lopak]}| ${figures[small.nginx]}"
log "  1 GiB  MB/s:  ${figures[big.lopak]}| ${figures[big.nginx]}"
log "  range  req/s: ${figures[range.lopak]}| ${figures[range.nginx]}"
log "  server CPU (cores busy) 1 KiB: ${cores[small.lopak]}| ${cores[small.nginx]}"
log "  server CPU (cores busy) 1 GiB: ${cores[big.lopak]}| ${cores[big.nginx]}"
log "  server CPU (cores busy) range: ${cores[range.lopak]}| ${cores[range.nginx]}"
log ""
cat "$out/last-run.md"
