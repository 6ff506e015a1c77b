// An xf.dbt node in a real run, with a stand-in dbt (tests/code/fixtures/fake_dbt.py; dbt is not
// installed here) that builds the inline model through the real duckdb program.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/base/json/value.h"
#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

const char* kDbtPipeline = R"({"nodes":[
    {"id":"src","type":"source","position":{"x":0,"y":0},"data":{"label":"Orders","componentId":"src.csv",
     "properties":{"path":"ORDERS"}}},
    {"id":"totals","type":"transform","position":{"x":1,"y":0},"data":{"label":"Totals","componentId":"xf.dbt",
     "properties":{"modelName":"totals","model":"SELECT count(*) AS n, sum(amount) AS total FROM {{ var('sorbel_input') }}"}}},
    {"id":"out","type":"sink","position":{"x":2,"y":0},"data":{"label":"Out","componentId":"snk.csv",
     "properties":{"path":"out.csv"}}}],
    "edges":[{"id":"e1","source":"src","target":"totals"},{"id":"e2","source":"totals","target":"out"}]})";

TEST(DbtStepRun, InlineModelRunsThroughTheRunnerAfterABackgroundParse) {
  TempDir dir;
  write_text(dir.path() / "orders.csv", "id,amount\n1,5\n2,25\n3,40\n");
  // The source is a view over the file; dbt runs in its project folder, so the path is absolute.
  std::string pipeline = kDbtPipeline;
  pipeline.replace(pipeline.find("ORDERS"), 6, (dir.path() / "orders.csv").string());
  write_text(dir.path() / "p.json", pipeline);
  const fs::path log = dir.path() / "dbt.log";
  std::map<std::string, std::optional<std::string>> env{
      {"SORBEL_DBT_BIN", std::string(SORBEL_SOURCE_DIR) + "/tests/code/fixtures/fake_dbt.py"},
      {"FAKE_DBT_LOG", log.string()},
      {"FAKE_DBT_DUCKDB", duckdb_bin().string()},
      {"TMPDIR", dir.path().string()},
      {"SORBEL_WORKSPACE", std::nullopt}};
  auto run = run_runner({"--pipeline", "p.json"}, dir.path(), env);
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_EQ(read_text(dir.path() / "out.csv"), "n,total\n3,70\n");
  auto lines = lines_of(read_text(log));
  ASSERT_EQ(lines.size(), 2u) << read_text(log);
  EXPECT_EQ(Json::parse(lines[0])["argv"][0], "parse");
  EXPECT_EQ(Json::parse(lines[1])["argv"][0], "run");

  fs::remove(log);
  env["SORBEL_DBT_PREWARM"] = "0";
  auto again = run_runner({"--pipeline", "p.json"}, dir.path(), env);
  ASSERT_EQ(again.code, 0) << again.out << again.err;
  lines = lines_of(read_text(log));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Json::parse(lines[0])["argv"][0], "run");
}

}  // namespace
}  // namespace sorbel::e2e
