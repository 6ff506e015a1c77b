// snk.mongodb and src.mongodb: what the node compiler stores for them, and their stages run the
// way the run loop runs them against the loopback fake MongoDB server of
// tests/support/mongo_fake.h (Debian packages no MongoDB server, so the fake answers the real
// driver's wire protocol and keeps what it was sent, typed as BSON).

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>
#include <string>
#include <vector>

#include "engine/plan/compilers/node_compiler.h"
#include "engine/plan/compilers/services/service_connector_compiler.h"
#include "engine/connectors/databases/databases_connectors.h"
#include "engine/connectors/databases/mongo/stages.h"
#include "tests/connectors/services/service_node_compile.h"
#include "tests/connectors/services/services_test_support.h"
#include "tests/support/mongo_fake.h"

namespace sorbel::services_testing {
namespace {

using testing_peers::MongoFake;

// The MongoDB stages are bound by the database family.
class MongoStageRun : public testing_support::NativeStageRun {
 public:
  MongoStageRun() : NativeStageRun(register_database_connectors) {}
};

// ----- compiling the two nodes -----

Result<PlanStage> compile_mongo_node(std::string_view component, std::string_view props, bool wired) {
  return compile_service_node(service_node(component, Json::parse(props), "Docs"), upstream_inputs(wired));
}

struct MongoCompileCase {
  std::string_view name;
  std::string_view component;
  std::string_view props;
  std::string_view expected;  // the whole settings record as compact JSON, or the error message
};

class MongoCompile : public testing::TestWithParam<MongoCompileCase> {};

TEST_P(MongoCompile, StoresTheRecordOrRefuses) {
  const auto& c = GetParam();
  const bool sink = c.component.starts_with("snk.");
  auto stage = compile_mongo_node(c.component, c.props, sink);
  if (!c.expected.starts_with("{")) {
    ASSERT_FALSE(stage) << stage->native->settings->dump();
    EXPECT_EQ(stage.error().kind(), ErrorKind::Config);
    EXPECT_EQ(stage.error().message(), fmt::format("Docs ({} / n1): {}", c.component, c.expected));
    return;
  }
  ASSERT_TRUE(stage) << stage.error().display();
  ASSERT_TRUE(stage->native);
  EXPECT_EQ(stage->native->kind, sink ? kMongoSinkKind : kMongoSourceKind);
  EXPECT_EQ(stage->native->settings->dump(), c.expected);
  EXPECT_TRUE(stage->sql.empty());
  EXPECT_EQ(stage->is_sink(), sink);
  EXPECT_EQ(stage->input_relation, sink ? std::optional<std::string>("up") : std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MongoCompile,
    testing::Values(
        MongoCompileCase{"sink_defaults", "snk.mongodb", R"({"uri":"mongodb://h","database":"d","collection":"c"})",
                         R"({"relation":"up","uri":"mongodb://h","database":"d","collection":"c","mode":"insert",)"
                         R"("conflict_columns":[],"delete_value":"delete","delete_column":null,"batch_size":1000})"},
        MongoCompileCase{"sink_upsert_keys_and_delete_mark", "snk.mongodb",
                         R"({"connectionString":"mongodb://h","database":"d","collection":"c","mode":"upsert",)"
                         R"("conflictColumns":"sku, shop","deleteColumn":"op","deleteValue":"","batchSize":50})",
                         R"({"relation":"up","uri":"mongodb://h","database":"d","collection":"c","mode":"upsert",)"
                         R"("conflict_columns":["sku","shop"],"delete_value":"delete","delete_column":"op","batch_size":50})"},
        MongoCompileCase{"sink_overwrite_is_replace_without_keys", "snk.mongodb",
                         R"({"uri":"mongodb://h","database":"d","collection":"c","mode":"overwrite",)"
                         R"("conflictColumns":["id"],"deleteColumn":"op","batchSize":0})",
                         R"({"relation":"up","uri":"mongodb://h","database":"d","collection":"c","mode":"replace",)"
                         R"("conflict_columns":[],"delete_value":"delete","delete_column":null,"batch_size":1000})"},
        MongoCompileCase{"sink_empty_uri_does_not_fall_back", "snk.mongodb",
                         R"({"uri":"","connectionString":"mongodb://h","database":"d","collection":"c"})",
                         "snk.mongodb: uri required (mongodb://...)"},
        MongoCompileCase{"sink_no_database", "snk.mongodb", R"({"uri":"mongodb://h","collection":"c"})",
                         "snk.mongodb: database required"},
        MongoCompileCase{"sink_no_collection", "snk.mongodb", R"({"uri":"mongodb://h","database":"d","collection":""})",
                         "snk.mongodb: collection required"},
        MongoCompileCase{"sink_unknown_mode", "snk.mongodb",
                         R"({"uri":"mongodb://h","database":"d","collection":"c","mode":"merge"})",
                         R"(snk.mongodb: unknown mode "merge" - expected "insert", "replace" (drop the collection first) or "upsert")"},
        MongoCompileCase{"sink_upsert_without_keys", "snk.mongodb",
                         R"({"uri":"mongodb://h","database":"d","collection":"c","mode":"upsert"})",
                         "snk.mongodb: mode \"upsert\" needs conflictColumns - the column(s) identifying an existing row, "
                         "e.g. conflictColumns: [\"id\"]. Without them the write would insert every row again on each run."},
        MongoCompileCase{"source_find", "src.mongodb",
                         R"({"uri":"mongodb://h","database":"d","collection":"c","filter":" {\"a\":1} ","projection":"  ",)"
                         R"("limit":1,"pipeline":""})",
                         R"({"limit":1,"node_id":"n1","uri":"mongodb://h","database":"d","collection":"c",)"
                         R"("filter":"{\"a\":1}","projection":null,"pipeline":null})"},
        MongoCompileCase{"source_limit_must_be_a_whole_number_of_at_least_one", "src.mongodb",
                         R"({"uri":"mongodb://h","database":"d","collection":"c","limit":2.5})",
                         R"({"limit":null,"node_id":"n1","uri":"mongodb://h","database":"d","collection":"c",)"
                         R"("filter":null,"projection":null,"pipeline":null})"},
        MongoCompileCase{"source_json_written_in_place_of_its_text", "src.mongodb",
                         R"({"uri":"mongodb://h","database":"d","collection":"c","limit":-5,"filter":{"a":1},)"
                         R"("pipeline":[{"$match":{}}]})",
                         R"({"limit":null,"node_id":"n1","uri":"mongodb://h","database":"d","collection":"c",)"
                         R"("filter":"{\"a\":1}","projection":null,"pipeline":"[{\"$match\":{}}]"})"},
        MongoCompileCase{"source_empty_uri_does_not_fall_back", "src.mongodb",
                         R"({"uri":"","connectionString":"mongodb://h","database":"d","collection":"c"})",
                         "src.mongodb: uri required"},
        MongoCompileCase{"source_no_collection", "src.mongodb", R"({"uri":"mongodb://h","database":"d"})",
                         "src.mongodb: collection required"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MongoCompileInput, ASinkWithNothingWiredInIsRefused) {
  auto stage = compile_mongo_node("snk.mongodb", R"({"uri":"mongodb://h","database":"d","collection":"c"})", false);
  ASSERT_FALSE(stage);
  EXPECT_EQ(stage.error().message(), "Docs (n1) is missing its 'main' input");
}

// ----- the stages -----

class MongoStages : public testing::Test {
 protected:
  Json sink_settings(const std::string& mode = "insert") {
    return Json{{"relation", "up"},      {"uri", fake.uri()},         {"database", "shop"},
                {"collection", "items"}, {"mode", mode},              {"conflict_columns", Json::array()},
                {"delete_value", "delete"}, {"delete_column", nullptr}, {"batch_size", 1000},
                {"time_limit_ms", 5000}};
  }
  Json source_settings() {
    return Json{{"limit", nullptr},      {"node_id", "n1"},     {"uri", fake.uri()}, {"database", "shop"},
                {"collection", "items"}, {"filter", nullptr},   {"projection", nullptr},
                {"pipeline", nullptr},   {"time_limit_ms", 5000}};
  }
  std::vector<Json> stored(const std::string& coll = "items") {
    std::vector<Json> out;
    for (const std::string& doc : fake.documents("shop", coll)) out.push_back(Json::parse(doc));
    return out;
  }
  // The sink's staging folders in the run's private folder.
  std::vector<std::string> staging_folders() {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(run.dir()))
      if (entry.path().filename().string().starts_with("sorbel-mongo-")) out.push_back(entry.path().filename());
    return out;
  }

  MongoFake fake;
  MongoStageRun run;
};

TEST_F(MongoStages, TheSinkWritesDuckDbRowsAsTypedDocuments) {
  run.sql(R"(CREATE TABLE up AS SELECT * FROM (VALUES
      (1::BIGINT, 'a', 2.5::DOUBLE, true, NULL::VARCHAR, DATE '2024-01-02', [1, 2], {'k': 'v'}),
      (2::BIGINT, 'b''s', -1.0::DOUBLE, false, 'n', DATE '1999-12-31', [], {'k': NULL})
    ) t(id, name, price, ok, note, day, tags, meta))");
  // An earlier process with this pid crashed in the middle of the next run's folder.
  const fs::path leftover = run.dir() / fmt::format("sorbel-mongo-{}-{}", ::getpid(), mongo_staging_counter());
  fs::create_directories(leftover);
  write_file(leftover / "rows.ndjson", "{\"stale\":true}\n");

  auto r = run.call(kMongoSinkKind, sink_settings(), "sink");
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(*r, "mongodb: inserted 2 docs into shop.items");
  std::vector<Json> docs = stored();
  ASSERT_EQ(docs.size(), 2u);
  std::set<std::string> seen;
  for (Json& doc : docs) {
    doc.erase("_id");
    seen.insert(doc.dump());
  }
  EXPECT_EQ(seen, (std::set<std::string>{
                      R"({"id":{"$numberLong":"1"},"name":"a","price":{"$numberDouble":"2.5"},"ok":true,"note":null,)"
                      R"("day":"2024-01-02","tags":[{"$numberLong":"1"},{"$numberLong":"2"}],"meta":{"k":"v"}})",
                      R"({"id":{"$numberLong":"2"},"name":"b's","price":{"$numberDouble":"-1.0"},"ok":false,"note":"n",)"
                      R"("day":"1999-12-31","tags":[],"meta":{"k":null}})"}));
  EXPECT_EQ(staging_folders(), std::vector<std::string>{});
}

TEST_F(MongoStages, AnEmptyUpstreamLeavesTheCollectionAsItWas) {
  run.sql("CREATE TABLE up (id BIGINT)");
  fake.insert_json("shop", "items", R"({"kept":true})");
  auto r = run.call(kMongoSinkKind, sink_settings("replace"), "sink");
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(*r, "mongodb: 0 rows upstream, left shop.items as it was");
  EXPECT_EQ(fake.commands(), std::vector<std::string>{});
  EXPECT_EQ(stored().size(), 1u);
}

TEST_F(MongoStages, SinkFailuresKeepTheirKindAndLeaveNoStagingBehind) {
  run.sql("CREATE TABLE up AS SELECT 1 AS _id UNION ALL SELECT 1");
  Json settings = sink_settings();
  settings["batch_size"] = 1;
  auto failed = run.call(kMongoSinkKind, settings, "sink");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::Query);
  EXPECT_TRUE(failed.error().message().starts_with("mongodb sink: insert_many: E11000")) << error_text(failed);
  EXPECT_EQ(fake.count("insert"), 2u);  // one row per batch: the second batch failed
  EXPECT_EQ(staging_folders(), std::vector<std::string>{});

  // The export is cancelled with the run.
  run.ctx().cancel->store(true);
  auto cancelled = run.call(kMongoSinkKind, sink_settings(), "sink");
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(staging_folders(), std::vector<std::string>{});
}

TEST_F(MongoStages, TheSourceLandsEveryDocumentAndIgnoresTheCancelFlag) {
  for (int i = 1; i <= 3; ++i)
    fake.insert_json("shop", "items", fmt::format(R"({{"n":{},"at":{{"$date":{{"$numberLong":"{}"}}}}}})", i, i * 1000));
  // The source is handed only the DuckDB program: a run stopped meanwhile stops after it.
  run.ctx().cancel->store(true);
  auto r = run.call(kMongoSourceKind, source_settings(), "n1");
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(*r, "mongodb: materialized 3 docs into n1");
  EXPECT_EQ(run.rows(R"(SELECT n, "at"['$date']['$numberLong'] AS ms FROM n1 ORDER BY n)").dump(),
            R"([{"n":1,"ms":"1000"},{"n":2,"ms":"2000"},{"n":3,"ms":"3000"}])");
}

TEST_F(MongoStages, SourceFailuresAreQueryErrors) {
  auto empty = run.call(kMongoSourceKind, source_settings(), "n1");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), ErrorKind::Query);
  EXPECT_EQ(empty.error().message(),
            "mongodb source: finalize: query: n1: query returned 0 records and no schema is declared to type an "
            "empty result");

  for (int i = 0; i < 3; ++i) fake.insert_json("shop", "items", R"({"n":1})");
  fake.fail_get_more();
  auto cursor = run.call(kMongoSourceKind, source_settings(), "n1");
  ASSERT_FALSE(cursor);
  EXPECT_EQ(cursor.error().kind(), ErrorKind::Query);
  EXPECT_TRUE(cursor.error().message().starts_with("mongodb source: cursor: ")) << error_text(cursor);
}

}  // namespace
}  // namespace sorbel::services_testing
