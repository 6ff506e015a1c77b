#!/usr/bin/env bash
# The long run of the workbook and spatial writers' round trip (tests/e2e/file_roundtrip.py,
# whose short seeded run is part of the tests): for each of SEEDS seeds (default 5) a table of
# ROWS rows (default 100,000) with a column per type, NULLs, each type's edge values, hostile
# texts and random values is written by the real runner through snk.excel and snk.spatial
# (GPKG, GeoJSON, FlatGeobuf), read back by openpyxl and ogrinfo and compared value by value,
# the run's recorded write count with them. The spatial files carry a text of LONG_TEXT bytes
# (default 10 MB); a workbook cell holds 32,767 characters, its long text that many. Not a
# timing: it fails on the first mismatch and prints it.
#
#   bash bench/file_roundtrip.sh      (BUILD=<build folder>, default build)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin="$root/${BUILD:-build}/bin"
rows=${ROWS:-100000}
seeds=${SEEDS:-5}
long_text=${LONG_TEXT:-10485760}
[ -x "$bin/sorbel-runner" ] && [ -x "$bin/duckdb" ] || { echo "bench: $bin/sorbel-runner or $bin/duckdb not found; build them first" >&2; exit 2; }
/usr/bin/python3 -c "import openpyxl" 2>/dev/null || { echo "bench: python3-openpyxl is not installed" >&2; exit 2; }
[ -x /usr/bin/ogrinfo ] || { echo "bench: ogrinfo (gdal-bin) is not installed" >&2; exit 2; }

work=$(mktemp -d -t sorbel-bench-roundtrip-XXXXXX)
trap 'rm -rf "$work"' EXIT

for seed in $(seq "$seeds"); do
  for sink in excel GPKG GeoJSON FlatGeobuf; do
    text=$long_text
    [ "$sink" = excel ] && text=32767
    rm -rf "$work/run" && mkdir -p "$work/run"
    /usr/bin/python3 "$root/tests/e2e/file_roundtrip.py" --bin "$bin" --work "$work/run" --sink "$sink" \
      --rows "$rows" --seed "$seed" --long-text "$text"
  done
done
