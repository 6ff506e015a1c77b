#!/usr/bin/env bash
# Benchmark: the Redis sink against redis-cli --pipe on one private redis-server. The sink writes
# 1,000,000 rows (a Parquet file read by src.parquet) as one key each, the row's compact JSON as
# the value, in its default batches of 1000 pipelined SETs; redis-cli --pipe sends the same SET
# commands, already encoded in the Redis protocol, from a file into another database. The Sorbel
# figure is the whole runner process (start, the upstream stage, DuckDB printing every row as
# JSON while the sink reads it, the writes), so it carries more than the client's own work;
# redis-cli only copies a prepared file onto the socket. Target: the sink reaches at least half
# of redis-cli's keys/s. A measurement, not a test: it never fails on a missed target.
#
#   bash bench/redis_sink.sh [ROWS]     (default 1000000; BUILD=<build folder>, default build)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
rows=${1:-1000000}
build="$root/${BUILD:-build}"
runner="$build/bin/sorbel-runner"
duckdb="$build/bin/duckdb"
for p in "$runner" "$duckdb"; do
  [ -e "$p" ] || { echo "bench: $p not found; build first" >&2; exit 2; }
done
for tool in redis-server redis-cli; do
  command -v "$tool" >/dev/null || { echo "bench: $tool not found (apt-get install redis-server)" >&2; exit 2; }
done

work=$(mktemp -d -t sorbel-redis-bench-XXXXXX)
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
redis-server --port "$port" --bind 127.0.0.1 --save '' --appendonly no --dir "$work" > "$work/redis.log" 2>&1 &
redis_pid=$!
trap 'kill "$redis_pid" 2>/dev/null || true; wait "$redis_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 200); do redis-cli -p "$port" PING >/dev/null 2>&1 && break; sleep 0.05; done
cli() { redis-cli -h 127.0.0.1 -p "$port" "$@"; }

# The rows, and the same SET commands in the Redis protocol: each record ends in "\r" and the
# CSV writer's line feed completes the "\r\n".
"$duckdb" "$work/gen.duckdb" -no-init -bail >/dev/null <<SQL
CREATE TABLE r AS SELECT 'k:' || i AS key, i AS id, 'customer-' || (i % 977) AS name FROM range($rows) t(i);
COPY r TO '$work/rows.parquet' (FORMAT parquet);
COPY (SELECT '*3' || chr(13) || chr(10) || '\$3' || chr(13) || chr(10) || 'SET' || chr(13) || chr(10)
             || '\$' || octet_length(encode(key)) || chr(13) || chr(10) || key || chr(13) || chr(10)
             || '\$' || octet_length(encode(j)) || chr(13) || chr(10) || j || chr(13)
      FROM (SELECT key, to_json(struct_pack(key := key, id := id, name := name))::VARCHAR AS j FROM r))
  TO '$work/commands.resp' (FORMAT csv, HEADER false, QUOTE '', ESCAPE '');
SQL

cat > "$work/sink.json" <<JSON
{"nodes":[
 {"id":"src","type":"source","position":{"x":0,"y":0},"data":{"label":"In","componentId":"src.parquet","properties":{"path":"$work/rows.parquet"}}},
 {"id":"out","type":"sink","position":{"x":1,"y":0},"data":{"label":"Out","componentId":"snk.redis","properties":{"url":"redis://127.0.0.1:$port/1","keyColumn":"key"}}}],
 "edges":[{"id":"e1","source":"src","target":"out"}]}
JSON

now_ns() { date +%s%N; }
timed() {  # prints the wall time of the command in ns
  local a b
  a=$(now_ns)
  "$@" > "$work/last.out" 2>&1 || { cat "$work/last.out" >&2; echo "bench: $1 failed" >&2; exit 1; }
  b=$(now_ns)
  echo $((b - a))
}
rate() { echo $(($2 * 1000000000 / $1)); }  # ns count

# Both start from an empty key space on a server that has already held the keys once, so that
# neither pays alone for the server's first growth of its memory.
timed sh -c "redis-cli -h 127.0.0.1 -p $port -n 0 --pipe < '$work/commands.resp'" > /dev/null
cli FLUSHALL > /dev/null
pipe=$(timed sh -c "redis-cli -h 127.0.0.1 -p $port -n 0 --pipe < '$work/commands.resp'")
pipe_keys=$(cli -n 0 DBSIZE)
sample="k:$((rows / 2))"
expected=$(cli -n 0 GET "$sample")
cli FLUSHALL > /dev/null
sink=$(timed env -u SORBEL_WORKSPACE "$runner" --pipeline "$work/sink.json")
sink_keys=$(cli -n 1 DBSIZE)
[ "$(cli -n 1 GET "$sample")" = "$expected" ] || { echo "bench: the two values of $sample differ" >&2; exit 1; }

printf 'keys written: redis-cli --pipe %s, snk.redis %s\n' "$pipe_keys" "$sink_keys"
printf 'redis-cli --pipe  %8.2f s  %9d keys/s\n' "$(echo "$pipe / 1000000000" | bc -l)" "$(rate "$pipe" "$rows")"
printf 'snk.redis         %8.2f s  %9d keys/s  (%.2f of redis-cli)\n' "$(echo "$sink / 1000000000" | bc -l)" \
  "$(rate "$sink" "$rows")" "$(echo "$pipe / $sink" | bc -l)"
echo "target: snk.redis at least 0.5 of redis-cli --pipe"
