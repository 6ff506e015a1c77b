// Which files of a workspace are pipelines, how they load, and the catalog content their
// source and sink nodes give.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/lineage/workspace_scan.h"
#include "tests/exec/exec_test_support.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using testing_support::ScratchDir;

// Creates the parent folders first, so a test can name a nested path in a single call.
void put_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  testing_support::write_file(p, text);
}

// Keeps the order of the listing, so callers check order as well as content. The paths are made
// relative by text alone: a file reached through a link keeps the link's name, as in
// "loop/alias/k.json".
std::vector<std::string> relative_listing(const fs::path& ws) {
  std::vector<std::string> out;
  for (const fs::path& p : list_workspace_pipeline_files(ws)) out.push_back(p.lexically_relative(ws).string());
  return out;
}

constexpr const char* kTinyPipeline = R"({"nodes":[]})";

// Counts newline characters, so a last line without one would not be counted.
std::size_t lines_in(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(WorkspaceScan, ListsOnlyJsonFilesOutsideSkippedFoldersAndNames) {
  ScratchDir ws;
  // Near misses that must be kept: "owners.json.json" is not the reserved name "owners.json", and
  // "Runs" is not "runs", because names are compared whole and with case.
  for (const char* kept : {"pipelines/daily.json", "a.json", "a/b.json", "deep/x/nested.json",
                           "notes/owners.json.json", "Runs/upper.json"}) {
    put_file(ws.path() / kept, kTinyPipeline);
  }
  // Each entry breaks one rule: an extension that is not exactly ".json", a name with no stem, a
  // skipped folder at the top or deeper, or a reserved file name, which also counts below the top
  // ("deep/schedules.json").
  for (const char* skipped :
       {"pipelines/Daily.JSON", "pipelines/daily.jsonl", "pipelines/.json", "runs/p.json",
        "logs/p.json", "batches/p.json", "target/p.json", "node_modules/p.json",
        "deep/x/node_modules/p.json", "sub/runs/p.json", ".git/p.json", ".sorbel/p.json",
        "connections/p.json", "catalog.json", "pipelines/catalog.json", "deep/schedules.json",
        "owners.json", "alerts.json", "panel-schedules.json", "sorbel.json", "repository.json"}) {
    put_file(ws.path() / skipped, kTinyPipeline);
  }
  // Component order, not text order: "a/b.json" comes before "a.json".
  EXPECT_EQ(relative_listing(ws.path()),
            (std::vector<std::string>{"Runs/upper.json", "a/b.json", "a.json", "deep/x/nested.json",
                                      "notes/owners.json.json", "pipelines/daily.json"}));
}

// Links that stay inside the workspace are followed, each folder entered once so that a cycle
// ends; links that lead out of it (to a folder, a file, the root of the machine) are not, and
// each is named once on standard error however often the workspace is scanned.
TEST(WorkspaceScan, FollowsOnlyLinksThatStayInsideAndEndsOnALinkCycle) {
  ScratchDir ws;
  ScratchDir outside;
  put_file(outside.path() / "shared.json", kTinyPipeline);
  put_file(outside.path() / "one.json", kTinyPipeline);
  put_file(ws.path() / "loop/p.json", kTinyPipeline);
  put_file(ws.path() / "pipelines/daily.json", kTinyPipeline);
  fs::create_directory_symlink(outside.path(), ws.path() / "linked");
  fs::create_symlink(outside.path() / "one.json", ws.path() / "one.json");
  // If this link were followed, the scan would walk the whole machine.
  fs::create_directory_symlink("/", ws.path() / "pipelines" / "machine");
  // Two cycles: "again" leads back to its own parent and "root" to the workspace itself. Without
  // the rule of entering a folder once, loop/p.json would turn up again under ever longer paths.
  fs::create_directory_symlink(ws.path() / "loop", ws.path() / "loop" / "again");
  fs::create_directory_symlink(ws.path(), ws.path() / "loop" / "root");
  // A folder the scan skips by name, reached through a link inside the workspace: followed.
  put_file(ws.path() / "node_modules/kept/k.json", kTinyPipeline);
  // A relative target is resolved from the folder holding the link, here "loop", so it reaches
  // node_modules/kept. The file is listed under the alias only, since node_modules itself is still
  // skipped by name.
  fs::create_directory_symlink("../node_modules/kept", ws.path() / "loop" / "alias");
  fs::create_symlink("pipelines/daily.json", ws.path() / "daily-link.json");
  // A link whose target does not exist is still listed, and it counts as staying inside, so no
  // message is printed for it.
  fs::create_symlink("nowhere.json", ws.path() / "dangling.json");

  testing::internal::CaptureStderr();
  const std::vector<std::string> expected{"daily-link.json", "dangling.json", "loop/alias/k.json",
                                          "loop/p.json", "pipelines/daily.json"};
  EXPECT_EQ(relative_listing(ws.path()), expected);
  // The second scan runs under the same capture, so a message repeated by a later scan would show
  // up in the checks below.
  EXPECT_EQ(relative_listing(ws.path()), expected);
  const std::string err = testing::internal::GetCapturedStderr();
  for (const char* link : {"linked", "one.json", "pipelines/machine"}) {
    const std::string line = "sorbel: " + (ws.path() / link).string() +
                             " leads out of the workspace; the scan for pipeline files does not follow it\n";
    // The search is for the full line with its newline; searching again from one character further
    // on finds a repeat of the same message.
    const std::size_t at = err.find(line);
    EXPECT_NE(at, std::string::npos) << link << "\n" << err;
    EXPECT_EQ(err.find(line, at + 1), std::string::npos) << "said twice: " << link;
  }
  // Three links lead out, so three lines. Any further message, for example about the cycles or the
  // dangling link, would raise the count.
  EXPECT_EQ(lines_in(err), 3u) << err;
}

TEST(WorkspaceScan, LoadsPipelineDocumentsAndPassesOverTheRest) {
  ScratchDir ws;
  // A byte order mark before the JSON must not stop the file from loading.
  put_file(ws.path() / "bom.json", "\xEF\xBB\xBF{\"nodes\":[{\"id\":\"a\"}]}");
  put_file(ws.path() / "plain.json", R"({"name":"Plain","nodes":[]})");
  // The next four files fail in different ways: nodes is an object, nodes is absent, the top level
  // is an array, and the text does not parse. All are passed over without failing the load.
  put_file(ws.path() / "object_nodes.json", R"({"nodes":{}})");
  put_file(ws.path() / "no_nodes.json", R"({"name":"x"})");
  put_file(ws.path() / "array.json", R"([1,2])");
  put_file(ws.path() / "broken.json", R"({"nodes":[)");
  auto loaded = load_workspace_pipelines(ws.path());
  // The indexing below needs both entries, so a wrong size ends the test here.
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0].id, "bom");
  EXPECT_EQ(loaded[0].path, ws.path() / "bom.json");
  EXPECT_EQ((*loaded[0].doc)["nodes"][0]["id"], "a");
  // The id comes from the file name without its extension, not from the "name" member, which is
  // "Plain".
  EXPECT_EQ(loaded[1].id, "plain");
  auto docs = load_workspace_pipeline_docs(ws.path());
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[1].id, "plain");
  EXPECT_EQ((*docs[1].doc)["name"], "Plain");
}

// Builds a loaded pipeline directly from JSON text, so the catalog test needs no files; the id is
// given by the caller.
NamedPipelineDoc doc(const std::string& id, const char* text) {
  return {id, JsonValue(Json::parse(text))};
}

TEST(WorkspaceScan, SourceAndSinkNodesBecomeTouchesAssetsAndUnresolvedEntries) {
  // The documents mix usable nodes with ones to leave out. In the schema of "out", plain strings
  // and objects with a name both give columns; the empty and blank names, the number 7, the entry
  // without a name and the second "id" give none.
  std::vector<NamedPipelineDoc> docs{
      doc("load", R"({"name":"Nightly load","nodes":[
        {"id":"in","data":{"componentId":"src.csv","properties":{"path":"/lake/raw.csv"}}},
        {"id":"f","data":{"componentId":"xf.filter","properties":{"path":"/not/an/asset"}}},
        {"id":"out","data":{"componentId":"snk.parquet","properties":{"path":"/lake/staged.parquet"},
         "schema":["id",{"name":"amount"},{"name":""},{"name":"  "},7,{"type":"INT"},"id"]}},
        {"id":"lost","data":{"componentId":"snk.parquet","properties":{}}},
        {"data":{"componentId":"src.csv"}}]})"),
      doc("not_a_pipeline", R"({"nodes":{}})"),
      doc("again", R"({"nodes":[
        {"id":"s3","data":{"componentId":"snk.csv","properties":{"path":"s3://b/k.csv"}}},
        {"id":"w","data":{"componentId":"snk.csv","properties":{"path":"/lake/staged.parquet"},
         "schema":[{"name":"day"},"amount"]}}]})")};
  Catalog c = node_asset_touches(docs);
  EXPECT_FALSE(c.builtFrom);
  // The node count takes in every node, including the filter and the two unresolved ones, hence 5.
  // A pipeline without a name is shown under its id, and the document whose nodes is an object
  // gets no entry.
  EXPECT_EQ(c.pipelines, (std::vector<PipelineEntry>{{"load", "Nightly load", 5}, {"again", "again", 2}}));
  // Both pipelines write staged.parquet, yet it is one asset. Its columns are joined in the order
  // first seen: "id" and "amount" from the first, then "day" from the second, whose "amount" is
  // already there. An s3 address gives the kind "object", a plain path "file".
  EXPECT_EQ(c.assets, (std::vector<Asset>{{"/lake/raw.csv", "file", {}},
                                          {"/lake/staged.parquet", "file", {"id", "amount", "day"}},
                                          {"s3://b/k.csv", "object", {}}}));
  // Touches are kept per node, so the shared file appears twice. The filter has a path property
  // but no touch, because only source and sink components count.
  EXPECT_EQ(c.touches,
            (std::vector<Touch>{{"load", "in", "src.csv", "/lake/raw.csv", TouchDirection::Read},
                                {"load", "out", "snk.parquet", "/lake/staged.parquet", TouchDirection::Write},
                                {"again", "s3", "snk.csv", "s3://b/k.csv", TouchDirection::Write},
                                {"again", "w", "snk.csv", "/lake/staged.parquet", TouchDirection::Write}}));
  const std::string reason = [](const char* id) {
    return std::string("no target property on ") + id +
           "; expected one of path, bucket+key, topic, index, collection, tableName, object, url or "
           "database";
  }("snk.parquet");
  ASSERT_EQ(c.unresolved.size(), 2u);
  EXPECT_EQ(c.unresolved[0], (Unresolved{"load", "lost", "snk.parquet", reason}));
  // A node without an id is still reported, with an empty id, so the problem is not lost.
  EXPECT_EQ(c.unresolved[1].nodeId, "");
  EXPECT_EQ(c.unresolved[1].componentId, "src.csv");
}

TEST(WorkspaceScan, PathsFromAnotherSourceFollowTheListingRules) {
  struct Case {
    const char* path;
    bool pipeline;
  };
  // No workspace is created here: the answer depends on the path text alone, so it also works for
  // paths that are not on disk.
  for (const Case& c : {Case{"pipelines/daily.json", true}, Case{"daily.json", true},
                        Case{"pipelines/Daily.JSON", false}, Case{"runs/history.json", false},
                        Case{"pipelines/owners.json", false}, Case{"a/node_modules/b/p.json", false},
                        Case{"a/.git/p.json", false}, Case{"pipelines/readme.md", false}}) {
    EXPECT_EQ(is_scan_pipeline_path(c.path), c.pipeline) << c.path;
  }
}

}  // namespace
}  // namespace sorbel
