#!/usr/bin/env bash
# Benchmarks uploads: a PUT of a 1 GiB file with `curl -T` against nginx's WebDAV module and
# against Lopak, alternating, in the same run (see bench/README.md, "Upload"). Prints each run,
# the medians, the ratio Lopak/nginx and Lopak's peak resident memory during its uploads.
#
# Environment: LOPAK_BUILD (build directory, default build-bench), LOPAK_BINARY (a binary to
# measure instead of building one), RUNS (default 3), SIZE_MIB (default 1024).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
build="${LOPAK_BUILD:-$repo/build-bench}"
runs="${RUNS:-3}"
size_mib="${SIZE_MIB:-1024}"
size=$((size_mib * 1024 * 1024))
export PATH="$PATH:/usr/sbin:/sbin"

log() { printf '%s\n' "$*"; }
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

# --- tools: curl, and an nginx that has the dav module -----------------------------------------
has_dav() { command -v nginx >/dev/null && nginx -V 2>&1 | grep -q -- --with-http_dav_module; }
apt_install() {
  log "installing $*"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "$@" >/dev/null
}
command -v curl >/dev/null || apt_install curl
has_dav || apt_install nginx-light
has_dav || apt_install nginx-full
has_dav || { log "no nginx with the dav module"; exit 1; }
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

# --- folders: the source in memory, both servers' roots on one disk file system ----------------
mkdir -p "$repo/bench/out"
work="$(mktemp -d "$repo/bench/out/upload.XXXXXX")"
shm_free=$(($(stat -f -c '%a*%S' /dev/shm 2>/dev/null || echo 0)))
if [ "$shm_free" -gt $((size * 2)) ]; then
  source_dir="$(mktemp -d /dev/shm/lopak-upload-bench.XXXXXX)"
else
  source_dir="$work/source"
  mkdir -p "$source_dir"
fi
source_file="$source_dir/big.bin"
mkdir -p "$work/lopak-root" "$work/nginx-root" "$work/nginx-body"

lopak_pid=""
nginx_pid=""
sampler_pid=""
cleanup() {
  set +e
  for pid in $sampler_pid $lopak_pid $nginx_pid; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -rf "$work" "$source_dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

log "making $size_mib MiB of random bytes in $source_dir"
head -c "$size" /dev/urandom >"$source_file"
source_sha="$(sha256sum "$source_file" | cut -d' ' -f1)"

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_answer() {
  for _ in $(seq 1 500); do
    curl -s -o /dev/null "http://127.0.0.1:$1/no-such-file" && return 0
    sleep 0.02
  done
  log "server on port $1 did not answer"
  exit 1
}

# --- servers -----------------------------------------------------------------------------------
nginx_port="$(free_port)"
cat >"$work/nginx.conf" <<EOF
daemon off;
user root;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/nginx-body;
  client_max_body_size 0;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/nginx-root;
    location / {
      dav_methods PUT DELETE;
      create_full_put_path on;
      dav_access user:rw group:r all:r;
    }
  }
}
EOF
"$nginx_binary" -p "$work" -c "$work/nginx.conf" &
nginx_pid=$!
wait_answer "$nginx_port"

lopak_port="$(free_port)"
"$lopak_binary" --urls "http://127.0.0.1:$lopak_port/" --root "$work/lopak-root" \
  </dev/null >"$work/lopak-console.log" 2>&1 &
lopak_pid=$!
wait_answer "$lopak_port"
idle_rss_kib="$(awk '/^VmRSS:/ {print $2}' "/proc/$lopak_pid/status")"

# Peak VmRSS of Lopak, sampled every 50 ms while the runs go on.
sampler() {
  local peak=0 now
  while [ -r "/proc/$lopak_pid/status" ]; do
    now="$(awk '/^VmRSS:/ {print $2}' "/proc/$lopak_pid/status" 2>/dev/null || echo 0)"
    [ "${now:-0}" -gt "$peak" ] && { peak="$now"; echo "$peak" >"$work/peak-rss"; }
    sleep 0.05
  done
}
sampler &
sampler_pid=$!

# One upload: prints the throughput in MB/s (10^6 bytes per second of curl's total time).
upload() {
  local port="$1" root="$2" result code seconds
  rm -f "$root/big.bin"
  sync
  result="$(curl -sS -o /dev/null -T "$source_file" -w '%{http_code} %{time_total}' \
    "http://127.0.0.1:$port/big.bin")"
  read -r code seconds <<<"$result"
  case "$code" in 200 | 201 | 204) ;; *)
    log "upload to port $port answered $code"
    exit 1
    ;;
  esac
  if [ "$(sha256sum "$root/big.bin" | cut -d' ' -f1)" != "$source_sha" ]; then
    log "upload to port $port stored different bytes"
    exit 1
  fi
  awk -v bytes="$size" -v s="$seconds" 'BEGIN { printf "%.1f\n", bytes / s / 1e6 }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

lopak_figures=()
nginx_figures=()
for run in $(seq 1 "$runs"); do
  # The order flips each run, so a drift of the machine's load favours neither.
  if [ $((run % 2)) -eq 1 ]; then order="lopak nginx"; else order="nginx lopak"; fi
  for kind in $order; do
    if [ "$kind" = lopak ]; then
      figure="$(upload "$lopak_port" "$work/lopak-root")"
      lopak_figures+=("$figure")
    else
      figure="$(upload "$nginx_port" "$work/nginx-root")"
      nginx_figures+=("$figure")
    fi
    log "run $run $kind: $figure MB/s"
  done
done

hwm_kib="$(awk '/^VmHWM:/ {print $2}' "/proc/$lopak_pid/status")"
kill "$sampler_pid" 2>/dev/null && wait "$sampler_pid" 2>/dev/null || true
sampler_pid=""
peak_kib="$(cat "$work/peak-rss" 2>/dev/null || echo 0)"
lopak_median="$(printf '%s\n' "${lopak_figures[@]}" | median)"
nginx_median="$(printf '%s\n' "${nginx_figures[@]}" | median)"
ratio="$(awk -v a="$lopak_median" -v b="$nginx_median" 'BEGIN { printf "%.2f", a / b }')"
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

log ""
log "| Figure | Lopak | nginx (dav) | Lopak/nginx |"
log "|---|---|---|---|"
log "| PUT of $size_mib MiB, median of $runs (MB/s) | $lopak_median | $nginx_median | $ratio |"
log "| Lopak resident memory: idle / peak sampled during the uploads / VmHWM (MiB) | $(mib "$idle_rss_kib") / $(mib "$peak_kib") / $(mib "$hwm_kib") | | |"
log ""
log "runs, Lopak: ${lopak_figures[*]}; nginx: ${nginx_figures[*]} (MB/s)"
