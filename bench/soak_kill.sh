#!/usr/bin/env bash
# Soak: the real sorbel-runner killed with SIGKILL at random moments of its write, across every
# sink kind, then the same pipeline run again and its target checked exact. A measurement run on
# demand (not in ctest, not in bench/all.sh): it takes minutes and starts servers.
#
# Each sink kind gets a pipeline of a few hundred thousand rows (a Parquet source; the brokers and
# the keyed SQLite write fewer), a clean run first, then per try: the run started, killed at a
# delay drawn (from --seed) over the window in which the run before wrote its sink (from its
# runtime log), the target read, the same pipeline run again, the target read again, and what
# the dead run left looked for. Kinds:
#   snk.parquet, snk.csv (one file, and partitionBy over the older folder), snk.spatial (an ESRI
#   Shapefile set), snk.sqlite and snk.duckdb, snk.postgres and snk.mysql (overwrite, append,
#   upsert), snk.ducklake, snk.iceberg, snk.delta (appends), snk.s3 and snk.parquet to s3:// on
#   s3rver, snk.azureblob on Azurite, snk.redis, snk.nats, snk.rabbit, and an incremental
#   pipeline (a mark on id) appending into SQLite and into PostgreSQL.
# Exact means:
#   overwrite  after the kill the target holds exactly the old rows or exactly the new ones;
#              after the next run, the new ones;
#   append     after the kill the old rows, or the old ones and the batch; after the next run the
#              batch once more (a kill after the commit makes the next append add it again, as an
#              append does: counted as after-commit, not as a fault);
#   upsert     after the kill the old rows or the upserted ones; after the next run the upserted;
#   incremental  after the next run every source row exactly once;
#   brokers    after the next run every row arrived (NATS and RabbitMQ count the messages, Redis
#              reads every key's value); rows delivered twice are a fault unless the killed run's
#              record says its batch may have been delivered;
# and nothing of a dead run stays after the next run: files or folders named with its pid or as a
# partial write, stray files beside a target, tables beside the target table (staging tables),
# data files that no manifest, log entry or catalog row names, objects and blobs beside the
# target object.
#
# Figures per sink kind: tries; landed (the runner was still alive when killed); mid-write (killed
# after the sink started and before it finished, by its runtime log); after-commit (killed after
# the sink finished); whole-after-kill; next-exact; left (leftovers found, each counted once); and
# faults, each with its evidence (the try, the delay, the dead pid). Exit 1 when any fault was
# found.
#
# Servers: PostgreSQL (initdb), MariaDB, Redis, NATS, RabbitMQ (with its management API for the
# queue), s3rver and Azurite (the tests' npm tools), each started only when a chosen kind needs
# it, in a private folder on a free loopback port, and stopped by its pid. Nothing reaches beyond
# loopback; DuckDB never downloads an extension (SORBEL_EXTENSION_DOWNLOADS=0).
#
#   bash bench/soak_kill.sh [--tries N] [--seed S] [--only REGEX] [--rows N] [--db-rows N]
#                           [--broker-rows N] [--rabbit-rows N] [--evidence N] [--keep] [--json FILE]
#        (BUILD=<build folder>, default build, or an absolute path: the runner and duckdb of that tree)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD:-build}
[[ $build == /* ]] || build="$root/$build"
exec /usr/bin/python3 "$root/bench/soak_kill.py" --build "$build" "$@"
