#!/usr/bin/env bash
# Benchmark: the geometry layer (the spatial extension not installed) against PostGIS on the same
# machine, each the median of RUNS runs (default 7), the two sides taken in turn:
#   1. buffer + area over POINTS points (default 1,000,000): sorbel-runner running
#      xf.geo.create -> xf.geo.buffer -> xf.geo.area into a Parquet file,
#      against PostGIS's CREATE TABLE AS SELECT ST_Area(ST_Buffer(...)) over the same points.
#      Target: within 1.5 times PostGIS.
#   2. xf.join.spatial of POLYGONS squares (default 100,000) with the points, against PostGIS
#      joining the same tables by ST_Intersects with a GiST index on each (built beforehand, not
#      timed). Target: within 2 times PostGIS.
# The runner's times include starting the programs and reading the Parquet inputs. A private
# PostgreSQL with PostGIS is started in a temporary folder on a free loopback port (as the
# postgres user when run as root) and stopped by its pid file. Run it on a Release tree.
#
#   bash bench/geometry.sh      (BUILD=<build folder>, default build)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin="$root/${BUILD:-build}/bin"
runner="$bin/sorbel-runner"
duckdb="$bin/duckdb"
points=${POINTS:-1000000}
polygons=${POLYGONS:-100000}
runs=${RUNS:-7}
[ -x "$runner" ] && [ -x "$duckdb" ] || { echo "bench: $runner or $duckdb not found; build them first" >&2; exit 2; }
pgbin=$(pg_config --bindir)
[ -x "$pgbin/initdb" ] || { echo "bench: PostgreSQL server binaries not found" >&2; exit 2; }

work=$(mktemp -d -t sorbel-bench-geometry-XXXXXX)
as_pg=()
if [ "$(id -u)" = 0 ]; then chown postgres "$work"; as_pg=(/usr/sbin/runuser -u postgres --); fi
stop_pg() {
  if [ -f "$work/data/postmaster.pid" ]; then kill -INT "$(head -1 "$work/data/postmaster.pid")" 2>/dev/null || true; sleep 1; fi
  rm -rf "$work"
}
trap stop_pg EXIT

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"${as_pg[@]}" "$pgbin/initdb" -D "$work/data" -U postgres -A trust -E UTF8 --no-sync > /dev/null
"${as_pg[@]}" "$pgbin/pg_ctl" -w -D "$work/data" -l "$work/pg.log" \
  -o "-c listen_addresses=127.0.0.1 -p $port -k $work -c max_parallel_workers_per_gather=4" start > /dev/null
psql() { command psql -X -q -h 127.0.0.1 -p "$port" -U postgres -d postgres -v ON_ERROR_STOP=1 "$@"; }
psql -c "CREATE EXTENSION postgis"

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }

cd "$work"
# The same points and squares for both sides: Parquet files for the runner, CSV copies for
# PostgreSQL.
"$duckdb" -c "
COPY (SELECT i AS id, (hash(i) % 1000000) / 10.0 AS x, (hash(i + 7) % 1000000) / 10.0 AS y FROM range($points) t(i))
  TO 'points.parquet';
COPY (SELECT * FROM 'points.parquet') TO 'points.csv' (HEADER false);
COPY (SELECT i AS id, format('POLYGON(({0} {1},{2} {1},{2} {3},{0} {3},{0} {1}))', x, y, x + 150, y + 150) AS wkt
      FROM (SELECT i, (hash(i + 11) % 1000000) / 10.0 AS x, (hash(i + 13) % 1000000) / 10.0 AS y FROM range($polygons) t(i)))
  TO 'squares.parquet';
COPY (SELECT * FROM 'squares.parquet') TO 'squares.csv' (HEADER false);" > /dev/null
chmod a+r "$work"/*.csv
psql -c "CREATE TABLE pts (id bigint, x float8, y float8)" -c "\\copy pts FROM '$work/points.csv' CSV" \
  -c "CREATE TABLE squares (id bigint, wkt text)" -c "\\copy squares FROM '$work/squares.csv' CSV" \
  -c "CREATE TABLE gpts AS SELECT id, ST_SetSRID(ST_Point(x, y), 3857) AS g FROM pts" \
  -c "CREATE TABLE gsquares AS SELECT id, ST_SetSRID(ST_GeomFromText(wkt), 3857) AS g FROM squares" \
  -c "CREATE INDEX ON gpts USING gist (g)" -c "CREATE INDEX ON gsquares USING gist (g)" -c "ANALYZE"

node() { printf '{"id": "%s", "type": "%s", "position": {"x": 0, "y": 0}, "data": {"label": "%s", "componentId": "%s", "properties": %s}}' "$1" "$2" "$1" "$3" "$4"; }
edge() { printf '{"id": "%s-%s", "source": "%s", "target": "%s", "sourceHandle": "main", "targetHandle": "%s"}' "$1" "$2" "$1" "$2" "${3:-main}"; }

cat > buffer.json <<JSON
{"nodes": [
  $(node pts source src.parquet '{"path": "points.parquet"}'),
  $(node mk transform xf.geo.create '{"xColumn": "x", "yColumn": "y", "crs": "EPSG:3857"}'),
  $(node buf transform xf.geo.buffer '{"geomColumn": "geom", "distance": 10}'),
  $(node area transform xf.geo.area '{"geomColumn": "buffer"}'),
  $(node keep transform xf.dropcol '{"columns": ["geom", "buffer"]}'),
  $(node out sink snk.parquet '{"path": "buffer_out.parquet"}')],
 "edges": [$(edge pts mk), $(edge mk buf), $(edge buf area), $(edge area keep), $(edge keep out)]}
JSON
cat > join.json <<JSON
{"nodes": [
  $(node pts source src.parquet '{"path": "points.parquet"}'),
  $(node mk transform xf.geo.create '{"xColumn": "x", "yColumn": "y"}'),
  $(node sq source src.parquet '{"path": "squares.parquet"}'),
  $(node smk transform xf.geo.create '{"source": "wkt", "wktColumn": "wkt", "outputColumn": "sg"}'),
  $(node join transform xf.join.spatial '{"leftGeomColumn": "geom", "rightGeomColumn": "sg"}'),
  $(node keep transform xf.dropcol '{"columns": ["geom", "sg"]}'),
  $(node out sink snk.parquet '{"path": "join_out.parquet"}')],
 "edges": [$(edge pts mk), $(edge sq smk), $(edge mk join), $(edge smk join lookup), $(edge join keep), $(edge keep out)]}
JSON

# side_by_side DOC SQL: runs the pipeline DOC and PostGIS's CREATE TABLE AS SQL in turn RUNS
# times; sets ours_ms and pg_ms to the median times.
side_by_side() {
  local doc=$1 sql=$2 ours=() pg=() start
  for _ in $(seq "$runs"); do
    start=$(now_ms)
    SORBEL_EXTENSION_DOWNLOADS=0 "$runner" --pipeline "$doc" --duckdb "$duckdb" > run.out 2>&1 || { cat run.out >&2; exit 1; }
    ours+=($(( $(now_ms) - start )))
    psql -c "DROP TABLE IF EXISTS bench_out" > /dev/null
    start=$(now_ms)
    psql -c "CREATE TABLE bench_out AS $sql" > /dev/null
    pg+=($(( $(now_ms) - start )))
  done
  ours_ms=$(printf '%s\n' "${ours[@]}" | median)
  pg_ms=$(printf '%s\n' "${pg[@]}" | median)
}

side_by_side buffer.json "SELECT id, ST_Area(ST_Buffer(ST_SetSRID(ST_Point(x, y), 3857), 10)) AS area FROM pts"
buffer_ours=$ours_ms buffer_pg=$pg_ms
side_by_side join.json "SELECT p.id AS pid, s.id AS sid FROM gpts p JOIN gsquares s ON ST_Intersects(p.g, s.g)"
join_ours=$ours_ms join_pg=$pg_ms
join_rows=$("$duckdb" -noheader -c "SELECT count(*) FROM 'join_out.parquet'")
pg_rows=$(psql -t -A -c "SELECT count(*) FROM bench_out")
[ "$join_rows" = "$pg_rows" ] || { echo "bench: the join gave $join_rows rows, PostGIS $pg_rows" >&2; exit 1; }

echo "load: $(uptime)"
awk -v o="$buffer_ours" -v p="$buffer_pg" -v n="$points" \
  'BEGIN { printf "buffer+area of %d points: layer %d ms, PostGIS %d ms, ratio %.2f (target <= 1.5)\n", n, o, p, o / p }'
awk -v o="$join_ours" -v p="$join_pg" -v n="$points" -v m="$polygons" -v r="$join_rows" \
  'BEGIN { printf "spatial join of %d squares x %d points (%d pairs): layer %d ms, PostGIS (GiST) %d ms, ratio %.2f (target <= 2)\n", m, n, r, o, p, o / p }'
