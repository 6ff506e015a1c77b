// The issue's values through the document file sinks of the real runner, read back by the
// formats' own readers (python3's xml.etree and PyYAML): every digit of a number, every byte of a
// text, and what a format cannot hold refused naming the node, the column and the row.

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_support.h"
#include "tests/support/exact_values.h"
#include "tests/support/source_sink_pipeline.h"

namespace sorbel::e2e {
namespace {

// One row of every kind of value, made by a code step from a one-row file.
constexpr std::string_view kFileValues =
    "SELECT '170141183460469231731687303715884105727'::HUGEINT AS h_max, "
    "'-170141183460469231731687303715884105727'::HUGEINT AS h_min, '340282366920938463463374607431768211455'::UHUGEINT AS uh, "
    "18446744073709551615::UBIGINT AS ub, 9007199254740993::BIGINT AS big, 12345678901234567.89::DECIMAL(38,2) AS d2, "
    "'1234567890123456789012345678.0123456789'::DECIMAL(38,10) AS d10, 'NaN'::DOUBLE AS nan, 'Infinity'::DOUBLE AS pinf, "
    "'-Infinity'::DOUBLE AS ninf, 0.30000000000000004::DOUBLE AS d17, 1e300::DOUBLE AS e300, "
    "INTERVAL '1000000 hours' AS ih, INTERVAL '1 day 2 seconds 3 microseconds' AS ius, "
    "TIMESTAMP '2024-01-02 03:04:05.123456' AS ts, '2024-01-02 03:04:05.123456789'::TIMESTAMP_NS AS tsns, "
    "DATE '2024-02-29' AS day, TIME '23:59:59.999999' AS tm, '\\x00\\xFF'::BLOB AS bytes, "
    "MAP {'k': 12345678901234567.89::DECIMAL(38,2)} AS m, "
    "{'a': 1, 'h': '170141183460469231731687303715884105727'::HUGEINT} AS st, [1.5, NULL, 3] AS l, "
    "'{\"n\": 123456789012345678901234567890.5}'::JSON AS js, true AS flag, NULL::INTEGER AS none, 'yes' AS word";

// The same row's texts as each reader sees them.
constexpr std::string_view kCommonTexts =
    R"("h_max":"170141183460469231731687303715884105727","h_min":"-170141183460469231731687303715884105727",)"
    R"("uh":"340282366920938463463374607431768211455","ub":"18446744073709551615","big":"9007199254740993",)"
    R"("d2":"12345678901234567.89","d10":"1234567890123456789012345678.0123456789",)";

// Element texts, and the JSON text of nested values in CDATA.
const std::string kXmlTexts = "{" + std::string(kCommonTexts) +
    R"("nan":"NaN","pinf":"INF","ninf":"-INF","d17":"0.30000000000000004","e300":"1e+300",)"
    R"("ih":"1000000:00:00","ius":"1 day 00:00:02.000003","ts":"2024-01-02 03:04:05.123456",)"
    R"("tsns":"2024-01-02 03:04:05.123456789","day":"2024-02-29","tm":"23:59:59.999999","bytes":"\\x00\\xFF",)"
    R"("m":"{\"k\":12345678901234567.89}","st":"{\"a\":1,\"h\":170141183460469231731687303715884105727}",)"
    R"("l":"[1.5,null,3.0]","js":"{\"n\": 123456789012345678901234567890.5}","flag":"true","none":"","word":"yes"})";

// PyYAML's BaseLoader (every scalar as its text), then the type safe_load gives each value.
const std::string kYamlTexts = "{" + std::string(kCommonTexts) +
    R"("nan":".nan","pinf":".inf","ninf":"-.inf","d17":"0.30000000000000004","e300":"1.0e+300",)"
    R"("ih":"1000000:00:00","ius":"1 day 00:00:02.000003","ts":"2024-01-02 03:04:05.123456",)"
    R"("tsns":"2024-01-02 03:04:05.123456789","day":"2024-02-29","tm":"23:59:59.999999","bytes":"\\x00\\xFF",)"
    R"("m":{"k":"12345678901234567.89"},"st":{"a":"1","h":"170141183460469231731687303715884105727"},)"
    R"("l":["1.5","~","3.0"],"js":{"n":"123456789012345678901234567890.5"},"flag":"true","none":"~","word":"yes",)"
    R"("txt":"a\u0000\u0001\u001f\u007f\u00e9\u20ac\ud83d\ude00"})";
constexpr std::string_view kYamlTypes =
    R"({"h_max":"int","h_min":"int","uh":"int","ub":"int","big":"int","d2":"float","d10":"float","nan":"float",)"
    R"("pinf":"float","ninf":"float","d17":"float","e300":"float","ih":"str","ius":"str","ts":"str","tsns":"str",)"
    R"("day":"str","tm":"str","bytes":"str","m":"dict","st":"dict","l":"list","js":"dict","flag":"bool",)"
    R"("none":"NoneType","word":"str","txt":"str"})";

constexpr const char* kReadBack = R"(import json, sys
import xml.etree.ElementTree as ET
kind, path = sys.argv[1], sys.argv[2]
if kind == 'xml':
    rows = [{c.tag: (c.text or '').strip() if len(c.text or '') and not (c.text or '').strip() else (c.text or '')
             for c in r} for r in ET.parse(path).getroot()]
    print(json.dumps(rows[0], separators=(',', ':')))
else:
    import yaml
    print(json.dumps(yaml.load(open(path, encoding='utf-8'), Loader=yaml.BaseLoader)[0], separators=(',', ':')))
    print(json.dumps({k: type(v).__name__ for k, v in yaml.safe_load(open(path, encoding='utf-8'))[0].items()},
                     separators=(',', ':')))
)";

class FileValuesRun : public testing::Test {
 protected:
  void SetUp() override { write_text(dir_.path() / "one.csv", "k\n1\n"); }
  // src.csv -> code.sql (the values and `extra` columns) -> the sink.
  ProcResult run(const std::string& sink, const std::string& file, const std::string& extra = "") {
    return run_sql(sink, file, std::string(kFileValues) + extra + " FROM input");
  }
  // src.csv -> code.sql (`sql`) -> the sink.
  ProcResult run_sql(const std::string& sink, const std::string& file, const std::string& sql) {
    write_text(dir_.path() / "p.json",
               testing_util::source_transform_sink_pipeline({"src.csv", R"({"path":"one.csv"})"}, "vals", "vals",
                                                            {"code.sql", nlohmann::json{{"sql", sql}}.dump()},
                                                            {sink, nlohmann::json{{"path", file}}.dump()}));
    return run_runner({"--pipeline", "p.json"}, dir_.path(), {{"SORBEL_WORKSPACE", std::nullopt}});
  }
  std::vector<std::string> read_back(const std::string& kind, const std::string& file) {
    ProcResult r = run_program("/usr/bin/python3", {"-c", kReadBack, kind, (dir_.path() / file).string()}, dir_.path());
    EXPECT_EQ(r.code, 0) << r.err;
    return lines_of(r.out);
  }
  TempDir dir_;
};

TEST_F(FileValuesRun, XmlKeepsEveryDigitAndText) {
  ProcResult r = run("snk.xml", "out.xml");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const auto lines = read_back("xml", "out.xml");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(lines[0]), nlohmann::json::parse(kXmlTexts));
}

// A text holding a character XML 1.0 cannot hold fails the run on the sink, naming the column
// and the row, and leaves the file that was there.
TEST_F(FileValuesRun, XmlRefusesACharacterItCannotHold) {
  write_text(dir_.path() / "out.xml", "old");
  for (const char* text : {"'a' || chr(0)", "'a' || chr(1)", "'a' || chr(31)"}) {
    SCOPED_TRACE(text);
    ProcResult r = run("snk.xml", "out.xml", std::string(", ") + text + " AS txt");
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.out.find("Out (out): query: xml: column 'txt' holds the character U+00"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" in row 1, which an XML document cannot hold"), std::string::npos) << r.out;
    EXPECT_EQ(read_text(dir_.path() / "out.xml"), "old");
  }
}

TEST_F(FileValuesRun, YamlKeepsEveryDigitTextAndType) {
  ProcResult r = run("snk.yaml", "out.yaml", ", 'a' || chr(0) || chr(1) || chr(31) || chr(127) || 'é€😀' AS txt");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const auto lines = read_back("yaml", "out.yaml");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(lines[0]), nlohmann::json::parse(kYamlTexts));
  EXPECT_EQ(nlohmann::json::parse(lines[1]), nlohmann::json::parse(kYamlTypes));
}

// snk.avro writes each value in the Avro type that holds it, which Avro's own reader prints, and
// src.avro reads the file back into the same values: snk.jsonl's line of them is DuckDB's own
// to_json of the row (NaN and the infinities, which snk.jsonl refuses, and the intervals, which
// no Avro duration holds, are left out here).
TEST_F(FileValuesRun, AvroKeepsEveryValueAndItsType) {
  const std::string values = "SELECT * EXCLUDE (nan, pinf, ninf, ih, ius, js), INTERVAL '3 days 4.005 seconds' AS ims, "
                             "'a' || chr(0) || chr(127) || 'é€😀' AS txt FROM (" + std::string(kFileValues) + ")";
  ProcResult wrote = run_sql("snk.avro", "out.avro", values + " CROSS JOIN input");
  ASSERT_EQ(wrote.code, 0) << wrote.out << wrote.err;
  ProcResult piped = run_program("/usr/bin/avropipe", {(dir_.path() / "out.avro").string()}, dir_.path());
  ASSERT_EQ(piped.code, 0) << piped.err;
  for (const char* line : {"/0/big/long\t9007199254740993", "/0/ts/long\t1704164645123456",
                           "/0/tsns/long\t1704164645123456789", "/0/day/int\t19782", "/0/tm/long\t86399999999",
                           "/0/bytes/bytes\t\"\\u0000\\u00ff\"", "/0/ub/bytes\t\"\\u0000\\u00ff\\u00ff\\u00ff\\u00ff\\u00ff\\u00ff\\u00ff\\u00ff\"",
                           "/0/flag/boolean\ttrue", "/0/none\tnull", "/0/ims/Row_2\t\"\\u0000\\u0000\\u0000\\u0000\\u0003\\u0000\\u0000\\u0000\\u00a5\\u000f\\u0000\\u0000\""})
    EXPECT_NE(piped.out.find(line), std::string::npos) << line << "\n" << piped.out;

  write_text(dir_.path() / "back.json", testing_util::source_to_sink_pipeline("src.avro", R"({"path":"out.avro"})",
                                                                             "snk.jsonl", R"({"path":"back.jsonl"})"));
  ProcResult read = run_runner({"--pipeline", "back.json"}, dir_.path(), {{"SORBEL_WORKSPACE", std::nullopt}});
  ASSERT_EQ(read.code, 0) << read.out << read.err;
  const std::string sql = testing_support::duckdb_to_json_sql(values + " CROSS JOIN (SELECT 1 AS k)");
  ProcResult reference = run_program(duckdb_bin(), {"-noheader", "-list", "-c", sql}, dir_.path());
  ASSERT_EQ(reference.code, 0) << reference.err;
  const auto got = lines_of(read_text(dir_.path() / "back.jsonl"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(testing_support::differences_from_duckdb_json(got[0], lines_of(reference.out).at(0), {}), "");
}

// A value no Avro type of its column holds fails the run on the sink, naming the column and the
// row, and leaves the file that was there.
TEST_F(FileValuesRun, AvroRefusesAnIntervalNoDurationHolds) {
  write_text(dir_.path() / "out.avro", "old");
  ProcResult r = run("snk.avro", "out.avro");
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.out.find("Out (out): query: avro: column ih, row 1: INTERVAL '1000000:00:00' has no Avro duration: a "
                       "duration holds at most 4294967295 months, days and milliseconds"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(read_text(dir_.path() / "out.avro"), "old");
}

// A partition key whose text a partitioned folder reads back as NULL fails the run on the sink,
// naming the column, the text and the row, and the folder keeps the partitions it had; before,
// the run said 3 rows and the folder read back with the text turned NULL, or one row less.
TEST_F(FileValuesRun, APartitionTextReadBackAsNullFailsTheRun) {
  for (const std::string sink : {"snk.csv", "snk.parquet"}) {
    for (const std::string key : {"NULL", "__HIVE_DEFAULT_PARTITION__"}) {
      SCOPED_TRACE(sink + " " + key);
      write_text(dir_.path() / "keys.csv", "k,v\na,1\n,2\n" + key + ",3\n");
      write_text(dir_.path() / "parts" / "k=old" / "data_0.csv", "v\n9\n");
      const nlohmann::json doc = {
          {"nodes",
           {{{"id", "src"}, {"position", {{"x", 0}, {"y", 0}}},
             {"data", {{"label", "src"}, {"componentId", "src.csv"},
                       {"properties", {{"path", "keys.csv"}}}}}},
            {{"id", "out"}, {"position", {{"x", 1}, {"y", 0}}},
             {"data", {{"label", "out"}, {"componentId", sink},
                       {"properties", {{"path", "parts"}, {"partitionBy", {"k"}}}}}}}}},
          {"edges", {{{"id", "a"}, {"source", "src"}, {"target", "out"}}}}};
      write_text(dir_.path() / "p.json", doc.dump());
      ProcResult r = run_runner({"--pipeline", "p.json"}, dir_.path(), {{"SORBEL_WORKSPACE", std::nullopt}});
      EXPECT_NE(r.code, 0) << r.out;
      EXPECT_NE(r.out.find("out: Invalid Input Error: Partition column \"k\" holds the text '" + key +
                           "' in row 3, which a partitioned folder cannot keep"),
                std::string::npos)
          << r.out;
      std::vector<std::string> folders;
      for (const auto& e : fs::directory_iterator(dir_.path() / "parts")) folders.push_back(e.path().filename().string());
      EXPECT_EQ(folders, std::vector<std::string>{"k=old"});
    }
  }
}

// More distinct partition keys than "maxPartitions" fail the run on the sink with the guard's
// words, and the folder keeps the partitions it had: keys of far too many values are seen in the
// first rows, before the write; a key past them is counted from what the write made, before any
// partition is placed. At the limit the partitions are written.
TEST_F(FileValuesRun, MorePartitionsThanTheLimitFailTheRun) {
  std::string late = "k,v\n";  // two keys in the first 20 rows, a third after them
  for (int i = 0; i < 30; ++i) late += fmt::format("{},{}\n", i < 25 ? (i % 2 == 0 ? "a" : "b") : "c", i);
  struct Case {
    const char* label;
    std::string rows;
    bool refused;
  };
  const Case cases[] = {{"every row a key", "k,v\na,1\nb,2\nc,3\n", true},
                        {"a key past the first rows", late, true},
                        {"at the limit", "k,v\na,1\nb,2\na,3\n", false}};
  for (const std::string sink : {"snk.csv", "snk.parquet"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(sink + " " + c.label);
      fs::remove_all(dir_.path() / "parts");
      write_text(dir_.path() / "keys.csv", c.rows);
      write_text(dir_.path() / "parts" / "k=old" / "data_0.csv", "v\n9\n");
      const nlohmann::json doc = {
          {"nodes",
           {{{"id", "src"}, {"position", {{"x", 0}, {"y", 0}}},
             {"data", {{"label", "src"}, {"componentId", "src.csv"}, {"properties", {{"path", "keys.csv"}}}}}},
            {{"id", "out"}, {"position", {{"x", 1}, {"y", 0}}},
             {"data", {{"label", "out"}, {"componentId", sink},
                       {"properties", {{"path", "parts"}, {"partitionBy", {"k"}}, {"maxPartitions", 2}}}}}}}},
          {"edges", {{{"id", "a"}, {"source", "src"}, {"target", "out"}}}}};
      write_text(dir_.path() / "p.json", doc.dump());
      ProcResult r = run_runner({"--pipeline", "p.json"}, dir_.path(), {{"SORBEL_WORKSPACE", std::nullopt}});
      std::vector<std::string> folders;
      for (const auto& e : fs::directory_iterator(dir_.path() / "parts")) folders.push_back(e.path().filename().string());
      std::sort(folders.begin(), folders.end());
      if (!c.refused) {
        EXPECT_EQ(r.code, 0) << r.out;
        EXPECT_EQ(folders, (std::vector<std::string>{"k=a", "k=b", "k=old"}));
        continue;
      }
      EXPECT_NE(r.code, 0) << r.out;
      EXPECT_NE(r.out.find("Partition guard: partitioning by (k) would create more than 2 files (one per distinct "
                           "value combination), which is almost always unintended and very slow."),
                std::string::npos)
          << r.out;
      EXPECT_EQ(folders, std::vector<std::string>{"k=old"});
    }
  }
}

}  // namespace
}  // namespace sorbel::e2e
