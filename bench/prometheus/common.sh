# Helpers shared by the Prometheus benches; sourced, never run.

# a / b with `digits` decimals (2 unless given), "n/a" when b is 0.
ratio() {
  awk -v a="$1" -v b="$2" -v d="${3:-2}" 'BEGIN { if (b == 0) print "n/a"; else printf "%.*f", d, a / b }'
}
# The value after key $1 in `key value` lines on stdin.
field() { awk -v k="$1" '$1 == k { print $2 }'; }
# Field $2 (VmRSS, VmHWM, …) of process $1's status, in kB.
mem_kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
# Waits up to 20 s for URL $1 to answer 200; the bench ends otherwise.
wait_ready() {
  for _ in $(seq 1 100); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "$1")" = 200 ] && return 0
    sleep 0.2
  done
  echo "$(basename "$0"): $1 never answered" >&2; exit 1
}
