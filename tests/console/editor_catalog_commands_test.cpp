#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "console/editor/command_bridge.h"
#include "engine/lineage/asset_catalog.h"
#include "engine/lineage/owners.h"
#include "tests/console/editor_command_workspace.h"
#include "tests/support/test_files.h"

namespace fs = std::filesystem;

namespace sorbel {
namespace {

using testing_support::read_file;
using testing_support::write_file;

class EditorCatalogCommands : public testing_support::EditorCommandWorkspace {
 protected:
  // load.json: a CSV source of orders.csv into a Parquet sink.
  void put_load_pipeline(const std::string& file = "load.json") {
    write_file(state_.workspace / "orders.csv", "id,seller\n1,ann\n2,bob\n");
    Json pipeline = Json::parse(R"({"nodes":[
      {"id":"in","type":"source","position":{"x":0,"y":0},
       "data":{"label":"Orders","componentId":"src.csv","properties":{"path":""}}},
      {"id":"out","type":"sink","position":{"x":200,"y":0},
       "data":{"label":"Staged","componentId":"snk.parquet","properties":{"path":""}}}],
      "edges":[{"id":"e1","source":"in","target":"out"}]})");
    pipeline["nodes"][0]["data"]["properties"]["path"] = (state_.workspace / "orders.csv").string();
    pipeline["nodes"][1]["data"]["properties"]["path"] = (state_.workspace / "staged.parquet").string();
    write_file(state_.workspace / file, pipeline.dump());
  }

  // The asset id the stored catalog gives the touch of `node`.
  std::string asset_of(const std::string& node) {
    auto catalog = read_asset_catalog(state_.workspace);
    if (!catalog || !*catalog) return "";
    for (const Touch& touch : (*catalog)->touches)
      if (touch.nodeId == node) return touch.asset;
    return "";
  }

  Owners owners() {
    auto loaded = load_owners(state_.workspace);
    EXPECT_TRUE(loaded.has_value()) << loaded.error();
    return loaded ? *loaded : Owners{};
  }
};

TEST_F(EditorCatalogCommands, AnnotationAddsARuleFirstThenChangesItInPlace) {
  write_file(state_.workspace / "owners.json",
             R"({"assets":[{"match":"other.*","owner":"ops","maximumAge":"2h"}],"pipelines":[],"extra":1})");
  ConsoleResponse added = call("workspace_catalog_annotate",
                               {{"name", "  raw.orders  "}, {"owner", "data team"},
                                {"contact", " ann@example.com "}, {"tags", {1, "pii", nullptr}}});
  ASSERT_EQ(added.status, "200 OK") << added.body;
  EXPECT_TRUE(body(added).contains("assets")) << added.body;
  Owners after = owners();
  ASSERT_EQ(after.assets.size(), 2u);
  EXPECT_EQ(after.assets[0], (OwnerRule{"raw.orders", "data team", "ann@example.com", std::nullopt,
                                        {"pii"}, std::nullopt, std::nullopt}));
  EXPECT_EQ(after.assets[1].maximumAge, "2h");
  // Unknown keys are not written back, nor an empty terms map.
  const Json file = Json::parse(read_file(state_.workspace / "owners.json"));
  EXPECT_EQ(file.size(), 2u) << file.dump();
  EXPECT_FALSE(file.contains("terms"));

  // Again: the same rule changes; an omitted contact stays, a blank description clears nothing
  // that was not there, a blank contact removes it.
  ASSERT_EQ(call("workspace_catalog_annotate", {{"name", "raw.orders"}, {"description", "Orders"}}).status,
            "200 OK");
  after = owners();
  ASSERT_EQ(after.assets.size(), 2u);
  EXPECT_EQ(after.assets[0].contact, "ann@example.com");
  EXPECT_EQ(after.assets[0].description, "Orders");
  EXPECT_EQ(after.assets[0].owner, "data team");
  ASSERT_EQ(call("workspace_catalog_annotate", {{"name", "raw.orders"}, {"contact", "   "}}).status, "200 OK");
  after = owners();
  EXPECT_EQ(after.assets[0].contact, std::nullopt);
  EXPECT_EQ(after.assets[0].tags, std::vector<std::string>{"pii"});

  // "pipelines" true changes the pipeline rules only.
  ASSERT_EQ(call("workspace_catalog_annotate", {{"name", "load"}, {"pipelines", true}, {"owner", "x"}}).status,
            "200 OK");
  after = owners();
  EXPECT_EQ(after.assets.size(), 2u);
  ASSERT_EQ(after.pipelines.size(), 1u);
  EXPECT_EQ(after.pipelines[0].match, "load");
}

TEST_F(EditorCatalogCommands, AnnotationRefusalsLeaveTheFileAsItWas) {
  const std::string before = R"({"assets":[],"pipelines":[]})";
  write_file(state_.workspace / "owners.json", before);
  for (const Json& args : {Json(), Json{{"name", "   "}}, Json{{"name", 5}}}) {
    ConsoleResponse refused = call("workspace_catalog_annotate", args);
    EXPECT_EQ(refused.status, "400 Bad Request") << args.dump();
    EXPECT_EQ(refused.body, R"({"error":"annotate needs a name"})");
  }
  write_file(state_.workspace / "owners.json", R"({"assets":[{"owner":"no match"}]})");
  ConsoleResponse unreadable = call("workspace_catalog_annotate", {{"name", "a"}});
  EXPECT_EQ(unreadable.status, "400 Bad Request");
  EXPECT_TRUE(body(unreadable)["error"].get<std::string>().starts_with("parse owners.json: ")) << unreadable.body;
  EXPECT_EQ(read_file(state_.workspace / "owners.json"), R"({"assets":[{"owner":"no match"}]})");
}

TEST_F(EditorCatalogCommands, ConcurrentAnnotationsAllSurviveInOneWholeDocument) {
  // Each annotation reads, changes and replaces owners.json; without one hold of the store lock
  // around the three, a later writer would drop an earlier one's rule or two writers would
  // share a temporary file.
  constexpr int kWriters = 8;
  std::vector<std::thread> writers;
  std::vector<std::string> statuses(kWriters);
  for (int i = 0; i < kWriters; ++i)
    writers.emplace_back([this, i, &statuses] {
      statuses[i] = call("workspace_catalog_annotate",
                         {{"name", "asset." + std::to_string(i)}, {"owner", "team"}})
                        .status;
    });
  for (std::thread& t : writers) t.join();
  for (const std::string& status : statuses) EXPECT_EQ(status, "200 OK");
  const Owners after = owners();
  EXPECT_EQ(after.assets.size(), static_cast<std::size_t>(kWriters));
  // No temporary file is left beside the document.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(state_.workspace)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [](const std::string& n) { return n.find("owners") != std::string::npos; }),
            1)
      << ::testing::PrintToString(names);
}

TEST_F(EditorCatalogCommands, InspectionFindsTheReadingSourceAndProbesIt) {
  ConsoleResponse none = call("workspace_catalog_inspect", {{"asset", "x"}});
  EXPECT_EQ(none.status, "400 Bad Request");
  EXPECT_EQ(none.body, R"({"error":"no catalog has been built for this workspace yet"})");

  put_load_pipeline();
  ConsoleResponse rebuilt = call("workspace_catalog_rebuild");
  ASSERT_EQ(rebuilt.status, "200 OK") << rebuilt.body;
  ASSERT_TRUE(fs::exists(catalog_path(state_.workspace)));
  const std::string read_asset = asset_of("in");
  const std::string written_asset = asset_of("out");
  ASSERT_FALSE(read_asset.empty());

  ConsoleResponse columns = call("workspace_catalog_inspect", {{"asset", read_asset}});
  ASSERT_EQ(columns.status, "200 OK") << columns.body;
  EXPECT_EQ(columns.body, R"(["id","seller"])");

  ConsoleResponse sink_only = call("workspace_catalog_inspect", {{"asset", written_asset}});
  EXPECT_EQ(sink_only.status, "400 Bad Request");
  EXPECT_EQ(body(sink_only)["error"], "nothing in this workspace READS " + written_asset +
                                          ", so there is no node to inspect it through");

  // The file moved away: the stored catalog still names it until it is rebuilt.
  fs::rename(state_.workspace / "load.json", state_.workspace / "renamed.json");
  ConsoleResponse gone = call("workspace_catalog_inspect", {{"asset", read_asset}});
  EXPECT_EQ(gone.status, "400 Bad Request");
  EXPECT_EQ(body(gone)["error"], "pipeline load is no longer in this workspace");
  ASSERT_EQ(call("workspace_catalog_rebuild").status, "200 OK");
  EXPECT_EQ(call("workspace_catalog_inspect", {{"asset", read_asset}}).status, "200 OK");

  // The source file gone: the probe's failure is 422.
  fs::remove(state_.workspace / "orders.csv");
  ConsoleResponse failed = call("workspace_catalog_inspect", {{"asset", read_asset}});
  EXPECT_EQ(failed.status, "422 Unprocessable Entity") << failed.body;
}

TEST_F(EditorCatalogCommands, CatalogViewAnswersTheStoredCatalog) {
  put_load_pipeline();
  ConsoleResponse view = call("workspace_catalog");
  ASSERT_EQ(view.status, "200 OK") << view.body;
  EXPECT_EQ(body(view)["assets"].size(), 2u) << view.body;
  // A stored catalog that does not parse is an error of the view, not silently rebuilt.
  write_file(catalog_path(state_.workspace), "{");
  EXPECT_EQ(call("workspace_catalog").status, "500 Internal Server Error");
}

TEST_F(EditorCatalogCommands, TrustReportChecksDriftOnlyForATrueBooleanAndAReadableDocument) {
  put_load_pipeline();
  Json pipeline = Json::parse(read_file(state_.workspace / "load.json"));
  // Declared columns that the file no longer has: a live check finds the drift.
  pipeline["nodes"][0]["data"]["schema"] = Json::parse(R"([{"name":"gone","type":"string"}])");
  struct TrustCase {
    Json args;
    bool drift_checked;
  };
  const std::vector<TrustCase> cases = {
      {{{"pipeline", pipeline}, {"checkDrift", true}}, true},
      {{{"pipeline", pipeline}, {"checkDrift", "true"}}, false},
      {{{"pipeline", pipeline}}, false},
      {{{"pipeline", {{"nodes", "not a list"}}}, {"checkDrift", true}}, false},
      {Json(), false},
  };
  for (const TrustCase& c : cases) {
    ConsoleResponse answer = call("pipeline_trust_report", c.args);
    ASSERT_EQ(answer.status, "200 OK") << c.args.dump() << answer.body;
    Json report = body(answer);
    EXPECT_EQ(report["drift"].is_null(), !c.drift_checked) << c.args.dump() << answer.body;
  }
}

TEST_F(EditorCatalogCommands, LineageAnswersPairsOfColumnAndRoots) {
  Json pipeline = Json::parse(R"({"nodes":[
    {"id":"src","type":"source","position":{"x":0,"y":0},"data":{"label":"S","componentId":"src.csv",
      "properties":{"path":"orders.csv"},"schema":[{"name":"id","type":"int64"},{"name":"seller","type":"string"}]}},
    {"id":"q","type":"transform","position":{"x":1,"y":0},"data":{"label":"Q","componentId":"code.sql",
      "properties":{"sql":"SELECT seller AS who, id FROM input"}}}],
    "edges":[{"id":"e","source":"src","target":"q"}]})");
  ConsoleResponse answer = call("pipeline_column_lineage", {{"pipeline", pipeline}});
  ASSERT_EQ(answer.status, "200 OK") << answer.body;
  EXPECT_EQ(body(answer)["q"], Json::parse(R"([["who",[{"node":"src","column":"seller"}]],
                                               ["id",[{"node":"src","column":"id"}]]])"))
      << answer.body;
  ConsoleResponse bad = call("pipeline_column_lineage", {{"pipeline", 3}});
  EXPECT_EQ(bad.status, "400 Bad Request");
  EXPECT_TRUE(body(bad)["error"].get<std::string>().starts_with("bad pipeline: "));
}

TEST_F(EditorCatalogCommands, StatusCommandsIgnoreTheBodyAndNameTheBuildsDuckdb) {
  state_.duckdb_program = "/nowhere/duckdb";
  for (std::string_view raw : {"", "not json", R"({"workspace":"/elsewhere"})"}) {
    ConsoleResponse boot = dispatch_editor_command(state_, testing_support::kEditorLocalAdmin, "web_bootstrap", raw);
    ASSERT_EQ(boot.status, "200 OK");
    EXPECT_EQ(boot.body, Json({{"workspace", state_.workspace.string()}}).dump());
    ConsoleResponse status = dispatch_editor_command(state_, testing_support::kEditorLocalAdmin, "engine_status", raw);
    ASSERT_EQ(status.status, "200 OK");
    EXPECT_EQ(status.body,
              R"([{"id":"duckdb","name":"DuckDB","description":"DuckDB engine","required":true,)"
              R"("installed":true,"outdated":false,"version":"1.5.6","target_version":"1.5.6",)"
              R"("path":"/nowhere/duckdb","available":true}])");
  }
}

}  // namespace
}  // namespace sorbel
