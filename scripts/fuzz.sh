#!/usr/bin/env bash
# make fuzz NAME=<harness> SECONDS=<n>: builds fuzz/<harness>_fuzz.cc for afl-fuzz in build-fuzz/
# (the whole tree under ASan and UBSan, with GCC's trace-pc coverage feeding AFL++'s map) and
# fuzzes it from fuzz/corpus/<harness>/ for SECONDS, with a memory limit (FUZZ_MEM_MB) and a
# per-input time limit (FUZZ_TIMEOUT_MS). Findings stay in build-fuzz/out/<harness>/default/
# {crashes,hangs}; the script prints them with the time each was found and exits 1 when there
# are any. afl++ is installed on first use, so `make test` never needs it.
set -euo pipefail

NAME=${1:?usage: fuzz.sh <harness> [seconds]}
SECS=${2:-60}
MEM_MB=${FUZZ_MEM_MB:-2048}
TIMEOUT_MS=${FUZZ_TIMEOUT_MS:-3000}
JOBS=${JOBS:-3}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${FUZZ_BUILD_DIR:-$ROOT/build-fuzz}
CORPUS=$ROOT/fuzz/corpus/$NAME
OUT=$BUILD/out/$NAME

[ -f "$ROOT/fuzz/${NAME}_fuzz.cc" ] || {
  echo "fuzz: no harness fuzz/${NAME}_fuzz.cc; harnesses:" \
    "$(cd "$ROOT/fuzz" && ls ./*_fuzz.cc | sed 's|./||; s|_fuzz.cc||' | tr '\n' ' ')" >&2
  exit 2
}

if ! command -v afl-fuzz >/dev/null || [ ! -f /usr/lib/afl/libAFLDriver.a ]; then
  echo "fuzz: installing afl++"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends afl++
fi

export CCACHE_BASEDIR=$ROOT CCACHE_NOHASHDIR=1
SAN="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
# The coverage hook and AFL++'s runtime go into every link, CMake's compiler checks included.
HOOK=$BUILD/afl_trace_pc.o
mkdir -p "$BUILD"
[ "$HOOK" -nt "$ROOT/fuzz/afl_trace_pc.c" ] || cc -O2 -c "$ROOT/fuzz/afl_trace_pc.c" -o "$HOOK"
if [ ! -f "$BUILD/build.ninja" ]; then
  # Every source compiles alone: with the precompiled headers and unity batches on, afl-fuzz
  # saw no coverage at all from the harness.
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DKVORIL_FUZZ_AFL=ON -DKVORIL_AFL_HOOK="$HOOK" \
    -DCMAKE_BUILD_TYPE=Release -DKVORIL_PCH=OFF -DKVORIL_UNITY=OFF \
    -DCMAKE_C_FLAGS="-g $SAN -fsanitize-coverage=trace-pc" \
    -DCMAKE_CXX_FLAGS="-g $SAN -fsanitize-coverage=trace-pc" \
    -DCMAKE_EXE_LINKER_FLAGS="$SAN $HOOK /usr/lib/afl/afl-compiler-rt.o"
fi
# FUZZ_SKIP_BUILD=1 reuses the harness as built, e.g. while another build runs in the same tree.
[ "${FUZZ_SKIP_BUILD:-0}" = 1 ] || cmake --build "$BUILD" -j "$JOBS" --target "fuzz_$NAME"

DICT=()
[ -f "$ROOT/fuzz/dict/$NAME.dict" ] && DICT=(-x "$ROOT/fuzz/dict/$NAME.dict")

rm -rf "$OUT"
mkdir -p "$OUT"
# A report aborts so that afl-fuzz sees a crash; symbolizing is left to the reproduction below.
# hard_rss_limit_mb turns memory exhaustion into a reported stop, max_allocation_size_mb a single
# oversized allocation.
export ASAN_OPTIONS="abort_on_error=1:symbolize=0:detect_leaks=0:allocator_may_return_null=0:hard_rss_limit_mb=$MEM_MB:max_allocation_size_mb=$MEM_MB:malloc_context_size=0"
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1:symbolize=0"
export AFL_SKIP_CPUFREQ=1 AFL_NO_UI=1 AFL_NO_AFFINITY=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1
export AFL_SKIP_CRASHES=1 AFL_NO_STARTUP_CALIBRATION=1
echo "fuzz: $NAME for ${SECS}s (memory ${MEM_MB} MB, ${TIMEOUT_MS} ms per input)"
# FUZZ_AFL_ARGS adds afl-fuzz options, e.g. -D for the deterministic stages; FUZZ_UNTIL_CRASH=1
# stops at the first crash.
[ "${FUZZ_UNTIL_CRASH:-0}" = 1 ] && export AFL_BENCH_UNTIL_CRASH=1
# shellcheck disable=SC2086
afl-fuzz -i "$CORPUS" -o "$OUT" -V "$SECS" -t "$TIMEOUT_MS" -m none "${DICT[@]}" ${FUZZ_AFL_ARGS:-} \
  -- "$BUILD/fuzz/fuzz_$NAME" > "$OUT/afl.log" 2>&1 || {
  tail -20 "$OUT/afl.log" >&2
  exit 2
}

STATS=$OUT/default/fuzzer_stats
stat() { awk -F' *: *' -v k="$1" '$1 == k { print $2 }' "$STATS"; }
echo "fuzz: $NAME: $(stat execs_done) executions in $(stat run_time)s" \
  "($(stat execs_per_sec)/s), corpus $(stat corpus_count), coverage $(stat bitmap_cvg)," \
  "crashes $(stat saved_crashes), hangs $(stat saved_hangs)"

found=0
for kind in crashes hangs; do
  for f in "$OUT/default/$kind"/id:*; do
    [ -e "$f" ] || continue
    found=1
    ms=$(basename "$f" | sed -n 's/.*,time:\([0-9]*\),.*/\1/p')
    echo "fuzz: $kind: $f (found after $((ms / 1000))s)"
  done
done
if [ "$found" = 1 ]; then
  echo "fuzz: reproduce one with: ASAN_OPTIONS=symbolize=1 $BUILD/fuzz/fuzz_$NAME <file>"
  exit 1
fi
