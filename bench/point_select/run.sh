#!/usr/bin/env bash
# Point SELECTs by primary key: kvoril against PostgreSQL on the same cores.
#
# Both servers get ROWS rows (pgbench -i -s 10 makes 1,000,000) and are pinned to SERVER_CPUS;
# the clients (THREADS connections, one per thread) run on CLIENT_CPUS for SECONDS each.
# kvoril runs twice: with the defaults and with the query log off. PostgreSQL runs as an
# unprivileged user; without it the comparison is skipped with a message.
#
#   bench/point_select/run.sh      env: SECONDS_PER_RUN ROWS THREADS SERVER_CPUS CLIENT_CPUS BUILD_DIR
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR=${BUILD_DIR:-$root/build-bench}
SECONDS_PER_RUN=${SECONDS_PER_RUN:-30}
ROWS=${ROWS:-1000000}
THREADS=${THREADS:-16}
ncpu=$(nproc)
half=$((ncpu / 2))
SERVER_CPUS=${SERVER_CPUS:-0-$((half - 1))}
CLIENT_CPUS=${CLIENT_CPUS:-$half-$((ncpu - 1))}
KV_PORT=${KV_PORT:-17000}
PG_PORT=${PG_PORT:-15432}
PG_USER=${PG_USER:-nobody}

[ -f "$BUILD_DIR/build.ninja" ] || cmake -S "$root" -B "$BUILD_DIR" -G Ninja -DKVORIL_BENCH=ON
cmake --build "$BUILD_DIR" -j "${JOBS:-3}" --target kvoril point_select_client >/dev/null
kvoril=$BUILD_DIR/src/kvoril/kvoril
client=$BUILD_DIR/bench/point_select_client

work=$(mktemp -d /tmp/point_select.XXXXXX)
chmod 0755 "$work"
kv_pid=""
pg_bin=""
cleanup() {
  [ -n "$kv_pid" ] && kill -TERM "$kv_pid" 2>/dev/null && wait "$kv_pid" 2>/dev/null || true
  if [ -n "$pg_bin" ] && [ -d "$work/pg/data" ]; then
    runuser -u "$PG_USER" -- "$pg_bin/pg_ctl" -D "$work/pg/data" -m fast -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "point_select: $ROWS rows, $THREADS client threads, ${SECONDS_PER_RUN}s per run," \
     "servers on cpus $SERVER_CPUS, clients on cpus $CLIENT_CPUS"

start_kvoril() {
  taskset -c "$SERVER_CPUS" "$kvoril" --data-dir "$work/kv" --quic-port "$KV_PORT" "$@" \
    >"$work/kv.out" 2>"$work/kv.log" &
  kv_pid=$!
  for _ in $(seq 1 600); do
    grep -q "binary endpoint listening" "$work/kv.log" && return 0
    kill -0 "$kv_pid" 2>/dev/null || { cat "$work/kv.log"; exit 1; }
    sleep 0.1
  done
  echo "point_select: kvoril did not start"; cat "$work/kv.log"; exit 1
}
stop_kvoril() {
  kill -TERM "$kv_pid"; wait "$kv_pid" || true; kv_pid=""
}

start_kvoril
t0=$(date +%s)
taskset -c "$CLIENT_CPUS" "$client" load "127.0.0.1:$KV_PORT" "$ROWS"
echo "kvoril load: $(( $(date +%s) - t0 ))s"
printf 'kvoril (defaults):       '
taskset -c "$CLIENT_CPUS" "$client" run "127.0.0.1:$KV_PORT" "$ROWS" "$THREADS" "$SECONDS_PER_RUN"
stop_kvoril
start_kvoril --query-log-enabled false
printf 'kvoril (query log off):  '
taskset -c "$CLIENT_CPUS" "$client" run "127.0.0.1:$KV_PORT" "$ROWS" "$THREADS" "$SECONDS_PER_RUN"
stop_kvoril

pg_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1 || true)
if [ -z "$pg_bin" ] || [ ! -x "$pg_bin/initdb" ] || ! command -v pgbench >/dev/null; then
  echo "point_select: PostgreSQL is not installed (Debian package postgresql); comparison skipped"
  exit 0
fi
if ! id "$PG_USER" >/dev/null 2>&1 || ! command -v runuser >/dev/null; then
  echo "point_select: no unprivileged user $PG_USER to run PostgreSQL; comparison skipped"
  exit 0
fi
mkdir -p "$work/pg"
chown "$PG_USER" "$work/pg"
cd "$work/pg"
pg() { runuser -u "$PG_USER" -- "$@"; }
pg "$pg_bin/initdb" -D "$work/pg/data" -A trust -U postgres >/dev/null
pg taskset -c "$SERVER_CPUS" "$pg_bin/pg_ctl" -D "$work/pg/data" -l "$work/pg/log" -w start \
  -o "-c listen_addresses=127.0.0.1 -p $PG_PORT -k $work/pg" >/dev/null
pg pgbench -h 127.0.0.1 -p "$PG_PORT" -U postgres -i -q -s $((ROWS / 100000)) postgres >/dev/null 2>&1
pg taskset -c "$CLIENT_CPUS" pgbench -h 127.0.0.1 -p "$PG_PORT" -U postgres -S -M simple \
  -c "$THREADS" -j "$THREADS" -T "$SECONDS_PER_RUN" -l postgres >"$work/pg/out" 2>&1
tps=$(sed -n 's/^tps = \([0-9.]*\) (without initial connection time)/\1/p' "$work/pg/out")
# Column 3 of pgbench's transaction log is the latency in microseconds.
read -r count p50 p99 max < <(cat pgbench_log.* | awk '{print $3}' | sort -n |
  awk '{v[NR]=$1} END {i50=int(NR*0.50)+1; i99=int(NR*0.99)+1; if (i99>NR) i99=NR;
       print NR, v[i50], v[i99], v[NR]}')
printf 'postgresql (pgbench -S): queries=%s seconds=%s qps=%.0f p50_us=%s p99_us=%s max_us=%s\n' \
  "$count" "$SECONDS_PER_RUN" "$tps" "$p50" "$p99" "$max"
