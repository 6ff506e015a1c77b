// The Avro source and sink against real files and the real duckdb program: round trips through
// our own writer, and hand-made containers for what it never writes (deflate blocks, codecs we
// refuse, logical types, damaged blocks).

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>
#include <map>

#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "engine/base/process/child_process.h"
#include "engine/connectors/files/avro_stages.h"
#include "tests/connectors/files/avro_qvd_test_support.h"
#include "tests/support/exact_values.h"

namespace sorbel {
namespace {

using testing_support::avro_container;
using testing_support::avro_double;
using testing_support::avro_long;
using testing_support::avro_str;
using testing_support::AvroQvdStageRun;
using testing_support::read_file;
using testing_support::write_file;

Json avro_sink_settings(const std::string& path, const std::string& schema = "") {
  return Json{{"relation", "up"}, {"path", path}, {"schema_json", schema}, {"record_name", "Row"}};
}
Json avro_source_settings(const std::string& path) { return Json{{"node_id", "back"}, {"path", path}}; }

// Entries of a folder other than the run database, to see that no partial file was left.
std::vector<std::string> avro_folder_entries(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.rfind("run.duckdb", 0) != 0) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The blocks of a container our sink wrote: each one's byte size, checking that the sync marker
// after every block is the header's.
std::vector<std::int64_t> avro_block_sizes(const std::string& file) {
  std::size_t pos = 0;
  auto next_long = [&] {
    std::uint64_t raw = 0;
    for (int shift = 0;; shift += 7) {
      auto byte = static_cast<unsigned char>(file.at(pos++));
      raw |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) break;
    }
    return static_cast<std::int64_t>((raw >> 1) ^ (~(raw & 1) + 1));
  };
  pos = 4;
  for (std::int64_t n = next_long(); n != 0; n = next_long())
    for (std::int64_t i = 0; i < n * 2; ++i) pos += static_cast<std::size_t>(next_long());
  const std::string sync = file.substr(pos, 16);
  pos += 16;
  std::vector<std::int64_t> sizes;
  while (pos < file.size()) {
    next_long();
    sizes.push_back(next_long());
    pos += static_cast<std::size_t>(sizes.back());
    EXPECT_EQ(file.substr(pos, 16), sync) << "after block " << sizes.size();
    pos += 16;
  }
  return sizes;
}

TEST(AvroStages, RoundTripThroughTheSinkAndTheSource) {
  AvroQvdStageRun run;
  run.sql(
      "CREATE TABLE up AS SELECT i::BIGINT AS id, 'name ' || i AS name, i / 4 AS score, i % 2 = 0 AS even, "
      "CASE WHEN i % 3 = 0 THEN NULL ELSE i END AS maybe, [i, i + 1] AS pair, NULL::INTEGER AS never "
      "FROM range(1, 3001) t(i)");
  const std::string path = (run.scratch().path() / "out.avro").string();
  auto wrote = run.call("run_avro_sink", avro_sink_settings(path), "up");
  ASSERT_TRUE(wrote.has_value()) << wrote.error().display();
  EXPECT_EQ(*wrote, "avro: wrote 3000 records to " + path);
  EXPECT_EQ(avro_folder_entries(run.scratch().path()), std::vector<std::string>{"out.avro"});

  auto read = run.call("run_avro_source", avro_source_settings(path), "back");
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(*read, "avro: materialized 3000 records into back");
  Json back = run.rows("SELECT * FROM back WHERE id IN (2, 3) ORDER BY id");
  EXPECT_EQ(back, Json::parse(R"([
    {"id":2,"name":"name 2","score":0.5,"even":true,"maybe":2,"pair":[2,3],"never":null},
    {"id":3,"name":"name 3","score":0.75,"even":false,"maybe":null,"pair":[3,4],"never":null}])"));
  EXPECT_EQ(run.rows("SELECT count(*) AS n, sum(id) AS s FROM back"), Json::parse(R"([{"n":3000,"s":4501500}])"));

  // Blocks are written once they reach 16000 bytes, the rest at the end.
  std::string first = read_file(path);
  std::vector<std::int64_t> blocks = avro_block_sizes(first);
  ASSERT_GE(blocks.size(), 3u);
  for (std::size_t i = 0; i + 1 < blocks.size(); ++i) {
    EXPECT_GE(blocks[i], 16000);
    EXPECT_LT(blocks[i], 16100);
  }
  EXPECT_LT(blocks.back(), 16000);

  // Every file gets a fresh sync marker (right after the header).
  ASSERT_TRUE(run.call("run_avro_sink", avro_sink_settings(path), "up").has_value());
  std::string second = read_file(path);
  ASSERT_EQ(first.size(), second.size());
  EXPECT_NE(first, second);
}


// NaN and the infinities are doubles on disk and come back as themselves (JSON has no number for
// them, and the source's rows are JSON on the way); numbers only digits hold keep every digit.
TEST(AvroStages, NumbersKeepEveryDigit) {
  AvroQvdStageRun run;
  run.sql(
      "CREATE TABLE up AS SELECT * FROM (VALUES "
      "(1, 12345678901234567.89::DECIMAL(38,2), '170141183460469231731687303715884105727'::HUGEINT, "
      "18446744073709551615::UBIGINT, 9007199254740993::BIGINT, 'NaN'::DOUBLE, 2.50::DECIMAL(10,2), 'NaN'::FLOAT), "
      "(2, -0.01, '-170141183460469231731687303715884105727', 0, -1, 'Infinity', 0.1, '-Infinity'), "
      "(3, NULL, NULL, NULL, NULL, '-Infinity', NULL, 1.5)) t(id, d2, huge, ubig, big, dbl, small, flt)");
  const std::string path = (run.scratch().path() / "n.avro").string();
  auto wrote = run.call("run_avro_sink", avro_sink_settings(path), "up");
  ASSERT_TRUE(wrote.has_value()) << wrote.error().display();
  const std::string file = read_file(path);
  // The doubles on disk (little-endian).
  for (const double special : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity()}) {
    const std::string bytes(reinterpret_cast<const char*>(&special), sizeof special);
    EXPECT_NE(file.find(bytes), std::string::npos) << special;
  }
  auto read = run.call("run_avro_source", avro_source_settings(path), "back");
  ASSERT_TRUE(read.has_value()) << read.error().display();
  const std::string texts =
      "SELECT id, typeof(d2) || ' ' || d2 AS d2, typeof(huge) || ' ' || huge AS huge, typeof(ubig) || ' ' || ubig AS "
      "ubig, typeof(big) || ' ' || big AS big, typeof(dbl) || ' ' || dbl AS dbl, typeof(small) || ' ' || small AS "
      "small, typeof(flt) || ' ' || flt AS flt FROM {} ORDER BY id";
  const Json back = run.rows(fmt::format(fmt::runtime(texts), "back"));
  EXPECT_EQ(back, run.rows(fmt::format(fmt::runtime(texts), "up")));
  EXPECT_EQ(back[0]["dbl"], "DOUBLE nan");
  EXPECT_EQ(back[1]["flt"], "FLOAT -inf");
}

// What one of Avro's own tools (avrocat, avropipe) prints for a file, line by line.
std::vector<std::string> avro_tool_lines(const std::string& tool, const std::string& path) {
  ChildSpec spec;
  spec.program = tool;
  spec.args = {path};
  spec.out = ChildOutput::Capture;
  spec.err = ChildOutput::Capture;
  ChildWatch watch;
  watch.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto result = run_child(spec, watch);
  EXPECT_TRUE(result && result->succeeded() && result->err.empty())
      << tool << ": " << (result ? result->err : std::string("did not run"));
  std::vector<std::string> lines;
  if (!result) return lines;
  std::size_t start = 0;
  for (std::size_t end; (end = result->out.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(result->out.substr(start, end - start));
  return lines;
}

// A value avropipe prints: a JSON string of bytes (each character one byte) as their hex, any
// other value as it is.
std::string avro_tool_bytes_hex(const std::string& printed) {
  if (printed.empty() || printed.front() != '"') return printed;
  const std::string text = nlohmann::json::parse(printed).get<std::string>();
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    unsigned byte = c;
    if (c >= 0xc0) byte = ((c & 0x1f) << 6) | (static_cast<unsigned char>(text[++i]) & 0x3f);  // U+0080..U+00FF
    out += fmt::format("{:02x}", byte);
  }
  return out;
}

// The schema in the header of a container our sink wrote.
Json avro_header_schema(const std::string& file) {
  std::size_t pos = 4;
  auto next_long = [&] {
    std::uint64_t raw = 0;
    for (int shift = 0;; shift += 7) {
      auto byte = static_cast<unsigned char>(file.at(pos++));
      raw |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) break;
    }
    return static_cast<std::int64_t>((raw >> 1) ^ (~(raw & 1) + 1));
  };
  for (std::int64_t n = next_long(); n != 0; n = next_long())
    for (std::int64_t i = 0; i < n; ++i) {
      std::string key = file.substr(pos + 0, static_cast<std::size_t>(next_long()));
      pos += key.size();
      std::string value = file.substr(pos, static_cast<std::size_t>(next_long()));
      pos += value.size();
      if (key == "avro.schema") return Json::parse(value);
    }
  return nullptr;
}

// The row of every type (all but its two intervals, which no Avro duration holds: see below),
// another interval a duration holds, the DuckDB types the Avro types leave open, and a row of
// NULLs.
constexpr const char* kAvroTypedUpstream =
    "CREATE TABLE up AS SELECT 1 AS id, * EXCLUDE (iv_hours, iv_micros), "
    "INTERVAL '14 months 3 days 4.005 seconds' AS iv_ms, TIMESTAMPTZ '2024-02-29 12:34:56.123456+02' AS tz, "
    "(-5)::TINYINT AS tiny, 4000000000::UINTEGER AS uint, '2024-02-29 12:34:56.789'::TIMESTAMP_MS AS ts_ms, "
    "[{'d': DATE '1970-01-01', 'b': '\\x01'::BLOB, 'x': -0.5::DECIMAL(5,1)}] AS deep, "
    "MAP {'a': [1, 2], 'b': []} AS m_list, "
    "DATE '0044-03-15 (BC)' AS bc, TIMESTAMP '0057-03-15 (BC) 12:00:00.5' AS ts_bc, '00000000-0000-0000-0000-0000000000ff'::UUID AS u FROM (";

// snk.avro writes each DuckDB type as the Avro type that holds it, Avro's own reader reads the
// values back, and src.avro gives the upstream's rows back with their types.
TEST(AvroStages, TypedColumnsKeepEveryValueAndType) {
  AvroQvdStageRun run;
  run.sql(std::string(kAvroTypedUpstream) + std::string(testing_support::kExactValuesSelect) + ")");
  run.sql("INSERT INTO up (id) VALUES (2)");
  const std::string path = (run.scratch().path() / "typed.avro").string();
  auto wrote = run.call("run_avro_sink", avro_sink_settings(path), "up");
  ASSERT_TRUE(wrote.has_value()) << wrote.error().display();
  EXPECT_EQ(*wrote, "avro: wrote 2 records to " + path);

  // The schema: one field per column, ["null", its Avro type].
  const Json schema = avro_header_schema(read_file(path));
  ASSERT_TRUE(schema.is_object());
  std::map<std::string, Json> fields;
  for (const Json& f : schema["fields"]) fields[f["name"].get<std::string>()] = f["type"][1];
  const std::vector<std::pair<std::string, std::string>> expected_types{
      {"dec2", R"({"type":"bytes","logicalType":"decimal","precision":38,"scale":2})"},
      {"dec10", R"({"type":"bytes","logicalType":"decimal","precision":38,"scale":10})"},
      {"huge_max", R"({"type":"bytes","logicalType":"decimal","precision":39,"scale":0,"duckdbType":"HUGEINT"})"},
      {"uhuge_max", R"({"type":"bytes","logicalType":"decimal","precision":39,"scale":0,"duckdbType":"UHUGEINT"})"},
      {"ubig_max", R"({"type":"bytes","logicalType":"decimal","precision":20,"scale":0,"duckdbType":"UBIGINT"})"},
      {"big_53", R"("long")"},
      {"dbl17", R"("double")"},
      {"ts_us", R"({"type":"long","logicalType":"timestamp-micros"})"},
      {"ts_ns", R"({"type":"long","logicalType":"timestamp-nanos"})"},
      {"tz", R"({"type":"long","logicalType":"timestamp-micros","duckdbType":"TIMESTAMP WITH TIME ZONE"})"},
      {"d", R"({"type":"int","logicalType":"date"})"},
      {"t", R"({"type":"long","logicalType":"time-micros"})"},
      {"iv_ms", R"({"type":"fixed","name":"Row_2","size":12,"logicalType":"duration"})"},
      {"bl", R"("bytes")"},
      {"txt", R"("string")"},
      {"m", R"({"type":"map","values":["null",{"type":"bytes","logicalType":"decimal","precision":38,"scale":2}]})"},
      {"st", R"({"type":"record","name":"Row_1","fields":[{"name":"h","type":["null",{"type":"bytes",)"
             R"("logicalType":"decimal","precision":39,"scale":0,"duckdbType":"HUGEINT"}]},{"name":"s","type":["null","string"]}]})"},
      {"l", R"({"type":"array","items":["null",{"type":"bytes","logicalType":"decimal","precision":20,"scale":0,"duckdbType":"UBIGINT"}]})"},
      {"js", R"({"type":"string","duckdbType":"JSON"})"},
      {"u", R"({"type":"string","logicalType":"uuid"})"},
  };
  for (const auto& [name, type] : expected_types) EXPECT_EQ(fields[name], Json::parse(type)) << name;

  // Avro's own tools: avropipe prints every value by its path (bytes and strings byte by byte, as
  // \u00XX), avrocat whole records (a double with all its digits).
  std::map<std::string, std::string> piped;
  for (const std::string& line : avro_tool_lines("avropipe", path)) {
    auto tab = line.find('\t');
    if (tab != std::string::npos) piped[line.substr(0, tab)] = line.substr(tab + 1);
  }
  const std::string huge_max = "7f" + std::string(30, 'f');
  const std::vector<std::pair<std::string, std::string>> expected_values{
      {"/0/dec2/bytes", "112210f47de98115"},  // 1234567890123456789, scale 2
      {"/0/dec10/bytes", "0a364c98227eaa6adcbac0"},
      {"/0/huge_max/bytes", huge_max},
      {"/0/huge_min/bytes", "80" + std::string(30, '0')},
      {"/0/uhuge_max/bytes", "00" + std::string(32, 'f')},
      {"/0/ubig_max/bytes", "00ffffffffffffffff"},
      {"/0/big_53/long", "9007199254740993"},
      {"/0/ts_us/long", "1709210096123456"},
      {"/0/ts_ns/long", "1709210096123456789"},
      {"/0/tz/long", "1709202896123456"},  // 10:34:56 UTC
      {"/0/ts_ms/long", "1709210096789"},
      {"/0/d/int", "19782"},
      {"/0/bc/int", "-735160"},
      {"/0/ts_bc/long", "-63928007999500000"},
      {"/0/t/long", "86399999999"},
      {"/0/bl/bytes", "00ff6162"},
      {"/0/txt/string", "6100011f7fc3a9e282acf09f9880"},
      {"/0/m/map/k1/bytes", "112210f47de98115"},
      {"/0/m/map/k2/bytes", "0096"},
      {"/0/st/Row_1/h/bytes", huge_max},
      {"/0/st/Row_1/s/string", "78"},
      {"/0/l/array/0/bytes", "20000000000001"},
      {"/0/l/array/1/bytes", "00ffffffffffffffff"},
      {"/0/iv_ms/Row_2", "0e00000003000000a50f0000"},  // 14 months, 3 days, 4005 ms
      {"/0/deep/array/0/Row_3/d/int", "0"},
      {"/0/deep/array/0/Row_3/b/bytes", "01"},
      {"/0/deep/array/0/Row_3/x/bytes", "fb"},
      {"/0/m_list/map/a/array/1/int", "2"},
      {"/0/m_list/map/b/array", "[]"},
      {"/0/tiny/int", "-5"},
      {"/0/uint/long", "4000000000"},
      {"/1/d", "null"},
      {"/1/st", "null"},
  };
  for (const auto& [at, want] : expected_values) {
    auto it = piped.find(at);
    ASSERT_NE(it, piped.end()) << at;
    EXPECT_EQ(avro_tool_bytes_hex(it->second), want) << at << ": " << it->second;
  }
  std::vector<std::string> records = avro_tool_lines("avrocat", path);
  ASSERT_EQ(records.size(), 2u);
  auto first = parse_json_text_exact(records[0]);
  ASSERT_TRUE(first.has_value()) << records[0];
  EXPECT_EQ(json_to_compact((*first)["dbl17"]), R"({"double":0.30000000000000004})");

  // The round trip: the same types, and DuckDB's own text of every value.
  auto read = run.call("run_avro_source", avro_source_settings(path), "back");
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(run.rows("SELECT column_name, column_type FROM (DESCRIBE back)"),
            run.rows("SELECT column_name, column_type FROM (DESCRIBE up)"));
  Json same = run.rows(
      "SELECT sent_row.id, to_json(sent_row)::VARCHAR AS sent, to_json(got_row)::VARCHAR AS got "
      "FROM up sent_row JOIN back got_row USING (id) "
      "ORDER BY id");
  ASSERT_EQ(same.size(), 2u);
  for (const Json& row : same) EXPECT_EQ(row["got"], row["sent"]) << "row " << row["id"];
}

TEST(AvroStages, SinkRefusalsLeaveTheTargetAsItWas) {
  struct Case {
    const char* name;
    const char* upstream;
    std::string schema;
    std::string error_prefix;
  };
  const std::vector<Case> cases{
      {"text into a long", "SELECT * FROM (VALUES ('5'), ('a')) t(v)",
       R"({"type":"record","name":"R","fields":[{"name":"v","type":"long"}]})", "query: avro: encode row 1: "},
      // A double would round it: refused, not written rounded.
      {"digits into a double", "SELECT * FROM (VALUES (1.5::DECIMAL(38,2)), (12345678901234567.89)) t(v)",
       R"({"type":"record","name":"R","fields":[{"name":"v","type":["null","double"]}]})",
       "query: avro: encode row 2: field 'v': a string value fits no branch of [null, double]"},
      {"name with a space", "SELECT 1 AS \"order date\"", "", "query: avro: parse inferred schema: "},
      {"schema not JSON", "SELECT 1 AS a", "{nope", "query: avro: parse schemaJson: "},
      {"schema not a record", "SELECT 'x' AS a", "\"string\"",
       "query: avro: failed to build Record (schema is not a record type)"},
      // Values no Avro type of their column holds: refused naming the column and the row.
      {"interval past a duration", "SELECT * FROM (VALUES (INTERVAL '1 hour'), (INTERVAL '1000000 hours')) t(iv)", "",
       "query: avro: column iv, row 2: INTERVAL '1000000:00:00' has no Avro duration: a duration holds at most "
       "4294967295 months, days and milliseconds"},
      {"interval with microseconds", "SELECT * FROM (VALUES (INTERVAL '1 day 2 hours 3.000004 seconds')) t(iv)", "",
       "query: avro: column iv, row 1: INTERVAL '1 day 02:00:03.000004' has no Avro duration: a duration holds whole "
       "milliseconds"},
      {"negative interval", "SELECT * FROM (VALUES (INTERVAL '1 day'), (-INTERVAL '1 month')) t(iv)", "",
       "query: avro: column iv, row 2: INTERVAL '-1 month' has no Avro duration: a duration holds no negative part"},
      {"infinite date", "SELECT * FROM (VALUES (DATE '2024-01-01'), (DATE 'infinity')) t(d)", "",
       "query: avro: column d, row 2: DATE 'infinity' has no Avro date"},
      {"infinite timestamp", "SELECT [TIMESTAMP '-infinity'] AS ts", "",
       "query: avro: column ts, row 1: TIMESTAMP '-infinity' is no timestamp Avro holds"},
      {"map with integer keys", "SELECT MAP {1: 'a'} AS m", "",
       "query: avro: column m: a MAP with INTEGER keys has no Avro form (the keys of an Avro map are strings)"},
      {"required field missing", "SELECT 1 AS a",
       R"({"type":"record","name":"R","fields":[{"name":"a","type":"long"},{"name":"b","type":"string"}]})",
       "query: avro: encode row 1: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AvroQvdStageRun run;
    run.sql(std::string("CREATE TABLE up AS ") + c.upstream);
    const auto path = run.scratch().path() / "t.avro";
    write_file(path, "previous");
    auto r = run.call("run_avro_sink", avro_sink_settings(path.string(), c.schema), "up");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display().rfind(c.error_prefix, 0), 0u) << r.error().display();
    EXPECT_EQ(read_file(path), "previous");
    EXPECT_EQ(avro_folder_entries(run.scratch().path()), std::vector<std::string>{"t.avro"});
  }
}

TEST(AvroStages, SinkEdgesOfItsInput) {
  AvroQvdStageRun run;
  run.sql("CREATE TABLE up AS SELECT 1 AS a WHERE false");
  const auto path = run.scratch().path() / "t.avro";
  write_file(path, "previous");
  // No rows: nothing is written, and the schema is never parsed.
  auto none = run.call("run_avro_sink", avro_sink_settings(path.string(), "{nope"), "up");
  ASSERT_TRUE(none.has_value()) << none.error().display();
  EXPECT_EQ(*none, "avro: 0 rows to write to " + path.string());
  EXPECT_EQ(read_file(path), "previous");

  // A given schema: fields the rows lack are null where the type allows; ints and enums resolve.
  run.sql("CREATE OR REPLACE TABLE up AS SELECT 7 AS n, 'B' AS e, 'extra' AS dropped");
  const std::string schema = R"({"type":"record","name":"R","namespace":"x.y","fields":[
      {"name":"n","type":"int"},{"name":"e","type":{"type":"enum","name":"E","symbols":["A","B"]}},
      {"name":"missing","type":["null","string"]}]})";
  auto wrote = run.call("run_avro_sink", avro_sink_settings(path.string(), schema), "up");
  ASSERT_TRUE(wrote.has_value()) << wrote.error().display();
  ASSERT_TRUE(run.call("run_avro_source", avro_source_settings(path.string()), "back").has_value());
  EXPECT_EQ(run.rows("SELECT * FROM back"), Json::parse(R"([{"n":7,"e":"B","missing":null}])"));

  auto missing_folder = run.call("run_avro_sink", avro_sink_settings((run.scratch().path() / "no" / "t.avro").string()), "up");
  ASSERT_FALSE(missing_folder.has_value());
  EXPECT_EQ(missing_folder.error().display().rfind("query: avro: create " + (run.scratch().path() / "no" / "t.avro").string() + ": ", 0), 0u)
      << missing_folder.error().display();
}

// A deflate stream of one stored (uncompressed) block: enough to exercise the inflating path.
std::string avro_stored_deflate(const std::string& data) {
  std::string out;
  out.push_back('\x01');
  auto len = static_cast<std::uint16_t>(data.size());
  auto nlen = static_cast<std::uint16_t>(~len);
  out.append(reinterpret_cast<const char*>(&len), 2);
  out.append(reinterpret_cast<const char*>(&nlen), 2);
  return out + data;
}

TEST(AvroStages, SourceValueMapping) {
  const std::string schema = R"({"type":"record","name":"R","fields":[
    {"name":"n","type":["null","long"]},
    {"name":"ts","type":{"type":"long","logicalType":"timestamp-millis"}},
    {"name":"f","type":"double"},
    {"name":"e","type":{"type":"enum","name":"Suit","symbols":["HEARTS","SPADES"]}},
    {"name":"m","type":{"type":"map","values":"int"}},
    {"name":"d","type":{"type":"bytes","logicalType":"big-decimal"}},
    {"name":"again","type":["null","Suit"]},
    {"name":"u","type":{"type":"fixed","name":"U","size":16,"logicalType":"uuid"}},
    {"name":"tm","type":{"type":"int","logicalType":"time-millis"}},
    {"name":"fx","type":{"type":"fixed","name":"F2","size":2}},
    {"name":"fd","type":{"type":"fixed","name":"D4","size":4,"logicalType":"decimal","precision":9,"scale":2}},
    {"name":"num","type":["null","long","double"]}]})";
  const std::string uuid_bytes("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\xff", 16);
  // big-decimal bytes: the unscaled integer (length, big-endian two's complement), then the scale.
  auto decimal = [](std::string unscaled, int scale) { return avro_str(avro_str(unscaled) + avro_long(scale)); };
  std::string rec1 = avro_long(1) + avro_long(42) + avro_long(1700000000123) + avro_double(std::nan("")) +
                     avro_long(1) + avro_long(1) + avro_str("k") + avro_long(3) + avro_long(0) +
                     decimal(std::string("\x30\x39", 2), 2) + avro_long(1) + avro_long(0) + uuid_bytes +
                     avro_long(45296789) + std::string("\x00\xff", 2) + "\xff\xff\xff\xff" + avro_long(1) + avro_long(5);
  std::string rec2 = avro_long(0) + avro_long(0) + avro_double(2.5) + avro_long(0) + avro_long(1) +
                     avro_str("k") + avro_long(4) + avro_long(0) +
                     decimal(std::string("\xff\x85", 2), 3) + avro_long(0) + uuid_bytes + avro_long(0) + "ab" +
                     std::string("\x00\x00\x30\x39", 4) + avro_long(2) + avro_double(2.5);
  struct Case {
    const char* codec;
    std::string block;
  };
  for (const Case& c : {Case{"", rec1 + rec2}, Case{"deflate", avro_stored_deflate(rec1 + rec2)}}) {
    SCOPED_TRACE(c.codec);
    AvroQvdStageRun run;
    const auto path = run.scratch().path() / "in.avro";
    write_file(path, avro_container(schema, c.codec, {{2, c.block}}));
    auto r = run.call("run_avro_source", avro_source_settings(path.string()), "back");
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(*r, "avro: materialized 2 records into back");
    // Logical types land as their DuckDB types, a union of numbers as DOUBLE once one value is a double.
    EXPECT_EQ(run.rows("SELECT column_name || ' ' || column_type AS c FROM (DESCRIBE back)"), Json::parse(R"J([
      {"c":"n BIGINT"},{"c":"ts TIMESTAMP"},{"c":"f DOUBLE"},{"c":"e VARCHAR"},{"c":"m MAP(VARCHAR, INTEGER)"},
      {"c":"d VARCHAR"},{"c":"again VARCHAR"},{"c":"u UUID"},{"c":"tm TIME"},{"c":"fx BLOB"},{"c":"fd DECIMAL(9,2)"},
      {"c":"num DOUBLE"}])J"));
    EXPECT_EQ(run.rows("SELECT n, ts::VARCHAR AS ts, f::VARCHAR AS f, e, to_json(m)::VARCHAR AS m, d, again, "
                       "u::VARCHAR AS u, tm::VARCHAR AS tm, fx::VARCHAR AS fx, fd::VARCHAR AS fd, num FROM back"),
              Json::parse(R"([
      {"n":42,"ts":"2023-11-14 22:13:20.123","f":"nan","e":"SPADES","m":"{\"k\":3}","d":"123.45","again":"HEARTS",
       "u":"00010203-0405-0607-0809-0a0b0c0d0eff","tm":"12:34:56.789","fx":"\\x00\\xFF","fd":"-0.01","num":5.0},
      {"n":null,"ts":"1970-01-01 00:00:00","f":"2.5","e":"HEARTS","m":"{\"k\":4}","d":"-0.123","again":null,
       "u":"00010203-0405-0607-0809-0a0b0c0d0eff","tm":"00:00:00","fx":"ab","fd":"123.45","num":2.5}])"));
  }
}

TEST(AvroStages, SourceRefusals) {
  const std::string long_schema = R"({"type":"record","name":"R","fields":[{"name":"v","type":"long"}]})";
  std::string good = avro_container(long_schema, "", {{1, avro_long(5)}});
  std::string bad_sync = good;
  bad_sync.back() = 'X';
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;  // the message after "avro: ", "{}" standing for the file's path
  };
  const std::vector<Case> cases{
      {"snappy", avro_container(long_schema, "snappy", {{1, avro_long(5)}}),
       "open container {}: Codec 'snappy' is not supported/enabled"},
      {"xz", avro_container(long_schema, "xz", {}), "open container {}: Codec 'xz' is not supported/enabled"},
      {"not avro", "PAR1 this is not an avro file", "open container {}: "},
      {"truncated last block", good.substr(0, good.size() - 10),
       "{}: read record after 0 record(s): truncated block: no sync marker"},
      {"sync mismatch", bad_sync, "{}: read record after 0 record(s): block sync marker does not match the header's"},
      {"record short of its block count", avro_container(long_schema, "", {{2, avro_long(5)}}),
       "{}: read record after 1 record(s): "},
      {"more records than bytes", avro_container(R"("null")", "", {{50000000, ""}}),
       "{}: read record after 0 record(s): block claims "},
      {"no blocks", avro_container(long_schema, "", {}), "back: query returned 0 records"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AvroQvdStageRun run;
    const auto path = run.scratch().path() / "in.avro";
    write_file(path, c.bytes);
    auto r = run.call("run_avro_source", avro_source_settings(path.string()), "back");
    ASSERT_FALSE(r.has_value());
    std::string expected = c.error;
    if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, path.string());
    if (expected.rfind("back:", 0) != 0) expected = "avro: " + expected;
    EXPECT_EQ(r.error().message().rfind(expected, 0), 0u) << r.error().message();
    EXPECT_FALSE(run.table_exists("back"));
  }

  AvroQvdStageRun run;
  auto missing = run.call("run_avro_source", avro_source_settings("/nonexistent/x.avro"), "back");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "query: avro: open /nonexistent/x.avro: No such file or directory");
}

TEST(AvroStages, CancelBetweenRecordsLandsNothing) {
  AvroQvdStageRun run;
  const auto path = run.scratch().path() / "in.avro";
  write_file(path, avro_container(R"("long")", "", {{3, avro_long(1) + avro_long(2) + avro_long(3)}}));
  run.ctx().cancel->store(true);
  auto r = run.call("run_avro_source", avro_source_settings(path.string()), "back");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
  run.ctx().cancel->store(false);
  EXPECT_FALSE(run.table_exists("back"));
}

}  // namespace
}  // namespace sorbel
