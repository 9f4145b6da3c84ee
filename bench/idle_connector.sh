#!/usr/bin/env bash
# Idle cost of the connector with Tally reachable and the cloud answering (the fakes): time
# from exec to the first heartbeat, then resident memory, CPU over 60 s and the thread count.
# Targets: <= 25 MB RSS and <= 0.1 % of one core. Not run by the tests.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
window="${BENCH_SECONDS:-60}"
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
WEXEL_APP_DATA_DIR="$work/data" HOME="$work" WEXEL_TALLY_GATEKEEPER=0 WEXEL_PROXY_PORT=0 \
  WEXEL_ENTRY_MUTEX_NAME="Local\\WexelBench-$$" "$build/wexel_connector_tray" run >/dev/null 2>&1 &
connector_pid=$!
until grep -q "HB_POST_DONE status=200" "$work/data/connector-run.log" 2>/dev/null; do sleep 0.01; done
first_ns=$(date +%s%N)
echo "start-up to first heartbeat: $(( (first_ns - start_ns) / 1000000 )) ms"
sleep 20  # let the first syncs finish: the idle state is what is measured
ticks() { awk '{print $14 + $15}' "/proc/$connector_pid/stat"; }
hz=$(getconf CLK_TCK)
t0=$(ticks); sleep "$window"; t1=$(ticks)
rss_kb=$(awk '/VmRSS/ {print $2}' "/proc/$connector_pid/status")
threads=$(awk '/Threads/ {print $2}' "/proc/$connector_pid/status")
awk -v d=$((t1 - t0)) -v hz="$hz" -v w="$window" -v rss="$rss_kb" -v th="$threads" 'BEGIN {
  printf "idle CPU over %ds: %.3f %% of one core\nresident memory: %.1f MB\nthreads: %d\n", w, 100 * d / hz / w, rss / 1024, th }'
