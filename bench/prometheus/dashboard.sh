#!/usr/bin/env bash
# Dashboard-shaped PromQL against Debian's Prometheus 2.42, both in one run, pinned to the same
# cores (taskset) with GOMAXPROCS set to that core count, everything on loopback:
#   1. ingest: dashboard_gen sends 8,100 series (2,000 counters, 500 histograms of 12 buckets,
#      100 gauges), one sample each every 15 s for 3 h, in remote-write requests of 500 series x 1
#      sample, oldest first, over 4 connections, each series always on the same one; samples/s
#      of both and the ratio; each side's RSS after ingest;
#   2. seven dashboard queries over the 3 h (start = end - 3 h + 5 min) at steps 15 s, 60 s and
#      300 s, median of 5 warm runs each; both times and the ratio, and both answers compared
#      (series, timestamps, values within 1e-12 relative; topk by each time's values);
#   3. each side's peak RSS (VmHWM) after the queries, and the ratio.
# Needs the kvoril program and dashboard_gen (a build with -DKVORIL_BENCH=ON, or GEN=<path>).
#
# Environment: BUILD (default ./build), CPUS (taskset list, default 2-3), KV_PORT (19290),
# PROM_PORT (19291), RUNS (5), STEPS ("15 60 300").
set -euo pipefail
. "$(dirname "$0")/common.sh"

BUILD=${BUILD:-./build}
KVORIL=${KVORIL:-$BUILD/src/kvoril/kvoril}
GEN=${GEN:-$BUILD/bench/dashboard_gen}
HERE=$(cd "$(dirname "$0")" && pwd)
CPUS=${CPUS:-2-3}
KV_PORT=${KV_PORT:-19290}
PROM_PORT=${PROM_PORT:-19291}
RUNS=${RUNS:-5}
STEPS=${STEPS:-"15 60 300"}
NCPU=$(taskset -c "$CPUS" nproc)
PIN=(taskset -c "$CPUS" env GOMAXPROCS="$NCPU")

for tool in prometheus curl taskset python3; do
  command -v "$tool" >/dev/null || { echo "dashboard.sh: $tool not found" >&2; exit 1; }
done
for p in "$KVORIL" "$GEN"; do
  [ -x "$p" ] || { echo "dashboard.sh: $p not built" >&2; exit 1; }
done

WORK=$(mktemp -d /var/tmp/kvoril-dash-bench.XXXXXX)
KV_PID="" PROM_PID=""
cleanup() {
  for pid in $KV_PID $PROM_PID; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

"${PIN[@]}" "$KVORIL" --bind-addr 127.0.0.1 --rest-port "$KV_PORT" --data-dir "$WORK/kvoril" \
  >"$WORK/kvoril.log" 2>&1 &
KV_PID=$!
printf 'global:\n  scrape_interval: 1m\n' >"$WORK/prometheus.yml"
"${PIN[@]}" prometheus --config.file="$WORK/prometheus.yml" --storage.tsdb.path="$WORK/prom" \
  --web.listen-address=127.0.0.1:"$PROM_PORT" --web.enable-remote-write-receiver \
  >"$WORK/prometheus.log" 2>&1 &
PROM_PID=$!
wait_ready "http://127.0.0.1:$KV_PORT/api/v1/status/buildinfo"
wait_ready "http://127.0.0.1:$PROM_PORT/-/ready"
echo "cpus $CPUS (GOMAXPROCS=$NCPU); $(uptime)"

# Three hours of 15 s samples ending at the last whole 15 s before now.
NOW_MS=$(( $(date +%s) * 1000 ))
LAST_MS=$(( NOW_MS / 15000 * 15000 - 15000 ))
T0=$(( LAST_MS - 3 * 3600000 + 15000 ))
echo "== ingest: 8100 series x 720 samples, requests of 500 series x 1 sample, 4 connections"
kv_rate=$("$GEN" 127.0.0.1 "$KV_PORT" "$T0" 3 4 | field samples_per_sec)
prom_rate=$("$GEN" 127.0.0.1 "$PROM_PORT" "$T0" 3 4 | field samples_per_sec)
echo "ingest samples/s: kvoril $kv_rate, prometheus $prom_rate, ratio $(ratio "$kv_rate" "$prom_rate")  (goal >= 1.00)"
kv_rss=$(mem_kb "$KV_PID" VmRSS) prom_rss=$(mem_kb "$PROM_PID" VmRSS)
echo "RSS after ingest (MB): kvoril $((kv_rss / 1024)), prometheus $((prom_rss / 1024)), ratio $(ratio "$kv_rss" "$prom_rss")"

END=$(( LAST_MS / 1000 ))
START=$(( END - 3 * 3600 + 300 ))
QUERIES=(
  'sum by (job) (rate(bench_http_requests_total[5m]))'
  'sum by (job, code) (rate(bench_http_requests_total{method="GET"}[5m]))'
  'histogram_quantile(0.99, sum by (job, le) (rate(bench_latency_seconds_bucket[5m])))'
  'topk(5, sum by (instance) (rate(bench_http_requests_total[5m])))'
  'avg_over_time(bench_mem_bytes[5m])'
  'rate(bench_http_requests_total{job="job3"}[5m])'
  'sum(rate(bench_http_requests_total{code="500"}[5m])) / sum(rate(bench_http_requests_total[5m]))'
)
fetch() {  # port query step out
  curl -sS -o "$4" -G "http://127.0.0.1:$1/api/v1/query_range" --data-urlencode "query=$2" \
    --data-urlencode "start=$START" --data-urlencode "end=$END" --data-urlencode "step=$3"
}
median_ms() {  # port query step
  local times=()
  for _ in $(seq 1 "$RUNS"); do
    times+=("$(curl -sS -o /dev/null -w '%{time_total}' -G "http://127.0.0.1:$1/api/v1/query_range" \
      --data-urlencode "query=$2" --data-urlencode "start=$START" --data-urlencode "end=$END" \
      --data-urlencode "step=$3")")
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{ a[NR] = $1 } END { printf "%.1f", 1000 * (a[int((NR + 1) / 2)] + a[int(NR / 2) + 1]) / 2 }'
}
mismatches=0
for step in $STEPS; do
  echo "== query_range over 3 h at step ${step}s, median of $RUNS warm runs (ms)"
  n=0
  for q in "${QUERIES[@]}"; do
    n=$((n + 1))
    fetch "$KV_PORT" "$q" "$step" "$WORK/kv.json"
    fetch "$PROM_PORT" "$q" "$step" "$WORK/prom.json"
    ties=()
    [ "$n" = 4 ] && ties=(--ties)
    same=$(python3 "$HERE/dashboard_compare.py" "${ties[@]}" "$WORK/kv.json" "$WORK/prom.json") || mismatches=$((mismatches + 1))
    kv=$(median_ms "$KV_PORT" "$q" "$step")
    pr=$(median_ms "$PROM_PORT" "$q" "$step")
    echo "q$n step ${step}s: kvoril $kv, prometheus $pr, ratio $(ratio "$kv" "$pr")  (goal <= 1.00); answers: $same"
  done
done
kv_hwm=$(mem_kb "$KV_PID" VmHWM) prom_hwm=$(mem_kb "$PROM_PID" VmHWM)
echo "peak RSS after the queries (MB): kvoril $((kv_hwm / 1024)), prometheus $((prom_hwm / 1024)), ratio $(ratio "$kv_hwm" "$prom_hwm")  (goal <= 1.50)"
echo "answers that differ: $mismatches"
[ "$mismatches" = 0 ]
