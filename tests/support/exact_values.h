#pragma once
// One row of every type a row may carry, for the tests that send rows across a boundary and read
// them back with the peer's own client, and the check of what came back against DuckDB's own
// to_json of the same row: numbers by decimal value (python3's json reader with
// parse_float=Decimal, so that no double of ours or of the checker's rounds them), everything else
// as it is.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/process/child_process.h"

namespace sorbel::testing_support {

// The row, as a SELECT with one column per case (the column names say what each holds).
inline constexpr std::string_view kExactValuesSelect =
    "SELECT 12345678901234567.89::DECIMAL(38,2) AS dec2, 1234567890123456.7890123456::DECIMAL(38,10) AS dec10, "
    "170141183460469231731687303715884105727::HUGEINT AS huge_max, "
    "(-170141183460469231731687303715884105727)::HUGEINT - 1 AS huge_min, "
    "340282366920938463463374607431768211455::UHUGEINT AS uhuge_max, 18446744073709551615::UBIGINT AS ubig_max, "
    "9007199254740993::BIGINT AS big_53, 0.30000000000000004::DOUBLE AS dbl17, "
    "INTERVAL '1000000 hours' AS iv_hours, INTERVAL '1 day 2 hours 3.000004 seconds' AS iv_micros, "
    "TIMESTAMP '2024-02-29 12:34:56.123456' AS ts_us, '2024-02-29 12:34:56.123456789'::TIMESTAMP_NS AS ts_ns, "
    "DATE '2024-02-29' AS d, TIME '23:59:59.999999' AS t, '\\x00\\xFFab'::BLOB AS bl, "
    "'a' || chr(0) || chr(1) || chr(31) || chr(127) || 'é€😀' AS txt, "
    "MAP {'k1': 12345678901234567.89::DECIMAL(38,2), 'k2': 1.5} AS m, "
    "{'h': 170141183460469231731687303715884105727::HUGEINT, 's': 'x'} AS st, "
    "[9007199254740993, 18446744073709551615]::UBIGINT[] AS l, "
    "'{\"n\": 12345678901234567.89, \"i\": 123456789012345678901234567890}'::JSON AS js";

// The reference text for the row of `select`: DuckDB's to_json of it, as SQL to run.
inline std::string duckdb_to_json_sql(std::string_view select) {
  return "SELECT to_json(src)::VARCHAR AS j FROM (" + std::string(select) + ") src";
}

// Empty when the JSON object `got` holds every member of the JSON object `reference` with the
// same value (numbers compared by decimal value), else the differences, one per member
// ("dec2: Decimal('12345678901234568') != Decimal('12345678901234567.89')"). A JSON column
// (`json_columns`, "name=document") must arrive as a JSON text that reads as the document, numbers
// by decimal value too: DuckDB's to_json reads the column into an object and rounds its numbers
// itself, so it is no reference there.
inline constexpr std::string_view kExactValuesJsonColumn =
    R"(js={"n": 12345678901234567.89, "i": 123456789012345678901234567890})";
inline std::string differences_from_duckdb_json(std::string_view got, std::string_view reference,
                                                const std::vector<std::string>& json_columns = {
                                                    std::string(kExactValuesJsonColumn)}) {
  static constexpr std::string_view kScript = R"PY(
import json, sys
from decimal import Decimal
got_text, reference_text = sys.stdin.read().split("\n", 1)
read = lambda text: json.loads(text, parse_float=Decimal)
try:
    got = read(got_text)
except ValueError as e:
    print("not JSON: %s: %r" % (e, got_text[:200]))
    sys.exit(0)
reference = read(reference_text)
json_columns = dict(arg.split("=", 1) for arg in sys.argv[1:])
out = []
for key, want in reference.items():
    if key not in got:
        out.append("%s: missing" % key)
        continue
    have = got[key]
    if key in json_columns:
        if not isinstance(have, str) or read(have) != read(json_columns[key]):
            out.append("%s: %r is not the JSON text %r" % (key, have, json_columns[key]))
        continue
    if have != want or (isinstance(want, str) != isinstance(have, str)):
        out.append("%s: %r != %r" % (key, have, want))
print("; ".join(out))
)PY";
  ChildSpec spec;
  spec.program = "python3";
  spec.args = {"-c", std::string(kScript)};
  spec.args.insert(spec.args.end(), json_columns.begin(), json_columns.end());
  const std::string input = std::string(got) + "\n" + std::string(reference);
  spec.input = ChildInput::Text;
  spec.input_text = input;
  spec.out = ChildOutput::Capture;
  spec.err = ChildOutput::Capture;
  ChildWatch watch;
  watch.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto result = run_child(spec, watch);
  if (!result || !result->succeeded()) return "<python3 failed: " + (result ? result->err : std::string()) + ">";
  std::string out = result->out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace sorbel::testing_support
