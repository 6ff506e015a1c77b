// The issue's values through the JSON file sinks of the real runner, read back by python3's own
// json reader with every number as its decimal text: every digit of a number (in a JSON column
// too), every byte of a text, and a non-finite number refused naming the node, the column and the
// row.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_support.h"
#include "tests/support/source_sink_pipeline.h"

namespace sorbel::e2e {
namespace {

// One row of every kind of value a JSON file can hold, made by a code step from a one-row file.
// The JSON columns hold numbers past a double, and a line break between their tokens.
constexpr std::string_view kJsonFileValues =
    "SELECT '170141183460469231731687303715884105727'::HUGEINT AS h_max, "
    "'-170141183460469231731687303715884105727'::HUGEINT AS h_min, "
    "'340282366920938463463374607431768211455'::UHUGEINT AS uh, 18446744073709551615::UBIGINT AS ub, "
    "9007199254740993::BIGINT AS big, 12345678901234567.89::DECIMAL(38,2) AS d2, "
    "'1234567890123456789012345678.0123456789'::DECIMAL(38,10) AS d10, 0.30000000000000004::DOUBLE AS d17, "
    "1e300::DOUBLE AS e300, INTERVAL '1000000 hours' AS ih, INTERVAL '1 day 2 seconds 3 microseconds' AS ius, "
    "TIMESTAMP '2024-01-02 03:04:05.123456' AS ts, '2024-01-02 03:04:05.123456789'::TIMESTAMP_NS AS tsns, "
    "DATE '2024-02-29' AS day, TIME '23:59:59.999999' AS tm, '\\x00\\xFF'::BLOB AS bytes, "
    "MAP {'k': 12345678901234567.89::DECIMAL(38,2)} AS m, "
    "{'a': 1, 'h': '170141183460469231731687303715884105727'::HUGEINT} AS st, [1.5, NULL, 3] AS l, "
    "'{\"n\": 12345678901234567.89, \"i\": 18446744073709551616, \"e\": 1e400, \"s\": \"a\\\"b\"}'::JSON AS js, "
    "('[1.5,' || chr(10) || chr(13) || '123456789012345678901234567890]')::JSON AS jl, NULL::JSON AS jn, "
    "'a' || chr(0) || chr(1) || chr(31) || chr(127) || 'é€😀' AS txt, true AS flag, NULL::INTEGER AS none";

// The row as python3's json module reads it: "i:" and "d:" before an integer's and a decimal's
// text (parse_float=Decimal), member order kept.
constexpr std::string_view kJsonFileRow =
    R"({"h_max":"i:170141183460469231731687303715884105727","h_min":"i:-170141183460469231731687303715884105727",)"
    R"("uh":"i:340282366920938463463374607431768211455","ub":"i:18446744073709551615","big":"i:9007199254740993",)"
    R"("d2":"d:12345678901234567.89","d10":"d:1234567890123456789012345678.0123456789",)"
    R"("d17":"d:0.30000000000000004","e300":"d:1E+300","ih":"1000000:00:00","ius":"1 day 00:00:02.000003",)"
    R"("ts":"2024-01-02 03:04:05.123456","tsns":"2024-01-02 03:04:05.123456789","day":"2024-02-29",)"
    R"("tm":"23:59:59.999999","bytes":"\\x00\\xFF","m":{"k":"d:12345678901234567.89"},)"
    R"("st":{"a":"i:1","h":"i:170141183460469231731687303715884105727"},"l":["d:1.5",null,"d:3.0"],)"
    R"("js":{"n":"d:12345678901234567.89","i":"i:18446744073709551616","e":"d:1E+400","s":"a\"b"},)"
    R"("jl":["d:1.5","i:123456789012345678901234567890"],"jn":null,)"
    R"("txt":"a\u0000\u0001\u001f\u007f\u00e9\u20ac\ud83d\ude00","flag":true,"none":null})";

// Reads the file strictly (NaN and Infinity refused), as one array or as one object a line.
constexpr const char* kJsonReadBack = R"(import json, sys
from decimal import Decimal
kind, path = sys.argv[1], sys.argv[2]
def strict(token):
    raise ValueError('not a JSON number: ' + token)
def read(text):
    return json.loads(text, parse_float=Decimal, parse_constant=strict)
def mark(v):
    if isinstance(v, bool) or v is None or isinstance(v, str):
        return v
    if isinstance(v, int):
        return 'i:' + str(v)
    if isinstance(v, Decimal):
        return 'd:' + str(v)
    if isinstance(v, list):
        return [mark(x) for x in v]
    return {k: mark(x) for k, x in v.items()}
text = open(path, encoding='utf-8').read()
if kind == 'array':
    rows = read(text)
    assert isinstance(rows, list)
else:
    assert text.endswith('\n')
    rows = [read(line) for line in text.split('\n')[:-1]]
for row in rows:
    print(json.dumps(mark(row), separators=(',', ':')))
)";

class JsonFileValuesRun : public testing::Test {
 protected:
  void SetUp() override { write_text(dir_.path() / "one.csv", "k\n1\n"); }
  // src.csv -> code.sql (`select`, reading the one row as input) -> the sink with `props`.
  ProcResult run(const std::string& select, const std::string& sink, const nlohmann::json& props) {
    write_text(dir_.path() / "p.json",
               testing_util::source_transform_sink_pipeline({"src.csv", R"({"path":"one.csv"})"}, "vals", "vals",
                                                            {"code.sql", nlohmann::json{{"sql", select}}.dump()},
                                                            {sink, props.dump()}));
    return run_runner({"--pipeline", "p.json"}, dir_.path(), {{"SORBEL_WORKSPACE", std::nullopt}});
  }
  std::vector<std::string> read_back(const std::string& kind, const std::string& file) {
    ProcResult r =
        run_program("/usr/bin/python3", {"-c", kJsonReadBack, kind, (dir_.path() / file).string()}, dir_.path());
    EXPECT_EQ(r.code, 0) << r.err;
    return lines_of(r.out);
  }
  TempDir dir_;
};

struct JsonSinkCase {
  const char* sink;
  const char* format;  // the "format" property, or empty
  const char* kind;    // how the file reads: "array" or "lines"
  const char* key = "path";  // the property naming the file
};

// The JSON file sinks, and the dead-letter node's JSON file.
const JsonSinkCase kJsonSinkCases[] = {{"snk.jsonl", "", "lines"},
                                       {"snk.json", "", "lines"},
                                       {"snk.json", "Array", "array"},
                                       {"snk.jsonl", "array", "array"},
                                       {"ctl.deadletter", "", "lines", "destination"}};

nlohmann::json json_sink_props(const JsonSinkCase& c, const std::string& file) {
  nlohmann::json props = {{c.key, file}};
  if (*c.format) props["format"] = c.format;
  return props;
}

// Every value of the table reads back with its digits and bytes, a JSON column's numbers as its
// own text wrote them (DuckDB's JSON writer gave 12345678901234568.0 and 1.2345678901234568e29),
// and two rows in the file's own form.
TEST_F(JsonFileValuesRun, EveryDigitAndByteReadsBack) {
  for (const JsonSinkCase& c : kJsonSinkCases) {
    SCOPED_TRACE(std::string(c.sink) + " " + c.format);
    ProcResult r = run(fmt::format("{0} FROM input UNION ALL {0} FROM input", kJsonFileValues), c.sink,
                       json_sink_props(c, "out.json"));
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const auto lines = read_back(c.kind, "out.json");
    ASSERT_EQ(lines.size(), 2u);
    // Compared in member order.
    for (const std::string& line : lines)
      EXPECT_EQ(nlohmann::ordered_json::parse(line), nlohmann::ordered_json::parse(kJsonFileRow)) << line;
  }
}

// Rows of values DuckDB's JSON writer writes exactly (no JSON column, no floating-point number at
// any depth) are written as that writer writes them, byte for byte, in every form of the file;
// their members keep the columns' order.
TEST_F(JsonFileValuesRun, ValuesDuckDbWritesExactlyAreItsOwnJson) {
  const std::string select =
      fmt::format("SELECT * EXCLUDE (d17, e300, js, jl, jn) FROM ({0} FROM input UNION ALL {0} FROM input)", kJsonFileValues);
  nlohmann::ordered_json row = nlohmann::ordered_json::parse(kJsonFileRow);
  for (const char* gone : {"d17", "e300", "js", "jl", "jn"}) row.erase(gone);
  for (const JsonSinkCase& c : kJsonSinkCases) {
    SCOPED_TRACE(std::string(c.sink) + " " + c.format);
    ProcResult r = run(select, c.sink, json_sink_props(c, "out.json"));
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const auto lines = read_back(c.kind, "out.json");
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& line : lines) EXPECT_EQ(nlohmann::ordered_json::parse(line), row) << line;
    const std::string direct = (dir_.path() / "direct.json").string();
    std::string own = select;
    for (std::size_t at = own.find("FROM input"); at != std::string::npos; at = own.find("FROM input", at))
      own.replace(at, 10, "FROM (SELECT 1 AS k)");
    ProcResult d = run_program(duckdb_bin(), {"-c", fmt::format("COPY ({}) TO '{}' (FORMAT JSON, ARRAY {})", own, direct,
                                                                 std::string(c.kind) == "array")},
                               dir_.path());
    ASSERT_EQ(d.code, 0) << d.err;
    EXPECT_EQ(read_text(dir_.path() / "out.json"), read_text(direct));
  }
}

// An empty result is an empty file of the form: no line, or the empty array.
TEST_F(JsonFileValuesRun, NoRowsIsTheEmptyFile) {
  for (const JsonSinkCase& c : kJsonSinkCases) {
    SCOPED_TRACE(std::string(c.sink) + " " + c.format);
    ProcResult r = run("SELECT '{\"n\": 1}'::JSON AS js, k FROM input", c.sink, json_sink_props(c, "out.json"));
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    r = run("SELECT '{\"n\": 1}'::JSON AS js, k FROM input WHERE false", c.sink, json_sink_props(c, "out.json"));
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(read_text(dir_.path() / "out.json"), std::string(c.kind) == "array" ? "[\n\t\n]\n" : "");
  }
}

// A NaN or an infinity, alone or inside a nested value, fails the run on the sink naming the
// column and the row, and the file that was there stays; DuckDB's writer put the bare tokens
// NaN and Infinity, which no JSON reader takes. A text "NaN" inside a list is a text.
TEST_F(JsonFileValuesRun, ANonFiniteNumberFailsNamingTheColumnAndTheRow) {
  struct Case {
    const char* value;
    const char* column;
  };
  const Case cases[] = {{"'NaN'::DOUBLE", "d"},
                        {"'Infinity'::FLOAT", "d"},
                        {"'-Infinity'::DOUBLE", "d"},
                        {"['1.5'::DOUBLE, '-inf'::DOUBLE]", "d"},
                        {"{'a': 'NaN', 'b': 'nan'::DOUBLE}", "d"},
                        {"MAP {'k': 'inf'::DOUBLE}", "d"}};
  for (const JsonSinkCase& c : kJsonSinkCases) {
    for (const Case& v : cases) {
      SCOPED_TRACE(std::string(c.sink) + " " + c.format + " " + v.value);
      write_text(dir_.path() / "out.json", "old");
      ProcResult r = run(fmt::format("SELECT 1.5::DOUBLE AS fine, ['NaN', 'Infinity'] AS words, CASE WHEN k = 2 THEN "
                                     "{} END AS d FROM (SELECT unnest([1, 2]) AS k FROM input)",
                                     v.value),
                         c.sink, json_sink_props(c, "out.json"));
      EXPECT_NE(r.code, 0);
      EXPECT_NE(r.out.find(fmt::format("Out (out): Invalid Input Error: Column \"{}\" holds a non-finite number (NaN or "
                                       "Infinity) in row 2, and JSON has no number for it",
                                       v.column)),
                std::string::npos)
          << r.out;
      EXPECT_EQ(read_text(dir_.path() / "out.json"), "old");
    }
  }
  // The same texts and finite doubles are written.
  ProcResult r = run("SELECT 1.5::DOUBLE AS fine, ['NaN', 'Infinity'] AS words, {'a': 'NaN'} AS s FROM input", "snk.jsonl",
                     {{"path", "out.json"}});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(read_back("lines", "out.json"),
            std::vector<std::string>{R"({"fine":"d:1.5","words":["NaN","Infinity"],"s":{"a":"NaN"}})"});
}

// A JSON file's numbers in a column declared decimal(38,2): a whole number and a JSON string keep
// every digit, a number with a fraction is exact while a double's spacing is finer than a cent
// (below 2^52 cents), and a longer one fails the read naming the column (before, 12345678901234567.89 landed as 12345678901234568.00 with
// status ok); with ignoreErrors it is NULL.
TEST_F(JsonFileValuesRun, DeclaredDecimalsKeepTheirDigitsOrFailTheRead) {
  struct Case {
    const char* value;     // the JSON text of "amt"
    const char* written;   // the line snk.jsonl writes, or empty when the read fails
  };
  const Case cases[] = {{R"("12345678901234567.89")", R"({"amt":12345678901234567.89})"},
                        {"123456789012345678901234567890123456", R"({"amt":123456789012345678901234567890123456.00})"},
                        {"1234567890123.45", R"({"amt":1234567890123.45})"},
                        {"45035996273704.95", R"({"amt":45035996273704.95})"},
                        {"-0.5", R"({"amt":-0.50})"},
                        {"1e2", R"({"amt":100.00})"},
                        {"null", R"({"amt":null})"},
                        {"12345678901234567.89", ""},
                        {"45035996273704.96", ""}};
  for (const char* kind : {"src.json", "src.jsonl"}) {
    for (const bool lenient : {false, true}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} {} {}", kind, lenient, c.value));
        write_text(dir_.path() / "in.json", fmt::format(R"({{"amt": {}}})", c.value) + "\n");
        nlohmann::json props = {{"path", "in.json"}};
        if (lenient) props["ignoreErrors"] = true;
        const nlohmann::json doc = {
            {"nodes",
             {{{"id", "src"}, {"position", {{"x", 0}, {"y", 0}}},
               {"data", {{"label", "src"}, {"componentId", kind}, {"properties", props},
                         {"schema", {{{"name", "amt"}, {"type", "decimal(38,2)"}}}}}}},
              {{"id", "out"}, {"position", {{"x", 1}, {"y", 0}}},
               {"data", {{"label", "out"}, {"componentId", "snk.jsonl"}, {"properties", {{"path", "out.json"}}}}}}}},
            {"edges", {{{"id", "a"}, {"source", "src"}, {"target", "out"}}}}};
        write_text(dir_.path() / "p.json", doc.dump());
        std::filesystem::remove(dir_.path() / "out.json");
        ProcResult r = run_runner({"--pipeline", "p.json"}, dir_.path(), {{"SORBEL_WORKSPACE", std::nullopt}});
        if (*c.written || lenient) {
          ASSERT_EQ(r.code, 0) << r.out << r.err;
          EXPECT_EQ(read_text(dir_.path() / "out.json"), std::string(*c.written ? c.written : R"({"amt":null})") + "\n");
        } else {
          EXPECT_NE(r.code, 0);
          EXPECT_NE(r.out.find("src: Invalid Input Error: column amt: a JSON number read as "), std::string::npos)
              << r.out;
          EXPECT_NE(r.out.find(" has more digits than the double the JSON reader holds it as keeps at scale 2"),
                    std::string::npos)
              << r.out;
        }
      }
    }
  }
}

}  // namespace
}  // namespace sorbel::e2e
