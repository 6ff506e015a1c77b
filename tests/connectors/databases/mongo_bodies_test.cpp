// The MongoDB write and read bodies through the real driver (the "mongo" bridge), against the
// loopback fake server of tests/support/mongo_fake.h: Debian packages no MongoDB server, so the
// fake answers the driver's wire protocol and keeps what it was sent, typed as BSON.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/base/bridge_module.h"
#include "engine/connectors/databases/mongo/client.h"
#include "engine/connectors/databases/mongo/documents.h"
#include "engine/connectors/databases/mongo/mongo_bridge/mongo_bridge.h"
#include "engine/connectors/databases/mongo/read.h"
#include "engine/connectors/databases/mongo/staged_rows.h"
#include "engine/connectors/databases/mongo/write.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/spill/spill.h"
#include "tests/exec/exec_test_support.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/mongo_fake.h"
#include "tests/support/native_stage_call.h"

namespace sorbel {
namespace {

using testing_peers::MongoFake;
using testing_support::ScratchDir;

const MongoBridge& mongo_bridge_table() {
  auto bridge = bridge_table<MongoBridge>("mongo");
  if (!bridge) ADD_FAILURE() << bridge.error().display();
  return **bridge;
}

// Canonical Extended JSON with the driver's spacing taken out.
std::string compact_json(const std::string& text) { return Json::parse(text).dump(); }

// ----- JSON rows as BSON documents -----

struct ToBsonCase {
  std::string_view name;
  std::string_view row;       // a staged line, as DuckDB writes it
  std::string_view expected;  // compact canonical Extended JSON, or the error text
};

class MongoJsonToBson : public testing::TestWithParam<ToBsonCase> {};

TEST_P(MongoJsonToBson, ConvertsOrNamesTheColumn) {
  const auto& c = GetParam();
  const MongoBridge& bridge = mongo_bridge_table();
  std::optional<Json> value = parse_duckdb_json_value(c.row);
  ASSERT_TRUE(value) << c.row;
  auto doc = mongo_document_from_json(bridge, *value, "column", c.row);
  const std::string got = doc ? compact_json(bridge.doc_json(doc->get())) : doc.error();
  EXPECT_EQ(got, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MongoJsonToBson,
    testing::Values(
        ToBsonCase{"scalars_and_64_bit_integers", R"({"n":null,"t":true,"i":5,"low":-9223372036854775808,"d":1.5,"s":"x"})",
                   R"({"n":null,"t":true,"i":{"$numberLong":"5"},"low":{"$numberLong":"-9223372036854775808"},"d":{"$numberDouble":"1.5"},"s":"x"})"},
        ToBsonCase{"nested_values_keep_their_order", R"({"a":[1,{"b":[]}],"o":{"z":1,"a":"2"}})",
                   R"({"a":[{"$numberLong":"1"},{"b":[]}],"o":{"z":{"$numberLong":"1"},"a":"2"}})"},
        ToBsonCase{"non_finite_double", R"({"x":NaN})", R"({"x":{"$numberDouble":"NaN"}})"},
        ToBsonCase{"object_id", R"({"_id":{"$oid":"0123456789abcdef01234567"}})",
                   R"({"_id":{"$oid":"0123456789abcdef01234567"}})"},
        ToBsonCase{"dates_canonical_and_relaxed",
                   R"({"a":{"$date":{"$numberLong":"1700000000000"}},"b":{"$date":"2020-01-02T03:04:05.678Z"}})",
                   R"({"a":{"$date":{"$numberLong":"1700000000000"}},"b":{"$date":{"$numberLong":"1577934245678"}}})"},
        ToBsonCase{"an_explicit_32_bit_integer_stays_one", R"({"i":{"$numberInt":"7"}})", R"({"i":{"$numberInt":"7"}})"},
        ToBsonCase{"decimal_binary_and_uuid",
                   R"({"m":{"$numberDecimal":"1.50"},"b":{"$binary":{"base64":"AQI=","subType":"00"}},"u":{"$uuid":"00112233-4455-6677-8899-aabbccddeeff"}})",
                   R"({"m":{"$numberDecimal":"1.50"},"b":{"$binary":{"base64":"AQI=","subType":"00"}},"u":{"$binary":{"base64":"ABEiM0RVZneImaq7zN3u/w==","subType":"04"}}})"},
        ToBsonCase{"code_regex_timestamp_and_keys",
                   R"({"c":{"$code":"x+1","$scope":{"x":1}},"r":{"$regularExpression":{"pattern":"^a","options":"i"}},"t":{"$timestamp":{"t":1,"i":2}},"k":{"$minKey":1}})",
                   R"({"c":{"$code":"x+1","$scope":{"x":{"$numberInt":"1"}}},"r":{"$regularExpression":{"pattern":"^a","options":"i"}},"t":{"$timestamp":{"t":1,"i":2}},"k":{"$minKey":1}})"},
        ToBsonCase{"extra_keys_make_an_ordinary_document", R"({"a":{"$oid":"0123456789abcdef01234567","x":1}})",
                   R"({"a":{"$oid":"0123456789abcdef01234567","x":{"$numberLong":"1"}}})"},
        ToBsonCase{"a_large_double_is_a_double", R"({"d":1.2345678901234569e+23})", R"({"d":{"$numberDouble":"1.234567890123456858e+23"}})"},
        ToBsonCase{"integer_above_64_bits_signed", R"({"id":1,"big":9223372036854775808})",
                   R"(column "big": the integer 9223372036854775808 is too large for a 64-bit integer)"},
        ToBsonCase{"integer_beyond_any_64_bit_integer", R"({"huge":[123456789012345678901234]})",
                   R"(column "huge": the integer 123456789012345678901234 is too large for a 64-bit integer)"},
        ToBsonCase{"a_decimal_no_double_holds_is_a_decimal128", R"({"amt":12345678901234567.89,"e":1e400})",
                   R"({"amt":{"$numberDecimal":"12345678901234567.89"},"e":{"$numberDecimal":"1E+400"}})"},
        ToBsonCase{"a_decimal_past_34_digits_is_refused", R"({"amt":1234567890123456789012345678901234.56})",
                   R"(column "amt": the number 1234567890123456789012345678901234.56 has no BSON form: a Decimal128 holds 34 digits)"},
        ToBsonCase{"malformed_extended_value", R"({"ok":1,"o":{"$oid":"zz"}})",
                   R"(column "o": Invalid input string "zz", looking for OID)"},
        ToBsonCase{"nul_in_a_field_name", R"({"o":{"a\u0000":1}})",
                   R"(column "o": a field name holds a NUL character, which BSON field names cannot)"},
        ToBsonCase{"a_whole_row_in_extended_form", R"({"$oid":"0123456789abcdef01234567"})",
                   "Could not be serialized to Document, got ObjectId instead"},
        ToBsonCase{"not_an_object", R"([1])", "Could not be serialized to Document, got Array instead"}),
    [](const auto& info) { return std::string(info.param.name); });

// ----- documents read back as JSON rows -----

TEST(MongoBsonToJson, EveryTypeHasItsJsonShape) {
  struct Case {
    std::string_view stored;    // the value of "v", as Extended JSON
    std::string_view expected;  // the row the bridge gives, exactly
  };
  const std::vector<Case> cases = {
      {R"({"$numberDouble":"2.0"})", R"({"v":2.0})"},
      {R"({"$numberDouble":"-0.25"})", R"({"v":-0.25})"},
      {R"({"$numberDouble":"NaN"})", R"({"v":null})"},
      {R"({"$numberDouble":"-Infinity"})", R"({"v":null})"},
      {R"({"$numberInt":"5"})", R"({"v":5})"},
      {R"({"$numberLong":"9007199254740993"})", R"({"v":9007199254740993})"},
      {R"("say \"hi\"\n\u00e9")", R"({"v":"say \"hi\"\né"})"},
      {R"({"$oid":"0123456789abcdef01234567"})", R"({"v":{"$oid":"0123456789abcdef01234567"}})"},
      {R"({"$date":{"$numberLong":"-1"}})", R"({"v":{"$date":{"$numberLong":"-1"}}})"},
      {R"({"$numberDecimal":"1.50"})", R"({"v":{"$numberDecimal":"1.50"}})"},
      {R"({"$binary":{"base64":"AQID","subType":"80"}})", R"({"v":{"$binary":{"base64":"AQID","subType":"80"}}})"},
      {R"({"$timestamp":{"t":7,"i":3}})", R"({"v":{"$timestamp":{"t":7,"i":3}}})"},
      {R"({"$regularExpression":{"pattern":"a\\d","options":"im"}})",
       R"({"v":{"$regularExpression":{"pattern":"a\\d","options":"im"}}})"},
      {R"({"$code":"x+1"})", R"({"v":{"$code":"x+1"}})"},
      {R"({"$code":"y+2","$scope":{"x":{"$numberInt":"1"}}})", R"({"v":{"$code":"y+2","$scope":{"x":1}}})"},
      {R"({"$symbol":"s"})", R"({"v":{"$symbol":"s"}})"},
      {R"({"$undefined":true})", R"({"v":{"$undefined":true}})"},
      {R"({"$maxKey":1})", R"({"v":{"$maxKey":1}})"},
      {R"({"$minKey":1})", R"({"v":{"$minKey":1}})"},
      {R"({"$dbPointer":{"$ref":"db.c","$id":{"$oid":"0123456789abcdef01234567"}}})",
       R"({"v":{"$dbPointer":{"$ref":"db.c","$id":{"$oid":"0123456789abcdef01234567"}}}})"},
      {R"({"b":[true,null,{"c":{"$numberInt":"1"}}]})", R"({"v":{"b":[true,null,{"c":1}]}})"},
  };
  MongoFake fake;
  for (const Case& c : cases) fake.insert_json("db", "types", "{\"v\": " + std::string(c.stored) + "}");
  auto session = MongoSession::open(fake.uri(), 5000);
  ASSERT_TRUE(session) << session.error();
  const MongoBridge& bridge = session->bridge();
  MongoDocPtr filter(bridge.doc_new(), MongoDocFree{&bridge});
  MongoCursor* cursor = bridge.find(session->client(), "db", "types", filter.get(), nullptr, 0);
  std::vector<std::string> rows;
  std::string json, why;
  MongoCursorStep step;
  while ((step = bridge.cursor_next(cursor, &json, &why)) == MongoCursorStep::Document) rows.push_back(json);
  bridge.cursor_free(cursor);
  EXPECT_EQ(step, MongoCursorStep::End) << why;
  ASSERT_EQ(rows.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(rows[i], cases[i].expected) << cases[i].stored;
}

// ----- the staged file -----

TEST(MongoStagedRows, ReadsInBatchesCountingBlankLines) {
  ScratchDir dir;
  testing_support::write_file(dir / "rows.ndjson", "{\"a\":1}\n\n{\"a\":2}\n  \n {\"a\":NaN}\n\n{oops}");
  auto reader = open_staged_rows(dir / "rows.ndjson", 0);
  ASSERT_TRUE(reader) << reader.error();
  std::vector<std::string> seen;
  for (;;) {
    auto batch = read_staged_batch(*reader);
    ASSERT_TRUE(batch) << batch.error();
    if (batch->empty()) break;
    ASSERT_EQ(batch->size(), 1u);  // a batch size of 0 reads one row at a time
    const StagedRow& row = batch->front();
    auto value = parse_staged_row(row);
    seen.push_back(std::to_string(row.line) + ":" + (value ? value->dump() : value.error()));
  }
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], "1:{\"a\":1}");
  EXPECT_EQ(seen[1], "3:{\"a\":2}");
  EXPECT_EQ(seen[2], "5:{\"a\":null}");  // NaN read as a double (dump writes it as null)
  EXPECT_TRUE(seen[3].starts_with("7:staged row 7: query: the DuckDB output could not be read as JSON: ")) << seen[3];

  auto missing = open_staged_rows(dir / "none.ndjson", 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "reading staged rows: No such file or directory");
}

TEST(MongoStagedRows, ALineTooLongForAnyDocumentIsRefused) {
  ScratchDir dir;
  testing_support::write_file(dir / "rows.ndjson", "{\"a\":1}\n" + std::string(kStagedRowMaxBytes + 2, 'x'));
  auto reader = open_staged_rows(dir / "rows.ndjson", 10);
  ASSERT_TRUE(reader);
  auto batch = read_staged_batch(*reader);
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error(), "reading staged row 2: the row is longer than 48 MiB, more than a MongoDB document can hold");
}

// ----- the write body -----

class MongoWrite : public testing::Test {
 protected:
  MongoSinkSettings settings(const std::string& mode = "insert") {
    MongoSinkSettings s;
    s.uri = fake.uri();
    s.database = "shop";
    s.collection = "items";
    s.mode = mode;
    s.time_limit_ms = 5000;
    return s;
  }
  std::filesystem::path staged(const std::string& lines) {
    testing_support::write_file(dir / "rows.ndjson", lines);
    return dir / "rows.ndjson";
  }
  std::expected<std::string, std::string> write(const MongoSinkSettings& s, const std::string& lines,
                                                bool cancelled = false) {
    return mongo_write_rows(s, staged(lines), std::make_shared<std::atomic<bool>>(cancelled));
  }
  std::vector<Json> stored() {
    std::vector<Json> out;
    for (const std::string& doc : fake.documents("shop", "items")) out.push_back(Json::parse(doc));
    return out;
  }

  MongoFake fake;
  ScratchDir dir;
};

TEST_F(MongoWrite, InsertsEveryRowInBatches) {
  MongoSinkSettings s = settings();
  s.batch_size = 2;
  std::string lines;
  for (int i = 1; i <= 7; ++i) lines += "{\"n\":" + std::to_string(i) + ",\"name\":\"r" + std::to_string(i) + "\"}\n";
  auto r = write(s, lines);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "mongodb: inserted 7 docs into shop.items");
  EXPECT_EQ(fake.count("insert"), 4u);
  std::set<std::int64_t> seen;
  for (const Json& doc : stored()) {
    EXPECT_TRUE(doc["_id"].contains("$oid")) << doc;
    seen.insert(std::stoll(doc["n"]["$numberLong"].get<std::string>()));
  }
  EXPECT_EQ(seen, (std::set<std::int64_t>{1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(MongoWrite, ARowThatCannotBeStoredSendsNothingOfItsBatch) {
  auto r = write(settings(), "{\"n\":1}\n{\"n\":9223372036854775808}\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "row cannot be stored as a document: staged row 2: column \"n\": the integer 9223372036854775808 is "
            "too large for a 64-bit integer");
  EXPECT_EQ(fake.count("insert"), 0u);
}

TEST_F(MongoWrite, ALineThatIsNotJsonEndsTheBodyNamingIt) {
  auto r = write(settings(), "{\"n\":1}\n{\"n\":\n");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("staged row 2: query: the DuckDB output could not be read as JSON: ")) << r.error();
  EXPECT_EQ(fake.count("insert"), 0u);
}

TEST_F(MongoWrite, AFailedInsertEndsTheBody) {
  MongoSinkSettings s = settings();
  s.batch_size = 1;
  auto r = write(s, "{\"_id\":1}\n{\"_id\":2}\n{\"_id\":1}\n{\"_id\":3}\n");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("insert_many: ")) << r.error();
  EXPECT_NE(r.error().find("E11000 duplicate key"), std::string::npos) << r.error();
}

TEST_F(MongoWrite, UpsertsAndDeletesByKeyInFileOrder) {
  fake.insert_json("shop", "items", R"({"_id":{"$oid":"0123456789abcdef01234567"},"sku":"a","qty":1})");
  fake.insert_json("shop", "items", R"({"_id":{"$oid":"0123456789abcdef01234568"},"sku":"b","qty":2})");
  fake.insert_json("shop", "items", R"({"_id":{"$oid":"0123456789abcdef01234569"},"sku":"c","qty":3})");
  MongoSinkSettings s = settings("upsert");
  s.key_fields = {"sku"};
  s.delete_field = "op";
  s.batch_size = 2;
  auto r = write(s, R"({"sku":"a","qty":10,"op":"keep"}
{"sku":"b","qty":0,"op":"delete"}
{"sku":"d","qty":4,"op":null}
)");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "mongodb: upserted 2 / deleted 1 docs in shop.items");
  EXPECT_EQ(fake.commands(), (std::vector<std::string>{"update", "delete", "update"}));
  std::vector<Json> docs = stored();
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(docs[0].dump(), R"({"_id":{"$oid":"0123456789abcdef01234567"},"sku":"a","qty":{"$numberLong":"10"}})");
  EXPECT_EQ(docs[1]["sku"], "c");
  EXPECT_EQ(docs[2]["sku"], "d");
  EXPECT_FALSE(docs[2].contains("op"));  // the delete field is never stored
}

TEST_F(MongoWrite, AnUpsertRowWithoutItsKeyFailsNamingItsLine) {
  MongoSinkSettings s = settings("upsert");
  s.key_fields = {"sku", "shop"};
  auto r = write(s, "{\"sku\":\"a\",\"shop\":1}\n\n{\"sku\":\"b\",\"shop\":null}\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "staged row 3: the key field \"shop\" is missing or null, so the row cannot be matched to a document; "
            "every row of an upsert needs a value in each of the conflictColumns");
  EXPECT_EQ(fake.count("update"), 1u);  // what came before stays written
}

TEST_F(MongoWrite, ReplaceDropsTheCollectionFirst) {
  fake.insert_json("shop", "items", R"({"old":true})");
  testing::internal::CaptureStderr();
  auto r = write(settings("replace"), "{\"n\":1}\n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(fake.commands(), (std::vector<std::string>{"drop", "insert"}));
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(stored()[0]["n"]["$numberLong"], "1");
  // A collection that does not exist yet is no reason to warn.
  auto again = write(settings("replace"), "{\"n\":2}\n");
  MongoSinkSettings other = settings("replace");
  other.collection = "fresh";
  auto fresh = write(other, "{\"n\":3}\n");
  const std::string warnings = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(again && fresh);
  EXPECT_EQ(warnings, "");
  EXPECT_EQ(fake.documents("shop", "fresh").size(), 1u);
}

TEST_F(MongoWrite, ACancelledRunWritesNothing) {
  fake.insert_json("shop", "items", R"({"old":true})");
  auto r = write(settings("replace"), "{\"n\":1}\n", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cancelled");
  EXPECT_EQ(fake.commands(), (std::vector<std::string>{"drop"}));
}

TEST(MongoDeleteMark, ComparesByTheFieldsType) {
  struct Case {
    const char* value;
    const char* mark;
    bool deletes;
  };
  for (const Case& c : {Case{R"("delete")", "delete", true}, Case{R"("Delete")", "delete", false},
                        Case{"true", "true", true}, Case{"false", "true", false}, Case{"1", "1.0", true},
                        Case{"1.0", "1", true}, Case{"1", " 1", false}, Case{R"({"$numberInt":"1"})", "1", true},
                        Case{"null", "null", false}, Case{"[1]", "1", false}}) {
    EXPECT_EQ(mongo_marks_delete(Json::parse(c.value), c.mark), c.deletes) << c.value << " / " << c.mark;
  }
}

// ----- connections and credentials -----

TEST_F(MongoWrite, ConnectionsFailWithinTheirTimeLimit) {
  MongoSinkSettings bad = settings();
  bad.uri = "mongodb://";
  auto refused = write(bad, "{\"n\":1}\n");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("connect: ")) << refused.error();

  // Nothing listens there: the server selection gives up after the limit it was given.
  MongoSinkSettings unreachable = settings();
  unreachable.uri = "mongodb://127.0.0.1:" + std::to_string(testing_peers::free_loopback_port()) + "/";
  unreachable.time_limit_ms = 200;
  auto none = write(unreachable, "{\"n\":1}\n");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().starts_with("insert_many: No suitable servers found")) << none.error();
}

TEST_F(MongoWrite, CredentialsNeverReachTheMessage) {
  MongoSinkSettings s = settings();
  s.uri = "mongodb://alice:s3cret%2Fpass@127.0.0.1:" + std::to_string(fake.port()) + "/";
  auto r = write(s, "{\"n\":1}\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "insert_many: Authentication failed.");

  const std::string uri = "mongodb://alice:s3cret%2Fpass@h1,h2/db?tls=true";
  EXPECT_EQ(mongo_redact("failed on " + uri, uri), "failed on mongodb://h1,h2/db?tls=true");
  EXPECT_EQ(mongo_redact("user alice with s3cret/pass or s3cret%2Fpass", uri), "user alice with *** or ***");
  EXPECT_EQ(mongo_uri_secrets("mongodb://u@h/"), std::vector<std::string>{});
}

// ----- the read body -----

class MongoRead : public testing::Test {
 protected:
  MongoSourceSettings settings() {
    MongoSourceSettings s;
    s.relation = "docs";
    s.uri = fake.uri();
    s.database = "db";
    s.collection = "c";
    s.time_limit_ms = 5000;
    return s;
  }
  std::expected<std::uint64_t, std::string> read(const MongoSourceSettings& s) {
    auto spill = spill_create("mongodb", std::nullopt, dir.path());
    if (!spill) return std::unexpected(spill.error().display());
    return mongo_read_rows(s, std::move(*spill), testing_support::real_duckdb(), database);
  }
  Json rows(const std::string& sql) { return testing_support::query_rows_json(testing_support::real_duckdb(), database, sql); }
  void seed(int count) {
    for (int i = 1; i <= count; ++i)
      fake.insert_json("db", "c", "{\"_id\":{\"$oid\":\"00000000000000000000000" + std::to_string(i) + "\"},\"n\":" +
                                      std::to_string(i) + ",\"tag\":\"t" + std::to_string(i % 2) + "\"}");
  }

  MongoFake fake;
  ScratchDir dir;
  std::string database = (dir.path() / "run.duckdb").string();
};

TEST_F(MongoRead, FindPagesThroughEveryBatch) {
  seed(5);
  auto r = read(settings());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 5u);
  EXPECT_EQ(fake.commands(), (std::vector<std::string>{"find", "getMore", "getMore"}));
  EXPECT_EQ(rows("SELECT n, tag, _id['$oid'] AS id FROM docs ORDER BY n").dump(),
            R"([{"n":1,"tag":"t1","id":"000000000000000000000001"},{"n":2,"tag":"t0","id":"000000000000000000000002"},)"
            R"({"n":3,"tag":"t1","id":"000000000000000000000003"},{"n":4,"tag":"t0","id":"000000000000000000000004"},)"
            R"({"n":5,"tag":"t1","id":"000000000000000000000005"}])");
}

TEST_F(MongoRead, FilterProjectionAndLimitShapeTheFind) {
  seed(5);
  MongoSourceSettings s = settings();
  s.filter = R"({"_id":{"$oid":"000000000000000000000003"}})";
  auto one = read(s);
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(rows("SELECT n FROM docs").dump(), R"([{"n":3}])");

  s.filter = R"({"tag":"t1"})";
  s.projection = R"({"_id":0,"n":1})";
  s.limit = 2;
  auto two = read(s);
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ(rows("SELECT * FROM docs").dump(), R"([{"n":1},{"n":3}])");
  EXPECT_NE(fake.last("find").find(R"("limit" : { "$numberLong" : "2" })"), std::string::npos) << fake.last("find");
}

TEST_F(MongoRead, APipelineReplacesTheFind) {
  seed(5);
  MongoSourceSettings s = settings();
  s.filter = R"({"n":1})";
  s.limit = 1;
  s.pipeline = R"([{"$match":{"n":{"$gt":2}}},{"$sort":{"n":-1}},{"$project":{"_id":0,"n":1}}])";
  auto r = read(s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 3u);
  EXPECT_EQ(fake.count("find"), 0u);
  EXPECT_EQ(rows("SELECT n FROM docs").dump(), R"([{"n":5},{"n":4},{"n":3}])");
}

TEST_F(MongoRead, FailuresNameTheirStep) {
  seed(3);
  struct Case {
    std::optional<std::string> filter, projection, pipeline;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "[{\"$match\":", "bad pipeline JSON: "},
      {std::nullopt, std::nullopt, R"({"$match":{}})", "pipeline must be a JSON array of stages"},
      {std::nullopt, std::nullopt, "[{\"$limit\":1},5]",
       "pipeline stage to bson: stage 2: Could not be serialized to Document, got Int64 instead"},
      {std::nullopt, std::nullopt, R"([{"$bogus":1}])", "aggregate: Unrecognized pipeline stage name: '$bogus'"},
      {"{n:1}", std::nullopt, std::nullopt, "bad filter JSON: "},
      {R"({"$oid":"000000000000000000000001"})", std::nullopt, std::nullopt,
       "filter to bson: Could not be serialized to Document, got ObjectId instead"},
      {std::nullopt, "[", std::nullopt, "bad projection JSON: "},
      {std::nullopt, R"({"d":{"$date":"not a date"}})", std::nullopt, "projection to bson: field \"d\": "},
      {R"({"n":{"$near":1}})", std::nullopt, std::nullopt, "find: unknown operator: $near"},
      {R"({"n":99})", std::nullopt, std::nullopt,
       "finalize: query: docs: query returned 0 records and no schema is declared to type an empty result"},
  };
  for (const Case& c : cases) {
    MongoSourceSettings s = settings();
    s.filter = c.filter;
    s.projection = c.projection;
    s.pipeline = c.pipeline;
    auto r = read(s);
    ASSERT_FALSE(r) << c.prefix;
    EXPECT_TRUE(r.error().starts_with(c.prefix)) << r.error();
  }
  // A failure once the first batch has arrived is the cursor's.
  fake.fail_get_more();
  auto r = read(settings());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("cursor: cursor id ")) << r.error();
}

// A threadsafe death test starts this program anew, so the bridge is not loaded yet when the
// child points the loader at a folder without it.
TEST(MongoBridgeMissing, ConnectSaysTheSupportCouldNotBeLoaded) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ScratchDir empty;
        set_bridge_folder(empty.path().string());
        auto session = MongoSession::open("mongodb://127.0.0.1:1/", 100);
        std::fprintf(stderr, "%s\n", session ? "opened" : session.error().c_str());
        std::exit(0);
      },
      testing::ExitedWithCode(0), "connect: mongo support could not be loaded: ");
}

}  // namespace
}  // namespace sorbel
