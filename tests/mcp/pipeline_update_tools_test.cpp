// update_pipeline: the merge of a patch into a stored document, the rewrite, the registry's name
// and refusals that leave the file as it was.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "mcp/tools/pipelines/update_tools.h"
#include "tests/e2e/e2e_support.h"
#include "tests/mcp/pipeline_tools_fixtures.h"

namespace sorbel::mcp {
namespace {

using namespace pipeline_tools_test;
namespace fs = std::filesystem;

struct UpdateMergeCase {
  std::string_view name, stored, patch, merged;
};
class PipelinePatchMerge : public testing::TestWithParam<UpdateMergeCase> {};
TEST_P(PipelinePatchMerge, Merges) {
  Json stored = json_of(GetParam().stored);
  merge_pipeline_patch(stored, json_of(GetParam().patch));
  // The expected side is parsed and printed again, so spacing in the literals does not count,
  // while the order of members and array entries does.
  EXPECT_EQ(json_to_compact(stored), json_to_compact(json_of(GetParam().merged)));
}
// The top-level nodes and edges merge by string id, while arrays nested deeper are replaced whole.
// In new_and_id_less_nodes_appended none of the three patch entries matches a stored one, so 2 + 3
// gives 5. In same_new_id_twice_is_one_node the second entry merges into the one the first has
// just added, so entries added by the patch must be matched too. The lambda makes the case name
// the test name, which GoogleTest wants unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, PipelinePatchMerge,
    testing::Values(
        UpdateMergeCase{"one_node_one_property",
                        R"({"nodes": [{"id": "k1", "data": {"label": "K1", "properties": {"path": "out.csv", "delimiter": ";"}}},
                                      {"id": "k2", "data": {"properties": {"path": "b.csv"}}}]})",
                        R"({"nodes": [{"id": "k1", "data": {"properties": {"path": "out2.csv"}}}]})",
                        R"({"nodes": [{"id": "k1", "data": {"label": "K1", "properties": {"path": "out2.csv", "delimiter": ";"}}},
                                      {"id": "k2", "data": {"properties": {"path": "b.csv"}}}]})"},
        UpdateMergeCase{"new_and_id_less_nodes_appended", R"({"nodes": [{"id": "a"}, {"x": 1}]})",
                        R"({"nodes": [{"id": "n"}, {"y": 2}, 7]})",
                        R"({"nodes": [{"id": "a"}, {"x": 1}, {"id": "n"}, {"y": 2}, 7]})"},
        UpdateMergeCase{"same_new_id_twice_is_one_node", R"({"nodes": []})",
                        R"({"nodes": [{"id": "n", "a": 1}, {"id": "n", "b": 2}]})",
                        R"({"nodes": [{"id": "n", "a": 1, "b": 2}]})"},
        UpdateMergeCase{"numeric_ids_never_match", R"({"edges": [{"id": 1, "v": 1}]})",
                        R"({"edges": [{"id": 1, "v": 2}]})", R"({"edges": [{"id": 1, "v": 1}, {"id": 1, "v": 2}]})"},
        UpdateMergeCase{"empty_edges_change_nothing", R"({"edges": [{"id": "e1"}]})", R"({"edges": []})",
                        R"({"edges": [{"id": "e1"}]})"},
        UpdateMergeCase{"missing_list_is_made", R"({"name": "p"})", R"({"edges": [{"id": "e1"}]})",
                        R"({"name": "p", "edges": [{"id": "e1"}]})"},
        UpdateMergeCase{"null_is_stored_not_a_deletion", R"({"resourcePool": "big", "a": {"b": 1, "c": 2}})",
                        R"({"resourcePool": null, "a": {"b": null}})", R"({"resourcePool": null, "a": {"b": null, "c": 2}})"},
        UpdateMergeCase{"nested_array_replaced_whole",
                        R"({"nodes": [{"id": "k", "data": {"schema": [{"name": "a"}, {"name": "b"}]}}]})",
                        R"({"nodes": [{"id": "k", "data": {"schema": [{"name": "c"}]}}]})",
                        R"({"nodes": [{"id": "k", "data": {"schema": [{"name": "c"}]}}]})"},
        UpdateMergeCase{"nodes_object_replaces_the_list", R"({"nodes": [{"id": "a"}], "name": "p"})",
                        R"({"nodes": {"id": "a"}})", R"({"nodes": {"id": "a"}, "name": "p"})"},
        UpdateMergeCase{"stored_list_not_an_array_is_replaced", R"({"nodes": 5})", R"({"nodes": [{"id": "a"}]})",
                        R"({"nodes": [{"id": "a"}]})"},
        UpdateMergeCase{"new_members_follow_in_patch_order", R"({"b": 1, "a": 2})", R"({"z": 1, "a": 3, "c": 4})",
                        R"({"b": 1, "a": 3, "z": 1, "c": 4})"},
        UpdateMergeCase{"stored_not_an_object", R"([1, 2])", R"({"nodes": []})", R"({"nodes": []})"}),
    [](const auto& i) { return std::string(i.param.name); });

// GoogleTest builds a new fixture object for each test, so each one starts from its own folder
// with one stored pipeline and one registry item, and may rewrite both.
class UpdatePipelineWorkspace : public testing::Test {
 protected:
  void SetUp() override {
    // The stored file begins with a byte-order mark, so an update of copy.json also shows that the
    // mark does not stop the parse.
    e2e::write_text(file(), "\xEF\xBB\xBF" + std::string(kCsvCopyPipeline));
    e2e::write_text(ws_.path() / "repository.json", registry_);
  }
  fs::path file() const { return ws_.path() / "pipelines" / "copy.json"; }
  Json args(std::string_view text) {
    Json a = json_of(text);
    a["workspace"] = ws_.path().string();
    return a;
  }
  e2e::TempDir ws_;
  // The parentId is there to show that a rename keeps the members it does not touch.
  const std::string registry_ = R"([{"id": "copy", "name": "Copy", "type": "pipeline", "parentId": "pipelines"}])";
};

TEST_F(UpdatePipelineWorkspace, RenamesTheRegistryItemAndRewritesPretty) {
  Json r = ok_value(update_pipeline_tool(args(R"({"id": "copy", "patch": {"name": "New",
      "nodes": [{"id": "out", "data": {"properties": {"path": "out2.csv"}}}]}})")));
  // Exact text pins the reply's members and their order; the stage count of 2 comes from the
  // source and the sink.
  EXPECT_EQ(json_to_compact(r), R"({"ok":true,"path":")" + file().string() +
                                    R"(","registeredInRepository":true,"validation":{"ok":true,"stageCount":2}})");
  // The expected document gets the same two edits by hand: entry 1 is the node out, and name goes
  // last because the stored document has none.
  Json expected = json_of(kCsvCopyPipeline);
  expected["nodes"][1]["data"]["properties"]["path"] = "out2.csv";
  expected["name"] = "New";
  // Compared as text because the layout of the file is part of the result, unlike the registry
  // below, which is parsed first.
  EXPECT_EQ(e2e::read_text(file()), json_to_pretty(expected));
  EXPECT_EQ(json_to_compact(json_of(e2e::read_text(ws_.path() / "repository.json"))),
            R"([{"id":"copy","name":"New","type":"pipeline","parentId":"pipelines"}])");
}

// The file lies outside the pipelines folder, so only path can lead to it, and the document
// carries no id, so the registry item can get loose only from the arguments.
TEST_F(UpdatePipelineWorkspace, PathDecidesTheFileAndTheIdTheRegistryItem) {
  const fs::path elsewhere = ws_.path() / "loose.json";
  e2e::write_text(elsewhere, R"({"nodes": [], "name": "Loose"})");
  Json a = args(R"({"id": "loose", "validate": false, "patch": {}})");
  a["path"] = elsewhere.string();
  Json r = ok_value(update_pipeline_tool(a));
  EXPECT_EQ(r["path"], elsewhere.string());
  EXPECT_TRUE(r["validation"].is_null());
  // An empty patch rewrites the same document in pretty form.
  EXPECT_EQ(e2e::read_text(elsewhere), "{\n  \"nodes\": [],\n  \"name\": \"Loose\"\n}");
  // The registry held only copy, so the new item is appended after it; its name has to come from
  // the stored document, as the patch is empty.
  EXPECT_EQ(json_of(e2e::read_text(ws_.path() / "repository.json")).back()["id"], "loose");
  // Without a string name in the merged document nothing is registered.
  Json unnamed = json_of(R"({"patch": {"name": 5}, "validate": false})");
  unnamed["path"] = elsewhere.string();
  EXPECT_FALSE(ok_value(update_pipeline_tool(unnamed))["registeredInRepository"].get<bool>());
}

TEST_F(UpdatePipelineWorkspace, CheckedOnlyWhenAsked) {
  // The stored edge runs from src to out and this one from out to src, so only the merged graph
  // has the circle.
  const std::string cycle = R"({"edges": [{"id": "back", "source": "out", "target": "src", "sourceHandle": "main", "targetHandle": "main"}]})";
  // No validate member here: the check runs by default.
  Json a = args(R"({"id": "copy"})");
  a["patch"] = json_of(cycle);
  const std::string before = e2e::read_text(file());
  EXPECT_TRUE(error_text(update_pipeline_tool(a)).starts_with("merged pipeline did not validate (not written): "));
  EXPECT_EQ(e2e::read_text(file()), before);
  // Same patch with the check switched off: the circle is now written, and 1 stored edge plus 1
  // with a new id makes the 2 counted below.
  a["validate"] = false;
  Json r = ok_value(update_pipeline_tool(a));
  EXPECT_TRUE(r["validation"].is_null());
  EXPECT_EQ(json_of(e2e::read_text(file()))["edges"].size(), 2u);
}

// An error ending in three dots is matched as a prefix; any other must equal the whole message.
struct UpdateRefusal {
  std::string_view name, arguments, error;  // "@WS@" stands for the workspace
};
class UpdatePipelineRefusals : public testing::TestWithParam<UpdateRefusal> {};
TEST_P(UpdatePipelineRefusals, LeaveTheFilesAsTheyWere) {
  e2e::TempDir ws;
  const std::string stored = std::string(kCsvCopyPipeline);
  const std::string registry = R"([{"id": "copy", "name": "Copy", "type": "pipeline"}])";
  e2e::write_text(ws.path() / "pipelines/copy.json", stored);
  e2e::write_text(ws.path() / "pipelines/broken.json", "{\"nodes\": [");
  e2e::write_text(ws.path() / "repository.json", registry);
  // Fills in the folder wherever the marker stands, in arguments and expected messages alike. The
  // search restarts from the front each time, so it ends only because the folder's path does not
  // contain the marker.
  auto with_ws = [&](std::string_view text) {
    std::string out(text);
    for (auto at = out.find("@WS@"); at != std::string::npos; at = out.find("@WS@"))
      out.replace(at, 4, ws.path().string());
    return out;
  };
  const std::string got = error_text(update_pipeline_tool(json_of(with_ws(GetParam().arguments))));
  const std::string expected = with_ws(GetParam().error);
  if (expected.ends_with("..."))
    EXPECT_TRUE(got.starts_with(expected.substr(0, expected.size() - 3))) << got;
  else
    EXPECT_EQ(got, expected);
  EXPECT_EQ(e2e::read_text(ws.path() / "pipelines/copy.json"), stored);
  EXPECT_EQ(e2e::read_text(ws.path() / "repository.json"), registry);
  // The two entries are copy.json and broken.json; a third would be a newly created pipeline or a
  // file left behind by a write.
  EXPECT_EQ(std::distance(fs::directory_iterator(ws.path() / "pipelines"), fs::directory_iterator()), 2);
}
// The cases fail at different points: the arguments, the read, the parse and the merged result.
// The id ../repository would lead from the pipelines folder to the existing repository.json, so a
// missing file cannot be what stops it. In merged_not_a_pipeline the object replaces the nodes
// list, as the merge rules allow, and the result is then refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdatePipelineRefusals,
    testing::Values(
        UpdateRefusal{"no_patch", R"({"workspace": "@WS@", "id": "copy"})", "missing 'patch' object"},
        UpdateRefusal{"patch_not_an_object", R"({"workspace": "@WS@", "id": "copy", "patch": [1]})", "missing 'patch' object"},
        UpdateRefusal{"only_workspace", R"({"workspace": "@WS@", "patch": {}})", "provide 'path', or 'workspace' + 'id'"},
        UpdateRefusal{"only_id", R"({"id": "copy", "patch": {}})", "provide 'path', or 'workspace' + 'id'"},
        UpdateRefusal{"never_creates", R"({"workspace": "@WS@", "id": "other", "patch": {"nodes": []}})",
                      "read @WS@/pipelines/other.json: No such file or directory"},
        UpdateRefusal{"stored_not_json", R"({"workspace": "@WS@", "id": "broken", "patch": {}})",
                      "parse @WS@/pipelines/broken.json: ..."},
        UpdateRefusal{"id_leaves_the_folder", R"({"workspace": "@WS@", "id": "../repository", "patch": {"nodes": []}})",
                      "invalid 'id' '../repository': ..."},
        UpdateRefusal{"merged_not_a_pipeline", R"({"workspace": "@WS@", "id": "copy", "patch": {"nodes": {"x": 1}}})",
                      "not a valid pipeline: ..."}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace sorbel::mcp
