#!/usr/bin/env bash
# Benchmark: `sorbel-runner import` of JOBS generated job files of 40 components each (a
# delimited input, a mapper with a lookup, a joblet call, outputs, loggers, sorts and a component
# without an equivalent), against the floor of reading and parsing the same files with pugixml
# alone (build/bench/import_parse_bench). Prints jobs per second and the ratio of the two wall
# times. Target: the whole import within 5 times the parse alone.
# A measurement, not a test: it never fails on a missed target.
#
#   bash bench/import_jobs.sh [JOBS]     (default 500; BUILD=<build folder>, default build)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=${1:-500}
build="$root/${BUILD:-build}"
runner="$build/bin/sorbel-runner"
floor="$build/bench/import_parse_bench"
for p in "$runner" "$floor"; do
  [ -x "$p" ] || { echo "bench: $p not found; build sorbel-runner and import_parse_bench first" >&2; exit 2; }
done

work=$(mktemp -d -t sorbel-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

echo "bench: generating $jobs job files in $work"
/usr/bin/python3 - "$jobs" <<'PY'
import os, sys
n = int(sys.argv[1])
os.makedirs("jobs/joblets", exist_ok=True)

def esc(s):
    return s.replace("&", "&amp;").replace('"', "&quot;").replace("<", "&lt;")

def node(component, unique, x, params, inner=""):
    out = [f'  <node componentName="{component}" componentVersion="0.102" offsetLabelX="0" offsetLabelY="0" posX="{x}" posY="160">',
           f'    <elementParameter field="TEXT" name="UNIQUE_NAME" value="{unique}" show="false"/>']
    for name, value in params:
        out.append(f'    <elementParameter field="TEXT" name="{name}" value="{esc(value)}"/>')
    for k in range(18):  # the designer writes many settings the import does not read
        out.append(f'    <elementParameter field="CHECK" name="SETTING_{k}" value="false" show="false"/>')
    out.append('    <metadata connector="FLOW" label="row" name="' + unique + '">')
    for c in ("id", "customer", "amount", "born"):
        t = "id_Date" if c == "born" else ("id_Integer" if c == "id" else "id_String")
        out.append(f'      <column comment="" key="false" length="10" name="{c}" nullable="true" pattern="" precision="0" type="{t}"/>')
    out.append('    </metadata>')
    out.append(inner)
    out.append('  </node>')
    return "\n".join(out)

mapper = """    <nodeData xsi:type="MapperData" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
      <inputTables name="row1"><mapperTableEntries name="id" type="id_Integer"/><mapperTableEntries name="customer" type="id_String"/></inputTables>
      <inputTables name="row2" innerJoin="true"><mapperTableEntries name="id" type="id_Integer" expression="row1.id"/><mapperTableEntries name="region" type="id_String"/></inputTables>
      <varTables name="Var"><mapperTableEntries name="who" type="id_String" expression="row1.customer.toUpperCase()"/></varTables>
      <outputTables name="out1" activateExpressionFilter="true" expressionFilter="row1.id != null">
        <mapperTableEntries name="id" expression="row1.id" type="id_Integer"/>
        <mapperTableEntries name="who" expression="Var.who" type="id_String"/>
        <mapperTableEntries name="region" expression="row2.region" type="id_String"/>
        <mapperTableEntries name="tag" expression="&quot;job-&quot; + jobName" type="id_String"/>
      </outputTables>
    </nodeData>"""

def job(i, root="ProcessType", components=40):
    parts = ['<?xml version="1.0" encoding="UTF-8"?>',
             f'<talendfile:{root} xmlns:talendfile="platform:/resource/org.talend.model/model/TalendFile.xsd" defaultContext="Default">',
             '  <context confirmationNeeded="false" name="Default">',
             '    <contextParameter name="inDir" type="id_String" value="/data/in"/>',
             '  </context>']
    names, links = [], []
    for k in range(components):
        if k == 0:
            c, p, inner = "tFileInputDelimited", [("FILENAME", 'context.inDir + "/orders.csv"'), ("FIELDSEPARATOR", '";"'), ("HEADER", "1")], ""
        elif k == 1:
            c, p, inner = "tFileInputDelimited", [("FILENAME", '"regions.csv"'), ("FIELDSEPARATOR", '";"')], ""
        elif k == 2:
            c, p, inner = "tMap", [], mapper
        elif k == 3:
            c, p, inner = "Enrich", [], ""  # the joblet
        elif k % 9 == 0:
            c, p, inner = "tFooBar", [("THING", '"x"')], ""
        else:
            c = ("tLogRow", "tSortRow", "tFileOutputDelimited", "tUniqRow")[k % 4]
            p = [("FILENAME", f'"out_{i}_{k}.csv"')] if c == "tFileOutputDelimited" else []
            inner = ""
        unique = f"{c}_{k + 1}"
        names.append(unique)
        parts.append(node(c, unique, 40 * k, p, inner))
    links.append((names[0], names[2], "row1"))
    links.append((names[1], names[2], "row2"))
    links.append((names[2], names[3], "out1"))
    for k in range(3, components - 1):
        links.append((names[k], names[k + 1], f"row{k}"))
    for s, t, label in links:
        parts.append(f'  <connection connectorName="FLOW" label="{label}" lineStyle="0" metaname="{s}" offsetLabelX="0" offsetLabelY="0" source="{s}" target="{t}">')
        parts.append('    <elementParameter field="CHECK" name="MONITOR_CONNECTION" value="false"/>')
        parts.append('  </connection>')
    parts.append(f'  <subjob><elementParameter field="TEXT" name="UNIQUE_NAME" value="{names[0]}"/></subjob>')
    parts.append(f'</talendfile:{root}>')
    return "\n".join(parts) + "\n"

joblet = ['<?xml version="1.0" encoding="UTF-8"?>', '<talendfile:JobletProcess xmlns:talendfile="x">',
          node("INPUT", "INPUT_1", 0, []), node("tSortRow", "tSortRow_1", 40, []), node("tLogRow", "tLogRow_1", 80, []),
          node("OUTPUT", "OUTPUT_1", 120, [])]
for s, t in (("INPUT_1", "tSortRow_1"), ("tSortRow_1", "tLogRow_1"), ("tLogRow_1", "OUTPUT_1")):
    joblet.append(f'  <connection connectorName="FLOW" source="{s}" target="{t}"/>')
joblet.append('</talendfile:JobletProcess>')
with open("jobs/joblets/Enrich_0.1.item", "w") as f:
    f.write("\n".join(joblet) + "\n")
for i in range(n - 1):
    with open(f"jobs/Job_{i:04d}_0.1.item", "w") as f:
        f.write(job(i))
PY
echo "bench: $(du -sh jobs | cut -f1) of job files"

# One warm-up pass each, so that both read the files from the page cache.
"$floor" jobs 1 >/dev/null 2>&1
best_import=""
for pass in 1 2 3; do
  rm -rf imported
  t0=$(now_ms)
  "$runner" import jobs --out imported --json >import.json 2>import.err || { cat import.err >&2; exit 1; }
  t1=$(now_ms)
  ms=$((t1 - t0))
  if [ -z "$best_import" ] || [ "$ms" -lt "$best_import" ]; then best_import=$ms; fi
done
summary=$(/usr/bin/python3 -c 'import json,sys; s=json.load(open("import.json"))["summary"]; print(s["total"], s["failed"])')
read -r total failed <<<"$summary"
[ "$total" = "$((jobs - 1))" ] && [ "$failed" = "0" ] || { echo "bench: import reported $total jobs, $failed failed" >&2; exit 1; }
parse_ms=$("$floor" jobs 3 2>/dev/null)

/usr/bin/python3 - "$jobs" "$best_import" "$parse_ms" <<'PY'
import sys
jobs, import_ms, parse_ms = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
print(f"import:        {import_ms:.0f} ms for {jobs} files ({jobs / (import_ms / 1000):.0f} jobs/s), whole program run")
print(f"pugixml alone: {parse_ms:.0f} ms (read and parse)")
ratio = import_ms / parse_ms if parse_ms > 0 else float("inf")
print(f"ratio: {ratio:.2f} (target: at most 5) {'ok' if ratio <= 5 else 'MISSED'}")
PY
