#!/bin/bash
# End-to-end checks of the kvorilsh program: exit codes, help listings, output formats, piped
# input and, when tmux is present, the interactive prompt, editing keys and history file.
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

# The help command and a group named alone print the listings: about text, usage, commands,
# options; a group alone is still a usage error.
out=$($BIN help); check help_exit $? 0
check help_head "$(echo "$out" | head -2)" $'kvoril interactive shell and admin client\nUsage: kvorilsh [OPTIONS] [SUBCOMMAND]'
for line in "status|Quick health/topology (GET /status, no auth required)" \
    "metrics|Print Prometheus metrics (GET /metrics)" "cluster|Cluster membership operations" \
    "config|Inspect or change server configuration" \
    "export|Dump schema + data to JSON or CSV (chosen tables, databases, or all)" \
    "import|Load a dump produced by \`export\` back in (schema.sql, then the data)" \
    "certs|Generate TLS material for internode mutual TLS (offline; no server)" \
    "keyfile|Generate an at-rest encryption keyfile (offline; no server)" \
    "help|Print this message or the help of the given subcommand(s)"; do
  name=${line%%|*} about=${line#*|}
  check "help_lists_$name" "$(echo "$out" | grep -E "^  $name +" | sed -E 's/^  [a-z-]+ +//')" "$about"
done
check help_is_dash_help "$out" "$($BIN --help)"
check help_commands_before_options "$(echo "$out" | grep -E '^[A-Z][a-z]+:$' | tr '\n' ' ')" "Subcommands: Options: "
err=$($BIN cluster 2>&1 >/dev/null); check group_alone_exit $? 2
check group_alone_listing "$err" "Cluster membership operations
Usage: kvorilsh cluster [OPTIONS] SUBCOMMAND

Subcommands:
  status                            Show cluster membership and topology
  add-node                          Add a node and migrate it its share (\`host:internode_port\`)
  remove-node                       Gracefully decommission a node by id (\`host:internode_port\`)
  repair                            Run a cluster-wide anti-entropy repair pass
  reclaim                           Reclaim space former owners no longer own
  help                              Print this message or the help of the given subcommand(s)

Options:
  -h,--help                         Print this help message and exit"
check cluster_help "$($BIN cluster help)" "$err"
for group in config certs keyfile; do
  err=$($BIN $group 2>&1 >/dev/null); check "${group}_alone_exit" $? 2
  check "${group}_alone_listing" "$err" "$($BIN help $group)"
done
out=$($BIN help export); check help_export_exit $? 0
check help_export "$out" "$($BIN export --help)"
check help_export_options "$(echo "$out" | grep -cE '^  (-o,)?--(out|format|all|database|table|no-schema)')" 6
check help_nested "$($BIN help cluster add-node | head -2)" $'Add a node and migrate it its share (`host:internode_port`)\nUsage: kvorilsh cluster add-node [OPTIONS] ADDR'
check cluster_help_nested "$($BIN cluster help add-node)" "$($BIN help cluster add-node)"
$BIN help nosuch >/dev/null 2>&1; check help_unknown $? 2

# Numbers in CSV and NDJSON take the value mapping's shortest texts, in cells and inside arrays.
num="SELECT 1e23 AS a, 1e16 AS b, 0.1 AS c, [1e23, 1e16] AS d, {'x': 1e23} AS e"
check csv_numbers "$($BIN --local "$T/n" --format csv -e "$num" 2>/dev/null)" \
  $'a,b,c,d,e\n100000000000000000000000,10000000000000000,0.1,"[1e23,1e16]","{""x"":1e23}"'
check json_numbers "$($BIN --local "$T/n" --format json -e "$num" 2>/dev/null)" \
  '{"a":1e23,"b":1e16,"c":0.1,"d":[1e23,1e16],"e":{"x":1e23}}'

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

if ! command -v tmux >/dev/null; then
  echo "tmux is not installed: the interactive checks (prompt, editing keys, history) are skipped"
  # A CI machine has run scripts/install-deps.sh: there a missing tmux fails the check.
  case "${CI:-}" in [Tt][Rr][Uu][Ee]) fail=1 ;; esac
else
  S=kvorilsh_check_$$
  # The terminal type of most terminals and of tmux users, whose Home and End are escape sequences.
  tmux new-session -d -s $S -x 120 -y 40 "TERM=xterm-256color HOME=$T $BIN --local $T/i"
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
  # Home, End, Delete and Ctrl-Left/Right move and delete instead of typing their last byte.
  tmux send-keys -t $S -l "ab cd"; sleep 0.3
  k Home; tmux send-keys -t $S -l "X"; k End; tmux send-keys -t $S -l "Y"; sleep 0.3
  check home_end "$(snap | tail -1)" "kvoril:sales> Xab cdY"
  k C-u; tmux send-keys -t $S -l "ab cd"; sleep 0.3
  k C-Left; tmux send-keys -t $S -l "Z"; k Home; k DC; k C-Right; tmux send-keys -t $S -l "W"; sleep 0.3
  check ctrl_arrows_delete "$(snap | tail -1)" "kvoril:sales> bW Zcd"
  k C-u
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
