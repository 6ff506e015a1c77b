#!/usr/bin/env bash
# Benchmark: the Kafka sink and source against kcat on one librdkafka mock cluster. The sink
# writes 1,000,000 rows (a Parquet file read by src.parquet) to a topic; kcat -P sends the same
# rows as JSON lines to another. The source reads the sink's topic back into a Parquet file;
# kcat -C -e reads kcat's topic to its end. Each Sorbel figure is the whole runner process
# (start, the upstream stage, DuckDB read or landing, the stage), so it carries more than the
# client's own work: the sink reads every upstream row before its first batch (our DuckDB
# program prints the rows' texts, on a few threads), the source lands its rows through a JSON
# spill that DuckDB types from every row; the sink keeps the client's queue full, as kcat does,
# and waits for the acknowledgements once, after its last batch.
# Target: each Sorbel stage reaches at least half of kcat's records/s. A measurement, not a
# test: it never fails on a missed target. The mock cluster keeps only the newest part of a long
# partition (about 100,000 records of this size), so both readers read what it kept, and their
# rates are taken over the records each actually read.
#
#   bash bench/kafka_throughput.sh [ROWS]     (default 1000000; BUILD=<build folder>, default build)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
rows=${1:-1000000}
build="$root/${BUILD:-build}"
runner="$build/bin/sorbel-runner"
duckdb="$build/bin/duckdb"
mock="$build/bench/kafka_mock_cluster"
for p in "$runner" "$duckdb" "$mock"; do
  [ -e "$p" ] || { echo "bench: $p not found; build first (cmake --build build --target kafka_mock_cluster)" >&2; exit 2; }
done
command -v kcat >/dev/null || { echo "bench: kcat not found" >&2; exit 2; }

work=$(mktemp -d -t sorbel-kafka-bench-XXXXXX)
mkfifo "$work/hold"
"$mock" sorbel_topic kcat_topic < "$work/hold" > "$work/bootstraps" &
mock_pid=$!
exec 9> "$work/hold"  # the cluster lives while this end is open
trap 'exec 9>&-; wait "$mock_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 100); do [ -s "$work/bootstraps" ] && break; sleep 0.05; done
brokers=$(head -1 "$work/bootstraps")

"$duckdb" "$work/gen.duckdb" -no-init -bail >/dev/null <<SQL
COPY (SELECT i AS id, 'customer-' || (i % 977) AS name, round(i * 0.37, 2) AS amount
      FROM range($rows) t(i)) TO '$work/rows.parquet' (FORMAT parquet);
COPY (SELECT to_json(struct_pack(id := i, name := 'customer-' || (i % 977), amount := round(i * 0.37, 2)))
      FROM range($rows) t(i)) TO '$work/rows.jsonl' (FORMAT csv, HEADER false, QUOTE '', ESCAPE '');
SQL

pipeline() {  # source-component source-props sink-component sink-props
  cat <<JSON
{"nodes":[
 {"id":"src","type":"source","position":{"x":0,"y":0},"data":{"label":"In","componentId":"$1","properties":$2}},
 {"id":"out","type":"sink","position":{"x":1,"y":0},"data":{"label":"Out","componentId":"$3","properties":$4}}],
 "edges":[{"id":"e1","source":"src","target":"out"}]}
JSON
}
pipeline src.parquet "{\"path\":\"$work/rows.parquet\"}" snk.kafka "{\"brokers\":\"$brokers\",\"topic\":\"sorbel_topic\"}" > "$work/sink.json"
pipeline src.kafka "{\"brokers\":\"$brokers\",\"topic\":\"sorbel_topic\",\"maxRecords\":$rows}" snk.parquet "{\"path\":\"$work/back.parquet\"}" > "$work/source.json"

now_ns() { date +%s%N; }
timed() {  # prints the wall time of the command in ns
  local a b
  a=$(now_ns)
  "$@" > "$work/last.out" 2>&1 || { cat "$work/last.out" >&2; echo "bench: $1 failed" >&2; exit 1; }
  b=$(now_ns)
  echo $((b - a))
}
rate() { echo $(($2 * 1000000000 / $1)); }  # ns count

kcat_p=$(timed kcat -P -b "$brokers" -t kcat_topic -p 0 -l "$work/rows.jsonl")
sink=$(timed env -u SORBEL_WORKSPACE "$runner" --pipeline "$work/sink.json")
kcat_c=$(timed sh -c "kcat -C -b '$brokers' -t kcat_topic -p 0 -o beginning -e -q > '$work/kcat.out'")
source=$(timed env -u SORBEL_WORKSPACE "$runner" --pipeline "$work/source.json")
got=$("$duckdb" -no-init -noheader -list -c "SELECT count(*) FROM '$work/back.parquet'" | tr -d '[:space:]')
kcat_got=$(wc -l < "$work/kcat.out" | tr -d '[:space:]')

printf 'rows produced: %d; read back: kcat %s, src.kafka %s\n' "$rows" "$kcat_got" "$got"
printf 'produce  kcat -P      %8.2f s  %9d records/s\n' "$(echo "$kcat_p / 1000000000" | bc -l)" "$(rate "$kcat_p" "$rows")"
printf 'produce  snk.kafka    %8.2f s  %9d records/s  (%.2f of kcat)\n' "$(echo "$sink / 1000000000" | bc -l)" \
  "$(rate "$sink" "$rows")" "$(echo "$kcat_p / $sink" | bc -l)"
printf 'consume  kcat -C -e   %8.2f s  %9d records/s\n' "$(echo "$kcat_c / 1000000000" | bc -l)" "$(rate "$kcat_c" "$kcat_got")"
printf 'consume  src.kafka    %8.2f s  %9d records/s  (%.2f of kcat)\n' "$(echo "$source / 1000000000" | bc -l)" \
  "$(rate "$source" "$got")" "$(echo "($got * $kcat_c) / ($kcat_got * $source)" | bc -l)"
echo "target: each Sorbel stage at least 0.5 of kcat"
