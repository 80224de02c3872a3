#!/bin/bash
# Key material minted by kvorilsh is what the server takes: the at-rest key file and a node
# certificate served to a shell that trusts the generated CA.
set -u
BIN=$1
SERVER=$2
T=$(mktemp -d)
pid=
cleanup() { [[ -n "$pid" ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; rm -rf "$T"; }
trap cleanup EXIT
fail=0
check() { if [[ "$2" != "$3" ]]; then echo "FAIL $1: got [$2] want [$3]"; fail=1; fi; }
# ctest shows 77 as skipped; a CI machine has run scripts/install-deps.sh, so there it fails.
if ! command -v openssl >/dev/null; then
  echo "openssl is not installed"
  case "${CI:-}" in [Tt][Rr][Uu][Ee]) exit 1 ;; esac
  exit 77
fi

out=$($BIN keyfile gen --out "$T/k"); check keyfile_exit $? 0
check keyfile_line "$(echo "$out" | head -1)" "wrote a 32-byte at-rest keyfile to $T/k (0600)."
check keyfile_size "$(stat -c %s "$T/k")" 32
check keyfile_mode "$(stat -c %a "$T/k")" 600
err=$($BIN keyfile gen --out "$T/k" 2>&1); check keyfile_again $? 1
check keyfile_again_text "$err" "kvorilsh: keyfile gen: $T/k exists; it may be the key of encrypted data — remove it yourself or choose another --out"

out=$($BIN certs gen --out "$T/c" --nodes 2); check certs_exit $? 0
check certs_head "$(echo "$out" | head -1)" "wrote 6 files to $T/c:"
check certs_modes "$(stat -c %a "$T"/c/* | sort -u)" 600
check verify "$(openssl verify -CAfile "$T/c/ca.crt" "$T/c/node1.crt")" "$T/c/node1.crt: OK"
err=$($BIN certs gen --out "$T/c0" --nodes 0 2>&1); check certs_zero $? 1
check certs_zero_text "$err" "kvorilsh: certs gen: need at least one node certificate (--nodes >= 1)"

cat > "$T/kvoril.toml" <<CONF
[encryption]
client_tls = "required"
tls_cert_file = "$T/c/node1.crt"
tls_key_file = "$T/c/node1.key"
at_rest_enabled = true
at_rest_keyfile = "$T/k"
CONF
"$SERVER" --config "$T/kvoril.toml" --data-dir "$T/d" --quic-port 0 --rest-port 0 --prometheus-port 0 >/dev/null 2>"$T/server.log" &
pid=$!
addr=
for _ in $(seq 100); do
  addr=$(grep -o 'kvoril binary endpoint listening on [^ ]*' "$T/server.log" | awk '{print $NF}')
  [[ -n "$addr" ]] && break
  sleep 0.1
done
if [[ -z "$addr" ]]; then
  echo "FAIL server did not start:"; cat "$T/server.log"; exit 1
fi
port=${addr##*:}
out=$($BIN -H 127.0.0.1 -P "$port" --tls-ca "$T/c/ca.crt" -e "SELECT 1 AS one" 2>"$T/shell.err"); check tls_select $? 0
check tls_rows "$(echo "$out" | tail -1)" "(1 row)"
$BIN -H 127.0.0.1 -P "$port" -e "SELECT 1" >/dev/null 2>&1; check plain_refused $? 1
exit $fail
