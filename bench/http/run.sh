#!/usr/bin/env bash
# The HTTP front under wrk: kvoril beside nginx serving a 3-byte static file, then JSON /insert
# beside the same rows sent with ExecuteBatch over the binary protocol.
#
# Both servers are pinned by taskset to SERVER_CPUS (nginx gets one worker per core there); wrk
# and the batch client run on CLIENT_CPUS. Goals: /healthz at least half of nginx's requests/s,
# POST /query at least 0.8 of it; /insert rows/s at least half of ExecuteBatch's.
#
# The nginx, /healthz and /query lines run in ROUNDS interleaved slices of SECONDS_PER_RUN/ROUNDS
# seconds each, so that load from elsewhere that comes and goes during a run falls on both sides;
# each line gives the mean of its slices (p99: the worst slice) and the ratio of the means.
#
#   bench/http/run.sh      env: SECONDS_PER_RUN ROUNDS THREADS CONNECTIONS ROWS SERVER_CPUS
#                               CLIENT_CPUS BUILD_DIR KVORIL (a server binary to run instead of
#                               the build's)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
here="$root/bench/http"
BUILD_DIR=${BUILD_DIR:-$root/build-bench}
SECONDS_PER_RUN=${SECONDS_PER_RUN:-30}
ROUNDS=${ROUNDS:-3}
THREADS=${THREADS:-4}
CONNECTIONS=${CONNECTIONS:-64}
ROWS=${ROWS:-100}
ncpu=$(nproc)
half=$((ncpu / 2))
SERVER_CPUS=${SERVER_CPUS:-0-$((half - 1))}
CLIENT_CPUS=${CLIENT_CPUS:-$half-$((ncpu - 1))}
KV_PORT=${KV_PORT:-17100}
REST_PORT=${REST_PORT:-17180}
NGINX_PORT=${NGINX_PORT:-17181}

for tool in wrk nginx taskset curl; do
  command -v "$tool" >/dev/null || { echo "http bench: $tool missing (scripts/install-deps.sh)"; exit 1; }
done
[ -f "$BUILD_DIR/build.ninja" ] || cmake -S "$root" -B "$BUILD_DIR" -G Ninja -DKVORIL_BENCH=ON
grep -q KVORIL_BENCH:BOOL=ON "$BUILD_DIR/CMakeCache.txt" || cmake -S "$root" -B "$BUILD_DIR" -DKVORIL_BENCH=ON >/dev/null
cmake --build "$BUILD_DIR" -j "${JOBS:-3}" --target kvoril http_batch_client >/dev/null
kvoril=${KVORIL:-$BUILD_DIR/src/kvoril/kvoril}
batch=$BUILD_DIR/bench/http_batch_client

work=$(mktemp -d /tmp/http_bench.XXXXXX)
chmod 0755 "$work"
kv_pid=""
ng_pid=""
cleanup() {
  [ -n "$kv_pid" ] && kill -TERM "$kv_pid" 2>/dev/null && wait "$kv_pid" 2>/dev/null || true
  [ -n "$ng_pid" ] && kill -QUIT "$ng_pid" 2>/dev/null && wait "$ng_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cores=$(taskset -c "$SERVER_CPUS" nproc)
echo "http bench: wrk -t$THREADS -c$CONNECTIONS -d${SECONDS_PER_RUN}s, servers on cpus $SERVER_CPUS" \
     "($cores cores), clients on cpus $CLIENT_CPUS, load average $(cut -d' ' -f1 /proc/loadavg)"

# One wrk run; prints "requests/s p99" (p99 in milliseconds).
measure() {
  local out
  out=$(taskset -c "$CLIENT_CPUS" wrk -t"$THREADS" -c"$CONNECTIONS" -d"${DURATION:-$SECONDS_PER_RUN}s" \
    --latency "$@")
  echo "$out" >>"$work/wrk.log"
  local rps p99 errs
  rps=$(echo "$out" | awk '/^Requests\/sec:/ {print $2}')
  p99=$(echo "$out" | awk '$1 == "99%" {print $2}')
  errs=$(echo "$out" | awk '/Non-2xx|Socket errors/ {print}' | tr '\n' ' ')
  echo "$rps $p99 $errs"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

# nginx: temporary prefix, no daemon, one worker per server core, one 3-byte file.
mkdir -p "$work/nginx/html" "$work/nginx/logs"
printf 'ok\n' >"$work/nginx/html/ok"
chmod -R a+rX "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes $cores;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location / { root $work/nginx/html; }
  }
}
CONF
taskset -c "$SERVER_CPUS" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
ng_pid=$!
for _ in $(seq 1 100); do curl -fs "http://127.0.0.1:$NGINX_PORT/ok" >/dev/null && break; sleep 0.1; done

taskset -c "$SERVER_CPUS" "$kvoril" --data-dir "$work/kv" --quic-port "$KV_PORT" \
  --rest-port "$REST_PORT" --prometheus-port 0 >"$work/kv.out" 2>"$work/kv.log" &
kv_pid=$!
for _ in $(seq 1 600); do
  curl -fs "http://127.0.0.1:$REST_PORT/healthz" >/dev/null && break
  kill -0 "$kv_pid" 2>/dev/null || { cat "$work/kv.log"; exit 1; }
  sleep 0.1
done

# wrk's p99 carries its unit: the worst slice, compared in milliseconds.
worst() { awk '{ for (i = 1; i <= NF; i++) { v = $i; m = 1; if (v ~ /us$/) m = 0.001; else if (v ~ /ms$/) m = 1; else if (v ~ /s$/) m = 1000; sub(/[a-z]+$/, "", v); if (v * m > best) { best = v * m; w = $i } } } END { print w }'; }
mean() { awk '{ s = 0; for (i = 1; i <= NF; i++) s += $i; printf "%.2f", s / NF }'; }
slice=$(( SECONDS_PER_RUN / ROUNDS )); [ "$slice" -ge 1 ] || slice=1
ng_all="" hz_all="" q_all="" ng_p99s="" hz_p99s="" q_p99s="" hz_err="" q_err="" q_ratios=""
for _ in $(seq 1 "$ROUNDS"); do
  read -r r p e < <(DURATION=$slice measure "http://127.0.0.1:$NGINX_PORT/ok")
  ng_all+=" $r" ng_p99s+=" $p" ng_last=$r
  read -r r p e < <(DURATION=$slice measure "http://127.0.0.1:$REST_PORT/healthz")
  hz_all+=" $r" hz_p99s+=" $p" hz_err=${e:-$hz_err}
  read -r r p e < <(DURATION=$slice measure -s "$here/query.lua" "http://127.0.0.1:$REST_PORT/query")
  q_all+=" $r" q_p99s+=" $p" q_err=${e:-$q_err} q_ratios+=" $(ratio "$r" "$ng_last")"
done
ng_rps=$(echo "$ng_all" | mean) hz_rps=$(echo "$hz_all" | mean) q_rps=$(echo "$q_all" | mean)
ng_p99=$(echo "$ng_p99s" | worst) hz_p99=$(echo "$hz_p99s" | worst) q_p99=$(echo "$q_p99s" | worst)
echo "nginx GET /ok (3 bytes):        ${ng_rps} req/s  p99 ${ng_p99}  (slices:${ng_all})"
echo "kvoril GET /healthz:            ${hz_rps} req/s  p99 ${hz_p99}  ratio $(ratio "$hz_rps" "$ng_rps") ${hz_err}"
echo "kvoril POST /query SELECT 1:    ${q_rps} req/s  p99 ${q_p99}  ratio $(ratio "$q_rps" "$ng_rps")" \
     "(per slice:${q_ratios}) ${q_err}"

curl -fsS -XPOST "http://127.0.0.1:$REST_PORT/query" -d 'CREATE TABLE hj (PRIMARY KEY (id))' >/dev/null
curl -fsS -XPOST "http://127.0.0.1:$REST_PORT/query" -d 'CREATE TABLE hb (PRIMARY KEY (id))' >/dev/null
read -r i_rps i_p99 i_err < <(ROWS=$ROWS TABLE=hj measure -s "$here/insert.lua" "http://127.0.0.1:$REST_PORT/insert")
# The longest answered /insert (wrk's thread-stats Max; requests over 2 s count as timeouts).
i_max=$(awk '$1 == "Latency" && NF >= 4 {m = $4} END {print m}' "$work/wrk.log")
http_rows=$(awk -v r="$i_rps" -v n="$ROWS" 'BEGIN { printf "%.0f", r * n }')
b_line=$(taskset -c "$CLIENT_CPUS" "$batch" "127.0.0.1:$KV_PORT" hb "$CONNECTIONS" "$SECONDS_PER_RUN" "$ROWS")
b_rows=$(echo "$b_line" | sed -n 's/.*rows_per_s=\([0-9]*\).*/\1/p')
echo "kvoril POST /insert ($ROWS rows):   ${http_rows} rows/s (${i_rps} req/s, p99 ${i_p99}, longest ${i_max}) ${i_err}"
echo "kvoril ExecuteBatch ($ROWS rows):   ${b_rows} rows/s ($b_line)"
i_timeouts=$(echo "$i_err" | sed -n 's/.*timeout \([0-9]*\).*/\1/p')
echo "insert ratio HTTP/binary: $(ratio "$http_rows" "$b_rows")  longest /insert ${i_max}, wrk timeouts ${i_timeouts:-0}"
stored=$(curl -fsS -XPOST "http://127.0.0.1:$REST_PORT/query" -d 'SELECT count(*) FROM hj')
echo "rows stored through /insert: $stored"
