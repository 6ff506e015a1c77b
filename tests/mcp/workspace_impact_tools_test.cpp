// workspace_impact over real workspace folders: the catalog rebuilt in memory on every call (no
// catalog file read or written), the list view, the downstream walk of one asset, owners, and
// the workspace taken from SORBEL_WORKSPACE.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "mcp/tools/lineage/workspace_impact_tools.h"
#include "tests/e2e/e2e_support.h"

namespace sorbel::mcp {
namespace {

namespace fs = std::filesystem;

// A source or sink node JSON text.
std::string impact_node(const std::string& id, const std::string& component, const std::string& path,
                        const std::string& schema = "[]") {
  // The arguments are pasted in without JSON escaping, so a quote or backslash in them would break
  // the document. schema must itself be the text of a JSON array, such as the default [].
  return R"({"id": ")" + id + R"(", "data": {"componentId": ")" + component + R"(", "properties": {"path": ")" +
         path + R"("}, "schema": )" + schema + "}}";
}

// nodes is one or more node texts already joined by commas. The document has no "name", so the
// list view shows the file's stem instead: a.json is listed with the name "a".
std::string impact_doc(const std::string& nodes) { return R"({"nodes": [)" + nodes + "]}"; }

// Sets or removes SORBEL_WORKSPACE for one test and puts the old value back.
class ImpactEnvWorkspace {
 public:
  // The old value is saved before the variable is touched. nullopt removes the variable, while an
  // empty string leaves it set but empty; the environment test needs both states.
  explicit ImpactEnvWorkspace(const std::optional<std::string>& value) {
    // Copied into a string at once, because the pointer from getenv may no longer be valid after
    // setenv or unsetenv.
    if (const char* old = std::getenv("SORBEL_WORKSPACE")) old_ = old;
    if (value) ::setenv("SORBEL_WORKSPACE", value->c_str(), 1);
    else ::unsetenv("SORBEL_WORKSPACE");
  }
  ~ImpactEnvWorkspace() {
    if (old_) ::setenv("SORBEL_WORKSPACE", old_->c_str(), 1);
    else ::unsetenv("SORBEL_WORKSPACE");
  }

 private:
  // Empty means the variable was not set before, which is not the same as set to an empty string;
  // the destructor unsets it in that case.
  std::optional<std::string> old_;
};

// a reads /x and writes /y; b reads /y and writes /z twice (two sinks); c reads /y and writes /x
// back (a cycle); d writes /w that nothing reads and has a sink that names no asset.
class WorkspaceImpact : public testing::Test {
 protected:
  // googletest builds a new fixture for each test, so files that one test adds, such as
  // owners.json, are not there for the next.
  void SetUp() override {
    // The sink's schema mixes a bare string with an object holding a name; the list view reads
    // both forms and gives the columns id and email for /y.
    put("pipelines/a.json", impact_doc(impact_node("in", "src.csv", "/x") + "," +
                                       impact_node("out", "snk.parquet", "/y", R"(["id", {"name": "email"}])")));
    // The only pipeline here with its own name, so that the id "b" (from the file name) and the
    // name "Bee" can be told apart in the list view.
    put("pipelines/b.json", R"({"name": "Bee", "nodes": [)" + impact_node("in", "src.parquet", "/y") + "," +
                                impact_node("o1", "snk.csv", "/z") + "," + impact_node("o2", "snk.csv", "/z") + "]}");
    put("pipelines/c.json", impact_doc(impact_node("in", "src.parquet", "/y") + "," + impact_node("out", "snk.csv", "/x")));
    // This file lies in the workspace root, not under pipelines/, and still gets the plain id "d".
    // Its second sink has no path, which makes it the one unresolved node.
    put("d.json", impact_doc(impact_node("out", "snk.csv", "/w") +
                             R"(, {"id": "lost", "data": {"componentId": "snk.parquet", "properties": {}}})"));
    // Never read as pipelines.
    put("runs/ghost.json", impact_doc(impact_node("out", "snk.csv", "/ghost")));
    put("repository.json", impact_doc(impact_node("out", "snk.csv", "/ghost")));
    // Valid JSON without a nodes array, so it must not turn up in the pipelines list.
    put("notes.json", R"({"no": "nodes"})");
  }
  void put(const std::string& name, const std::string& text) { e2e::write_text(ws_.path() / name, text); }
  // Without an asset the key is left out altogether, which selects the list view; with one, the
  // call asks for that asset's impact.
  Json args(std::optional<std::string> asset = std::nullopt) {
    Json a = Json::object();
    a["workspace"] = ws_.path().string();
    if (asset) a["asset"] = *asset;
    return a;
  }
  // A failed call is reported with its error text and gives a null Json, so the test goes on to
  // its own checks instead of reading a value that is not there.
  Json ok(const ToolOutcome& outcome) {
    EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error());
    return outcome ? *outcome.value() : Json();
  }
  e2e::TempDir ws_;
};

// From /x the walk reaches a and its output /y at depth 1, then b and c, which read /y, at depth
// 2, along with b's output /z. c writes /x again, but the starting asset is not listed as its own
// downstream, and the walk ends there.
TEST_F(WorkspaceImpact, ImpactWalksDownstreamToTheSmallestDepthAndStopsOnCycles) {
  // The pipeline entry matches the id "b", not the name "Bee". Zed's contact is given here but is
  // not part of the impact answer, and pipelines or assets without an entry get no owner key.
  put("owners.json", R"({"pipelines": [{"match": "b", "owner": "Team B"}],
                         "assets": [{"match": "/z", "owner": "Zed", "contact": "z@example.com"}]})");
  Json impact = ok(workspace_impact_tool(args("/x")));
  // Comparing the compact text also pins the order of the keys. d's nameless sink is reported
  // although d is not downstream of /x, since an unresolved node might belong to the chain.
  EXPECT_EQ(json_to_compact(impact),
            R"({"asset":"/x",)"
            R"("pipelines":[{"id":"a","depth":1},{"id":"b","depth":2,"owner":"Team B"},{"id":"c","depth":2}],)"
            R"("assets":[{"id":"/y","depth":1},{"id":"/z","depth":2,"owner":"Zed"}],)"
            R"("producers":["c"],"consumers":["a"],)"
            R"("unresolved":[{"pipeline":"d","node":"lost","component":"snk.parquet"}]})");
  // Two sinks of one pipeline are two producers; nothing reads /z.
  Json leaf = ok(workspace_impact_tool(args("/z")));
  EXPECT_EQ(leaf["producers"], Json::parse(R"(["b", "b"])"));
  // An asset at the end of the chain gives empty arrays, not missing keys.
  EXPECT_EQ(leaf["consumers"], Json::array());
  EXPECT_EQ(leaf["pipelines"], Json::array());
  EXPECT_EQ(leaf["assets"], Json::array());
}

TEST_F(WorkspaceImpact, AnAssetIsMatchedExactly) {
  // Case and a trailing slash both count, so /X and /x/ do not find /x. /ghost is named only in
  // files that are not read as pipelines.
  for (const char* asset : {"/X", "/x/", "/ghost"})
    EXPECT_EQ(workspace_impact_tool(args(asset)).error(),
              std::string("no pipeline names '") + asset + "'; call this tool without 'asset' to list the names in use");
}

TEST_F(WorkspaceImpact, ListViewOfAssetsPipelinesOwnersAndUnresolvedNodes) {
  put("owners.json", R"({"assets": [{"match": "/y", "owner": "Why", "tags": ["core"], "maximumAge": "1d"},
                                    {"match": "/w", "owner": "Dub"}],
                         "terms": {"z": "zed", "a": "ay"}})");
  Json view = ok(workspace_impact_tool(args()));
  // Assets come sorted by id. tags is present even when empty, owner only where an entry matches,
  // and slaState and maximumAge only on /y, whose entry sets a maximumAge.
  EXPECT_EQ(json_to_compact(view["assets"]),
            R"([{"id":"/w","kind":"file","columns":[],"writtenBy":["d"],"readBy":[],"owner":"Dub","tags":[]},)"
            R"({"id":"/x","kind":"file","columns":[],"writtenBy":["c"],"readBy":["a"],"tags":[]},)"
            R"({"id":"/y","kind":"file","columns":["id","email"],"writtenBy":["a"],"readBy":["b","c"],"owner":"Why",)"
            R"("tags":["core"],"slaState":"stale","maximumAge":"1d"},)"
            R"({"id":"/z","kind":"file","columns":[],"writtenBy":["b","b"],"readBy":[],"tags":[]}])");
  // d comes first although its id sorts last: its file is in the root, the others under
  // pipelines/.
  EXPECT_EQ(json_to_compact(view["pipelines"]),
            R"([{"id":"d","name":"d","nodeCount":2},{"id":"a","name":"a","nodeCount":2},)"
            R"({"id":"b","name":"Bee","nodeCount":3},{"id":"c","name":"c","nodeCount":2}])");
  // Orphans are written but read by no pipeline. /x and /y each have a reader, so only /w and /z
  // remain.
  EXPECT_EQ(view["orphans"], Json::parse(R"(["/w", "/z"])"));
  // Externals are read but written by no pipeline. /x does not count, because c writes it back.
  EXPECT_EQ(view["externals"], Json::array());
  ASSERT_EQ(view["unresolved"].size(), 1u);
  // The list view calls this key nodeId, while the impact answer calls it node.
  EXPECT_EQ(view["unresolved"][0]["nodeId"], "lost");
  EXPECT_TRUE(view["unresolved"][0]["reason"].get<std::string>().starts_with("no target property on snk.parquet"));
  // owners.json gives z before a; the terms come back sorted by key.
  EXPECT_EQ(json_to_compact(view["terms"]), R"({"a":"ay","z":"zed"})");
  // This flag is separate from an asset's slaState: it is false here even though /y is listed as
  // stale.
  EXPECT_EQ(view["stale"], false);
  EXPECT_EQ(view["hasOwners"], true);
  // Keys are collected in iteration order to pin the order of the answer; an alphabetical object
  // would put externals second.
  std::vector<std::string> keys;
  for (auto it = view.begin(); it != view.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"assets", "pipelines", "orphans", "externals", "unresolved", "terms",
                                            "stale", "hasOwners"}));
}

TEST_F(WorkspaceImpact, EveryCallRescansAndWritesNoCatalog) {
  // The first call fails on /v, so the later success can only come from scanning the folder again
  // after e.json is added.
  EXPECT_EQ(workspace_impact_tool(args("/v")).error(),
            "no pipeline names '/v'; call this tool without 'asset' to list the names in use");
  put("e.json", impact_doc(impact_node("in", "src.csv", "/v")));
  Json found = ok(workspace_impact_tool(args("/v")));
  EXPECT_EQ(found["consumers"], Json::parse(R"(["e"])"));
  Json view = ok(workspace_impact_tool(args()));
  EXPECT_EQ(view["externals"], Json::parse(R"(["/v"])"));
  EXPECT_FALSE(fs::exists(ws_.path() / ".sorbel"));
}

TEST_F(WorkspaceImpact, AMalformedOwnersFileFailsBothModes) {
  // The array and the object are left open, so the file cannot be parsed; the error must surface
  // in both modes rather than the owners being dropped.
  put("owners.json", "{\"assets\": [");
  EXPECT_TRUE(workspace_impact_tool(args()).error().starts_with("parse owners.json: "));
  EXPECT_TRUE(workspace_impact_tool(args("/x")).error().starts_with("parse owners.json: "));
}

TEST(WorkspaceImpactEnv, TheWorkspaceFallsBackToTheEnvironment) {
  e2e::TempDir ws;
  e2e::write_text(ws.path() / "p.json", impact_doc(impact_node("in", "src.csv", "/only")));
  {
    ImpactEnvWorkspace env(std::nullopt);
    EXPECT_EQ(workspace_impact_tool(Json::object()).error(), "missing 'workspace' (or set SORBEL_WORKSPACE)");
  }
  {
    // An empty value counts as missing, both in the argument and in the variable.
    ImpactEnvWorkspace env(std::string(""));
    EXPECT_EQ(workspace_impact_tool(Json::parse(R"({"workspace": ""})")).error(),
              "missing 'workspace' (or set SORBEL_WORKSPACE)");
  }
  // Declared after ws, so the variable is put back before the folder it names is removed.
  ImpactEnvWorkspace env(ws.path().string());
  // The empty workspace falls back to the variable, and the empty asset selects the list view just
  // as a missing one does.
  Json view = *workspace_impact_tool(Json::parse(R"({"workspace": "", "asset": ""})")).value();
  EXPECT_EQ(view["externals"], Json::parse(R"(["/only"])"));
  // A folder that does not exist scans as empty.
  Json empty = *workspace_impact_tool(Json::parse(R"({"workspace": "/nonexistent/ws"})")).value();
  // SORBEL_WORKSPACE still names ws here, so the absence of /only also shows that a given
  // workspace wins over the variable.
  EXPECT_EQ(json_to_compact(empty),
            R"({"assets":[],"pipelines":[],"orphans":[],"externals":[],"unresolved":[],"terms":{},"stale":false,"hasOwners":false})");
}

}  // namespace
}  // namespace sorbel::mcp
