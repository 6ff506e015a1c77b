// The saved-state tools on temporary workspaces: argument errors, the listing's rows and their
// JSON form, setting a watermark or snapshot id, the refusals (another kind of state, a type that
// is no DuckDB type, the workspace policy) in the texts the agent sees, and clearing.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "mcp/tools/workspace/saved_state_tools.h"
#include "tests/e2e/e2e_support.h"

namespace sorbel::mcp {
namespace {

namespace fs = std::filesystem;

// The pipeline whose state the tools edit: an incremental filter, a DuckLake change source and a
// Kafka source (whose offset no hand edit may set).
constexpr const char* kOrdersPipeline = R"({"nodes": [
  {"id": "n", "position": {"x": 0, "y": 0}, "data": {"label": "New", "componentId": "xf.incremental", "properties": {}}},
  {"id": "fresh", "position": {"x": 0, "y": 0}, "data": {"label": "Fresh", "componentId": "xf.incremental", "properties": {}}},
  {"id": "cdc", "position": {"x": 0, "y": 0}, "data": {"label": "Changes", "componentId": "src.ducklake.changes", "properties": {}}},
  {"id": "k", "position": {"x": 0, "y": 0}, "data": {"label": "Topic", "componentId": "src.kafka", "properties": {}}}],
  "edges": []})";

// Each test gets a fresh workspace holding pipelines/orders.json and no state folder. States are
// planted with put_state and read back from state_file, so the tools are checked against the files
// themselves.
class SavedStateToolWorkspace : public testing::Test {
 protected:
  // The environment belongs to the whole test process. An inherited policy file is dropped first,
  // so that it cannot decide whether a change is permitted; the one test about policy writes its
  // own into the workspace.
  void SetUp() override {
    ::unsetenv("SORBEL_POLICY_FILE");
    // The value of a watermark is checked by DuckDB, as the next run reads it.
    ::setenv("SORBEL_DUCKDB_BIN", e2e::duckdb_bin().c_str(), 1);
    e2e::write_text(ws() / "pipelines" / "orders.json", kOrdersPipeline);
  }
  const fs::path& ws() const { return dir_.path(); }
  // One file per node under state/<pipeline name>/. The folder name matches both the pipelineName
  // argument and the stem of the pipeline file.
  fs::path state_file(const std::string& node) const { return ws() / "state" / "orders" / (node + ".json"); }
  // Writes the file directly, past the tools and their checks, so a test can plant states the set
  // tool refuses, or states for nodes the pipeline lacks.
  void put_state(const std::string& node, const std::string& text) const { e2e::write_text(state_file(node), text); }
  // `extra` must be valid JSON, since the parse result is dereferenced unchecked. The workspace is
  // set in every case, while pipelineName is filled in only when `extra` does not bring its own.
  Json state_args(std::string_view extra) const {
    Json a = *parse_json_text(extra);
    a["workspace"] = ws().string();
    if (!a.contains("pipelineName")) a["pipelineName"] = "orders";
    return a;
  }
  e2e::TempDir dir_;
};

TEST_F(SavedStateToolWorkspace, ArgumentRefusals) {
  // The three tools share one signature, so a plain function pointer picks the tool for each case.
  // A 'snapshotId' of -1, 3.5 or "7" and a numeric 'value' count as not given, which is why they
  // all end in the same "provide ..." message.
  struct Case {
    ToolOutcome (*tool)(const Json&);
    std::string args, error;
  } cases[] = {
      {backfill_list_tool, "{}", "missing 'workspace'"},
      {backfill_set_tool, R"({"workspace": "", "pipelineName": "orders"})", "missing 'workspace'"},
      {backfill_clear_tool, R"({"workspace": "W"})", "missing 'pipelineName'"},
      {backfill_list_tool, R"({"workspace": "W", "pipelineName": ""})", "missing 'pipelineName'"},
      {backfill_list_tool, R"({"workspace": "W", "pipelineName": "../other"})",
       R"('pipelineName' must be a plain name (no '/', '\', '.' or '..'), got "../other")"},
      {backfill_clear_tool, R"({"workspace": "W", "pipelineName": ".."})", R"('pipelineName' must be a plain name (no '/', '\', '.' or '..'), got "..")"},
      {backfill_set_tool, R"({"workspace": "W", "pipelineName": "orders", "value": "1"})", "missing 'nodeId'"},
      {backfill_clear_tool, R"({"workspace": "W", "pipelineName": "orders", "nodeId": ""})", "missing 'nodeId'"},
      {backfill_set_tool, R"({"workspace": "W", "pipelineName": "orders", "nodeId": "n"})", "provide 'value' or 'snapshotId'"},
      {backfill_set_tool, R"({"workspace": "W", "pipelineName": "orders", "nodeId": "n", "snapshotId": -1})",
       "provide 'value' or 'snapshotId'"},
      {backfill_set_tool, R"({"workspace": "W", "pipelineName": "orders", "nodeId": "n", "snapshotId": 3.5})",
       "provide 'value' or 'snapshotId'"},
      {backfill_set_tool, R"({"workspace": "W", "pipelineName": "orders", "nodeId": "n", "snapshotId": "7"})",
       "provide 'value' or 'snapshotId'"},
      {backfill_set_tool, R"({"workspace": "W", "pipelineName": "orders", "nodeId": "n", "value": 5})",
       "provide 'value' or 'snapshotId'"},
      {backfill_set_tool, R"({"workspace": "W", "pipelineName": "orders", "nodeId": "n", "value": "5", "snapshotId": 7})",
       "give 'value' or 'snapshotId', not both"},
  };
  for (const auto& c : cases) {
    Json args = *parse_json_text(c.args);
    // "W" in a case is swapped for the real workspace path, which is not known when the table is
    // written; cases without it are passed on as they are.
    if (args.is_object() && args.contains("workspace") && args["workspace"] == "W") args["workspace"] = ws().string();
    auto outcome = c.tool(args);
    ASSERT_FALSE(outcome.has_value()) << c.args;
    EXPECT_EQ(outcome.error(), c.error) << c.args;
  }
  // None of the refused calls, the set ones included, may have created the state folder on the
  // way.
  EXPECT_FALSE(fs::exists(ws() / "state"));
}

TEST_F(SavedStateToolWorkspace, ListShowsEveryNodeInItsJsonForm) {
  // A pipeline that has no state folder yet gives an empty list, not an error.
  EXPECT_EQ(json_to_compact(*backfill_list_tool(state_args("{}")).value()), R"({"pipeline":"orders","entries":[]})");

  // None of the nodes planted here is in orders.json, so the kind can only come from the fields of
  // the state. An offset with a topic is read as kafka, for instance, and the bare offset on the
  // next line as spool.
  put_state("kafka", R"({"topic": "t", "partition": 0, "next_offset": 42})");
  put_state("spool", R"({"next_offset": 42})");
  put_state("inc", R"({"value": "2024-01-01", "type": "DATE"})");
  put_state("untyped", R"({"value": 7})");
  put_state("snap", R"({"snapshot_id": 12})");
  put_state("win", R"({"buffer": [], "watermark": "2024-01-01T00:00:00"})");
  // An unknown state is shown as its raw text, cut to 120 characters: the 7 of {"x": " and then
  // 113 of the 200 y.
  put_state("odd", "{\"x\": \"" + std::string(200, 'y') + "\"}");
  fs::create_directories(ws() / "state" / "orders" / "win.tumble");
  fs::create_directories(ws() / "state" / "orders" / "baselines");
  // The extension is matched by case, so loud.JSON is not listed. Neither are the two folders
  // above nor the file that does not parse, and none of them makes the listing fail.
  put_state("loud", R"({"value": "1"})");
  fs::rename(state_file("loud"), ws() / "state" / "orders" / "loud.JSON");
  e2e::write_text(ws() / "state" / "orders" / "broken.json", "{not json");

  Json listed = *backfill_list_tool(state_args("{}")).value();
  EXPECT_EQ(listed["pipeline"], "orders");
  // Joining the rows into one text checks their order, their keys and their number in a single
  // comparison. They come sorted by node id, and value_type is missing where the state has no
  // type, as for untyped, whose number 7 is shown as the text "7".
  std::string rows;
  for (const Json& e : listed["entries"]) rows += json_to_compact(e) + "\n";
  EXPECT_EQ(rows,
            R"({"node_id":"inc","kind":"incremental","value":"2024-01-01","value_type":"DATE","editable":true})" "\n"
            R"({"node_id":"kafka","kind":"kafka","value":"t[0] @ 42","editable":false})" "\n"
            R"({"node_id":"odd","kind":"unknown","value":"{\"x\": \")" + std::string(113, 'y') + R"(","editable":false})" "\n"
            R"({"node_id":"snap","kind":"snapshot","value":"12","editable":true})" "\n"
            R"({"node_id":"spool","kind":"spool","value":"byte 42","editable":false})" "\n"
            R"({"node_id":"untyped","kind":"incremental","value":"7","editable":true})" "\n"
            R"({"node_id":"win","kind":"tumble","value":"watermark 2024-01-01T00:00:00","editable":false})" "\n");
}

TEST_F(SavedStateToolWorkspace, SetWritesAWatermarkOrASnapshotId) {
  // Without 'valueType' the watermark is stored as VARCHAR, and the answer says so.
  EXPECT_EQ(json_to_compact(*backfill_set_tool(state_args(R"({"nodeId": "n", "value": "10"})")).value()),
            R"({"ok":true,"node":"n","value":"10","valueType":"VARCHAR"})");
  // Both sides are parsed before comparing, so the spacing of the file is left open and only its
  // content is fixed.
  EXPECT_EQ(*parse_json_text(e2e::read_text(state_file("n"))), *parse_json_text(R"({"value": "10", "type": "VARCHAR"})"));
  // A second set replaces value and type together. The value stays a JSON string under BIGINT as
  // well.
  EXPECT_TRUE(backfill_set_tool(state_args(R"({"nodeId": "n", "value": "11", "valueType": "BIGINT"})")).has_value());
  EXPECT_EQ(*parse_json_text(e2e::read_text(state_file("n"))), *parse_json_text(R"({"value": "11", "type": "BIGINT"})"));
  // Snapshot 0 is a valid id; the smallest refused one is -1, in the argument test above.
  EXPECT_EQ(json_to_compact(*backfill_set_tool(state_args(R"({"nodeId": "cdc", "snapshotId": 0})")).value()),
            R"({"ok":true,"node":"cdc","snapshotId":0})");
  EXPECT_EQ(*parse_json_text(e2e::read_text(state_file("cdc"))), *parse_json_text(R"({"snapshot_id": 0})"));
}

// Goes through the refusals in turn and checks after each group that the files hold what they held
// before, or still do not exist.
TEST_F(SavedStateToolWorkspace, RefusalsLeaveTheStateAsItWas) {
  const std::string kafka = R"({"topic": "t", "partition": 0, "next_offset": 42})";
  put_state("k", kafka);
  const std::string pipeline = (ws() / "pipelines" / "orders.json").string();
  // Refused as the runner's `backfill set` refuses them: a node that keeps another kind of state,
  // a node the pipeline does not have, a value DuckDB does not read as its type.
  struct Refusal {
    std::string args, error;
  } refusals[] = {
      {R"({"nodeId": "k", "value": "10"})",
       "set k: k is a src.kafka node in " + pipeline +
           ", which keeps no incremental state (only xf.incremental nodes do), so no run would read it"},
      {R"({"nodeId": "nn", "value": "10"})",
       "set nn: " + pipeline + " has no node nn (its xf.incremental nodes: n, fresh)"},
      {R"({"nodeId": "n", "snapshotId": 4})",
       "set n: n is a xf.incremental node in " + pipeline +
           ", which keeps no snapshot state (only src.ducklake.changes or xf.ducklake.cdc nodes do), so no run would read it"},
  };
  // Each message names the pipeline file and the nodes or node types that would have fitted, so
  // the whole text is compared and not just its start.
  for (const Refusal& r : refusals) {
    auto outcome = backfill_set_tool(state_args(r.args));
    ASSERT_FALSE(outcome.has_value()) << r.args;
    EXPECT_EQ(outcome.error(), r.error) << r.args;
  }
  // Only the beginning is fixed, which leaves room for further detail after it.
  auto not_a_number = backfill_set_tool(state_args(R"({"nodeId": "n", "value": "abc", "valueType": "BIGINT"})"));
  ASSERT_FALSE(not_a_number.has_value());
  EXPECT_TRUE(not_a_number.error().starts_with("set n: 'abc' is not a valid BIGINT, so the next run could not compare it"))
      << not_a_number.error();
  EXPECT_EQ(e2e::read_text(state_file("k")), kafka);
  EXPECT_FALSE(fs::exists(state_file("nn")));
  EXPECT_FALSE(fs::exists(state_file("n")));

  // The type is written into the SQL of the node's later runs: only a DuckDB type name passes.
  put_state("n", R"({"value": "1", "type": "BIGINT"})");
  // This time the node already has a state, so the test can show that a refused type leaves the
  // earlier watermark byte for byte as it was.
  auto bad_type = backfill_set_tool(state_args(R"({"nodeId": "n", "value": "2", "valueType": "BIGINT) OR (1=1"})"));
  ASSERT_FALSE(bad_type.has_value());
  EXPECT_TRUE(bad_type.error().starts_with("set n: \"BIGINT) OR (1=1\" is not a DuckDB type")) << bad_type.error();
  EXPECT_EQ(e2e::read_text(state_file("n")), R"({"value": "1", "type": "BIGINT"})");

  // Written this late on purpose in the order of the test: once the policy forbids changes, the
  // calls above would be refused for that reason and not for their own.
  e2e::write_text(ws() / ".sorbel" / "policy.yaml", "state:\n  allowMutation: false\n");
  const std::string refusal_start = "config: policy: changing saved state is not permitted in this environment (policy from ";
  const std::string refusal_end =
      "). Clearing a watermark is a silent full reload, which is why it is its own permission.";
  // All three calls are made before the loop body runs. Their arguments fit the nodes they name,
  // so the policy is what refuses them, and clearing falls under it just as setting does. The
  // policy's path sits between the fixed start and end of the message and is checked by its file
  // name.
  for (auto outcome : {backfill_set_tool(state_args(R"({"nodeId": "n", "value": "2"})")),
                       backfill_set_tool(state_args(R"({"nodeId": "cdc", "snapshotId": 3})")),
                       backfill_clear_tool(state_args(R"({"nodeId": "k"})"))}) {
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(outcome.error().starts_with(refusal_start)) << outcome.error();
    EXPECT_TRUE(outcome.error().ends_with(refusal_end)) << outcome.error();
    EXPECT_NE(outcome.error().find("policy.yaml"), std::string::npos) << outcome.error();
  }
  EXPECT_EQ(e2e::read_text(state_file("k")), kafka);
  EXPECT_EQ(e2e::read_text(state_file("n")), R"({"value": "1", "type": "BIGINT"})");
  EXPECT_FALSE(fs::exists(state_file("cdc")));
}

// Clearing is wider than setting: it accepts k, whose kafka state cannot be set by hand, and ids
// that orders.json does not contain.
TEST_F(SavedStateToolWorkspace, ClearRemovesWhatANodeHolds) {
  put_state("k", R"({"topic": "t", "partition": 0, "next_offset": 42})");
  put_state("w", R"({"buffer": [], "watermark": "x"})");
  // The folder beside w.json belongs to the node's state too. The inner folder makes sure that a
  // tree which is not empty is removed as well.
  fs::create_directories(ws() / "state" / "orders" / "w.tumble" / "inner");
  // The last id has nothing to remove and still gets the same answer, so clearing can be repeated
  // without harm.
  for (const char* node : {"k", "w", "never-had-state"}) {
    Json args = state_args("{}");
    args["nodeId"] = node;
    auto cleared = backfill_clear_tool(args);
    ASSERT_TRUE(cleared.has_value()) << node << ": " << cleared.error();
    // The first * reaches the value of the outcome, the second the Json it holds.
    EXPECT_EQ(json_to_compact(**cleared), std::string(R"({"ok":true,"cleared":")") + node + "\"}");
  }
  EXPECT_FALSE(fs::exists(state_file("k")));
  EXPECT_FALSE(fs::exists(state_file("w")));
  EXPECT_FALSE(fs::exists(ws() / "state" / "orders" / "w.tumble"));
}

}  // namespace
}  // namespace sorbel::mcp
