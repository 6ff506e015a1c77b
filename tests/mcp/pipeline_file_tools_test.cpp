// validate_pipeline, read_pipeline and list_pipelines over inline documents and files.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/tools/pipelines/file_tools.h"
#include "tests/e2e/e2e_support.h"
#include "tests/mcp/pipeline_tools_fixtures.h"

namespace sorbel::mcp {
namespace {

using namespace pipeline_tools_test;
namespace fs = std::filesystem;

// Building the object from the path leaves any escaping to the JSON library, which a path pasted
// into a literal would not get.
Json file_tools_args_with(std::string_view key, const fs::path& value) {
  Json a = Json::object();
  a[std::string(key)] = value.string();
  return a;
}

TEST(ValidatePipelineTool, CompilingPipelineGivesItsStages) {
  Json a = Json::object();
  a["pipeline"] = json_of(kCsvCopyPipeline);
  a["path"] = "/no/such/file.json";  // the inline document wins; the file is never opened
  Json r = ok_value(validate_pipeline_tool(a));
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["stageCount"], 2);
  ASSERT_EQ(r["stages"].size(), 2u);
  // Keys are gathered in iteration order, so this checks the order of the members as well as their
  // names. Sorted keys would put `kind` first and fail.
  std::vector<std::string> keys;
  for (auto it = r["stages"][0].begin(); it != r["stages"][0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"node_id", "label", "kind", "sql"}));
  EXPECT_EQ(r["stages"][1]["node_id"], "out");
  EXPECT_EQ(r["stages"][1]["kind"], "sink");
  // A result that is ok carries no `error` or `errors` member, not even an empty one.
  std::vector<std::string> members;
  for (auto it = r.begin(); it != r.end(); ++it) members.push_back(it.key());
  EXPECT_EQ(members, (std::vector<std::string>{"ok", "stageCount", "stages"}));
}

TEST(ValidatePipelineTool, FailuresAreResultsButBadDocumentsAreErrors) {
  e2e::TempDir dir;
  // The file starts with a byte order mark, so getting the cycle's failure back, and not a parse
  // error, shows that the mark is skipped.
  e2e::write_text(dir.path() / "cyclic.json", "\xEF\xBB\xBF" + std::string(kCyclicPipeline));
  Json cyclic = ok_value(validate_pipeline_tool(file_tools_args_with("path", dir.path() / "cyclic.json")));
  EXPECT_EQ(cyclic["ok"], false);
  EXPECT_FALSE(cyclic["error"].get<std::string>().empty());
  // `error` repeats the one entry of `errors`. The size of 3 below means that this failure comes
  // without the `findings` list that misspelt properties get.
  EXPECT_EQ(cyclic["errors"], Json::array({cyclic["error"]}));
  EXPECT_EQ(cyclic.size(), 3u);

  Json dead = Json::object();
  dead["pipeline"] = json_of(kCsvCopyPipeline);
  // The [] calls walk into the parsed pipeline and add the member at the end of the path; the
  // first node and its properties have to exist in the fixture.
  dead["pipeline"]["nodes"][0]["data"]["properties"]["zzzz_unknown"] = 1;
  Json r = ok_value(validate_pipeline_tool(dead));
  EXPECT_EQ(r["ok"], false);
  // The message begins with the node's label, then its component and node id in brackets, so that
  // a reader can find the node.
  EXPECT_TRUE(r["error"].get<std::string>().starts_with("In (src.csv / src): ")) << r["error"];

  // A document without `nodes` is a tool error, unlike the cycle above, which is a result with ok
  // false. In the next call a pipeline given as text and an empty path both count as not given.
  EXPECT_TRUE(error_text(validate_pipeline_tool(json_of(R"({"pipeline": {"edges": []}})"))).starts_with("not a valid pipeline: "));
  EXPECT_EQ(error_text(validate_pipeline_tool(json_of(R"({"pipeline": "{}", "path": ""})"))),
            "provide either 'pipeline' (object) or 'path' (string)");
}

// Every failure, as `sorbel-runner validate` prints it, with its "Did you mean": not only the
// first. With a workspace the pipeline is checked as a run there sees it.
TEST(ValidatePipelineTool, EveryFailureWithItsSuggestionAndTheWorkspacesConnections) {
  Json typos = Json::object();
  typos["pipeline"] = json_of(kCsvCopyPipeline);
  // Each of the two nodes gets one misspelt property, so two errors prove that checking goes on
  // after the first bad node. They come in node order, and the first finding names the same
  // correction as the first message.
  typos["pipeline"]["nodes"][0]["data"]["properties"]["hasHeadr"] = true;
  typos["pipeline"]["nodes"][1]["data"]["properties"]["delimeter"] = ";";
  Json r = ok_value(validate_pipeline_tool(typos));
  EXPECT_EQ(r["ok"], false);
  ASSERT_EQ(r["errors"].size(), 2u) << r.dump();
  EXPECT_NE(r["errors"][0].get<std::string>().find("Did you mean hasHeader?"), std::string::npos) << r["errors"];
  EXPECT_NE(r["errors"][1].get<std::string>().find("Did you mean delimiter?"), std::string::npos) << r["errors"];
  ASSERT_EQ(r["findings"].size(), 2u);
  EXPECT_EQ(r["findings"][0]["suggestion"], "hasHeader");

  e2e::TempDir ws;
  Json with_ref = Json::object();
  with_ref["pipeline"] = json_of(kCsvCopyPipeline);
  with_ref["pipeline"]["nodes"][0]["data"]["properties"]["connectionRef"] = "geo_dbb";
  with_ref["workspace"] = ws.path().string();
  // The connection file does not exist yet. Once it is written to connections/geo_dbb.json, the
  // same arguments pass, so the reference is looked up by file name on each call and no earlier
  // failure is remembered.
  r = ok_value(validate_pipeline_tool(with_ref));
  EXPECT_EQ(r["ok"], false);
  EXPECT_TRUE(r["error"].get<std::string>().starts_with("connection 'geo_dbb' not found under " + ws.path().string()))
      << r["error"];
  e2e::write_text(ws.path() / "connections" / "geo_dbb.json", R"({"kind": "local"})");
  EXPECT_EQ(ok_value(validate_pipeline_tool(with_ref))["ok"], true);
}

TEST(ReadPipelineTool, ReturnsTheFilesValue) {
  e2e::TempDir dir;
  // `z` stands before `a` to show that members come back in file order and not sorted.
  e2e::write_text(dir.path() / "bom.json", "\xEF\xBB\xBF{\"nodes\": [], \"z\": 1, \"a\": 2}");
  // The tool returns any JSON value, with no check that it has the shape of a pipeline, so a plain
  // list comes back as it is.
  e2e::write_text(dir.path() / "list.json", "[1, \"two\"]");
  e2e::write_text(dir.path() / "bad.json", "{\"nodes\": ");
  EXPECT_EQ(json_to_compact(ok_value(read_pipeline_tool(file_tools_args_with("path", dir.path() / "bom.json")))),
            R"({"nodes":[],"z":1,"a":2})");
  EXPECT_EQ(json_to_compact(ok_value(read_pipeline_tool(file_tools_args_with("path", dir.path() / "list.json")))),
            R"([1,"two"])");
  EXPECT_EQ(error_text(read_pipeline_tool(Json::object())), "missing 'path'");
  const fs::path missing = dir.path() / "missing.json";
  EXPECT_EQ(error_text(read_pipeline_tool(file_tools_args_with("path", missing))),
            "read " + missing.string() + ": No such file or directory");
  EXPECT_TRUE(error_text(read_pipeline_tool(file_tools_args_with("path", dir.path() / "bad.json")))
                  .starts_with("parse " + (dir.path() / "bad.json").string() + ": "));
  // A folder in the file's place is refused, not read as empty.
  EXPECT_TRUE(error_text(read_pipeline_tool(file_tools_args_with("path", dir.path()))).starts_with("read "));
}

TEST(ListPipelinesTool, ListsPipelineShapedJsonFilesOnly) {
  e2e::TempDir dir;
  e2e::write_text(dir.path() / "a.json", R"({"name": "A", "nodes": [{"id": 1}, {"id": 2}]})");
  // Of these entries a, d and e are listed. The extension match is case-sensitive, which leaves
  // out b.JSON; broken.json does not parse and c.json has no `nodes`, and both are skipped without
  // an error.
  e2e::write_text(dir.path() / "b.JSON", R"({"nodes": []})");
  e2e::write_text(dir.path() / "notes.txt", R"({"nodes": []})");
  e2e::write_text(dir.path() / "broken.json", "{");
  e2e::write_text(dir.path() / "c.json", R"({"name": "C"})");
  // Wrong types in the other members do not drop a file: a name that is not text becomes "", and
  // in e.json `edges` that are not a list count as 0.
  e2e::write_text(dir.path() / "d.json", "\xEF\xBB\xBF" R"({"name": 5, "nodes": [], "edges": [{}, {}, {}]})");
  e2e::write_text(dir.path() / "e.json", R"({"nodes": [], "edges": {}})");
  // This makes a folder whose own name ends in .json. It is neither read as a file nor searched,
  // so inner.json does not add to the count.
  e2e::write_text(dir.path() / "nested.json" / "inner.json", R"({"nodes": []})");
  Json r = ok_value(list_pipelines_tool(file_tools_args_with("directory", dir.path())));
  ASSERT_EQ(r["count"], 3);
  // Directory order is not specified, so entries are looked up by path and not by position.
  std::map<std::string, std::string> by_file;
  for (const Json& e : r["pipelines"]) by_file[e["file"].get<std::string>()] = json_to_compact(e);
  const std::string base = dir.path().string();
  EXPECT_EQ(by_file[base + "/a.json"], R"({"file":")" + base + R"(/a.json","name":"A","nodeCount":2,"edgeCount":0})");
  EXPECT_EQ(by_file[base + "/d.json"], R"({"file":")" + base + R"(/d.json","name":"","nodeCount":0,"edgeCount":3})");
  EXPECT_EQ(by_file[base + "/e.json"], R"({"file":")" + base + R"(/e.json","name":"","nodeCount":0,"edgeCount":0})");

  e2e::TempDir empty;
  EXPECT_EQ(json_to_compact(ok_value(list_pipelines_tool(file_tools_args_with("directory", empty.path())))),
            R"({"count":0,"pipelines":[]})");
  EXPECT_EQ(error_text(list_pipelines_tool(Json::object())), "missing 'workspace' (or 'directory')");
  // A workspace lists its pipelines/ folder, as every other tool takes a workspace.
  e2e::TempDir ws;
  e2e::write_text(ws.path() / "pipelines" / "p.json", R"({"name": "P", "nodes": []})");
  Json listed = ok_value(list_pipelines_tool(file_tools_args_with("workspace", ws.path())));
  ASSERT_EQ(listed["count"], 1);
  EXPECT_EQ(listed["pipelines"][0]["file"], (ws.path() / "pipelines" / "p.json").string());
  // A folder that does not exist is an error, while the empty one above gives a count of 0.
  EXPECT_EQ(error_text(list_pipelines_tool(file_tools_args_with("directory", dir.path() / "none"))),
            "read_dir " + (dir.path() / "none").string() + ": No such file or directory");
}

}  // namespace
}  // namespace sorbel::mcp
