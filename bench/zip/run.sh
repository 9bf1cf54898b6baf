#!/usr/bin/env bash
# Benchmarks the "?zip" folder download: Lopak streams a folder of 2,000 files of 64 KiB as a
# stored ZIP to curl, against bsdtar writing the same folder as a stored ZIP into a pipe, both
# from a warm page cache, alternating in the same run (see bench/README.md, "ZIP download").
# Prints each run, the medians, the ratio Lopak/bsdtar and Lopak's resident memory (VmRSS
# sampled every 50 ms during all its downloads, and VmHWM at the end).
#
# Environment: LOPAK_BUILD (build directory, default build-zipbench), LOPAK_BINARY (a binary to
# measure instead of building one), RUNS (default 7), FILES (default 2000), FILE_KIB (default
# 64), KEEP=1 keeps the work folder.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
build="${LOPAK_BUILD:-$repo/build-zipbench}"
runs="${RUNS:-7}"
files="${FILES:-2000}"
file_kib="${FILE_KIB:-64}"
export PATH="$PATH:/usr/sbin:/sbin"

log() { printf '%s\n' "$*"; }
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

# --- tools -------------------------------------------------------------------------------------
missing=()
command -v curl >/dev/null || missing+=(curl)
command -v bsdtar >/dev/null || missing+=(libarchive-tools)
if [ ${#missing[@]} -gt 0 ]; then
  log "installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# --- release binary ----------------------------------------------------------------------------
if [ -n "${LOPAK_BINARY:-}" ]; then
  lopak_binary="$LOPAK_BINARY"
else
  log "building $build/lopak"
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLOPAK_TESTS=OFF >/dev/null
  cmake --build "$build" --target lopak >/dev/null
  lopak_binary="$build/lopak"
fi

# --- the folder: root/dir holds the files, so both tools name the entries dir/file-NNNNN.bin --
work="$(mktemp -d /tmp/lopak-bench-zip-XXXXXX)"
lopak_pid=""
sampler_pid=""
cleanup() {
  set +e
  for pid in $sampler_pid $lopak_pid; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  if [ "${KEEP:-0}" = 1 ]; then log "work folder kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

root="$work/root"
mkdir -p "$root/dir"
log "making $files files of $file_kib KiB of random bytes in $root/dir"
python3 - "$root/dir" "$files" "$file_kib" <<'EOF'
import os, sys
folder, count, kib = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(count):
    with open(os.path.join(folder, f"file-{i:05d}.bin"), "wb") as f:
        f.write(os.urandom(kib * 1024))
EOF
# Into the page cache, so that neither side reads the disk.
cat "$root"/dir/* >/dev/null

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
port="$(free_port)"
"$lopak_binary" --urls "http://127.0.0.1:$port/" --root "$root" \
  </dev/null >"$work/lopak-console.log" 2>&1 &
lopak_pid=$!
for _ in $(seq 1 500); do
  curl -s -o /dev/null "http://127.0.0.1:$port/no-such-file" && break
  sleep 0.02
done
curl -s -o /dev/null "http://127.0.0.1:$port/no-such-file" || { log "Lopak did not answer"; exit 1; }
url="http://127.0.0.1:$port/dir/?zip"
idle_rss_kib="$(awk '/^VmRSS:/ {print $2}' "/proc/$lopak_pid/status")"

# --- both archives once: they must hold the same entries with the same bytes ------------------
curl -sS -o "$work/lopak.zip" "$url"
bsdtar --format zip --options zip:compression=store -cf "$work/bsdtar.zip" -C "$root" dir
python3 - "$work/lopak.zip" "$work/bsdtar.zip" "$files" <<'EOF'
import sys, zipfile
lopak, bsdtar, count = zipfile.ZipFile(sys.argv[1]), zipfile.ZipFile(sys.argv[2]), int(sys.argv[3])
bad = lopak.testzip()
if bad is not None:
    sys.exit(f"Lopak's archive: bad CRC in {bad}")
names = sorted(i.filename for i in lopak.infolist())
if len(names) != count or names != sorted(i.filename for i in bsdtar.infolist() if not i.is_dir()):
    sys.exit(f"Lopak's archive holds {len(names)} entries, not the same as bsdtar's")
if any(i.compress_type != zipfile.ZIP_STORED for i in lopak.infolist()):
    sys.exit("Lopak's archive has compressed entries")
for name in names:
    if lopak.read(name) != bsdtar.read(name):
        sys.exit(f"{name} differs between the two archives")
EOF
lopak_bytes="$(stat -c %s "$work/lopak.zip")"
# Into a pipe bsdtar pads its output to whole blocks of 10,240 bytes; into a file it does not.
bsdtar_bytes="$(bsdtar --format zip --options zip:compression=store -cf - -C "$root" dir | wc -c)"
rm -f "$work/lopak.zip" "$work/bsdtar.zip"
log "archives checked: $files entries each; Lopak $lopak_bytes bytes, bsdtar $bsdtar_bytes bytes"

# Peak VmRSS of Lopak, sampled every 50 ms from here to the end of its last download.
sampler() {
  local peak=0 key value _
  while [ -r "/proc/$lopak_pid/status" ]; do
    while read -r key value _; do
      if [ "$key" = "VmRSS:" ]; then
        if [ "$value" -gt "$peak" ]; then peak="$value"; echo "$peak" >"$work/peak-rss"; fi
        break
      fi
    done <"/proc/$lopak_pid/status" || true
    sleep 0.05
  done
}
sampler &
sampler_pid=$!

# Lopak's CPU time (user + system) in clock ticks.
lopak_ticks() { awk '{ print $14 + $15 }' "/proc/$lopak_pid/stat"; }
ticks_per_second="$(getconf CLK_TCK)"

# One download through curl: prints MB/s (10^6 bytes per second, curl's own figure) and the
# server's CPU seconds.
lopak_run() {
  local before after answer code size speed
  before="$(lopak_ticks)"
  answer="$(curl -s -o /dev/null -w '%{http_code} %{size_download} %{speed_download}' "$url")"
  after="$(lopak_ticks)"
  read -r code size speed <<<"$answer"
  if [ "$code" != 200 ] || [ "$size" != "$lopak_bytes" ]; then
    log "Lopak answered $code with $size bytes, not 200 with $lopak_bytes" >&2
    exit 1
  fi
  awk -v s="$speed" -v t=$((after - before)) -v hz="$ticks_per_second" \
    'BEGIN { printf "%.1f %.2f\n", s / 1e6, t / hz }'
}

# One archive through a pipe: prints MB/s over the wall time of the whole pipeline and the CPU
# seconds of bsdtar and wc together.
bsdtar_run() {
  local start end size cpu
  TIMEFORMAT='%U %S'
  start="$EPOCHREALTIME"
  { time bsdtar --format zip --options zip:compression=store -cf - -C "$root" dir |
    wc -c >"$work/bsdtar-size"; } 2>"$work/bsdtar-time"
  end="$EPOCHREALTIME"
  size="$(cat "$work/bsdtar-size")"
  if [ "$size" != "$bsdtar_bytes" ]; then
    log "bsdtar wrote $size bytes, not $bsdtar_bytes" >&2
    exit 1
  fi
  cpu="$(awk '{ print $1 + $2 }' "$work/bsdtar-time")"
  awk -v b="$size" -v s="$start" -v e="$end" -v c="$cpu" \
    'BEGIN { printf "%.1f %.2f\n", b / (e - s) / 1e6, c }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# A warm-up of each, not counted.
lopak_run >/dev/null
bsdtar_run >/dev/null

lopak_figures=()
bsdtar_figures=()
lopak_cpu=()
bsdtar_cpu=()
for run in $(seq 1 "$runs"); do
  # The order flips each run, so a drift of the machine's load favours neither.
  if [ $((run % 2)) -eq 1 ]; then order="lopak bsdtar"; else order="bsdtar lopak"; fi
  for kind in $order; do
    if [ "$kind" = lopak ]; then
      result="$(lopak_run)"
      read -r figure cpu <<<"$result"
      lopak_figures+=("$figure")
      lopak_cpu+=("$cpu")
    else
      result="$(bsdtar_run)"
      read -r figure cpu <<<"$result"
      bsdtar_figures+=("$figure")
      bsdtar_cpu+=("$cpu")
    fi
    log "run $run $kind: $figure MB/s, CPU $cpu s"
  done
done

hwm_kib="$(awk '/^VmHWM:/ {print $2}' "/proc/$lopak_pid/status")"
kill "$sampler_pid" 2>/dev/null || true
wait "$sampler_pid" 2>/dev/null || true
sampler_pid=""
peak_kib="$(cat "$work/peak-rss" 2>/dev/null || echo 0)"
lopak_median="$(printf '%s\n' "${lopak_figures[@]}" | median)"
bsdtar_median="$(printf '%s\n' "${bsdtar_figures[@]}" | median)"
lopak_cpu_median="$(printf '%s\n' "${lopak_cpu[@]}" | median)"
bsdtar_cpu_median="$(printf '%s\n' "${bsdtar_cpu[@]}" | median)"
ratio="$(awk -v a="$lopak_median" -v b="$bsdtar_median" 'BEGIN { printf "%.2f", a / b }')"
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
met() { if awk -v c="$1" 'BEGIN { exit !(c) }'; then echo yes; else echo no; fi; }
total_mib=$((files * file_kib / 1024))

log ""
log "| Figure | Lopak | bsdtar | Lopak/bsdtar | Target | Met? |"
log "|---|---|---|---|---|---|"
log "| ZIP of $files files of $file_kib KiB ($total_mib MiB), median of $runs (MB/s) | $lopak_median | $bsdtar_median | $ratio | >= 0.8 | $(met "$ratio >= 0.8") |"
log "| CPU seconds per archive, median (bsdtar: with wc) | $lopak_cpu_median | $bsdtar_cpu_median | | | |"
log "| Lopak resident memory, peak sampled every 50 ms during the downloads (MiB) | $(mib "$peak_kib") | | | < 32 | $(met "$peak_kib < 32768") |"
log "| Lopak resident memory: idle before / VmHWM at the end (MiB) | $(mib "$idle_rss_kib") / $(mib "$hwm_kib") | | | < 32 | $(met "$hwm_kib < 32768") |"
log ""
log "runs, Lopak: ${lopak_figures[*]}; bsdtar: ${bsdtar_figures[*]} (MB/s)"
log "archive bytes: Lopak $lopak_bytes, bsdtar $bsdtar_bytes; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
