#!/usr/bin/env bash
# Every speed target in one table: each row a ratio of medians (or a median time) of runs taken
# side by side in this one call, runner and peer alternating, with the machine's load average
# (1, 5 and 15 minutes) when the row was done. The brokers' rows come from bench/brokers.sh
# when it is there. A measurement, not a test: it never fails on a missed target.
#
#   bash bench/all.sh      (BUILD=<build folder>, default build-release; ROWS, default 10000000,
#                           the rows of the CSV and join rows; RUNS, default 7, the runs of each
#                           side of a large row, the join and the chain; SMALL_RUNS, default 21)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/${BUILD:-build-release}"
bin="$build/bin"
runner="$bin/sorbel-runner"
duckdb="$bin/duckdb"
rows=${ROWS:-10000000}
runs=${RUNS:-7}
small_runs=${SMALL_RUNS:-21}
for p in "$runner" "$duckdb" "$build/bench/run_records_bench" "$build/bench/jq_identity_bench"; do
  [ -x "$p" ] || { echo "bench: $p not found; run 'make bench' (or build the benchmarks) first" >&2; exit 2; }
done

work=$(mktemp -d -t sorbel-all-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"

load() { cut -d' ' -f1-3 /proc/loadavg; }
median() { printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

printf '| %-58s | %9s | %-8s | %-6s | %s\n' work figure target result "load (1 5 15 min)"
printf '|%s|%s|%s|%s|%s\n' "$(printf -- '-%.0s' {1..60})" "-----------" "----------" "--------" "------"
# line WORK FIGURE TARGET OP LIMIT: one row of the table, met when FIGURE OP LIMIT holds.
line() {
  local met
  met=$(awk -v f="$2" -v l="$5" -v op="$4" 'BEGIN { m = (op == "<=") ? f <= l : f >= l; print (m ? "met" : "MISSED") }')
  printf '| %-58s | %9s | %-8s | %-6s | %s\n' "$1" "$2" "$3" "$met" "$(load)"
}

# timed_us F: runs the function F; prints its wall time in microseconds, read from the shell's own
# clock around the call (no program started for it). A failing run stops the benchmark with its output.
# Before each call the machine's unwritten data goes to the disk (sync, untimed): a side that syncs
# what it writes, as the runner does its outputs, would otherwise pay for what the other side left
# unwritten, which the disk's flush carries along.
timed_us() {
  sync
  local t0=${EPOCHREALTIME/./}
  "$1" >side.log 2>&1 || { cat side.log >&2; exit 1; }
  local t1=${EPOCHREALTIME/./}
  echo $((10#$t1 - 10#$t0))
}
# side_by_side N A B: runs the functions A and B in pairs N times, A first in even pairs and B
# first in odd ones, so that neither side always runs on what the other left warm or busy; sets
# a_us and b_us to the median wall times.
side_by_side() {
  local n=$1 ta=() tb=() i
  for ((i = 0; i < n; i++)); do
    if ((i % 2 == 0)); then
      ta+=($(timed_us "$2"))
      tb+=($(timed_us "$3"))
    else
      tb+=($(timed_us "$3"))
      ta+=($(timed_us "$2"))
    fi
  done
  a_us=$(median "${ta[@]}")
  b_us=$(median "${tb[@]}")
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }'; }
# measured F: runs the function F under GNU time; prints its wall time in microseconds and the
# peak resident memory, in KiB, of its largest process (for the runner: the runner or the DuckDB
# it started, whichever is larger). The wall time is taken inside the timed bash around the call
# itself, to the microsecond: GNU time's own figure has 10 ms steps, too coarse for calls of 50-150 ms.
# Unwritten data is synced first, as for timed_us.
measured() {
  sync
  "$@" >side.log 2>&1 || { cat side.log >&2; exit 1; }
  echo "$(cat side.wall) $(tail -1 side.time)"
}
# side_by_side_peak N A B: side_by_side with the peak memory too; sets a_us, b_us, a_kib, b_kib
# to the medians.
side_by_side_peak() {
  local n=$1 ta=() tb=() ma=() mb=() i r
  # GNU time runs a program: the functions and what they read are handed to a bash of its own.
  export -f "$2" "$3"
  export runner duckdb work tall_setting
  timed_a() {
    /usr/bin/time -o side.time -f "%M" bash -c \
      's=${EPOCHREALTIME/./}; '"$1"'; r=$?; e=${EPOCHREALTIME/./}; echo $((10#$e - 10#$s)) > side.wall; exit $r'
  }
  for ((i = 0; i < n; i++)); do
    for side in $([ $((i % 2)) = 0 ] && echo a b || echo b a); do
      if [ "$side" = a ]; then r=$(measured timed_a "$2"); ta+=(${r% *}); ma+=(${r#* });
      else r=$(measured timed_a "$3"); tb+=(${r% *}); mb+=(${r#* }); fi
    done
  done
  a_us=$(median "${ta[@]}"); b_us=$(median "${tb[@]}")
  a_kib=$(median "${ma[@]}"); b_kib=$(median "${mb[@]}")
}

# csv -> filter -> parquet (the same three nodes serve the 8-row run)
pipeline() {
  cat > "$1" <<JSON
{"nodes": [
  {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
   "data": {"label": "Data", "componentId": "src.csv", "properties": {"path": "$2"}}},
  {"id": "keep", "type": "transform", "position": {"x": 200, "y": 0},
   "data": {"label": "Half", "componentId": "xf.filter", "properties": {"predicate": "amount >= 50"}}},
  {"id": "out", "type": "sink", "position": {"x": 400, "y": 0},
   "data": {"label": "Out", "componentId": "snk.parquet", "properties": {"path": "$3"}}}],
 "edges": [
  {"id": "e1", "source": "src", "target": "keep", "sourceHandle": "main", "targetHandle": "main"},
  {"id": "e2", "source": "keep", "target": "out", "sourceHandle": "main", "targetHandle": "main"}]}
JSON
}
filter_sql() {
  echo "PRAGMA preserve_insertion_order=false; COPY (SELECT * FROM read_csv('$1') WHERE amount >= 50) TO '$2' (FORMAT parquet, COMPRESSION 'ZSTD')"
}

"$duckdb" -c "COPY (SELECT i AS id, ['EU','US','UK','APAC'][1 + (i % 4)] AS region,
                      'customer-' || (i % 1000) AS customer, (i * 7919) % 100 AS amount
               FROM range($rows) t(i)) TO 'data.csv' (HEADER)" >/dev/null
pipeline big.json "$work/data.csv" "$work/big-runner.parquet"
big_runner() { "$runner" --pipeline big.json --workspace "$work"; }
big_duckdb() { "$duckdb" -c "$(filter_sql "$work/data.csv" "$work/big-direct.parquet")"; }
side_by_side "$runs" big_runner big_duckdb
line "$((rows / 1000000))M-row CSV -> filter -> Parquet, runner / duckdb" "$(ratio "$a_us" "$b_us")" "<= 1.05" "<=" 1.05

# A CSV column DuckDB guesses DOUBLE is read as its text, so that a long decimal keeps its digits:
# 1M rows of short decimals stay one read of the file (the first rows sampled once more for the
# type), 1M rows of 19-digit decimals (DECIMAL(19,2)) take a second read for the digits. Each
# against DuckDB's own read of the file into Parquet (which lands the long ones as DOUBLE).
number_pipeline() {
  cat > "$1" <<JSON
{"nodes": [
  {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
   "data": {"label": "Data", "componentId": "src.csv", "properties": {"path": "$2"}}},
  {"id": "out", "type": "sink", "position": {"x": 400, "y": 0},
   "data": {"label": "Out", "componentId": "snk.parquet", "properties": {"path": "$3"}}}],
 "edges": [{"id": "e1", "source": "src", "target": "out", "sourceHandle": "main", "targetHandle": "main"}]}
JSON
}
"$duckdb" -c "COPY (SELECT i AS id, ['EU','US','UK','APAC'][1 + (i % 4)] AS region,
                      (((i * 7919) % 1000000) / 100)::DECIMAL(12,2) AS amount
               FROM range(1000000) t(i)) TO 'short-numbers.csv' (HEADER)" >/dev/null
"$duckdb" -c "COPY (SELECT i AS id, ['EU','US','UK','APAC'][1 + (i % 4)] AS region,
                      (12345678901234567.89::DECIMAL(38,2) + i)::VARCHAR AS amount
               FROM range(1000000) t(i)) TO 'long-numbers.csv' (HEADER)" >/dev/null
for kind in short long; do
  number_pipeline "$kind-numbers.json" "$work/$kind-numbers.csv" "$work/$kind-numbers-runner.parquet"
done
short_numbers_runner() { "$runner" --pipeline short-numbers.json --workspace "$work"; }
short_numbers_duckdb() { "$duckdb" -c "COPY (SELECT * FROM read_csv('$work/short-numbers.csv')) TO '$work/short-direct.parquet' (FORMAT parquet)"; }
side_by_side "$small_runs" short_numbers_runner short_numbers_duckdb
line "1M-row CSV of short decimals (DOUBLE) -> Parquet, runner / duckdb" "$(ratio "$a_us" "$b_us")" "<= 1.15" "<=" 1.15
long_numbers_runner() { "$runner" --pipeline long-numbers.json --workspace "$work"; }
long_numbers_duckdb() { "$duckdb" -c "COPY (SELECT * FROM read_csv('$work/long-numbers.csv')) TO '$work/long-direct.parquet' (FORMAT parquet)"; }
side_by_side "$small_runs" long_numbers_runner long_numbers_duckdb
line "1M-row CSV of 19-digit decimals (DECIMAL) -> Parquet, runner / duckdb" "$(ratio "$a_us" "$b_us")" "<= 2.50" "<=" 2.5
rm -f ./*-numbers.csv ./*-numbers-runner.parquet ./*-direct.parquet
stream_rows() {  # LABEL TIME_TARGET MEMORY_TARGET
  line "$1: time / duckdb" "$(ratio "$a_us" "$b_us")" "<= $2" "<=" "$2"
  line "$1: peak memory / duckdb" "$(ratio "$a_kib" "$b_kib")" "<= $3" "<=" "$3"
}

# The file sinks over the same rows, straight from the csv source, each against one duckdb
# statement of the same write: JSON lines (DuckDB's own JSON writer), Parquet partitioned by
# region, and Parquet: time and peak memory. A straight copy keeps the file's row order, in the
# runner and in duckdb alike.
sink_of_csv() {  # FILE SINK_COMPONENT SINK_PROPS
  cat > "$1" <<JSON
{"nodes": [
  {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
   "data": {"label": "Data", "componentId": "src.csv", "properties": {"path": "$work/data.csv"}}},
  {"id": "out", "type": "sink", "position": {"x": 200, "y": 0},
   "data": {"label": "Out", "componentId": "$2", "properties": $3}}],
 "edges": [{"id": "e1", "source": "src", "target": "out", "sourceHandle": "main", "targetHandle": "main"}]}
JSON
}
sink_of_csv jsonl.json snk.jsonl "{\"path\": \"$work/runner.jsonl\"}"
jsonl_runner() { "$runner" --pipeline jsonl.json --workspace "$work"; }
jsonl_duckdb() { "$duckdb" -c "COPY (SELECT * FROM read_csv('$work/data.csv')) TO '$work/direct.jsonl' (FORMAT JSON)"; }
side_by_side_peak "$runs" jsonl_runner jsonl_duckdb
stream_rows "$((rows / 1000000))M-row CSV -> snk.jsonl" 1.15 1.15
rm -f runner.jsonl direct.jsonl
sink_of_csv parts.json snk.parquet "{\"path\": \"$work/runner-parts\", \"partitionBy\": [\"region\"]}"
parts_runner() { "$runner" --pipeline parts.json --workspace "$work"; }
parts_duckdb() {
  "$duckdb" -c "COPY (SELECT * FROM read_csv('$work/data.csv')) TO '$work/direct-parts'
                (FORMAT parquet, COMPRESSION 'ZSTD', PARTITION_BY (region), OVERWRITE_OR_IGNORE)"
}
side_by_side_peak "$runs" parts_runner parts_duckdb
stream_rows "$((rows / 1000000))M-row CSV -> snk.parquet by region" 1.15 1.15
rm -rf runner-parts direct-parts
sink_of_csv copy.json snk.parquet "{\"path\": \"$work/runner-copy.parquet\"}"
copy_runner() { "$runner" --pipeline copy.json --workspace "$work"; }
copy_duckdb() {
  "$duckdb" -c "COPY (SELECT * FROM read_csv('$work/data.csv')) TO '$work/direct-copy.parquet' (FORMAT parquet, COMPRESSION 'ZSTD')"
}
side_by_side_peak "$runs" copy_runner copy_duckdb
stream_rows "$((rows / 1000000))M-row CSV -> snk.parquet" 1.15 1.15
rm -f runner-copy.parquet direct-copy.parquet

# Sinks' own costs at DuckDB's pace (the JSON line choice, the partition count, the not-null
# check inside the write): a text-heavy CSV (five text columns) into snk.jsonl, the CSV above into
# snk.json as one array, and into snk.csv with a column declared not nullable, each against one
# duckdb statement of the same write.
"$duckdb" -c "COPY (SELECT i AS id, 'customer-' || (i % 1000) AS customer, md5(i::VARCHAR) AS token,
                      ['EU','US','UK','APAC'][1 + (i % 4)] AS region, 'note ' || (i % 97) || ' of \"ok\"' AS note,
                      repeat('x', (i % 20)::INTEGER) AS pad, (i * 7919) % 100 AS amount
               FROM range($rows) t(i)) TO 'texts.csv' (HEADER)" >/dev/null
sed "s#$work/data.csv#$work/texts.csv#" jsonl.json > texts-jsonl.json
texts_runner() { "$runner" --pipeline texts-jsonl.json --workspace "$work"; }
texts_duckdb() { "$duckdb" -c "COPY (SELECT * FROM read_csv('$work/texts.csv')) TO '$work/direct.jsonl' (FORMAT JSON)"; }
side_by_side "$runs" texts_runner texts_duckdb
line "$((rows / 1000000))M-row text-heavy CSV -> snk.jsonl, runner / duckdb" "$(ratio "$a_us" "$b_us")" "<= 1.10" "<=" 1.10
rm -f texts.csv runner.jsonl direct.jsonl
sink_of_csv array.json snk.json "{\"path\": \"$work/runner.json\", \"format\": \"array\"}"
array_runner() { "$runner" --pipeline array.json --workspace "$work"; }
array_duckdb() { "$duckdb" -c "COPY (SELECT * FROM read_csv('$work/data.csv')) TO '$work/direct.json' (FORMAT JSON, ARRAY true)"; }
side_by_side "$runs" array_runner array_duckdb
line "$((rows / 1000000))M-row CSV -> snk.json (array), runner / duckdb" "$(ratio "$a_us" "$b_us")" "<= 1.10" "<=" 1.10
rm -f runner.json direct.json
sink_of_csv not-null.json snk.csv "{\"path\": \"$work/runner-nn.csv\"}"
sed -i 's#"componentId": "snk.csv", "properties"#"componentId": "snk.csv", "schema": [{"name": "id", "type": "int64", "nullable": false}], "properties"#' not-null.json
not_null_runner() { "$runner" --pipeline not-null.json --workspace "$work"; }
not_null_duckdb() { "$duckdb" -c "COPY (SELECT * FROM read_csv('$work/data.csv')) TO '$work/direct-nn.csv' (HEADER)"; }
side_by_side "$runs" not_null_runner not_null_duckdb
line "$((rows / 1000000))M-row CSV -> snk.csv, a column declared not nullable" "$(ratio "$a_us" "$b_us")" "<= 1.15" "<=" 1.15
rm -f runner-nn.csv direct-nn.csv

# A source read by one stage streams into its sink: a 3.1 GB Parquet file of 5M rows and 21
# columns, aggregated by code.sql into a csv sink (DuckDB reads two of the columns), and a 14M-row
# Parquet file filtered by xf.map, without and with memoryLimitMb 256 on every node, each against
# one duckdb statement of the same SQL (the same limit set for it): time and peak memory.
source_to_sink() {  # FILE SOURCE_PROPS MIDDLE_COMPONENT MIDDLE_PROPS SINK_PROPS
  cat > "$1" <<JSON
{"nodes": [
  {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
   "data": {"label": "Data", "componentId": "src.parquet", "properties": $2}},
  {"id": "mid", "type": "transform", "position": {"x": 200, "y": 0},
   "data": {"label": "Mid", "componentId": "$3", "properties": $4}},
  {"id": "out", "type": "sink", "position": {"x": 400, "y": 0},
   "data": {"label": "Out", "componentId": "snk.csv", "properties": $5}}],
 "edges": [
  {"id": "e1", "source": "src", "target": "mid", "sourceHandle": "main", "targetHandle": "main"},
  {"id": "e2", "source": "mid", "target": "out", "sourceHandle": "main", "targetHandle": "main"}]}
JSON
}
wide_columns=$(for k in $(seq 1 19); do printf ", md5((i * %d)::VARCHAR) AS c%d" "$k" "$k"; done)
"$duckdb" -c "COPY (SELECT i AS id, i % 100 AS g$wide_columns FROM range(5000000) t(i))
              TO 'wide.parquet' (FORMAT parquet)" >/dev/null
source_to_sink wide.json "{\"path\": \"$work/wide.parquet\"}" code.sql \
  '{"sql": "SELECT g, count(*) AS n FROM input WHERE id % 7 = 0 GROUP BY g"}' "{\"path\": \"$work/wide-runner.csv\"}"
wide_runner() { "$runner" --pipeline wide.json --workspace "$work"; }
wide_duckdb() {
  "$duckdb" -c "COPY (SELECT g, count(*) AS n FROM read_parquet('$work/wide.parquet') WHERE id % 7 = 0 GROUP BY g)
                TO '$work/wide-direct.csv'"
}
side_by_side_peak "$runs" wide_runner wide_duckdb
stream_rows "3.1 GB Parquet -> code.sql aggregate -> csv" 1.30 2
rm -f wide.parquet

"$duckdb" -c "COPY (SELECT i AS id, (i * 7919) % 100 AS amount FROM range(14000000) t(i))
              TO 'tall.parquet' (FORMAT parquet)" >/dev/null
tall_setting=
for limited in "" 256; do
  extra=${limited:+, \"memoryLimitMb\": $limited}
  source_to_sink tall.json "{\"path\": \"$work/tall.parquet\"$extra}" xf.map "{\"filter\": \"amount < 10\"$extra}" \
    "{\"path\": \"$work/tall-runner.csv\"$extra}"
  tall_runner() { "$runner" --pipeline tall.json --workspace "$work"; }
  tall_setting=
  [ -n "$limited" ] && tall_setting="SET memory_limit='${limited}MB'; "
  tall_duckdb() {
    "$duckdb" -c "${tall_setting}COPY (SELECT * FROM read_parquet('$work/tall.parquet') WHERE amount < 10)
                  TO '$work/tall-direct.csv'"
  }
  side_by_side_peak "$runs" tall_runner tall_duckdb
  stream_rows "14M-row Parquet -> xf.map filter -> csv${limited:+, 256 MB}" 1.20 1.5
done
# Lakehouse reads at read_parquet's pace: src.iceberg (one file), src.delta (seven files) and
# src.ducklake (one file) tables of the same 14M rows, each read by xf.map filter -> csv, against
# one duckdb statement of the same filter over read_parquet of the table's live data files: time
# and peak memory. The tables are written by the runner's own sinks.
lake_write() {  # FILE SOURCE_PATH SINK SINK_PROPS
  cat > "$1" <<JSON
{"nodes": [
  {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
   "data": {"label": "In", "componentId": "src.parquet", "properties": {"path": "$2"}}},
  {"id": "out", "type": "sink", "position": {"x": 200, "y": 0},
   "data": {"label": "Out", "componentId": "$3", "properties": $4}}],
 "edges": [{"id": "e1", "source": "src", "target": "out", "sourceHandle": "main", "targetHandle": "main"}]}
JSON
  "$runner" --pipeline "$1" --workspace "$work" >/dev/null
}
lake_write lake-iceberg.json "$work/tall.parquet" snk.iceberg "{\"path\": \"$work/lake-iceberg\"}"
lake_write lake-ducklake.json "$work/tall.parquet" snk.ducklake "{\"path\": \"$work/lake.ducklake\", \"tableName\": \"t\"}"
for k in 0 1 2 3 4 5 6; do
  "$duckdb" -c "COPY (SELECT * FROM read_parquet('$work/tall.parquet') WHERE id >= $k * 2000000 AND id < ($k + 1) * 2000000)
                TO '$work/tall-part.parquet' (FORMAT parquet)" >/dev/null
  lake_write lake-delta.json "$work/tall-part.parquet" snk.delta "{\"path\": \"$work/lake-delta\"}"
done
rm -f tall-part.parquet
lake_iceberg_files="$work/lake-iceberg/data/*.parquet"
lake_delta_files="$work/lake-delta/*.parquet"
lake_ducklake_files="$work/lake.ducklake.files/main/t/*.parquet"
export lake_files
for lake in iceberg:src.iceberg:"{\"path\": \"$work/lake-iceberg\"}" \
            delta:src.delta:"{\"path\": \"$work/lake-delta\"}" \
            ducklake:src.ducklake:"{\"path\": \"$work/lake.ducklake\", \"tableName\": \"t\"}"; do
  kind=${lake%%:*}; rest=${lake#*:}; component=${rest%%:*}; props=${rest#*:}
  lake_files_var="lake_${kind}_files"; lake_files=${!lake_files_var}
  cat > lake-read.json <<JSON
{"nodes": [
  {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
   "data": {"label": "In", "componentId": "$component", "properties": $props}},
  {"id": "mid", "type": "transform", "position": {"x": 200, "y": 0},
   "data": {"label": "Mid", "componentId": "xf.map", "properties": {"filter": "amount < 10"}}},
  {"id": "out", "type": "sink", "position": {"x": 400, "y": 0},
   "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": "$work/lake-runner.csv"}}}],
 "edges": [{"id": "e1", "source": "src", "target": "mid", "sourceHandle": "main", "targetHandle": "main"},
  {"id": "e2", "source": "mid", "target": "out", "sourceHandle": "main", "targetHandle": "main"}]}
JSON
  lake_runner() { "$runner" --pipeline lake-read.json --workspace "$work"; }
  lake_duckdb() {
    "$duckdb" -c "COPY (SELECT * FROM read_parquet('$lake_files') WHERE amount < 10) TO '$work/lake-direct.csv'"
  }
  side_by_side_peak "$runs" lake_runner lake_duckdb
  stream_rows "$component 14M rows -> xf.map filter -> csv / read_parquet" 1.30 1.5
done
rm -rf lake-iceberg lake-delta lake.ducklake lake.ducklake.files lake-runner.csv lake-direct.csv

rm -f tall.parquet ./*.csv

# put_store_rows FILE SINK_PROPS: puts the 14M rows (id, md5) of the object-store rows into the
# store object SINK_PROPS name, through the runner's own snk.parquet (the pipeline in FILE).
put_store_rows() {
  "$duckdb" -c "COPY (SELECT i AS id, md5(i::VARCHAR) AS h FROM range(14000000) t(i)) TO 'rows.parquet' (FORMAT parquet)" >/dev/null
  cat > "$1" <<JSON
{"nodes": [
  {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
   "data": {"label": "In", "componentId": "src.parquet", "properties": {"path": "$work/rows.parquet"}}},
  {"id": "out", "type": "sink", "position": {"x": 200, "y": 0},
   "data": {"label": "Out", "componentId": "snk.parquet", "properties": {$2}}}],
 "edges": [{"id": "e1", "source": "src", "target": "out", "sourceHandle": "main", "targetHandle": "main"}]}
JSON
  SORBEL_EXTENSION_DOWNLOADS= "$runner" --pipeline "$1" --workspace "$work" >/dev/null
  rm -f rows.parquet
}
# store_read_row KIND PID: the row of one store's read (the functions KIND_runner and
# KIND_duckdb side by side), then the store's server (PID) stopped.
store_read_row() {
  side_by_side_peak "$runs" "$1_runner" "$1_duckdb"
  stream_rows "src.parquet $1:// 14M rows (object layer) -> xf.map -> csv / curl + duckdb" 1.20 1.5
  kill "$2" 2>/dev/null || true
  wait "$2" 2>/dev/null || true
  trap 'rm -rf "$work"' EXIT
}
# src.parquet of an object in a store through the engine's own object layer (DuckDB without
# httpfs): 14M rows (id, md5) in one object on s3rver (the tests' npm tool, on a free loopback
# port in this folder, stopped by its pid), read by xf.map filter -> csv, against curl's signed
# GET of the object into a file and one duckdb statement of the same filter over that file:
# time and peak memory. The object is put by the runner's own snk.parquet.
s3rver_bin="$root/third_party/test-tools/storage/node_modules/.bin/s3rver"
if [ -x "$s3rver_bin" ] && command -v curl >/dev/null; then
  mkdir -p s3rver/data
  "$s3rver_bin" -d "$work/s3rver/data" -a 127.0.0.1 -p 0 --no-vhost-buckets --configure-bucket bkt >s3rver/log 2>&1 &
  s3rver_pid=$!
  trap 'kill "$s3rver_pid" 2>/dev/null; rm -rf "$work"' EXIT
  for _ in $(seq 1 300); do grep -q "listening on" s3rver/log && break; sleep 0.1; done
  s3_port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' s3rver/log | head -1)
  s3_props="\"path\": \"s3://bkt/rows.parquet\", \"accessKey\": \"S3RVER\", \"secretKey\": \"S3RVER\",
            \"endpoint\": \"http://127.0.0.1:$s3_port\", \"urlStyle\": \"path\", \"region\": \"us-east-1\""
  put_store_rows s3-put.json "$s3_props"
  source_to_sink s3-read.json "{$s3_props}" xf.map '{"filter": "id % 1000000 = 0"}' "{\"path\": \"$work/s3-runner.csv\"}"
  export s3_port
  s3_runner() { SORBEL_EXTENSION_DOWNLOADS= HOME="$work" "$runner" --pipeline s3-read.json --workspace "$work"; }
  s3_duckdb() {
    rm -f "$work/s3-local.parquet"
    curl -s -f --aws-sigv4 "aws:amz:us-east-1:s3" --user S3RVER:S3RVER -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" \
      -o "$work/s3-local.parquet" "http://127.0.0.1:$s3_port/bkt/rows.parquet" &&
      "$duckdb" -c "COPY (SELECT * FROM read_parquet('$work/s3-local.parquet') WHERE id % 1000000 = 0) TO '$work/s3-direct.csv'"
  }
  store_read_row s3 "$s3rver_pid"
  rm -rf s3rver s3-local.parquet s3-runner.csv s3-direct.csv
fi

# The same read from Azure Blob Storage: the same rows in one blob on Azurite (the tests' npm tool,
# on a free loopback port in this folder, stopped by its pid), read with the account's Shared
# Key, against curl's GET of the blob with a container SAS (made by Microsoft's Blob client, the
# tests' own) into a file and one duckdb statement of the same filter over that file.
azurite_bin="$root/third_party/test-tools/storage/node_modules/.bin/azurite-blob"
blob_client="$root/tests/tools/storage/blob_client.cjs"
if [ -x "$azurite_bin" ] && command -v curl >/dev/null && command -v node >/dev/null; then
  mkdir -p azurite/blobs
  "$azurite_bin" --disableTelemetry --skipApiVersionCheck --blobHost 127.0.0.1 --blobPort 0 \
    --location "$work/azurite/blobs" >azurite/log 2>&1 &
  azurite_pid=$!
  trap 'kill "$azurite_pid" 2>/dev/null; rm -rf "$work"' EXIT
  for _ in $(seq 1 300); do grep -q "listens on" azurite/log && break; sleep 0.1; done
  az_port=$(sed -n 's/.*listens on http:\/\/127\.0\.0\.1:\([0-9]*\).*/\1/p' azurite/log | head -1)
  # Azurite's development account and its published key (the same on every Azurite; not a secret).
  az_account=devstoreaccount1
  az_key="Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw=="
  az_endpoint="http://127.0.0.1:$az_port/$az_account"
  blob() {
    NODE_PATH="$root/third_party/test-tools/storage/node_modules" \
      AZURE_STORAGE_CONNECTION_STRING="DefaultEndpointsProtocol=http;AccountName=$az_account;AccountKey=$az_key;BlobEndpoint=$az_endpoint;" \
      node "$blob_client" "$@"
  }
  blob mkcontainer box
  az_props="\"path\": \"az://box/rows.parquet\", \"accountName\": \"$az_account\", \"accountKey\": \"$az_key\",
            \"endpoint\": \"$az_endpoint\""
  put_store_rows az-put.json "$az_props"
  az_sas=$(blob sas box r)
  source_to_sink az-read.json "{$az_props}" xf.map '{"filter": "id % 1000000 = 0"}' "{\"path\": \"$work/az-runner.csv\"}"
  export az_endpoint az_sas
  az_runner() { SORBEL_EXTENSION_DOWNLOADS= HOME="$work" "$runner" --pipeline az-read.json --workspace "$work"; }
  az_duckdb() {
    rm -f "$work/az-local.parquet"
    curl -s -f -o "$work/az-local.parquet" "$az_endpoint/box/rows.parquet?$az_sas" &&
      "$duckdb" -c "COPY (SELECT * FROM read_parquet('$work/az-local.parquet') WHERE id % 1000000 = 0) TO '$work/az-direct.csv'"
  }
  store_read_row az "$azurite_pid"
  rm -rf azurite az-local.parquet az-runner.csv az-direct.csv
fi

# The lakehouse write path: snk.ducklake appending 14M rows (id, md5) to a table of a catalog in a
# DuckDB file, against snk.parquet writing the same rows in the same codec (SNAPPY, the codec of
# a DuckLake's data files unless the lake says otherwise; snk.parquet's own is ZSTD, whose file
# here is half the size and so half the writing), both from one Parquet file. Each append
# starts from the same one-row table (the catalog copied back, the last append's file removed,
# inside the timed call on both sides as snk.parquet's rename drops its old file). Target 1.3x.
"$duckdb" -c "COPY (SELECT i AS id, md5(i::VARCHAR) AS h FROM range(14000000) t(i)) TO 'lake-rows.parquet' (FORMAT parquet);
              COPY (SELECT -1::BIGINT AS id, 'seed' AS h) TO 'lake-seed.parquet' (FORMAT parquet)" >/dev/null
lake_pipeline() {  # FILE INPUT SINK_COMPONENT SINK_PROPS
  cat > "$1" <<JSON
{"nodes": [
  {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
   "data": {"label": "Data", "componentId": "src.parquet", "properties": {"path": "$2"}}},
  {"id": "out", "type": "sink", "position": {"x": 200, "y": 0},
   "data": {"label": "Out", "componentId": "$3", "properties": $4}}],
 "edges": [{"id": "e1", "source": "src", "target": "out", "sourceHandle": "main", "targetHandle": "main"}]}
JSON
}
lake_props="{\"path\": \"$work/lake.ducklake\", \"dataPath\": \"$work/lake-data/\", \"tableName\": \"t\", \"mode\": \"append\"}"
lake_pipeline lake-seed.json "$work/lake-seed.parquet" snk.ducklake "$lake_props"
lake_pipeline lake-append.json "$work/lake-rows.parquet" snk.ducklake "$lake_props"
lake_pipeline lake-parquet.json "$work/lake-rows.parquet" snk.parquet \
  "{\"path\": \"$work/lake-runner.parquet\", \"compression\": \"SNAPPY\"}"
"$runner" --pipeline lake-seed.json --workspace "$work" >/dev/null
cp lake.ducklake lake-seed.ducklake
lake_append_runner() {
  cp "$work/lake-seed.ducklake" "$work/lake.ducklake"
  find "$work/lake-data" -name 'ducklake-*.parquet' -newer "$work/lake-seed.ducklake" -delete
  "$runner" --pipeline lake-append.json --workspace "$work"
}
lake_parquet_runner() { "$runner" --pipeline lake-parquet.json --workspace "$work"; }
side_by_side "$runs" lake_append_runner lake_parquet_runner
line "snk.ducklake append 14M rows / snk.parquet, same codec" "$(ratio "$a_us" "$b_us")" "<= 1.30" "<=" 1.30
rm -rf lake-data lake.ducklake lake-seed.ducklake lake-*.parquet lake-*.json

"$duckdb" -c "COPY (SELECT i AS id, md5(i::VARCHAR) AS h, (i * 7919) % 100 AS amount
               FROM range($rows) t(i)) TO 'join.csv' (HEADER)" >/dev/null
cat > join.json <<JSON
{"nodes": [
  {"id": "a", "type": "source", "position": {"x": 0, "y": 0},
   "data": {"label": "A", "componentId": "src.csv", "properties": {"path": "$work/join.csv"}}},
  {"id": "b", "type": "source", "position": {"x": 0, "y": 100},
   "data": {"label": "B", "componentId": "src.csv", "properties": {"path": "$work/join.csv"}}},
  {"id": "j", "type": "transform", "position": {"x": 200, "y": 0},
   "data": {"label": "Join", "componentId": "xf.join", "properties": {"joinType": "inner", "leftKey": "h", "rightKey": "h"}}},
  {"id": "s", "type": "transform", "position": {"x": 400, "y": 0},
   "data": {"label": "Sort", "componentId": "xf.sort", "properties": {"orderBy": "id"}}},
  {"id": "out", "type": "sink", "position": {"x": 600, "y": 0},
   "data": {"label": "Out", "componentId": "snk.parquet", "properties": {"path": "$work/join-runner.parquet"}}}],
 "edges": [
  {"id": "e1", "source": "a", "target": "j", "sourceHandle": "main", "targetHandle": "main"},
  {"id": "e2", "source": "b", "target": "j", "sourceHandle": "main", "targetHandle": "lookup"},
  {"id": "e3", "source": "j", "target": "s", "sourceHandle": "main", "targetHandle": "main"},
  {"id": "e4", "source": "s", "target": "out", "sourceHandle": "main", "targetHandle": "main"}]}
JSON
join_runner() { "$runner" --pipeline join.json --workspace "$work"; }
join_duckdb() {
  "$duckdb" -c "PRAGMA preserve_insertion_order=false;
    CREATE VIEW a AS SELECT * FROM read_csv_auto('$work/join.csv', header=true);
    CREATE VIEW b AS SELECT * FROM read_csv_auto('$work/join.csv', header=true);
    CREATE VIEW j AS SELECT * FROM a m INNER JOIN b r USING (h);
    COPY (SELECT * FROM j ORDER BY id ASC) TO '$work/join-direct.parquet' (FORMAT parquet, COMPRESSION 'ZSTD');"
}
side_by_side "$runs" join_runner join_duckdb
line "$((rows / 1000000))M-row self-join on md5 + sort -> Parquet" "$(ratio "$a_us" "$b_us")" "<= 1.10" "<=" 1.10
rm -f data.csv join.csv ./*.parquet

printf 'id,region,customer,amount\n1,EU,Acme,10\n2,US,Globex,60\n3,UK,Initech,75\n4,APAC,Umbrella,5\n5,EU,Hooli,50\n6,US,Stark,49\n7,UK,Wayne,90\n8,APAC,Tyrell,20\n' > small.csv
pipeline small.json "$work/small.csv" "$work/small.parquet"
small_runner() { "$runner" --pipeline small.json --workspace "$work"; }
small_duckdb() { "$duckdb" -c "$(filter_sql "$work/small.csv" "$work/small-direct.parquet")"; }
small_runner >/dev/null 2>&1  # the workspace's first run makes its folders
side_by_side "$small_runs" small_runner small_duckdb
line "3-node run of 8 rows / one duckdb call of the same SQL" "$(ratio "$a_us" "$b_us")" "<= 1.30" "<=" 1.30

# The bookkeeping: a run's receipt writes and history append, each run in a child process of
# its own (run_records_bench's first line).
"$build/bench/run_records_bench" 21 > records.out
books=$(sed -n 's/.*medians: \([0-9.]*\) ms in all.*/\1/p' records.out)
line "run bookkeeping (run_records_bench), ms" "$books" "<= 5 ms" "<=" 5

"$build/bench/jq_identity_bench" 1000000 "$runs" > jq.out
jq_ratio=$(sed -n 's/.*ratio \([0-9.]*\)x.*/\1/p' jq.out | head -1)
line "jq identity over 1M rows / the frame alone" "$jq_ratio" "<= 2" "<=" 2

# The jq step's helpers and a node's memory limit. A Parquet source of 1M JSON documents through
# xf.jq "." into snk.jsonl, against jq -c . over the same documents; a 14M-row Parquet file of
# ids and their md5 (512 MB) filtered by xf.map under memoryLimitMb 256 into a csv sink, against
# duckdb running the same views and COPY under the same limit: time and peak memory.
"$duckdb" -c "COPY (SELECT i AS id, '{\"a\":' || i || ',\"b\":\"x' || (i % 97) || '\",\"c\":[' || (i % 5) || ',' || (i % 7)
                      || '],\"d\":{\"e\":' || (i * 3) || '}}' AS doc FROM range(1000000) t(i)) TO 'docs.parquet' (FORMAT parquet)" >/dev/null
"$duckdb" -c "COPY (SELECT doc FROM 'docs.parquet') TO 'docs.txt' (FORMAT csv, HEADER false, QUOTE '', ESCAPE '')" >/dev/null
source_to_sink jq.json "{\"path\": \"$work/docs.parquet\"}" xf.jq '{"column": "doc", "filter": "."}' "{\"path\": \"$work/jq-runner.jsonl\"}"
sed -i 's/"snk.csv"/"snk.jsonl"/' jq.json
jq_step_runner() { "$runner" --pipeline jq.json --workspace "$work"; }
jq_alone() { jq -c . "$work/docs.txt" > "$work/jq-direct.txt"; }
if command -v jq >/dev/null; then
  side_by_side "$runs" jq_step_runner jq_alone
  line "1M docs -> xf.jq \".\" -> snk.jsonl / jq -c ." "$(ratio "$a_us" "$b_us")" "<= 1.30" "<=" 1.30
else
  printf '| %-58s | %9s | %-8s | %-6s |\n' "xf.jq against jq -c . (jq not installed)" "-" "-" "not run"
fi
rm -f docs.parquet docs.txt jq-runner.jsonl jq-direct.txt
"$duckdb" -c "COPY (SELECT i AS id, md5(i::VARCHAR) AS h FROM range(14000000) t(i)) TO 'md5.parquet' (FORMAT parquet)" >/dev/null
source_to_sink md5.json "{\"path\": \"$work/md5.parquet\"}" xf.map '{"filter": "id % 1000000 = 0", "memoryLimitMb": 256}' \
  "{\"path\": \"$work/md5-runner.csv\"}"
md5_runner() { "$runner" --pipeline md5.json --workspace "$work"; }
md5_duckdb() {
  "$duckdb" -c "SET memory_limit='256MB'; CREATE VIEW src AS SELECT * FROM read_parquet('$work/md5.parquet');
                CREATE VIEW mid AS SELECT * FROM src WHERE (id % 1000000 = 0);
                COPY (SELECT * FROM mid) TO '$work/md5-direct.csv' (HEADER)"
}
side_by_side_peak "$runs" md5_runner md5_duckdb
stream_rows "14M md5 Parquet -> xf.map, 256 MB -> csv" 1.20 1.5
rm -f md5.parquet md5-runner.csv md5-direct.csv

/usr/bin/python3 "$root/bench/xml_rows.py" 1000000
cat > xml.json <<JSON
{"nodes":[{"id":"feed","type":"source","position":{"x":0,"y":0},"data":{"label":"Feed","componentId":"src.xml",
  "properties":{"path":"rows.xml.gz","rowPath":"rows/row"},
  "schema":[{"name":"@id","type":"int64"},{"name":"name","type":"string"},{"name":"amount","type":"float64"},
            {"name":"ts","type":"timestamp"}]}}],
 "edges":[]}
JSON
xml_runner() { SORBEL_WORKSPACE="$work" "$runner" --pipeline xml.json; }
xml_duckdb() {
  rm -f ndjson.duckdb
  "$duckdb" ndjson.duckdb -c "CREATE TABLE feed AS SELECT TRY_CAST(\"@id\" AS BIGINT) AS \"@id\", name,
    TRY_CAST(amount AS DOUBLE) AS amount, TRY_CAST(ts AS TIMESTAMP) AS ts
    FROM read_json('rows.ndjson', format='newline_delimited',
                   columns={'@id': 'VARCHAR', 'name': 'VARCHAR', 'amount': 'VARCHAR', 'ts': 'VARCHAR'})"
}
side_by_side "$runs" xml_runner xml_duckdb
line "1M gzip XML rows / duckdb reading them as NDJSON" "$(ratio "$a_us" "$b_us")" "<= 3" "<=" 3
rm -f rows.xml.gz rows.ndjson ndjson.duckdb

# src.sqlite and snk.sqlite, 1M rows, against the sqlite3 program: the table read out into a csv
# file, and the same csv file written into a table of a new database file.
two_nodes() {  # FILE SOURCE SOURCE_PROPS SINK SINK_PROPS
  cat > "$1" <<JSON
{"nodes": [
  {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
   "data": {"label": "In", "componentId": "$2", "properties": $3}},
  {"id": "out", "type": "sink", "position": {"x": 200, "y": 0},
   "data": {"label": "Out", "componentId": "$4", "properties": $5}}],
 "edges": [{"id": "e1", "source": "src", "target": "out", "sourceHandle": "main", "targetHandle": "main"}]}
JSON
}
if command -v sqlite3 >/dev/null; then
  "$duckdb" -c "COPY (SELECT i AS id, 'name-' || i AS name, ((i * 7919) % 100000) / 100.0 AS amount,
                        TIMESTAMP '2024-01-01' + INTERVAL (i) SECOND AS at
                 FROM range(1000000) t(i)) TO 'lite.csv' (HEADER)" >/dev/null
  lite_table="CREATE TABLE t (id BIGINT, name TEXT, amount DOUBLE, at TIMESTAMP);"
  sqlite3 lite.db "$lite_table" ".import --csv --skip 1 lite.csv t"
  two_nodes lite_read.json src.sqlite "{\"database\": \"$work/lite.db\", \"tableName\": \"t\"}" \
    snk.csv "{\"path\": \"$work/lite-runner.csv\"}"
  lite_read_runner() { "$runner" --pipeline lite_read.json --workspace "$work"; }
  lite_read_sqlite() { sqlite3 -csv -header "$work/lite.db" "SELECT * FROM t" > "$work/lite-direct.csv"; }
  side_by_side "$runs" lite_read_runner lite_read_sqlite
  line "src.sqlite 1M rows -> csv / sqlite3 -csv" "$(ratio "$a_us" "$b_us")" "<= 1.30" "<=" 1.30
  two_nodes lite_write.json src.csv "{\"path\": \"$work/lite.csv\"}" \
    snk.sqlite "{\"database\": \"$work/lite-runner.db\", \"tableName\": \"t\"}"
  lite_write_runner() { "$runner" --pipeline lite_write.json --workspace "$work"; }
  lite_write_sqlite() {
    rm -f "$work/lite-direct.db"
    sqlite3 "$work/lite-direct.db" "$lite_table" ".import --csv --skip 1 $work/lite.csv t"
  }
  side_by_side "$runs" lite_write_runner lite_write_sqlite
  line "csv 1M rows -> snk.sqlite / sqlite3 .import" "$(ratio "$a_us" "$b_us")" "<= 1.30" "<=" 1.30
  rm -f lite.csv lite.db lite-runner.db lite-direct.db ./lite-*.csv
  # An upsert by id of 200k rows into a table that holds them all already (the table the sink
  # made, without an index), against sqlite3 upserting the same rows from a csv file with INSERT
  # ... ON CONFLICT on a unique index; each run starts from a copy of the same file.
  "$duckdb" -c "CREATE TABLE up AS SELECT i AS id, 'name-' || i AS name, ((i * 7919) % 100000) / 100.0 AS amount
                FROM range(200000) t(i); COPY up TO 'up.parquet'; COPY up TO 'up.csv' (HEADER)" >/dev/null
  two_nodes up.json src.parquet "{\"path\": \"$work/up.parquet\"}" snk.sqlite \
    "{\"database\": \"$work/up-runner.db\", \"tableName\": \"t\", \"mode\": \"upsert\", \"conflictColumns\": [\"id\"]}"
  "$runner" --pipeline up.json --workspace "$work" >/dev/null
  cp up-runner.db up-runner-first.db
  sqlite3 up-direct-first.db "CREATE TABLE t (id BIGINT, name TEXT, amount DOUBLE); CREATE UNIQUE INDEX t_id ON t (id);" \
    ".import --csv --skip 1 up.csv t"
  up_runner() { cp "$work/up-runner-first.db" "$work/up-runner.db" && "$runner" --pipeline up.json --workspace "$work"; }
  up_sqlite() {
    cp "$work/up-direct-first.db" "$work/up-direct.db" &&
      sqlite3 "$work/up-direct.db" "CREATE TEMP TABLE s (id BIGINT, name TEXT, amount DOUBLE);" \
        ".import --csv --skip 1 $work/up.csv s" \
        "INSERT INTO t SELECT * FROM s WHERE true ON CONFLICT (id) DO UPDATE SET name = excluded.name, amount = excluded.amount;"
  }
  side_by_side "$runs" up_runner up_sqlite
  line "parquet 200k rows -> snk.sqlite upsert / sqlite3 ON CONFLICT" "$(ratio "$a_us" "$b_us")" "<= 3" "<=" 3
  rm -f up.parquet up.csv ./up-*.db
else
  printf '| %-58s | %9s | %-8s | %-6s |\n' "src.sqlite, snk.sqlite (sqlite3 not installed)" "-" "-" "not run"
fi

# A csv source, 1,000 filters in a chain (filter i drops id i), a csv sink.
{ echo id; seq 1 2000; } > ids.csv
{
  printf '{"nodes": [{"id": "src", "type": "source", "position": {"x": 0, "y": 0}, "data": {"label": "Data", "componentId": "src.csv", "properties": {"path": "%s"}}}' "$work/ids.csv"
  for ((i = 1; i <= 1000; i++)); do
    printf ',\n{"id": "n%d", "type": "transform", "position": {"x": 0, "y": 0}, "data": {"label": "Keep", "componentId": "xf.filter", "properties": {"predicate": "id <> %d"}}}' "$i" "$i"
  done
  printf ',\n{"id": "out", "type": "sink", "position": {"x": 0, "y": 0}, "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": "%s"}}}' "$work/chain.csv"
  printf '\n], "edges": [{"id": "e1", "source": "src", "target": "n1"}'
  for ((i = 2; i <= 1000; i++)); do printf ',\n{"id": "e%d", "source": "n%d", "target": "n%d"}' "$i" $((i - 1)) "$i"; done
  printf ',\n{"id": "eout", "source": "n1000", "target": "out"}]}\n'
} > chain.json
chain_runner() { "$runner" --pipeline chain.json --workspace "$work"; }
nothing() { :; }
side_by_side "$runs" chain_runner nothing
line "run of a 1,000-node chain, s" "$(awk -v a="$a_us" 'BEGIN { printf "%.2f", a / 1e6 }')" "<= 3 s" "<=" 3

# A run's bookkeeping in large workspaces and a run's markers in long chains.
# Workspaces of many pipelines: the same 8-row run among 1,000, 10,000 and 100,000 pipelines
# against the run among 10, the workspaces taken in turn (run_records_bench workspaces).
"$build/bench/run_records_bench" "$small_runs" workspaces > workspaces.out
for n in 1000 10000 100000; do
  among=$(sed -n "s/^8-row run among $n pipelines: .* ratio \([0-9.]*\)x.*/\1/p" workspaces.out)
  line "8-row run among $n pipelines / among 10" "$among" "<= 1.20" "<=" 1.20
done
# The 1,000-node chain against DuckDB making the same 1,000 filtered temporary tables in one call.
{
  echo "CREATE TEMP TABLE n0 AS SELECT * FROM read_csv_auto('$work/ids.csv');"
  for ((i = 1; i <= 1000; i++)); do echo "CREATE TEMP TABLE n$i AS SELECT * FROM n$((i - 1)) WHERE id <> $i;"; done
  echo "COPY n1000 TO '$work/chain-direct.csv' (HEADER);"
} > chain_peer.sql
chain_duckdb() { "$duckdb" :memory: < chain_peer.sql; }
side_by_side "$runs" chain_runner chain_duckdb
chain_us=$a_us
line "1,000-node chain / duckdb's 1,000 temp tables" "$(ratio "$a_us" "$b_us")" "<= 1.50" "<=" 1.50
# Linear in nodes: the time per node of a 10,000-node chain (over the same 2,000 ids: past the
# 2,000th filter no row is left) against that of the 1,000-node one.
{
  printf '{"nodes": [{"id": "src", "type": "source", "position": {"x": 0, "y": 0}, "data": {"label": "Data", "componentId": "src.csv", "properties": {"path": "%s"}}}' "$work/ids.csv"
  for ((i = 1; i <= 10000; i++)); do
    printf ',\n{"id": "n%d", "type": "transform", "position": {"x": 0, "y": 0}, "data": {"label": "Keep", "componentId": "xf.filter", "properties": {"predicate": "id <> %d"}}}' "$i" "$i"
  done
  printf ',\n{"id": "out", "type": "sink", "position": {"x": 0, "y": 0}, "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": "%s"}}}' "$work/chain10k.csv"
  printf '\n], "edges": [{"id": "e1", "source": "src", "target": "n1"}'
  for ((i = 2; i <= 10000; i++)); do printf ',\n{"id": "e%d", "source": "n%d", "target": "n%d"}' "$i" $((i - 1)) "$i"; done
  printf ',\n{"id": "eout", "source": "n10000", "target": "out"}]}\n'
} > chain10k.json
chain10k_runner() { "$runner" --pipeline chain10k.json --workspace "$work"; }
side_by_side 3 chain10k_runner nothing
line "10,000-node chain per node / 1,000-node chain per node" \
  "$(awk -v a="$a_us" -v b="$chain_us" 'BEGIN { printf "%.2f", (a / 10000) / (b / 1000) }')" "<= 1.20" "<=" 1.20
rm -f chain10k.json chain10k.csv chain_peer.sql chain-direct.csv

# The PostgreSQL layer's rows (src.postgres read, snk.postgres append, the incremental run) on a
# private server of their own; each prints its figures and target on a line of its own.
if command -v pg_config >/dev/null && [ -x "$(pg_config --bindir)/initdb" ]; then
  BUILD="${BUILD:-build-release}" RUNS="$runs" bash "$root/bench/databases.sh" | grep -E 'ratio|target' || true
else
  printf '| %-58s | %9s | %-8s | %-6s |\n' "src.postgres, snk.postgres (no PostgreSQL server)" "-" "-" "not run"
fi

if [ -f "$root/bench/brokers.sh" ]; then
  BUILD="${BUILD:-build-release}" bash "$root/bench/brokers.sh"
else
  printf '| %-58s | %9s | %-8s | %-6s |\n' "brokers (snk.redis, snk.nats, snk.rabbit, snk.kafka)" "-" "-" "not run"
fi
