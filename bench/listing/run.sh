#!/usr/bin/env bash
# Directory listings: Lopak against nginx's autoindex on folders of 1,000 and 10,000 files, both
# servers up in the same run on free loopback ports, driven by wrk in turn (Lopak, nginx, Lopak,
# ...). Prints every run, the median requests per second of each and the ratio Lopak/nginx.
#
# Environment: LOPAK_BINARY (default build/lopak, a release build), ROUNDS (default 3),
# SECONDS_PER_RUN (default 10), SIZES (default "1000 10000"), KEEP=1 keeps the work folder.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
lopak="${LOPAK_BINARY:-$repo/build/lopak}"
rounds="${ROUNDS:-3}"
seconds="${SECONDS_PER_RUN:-10}"
sizes="${SIZES:-1000 10000}"
user_agent="Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko)"
export PATH="$PATH:/usr/sbin:/sbin"

if [ ! -x "$lopak" ]; then
  echo "no Lopak binary at $lopak: build a release one, or set LOPAK_BINARY" >&2
  exit 1
fi

missing=()
command -v nginx >/dev/null || missing+=(nginx-light)
command -v wrk >/dev/null || missing+=(wrk)
command -v curl >/dev/null || missing+=(curl)
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi

work="$(mktemp -d /tmp/lopak-bench-listing-XXXXXX)"
# nginx's workers drop root: they must be able to read the served tree.
chmod 755 "$work"
lopak_pid=""
nginx_pid=""
cleanup() {
  for pid in $lopak_pid $nginx_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [ "${KEEP:-0}" = 1 ]; then echo "work folder kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_ready() {  # URL: polls until the server answers
  for _ in $(seq 1 500); do
    curl -fsS -o /dev/null "$1" 2>/dev/null && return 0
    sleep 0.02
  done
  echo "no answer from $1" >&2
  return 1
}

# --- the served tree: one folder per size, file names and sizes of a typical download folder ---
mkdir -p "$work/root"
for n in $sizes; do
  python3 - "$work/root/files$n" "$n" <<'EOF'
import os, sys
folder, count = sys.argv[1], int(sys.argv[2])
os.makedirs(folder)
for i in range(count):
    with open(os.path.join(folder, f"report-{i:05d}.txt"), "wb") as f:
        f.truncate((i * 7919) % 3000000)
EOF
done
chmod -R a+rX "$work/root"

# --- the two servers ---
lopak_port="$(free_port)"
"$lopak" --urls "http://127.0.0.1:$lopak_port/" --root "$work/root" >"$work/lopak.console" 2>&1 &
lopak_pid=$!

nginx_port="$(free_port)"
while [ "$nginx_port" = "$lopak_port" ]; do nginx_port="$(free_port)"; done
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log $work/nginx/access.log;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/root;
    location / { autoindex on; }
  }
}
EOF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!

wait_ready "http://127.0.0.1:$lopak_port/"
wait_ready "http://127.0.0.1:$nginx_port/"

# Both must answer with an HTML listing of every file, or the figures compare nothing.
for n in $sizes; do
  for port in "$lopak_port" "$nginx_port"; do
    rows="$(curl -fsS -A "$user_agent" "http://127.0.0.1:$port/files$n/" | grep -o 'href="report-' | wc -l)"
    if [ "$rows" != "$n" ]; then
      echo "port $port lists $rows of $n files in files$n/" >&2
      exit 1
    fi
  done
done

run_wrk() {  # URL: prints requests per second; warns about errors and non-200 answers
  local out
  out="$(wrk -c 32 -t 4 -d "${seconds}s" -H "User-Agent: $user_agent" "$1")"
  if grep -qE "Socket errors|Non-2xx" <<<"$out"; then
    echo "wrk reported errors for $1:" >&2
    grep -E "Socket errors|Non-2xx" <<<"$out" >&2
  fi
  awk '/^Requests\/sec:/ { print $2 }' <<<"$out"
}

median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

echo "machine: $(nproc) cores; wrk -c 32 -t 4 -d ${seconds}s, median of $rounds runs each"
echo "lopak: $lopak; nginx: $(nginx -v 2>&1 | sed 's/.*: //'), worker_processes auto"
summary=()
for n in $sizes; do
  lopak_runs=()
  nginx_runs=()
  for round in $(seq 1 "$rounds"); do
    l="$(run_wrk "http://127.0.0.1:$lopak_port/files$n/")"
    g="$(run_wrk "http://127.0.0.1:$nginx_port/files$n/")"
    echo "files$n round $round: lopak $l req/s, nginx $g req/s"
    lopak_runs+=("$l")
    nginx_runs+=("$g")
  done
  lm="$(median "${lopak_runs[@]}")"
  gm="$(median "${nginx_runs[@]}")"
  ratio="$(awk -v a="$lm" -v b="$gm" 'BEGIN { printf "%.2f", a / b }')"
  bytes_lopak="$(curl -fsS -A "$user_agent" "http://127.0.0.1:$lopak_port/files$n/" | wc -c)"
  bytes_nginx="$(curl -fsS -A "$user_agent" "http://127.0.0.1:$nginx_port/files$n/" | wc -c)"
  summary+=("| $n files | $lm | $gm | $ratio | $bytes_lopak | $bytes_nginx |")
done

echo
echo "| folder | lopak req/s | nginx req/s | lopak/nginx | lopak page bytes | nginx page bytes |"
echo "|---|---|---|---|---|---|"
printf '%s\n' "${summary[@]}"
