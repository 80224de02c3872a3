#!/usr/bin/env bash
# Measures kvoril's time-series store against Debian's Prometheus 2.42 TSDB, both sides pinned to
# the same core (taskset) with GOMAXPROCS=1, Prometheus on loopback only:
#   1. ingest: promtool tsdb bench write vs kvoril_tsdb_driver ingest (1000 label sets, sync on,
#      /dev/shm), plus the disk's fdatasync rate;
#   2. bytes per sample of generated data (1000 series x 24 h at 15 s), without and with jitter;
#   3. the instant query count_over_time({__name__=~"bench_.*"}[25h]), warm median;
#   4. SQL through the session entry against PromQL over HTTP, on the same data with a label idx
#      per series: SELECT idx, sum(value) ... GROUP BY idx against the instant query
#      sum by (idx) (sum_over_time(bench_sql[25h])), and time_bucket(3600000, ts) ... avg(value)
#      against query_range of avg(avg_over_time(bench_sql[1h])) at step 1h; kvoril on a table
#      without and with a 1 h rollup, plus the partial-state reads those statements need.
# Needs a build with -DKVORIL_BENCH=ON (targets kvoril_tsdb_driver, kvoril_sql_driver) and
# scripts/install-deps.sh.
#
# Environment: BUILD (build dir, default ./build), CPU (core, default 2), SCRAPES (default 2880),
# SERIES (default 1000), HOURS (default 24), SHM (default /dev/shm/kvoril-prom-bench),
# DISK (default /var/tmp/kvoril-prom-bench), PORT (default 19090), MAX_WAIT (seconds to wait
# for Prometheus's compaction, default 420), RUNS (query runs, default 11), ONLY (one of store,
# sql: run only those sections; default both).
set -euo pipefail
. "$(dirname "$0")/common.sh"

BUILD=${BUILD:-./build}
DRIVER="$BUILD/bench/kvoril_tsdb_driver"
SQL_DRIVER="$BUILD/bench/kvoril_sql_driver"
CPU=${CPU:-2}
SCRAPES=${SCRAPES:-2880}
SERIES=${SERIES:-1000}
HOURS=${HOURS:-24}
SHM=${SHM:-/dev/shm/kvoril-prom-bench}
DISK=${DISK:-/var/tmp/kvoril-prom-bench}
PORT=${PORT:-19090}
MAX_WAIT=${MAX_WAIT:-420}
RUNS=${RUNS:-11}
ONLY=${ONLY:-}
PIN=(taskset -c "$CPU" env GOMAXPROCS=1)

for tool in prometheus promtool curl taskset; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool not found" >&2; exit 1; }
done
for d in "$DRIVER" "$SQL_DRIVER"; do
  [ -x "$d" ] || { echo "run.sh: $d not built" >&2; exit 1; }
done
wants() { [ -z "$ONLY" ] || [ "$ONLY" = "$1" ]; }

rm -rf "$SHM" "$DISK"
mkdir -p "$SHM" "$DISK"
PROM_PID=""
cleanup() {
  if [ -n "$PROM_PID" ]; then kill "$PROM_PID" 2>/dev/null || true; wait "$PROM_PID" 2>/dev/null || true; fi
  rm -rf "$SHM" "$DISK"
}
trap cleanup EXIT


if wants store; then
echo "== ingest: $SCRAPES scrapes of 1000 series"
"$DRIVER" labels 1000 "$SHM/labels.json"
prom_rate=$("${PIN[@]}" promtool tsdb bench write --metrics=1000 --scrapes="$SCRAPES" \
  --out="$SHM/promtool-bench" "$SHM/labels.json" 2>&1 | awk '/samples\/sec:/ { printf "%.0f", $3 }')
kv_rate=$("${PIN[@]}" "$DRIVER" ingest "$SHM/labels.json" "$SHM/kvoril-ingest" "$SCRAPES" |
  field samples_per_sec)
rm -rf "$SHM/promtool-bench" "$SHM/kvoril-ingest"
kv_disk_rate=$("${PIN[@]}" "$DRIVER" ingest "$SHM/labels.json" "$DISK/kvoril-ingest" \
  "$((SCRAPES / 4))" | field samples_per_sec)
fsync_rate=$("$DRIVER" fsync-rate "$DISK" | field fdatasync_per_sec)
echo "prometheus samples/s (promtool, no commit fsync): $prom_rate"
echo "kvoril samples/s (/dev/shm, sync on):              $kv_rate"
echo "ratio kvoril/prometheus:                          $(ratio "$kv_rate" "$prom_rate")"
echo "kvoril samples/s on disk ($((SCRAPES / 4)) scrapes):      $kv_disk_rate"
echo "disk fdatasync/s:                                 $fsync_rate"
fi

# Prometheus compacts on a timer; wait until its block list stops changing.
wait_for_compaction() {
  local dir=$1 last="" now waited=0 stable=0
  while [ "$waited" -lt "$MAX_WAIT" ]; do
    sleep 15
    waited=$((waited + 15))
    now=$(promtool tsdb list "$dir" 2>/dev/null | awk 'NR > 1 { print $1 }' | sort | tr '\n' ' ')
    if [ "$now" = "$last" ] && [ "$waited" -ge 75 ]; then stable=$((stable + 1)); else stable=0; fi
    last=$now
    [ "$stable" -ge 2 ] && return 0
  done
  echo "(compaction still changing after ${MAX_WAIT}s)"
}

start_prometheus() {
  local dir=$1
  printf 'global:\n  scrape_interval: 1h\nscrape_configs: []\n' >"$SHM/prometheus.yml"
  "${PIN[@]}" prometheus --config.file="$SHM/prometheus.yml" --storage.tsdb.path="$dir" \
    --storage.tsdb.retention.time=100y --web.listen-address="127.0.0.1:$PORT" \
    >"$SHM/prometheus.log" 2>&1 &
  PROM_PID=$!
  for _ in $(seq 1 60); do
    curl -sf "http://127.0.0.1:$PORT/-/ready" >/dev/null 2>&1 && return 0
    sleep 1
  done
  echo "run.sh: prometheus did not become ready" >&2
  tail -20 "$SHM/prometheus.log" >&2
  exit 1
}

stop_prometheus() {
  kill "$PROM_PID"
  wait "$PROM_PID" 2>/dev/null || true
  PROM_PID=""
}

block_bytes() {  # every block directory of a Prometheus data directory
  find "$1" -mindepth 1 -maxdepth 1 -type d ! -name wal ! -name chunks_head -exec du -sb {} + |
    awk '{ s += $1 } END { print s + 0 }'
}

# Warm median in milliseconds of one Prometheus API call (curl's total time, loopback).
prom_median() {
  local path=$1 times=() t
  shift
  for i in $(seq 0 "$RUNS"); do
    t=$(curl -s -o /dev/null -w '%{time_total}' --get "http://127.0.0.1:$PORT$path" "$@")
    [ "$i" -gt 0 ] && times+=("$t")
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{ a[NR] = $1 } END { printf "%.3f", a[int((NR + 1) / 2)] * 1000 }'
}

# Sum of every value of a Prometheus answer (vector or matrix), to check both sides agree.
prom_total() {
  curl -s --get "http://127.0.0.1:$PORT$1" "${@:2}" | python3 -c '
import json, sys
d = json.load(sys.stdin)["data"]
t = 0.0
for r in d["result"]:
    for v in ([r["value"]] if "value" in r else r["values"]):
        t += float(v[1])
print("%.6f %d" % (t, len(d["result"])))'
}

secs() { awk -v e="$1" 'BEGIN { printf "%.3f", e / 1000 }'; }

for jitter in 0 1; do
  wants store || break
  echo "== bytes per sample: $SERIES series x ${HOURS} h, jitter $jitter"
  samples=$("$DRIVER" gen "$SERIES" "$HOURS" "$jitter" "$SHM/data.om" | field samples)
  promtool tsdb create-blocks-from openmetrics -q "$SHM/data.om" "$SHM/prom-data" >/dev/null
  rm -f "$SHM/data.om"
  start_prometheus "$SHM/prom-data"
  wait_for_compaction "$SHM/prom-data"
  prom_bytes=$(block_bytes "$SHM/prom-data")
  prom_bps=$(awk -v b="$prom_bytes" -v s="$samples" 'BEGIN { printf "%.4f", b / s }')
  kv_out=$("${PIN[@]}" "$DRIVER" bytes "$SERIES" "$HOURS" "$jitter" "$SHM/kvoril-data")
  kv_bps=$(echo "$kv_out" | field bytes_per_sample)
  echo "prometheus bytes/sample: $prom_bps ($(promtool tsdb list "$SHM/prom-data" | tail -n +2 | wc -l) blocks)"
  echo "kvoril bytes/sample:     $kv_bps ($(echo "$kv_out" | field blocks) blocks)"
  echo "ratio kvoril/prometheus: $(ratio "$kv_bps" "$prom_bps")"

  if [ "$jitter" = 0 ]; then
    echo "== range query: count_over_time({__name__=~\"bench_.*\"}[25h])"
    kv_q=$("${PIN[@]}" "$DRIVER" query "$SHM/kvoril-data" "$RUNS")
    end_ms=$(echo "$kv_q" | field end_ms)
    kv_ms=$(echo "$kv_q" | field median_ms)
    q='count_over_time({__name__=~"bench_.*"}[25h])'
    times=()
    for i in $(seq 0 "$RUNS"); do
      t=$(curl -s -o /dev/null -w '%{time_total}' --get "http://127.0.0.1:$PORT/api/v1/query" \
        --data-urlencode "query=$q" --data-urlencode "time=$(awk -v e="$end_ms" 'BEGIN { printf "%.3f", e / 1000 }')")
      [ "$i" -gt 0 ] && times+=("$t")
    done
    prom_ms=$(printf '%s\n' "${times[@]}" | sort -n | awk '{ a[NR] = $1 } END { printf "%.3f", a[int((NR + 1) / 2)] * 1000 }')
    echo "prometheus median ms (HTTP, loopback): $prom_ms"
    echo "kvoril median ms (Tsdb::query):        $kv_ms ($(echo "$kv_q" | field samples_counted) samples)"
    echo "ratio kvoril/prometheus:               $(ratio "$kv_ms" "$prom_ms")"
  fi
  stop_prometheus
  rm -rf "$SHM/prom-data" "$SHM/kvoril-data"
done

if wants sql; then
  echo "== SQL vs PromQL: $SERIES series x ${HOURS} h at 15 s, label idx"
  "$SQL_DRIVER" gen "$SERIES" "$HOURS" "$SHM/sql.om" >/dev/null
  promtool tsdb create-blocks-from openmetrics -q "$SHM/sql.om" "$SHM/prom-sql" >/dev/null
  rm -f "$SHM/sql.om"
  start_prometheus "$SHM/prom-sql"
  wait_for_compaction "$SHM/prom-sql"
  kv=$("${PIN[@]}" "$SQL_DRIVER" run "$SERIES" "$HOURS" "$SHM/kvoril-sql" "$RUNS")
  end_s=$(secs "$(echo "$kv" | field end_ms)")
  start_s=$(secs "$(($(echo "$kv" | field start_ms) + 3600000))")
  sum_q='sum by (idx) (sum_over_time(bench_sql[25h]))'
  avg_q='avg(avg_over_time(bench_sql[1h]))'
  sum_args=(--data-urlencode "query=$sum_q" --data-urlencode "time=$end_s")
  avg_args=(--data-urlencode "query=$avg_q" --data-urlencode "start=$start_s"
    --data-urlencode "end=$end_s" --data-urlencode "step=3600")
  read -r prom_sum_total prom_sum_rows < <(prom_total /api/v1/query "${sum_args[@]}")
  prom_sum_ms=$(prom_median /api/v1/query "${sum_args[@]}")
  prom_avg_ms=$(prom_median /api/v1/query_range "${avg_args[@]}")
  echo "kvoril load seconds (2 tables, $(echo "$kv" | field samples) samples each): $(echo "$kv" | field load_seconds)"
  echo "-- sum by idx over 24 h"
  echo "answers: kvoril $(echo "$kv" | field sum_rows) rows, total $(echo "$kv" | field sum_total); prometheus $prom_sum_rows rows, total $prom_sum_total"
  echo "prometheus median ms (HTTP, loopback):    $prom_sum_ms"
  echo "kvoril median ms (SQL, no rollup):        $(echo "$kv" | field sum_raw_ms)"
  echo "kvoril median ms (SQL, 1 h rollup):       $(echo "$kv" | field sum_rollup_ms)"
  echo "ratio kvoril/prometheus (no rollup):      $(ratio "$(echo "$kv" | field sum_raw_ms)" "$prom_sum_ms")"
  echo "ratio kvoril/prometheus (1 h rollup):     $(ratio "$(echo "$kv" | field sum_rollup_ms)" "$prom_sum_ms")"
  echo "partial-state read ms, raw / rollup:      $(echo "$kv" | field sum_partials_raw_ms) / $(echo "$kv" | field sum_partials_rollup_ms) (speed-up $(ratio "$(echo "$kv" | field sum_partials_raw_ms)" "$(echo "$kv" | field sum_partials_rollup_ms)"))"
  echo "-- avg per hour bucket"
  echo "answers: kvoril $(echo "$kv" | field avg_rows) buckets; prometheus 24 steps from $start_s"
  echo "prometheus median ms (HTTP, loopback):    $prom_avg_ms"
  echo "kvoril median ms (SQL, no rollup):        $(echo "$kv" | field avg_raw_ms)"
  echo "kvoril median ms (SQL, 1 h rollup):       $(echo "$kv" | field avg_rollup_ms)"
  echo "ratio kvoril/prometheus (no rollup):      $(ratio "$(echo "$kv" | field avg_raw_ms)" "$prom_avg_ms")"
  echo "ratio kvoril/prometheus (1 h rollup):     $(ratio "$(echo "$kv" | field avg_rollup_ms)" "$prom_avg_ms")"
  echo "partial-state read ms, raw / rollup:      $(echo "$kv" | field avg_partials_raw_ms) / $(echo "$kv" | field avg_partials_rollup_ms) (speed-up $(ratio "$(echo "$kv" | field avg_partials_raw_ms)" "$(echo "$kv" | field avg_partials_rollup_ms)"))"
  echo "SQL speed-up of the 1 h rollup over raw:  sum $(ratio "$(echo "$kv" | field sum_raw_ms)" "$(echo "$kv" | field sum_rollup_ms)"), avg $(ratio "$(echo "$kv" | field avg_raw_ms)" "$(echo "$kv" | field avg_rollup_ms)")"
  stop_prometheus
  rm -rf "$SHM/prom-sql" "$SHM/kvoril-sql"
fi
