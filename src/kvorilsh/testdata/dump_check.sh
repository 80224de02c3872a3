#!/bin/bash
# Export and import through the real programs: two servers on loopback, tables in `default` and in
# a second database with composite, timestamp, integer and text keys, each larger than a page. The
# source server's scan budget is below every table's size, so only paged reads can export it. A job
# whose ticker keeps its state on the source stays out of the dump, and a table the copy refuses is
# named without stopping the tables after it. Also the dump's modes and the shell's report of a
# refused login, and an import's progress and Ctrl-C on a terminal.
set -u
BIN=$1
SERVER=$2
T=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
  rm -rf "$T"
}
trap cleanup EXIT
fail=0
check() { if [[ "$2" != "$3" ]]; then echo "FAIL $1: got [$2] want [$3]"; fail=1; fi; }

# start NAME [server options...]: starts a server, sets $port to its binary port.
start() {
  local name=$1
  shift
  "$SERVER" --data-dir "$T/$name" --quic-port 0 --rest-port 0 --prometheus-port 0 "$@" \
    >/dev/null 2>"$T/$name.log" &
  pids+=($!)
  port=
  for _ in $(seq 100); do
    port=$(grep -o 'kvoril binary endpoint listening on [^ ]*' "$T/$name.log" | awk '{print $NF}')
    [[ -n "$port" ]] && break
    sleep 0.1
  done
  if [[ -z "$port" ]]; then echo "FAIL server $name did not start:"; cat "$T/$name.log"; exit 1; fi
  port=${port##*:}
}
stop_last() {
  local p=${pids[-1]}
  kill "$p" && wait "$p" 2>/dev/null
  unset 'pids[-1]'
}
sql() { local p=$1; shift; $BIN -P "$p" "$@" 2>"$T/shell.err"; }

printf '[storage]\nscan_row_budget = 2000\n' > "$T/budget.toml"
start a --config "$T/budget.toml"
A=$port
start b
B=$port

rows=2500
{
  echo "CREATE TABLE events (PRIMARY KEY (g, n)); CREATE TABLE stamps (PRIMARY KEY (at));"
  echo "CREATE DATABASE sales; CREATE TABLE sales.orders (PRIMARY KEY (id)); CREATE TABLE sales.names (PRIMARY KEY (name));"
  v=""; for ((i = 0; i < rows; i++)); do v+="${v:+, }($((i % 5)), $((i / 5)), 'e$i')"; done
  echo "INSERT INTO events (g, n, note) VALUES $v;"
  v=""; for ((i = 0; i < rows; i++)); do v+="${v:+, }(CAST($((1700000000000 + i * 1000)) AS TIMESTAMP), $i)"; done
  echo "INSERT INTO stamps (at, v) VALUES $v;"
  v=""; for ((i = 0; i < rows; i++)); do v+="${v:+, }($i, $i.5, 'o''$i')"; done
  echo "INSERT INTO sales.orders (id, amount, who) VALUES $v;"
  v=""; for ((i = 0; i < rows; i++)); do v+="${v:+, }('n$i', $i)"; done
  echo "INSERT INTO sales.names (name, v) VALUES $v;"
  echo "USE sales; CREATE INDEX by_amount ON orders (amount);"
  echo "USE default; CREATE PROCEDURE noop() BEGIN RETURN; END; CREATE JOB hourly ON SCHEDULE EVERY '1h' CALL noop();"
} > "$T/load.sql"
sql $A -f "$T/load.sql" >/dev/null; check load $? 0
# The ticker's first pass over the job writes its state row.
for _ in $(seq 100); do
  [[ $(sql $A --format csv -e "SELECT count(*) FROM _job_state" | tail -1) == 1 ]] && break
  sleep 0.1
done
check job_state_row "$(sql $A --format csv -e "SELECT count(*) FROM _job_state" | tail -1)" 1
# The budget is real: one unpaged read of a table is refused.
sql $A -e "SELECT * FROM events" >/dev/null; check budget_refuses_whole_table $? 1

# A file left by an earlier export with a wider mode is narrowed; new directories are private.
mkdir -p "$T/older"
touch "$T/older/schema.sql" && chmod 644 "$T/older/schema.sql"
sql $A export --all -o "$T/older" >/dev/null; check export_into_existing $? 0
check narrowed_file "$(stat -c %a "$T/older/schema.sql")" 600
sql $A export --all -o "$T/new/dump" >/dev/null; check export_exit $? 0
check export_line "$(tail -1 "$T/shell.err")" "exported 4 table(s) to $T/new/dump/"
check dir_modes "$(stat -c %a "$T/new" "$T/new/dump" | sort -u)" 700
check file_modes "$(stat -c %a "$T"/new/dump/* | sort -u)" 600
check files "$(cd "$T/new/dump" && ls | tr '\n' ' ')" \
  "default.events.jsonl default.stamps.jsonl sales.names.jsonl sales.orders.jsonl schema.sql "
for f in "$T"/new/dump/*.jsonl; do
  check "rows_once_$(basename "$f")" "$(sort -u "$f" | wc -l)" "$rows"
done
check schema_default "$(grep -c '^CREATE DATABASE IF NOT EXISTS default;$' "$T/new/dump/schema.sql")" 1
sql $A export --all --format csv -o "$T/csv" >/dev/null; check export_csv $? 0
check csv_rows "$(tail -n +2 "$T/csv/default.events.csv" | sort -u | wc -l)" "$rows"

sql $B import -i "$T/new/dump" >/dev/null; check import_exit $? 0
check import_line "$(tail -1 "$T/shell.err")" "imported $((4 * rows)) row(s) into 4 table(s) from $T/new/dump/"
# Off a terminal the end line is all.
check import_quiet_off_tty "$(grep -c 'rows/s' "$T/shell.err")" 0
# A run table written by hand sorts before the other tables of `default`; they load all the same.
echo '{"id":"forged-1","status":"ok"}' > "$T/new/dump/default._job_runs.jsonl"
sql $B import -i "$T/new/dump" >/dev/null; check import_refused_exit $? 1
check import_refused_named "$(grep -c '^not imported: default._job_runs: insert failed after 0 rows: ' "$T/shell.err")" 1
check import_refused_line "$(tail -1 "$T/shell.err")" \
  "imported $((4 * rows)) row(s) into 4 table(s) from $T/new/dump/; 1 table(s) not imported"
rm "$T/new/dump/default._job_runs.jsonl"
# Only the form that asks for a missing database succeeds for `default`.
sql $B -e "CREATE DATABASE IF NOT EXISTS default" >/dev/null; check if_not_exists_default $? 0
sql $B -e "CREATE DATABASE default" >/dev/null; check plain_default $? 1
check plain_default_text "$(grep '^error' "$T/shell.err")" \
  "error: server error: constraint violation: invalid database name \"default\": use letters, digits, '_' or '-' (max 64 chars)"

# Compare whole tables: the source again without its budget.
stop_last
stop_last
start a
A=$port
start b
B=$port
for q in "SELECT * FROM events ORDER BY g, n" "SELECT * FROM stamps ORDER BY at" \
    "SELECT * FROM sales.orders ORDER BY id" "SELECT * FROM sales.names ORDER BY name" \
    "SELECT id, who FROM sales.orders WHERE amount = 1234.5"; do
  sql $A --format csv -e "$q" >"$T/want.csv"
  sql $B --format csv -e "$q" >"$T/got.csv"
  if ! cmp -s "$T/want.csv" "$T/got.csv"; then
    echo "FAIL $q differs (< source, > copy):"; diff "$T/want.csv" "$T/got.csv" | head -5; fail=1
  fi
  [[ $(wc -l <"$T/want.csv") -gt 1 ]] || { echo "FAIL no rows: $q"; fail=1; }
done
check index_replayed "$(sql $B -e "USE sales; SHOW INDEXES" | grep -c by_amount)" 1

# On a terminal an import shows a line a second and a last one with its rate; Ctrl-C there stops
# it between two statements, says how far it got (the rows the table holds) and exits 130, and the
# same import run again finishes it. One row a statement keeps it going for many seconds.
start d
D=$port
mkdir -p "$T/big"
seq 0 99999 | awk '{printf "{\"id\":%d,\"v\":\"x%d\"}\n", $1, $1}' > "$T/big/default.big.jsonl"
sql $D -e "CREATE TABLE big (PRIMARY KEY (id))" >/dev/null; check big_table $? 0
TTY=$(dirname "$0")/import_tty.py
out=$(python3 "$TTY" --interrupt "$BIN" "$D" "$T/big" --batch 1)
check tty_interrupt_exit "$(echo "$out" | tail -1)" rc=130
lines=$(echo "$out" | grep -cE '^rows [0-9]{1,3}(,[0-9]{3})* · table 1 of 1 · [0-9]{1,3}(,[0-9]{3})* rows/s$')
[[ $lines -ge 1 ]] || { echo "FAIL no progress line before Ctrl-C: $out"; fail=1; }
said=$(echo "$out" | grep -oE 'import interrupted after [0-9,]+ rows \(0 tables done\); rows are upserts: run the same import again to finish$')
check tty_interrupt_line "$(echo "$said" | wc -l)" 1
held=$(sql $D --format csv -e "SELECT count(*) FROM big" | tail -1)
check tty_interrupt_count "$(echo "$said" | sed -E 's/^import interrupted after ([0-9,]+) rows.*/\1/' | tr -d ,)" "$held"
[[ $held -gt 0 && $held -lt 100000 ]] || { echo "FAIL interrupted import held $held rows"; fail=1; }
out=$(python3 "$TTY" "$BIN" "$D" "$T/big")
check tty_finish_exit "$(echo "$out" | tail -1)" rc=0
check tty_final_line "$(echo "$out" | grep -cE '^rows 100,000 · table 1 of 1 · [0-9]{1,3}(,[0-9]{3})* rows/s · done in [0-9]+\.[0-9] s$')" 1
check tty_end_line "$(echo "$out" | tail -2 | head -1)" "imported 100000 row(s) into 1 table(s) from $T/big/"
check tty_finished_count "$(sql $D --format csv -e "SELECT count(*) FROM big" | tail -1)" 100000

# A refused login is named once, without the password; a network fault stays one.
start c --superuser admin --superuser-password right-pw
C=$port
for c in "admin|-P $C -u admin -p wrong-pw|authentication failed for user \"admin\"" \
    "unknown user|-P $C -u nobody -p wrong-pw|authentication failed for user \"nobody\"" \
    "no user|-P $C|authentication failed for user \"anonymous\"" \
    "both endpoints refuse|-H 127.0.0.1:$C -H localhost:$C -u admin -p wrong-pw|authentication failed for user \"admin\""; do
  IFS='|' read -r name args want <<<"$c"
  # shellcheck disable=SC2086
  err=$($BIN $args -e "SELECT 1" 2>&1 >/dev/null); check "login $name exit" $? 1
  check "login $name" "$err" "kvorilsh: $want"
done
err=$($BIN -H 127.0.0.1:$C -H 127.0.0.1:1 -u admin -p wrong-pw -e "SELECT 1" 2>&1 >/dev/null)
check "one endpoint down" "$err" \
  "kvorilsh: could not connect: no endpoint reachable: 127.0.0.1:1: connection error: Connection refused (os error 111)"
out=$($BIN -P $C -u admin -p right-pw -e "SELECT 1 AS one" 2>/dev/null); check login_ok $? 0
check login_ok_rows "$(echo "$out" | tail -1)" "(1 row)"
exit $fail
