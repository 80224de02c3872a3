#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking kvoril needs.
# Idempotent: apt-get runs only when a package is missing.
#   --bench  also the benchmarks' corpora and the peers only they use
set -euo pipefail

PACKAGES=(
  # toolchain
  g++ cmake ninja-build pkg-config ccache mold python3
  # libraries the server and shell link
  libzstd-dev libjemalloc-dev libkrb5-dev libssl-dev liblz4-dev libbrotli-dev libsnappy-dev
  libstemmer-dev libicu-dev libre2-dev nlohmann-json3-dev libtomlplusplus-dev libcli11-dev
  libedit-dev libfmt-dev libcurl4-openssl-dev zlib1g-dev
  # tests and their independent oracles
  libgtest-dev libgmock-dev brotli python3-lz4 libsqlite3-dev
  # the Unicode word-break test data the full-text word tokenizer is checked against
  unicode-data
  # the TLS tests make their certificates and run s_client with the openssl command
  openssl
  # the HTTP tests drive the server with real curl; the shell's terminal tests run it in tmux
  curl tmux
  # the multi-node fixture: one network namespace per test, nftables drops for partitions
  iproute2 nftables
  # the witness suites run their witnesses with a fast wall clock (libfaketime comes with it)
  faketime
  # the MQTT codec test decodes packets made by an independent encoder, run by Node
  node-mqtt-packet
  # the search API's client test runs the stock Elasticsearch JavaScript client (Node 18 or newer)
  nodejs
  # the MQTT broker's real-client tests
  mosquitto-clients python3-paho-mqtt
  # the Kerberos login tests start their own KDC and get tickets with kinit
  krb5-kdc krb5-admin-server krb5-user
  # data for scripts/gen_analysis_tables.py (stop-word lists; not needed by the build)
  liblingua-stopwords-perl
  # benchmarks (comparison engines are benchmark-only)
  libbenchmark-dev librocksdb-dev
  # the point-select comparison's peer (bench/point_select/; brings initdb, pg_ctl, pgbench)
  postgresql
  # the time-series benchmark's peer (bench/prometheus/; brings promtool)
  prometheus
  # the HTTP benchmarks' load generator and the static-file server they are measured beside
  wrk nginx
  # the web UI's browser test: headless Chromium driven over the DevTools protocol
  chromium python3-websocket
)

# The index writer benchmark: the kernel's documentation as its corpus (read from
# /usr/share/doc/linux-doc-6.1/Documentation) and Xapian as a peer. The word tokenizer benchmark
# reads that documentation and the word list of wamerican.
# The MQTT benchmark compares the broker with mosquitto.
BENCH_PACKAGES=(linux-doc-6.1 libxapian-dev wamerican libhnswlib-dev mosquitto)
for arg in "$@"; do
  case "$arg" in
    --bench) PACKAGES+=("${BENCH_PACKAGES[@]}") ;;
    *) echo "install-deps: unknown option $arg" >&2; exit 2 ;;
  esac
done

# Debian's npm, unless a Node.js build that brings its own npm is installed already.
command -v npm >/dev/null 2>&1 || PACKAGES+=(npm)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The Elasticsearch client of tests/es, exactly as its lock file pins it, from the npm registry.
# Installed again only when the installed version differs from the pinned one.
es_dir="$(cd "$(dirname "$0")/.." && pwd)/tests/es"
es_want=$(sed -n 's/.*"@elastic\/elasticsearch": "\([0-9.]*\)".*/\1/p' "$es_dir/package.json")
es_have=$(node -p "require('$es_dir/node_modules/@elastic/elasticsearch/package.json').version" 2>/dev/null || true)
if [ "$es_have" != "$es_want" ]; then
  if ! (cd "$es_dir" && npm ci --no-audit --no-fund --loglevel=error); then
    echo "install-deps: npm could not install @elastic/elasticsearch $es_want; the es_js_client test will skip" >&2
  fi
fi
