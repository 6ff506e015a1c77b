// The Avro source and sink against real files and the real duckdb program: round trips through
// our own writer, and hand-made containers for what it never writes (deflate blocks, codecs we
// refuse, logical types, damaged blocks).

#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "engine/connectors/files/avro_stages.h"
#include "tests/connectors/files/avro_qvd_test_support.h"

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

TEST(AvroFieldSchema, UnionFollowsTheFirstNonNullValue) {
  std::vector<JsonValue> rows{Json{{"a", nullptr}, {"b", 1}, {"c", nullptr}, {"d", Json::array({1})}},
                              Json{{"a", true}, {"b", 2.5}, {"c", nullptr}, {"d", nullptr}}};
  EXPECT_EQ(avro_field_schema("a", rows), Json::parse(R"({"name":"a","type":["null","boolean"]})"));
  EXPECT_EQ(avro_field_schema("b", rows), Json::parse(R"({"name":"b","type":["null","long","double"]})"));
  EXPECT_EQ(avro_field_schema("c", rows), Json::parse(R"({"name":"c","type":["null","string"]})"));
  EXPECT_EQ(avro_field_schema("d", rows), Json::parse(R"({"name":"d","type":["null","string"]})"));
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
    {"id":2,"name":"name 2","score":0.5,"even":true,"maybe":2,"pair":"[2,3]","never":null},
    {"id":3,"name":"name 3","score":0.75,"even":false,"maybe":null,"pair":"[3,4]","never":null}])"));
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


// Numbers a long or a double holds go as numbers, NaN and the infinities as doubles; a number
// column that only digits hold becomes a string field of those digits, not a rounded double.
TEST(AvroStages, NumbersKeepEveryDigit) {
  AvroQvdStageRun run;
  run.sql(
      "CREATE TABLE up AS SELECT * FROM (VALUES "
      "(1, 12345678901234567.89::DECIMAL(38,2), '170141183460469231731687303715884105727'::HUGEINT, "
      "18446744073709551615::UBIGINT, 9007199254740993::BIGINT, 'NaN'::DOUBLE, 2.50::DECIMAL(10,2)), "
      "(2, -0.01, '-170141183460469231731687303715884105727', 0, -1, 'Infinity', 0.1), "
      "(3, NULL, NULL, NULL, NULL, '-Infinity', NULL)) t(id, d2, huge, ubig, big, dbl, small)");
  const std::string path = (run.scratch().path() / "n.avro").string();
  auto wrote = run.call("run_avro_sink", avro_sink_settings(path), "up");
  ASSERT_TRUE(wrote.has_value()) << wrote.error().display();
  const std::string file = read_file(path);
  EXPECT_NE(file.find(R"({"name":"d2","type":["null","string"]})"), std::string::npos);
  EXPECT_NE(file.find(R"({"name":"ubig","type":["null","string"]})"), std::string::npos);
  EXPECT_NE(file.find(R"({"name":"big","type":["null","long","double"]})"), std::string::npos);
  EXPECT_NE(file.find(R"({"name":"small","type":["null","long","double"]})"), std::string::npos);
  // The doubles on disk (little-endian), which the source hands on as null, JSON having no form
  // for them.
  for (const double special : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity()}) {
    const std::string bytes(reinterpret_cast<const char*>(&special), sizeof special);
    EXPECT_NE(file.find(bytes), std::string::npos) << special;
  }
  auto read = run.call("run_avro_source", avro_source_settings(path), "back");
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(run.rows("SELECT id, d2, huge, ubig, big, CAST(dbl AS VARCHAR) AS dbl, small FROM back ORDER BY id"),
            Json::parse(R"([
    {"id":1,"d2":"12345678901234567.89","huge":"170141183460469231731687303715884105727",
     "ubig":"18446744073709551615","big":9007199254740993,"dbl":null,"small":2.5},
    {"id":2,"d2":"-0.01","huge":"-170141183460469231731687303715884105727","ubig":"0","big":-1,"dbl":null,
     "small":0.1},
    {"id":3,"d2":null,"huge":null,"ubig":null,"big":null,"dbl":null,"small":null}])"));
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
    {"name":"u","type":{"type":"fixed","name":"U","size":16,"logicalType":"uuid"}}]})";
  const std::string uuid_bytes("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\xff", 16);
  // big-decimal bytes: the unscaled integer (length, big-endian two's complement), then the scale.
  auto decimal = [](std::string unscaled, int scale) { return avro_str(avro_str(unscaled) + avro_long(scale)); };
  std::string rec1 = avro_long(1) + avro_long(42) + avro_long(1700000000123) + avro_double(std::nan("")) +
                     avro_long(1) + avro_long(1) + avro_str("k") + avro_long(3) + avro_long(0) +
                     decimal(std::string("\x30\x39", 2), 2) + avro_long(1) + avro_long(0) + uuid_bytes;
  std::string rec2 = avro_long(0) + avro_long(0) + avro_double(2.5) + avro_long(0) + avro_long(1) +
                     avro_str("k") + avro_long(4) + avro_long(0) +
                     decimal(std::string("\xff\x85", 2), 3) + avro_long(0) + uuid_bytes;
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
    EXPECT_EQ(run.rows("SELECT n, ts, f, e, to_json(m)::VARCHAR AS m, d, again, u FROM back"), Json::parse(R"([
      {"n":42,"ts":1700000000123,"f":null,"e":"SPADES","m":"{\"k\":3}","d":"123.45","again":"HEARTS",
       "u":"00010203-0405-0607-0809-0a0b0c0d0eff"},
      {"n":null,"ts":0,"f":2.5,"e":"HEARTS","m":"{\"k\":4}","d":"-0.123","again":null,
       "u":"00010203-0405-0607-0809-0a0b0c0d0eff"}])"));
  }
}

TEST(AvroStages, SourceRefusals) {
  const std::string long_schema = R"({"type":"record","name":"R","fields":[{"name":"v","type":"long"}]})";
  const std::string bytes_schema = R"({"type":"record","name":"R","fields":[{"name":"v","type":"bytes"}]})";
  const std::string fixed_schema =
      R"({"type":"record","name":"R","fields":[{"name":"v","type":{"type":"fixed","name":"F","size":2}}]})";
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
      {"bytes field", avro_container(bytes_schema, "", {{1, avro_str("ab")}}),
       "{}: value -> json after 0 record(s): Failed to deserialize Avro value into value: invalid type: byte array, "
       "expected any valid JSON value"},
      {"fixed field", avro_container(fixed_schema, "", {{1, "ab"}}),
       "{}: value -> json after 0 record(s): Failed to deserialize Avro value into value: invalid type: byte array, "
       "expected any valid JSON value"},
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
