#!/bin/sh
# Runs the _bulk against INSERT CPU bench for two binaries in turn, three rounds: the client on
# one core, each leg's server on another, old and new interleaved so both meet the same load, the
# 1-minute load printed before each run and after the last.
#
#   bench/es/run_bulk_cpu.sh <old kvoril> <new kvoril> [documents, default 100000]
#       [legs of each side a run, default 2]
#
# CLIENT_CPU and SERVER_CPU choose the cores (default 0 and 1).
set -u
old=$1 new=$2 docs=${3:-100000} legs=${4:-2}
client=${CLIENT_CPU:-0} server=${SERVER_CPU:-1}
here=$(dirname "$0")
for round in 1 2 3; do
  for side in old new; do
    eval bin=\$$side
    echo "round $round $side, load $(cut -d' ' -f1 /proc/loadavg)"
    taskset -c "$client" node "$here/bulk_bench.mjs" "$bin" "$docs" "$server" "$legs"
  done
done
echo "load $(cut -d' ' -f1 /proc/loadavg)"
