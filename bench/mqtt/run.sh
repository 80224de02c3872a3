#!/usr/bin/env bash
# MQTT publish/subscribe throughput and latency: kvoril beside mosquitto, driven by mqtt_load.
#
# P publishers each feed one subscriber (S = P) on its own topic, for P = 1 and 100, payloads of
# 100 B and 1 KB, at QoS 0 and QoS 1; and fan-in: P = 100 publishers on one topic with one
# subscriber (S = 1), 100 B at QoS 0. Both brokers run pinned to SERVER_CPUS, one after the other
# in this one run; the load generator runs on CLIENT_CPUS. kvoril runs without login (clients act
# as the superuser); a last line runs it with login required and a role holding topic grants.
# Goals per case: kvoril msgs/s >= 1.0x mosquitto's at QoS 0 and QoS 1, and p99 no worse.
#
# SHAPE=conn runs the connection shapes instead: churn (CHURN_THREADS, default "8 32", each
# looping dial, CONNECT, SUBSCRIBE, DISCONNECT, close), each broker in turn per thread count, and
# held (HELD connections, default 2,000, subscribed and holding, all sent one QoS 1 message, then
# closed): the broker's resident memory before, while held and 3 s after the close. Goals: churn
# >= 1.0x mosquitto's cycles/s; held: all delivered, <= 32 KiB of resident memory each, back
# within 8 MiB of the start 3 s after closing.
#
#   bench/mqtt/run.sh      env: SECONDS_PER_RUN SERVER_CPUS CLIENT_CPUS BUILD_DIR CASES SHAPE
#                               CHURN_THREADS HELD
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR=${BUILD_DIR:-$root/build}
SECONDS_PER_RUN=${SECONDS_PER_RUN:-5}
ncpu=$(nproc)
half=$((ncpu / 2))
SERVER_CPUS=${SERVER_CPUS:-0-$((half - 1))}
CLIENT_CPUS=${CLIENT_CPUS:-$half-$((ncpu - 1))}
# Loopback ports free a moment ago: other programs on a shared machine hold fixed ones.
free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
MOSQ_PORT=${MOSQ_PORT:-$(free_port)}
MQTT_PORT=${MQTT_PORT:-$(free_port)}
KV_PORT=${KV_PORT:-$(free_port)}
REST_PORT=${REST_PORT:-$(free_port)}

for tool in mosquitto taskset curl; do
  command -v "$tool" >/dev/null || { echo "mqtt bench: $tool missing (scripts/install-deps.sh --bench)"; exit 1; }
done
grep -q KVORIL_BENCH:BOOL=ON "$BUILD_DIR/CMakeCache.txt" 2>/dev/null ||
  cmake -S "$root" -B "$BUILD_DIR" -G Ninja -DKVORIL_BENCH=ON >/dev/null
# SKIP_BUILD: measure the binaries as they are (another build may be running in the same tree).
[ -n "${SKIP_BUILD:-}" ] || cmake --build "$BUILD_DIR" -j "${JOBS:-3}" --target kvoril mqtt_load >/dev/null
# KVORIL: another kvoril binary to measure (an earlier build) with this load generator.
kvoril=${KVORIL:-$BUILD_DIR/src/kvoril/kvoril}
load=$BUILD_DIR/bench/mqtt_load

work=$(mktemp -d /tmp/mqtt_bench.XXXXXX)
pid=""
stop() {
  [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  pid=""
}
trap 'stop; rm -rf "$work"' EXIT

wait_port() {
  for _ in $(seq 1 300); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || { tail -5 "$work"/kv.log "$work"/mosquitto.log; exit 1; }
    sleep 0.1
  done
  echo "mqtt bench: port $1 never opened"; exit 1
}

# One case against one broker: "msgs/s p50_us p99_us sent loss%". A case is "P BYTES QOS [S]".
measure() {
  local port=$1 pubs=$2 bytes=$3 qos=$4 subs=$5
  shift 5
  local line
  line=$(MQTT_LOAD_SUBS=$subs taskset -c "$CLIENT_CPUS" "$load" 127.0.0.1 "$port" "$pubs" \
         "$bytes" "$qos" "$SECONDS_PER_RUN" "$@")
  echo "$line" >>"$work/load.log"
  echo "$line" | sed -E 's/msgs_per_s=([0-9]+) p50_us=([0-9]+) p99_us=([0-9]+) sent=([0-9]+) received=[0-9]+ loss_pct=([0-9.]+).*/\1 \2 \3 \4 \5/'
}
case_args() {
  read -r p b q s <<<"$1"
  echo "$p $b $q ${s:-$p}"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

cases=("1 100 0" "1 1024 0" "1 100 1" "1 1024 1" "100 100 0" "100 1024 0" "100 100 1" "100 1024 1"
       "100 100 0 1")
# CASES="1 1024 1;100 100 0 1" runs only those cases (publishers, bytes, QoS, subscribers when
# not one per publisher), without the login line.
if [ -n "${CASES:-}" ]; then IFS=';' read -r -a cases <<<"$CASES"; fi
declare -A mosq kv

# Without a cap: the held shape opens thousands of connections.
printf 'listener %s 127.0.0.1\nallow_anonymous true\nmax_connections -1\n' "$MOSQ_PORT" \
  >"$work/mosquitto.conf"
start_mosquitto() {
  taskset -c "$SERVER_CPUS" mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
  pid=$!
  wait_port "$MOSQ_PORT"
}

start_kvoril() {
  taskset -c "$SERVER_CPUS" "$kvoril" --config "$work/kvoril.toml" >"$work/kv.out" 2>"$work/kv.log" &
  pid=$!
  wait_port "$MQTT_PORT"
}
write_config() {
  rm -rf "$work/kv"
  cat >"$work/kvoril.toml" <<CONF
[server]
data_dir = "$work/kv"
quic_port = $KV_PORT
rest_port = $REST_PORT
[observability]
prometheus_port = 0
[mqtt]
enabled = true
port = $MQTT_PORT
allow_anonymous = true
max_connections = 4096
connect_rate_limit = 0
$1
CONF
}

if [ "${SHAPE:-}" = conn ]; then
  write_config ""
  cores=$(taskset -c "$SERVER_CPUS" nproc)
  echo "mqtt bench, connections: ${SECONDS_PER_RUN}s per churn run, brokers on cpus $SERVER_CPUS" \
       "($cores cores), load on cpus $CLIENT_CPUS, load average $(cut -d' ' -f1 /proc/loadavg)"
  field() { echo "$1" | sed -E "s/.*$2=([0-9.-]+).*/\1/"; }
  # The brokers take turns per thread count, so a change in the machine's load falls on both.
  printf '%-16s %12s %12s %7s\n' churn "mosq cyc/s" "kv cyc/s" ratio
  for t in ${CHURN_THREADS:-8 32}; do
    start_mosquitto
    m=$(taskset -c "$CLIENT_CPUS" "$load" churn 127.0.0.1 "$MOSQ_PORT" "$t" "$SECONDS_PER_RUN")
    stop
    start_kvoril
    k=$(taskset -c "$CLIENT_CPUS" "$load" churn 127.0.0.1 "$MQTT_PORT" "$t" "$SECONDS_PER_RUN")
    stop
    echo "$m / $k" >>"$work/load.log"
    printf '%-16s %12s %12s %7s\n' "$t threads" "$(field "$m" cycles_per_s)" \
           "$(field "$k" cycles_per_s)" "$(ratio "$(field "$k" cycles_per_s)" "$(field "$m" cycles_per_s)")"
  done
  printf '%-10s %6s %9s %12s %12s %12s %10s %14s\n' held opened delivered "rss start KiB" \
         "rss held KiB" "rss +3s KiB" "KiB/conn" "back (KiB)"
  for broker in mosquitto kvoril; do
    if [ "$broker" = mosquitto ]; then start_mosquitto; port=$MOSQ_PORT; else start_kvoril; port=$MQTT_PORT; fi
    h=$(taskset -c "$CLIENT_CPUS" "$load" held 127.0.0.1 "$port" "${HELD:-2000}" "$pid")
    stop
    echo "$h" >>"$work/load.log"
    b=$(field "$h" rss_before_kib)
    a=$(field "$h" rss_after_kib)
    printf '%-10s %6s %9s %12s %12s %12s %10s %14s\n' "$broker" "$(field "$h" held)" \
           "$(field "$h" delivered)" "$b" "$(field "$h" rss_held_kib)" "$a" \
           "$(field "$h" per_conn_kib)" "$((a - b))"
  done
  exit 0
fi

start_mosquitto
for c in "${cases[@]}"; do mosq[$c]=$(measure "$MOSQ_PORT" $(case_args "$c")); done
stop

write_config ""
start_kvoril
for c in "${cases[@]}"; do kv[$c]=$(measure "$MQTT_PORT" $(case_args "$c") bench); done
stop

cores=$(taskset -c "$SERVER_CPUS" nproc)
echo "mqtt bench: ${SECONDS_PER_RUN}s per case, brokers on cpus $SERVER_CPUS ($cores cores)," \
     "load on cpus $CLIENT_CPUS, load average $(cut -d' ' -f1 /proc/loadavg)"
printf '%-24s %10s %10s %7s %9s %9s %10s %10s %7s %9s %9s %7s\n' case "mosq sent" "mosq msg/s" \
       "loss %" "p50 us" "p99 us" "kv sent" "kv msg/s" "loss %" "p50 us" "p99 us" ratio
for c in "${cases[@]}"; do
  read -r p b q s <<<"$(case_args "$c")"
  read -r mr m50 m99 ms ml <<<"${mosq[$c]}"
  read -r kr k50 k99 ks kl <<<"${kv[$c]}"
  label="P=S=$p ${b}B QoS $q"
  [ "$s" != "$p" ] && label="P=$p S=$s ${b}B QoS $q"
  printf '%-24s %10s %10s %7s %9s %9s %10s %10s %7s %9s %9s %7s\n' "$label" "$ms" "$mr" "$ml" \
         "$m50" "$m99" "$ks" "$kr" "$kl" "$k50" "$k99" "$(ratio "$kr" "$mr")"
done

[ -n "${CASES:-}" ] && exit 0

# Login required; the publishing and subscribing role holds topic grants.
# The failed-login gate counts logins in flight, and 200 clients log in at once from one address.
sed -i 's/^\[server\]/[auth]\nsuperuser_password = "bench-root"\nfailed_login_rate_limit = 0\n[server]/' \
  "$work/kvoril.toml"
rm -rf "$work/kv"
start_kvoril
for _ in $(seq 1 100); do curl -fs "http://127.0.0.1:$REST_PORT/healthz" >/dev/null && break; sleep 0.1; done
for sql in "CREATE USER loader PASSWORD 'pw'" "GRANT PUBLISH ON TOPIC 'bench/#' TO loader" \
           "GRANT SUBSCRIBE ON TOPIC 'bench/#' TO loader"; do
  curl -fsS -u admin:bench-root -XPOST -H 'Content-Type: application/json' \
    "http://127.0.0.1:$REST_PORT/query" -d "{\"sql\":\"$sql\"}" >/dev/null
done
read -r gr g50 g99 _ <<<"$(measure "$MQTT_PORT" 100 100 1 100 loader pw)"
echo "kvoril with login and grants, P=S=100 100B QoS 1: $gr msg/s p50 $g50 us p99 $g99 us"
stop
