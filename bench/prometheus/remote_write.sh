#!/usr/bin/env bash
# Remote write and the query API against Debian's Prometheus 2.42, both pinned to the same cores
# (taskset) with GOMAXPROCS set to that core count, everything on loopback:
#   1. ingest: promwrite_gen posts pre-encoded Snappy WriteRequests of 2,000 samples over 8
#      connections to kvoril's /api/v1/write and to Prometheus's receiver
#      (--web.enable-remote-write-receiver); samples/s and the ratio;
#   2. query_range over what both received, step 60 s, median of 10 warm runs, for rate,
#      sum by (job) (rate), histogram_quantile over the bucket rate and the avg_over_time
#      fast path; both times and the ratio.
# Needs the kvoril program and promwrite_gen (a build with -DKVORIL_BENCH=ON, or GEN=<path>).
#
# Environment: BUILD (default ./build), CPUS (taskset list, default 2-3), CONNS (8),
# REQUESTS (per connection, default 200), KV_PORT (19190), PROM_PORT (19191), RUNS (10).
set -euo pipefail
. "$(dirname "$0")/common.sh"

BUILD=${BUILD:-./build}
KVORIL=${KVORIL:-$BUILD/src/kvoril/kvoril}
GEN=${GEN:-$BUILD/bench/promwrite_gen}
CPUS=${CPUS:-2-3}
CONNS=${CONNS:-8}
REQUESTS=${REQUESTS:-200}
KV_PORT=${KV_PORT:-19190}
PROM_PORT=${PROM_PORT:-19191}
RUNS=${RUNS:-10}
NCPU=$(taskset -c "$CPUS" nproc)
PIN=(taskset -c "$CPUS" env GOMAXPROCS="$NCPU")

for tool in prometheus curl taskset python3; do
  command -v "$tool" >/dev/null || { echo "remote_write.sh: $tool not found" >&2; exit 1; }
done
for p in "$KVORIL" "$GEN"; do
  [ -x "$p" ] || { echo "remote_write.sh: $p not built" >&2; exit 1; }
done

WORK=$(mktemp -d /var/tmp/kvoril-rw-bench.XXXXXX)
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

T0=$(( $(date +%s) * 1000 - 1800000 ))
echo "== ingest: $CONNS connections x $REQUESTS requests of 2000 samples"
kv_rate=$("$GEN" 127.0.0.1 "$KV_PORT" "$CONNS" "$REQUESTS" 2000 "$T0" | field samples_per_sec)
prom_rate=$("$GEN" 127.0.0.1 "$PROM_PORT" "$CONNS" "$REQUESTS" 2000 "$T0" | field samples_per_sec)
echo "kvoril samples/s:        $kv_rate"
echo "prometheus samples/s:    $prom_rate"
echo "ratio kvoril/prometheus: $(ratio "$kv_rate" "$prom_rate")  (goal >= 1.00)"

START=$(( T0 / 1000 + 300 ))
END=$(( T0 / 1000 + REQUESTS * 10 ))
median_ms() {
  local port=$1 query=$2 times=()
  curl -sS -o /dev/null -G "http://127.0.0.1:$port/api/v1/query_range" --data-urlencode "query=$query" \
    --data-urlencode "start=$START" --data-urlencode "end=$END" --data-urlencode step=60
  for _ in $(seq 1 "$RUNS"); do
    times+=("$(curl -sS -o /dev/null -w '%{time_total}' -G "http://127.0.0.1:$port/api/v1/query_range" \
      --data-urlencode "query=$query" --data-urlencode "start=$START" --data-urlencode "end=$END" \
      --data-urlencode step=60)")
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{ a[NR] = $1 } END { printf "%.2f", 1000 * (a[int((NR + 1) / 2)] + a[int(NR / 2) + 1]) / 2 }'
}
echo "== query_range, step 60 s, median of $RUNS warm runs (ms)"
for q in 'rate(bench_reqs[5m])' 'sum by (job) (rate(bench_reqs[5m]))' \
         'histogram_quantile(0.9, sum by (le) (rate(bench_lat_bucket[5m])))' \
         'avg_over_time(bench_reqs[5m])'; do
  kv=$(median_ms "$KV_PORT" "$q")
  pr=$(median_ms "$PROM_PORT" "$q")
  echo "$q: kvoril $kv, prometheus $pr, ratio $(ratio "$kv" "$pr")  (goal <= 1.00)"
done
