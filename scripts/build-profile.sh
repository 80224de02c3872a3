#!/usr/bin/env bash
# Measures what the build costs.
#
#   scripts/build-profile.sh [-j JOBS] [-B DIR] [-t TARGET] [--ccache] [-- CMAKE_ARGS...]
#       a clean configure and build of this checkout in a scratch folder (default: a fresh
#       temporary one, removed afterwards unless -B names it), ccache off unless --ccache;
#       prints the wall time, the summed job seconds and the 20 costliest units.
#   scripts/build-profile.sh --summary BUILD_DIR
#       one line: the summed job seconds of what BUILD_DIR's .ninja_log holds.
#   scripts/build-profile.sh --top N BUILD_DIR
#       the summed job seconds and the N costliest units of BUILD_DIR.
#
# Wall time depends on what else runs on the machine. The summed job seconds (every build
# step's own duration, from .ninja_log) do not depend on the job count, but they stretch when
# the machine runs more jobs than it has cores; so the clean build also records each step's
# CPU seconds (user + system, through /usr/bin/time as compiler and linker launcher), the
# figure load changes least. Pin cores with taskset to model a small machine:
#   taskset -c 0,1 scripts/build-profile.sh -j 2
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)

# Ninja appends a line per output per run ("start end mtime output hash", milliseconds) and
# honours the last one per output; a step with several outputs appears once per output. Outputs
# the build no longer has (an earlier configuration's) are left out.
ninja_steps() {
  local dir
  dir=$(dirname "$1")
  { ninja -C "$dir" -t targets all 2>/dev/null | sed 's/: [a-zA-Z_]*$//' | sed 's/^/target\t/'
    cat "$1"; } | awk -F'\t' '
    /^#/ { next }
    $1 == "target" { known[$2] = 1; have_targets = 1; next }
    have_targets && !($4 in known) { next }
    { last[$4] = $1 "\t" $2 "\t" $5 }
    END {
      for (out in last) {
        split(last[out], f, "\t")
        key = f[1] " " f[2] " " f[3]
        if (key in seen) continue
        seen[key] = 1
        printf "%d\t%s\n", f[2] - f[1], out
      }
    }'
}

summary() {
  local log=$1/.ninja_log
  [ -f "$log" ] || { echo "build-profile: no $log" >&2; return 1; }
  ninja_steps "$log" | awk -F"\t" -v logfile="$log" '
    { ms += $1; n++ }
    END { printf "build job seconds: %.0f over %d steps (%s)\n", ms / 1000, n, logfile }'
}

top() {
  local n=$1 dir=$2
  summary "$dir"
  echo "costliest $n steps (job seconds):"
  # awk, not head, ends the pipes: head would stop sort early, and pipefail would fail on it.
  ninja_steps "$dir/.ninja_log" | sort -t$'\t' -k1,1nr |
    awk -F'\t' -v n="$n" 'NR <= n { printf "%8.1f  %s\n", $1 / 1000, $2 }'
  if [ -f "$dir/cpu.log" ]; then
    # cpu.log: "user system elapsed output" per compile or link.
    awk '{ cpu += $1 + $2; n++ } END { printf "build CPU seconds: %.0f over %d steps\n", cpu, n }' \
      "$dir/cpu.log"
    echo "costliest $n steps (CPU seconds):"
    awk '{ printf "%.1f\t%s\n", $1 + $2, $4 }' "$dir/cpu.log" | sort -t$'\t' -k1,1nr |
      awk -F'\t' -v n="$n" 'NR <= n { printf "%8.1f  %s\n", $1, $2 }'
  fi
}

case "${1:-}" in
  --summary) summary "${2:?usage: build-profile.sh --summary BUILD_DIR}"; exit ;;
  --top) top "${2:?}" "${3:?usage: build-profile.sh --top N BUILD_DIR}"; exit ;;
esac

JOBS=$(nproc)
DIR=""
TARGET=""
KEEP_CCACHE=0
while [ $# -gt 0 ]; do
  case "$1" in
    -j) JOBS=$2; shift 2 ;;
    -j*) JOBS=${1#-j}; shift ;;
    -B) DIR=$2; shift 2 ;;
    -t) TARGET=$2; shift 2 ;;
    --ccache) KEEP_CCACHE=1; shift ;;
    --) shift; break ;;
    -h | --help) sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "build-profile: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done

SCRATCH=0
if [ -z "$DIR" ]; then
  DIR=$(mktemp -d "${TMPDIR:-/tmp}/kvoril-profile.XXXXXX")
  SCRATCH=1
  trap 'rm -rf "$DIR"' EXIT
else
  rm -rf "$DIR"
  mkdir -p "$DIR"
fi
DIR=$(cd "$DIR" && pwd)
[ "$KEEP_CCACHE" -eq 1 ] || export CCACHE_DISABLE=1
export CCACHE_BASEDIR=$ROOT CCACHE_NOHASHDIR=1

# The launcher records each step's CPU time under the name of the file the step writes.
{
  echo '#!/usr/bin/env bash'
  echo 'out=-; prev=""'
  echo 'for a in "$@"; do [ "$prev" = -o ] && out=$a; prev=$a; done'
  echo "exec /usr/bin/time -a -o '$DIR/cpu.log' -f \"%U %S %e \${out//%/%%}\" \"\$@\""
} >"$DIR/cpu-launcher.sh"
chmod +x "$DIR/cpu-launcher.sh"
LAUNCH="$DIR/cpu-launcher.sh"
if [ "$KEEP_CCACHE" -eq 1 ]; then
  LAUNCH="$LAUNCH;env;CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime;$(command -v ccache)"
fi

echo "build-profile: $ROOT into $DIR, -j $JOBS, ccache $([ "$KEEP_CCACHE" -eq 1 ] && echo on || echo off)"
t0=$(date +%s.%N)
cmake -S "$ROOT" -B "$DIR" -G Ninja "-DCMAKE_CXX_COMPILER_LAUNCHER=$LAUNCH" \
  "-DCMAKE_C_COMPILER_LAUNCHER=$LAUNCH" "-DCMAKE_CXX_LINKER_LAUNCHER=$DIR/cpu-launcher.sh" \
  "$@" >"$DIR/configure.log"
t1=$(date +%s.%N)
cmake --build "$DIR" -j "$JOBS" ${TARGET:+--target "$TARGET"} >"$DIR/build.log" 2>&1 || {
  tail -n 40 "$DIR/build.log" >&2
  exit 1
}
t2=$(date +%s.%N)
awk -v a="$t0" -v b="$t1" -v c="$t2" \
  'BEGIN { printf "configure: %.0f s wall\nbuild: %.0f s wall\n", b - a, c - b }'
top 20 "$DIR"
[ "$SCRATCH" -eq 1 ] || echo "build-profile: kept $DIR"
