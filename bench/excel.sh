#!/usr/bin/env bash
# Benchmark: src.excel reading a ROWS-row sheet (default 100,000 rows of six columns: numbers,
# texts, a date, a boolean; written once by openpyxl), run by the real sorbel-runner into a
# Parquet file, against Python's openpyxl reading the same sheet in read-only mode. Each is the
# median of RUNS runs (default 7), the two sides taken in turn; prints both times, their ratio and
# the machine's load. The
# target: src.excel within 2 times openpyxl, or faster. Run it on a Release tree.
#
#   bash bench/excel.sh      (BUILD=<build folder>, default build)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin="$root/${BUILD:-build}/bin"
runner="$bin/sorbel-runner"
duckdb="$bin/duckdb"
rows=${ROWS:-100000}
runs=${RUNS:-7}
[ -x "$runner" ] && [ -x "$duckdb" ] || { echo "bench: $runner or $duckdb not found; build them first" >&2; exit 2; }
/usr/bin/python3 -c "import openpyxl" 2>/dev/null || { echo "bench: python3-openpyxl is not installed" >&2; exit 2; }

work=$(mktemp -d -t sorbel-bench-excel-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }

/usr/bin/python3 - "$rows" <<'PY'
import datetime, sys, openpyxl
rows = int(sys.argv[1])
wb = openpyxl.Workbook(write_only=True)
ws = wb.create_sheet("Data")
ws.append(["id", "name", "amount", "ratio", "day", "flag"])
base = datetime.date(2024, 1, 1)
for i in range(rows):
    ws.append([i, "customer_%d" % (i % 1000), i * 2, i / 3.0, base + datetime.timedelta(days=i % 365), i % 2 == 0])
wb.save("sheet.xlsx")
PY
cat > read.py <<'PY'
import openpyxl
wb = openpyxl.load_workbook("sheet.xlsx", read_only=True)
n = sum(1 for _ in wb["Data"].iter_rows(min_row=2, values_only=True))
print(n)
PY
cat > p.json <<JSON
{"nodes": [
  {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
   "data": {"label": "Sheet", "componentId": "src.excel", "properties": {"path": "sheet.xlsx"}}},
  {"id": "out", "type": "sink", "position": {"x": 1, "y": 0},
   "data": {"label": "Out", "componentId": "snk.parquet", "properties": {"path": "out.parquet"}}}
], "edges": [{"id": "e1", "source": "src", "target": "out"}]}
JSON

ours=() peer=()
for _ in $(seq "$runs"); do
  rm -f out.parquet
  start=$(now_ms)
  env -u SORBEL_WORKSPACE "$runner" --pipeline p.json --duckdb "$duckdb" > run.out 2>&1 || { cat run.out >&2; exit 1; }
  ours+=($(( $(now_ms) - start )))
  grep -q "out .*ok ($rows rows)" run.out || { echo "bench: the run did not write $rows rows" >&2; cat run.out >&2; exit 1; }
  start=$(now_ms)
  n=$(/usr/bin/python3 read.py)
  peer+=($(( $(now_ms) - start )))
  [ "$n" = "$rows" ] || { echo "bench: openpyxl read $n rows" >&2; exit 1; }
done

o=$(printf '%s\n' "${ours[@]}" | median)
p=$(printf '%s\n' "${peer[@]}" | median)
echo "load: $(uptime)"
awk -v o="$o" -v p="$p" -v r="$rows" 'BEGIN {
  printf "src.excel (runner, %d rows to Parquet): %d ms\n", r, o;
  printf "openpyxl read-only iter_rows:          %d ms\n", p;
  printf "ratio ours/openpyxl: %.2f (target <= 2.00)\n", o / p }'
