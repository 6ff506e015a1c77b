#!/usr/bin/env bash
# Benchmark: the PostgreSQL layer (the engine's own libpq path where DuckDB's postgres extension
# cannot be loaded) against psql on the same rows, on a private PostgreSQL server started here
# (initdb into a temporary folder, a free loopback port; as the postgres user when run as root).
#
#   1. src.postgres -> Parquet of ROWS mixed-type rows (default 3,000,000) against
#      psql -c "\copy (SELECT ...) TO 'f.csv' CSV"; targets: at most 1.2 times psql, at
#      least 1M rows/s, and under 200 MiB for the runner and its children together.
#   2. snk.postgres append of SINK_ROWS rows (default 1,000,000) from a Parquet file against
#      psql -c "\copy t FROM 'f.csv' CSV"; target: at most 1.2 times psql.
#   3. a second incremental run (timestamp mark) that finds 1,500 new rows among ROWS; target:
#      under 1 s.
#
# The runner's peak memory is that of the runner and every process below it together
# (bench/process_tree_peak.py), the median of the runs.
# Each figure is the median of RUNS runs (default 5), the two sides run one after the other in
# each round; the machine's load (1, 5 and 15 minutes) is printed after each row. Run it on a
# Release tree:
#
#   bash bench/databases.sh      (BUILD=<build folder>, default build-release; THREADS=<n>: the
#                                 runner's --threads, as on a machine of n cores)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/${BUILD:-build-release}"
runner="$build/bin/sorbel-runner"
duckdb="$build/bin/duckdb"
rows=${ROWS:-3000000}
sink_rows=${SINK_ROWS:-1000000}
runs=${RUNS:-5}
bindir=$(pg_config --bindir)
for p in "$runner" "$duckdb" "$bindir/initdb" "$bindir/pg_ctl" /usr/bin/psql; do
  [ -x "$p" ] || { echo "bench: $p not found (cmake --build build-release --target sorbel-runner duckdb sorbel_bridges)" >&2; exit 2; }
done

work=$(mktemp -d -t sorbel-bench-databases-XXXXXX)
chmod 755 "$work"
as_pg=()
if [ "$(id -u)" = 0 ]; then chown postgres "$work"; as_pg=(runuser -u postgres --); fi
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"${as_pg[@]}" "$bindir/initdb" -D "$work/data" -U postgres -A trust -E UTF8 --no-sync > /dev/null
"${as_pg[@]}" "$bindir/pg_ctl" -w -D "$work/data" -l "$work/log" \
  -o "-c listen_addresses=127.0.0.1 -p $port -k $work -c fsync=off" start > /dev/null
trap '"${as_pg[@]}" "$bindir/pg_ctl" -w -D "$work/data" stop -m fast > /dev/null 2>&1 || true; rm -rf "$work"' EXIT
psql() { /usr/bin/psql -h 127.0.0.1 -p "$port" -U postgres -d postgres -X -q "$@"; }
cd "$work"

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }
connection="\"host\": \"127.0.0.1\", \"port\": $port, \"database\": \"postgres\", \"username\": \"postgres\""
pipeline() {  # pipeline FILE SOURCE_ID SOURCE_PROPS SINK_ID SINK_PROPS
  cat > "$1" <<JSON
{"nodes": [
  {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
   "data": {"label": "In", "componentId": "$2", "properties": $3}},
  {"id": "out", "type": "sink", "position": {"x": 1, "y": 0},
   "data": {"label": "Out", "componentId": "$4", "properties": $5}}],
 "edges": [{"id": "e1", "source": "src", "target": "out"}]}
JSON
}
threads=()
[ -n "${THREADS:-}" ] && threads=(--threads "$THREADS")
run() { "$runner" --pipeline "$1" --duckdb "$duckdb" "${threads[@]}" > "$work/run.out" 2>&1 || { cat "$work/run.out" >&2; exit 1; }; }
# measured FILE: run, with the wall time (ms) and the peak memory of the runner and its children
# (MiB) in $last_ms and $last_mib.
measured() {
  local line
  line=$(OUT="$work/run.out" /usr/bin/python3 "$root/bench/process_tree_peak.py" "$runner" --pipeline "$1" --duckdb "$duckdb" "${threads[@]}") ||
    { cat "$work/run.out" >&2; exit 1; }
  read -r last_ms last_mib <<< "$line"
}
load() { cut -d' ' -f1-3 /proc/loadavg; }
export HOME="$work" SORBEL_WORKSPACE="$work"
unset SORBEL_EXTENSION_DOWNLOADS

echo "load: $(uptime)"
psql -c "CREATE TABLE mixed AS SELECT i AS id, (i * 7) % 100000 AS qty, (i % 100000) / 100.0::numeric(12,2) AS amount,
  'customer_' || (i % 1000) AS name, timestamp '2024-01-01' + i * interval '1 second' AS at,
  (i % 2 = 0) AS flag, date '2020-01-01' + (i % 1000) AS day FROM generate_series(1, $rows) i;
  ALTER TABLE mixed ALTER amount TYPE numeric(12,2);"
psql -c "VACUUM ANALYZE mixed"

# 1. src.postgres -> Parquet against psql \copy to CSV.
pipeline p_read.json src.postgres "{$connection, \"tableName\": \"mixed\"}" snk.parquet '{"path": "out.parquet"}'
layer_ms=(); layer_mib=(); psql_ms=()
for _ in $(seq "$runs"); do
  rm -f out.parquet f.csv
  measured p_read.json; layer_ms+=("$last_ms"); layer_mib+=("$last_mib")
  start=$(now_ms); psql -c "\copy (SELECT * FROM mixed) TO 'f.csv' CSV"; psql_ms+=($(( $(now_ms) - start )))
done
grep -q "postgres: read $rows rows" run.out || { echo "bench: the read did not land $rows rows" >&2; cat run.out >&2; exit 1; }
l=$(printf '%s\n' "${layer_ms[@]}" | median); q=$(printf '%s\n' "${psql_ms[@]}" | median)
m=$(printf '%s\n' "${layer_mib[@]}" | median)
awk -v r="$rows" -v l="$l" -v q="$q" -v m="$m" -v machine="$(load)" 'BEGIN {
  printf "src.postgres -> Parquet, %d rows: %d ms (%.0f rows/s), runner and children %d MiB; psql \\copy to CSV: %d ms; ratio %.2f (target <= 1.20, >= 1M rows/s, < 200 MiB); load %s\n",
    r, l, r / (l / 1000.0), m, q, l / q, machine }'

# 2. snk.postgres append against psql \copy FROM CSV, of the same rows.
psql -c "\copy (SELECT * FROM mixed WHERE id <= $sink_rows) TO 'in.csv' CSV"
echo "COPY (SELECT * FROM read_csv('in.csv', header = false, columns = {'id': 'INTEGER', 'qty': 'INTEGER',
  'amount': 'DECIMAL(12,2)', 'name': 'VARCHAR', 'at': 'TIMESTAMP', 'flag': 'BOOLEAN', 'day': 'DATE'}))
  TO 'in.parquet' (FORMAT parquet);" | "$duckdb" > /dev/null
pipeline p_write.json src.parquet '{"path": "in.parquet"}' snk.postgres "{$connection, \"tableName\": \"landed\", \"mode\": \"append\"}"
sink_ms=(); sink_mib=(); psql_in_ms=()
for _ in $(seq "$runs"); do
  psql -c "DROP TABLE IF EXISTS landed, by_psql; CREATE TABLE by_psql (LIKE mixed)"
  measured p_write.json; sink_ms+=("$last_ms"); sink_mib+=("$last_mib")
  start=$(now_ms); psql -c "\copy by_psql FROM 'in.csv' CSV"; psql_in_ms+=($(( $(now_ms) - start )))
done
[ "$(psql -Atc 'SELECT count(*) FROM landed')" = "$sink_rows" ] || { echo "bench: the sink did not land $sink_rows rows" >&2; exit 1; }
s=$(printf '%s\n' "${sink_ms[@]}" | median); q=$(printf '%s\n' "${psql_in_ms[@]}" | median)
m=$(printf '%s\n' "${sink_mib[@]}" | median)
awk -v r="$sink_rows" -v s="$s" -v q="$q" -v m="$m" -v machine="$(load)" 'BEGIN {
  printf "snk.postgres append, %d rows: %d ms, runner and children %d MiB; psql \\copy FROM CSV: %d ms; ratio %.2f (target <= 1.20); load %s\n",
    r, s, m, q, s / q, machine }'

# 3. A second incremental run that finds 1,500 new rows (timestamp mark).
cat > p_incr.json <<JSON
{"nodes": [
  {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
   "data": {"label": "In", "componentId": "src.postgres", "properties": {$connection, "tableName": "mixed"}}},
  {"id": "fresh", "type": "transform", "position": {"x": 1, "y": 0},
   "data": {"label": "Fresh", "componentId": "xf.incremental", "properties": {"column": "at"}}},
  {"id": "out", "type": "sink", "position": {"x": 2, "y": 0},
   "data": {"label": "Out", "componentId": "snk.parquet", "properties": {"path": "new.parquet"}}}],
 "edges": [{"id": "e1", "source": "src", "target": "fresh"}, {"id": "e2", "source": "fresh", "target": "out"}]}
JSON
psql -c "CREATE INDEX ON mixed (at)"
run p_incr.json
incr_ms=()
next=$rows
for _ in $(seq "$runs"); do
  psql -c "INSERT INTO mixed SELECT i, 0, 0, 'new', timestamp '2024-01-01' + i * interval '1 second', true, date '2020-01-01'
    FROM generate_series($((next + 1)), $((next + 1500))) i"
  next=$((next + 1500))
  start=$(now_ms); run p_incr.json; incr_ms+=($(( $(now_ms) - start )))
  grep -q "postgres: read 1500 rows" run.out || { echo "bench: the second run did not read only the new rows" >&2; cat run.out >&2; exit 1; }
done
i=$(printf '%s\n' "${incr_ms[@]}" | median)
echo "second incremental run, 1,500 new of $rows rows (timestamp mark): $i ms (target < 1000 ms)"
echo "src.mysql -> Parquet: bench/databases_mysql.sh"
