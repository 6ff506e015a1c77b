#!/usr/bin/env bash
# Benchmark: the MySQL layer (the engine's own libmariadb path where DuckDB's mysql extension
# cannot be loaded) against the mariadb client on the same rows, on a private MariaDB server
# started here (mariadb-install-db into a temporary folder, a free loopback port).
#
#   src.mysql -> Parquet of ROWS mixed-type rows (default 1,000,000) against
#   mariadb --batch -e "SELECT ..." > f.tsv; target: at most 1.5 times the client.
#
# The figure is the ratio of the medians of RUNS runs (default 3), the two sides run one after
# the other in each round; the machine's load (uptime) is printed first. Run it on a Release tree:
#
#   bash bench/databases_mysql.sh      (BUILD=<build folder>, default build-release)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/${BUILD:-build-release}"
runner="$build/bin/sorbel-runner"
duckdb="$build/bin/duckdb"
rows=${ROWS:-1000000}
runs=${RUNS:-3}
for p in "$runner" "$duckdb" /usr/sbin/mariadbd /usr/bin/mariadb-install-db /usr/bin/mariadb; do
  [ -x "$p" ] || { echo "bench: $p not found (cmake --build build-release --target sorbel-runner duckdb sorbel_bridges)" >&2; exit 2; }
done

work=$(mktemp -d -t sorbel-bench-mysql-XXXXXX)
user=$(id -un)
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
/usr/bin/mariadb-install-db --no-defaults --datadir="$work/data" --auth-root-authentication-method=normal \
  --skip-test-db --user="$user" > "$work/install.log" 2>&1
/usr/sbin/mariadbd --no-defaults --datadir="$work/data" --port="$port" --bind-address=127.0.0.1 \
  --socket="$work/sock" --pid-file="$work/pid" --user="$user" --skip-log-bin > "$work/server.log" 2>&1 &
server=$!
trap 'kill "$server" 2> /dev/null || true; wait "$server" 2> /dev/null || true; rm -rf "$work"' EXIT
mariadb() { /usr/bin/mariadb --no-defaults -h 127.0.0.1 -P "$port" -u root "$@"; }
for _ in $(seq 300); do mariadb -e "SELECT 1" > /dev/null 2>&1 && break; sleep 0.1; done
cd "$work"

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }
export HOME="$work" SORBEL_WORKSPACE="$work"
unset SORBEL_EXTENSION_DOWNLOADS

echo "load: $(uptime)"
mariadb -e "CREATE DATABASE bench; USE bench; CREATE TABLE bench.mixed (id int PRIMARY KEY, qty int, amount decimal(12,2),
  name varchar(40), at datetime, flag boolean, day date);
  INSERT INTO bench.mixed SELECT seq, (seq * 7) % 100000, (seq % 100000) / 100, CONCAT('customer_', seq % 1000),
  TIMESTAMP '2024-01-01 00:00:00' + INTERVAL seq SECOND, seq % 2 = 0, DATE '2020-01-01' + INTERVAL (seq % 1000) DAY
  FROM seq_1_to_$rows;"

cat > p_read.json <<JSON
{"nodes": [
  {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
   "data": {"label": "In", "componentId": "src.mysql", "properties": {"host": "127.0.0.1", "port": $port,
    "database": "bench", "username": "root", "tableName": "mixed"}}},
  {"id": "out", "type": "sink", "position": {"x": 1, "y": 0},
   "data": {"label": "Out", "componentId": "snk.parquet", "properties": {"path": "out.parquet"}}}],
 "edges": [{"id": "e1", "source": "src", "target": "out"}]}
JSON
layer_ms=(); client_ms=()
for _ in $(seq "$runs"); do
  rm -f out.parquet f.tsv
  start=$(now_ms)
  "$runner" --pipeline p_read.json --duckdb "$duckdb" > run.out 2>&1 || { cat run.out >&2; exit 1; }
  layer_ms+=($(( $(now_ms) - start )))
  start=$(now_ms); mariadb --batch -e "SELECT * FROM bench.mixed" > f.tsv; client_ms+=($(( $(now_ms) - start )))
done
grep -q "mysql: read $rows rows" run.out || { echo "bench: the read did not land $rows rows" >&2; cat run.out >&2; exit 1; }
l=$(printf '%s\n' "${layer_ms[@]}" | median); q=$(printf '%s\n' "${client_ms[@]}" | median)
awk -v r="$rows" -v l="$l" -v q="$q" 'BEGIN {
  printf "src.mysql -> Parquet, %d rows: %d ms (%.0f rows/s); mariadb --batch to TSV: %d ms; ratio %.2f (target <= 1.50)\n",
    r, l, r / (l / 1000.0), q, l / q }'
