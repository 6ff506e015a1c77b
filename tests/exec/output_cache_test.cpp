#include "engine/exec/loop/output_cache.h"

#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "engine/doc/pipeline_doc.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/properties/lint.h"
#include "tests/exec/exec_test_support.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using testing_support::EnvOverride;
using testing_support::real_duckdb;
using testing_support::ScratchDir;

TEST(CanonicalHash, IgnoresMemberOrderButNotTypesOrValues) {
  Json a = Json::parse(R"({"b":[1,"x",{"q":null,"p":true}],"a":"1"})");
  Json b = Json::parse(R"({"a":"1","b":[1,"x",{"p":true,"q":null}]})");
  EXPECT_EQ(canonical_json_hash(a), canonical_json_hash(b));
  EXPECT_EQ(canonical_json_hash(a).size(), 64u);
  EXPECT_NE(canonical_json_hash(Json::parse(R"({"a":"1"})")),
            canonical_json_hash(Json::parse(R"({"a":1})")));
  EXPECT_NE(canonical_json_hash(Json::parse(R"(["a,b"])")),
            canonical_json_hash(Json::parse(R"(["a","b"])")));
}

TEST(OutputCacheSettings, OnlyCacheableComponentsThatAsk) {
  auto make = [](std::string comp, Json props) {
    PipelineNode n;
    n.id = "n";
    n.data.componentId = std::move(comp);
    n.data.properties = JsonValue(std::move(props));
    return n;
  };
  PlanStage s;
  fill_output_cache_settings(s, make("src.xml", Json{{"cacheOutput", true}, {"path", "a"}}));
  EXPECT_TRUE(s.cache_output);
  std::string digest = s.cache_key;
  EXPECT_EQ(digest.size(), 64u);
  // The switch itself and secrets do not change the digest; a real setting does.
  fill_output_cache_settings(
      s, make("src.xml", Json{{"path", "a"}, {"password", "p"}, {"cacheOutput", true}}));
  EXPECT_EQ(s.cache_key, digest);
  fill_output_cache_settings(s, make("src.xml", Json{{"cacheOutput", true}, {"path", "b"}}));
  EXPECT_NE(s.cache_key, digest);
  fill_output_cache_settings(s, make("src.xml", Json{{"cacheOutput", "true"}}));
  EXPECT_FALSE(s.cache_output);
  fill_output_cache_settings(s, make("xf.filter", Json{{"cacheOutput", true}}));
  EXPECT_FALSE(s.cache_output);
}

class OutputCache : public testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(real_duckdb())) GTEST_SKIP() << "duckdb not built";
    stage_.node_id = "n1";
    stage_.component_id = "src.xml";
    stage_.cache_output = true;
    stage_.cache_key = std::string(64, 'a');
    stage_.cache_input = "src";
  }
  std::string db(const std::string& name, const std::string& src_rows) {
    std::string path = (dir_ / name).string();
    auto r = run_duckdb_sql(real_duckdb(), path,
                            "CREATE TABLE src AS SELECT * FROM (VALUES " + src_rows + ") t(id, v);");
    EXPECT_TRUE(r) << r.error().display();
    return path;
  }
  // The stage itself: something the cache must give back unchanged.
  void run_stage(const std::string& database) {
    auto r = run_duckdb_sql(real_duckdb(), database,
                            "CREATE OR REPLACE TABLE n1 AS SELECT id * 10 AS x, v FROM src;");
    ASSERT_TRUE(r) << r.error().display();
  }

  ScratchDir dir_;
  EngineContext ctx_ = new_run_handle(real_duckdb());
  PlanStage stage_;
};

TEST_F(OutputCache, SecondRunRestoresTheStoredOutput) {
  EnvOverride ws("SORBEL_WORKSPACE", dir_.path().string());
  EnvOverride on("SORBEL_NO_CACHE", std::nullopt);
  ctx_.settings = read_engine_settings();  // as a context made under these variables reads them
  std::map<std::string, std::string> keys;
  std::optional<OutputCacheKey> key;

  std::string first = db("first.duckdb", "(1,'a'),(2,'b')");
  EXPECT_EQ(outcache_try_restore(ctx_, first, stage_, std::string("My Pipe"), keys, key), std::nullopt);
  ASSERT_TRUE(key);
  EXPECT_EQ(keys.at("n1"), key->key);
  EXPECT_EQ(key->dir, dir_.path() / "cache" / "My Pipe" / "n1");
  run_stage(first);
  // A link planted under a name the store could predict is never written through.
  fs::create_directories(key->dir);
  testing_support::write_file(dir_ / "victim", "keep");
  fs::create_symlink(dir_ / "victim", key->dir / (key->key + ".writing.parquet"));
  outcache_store_stage(ctx_, first, stage_, *key);
  EXPECT_TRUE(outcache_exists(*key));
  EXPECT_EQ(testing_support::read_file(dir_ / "victim"), "keep");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(key->dir)) ++entries;
  EXPECT_EQ(entries, 2u) << "the entry and the planted link, no partial file";
  {
    std::lock_guard lock(ctx_.node_outputs->mu);
    const auto& out = ctx_.node_outputs->value.at("n1");
    EXPECT_EQ(out.cacheKey, key->key);
    EXPECT_EQ(out.columns, (std::vector<std::string>{"x", "v"}));
  }

  // Same rows in another order: same key, and the stage is restored instead of run.
  std::string second = db("second.duckdb", "(2,'b'),(1,'a')");
  std::map<std::string, std::string> keys2;
  std::optional<OutputCacheKey> key2;
  auto summary = outcache_try_restore(ctx_, second, stage_, std::string("My Pipe"), keys2, key2);
  ASSERT_TRUE(summary);
  EXPECT_TRUE(std::regex_match(*summary, std::regex("reused cached output [0-9a-f]{12}")));
  EXPECT_EQ(*summary, "reused cached output " + key->key.substr(0, 12));
  auto rows = duckdb_query_json_rows(ctx_, second, "SELECT x, v FROM n1 ORDER BY x");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[1]->dump(), R"({"x":20,"v":"b"})");

  // One changed value: another key, nothing to restore.
  std::string third = db("third.duckdb", "(1,'a'),(2,'c')");
  std::optional<OutputCacheKey> key3;
  EXPECT_EQ(outcache_try_restore(ctx_, third, stage_, std::string("My Pipe"), keys2, key3), std::nullopt);
  ASSERT_TRUE(key3);
  EXPECT_NE(key3->key, key->key);
}

TEST_F(OutputCache, SwitchedOffByEnvironmentAndMissingInputs) {
  std::string database = db("run.duckdb", "(1,'a')");
  struct C { std::optional<std::string> no_cache, workspace; bool has_input; bool keyed; const char* name; };
  const std::string ws = dir_.path().string();
  for (const C& c : {C{"0", ws, true, true, "no_cache_0_keeps_it_on"},
                     C{std::nullopt, ws, true, true, "unset"},
                     C{"", ws, true, false, "empty_switches_off"},
                     C{"1", ws, true, false, "one"},
                     C{"false", ws, true, false, "false_switches_off_too"},
                     C{std::nullopt, "", true, false, "empty_workspace"},
                     C{std::nullopt, std::nullopt, true, false, "no_workspace"},
                     C{std::nullopt, ws, false, false, "no_main_input"}}) {
    EnvOverride a("SORBEL_NO_CACHE", c.no_cache);
    EnvOverride b("SORBEL_WORKSPACE", c.workspace);
    ctx_.settings = read_engine_settings();  // as a context made under these variables reads them
    PlanStage s = stage_;
    if (!c.has_input) s.cache_input.reset();
    EXPECT_EQ(outcache_key(ctx_, database, s, std::nullopt).has_value(), c.keyed) << c.name;
  }
}

TEST_F(OutputCache, FoldersFallBackToPipelineAndQuotesAreDoubled) {
  fs::path ws = dir_ / "it's ws";
  fs::create_directories(ws);
  EnvOverride a("SORBEL_WORKSPACE", ws.string());
  EnvOverride b("SORBEL_NO_CACHE", std::nullopt);
  ctx_.settings = read_engine_settings();  // as a context made under these variables reads them
  std::string database = (dir_ / "q.duckdb").string();
  ASSERT_TRUE(run_duckdb_sql(real_duckdb(), database,
                             "CREATE TABLE \"in\"\"put\" AS SELECT 1 AS a; "
                             "CREATE TABLE \"...\" AS SELECT 2 AS b;"));
  PlanStage s = stage_;
  s.node_id = "...";
  s.cache_input = "in\"put";
  auto key = outcache_key(ctx_, database, s, std::nullopt);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->dir, ws / "cache" / "pipeline" / "pipeline");
  outcache_store(real_duckdb(), database, s.node_id, *key);
  ASSERT_TRUE(outcache_exists(*key));
  EXPECT_TRUE(outcache_restore(real_duckdb(), database, "restored", *key));
}

// A cached output comes back with its values and types: Parquet as DuckDB writes it would give
// a HUGEINT back as DOUBLE and refuse a negative INTERVAL.
TEST_F(OutputCache, RestoredOutputKeepsItsTypes) {
  const std::string database = (dir_ / "typed.duckdb").string();
  ASSERT_TRUE(run_duckdb_sql(real_duckdb(), database,
                             "CREATE TABLE n1 AS SELECT 170141183460469231731687303715884105727::HUGEINT AS h, "
                             "INTERVAL '-1 month 3 microseconds' AS iv, [INTERVAL '1000000 hours'] AS l, 'x' AS s"));
  OutputCacheKey key{dir_ / "cache" / "p" / "n1", std::string(64, 'c')};
  outcache_store(real_duckdb(), database, "n1", key);
  ASSERT_TRUE(outcache_exists(key));
  ASSERT_TRUE(outcache_restore(real_duckdb(), database, "restored", key));
  auto out = run_duckdb_sql_json(real_duckdb(), database,
                                 "SELECT typeof(h) AS th, h::VARCHAR AS h, iv::VARCHAR AS iv, l::VARCHAR AS l, "
                                 "typeof(l) AS tl FROM restored");
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_NE(out->find(R"({"th":"HUGEINT","h":"170141183460469231731687303715884105727",)"
                      R"("iv":"-1 month 00:00:00.000003","l":"['1000000:00:00']","tl":"INTERVAL[]"})"),
            std::string::npos)
      << *out;
}

TEST_F(OutputCache, FailedStoreLeavesNoFiles) {
  std::string database = db("run.duckdb", "(1,'a')");
  OutputCacheKey key{dir_ / "cache" / "p" / "n1", std::string(64, 'b')};
  outcache_store(real_duckdb(), database, "no_such_relation", key);
  EXPECT_FALSE(outcache_exists(key));
  EXPECT_TRUE(fs::is_empty(key.dir)) << "no partial file is left";
  // A corrupt entry fails the restore, so the stage would run again.
  testing_support::write_file(cache_entry_path(key), "not parquet");
  EXPECT_TRUE(outcache_exists(key));
  EXPECT_FALSE(outcache_restore(real_duckdb(), database, "n1", key));
  EXPECT_EQ(short_cache_key("abc"), "abc");
}

}  // namespace
}  // namespace sorbel

namespace sorbel {
namespace {

// The cache reads "cacheOutput" from these nodes, so their manifests must offer it (otherwise the
// property lint would call it unknown and strict runs would refuse it).
TEST(OutputCacheManifests, OfferTheCacheSwitch) {
  for (const char* id : {"src.pdf", "src.xml", "src.html", "code.python", "code.javascript", "code.wasm"}) {
    auto it = catalog_property_index().find(id);
    ASSERT_NE(it, catalog_property_index().end()) << id;
    EXPECT_TRUE(it->second.contains("cacheOutput")) << id;
    EXPECT_TRUE(is_cacheable_component(id));
  }
}

}  // namespace
}  // namespace sorbel
