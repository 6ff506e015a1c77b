#!/usr/bin/env bash
# Benchmark: the broker sinks against plain peers, side by side on private servers, each row a
# ratio of medians taken in this one run, with the machine's load beside it:
#   snk.redis  / redis-cli --pipe (the same SETs, already encoded)       target <= 1.25
#   snk.nats   / nats_plain_publisher (the same lines, one flush)         target <= 1.25, and the
#                runner's peak memory bounded by the batch, not the rows
#   snk.rabbit / rabbit_confirm_publisher (confirms every 500)           target <= 2
#   kcat -P    / snk.kafka on librdkafka's mock cluster (a rate ratio)   target >= 0.5
# Time ratios are sink / peer (lower is better); the Kafka row is the sink's rate over kcat's.
# Each Sorbel figure is the whole runner process (start, the Parquet source, DuckDB printing the
# rows, the sink); each peer only copies a prepared file onto its socket. A measurement, not a
# test: it never fails on a missed target.
#
#   bash bench/brokers.sh     (BUILD=<build folder>, default build; ROWS, default 1000000;
#                              RABBIT_ROWS, default 200000; RUNS, default 7)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/${BUILD:-build}"
rows=${ROWS:-1000000}
rabbit_rows=${RABBIT_ROWS:-200000}
runs=${RUNS:-7}
runner="$build/bin/sorbel-runner"
duckdb="$build/bin/duckdb"
mock="$build/bench/kafka_mock_cluster"
nats_peer="$build/bench/nats_plain_publisher"
rabbit_peer="$build/bench/rabbit_confirm_publisher"
for p in "$runner" "$duckdb" "$mock" "$nats_peer" "$rabbit_peer"; do
  [ -e "$p" ] || { echo "bench: $p not found; build first (cmake --build $build --target kafka_mock_cluster nats_plain_publisher rabbit_confirm_publisher)" >&2; exit 2; }
done
for tool in redis-server redis-cli nats-server kcat epmd /usr/lib/rabbitmq/bin/rabbitmq-server; do
  command -v "$tool" >/dev/null || { echo "bench: $tool not found" >&2; exit 2; }
done

work=$(mktemp -d -t sorbel-brokers-bench-XXXXXX)
pids=()
cleanup() {
  exec 9>&- 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {  # port seconds
  for _ in $(seq $(($2 * 10))); do
    /usr/bin/python3 -c "import socket,sys; s=socket.socket(); sys.exit(s.connect_ex(('127.0.0.1',$1)))" && return 0
    sleep 0.1
  done
  echo "bench: nothing listens on port $1" >&2
  return 1
}

# --- the servers, each private to this run -------------------------------------------------
redis_port=$(free_port)
redis-server --port "$redis_port" --bind 127.0.0.1 --save '' --appendonly no --dir "$work" > "$work/redis.log" 2>&1 &
pids+=($!)
nats_port=$(free_port)
nats-server -a 127.0.0.1 -p "$nats_port" > "$work/nats.log" 2>&1 &
pids+=($!)
mkfifo "$work/hold"
"$mock" sorbel_topic kcat_topic < "$work/hold" > "$work/bootstraps" &
pids+=($!)
exec 9> "$work/hold"  # the cluster lives while this end is open
rabbit_port=$(free_port)
epmd_port=$(free_port)
mkdir -p "$work/rabbit/home" "$work/rabbit/mnesia" "$work/rabbit/log"
echo '[].' > "$work/rabbit/enabled_plugins"
printf 'listeners.tcp.default = 127.0.0.1:%s\nloopback_users = none\n' "$rabbit_port" > "$work/rabbit/rabbitmq.conf"
: > "$work/rabbit/rabbitmq-env.conf"
epmd -port "$epmd_port" > "$work/epmd.log" 2>&1 &
pids+=($!)
wait_port "$epmd_port" 10
env HOME="$work/rabbit/home" ERL_EPMD_PORT="$epmd_port" RABBITMQ_NODENAME="sorbelbench$$@localhost" \
  RABBITMQ_NODE_IP_ADDRESS=127.0.0.1 RABBITMQ_NODE_PORT="$rabbit_port" RABBITMQ_DIST_PORT="$(free_port)" \
  RABBITMQ_MNESIA_BASE="$work/rabbit/mnesia" RABBITMQ_LOG_BASE="$work/rabbit/log" \
  RABBITMQ_ENABLED_PLUGINS_FILE="$work/rabbit/enabled_plugins" RABBITMQ_CONF_ENV_FILE="$work/rabbit/rabbitmq-env.conf" \
  RABBITMQ_CONFIG_FILE="$work/rabbit/rabbitmq.conf" RABBITMQ_ADVANCED_CONFIG_FILE="$work/rabbit/advanced.config" \
  RABBITMQ_PID_FILE="$work/rabbit/rabbit.pid" /usr/lib/rabbitmq/bin/rabbitmq-server > "$work/rabbit.log" 2>&1 &
pids+=($!)
wait_port "$redis_port" 20
wait_port "$nats_port" 20
for _ in $(seq 100); do [ -s "$work/bootstraps" ] && break; sleep 0.05; done
brokers=$(head -1 "$work/bootstraps")
wait_port "$rabbit_port" 180
redis() { redis-cli -h 127.0.0.1 -p "$redis_port" "$@"; }

# --- the rows: a Parquet file for the runner, the same rows as the peers send them ----------
"$duckdb" "$work/gen.duckdb" -no-init -bail >/dev/null <<SQL
CREATE TABLE r AS SELECT 'k:' || i AS key, i AS id, 'customer-' || (i % 977) AS name FROM range($rows) t(i);
COPY r TO '$work/rows.parquet' (FORMAT parquet);
COPY (SELECT * FROM r LIMIT $rabbit_rows) TO '$work/rabbit_rows.parquet' (FORMAT parquet);
COPY (SELECT to_json(struct_pack(key := key, id := id, name := name))::VARCHAR FROM r)
  TO '$work/rows.jsonl' (FORMAT csv, HEADER false, QUOTE '', ESCAPE '');
COPY (SELECT to_json(struct_pack(key := key, id := id, name := name))::VARCHAR FROM r LIMIT $rabbit_rows)
  TO '$work/rabbit_rows.jsonl' (FORMAT csv, HEADER false, QUOTE '', ESCAPE '');
COPY (SELECT '*3' || chr(13) || chr(10) || '\$3' || chr(13) || chr(10) || 'SET' || chr(13) || chr(10)
             || '\$' || octet_length(encode(key)) || chr(13) || chr(10) || key || chr(13) || chr(10)
             || '\$' || octet_length(encode(j)) || chr(13) || chr(10) || j || chr(13)
      FROM (SELECT key, to_json(struct_pack(key := key, id := id, name := name))::VARCHAR AS j FROM r))
  TO '$work/commands.resp' (FORMAT csv, HEADER false, QUOTE '', ESCAPE '');
SQL

pipeline() {  # file parquet sink-component sink-props
  cat > "$1" <<JSON
{"nodes":[
 {"id":"src","type":"source","position":{"x":0,"y":0},"data":{"label":"In","componentId":"src.parquet","properties":{"path":"$2"}}},
 {"id":"out","type":"sink","position":{"x":1,"y":0},"data":{"label":"Out","componentId":"$3","properties":$4}}],
 "edges":[{"id":"e1","source":"src","target":"out"}]}
JSON
}
pipeline "$work/redis.json" "$work/rows.parquet" snk.redis "{\"url\":\"redis://127.0.0.1:$redis_port/1\",\"keyColumn\":\"key\"}"
pipeline "$work/nats.json" "$work/rows.parquet" snk.nats "{\"urls\":\"nats://127.0.0.1:$nats_port\",\"subject\":\"bench.sorbel\"}"
pipeline "$work/rabbit.json" "$work/rabbit_rows.parquet" snk.rabbit "{\"url\":\"amqp://guest:guest@127.0.0.1:$rabbit_port\",\"exchange\":\"amq.fanout\",\"routingKey\":\"bench\"}"
pipeline "$work/kafka.json" "$work/rows.parquet" snk.kafka "{\"brokers\":\"$brokers\",\"topic\":\"sorbel_topic\"}"

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }
# Runs the command, its output kept in $work/last.out; prints its wall time in ms.
timed() {
  local a
  a=$(now_ms)
  "$@" > "$work/last.out" 2>&1 || { cat "$work/last.out" >&2; echo "bench: $1 failed" >&2; exit 1; }
  echo $(( $(now_ms) - a ))
}
# The runner under /usr/bin/time: prints its wall time in ms; its peak memory (KiB) in $work/rss.
timed_runner() {
  local a
  a=$(now_ms)
  env -u SORBEL_WORKSPACE /usr/bin/time -f '%M' -o "$work/rss" "$runner" --pipeline "$1" > "$work/last.out" 2>&1 ||
    { cat "$work/last.out" >&2; echo "bench: the $1 run failed" >&2; exit 1; }
  echo $(( $(now_ms) - a ))
}
load() { uptime | sed 's/.*load average: /load /'; }
report() {  # name sink-times peer-times target
  local name=$1 target=$4 s p
  s=$(median $2)
  p=$(median $3)
  printf '%-40s sink %7d ms  peer %7d ms  ratio %5.2f  (target %s)  %s\n' "$name" "$s" "$p" \
    "$(echo "$s / $p" | bc -l)" "$target" "$(load)"
}

# --- redis ---------------------------------------------------------------------------------
# Both start from an empty key space on a server that has held the keys once, so that neither
# pays alone for the server's first growth of its memory.
timed sh -c "redis-cli -h 127.0.0.1 -p $redis_port -n 0 --pipe < '$work/commands.resp'" > /dev/null
sink_ms=() peer_ms=()
for _ in $(seq "$runs"); do
  redis FLUSHALL > /dev/null
  peer_ms+=($(timed sh -c "redis-cli -h 127.0.0.1 -p $redis_port -n 0 --pipe < '$work/commands.resp'"))
  redis FLUSHALL > /dev/null
  sink_ms+=($(timed_runner "$work/redis.json"))
done
[ "$(redis -n 1 DBSIZE)" = "$rows" ] || { echo "bench: snk.redis wrote $(redis -n 1 DBSIZE) keys, not $rows" >&2; exit 1; }
report "snk.redis / redis-cli --pipe ($rows keys)" "${sink_ms[*]}" "${peer_ms[*]}" "<= 1.25"

# --- nats ----------------------------------------------------------------------------------
sink_ms=() peer_ms=() rss=()
for _ in $(seq "$runs"); do
  peer_ms+=($(timed "$nats_peer" "nats://127.0.0.1:$nats_port" bench.peer "$work/rows.jsonl"))
  sink_ms+=($(timed_runner "$work/nats.json"))
  rss+=($(cat "$work/rss"))
done
grep -q "published $rows message(s)" "$work/last.out" || { cat "$work/last.out" >&2; exit 1; }
report "snk.nats / plain publisher ($rows msgs)" "${sink_ms[*]}" "${peer_ms[*]}" "<= 1.25"
printf '%-40s runner peak memory %d MiB (median of %d)\n' "" "$(( $(median "${rss[@]}") / 1024 ))" "$runs"

# --- rabbitmq ------------------------------------------------------------------------------
# Both publish to amq.fanout into one queue that the peer declares and that keeps only the newest
# 1000 messages, so that the queue's growth weighs on neither (rabbit_confirm_publisher.cpp).
sink_ms=() peer_ms=()
for _ in $(seq "$runs"); do
  peer_ms+=($(timed "$rabbit_peer" "$rabbit_port" "$work/rabbit_rows.jsonl"))
  sink_ms+=($(timed_runner "$work/rabbit.json"))
done
grep -q "published $rabbit_rows message(s)" "$work/last.out" || { cat "$work/last.out" >&2; exit 1; }
report "snk.rabbit / confirm-500 publisher ($rabbit_rows msgs)" "${sink_ms[*]}" "${peer_ms[*]}" "<= 2"

# --- kafka ---------------------------------------------------------------------------------
sink_ms=() peer_ms=()
for _ in $(seq "$runs"); do
  peer_ms+=($(timed kcat -P -b "$brokers" -t kcat_topic -p 0 -l "$work/rows.jsonl"))
  sink_ms+=($(timed_runner "$work/kafka.json"))
done
grep -q "produced $rows record(s)" "$work/last.out" || { cat "$work/last.out" >&2; exit 1; }
s=$(median "${sink_ms[@]}")
p=$(median "${peer_ms[@]}")
printf '%-40s sink %7d ms  peer %7d ms  rate ratio %5.2f  (target >= 0.5)  %s\n' \
  "snk.kafka / kcat -P ($rows records)" "$s" "$p" "$(echo "$p / $s" | bc -l)" "$(load)"
