#!/bin/bash
# End-to-end checks of the kvorilsh program: exit codes, piped input and, when tmux is present,
# the interactive prompt, editing keys and history file.
set -u
BIN=$1
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
fail=0
check() { if [[ "$2" != "$3" ]]; then echo "FAIL $1: got [$2] want [$3]"; fail=1; fi; }

check version "$($BIN --version)" "kvorilsh 0.196.8"
$BIN --port 65536 >/dev/null 2>&1; check port_range $? 2
$BIN --format CSV >/dev/null 2>&1; check format_case $? 2
err=$($BIN --local "$T/d" status 2>&1); check local_admin_status $? 1
check local_admin_text "$err" "kvorilsh: admin commands need a server; --local is offline only"

out=$(echo "SELECT 1;" | $BIN --local "$T/p1" 2>/dev/null); check piped_exit $? 0
check piped_rows "$(echo "$out" | tail -1)" "(1 row)"
err=$(printf 'selec 1;\n' | $BIN --local "$T/p2" 2>&1 >/dev/null)
check hint "$(echo "$err" | grep '^hint')" "hint: did you mean SELECT? Type 'help' for the full list of commands."
out=$(printf 'help\n' | $BIN --local "$T/p3" 2>/dev/null)
check help_bytes "$(printf '%s\n' "$out" | wc -c)" 1222
err=$(printf 'SELECT 1;\nSELECT 2\n' | $BIN --local "$T/p4" 2>&1 >/dev/null); check missing_semi_exit $? 1
check missing_semi_text "$(echo "$err" | tail -1)" "kvorilsh: statement at end of input has no ';' and was not run"
$BIN --local "$T/p5" -e "SELECT 1; selec 2; CREATE DATABASE never" >/dev/null 2>&1; check execute_fail $? 1
out=$($BIN --local "$T/p5" -e "SHOW DATABASES" 2>/dev/null)
if echo "$out" | grep -q never; then echo "FAIL third statement ran"; fail=1; fi
out=$($BIN --local "$T/p6" --format csv -e "CREATE TABLE t (PRIMARY KEY (id)); INSERT INTO t (id, a, b, c) VALUES (1, NULL, '', 1.0); SELECT a, b, c FROM t" 2>/dev/null)
check csv_only_rows "$out" $'a,b,c\n,,1'

if command -v tmux >/dev/null; then
  S=kvorilsh_check_$$
  tmux new-session -d -s $S -x 120 -y 40 "HOME=$T $BIN --local $T/i"
  sleep 1.5
  snap() { tmux capture-pane -p -t $S | grep -v '^$'; }
  k() { tmux send-keys -t $S "$@"; sleep 0.5; }
  # tmux reads a trailing ';' as its own command separator.
  t() { local x="$1"; [[ "$x" == *";" ]] && x="${x%;}\\;"; tmux send-keys -t $S -l "$x"; tmux send-keys -t $S Enter; sleep 0.5; }
  check prompt "$(snap | tail -1)" "kvoril:default>"
  t "SELECT 1"
  check continuation "$(snap | tail -1)" "   ...>"
  k C-c
  check ctrl_c "$(snap | tail -1)" "kvoril:default>"
  k Up
  check up_arrow "$(snap | tail -1)" "kvoril:default> SELECT 1"
  k C-u
  t "CREATE DATABASE sales;"
  t "USE sales;"
  check use_prompt "$(snap | tail -1)" "kvoril:sales>"
  t "CREATE USER u PASSWORD 'sekret';"
  t '\q'
  sleep 0.5
  tmux kill-session -t $S 2>/dev/null
  check hist_mode "$(stat -c %a $T/.kvoril_history)" 600
  check hist_first "$(head -1 $T/.kvoril_history)" "#V2"
  check hist_secret "$(grep -c sekret $T/.kvoril_history)" 0
  check hist_quit "$(tail -1 $T/.kvoril_history)" '\\q'
fi
exit $fail
