#!/bin/sh
# Runs the _bulk memory bench for two binaries in turn, three rounds, on cores 0-1 (the server
# inherits the pinning): old and new interleaved, so both meet the same load from others.
#
#   bench/es/run_bulk_memory.sh <old kvoril> <new kvoril> [document sizes, default 16384,65536]
set -u
old=$1 new=$2 sizes=${3:-16384,65536}
here=$(dirname "$0")
for round in 1 2 3; do
  for side in old new; do
    eval bin=\$$side
    echo "round $round $side"
    taskset -c 0-1 node "$here/bulk_memory_bench.mjs" "$bin" 64 "$sizes"
  done
done
