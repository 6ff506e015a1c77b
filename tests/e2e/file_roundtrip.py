#!/usr/bin/python3
"""Differential round trip of the workbook and spatial file writers.

A seeded table with a column of each type the writer takes (a row of NULLs, each type's edge
values, hostile texts, then random values) is written by the real runner through snk.excel or
snk.spatial, read back by the format's own reader (openpyxl for workbooks, ogrinfo for spatial
files), and compared value by value with what DuckDB reads from the source; the rows the run
records as written are compared with the rows read. Prints one line per mismatch (at most 20)
and a summary; exits 1 on any mismatch, 2 when the run or a reader fails.

    file_roundtrip.py --bin BUILD/bin --work DIR --sink excel|GPKG|GeoJSON|FlatGeobuf
                      [--rows N] [--seed S] [--long-text N]
"""
import argparse
import datetime
import json
import os
import random
import struct
import subprocess
import sys
import uuid

EXACT = 2 ** 53

# Texts that trip writers and readers: blanks at the ends, quotes, separators, line ends, tabs,
# backslashes, the words and escapes other formats give a meaning, a workbook's own escape,
# markup, emoji and a control character.
HOSTILE = ["", " ", "  lead", "trail  ", ' "quoted" ', "it's", "a,b;c", "cr\rlf\n", "\r\n", "line\nbreak", "tab\tx",
           "back\\slash\\", "\\.", "\\N", "NULL", "null", "_x0041_", "_x005F_", "<a & b>", "ünïcödé", "😀 emoji 👍",
           "ctl\x01\x1f", "  \t mixed \r\n end  "]


def float32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def columns(sink):
    """(name, DuckDB type, edge values as SQL literals, random value maker) per column."""
    workbook = sink == "excel"
    big = EXACT if workbook else 2 ** 63 - 1
    small = -EXACT if workbook else -(2 ** 63)
    ubig = EXACT if workbook else 2 ** 64 - 1
    huge = EXACT if workbook else 2 ** 127 - 1
    first_day, last_day = (datetime.date(1900, 3, 1), datetime.date(9999, 12, 31)) if workbook else \
        (datetime.date(1, 1, 1), datetime.date(9999, 12, 31))
    # A workbook date-time keeps milliseconds; a spatial file gets the value's text.
    tick = 1000 if workbook else 1

    # The reals that are no finite number, where the format keeps them (the sink refuses them
    # where it does not: a workbook, a GeoPackage's NaN, GeoJSON).
    non_finite = {"FlatGeobuf": ["'NaN'::DOUBLE", "'Infinity'::DOUBLE", "'-Infinity'::DOUBLE"],
                  "GPKG": ["'Infinity'::DOUBLE", "'-Infinity'::DOUBLE"]}.get(sink, [])

    def q(text):
        return "'" + text.replace("'", "''") + "'"

    def rand_double(r):
        return r.choice([r.uniform(-1, 1), r.uniform(-1e6, 1e6) / 7, r.random() * 10 ** r.randint(-300, 300),
                         -r.random() * 10 ** r.randint(-300, 300), float(r.randint(-10 ** 9, 10 ** 9)) / 3])

    def rand_moment(r):
        days = r.randint(first_day.toordinal(), last_day.toordinal())
        micros = r.randrange(0, 86400 * 10 ** 6, tick)
        return datetime.datetime.fromordinal(days) + datetime.timedelta(microseconds=micros)

    def rand_text(r):
        return "".join(r.choice(HOSTILE + ["word", "x", "0", "1.5", "=1+1", "-", "'"]) for _ in range(r.randint(1, 6)))

    def double_literal(x):
        return "'" + repr(x) + "'::DOUBLE"

    return [
        ("c_bool", "BOOLEAN", ["true", "false"], lambda r: r.choice(["true", "false"])),
        ("c_tinyint", "TINYINT", ["-128", "127", "0"], lambda r: str(r.randint(-128, 127))),
        ("c_smallint", "SMALLINT", ["-32768", "32767"], lambda r: str(r.randint(-32768, 32767))),
        ("c_integer", "INTEGER", ["-2147483648", "2147483647"], lambda r: str(r.randint(-2 ** 31, 2 ** 31 - 1))),
        ("c_bigint", "BIGINT", [str(small), str(big), "0"], lambda r: str(r.randint(small, big))),
        ("c_utinyint", "UTINYINT", ["0", "255"], lambda r: str(r.randint(0, 255))),
        ("c_usmallint", "USMALLINT", ["65535"], lambda r: str(r.randint(0, 65535))),
        ("c_uinteger", "UINTEGER", ["4294967295"], lambda r: str(r.randint(0, 2 ** 32 - 1))),
        ("c_ubigint", "UBIGINT", [str(ubig)], lambda r: str(r.randint(0, ubig))),
        ("c_hugeint", "HUGEINT", [str(-huge), str(huge)], lambda r: str(r.randint(-huge, huge))),
        ("c_float", "FLOAT", ["'3.4028235e38'::FLOAT", "'-3.4028235e38'::FLOAT", "'1e-45'::FLOAT", "'0.1'::FLOAT"],
         lambda r: "'" + repr(float32(r.uniform(-1, 1) * 10 ** r.randint(-38, 38))) + "'::FLOAT"),
        ("c_double", "DOUBLE",
         [double_literal(x) for x in (1.7976931348623157e308, -1.7976931348623157e308, 5e-324, 2.2250738585072014e-308,
                                      0.1 + 0.2, -0.0, 1 / 3, 2.0 ** 53)] + non_finite,
         lambda r: double_literal(rand_double(r))),
        ("c_decimal", "DECIMAL(15,3)", ["999999999999.999", "-999999999999.999", "0.001", "0.000"],
         lambda r: "%d.%03d" % (r.randint(-10 ** 12 + 1, 10 ** 12 - 1), r.randint(0, 999))),
        ("c_date", "DATE", [q(first_day.isoformat()), q(last_day.isoformat())],
         lambda r: q(datetime.date.fromordinal(r.randint(first_day.toordinal(), last_day.toordinal())).isoformat())),
        ("c_time", "TIME", ["'00:00:00'", "'23:59:59.999'" if workbook else "'23:59:59.999999'"],
         lambda r: q((datetime.datetime(2000, 1, 1) + datetime.timedelta(
             microseconds=r.randrange(0, 86400 * 10 ** 6, tick))).time().isoformat())),
        ("c_timestamp", "TIMESTAMP",
         [q(first_day.isoformat() + " 00:00:00"), q(last_day.isoformat() + (" 23:59:59.999" if workbook else " 23:59:59.999999"))],
         lambda r: q(rand_moment(r).isoformat(sep=" "))),
        ("c_varchar", "VARCHAR", [q(t) for t in HOSTILE], lambda r: q(rand_text(r))),
        ("c_uuid", "UUID", ["'00000000-0000-0000-0000-000000000000'", "'ffffffff-ffff-ffff-ffff-ffffffffffff'"],
         lambda r: q(str(uuid.UUID(int=r.getrandbits(128))))),
    ] + ([] if sink == "GeoJSON" else [
        # GDAL's GeoJSON writers take a text shaped like a JSON array for one, and the sink
        # refuses such texts there: a list column is written to the other formats.
        ("c_list", "INTEGER[]", ["[]", "[NULL, -1, 2147483647]"],
         lambda r: "[" + ", ".join(str(r.randint(-9, 9)) for _ in range(r.randint(0, 4))) + "]")])


def build_rows(sink, rows, seed, long_text):
    """The table's rows as SQL literals: NULLs, then the edge values (one column's list after
    another, the other columns NULL, so every edge lands once), then seeded random rows."""
    r = random.Random(seed)
    cols = columns(sink)
    out = [["NULL"] * len(cols)]
    for i, (_, _, edges, _) in enumerate(cols):
        for e in edges:
            row = ["NULL"] * len(cols)
            row[i] = e
            out.append(row)
    text_at = [name for name, *_ in cols].index("c_varchar")
    row = ["NULL"] * len(cols)
    row[text_at] = "repeat('long text ✓ ', %d)" % (long_text // 12) if sink != "excel" else \
        "repeat('x', %d)" % long_text
    out.append(row)
    while len(out) < rows:
        out.append(["NULL" if r.random() < 0.1 else make(r) for _, _, _, make in cols])
    return cols, out


def run(args, **kw):
    return subprocess.run(args, capture_output=True, **kw)


def fail(message):
    print(message)
    sys.exit(2)


def make_source(duckdb, work, cols, rows, spatial, geometry_at_0):
    def geometry(i):
        if not spatial:
            return ""
        # Points with a Z: a format holds the coordinates' dimensions, or the sink refuses.
        return ", 'POINT Z (%d 0.5 %d)'::GEOMETRY" % (i, -i) if i > 0 or geometry_at_0 else ", NULL::GEOMETRY"
    values = ",\n".join(
        "(%d, %s%s)" % (i, ", ".join("CAST(%s AS %s)" % (v, t) for v, (_, t, _, _) in zip(row, cols)), geometry(i))
        for i, row in enumerate(rows))
    names = "id, " + ", ".join(n for n, *_ in cols) + (", geom" if spatial else "")
    sql = "CREATE TABLE rows AS SELECT * FROM (VALUES %s) v(%s) ORDER BY id;\n" % (values, names)
    with open(os.path.join(work, "gen.sql"), "w", encoding="utf-8") as f:
        f.write(sql)
    with open(os.path.join(work, "gen.sql"), "rb") as f:
        done = run([duckdb, "in.duckdb"], stdin=f, cwd=work)
    if done.returncode != 0:
        fail("generating the source failed: " + done.stderr.decode(errors="replace"))
    # What DuckDB reads from the source: typed (JSON) and as text, by id.
    typed = run([duckdb, "-json", "in.duckdb", "-c", "SELECT * EXCLUDE (geom) FROM rows ORDER BY id" if spatial else
                 "SELECT * FROM rows ORDER BY id"], cwd=work)
    texts = run([duckdb, "-json", "in.duckdb", "-c", "SELECT id, " +
                 ", ".join("CAST(%s AS VARCHAR) AS %s" % (n, n) for n, *_ in cols) + " FROM rows ORDER BY id"], cwd=work)
    if typed.returncode != 0 or texts.returncode != 0:
        fail("reading the source failed: " + (typed.stderr + texts.stderr).decode(errors="replace"))
    return json.loads(typed.stdout), json.loads(texts.stdout)


def run_pipeline(runner, work, sink, file):
    if sink == "excel":
        component, props = "snk.excel", {"path": file}
    else:
        component, props = "snk.spatial", {"path": file, "driver": sink}
    doc = {"nodes": [
        {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
         "data": {"label": "src", "componentId": "src.duckdb",
                  "properties": {"database": "in.duckdb", "tableName": "rows"}}},
        # The rows pass a step before the sink, as in most pipelines: the run counts what the
        # sink writes (rows read from a database straight into a sink are not counted again).
        {"id": "keep", "type": "transform", "position": {"x": 1, "y": 0},
         "data": {"label": "keep", "componentId": "code.sql", "properties": {"sql": "SELECT * FROM input"}}},
        {"id": "out", "type": "sink", "position": {"x": 2, "y": 0},
         "data": {"label": "out", "componentId": component, "properties": props}}],
        "edges": [{"id": "e1", "source": "src", "target": "keep", "sourceHandle": "main", "targetHandle": "main"},
                  {"id": "e2", "source": "keep", "target": "out", "sourceHandle": "main", "targetHandle": "main"}]}
    with open(os.path.join(work, "p.json"), "w", encoding="utf-8") as f:
        json.dump(doc, f)
    env = dict(os.environ, SORBEL_EXTENSION_DOWNLOADS="0")
    env.pop("SORBEL_WORKSPACE", None)
    done = run([runner, "p.json"], cwd=work, env=env)
    out = done.stdout.decode(errors="replace")
    if done.returncode != 0:
        fail("the run failed:\n" + out + done.stderr.decode(errors="replace"))
    run_id = next(line.split(":", 1)[1].strip() for line in out.splitlines() if line.startswith("run id"))
    with open(os.path.join(work, "runs", "receipts", run_id + ".json"), encoding="utf-8") as f:
        return json.load(f)["nodes"]["out"].get("rows")


# ----- workbooks, read by openpyxl -----

def excel_rows(work, file):
    import openpyxl
    from openpyxl.utils.escape import unescape
    sheet = openpyxl.load_workbook(os.path.join(work, file)).active
    rows = list(sheet.iter_rows(values_only=True))
    header, body = rows[0], rows[1:]
    # openpyxl leaves the workbook's "_xHHHH_" escapes in cell text; the format (and Excel)
    # resolves them, so they are resolved here.
    return list(header), [[unescape(v) if isinstance(v, str) else v for v in row] for row in body]


def excel_same(sql_type, want, got):
    if want is None:
        return got is None
    if sql_type == "BOOLEAN":
        return got is want
    if sql_type in ("TINYINT", "SMALLINT", "INTEGER", "BIGINT", "UTINYINT", "USMALLINT", "UINTEGER", "UBIGINT",
                    "HUGEINT"):
        return isinstance(got, int) and not isinstance(got, bool) and got == want
    if sql_type == "FLOAT":
        return isinstance(got, (int, float)) and float32(got) == float32(want)
    if sql_type in ("DOUBLE", "DECIMAL(15,3)"):
        return isinstance(got, (int, float)) and not isinstance(got, bool) and float(got) == float(want)
    if sql_type == "DATE":
        return isinstance(got, datetime.datetime) and got.date().isoformat() == want and got.time() == datetime.time()
    if sql_type == "TIME":
        return isinstance(got, datetime.time) and got == datetime.time.fromisoformat(want)
    if sql_type == "TIMESTAMP":
        return isinstance(got, datetime.datetime) and got == datetime.datetime.fromisoformat(want)
    if sql_type == "INTEGER[]":
        return isinstance(got, str) and json.loads(got) == want
    return got == want


# ----- spatial files, read by ogrinfo -----

def ogr_features(work, file, names):
    """Per feature, field name -> the value text ogrinfo prints (absent: not printed), and the
    feature count ogrinfo reports. A value runs to the next field's line: ogrinfo prints texts
    as they are, line breaks included."""
    # GeoJSON's reader takes date-shaped texts for dates unless told; the file holds texts.
    extra = ["-oo", "DATE_AS_STRING=YES"] if file.endswith(".geojson") else []
    done = run(["/usr/bin/ogrinfo", "-al"] + extra + [file], cwd=work)
    if done.returncode != 0:
        fail("ogrinfo failed: " + done.stderr.decode(errors="replace"))
    out = done.stdout.decode("utf-8", errors="replace")
    count = next(int(line.split(":")[1]) for line in out.splitlines() if line.startswith("Feature Count:"))
    features = []
    for block in out.split("\nOGRFeature(")[1:]:
        block = block[block.index("\n"):]
        starts = []
        for name in names:
            at = block.find("\n  %s (" % name)
            if at >= 0:
                starts.append((at, name))
        starts.sort()
        geometry_at = block.rfind("\n  POINT Z (")
        values = {}
        for k, (at, name) in enumerate(starts):
            value_at = block.index(") = ", at) + 4
            if k + 1 < len(starts):
                values[name] = block[value_at:starts[k + 1][0]]
            elif geometry_at > at:
                values[name] = block[value_at:geometry_at]
            else:
                # The feature's last line, with the blank line after it.
                values[name] = block[value_at:].rstrip("\n")
        if geometry_at >= 0:
            values["geom"] = block[geometry_at + 3:].split("\n")[0]
        features.append(values)
    return count, features


def spatial_expected(sql_type, typed, text):
    """What ogrinfo prints for a value the sink wrote: numbers of the field types GDAL makes as
    it prints them (reals to 15 significant digits, booleans as 1 and 0), every other value as
    the text DuckDB gives it."""
    if typed is None:
        return None
    if sql_type == "BOOLEAN":
        return "1" if typed else "0"
    if sql_type in ("FLOAT", "DOUBLE"):
        value = float32(typed) if sql_type == "FLOAT" else float(typed)
        return "%.15g" % value
    return text


def spatial_same(sql_type, expect, value):
    if sql_type in ("FLOAT", "DOUBLE") and expect is not None and value is not None:
        # Reals as numbers: -0 and 0 are the same number (a GeoPackage stores an integral real
        # as an integer, sign and all lost for zero).
        try:
            return expect.lower() == value.lower() if expect.lower() == "nan" else float(expect) == float(value)
        except ValueError:
            return False
    return expect == value


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bin", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--sink", required=True)
    p.add_argument("--rows", type=int, default=200)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--long-text", type=int, default=32767)
    a = p.parse_args()
    a.bin = os.path.abspath(a.bin)
    spatial = a.sink != "excel"
    cols, rows = build_rows(a.sink, max(a.rows, 1), a.seed, a.long_text)
    # A FlatGeobuf feature cannot be without a geometry (the sink refuses one): its NULL row
    # keeps a point.
    geometry_at_0 = a.sink == "FlatGeobuf"
    typed, texts = make_source(os.path.join(a.bin, "duckdb"), a.work, cols, rows, spatial, geometry_at_0)
    file = {"excel": "out.xlsx", "GPKG": "out.gpkg", "GeoJSON": "out.geojson", "FlatGeobuf": "out.fgb"}[a.sink]
    written = run_pipeline(os.path.join(a.bin, "sorbel-runner"), a.work, a.sink, file)
    names = [n for n, *_ in cols]
    mismatches = []
    compared = 0

    def note(row_id, column, want, got):
        mismatches.append("row %s column %s: wrote %r, read %r" % (row_id, column, want, got))

    if not spatial:
        header, got_rows = excel_rows(a.work, file)
        if header != ["id"] + names:
            fail("the header row reads %r" % (header,))
        read = len(got_rows)
        for want, got in zip(typed, got_rows):
            for k, (name, sql_type, _, _) in enumerate(cols):
                compared += 1
                if not excel_same(sql_type, want[name], got[k + 1] if k + 1 < len(got) else None):
                    note(want["id"], name, want[name], got[k + 1] if k + 1 < len(got) else None)
    else:
        count, features = ogr_features(a.work, file, ["id"] + names)
        read = count
        if len(features) != count:
            fail("ogrinfo reports %d features and prints %d" % (count, len(features)))
        by_id = {f.get("id"): f for f in features}
        for want, text in zip(typed, texts):
            got = by_id.get(str(want["id"]))
            if got is None:
                note(want["id"], "id", want["id"], None)
                continue
            for name, sql_type, _, _ in cols:
                compared += 1
                expect = spatial_expected(sql_type, want[name], text[name])
                value = got.get(name)
                if value == "(null)":
                    value = None
                if not spatial_same(sql_type, expect, value):
                    note(want["id"], name, expect, value)
            compared += 1
            # ogrinfo prints coordinates in a form of its own ("1.0" for 1): compared as numbers.
            expect_geom = [float(want["id"]), 0.5, -float(want["id"])] if want["id"] > 0 or geometry_at_0 else None
            geom = got.get("geom")
            read_geom = [float(x) for x in geom[geom.index("(") + 1:geom.rindex(")")].split()] if geom else None
            if read_geom != expect_geom:
                note(want["id"], "geom", expect_geom, geom)
    if written != len(rows) or read != len(rows):
        mismatches.append("rows: the source holds %d, the run recorded %s written, the reader read %d" %
                          (len(rows), written, read))
    for m in mismatches[:20]:
        print(m)
    print("%s: %d rows, %d values compared, %d mismatches" % (a.sink, len(rows), compared, len(mismatches)))
    sys.exit(1 if mismatches else 0)


if __name__ == "__main__":
    main()
