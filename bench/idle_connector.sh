#!/usr/bin/env bash
# Idle cost of the connector in role "run" with Tally reachable and the cloud answering (the
# fakes of tools/demo-fakes): time from exec to the first heartbeat, then, over a window that
# holds the first thread dumps (10 minutes by default, BENCH_SECONDS), resident memory at the
# window's start, its peak (sampled every second, and the kernel's high-water mark) and at its
# end, the thread count, and the CPU of the connector beside that of the fakes serving it.
# Targets: at most 40 MB resident and 0.1 % of one core on average. Not run by the tests.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
window="${BENCH_SECONDS:-600}"
settle="${SETTLE_SECONDS:-20}"
work="$(mktemp -d)"
cleanup() {
  [[ -n "${connector_pid:-}" ]] && kill -TERM "$connector_pid" 2>/dev/null && wait "$connector_pid" 2>/dev/null || true
  [[ -n "${fakes_pid:-}" ]] && kill -TERM "$fakes_pid" 2>/dev/null && wait "$fakes_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
"$build/tools/demo-fakes" >"$work/fakes.out" 2>&1 &
fakes_pid=$!
for _ in $(seq 100); do grep -q '^CLOUD_URL=' "$work/fakes.out" 2>/dev/null && break; sleep 0.1; done
tally_port="$(sed -n 's/^TALLY_PORT=//p' "$work/fakes.out")"
cloud_url="$(sed -n 's/^CLOUD_URL=//p' "$work/fakes.out")"
mkdir -p "$work/data"
printf '{"cloud_url": "%s", "tenant_id": "Bench-Firm", "tally_host": "127.0.0.1", "tally_port": %s}\n' \
  "$cloud_url" "$tally_port" >"$work/data/config.json"
start_ns=$(date +%s%N)
WEXEL_APP_DATA_DIR="$work/data" HOME="$work" WEXEL_SUPERVISOR=0 WEXEL_TALLY_GATEKEEPER=0 WEXEL_PROXY_PORT=0 \
  WEXEL_ENTRY_MUTEX_NAME="Local\\WexelBench-$$" "$build/wexel_connector_tray" run >/dev/null 2>&1 &
connector_pid=$!
until grep -q "HB_POST_DONE status=200" "$work/data/connector-run.log" 2>/dev/null; do
  kill -0 "$connector_pid" 2>/dev/null || { echo "the connector ended before its first heartbeat" >&2; exit 1; }
  sleep 0.01
done
first_ns=$(date +%s%N)
echo "start-up to first heartbeat: $(( (first_ns - start_ns) / 1000000 )) ms"
sleep "$settle"  # the first syncs finish: the idle state is what is measured

status_kb() { awk -v key="$2:" '$1 == key {print $2}' "/proc/$1/status"; }
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
c0=$(ticks "$connector_pid"); f0=$(ticks "$fakes_pid")
rss_start=$(status_kb "$connector_pid" VmRSS); threads_start=$(status_kb "$connector_pid" Threads)
rss_peak=$rss_start
dumps=0; last_dump=""
for ((s = 0; s < window; s++)); do
  sleep 1
  rss=$(status_kb "$connector_pid" VmRSS)
  (( rss > rss_peak )) && rss_peak=$rss
  dump=$(stat -c %Y "$work/data/thread_dump.txt" 2>/dev/null || true)
  [[ -n "$dump" && "$dump" != "$last_dump" ]] && { dumps=$((dumps + 1)); last_dump=$dump; }
done
c1=$(ticks "$connector_pid"); f1=$(ticks "$fakes_pid")
rss_end=$(status_kb "$connector_pid" VmRSS); threads_end=$(status_kb "$connector_pid" Threads)
hwm=$(status_kb "$connector_pid" VmHWM)
awk -v c=$((c1 - c0)) -v f=$((f1 - f0)) -v hz="$hz" -v w="$window" -v rs="$rss_start" -v rp="$rss_peak" \
  -v re="$rss_end" -v hwm="$hwm" -v ts="$threads_start" -v te="$threads_end" -v d="$dumps" -v st="$settle" 'BEGIN {
  printf "window: %d s after a %s s settle, %d thread dumps written in it\n", w, st, d
  printf "resident memory: start %.1f MB, peak %.1f MB, end %.1f MB (high-water mark of the process %.1f MB)\n",
    rs / 1024, rp / 1024, re / 1024, hwm / 1024
  printf "threads: start %d, end %d\n", ts, te
  printf "CPU over the window: connector %.3f %% of one core (%.2f s), fakes serving it %.3f %% (%.2f s)\n",
    100 * c / hz / w, c / hz, 100 * f / hz / w, f / hz
  printf "connector against fakes CPU: %.2f\n", (f > 0 ? c / f : 0) }'
