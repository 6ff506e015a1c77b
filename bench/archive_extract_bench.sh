#!/usr/bin/env bash
# Benchmark: extracting a tar.gz through sorbel-runner (src.csv naming the archive ->
# xf.archive.extract -> snk.csv of the member rows) against `tar -xzf` of the same archive.
# The archive holds SIZE_MB MiB (default 1024) of incompressible and compressible files of a few
# MiB each. Prints both wall times and their ratio; the target is a ratio of 1.5 or less.
# A measurement, not a test: it never fails on a missed target.
#
#   bash bench/archive_extract_bench.sh      (SIZE_MB=<MiB>, BUILD=<build folder>, default build)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin="$root/${BUILD:-build}/bin"
runner="$bin/sorbel-runner"
[ -x "$runner" ] || { echo "bench: $runner not found; run 'make build' first" >&2; exit 2; }
size_mb=${SIZE_MB:-1024}

work=$(mktemp -d -t sorbel-archive-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"

# Half random bytes (gzip cannot shrink them), half repeated text (it shrinks them well).
mkdir -p src/data
files=$(( size_mb / 4 ))
[ "$files" -ge 1 ] || files=1
for i in $(seq 1 "$files"); do
  if (( i % 2 )); then
    head -c $((4 << 20)) /dev/urandom > "src/data/part-$i.bin"
  else
    yes "id,name,amount,$i" | head -c $((4 << 20)) > "src/data/part-$i.csv"
  fi
done
tar -czf archive.tar.gz -C src data
rm -rf src
echo "archive: $(du -m archive.tar.gz | cut -f1) MiB compressed, $((files * 4)) MiB in $files files"

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

sync
mkdir tar-out
t0=$(now_ms)
tar -xzf archive.tar.gz -C tar-out
t1=$(now_ms)
tar_ms=$((t1 - t0))
rm -rf tar-out

printf 'uri\narchive.tar.gz\n' > archives.csv
cat > unpack.json <<'JSON'
{"nodes": [
 {"id": "src", "type": "source", "position": {"x": 0, "y": 0}, "data": {"label": "Archives", "componentId": "src.csv", "properties": {"path": "archives.csv"}}},
 {"id": "unpack", "type": "transform", "position": {"x": 1, "y": 0}, "data": {"label": "Unpack", "componentId": "xf.archive.extract", "properties": {"destination": "runner-out"}}},
 {"id": "out", "type": "sink", "position": {"x": 2, "y": 0}, "data": {"label": "Members", "componentId": "snk.csv", "properties": {"path": "members.csv"}}}],
 "edges": [{"id": "e1", "source": "src", "target": "unpack"}, {"id": "e2", "source": "unpack", "target": "out"}]}
JSON
sync
t0=$(now_ms)
SORBEL_WORKSPACE= "$runner" --pipeline unpack.json > runner.log 2>&1 || { cat runner.log; exit 1; }
t1=$(now_ms)
runner_ms=$((t1 - t0))
members=$(( $(wc -l < members.csv) - 1 ))

echo "tar -xzf:      ${tar_ms} ms"
echo "sorbel-runner: ${runner_ms} ms (${members} members, SHA-256 of each, member rows landed)"
awk -v a="$runner_ms" -v b="$tar_ms" 'BEGIN { printf "ratio:         %.2f (target <= 1.50)\n", a / (b > 0 ? b : 1) }'
