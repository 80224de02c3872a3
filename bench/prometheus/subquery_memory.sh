#!/usr/bin/env bash
# One PromQL subquery's memory against Debian's Prometheus 2.42, side by side on loopback, both
# pinned to the same cores with GOMAXPROCS set to their count. 100 series keep{i} of 10 samples
# (one a second from 0) are remote-written to fresh servers; then each instant query at time 960
# runs once, and each side's VmHWM growth over the query is printed with the answer's status:
#   count_over_time(keep[16m:1ms])               answered by both
#   count_over_time((keep + keep * keep)[16m:1ms])  refused by both: 422, too many samples
# Every query gets fresh servers, so each growth is that query's alone.
#
# Environment: BUILD (default ./build), CPUS (taskset list, default 2-3), KV_PORT (19390),
# PROM_PORT (19391).
set -euo pipefail
. "$(dirname "$0")/common.sh"

BUILD=${BUILD:-./build}
KVORIL=${KVORIL:-$BUILD/src/kvoril/kvoril}
CPUS=${CPUS:-2-3}
KV_PORT=${KV_PORT:-19390}
PROM_PORT=${PROM_PORT:-19391}
NCPU=$(taskset -c "$CPUS" nproc)
PIN=(taskset -c "$CPUS" env GOMAXPROCS="$NCPU")
for tool in prometheus curl taskset python3; do
  command -v "$tool" >/dev/null || { echo "subquery_memory.sh: $tool not found" >&2; exit 1; }
done
[ -x "$KVORIL" ] || { echo "subquery_memory.sh: $KVORIL not built" >&2; exit 1; }

WORK=$(mktemp -d /var/tmp/kvoril-subq-bench.XXXXXX)
KV_PID="" PROM_PID=""
stop_both() {
  for pid in $KV_PID $PROM_PID; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  KV_PID="" PROM_PID=""
}
trap 'stop_both; rm -rf "$WORK"' EXIT
write_keep() {  # port: 100 series x 10 samples as one literal-only Snappy block
  python3 - "$1" <<'PY'
import http.client, struct, sys
def v(n): return bytes([n & 0x7f | 0x80]) + v(n >> 7) if n > 0x7f else bytes([n])
def ld(f, p): return v(f << 3 | 2) + v(len(p)) + p
def ts(l, s): return ld(1, b"".join(ld(1, ld(1, k.encode()) + ld(2, x.encode())) for k, x in l)
    + b"".join(ld(2, b"\x09" + struct.pack("<d", y) + b"\x10" + v(t)) for t, y in s))
series = [([("__name__", "keep"), ("i", str(i))], [(t * 1000, i * 100.0 + t) for t in range(10)])
          for i in range(100)]
d = b"".join(ts(l, s) for l, s in series)
c = [d[i:i + 65536] for i in range(0, len(d), 65536)]
h = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=600)
h.request("POST", "/api/v1/write", v(len(d)) + b"".join(b"\xf4" + struct.pack("<H", len(x) - 1) + x for x in c),
          {"Content-Encoding": "snappy", "Content-Type": "application/x-protobuf"})
r = h.getresponse()
r.read()
assert r.status in (200, 204), r.status
PY
}

echo "cpus $CPUS (GOMAXPROCS=$NCPU); $(uptime)"
for q in 'count_over_time(keep[16m:1ms])' 'count_over_time((keep + keep * keep)[16m:1ms])'; do
  rm -rf "$WORK/kvoril" "$WORK/prom"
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
  write_keep "$KV_PORT"
  write_keep "$PROM_PORT"
  line="$q:"
  for side in kvoril prometheus; do
    if [ "$side" = kvoril ]; then port=$KV_PORT pid=$KV_PID; else port=$PROM_PORT pid=$PROM_PID; fi
    before=$(mem_kb "$pid" VmHWM)
    out=$(curl -sS -o "$WORK/answer.json" -w '%{http_code} %{time_total}' \
      "http://127.0.0.1:$port/api/v1/query?time=960" --data-urlencode "query=$q")
    after=$(mem_kb "$pid" VmHWM)
    growth=$(( (after - before) / 1024 ))
    summary=$(python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); r=d.get("data",{}).get("result"); print(d.get("errorType") or "%d series, first %s" % (len(r), r[0]["value"][1] if r else "-"))' "$WORK/answer.json")
    line="$line $side status ${out% *} in ${out#* } s, VmHWM +$growth MB ($summary);"
    eval "${side}_growth=$growth"
  done
  echo "$line ratio $(ratio "$kvoril_growth" "$prometheus_growth")"
  stop_both
done
