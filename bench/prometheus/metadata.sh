#!/usr/bin/env bash
# The metadata routes against Debian's Prometheus 2.42, both pinned to the same cores (taskset)
# with GOMAXPROCS set to that core count, everything on loopback. Both receive by remote write
# the same SERIES series bigw{s="0".."SERIES-1"} of one sample each; then, median of RUNS warm
# runs each, both times and the ratio for
#   /api/v1/series?match[]=bigw{s="5"}, /api/v1/labels, /api/v1/label/s/values,
# after checking that both sides answer the same data, and the first ask of the values route.
# Needs the kvoril program (BUILD/src/kvoril/kvoril).
#
# Environment: BUILD (default ./build), CPUS (taskset list, default 2-3), SERIES (600000),
# KV_PORT (19192; also +10 and +11 for its binary and metrics ports), PROM_PORT (19193),
# RUNS (11).
set -euo pipefail
. "$(dirname "$0")/common.sh"

BUILD=${BUILD:-./build}
KVORIL=${KVORIL:-$BUILD/src/kvoril/kvoril}
CPUS=${CPUS:-2-3}
SERIES=${SERIES:-600000}
KV_PORT=${KV_PORT:-19192}
PROM_PORT=${PROM_PORT:-19193}
RUNS=${RUNS:-11}
NCPU=$(taskset -c "$CPUS" nproc)
PIN=(taskset -c "$CPUS" env GOMAXPROCS="$NCPU")

for tool in prometheus curl taskset python3; do
  command -v "$tool" >/dev/null || { echo "metadata.sh: $tool not found" >&2; exit 1; }
done
[ -x "$KVORIL" ] || { echo "metadata.sh: $KVORIL not built" >&2; exit 1; }

WORK=$(mktemp -d /var/tmp/kvoril-meta-bench.XXXXXX)
KV_PID="" PROM_PID=""
cleanup() {
  local rc=$?
  if [ "$rc" != 0 ]; then tail -20 "$WORK/kvoril.log" >&2 || true; fi
  for pid in $KV_PID $PROM_PID; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

# Its other listeners on ports of their own, away from any server already on the defaults.
"${PIN[@]}" "$KVORIL" --bind-addr 127.0.0.1 --rest-port "$KV_PORT" --quic-port $((KV_PORT + 10)) \
  --prometheus-port $((KV_PORT + 11)) --data-dir "$WORK/kvoril" >"$WORK/kvoril.log" 2>&1 &
KV_PID=$!
printf 'global:\n  scrape_interval: 1m\n' >"$WORK/prometheus.yml"
"${PIN[@]}" prometheus --config.file="$WORK/prometheus.yml" --storage.tsdb.path="$WORK/prom" \
  --web.listen-address=127.0.0.1:"$PROM_PORT" --web.enable-remote-write-receiver \
  >"$WORK/prometheus.log" 2>&1 &
PROM_PID=$!
wait_ready "http://127.0.0.1:$KV_PORT/api/v1/status/buildinfo"
wait_ready "http://127.0.0.1:$PROM_PORT/-/ready"

# The same requests to both: 5,000 series each, Snappy as literal blocks (any decoder reads them).
python3 - "$SERIES" "$KV_PORT" "$PROM_PORT" <<'EOF'
import struct, sys, time, urllib.request
series, ports = int(sys.argv[1]), sys.argv[2:]
def v(n):
    o = bytearray()
    while n > 0x7f:
        o.append(n & 0x7f | 0x80); n >>= 7
    o.append(n); return bytes(o)
def ld(f, p): return v(f << 3 | 2) + v(len(p)) + p
def snappy_literal(d):
    out = bytearray(v(len(d)))
    for i in range(0, len(d), 65536):
        c = d[i:i + 65536]
        out += bytes([61 << 2]) + (len(c) - 1).to_bytes(2, 'little') + c
    return bytes(out)
ms = int(time.time() * 1000) - 60000
sample = ld(2, b'\x09' + struct.pack('<d', 1.0) + b'\x10' + v(ms))
name = ld(1, ld(1, b'__name__') + ld(2, b'bigw'))
bodies = []
for lo in range(0, series, 5000):
    d = b''.join(ld(1, name + ld(1, ld(1, b's') + ld(2, str(i).encode())) + sample)
                 for i in range(lo, min(series, lo + 5000)))
    bodies.append(snappy_literal(d))
for port in ports:
    t = time.time()
    for b in bodies:
        r = urllib.request.Request(f'http://127.0.0.1:{port}/api/v1/write', b,
                                   headers={'Content-Encoding': 'snappy',
                                            'Content-Type': 'application/x-protobuf',
                                            'X-Prometheus-Remote-Write-Version': '0.1.0'})
        urllib.request.urlopen(r).read()
    print(f'sent {series} series to port {port} in {time.time() - t:.1f} s')
EOF

ROUTES=('/api/v1/series?match%5B%5D=bigw%7Bs%3D%225%22%7D' '/api/v1/labels' '/api/v1/label/s/values')
# The first listing of a name's values, before either side has answered it once (kvoril keeps
# a listing while no pair and no block changes).
kv=$(curl -sS -o /dev/null -w '%{time_total}' "http://127.0.0.1:$KV_PORT/api/v1/label/s/values")
pr=$(curl -sS -o /dev/null -w '%{time_total}' "http://127.0.0.1:$PROM_PORT/api/v1/label/s/values")
kv=$(awk -v t="$kv" 'BEGIN { printf "%.3f", 1000 * t }')
pr=$(awk -v t="$pr" 'BEGIN { printf "%.3f", 1000 * t }')
echo "/api/v1/label/s/values, first ask: kvoril $kv, prometheus $pr, ratio $(ratio "$kv" "$pr" 3)"
for route in "${ROUTES[@]}"; do
  curl -sS "http://127.0.0.1:$KV_PORT$route" >"$WORK/kv.json"
  curl -sS "http://127.0.0.1:$PROM_PORT$route" >"$WORK/prom.json"
  python3 - "$WORK/kv.json" "$WORK/prom.json" "$route" <<'EOF'
import json, sys
kv, prom = (json.load(open(p))['data'] for p in sys.argv[1:3])
if kv != prom:
    sys.exit(f'metadata.sh: {sys.argv[3]} differs: kvoril {str(kv)[:200]} prometheus {str(prom)[:200]}')
print(f'{sys.argv[3]}: both answer the same {len(kv)} items')
EOF
done

median_ms() {
  local url=$1 times=()
  for _ in $(seq 1 "$RUNS"); do
    times+=("$(curl -sS -o /dev/null -w '%{time_total}' "$url")")
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{ a[NR] = $1 } END { printf "%.3f", 1000 * (a[int((NR + 1) / 2)] + a[int(NR / 2) + 1]) / 2 }'
}
echo "== metadata routes, $SERIES series, median of $RUNS warm runs (ms)"
# A route that reads no data: what one request costs each side before any route's own work.
for route in /api/v1/status/buildinfo "${ROUTES[@]}"; do
  kv=$(median_ms "http://127.0.0.1:$KV_PORT$route")
  pr=$(median_ms "http://127.0.0.1:$PROM_PORT$route")
  echo "$route: kvoril $kv, prometheus $pr, ratio $(ratio "$kv" "$pr" 3)  (goal <= 1.00)"
done
