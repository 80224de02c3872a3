#!/bin/sh
# Runs the _bulk against INSERT CPU bench for two binaries in turn, three rounds: the client on
# core 0, each leg's server on core 1, old and new interleaved so both meet the same load.
#
#   bench/es/run_bulk_cpu.sh <old kvoril> <new kvoril> [documents, default 100000]
set -u
old=$1 new=$2 docs=${3:-100000}
here=$(dirname "$0")
for round in 1 2 3; do
  for side in old new; do
    eval bin=\$$side
    echo "round $round $side"
    taskset -c 0 node "$here/bulk_bench.mjs" "$bin" "$docs" 1
  done
done
