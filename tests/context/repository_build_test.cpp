/*
 * Writes a small workspace to a temporary folder, loads one of its pipelines with
 * load_repository_items and checks the document, the secret values or the error that comes back.
 * In the workspace, repository.json lists contexts, routines and pipelines by id and name, and
 * each item's content lies in a file named after its id. The tests cover filling placeholders from
 * contexts, inlining SQL from routines and turning pipeline references into file paths, including
 * how these steps feed each other. A table of broken workspaces fixes the exact error texts, and
 * the closing tests cover unusable files that are passed over and a leading byte order mark.
 */
#include "engine/context/workspace/repository_build.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/doc/doc_reader.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;

// Shared by the errors for repository ids and for pipeline ids, which end in the same words.
constexpr std::string_view kIdRule =
    "it names a file, so it must not be empty, '.' or '..', nor hold '/', '\\' or NUL";

// A workspace folder that lives as long as the object. The process id keeps parallel test
// processes apart, and the counter keeps apart the workspaces of one process.
class Workspace {
 public:
  Workspace() {
    dir_ = fs::temp_directory_path() /
           ("sorbel_build_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    // Process ids are reused, so a folder left by an earlier run may have this name; its files
    // would otherwise become part of the test.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~Workspace() { fs::remove_all(dir_); }
  const fs::path& path() const { return dir_; }
  void write(const fs::path& rel, std::string_view text) const {
    fs::create_directories((dir_ / rel).parent_path());
    // Binary mode keeps the bytes as given, which the byte order mark test and the column numbers
    // in the expected errors rely on.
    std::ofstream(dir_ / rel, std::ios::binary) << text;
  }
  // A pipeline file whose nodes are (component, properties JSON) pairs, ids n0, n1, ...
  void pipeline(std::string_view id,
                const std::vector<std::pair<std::string, std::string>>& nodes) const {
    Json doc = {{"formatVersion", 1}, {"nodes", Json::array()}};
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      Json data = {{"label", "n"}, {"componentId", nodes[i].first}};
      // An empty text leaves the key out altogether, which is how a test gets a node without
      // properties rather than with an empty object.
      if (!nodes[i].second.empty()) data["properties"] = Json::parse(nodes[i].second);
      doc["nodes"].push_back({{"id", "n" + std::to_string(i)},
                              {"position", {{"x", 0}, {"y", 0}}},
                              {"data", data}});
    }
    // The edge is the same for every pipeline, even one with a single node, where n1 does not
    // exist; loading does not object to that.
    doc["edges"] = Json::parse(
        R"([{"id": "e", "source": "n0", "target": "n1", "data": {"connectionType": "data"}}])");
    write(fs::path("pipelines") / (std::string(id) + ".json"), doc.dump(2));
  }
  // The text a resolved pipeline reference must become: the workspace path as passed to the
  // loader, with the file below it.
  std::string pipeline_path_text(std::string_view id) const {
    return (dir_ / "pipelines" / (std::string(id) + ".json")).string();
  }

 private:
  static inline int counter_ = 0;
  fs::path dir_;
};

// The properties of one node, or a null Json if it has none. contains() is false on null, so a
// check that a key is absent also passes when the properties are missing. An index past the end
// throws.
Json props(const ResolvedPipeline& r, std::size_t node) {
  const auto& p = r.document.nodes.at(node).data.properties;
  return p ? p->get() : Json();
}

TEST(RepositoryBuild, WithoutRepositoryTheDocumentComesBackAsRead) {
  Workspace ws;
  // Both nodes hold something a repository could change, a placeholder and a routine reference, so
  // an equal document shows that neither was touched.
  ws.pipeline("p1", {{"sql.query", R"({"sql": "select '${url}'", "path": "${ENV:HOME}"})"},
                     {"code.sql", R"({"routineRef": "r", "sql": ""})"}});
  auto r = load_repository_items(ws.path(), "p1", std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  auto as_read = read_pipeline_file(ws.path() / "pipelines" / "p1.json");
  ASSERT_TRUE(as_read.has_value());
  EXPECT_EQ(r->document, *as_read);
  EXPECT_TRUE(r->secret_values.empty());

  // A context asked for by name must exist, even where there is no repository to look in.
  auto named = load_repository_items(ws.path(), "p1", std::string("prod"));
  ASSERT_FALSE(named.has_value());
  EXPECT_EQ(named.error().kind(), ErrorKind::Other);
  EXPECT_EQ(named.error().message(), "context not found: prod");
}

// Without a chosen context all of them apply, in rising priority, so a later value replaces an
// earlier one of the same key. The item "gone" has no file and does not fail the load.
TEST(RepositoryBuild, ContextsFillPlaceholdersByPriority) {
  Workspace ws;
  ws.write("repository.json", R"([
    {"id": "c-prod", "name": "prod", "type": "context"},
    {"id": "c-base", "name": "base", "type": "context", "parentId": "f"},
    {"id": "c-gone", "name": "gone", "type": "context"},
    {"id": "p1", "name": "Main", "type": "pipeline"}])");
  ws.write("contexts/c-prod.json", R"({"priority": 10, "variables": [
    {"key": "url", "value": "https://prod"}, {"key": "token", "value": "tok-prod", "secret": true},
    {"key": "blank", "value": "", "secret": true},
    {"key": "home", "value": "${ENV:HOME}", "secret": true}]})");
  // The short form of a variable is an array of key, value and an optional secret flag. This
  // context sets no priority and ranks below prod's 10, so its url and token lose to prod's, yet
  // its token is still among the secret values.
  ws.write("contexts/c-base.json", R"({"variables": [["url", "https://base"],
    ["token", "tok-base", true], ["region", "eu"]]})");
  ws.pipeline("p1", {{"sql.query", R"({"a": "${url}", "b": "${ base.url }", "c": ["${region}",
    {"d": "${token}-${prod.token}"}], "${url}": 1, "e": "${ENV:X} ${unknown} ${today}"})"}});

  auto all = load_repository_items(ws.path(), "p1", std::nullopt);
  ASSERT_TRUE(all.has_value()) << all.error().message();
  // The plain "${url}" gives prod's value, while "${ base.url }" reaches the overridden one,
  // blanks inside the braces ignored. Values are filled at any depth, here inside an array and an
  // object in it, but property names are not: the key "${url}" stays. Environment and unknown
  // placeholders remain as written.
  EXPECT_EQ(props(*all, 0), Json::parse(R"({"a": "https://prod", "b": "https://base",
    "c": ["eu", {"d": "tok-prod-tok-prod"}], "${url}": 1, "e": "${ENV:X} ${unknown} ${today}"})"));
  // Base applies first (lower priority); the empty secret adds nothing; a placeholder is kept
  // as written.
  EXPECT_EQ(all->secret_values,
            (std::vector<std::string>{"tok-base", "tok-prod", "${ENV:HOME}"}));

  auto prod = load_repository_items(ws.path(), "p1", std::string("prod"));
  ASSERT_TRUE(prod.has_value()) << prod.error().message();
  // Naming a context applies it alone, so base's url and region are no longer known, even by their
  // qualified name.
  EXPECT_EQ(props(*prod, 0)["b"], "${ base.url }");
  EXPECT_EQ(props(*prod, 0)["c"][0], "${region}");
  EXPECT_EQ(props(*prod, 0)["a"], "https://prod");

  // A context taken by name whose file is missing contributes nothing but is found.
  auto gone = load_repository_items(ws.path(), "p1", std::string("gone"));
  ASSERT_TRUE(gone.has_value()) << gone.error().message();
  EXPECT_EQ(props(*gone, 0)["a"], "${url}");
  EXPECT_TRUE(gone->secret_values.empty());
}

TEST(RepositoryBuild, SqlRoutinesAreInlinedOnlyWhereTheStepHasNoSql) {
  Workspace ws;
  ws.write("repository.json", R"([
    {"id": "r1", "name": "daily", "type": "routine"},
    {"id": "r2", "name": "shouty", "type": "routine"},
    {"id": "r3", "name": "py", "type": "routine"},
    {"id": "r4", "name": "blank", "type": "routine"},
    {"id": "r5", "name": "broken", "type": "routine"},
    {"id": "c", "name": "ctx", "type": "context"}])");
  // The routine's code holds a placeholder itself. It has to be filled after inlining, or
  // "${region}" would remain in the step's SQL.
  ws.write("routines/r1.json", R"({"language": "sql", "code": "select * from t where r = '${region}'"})");
  ws.write("routines/r2.json", R"({"language": "SQL", "code": "select 2"})");
  // The code contains a parenthesis followed by a quote, which would end a plain raw string, hence
  // the '~' delimiter.
  ws.write("routines/r3.json", R"~({"language": "python", "code": "print(1)"})~");
  ws.write("routines/r4.json", R"({"language": "sql", "code": ""})");
  ws.write("routines/r5.json", R"({"language": "sql"})");
  ws.write("contexts/c.json", R"({"variables": [["region", "eu"]]})");
  // The checks below go by position in this list, so a new node belongs at the end.
  ws.pipeline("p", {
      {"code.sql", R"({"routineRef": "daily", "sql": "  \n "})"},
      {"code.sql", R"({"routineRef": "r1", "sql": "select own"})"},
      {"code.sqltemplate", R"({"routineRef": "r1", "x": 1})"},
      {"code.python", R"({"routineRef": "daily"})"},
      {"code.sql", R"({"routineRef": "shouty"})"},
      {"code.sql", R"({"routineRef": "blank"})"},
      {"code.sql", R"({"routineRef": "broken"})"},
      {"code.sql", R"({"routineRef": "nothing", "sql": 5})"},
      {"code.sql", ""},
  });
  auto r = load_repository_items(ws.path(), "p", std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const std::string inlined = "select * from t where r = 'eu'";
  // Blank SQL counts as none: the spaces and line feed of node 0 are replaced by the routine's
  // code, found here by name. Nodes 1 and 2 refer to the same routine by id.
  EXPECT_EQ(props(*r, 0), Json::parse(R"({"routineRef": "daily", "sql": ")" + inlined + "\"}"));
  EXPECT_EQ(props(*r, 1)["sql"], "select own");
  // Comparing the text also fixes the key order: sql is added after the existing properties.
  EXPECT_EQ(props(*r, 2).dump(), R"({"routineRef":"r1","x":1,"sql":")" + inlined + "\"}");
  // Node 3 refers to a working SQL routine, but a Python step is never given SQL.
  EXPECT_FALSE(props(*r, 3).contains("sql"));
  // The language must be lower-case "sql", so the routine marked "SQL" is not inlined. The next
  // two have an empty code and no code at all; neither fails the load.
  EXPECT_FALSE(props(*r, 4).contains("sql"));
  EXPECT_FALSE(props(*r, 5).contains("sql"));
  EXPECT_FALSE(props(*r, 6).contains("sql"));
  // The reference matches no routine, and the number in sql is kept as it is.
  EXPECT_EQ(props(*r, 7)["sql"], 5);
  EXPECT_FALSE(r->document.nodes[8].data.properties.has_value());
}

TEST(RepositoryBuild, PipelineReferencesBecomeFilePaths) {
  Workspace ws;
  ws.write("repository.json", R"([
    {"id": "p42", "name": "Loader", "type": "pipeline"},
    {"id": "p7", "name": "Backup", "type": "pipeline"},
    {"id": "../outside", "name": "Sneaky", "type": "pipeline"},
    {"id": "c", "name": "ctx", "type": "context"}])");
  // Makes "${target}" become "p42", which must happen before references are resolved; in the other
  // order the property would end as the bare id instead of a path.
  ws.write("contexts/c.json", R"({"variables": [["target", "p42"]]})");
  ws.pipeline("main", {{"ctl.runpipeline",
                        R"({"pipelineRef": "Loader", "iteratePipelineRef": "${target}",
                            "foreachPipelineRef": "Sneaky", "fallbackPipelineRef": "p7",
                            "otherRef": "p42", "nested": {"pipelineRef": "p42"}})"},
                       {"ctl.runpipeline", R"({"pipelineRef": 42})"},
                       {"ctl.runpipeline", R"({"pipelineRef": "missing"})"}});
  auto r = load_repository_items(ws.path(), "main", std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const Json p = props(*r, 0);
  // "Loader" is found by name and "p7" below by id; both give the path of the file named after the
  // id.
  EXPECT_EQ(p["pipelineRef"], ws.pipeline_path_text("p42"));
  EXPECT_EQ(p["iteratePipelineRef"], ws.pipeline_path_text("p42"));
  // An id that would leave pipelines/ never yields a path.
  EXPECT_EQ(p["foreachPipelineRef"], "Sneaky");
  EXPECT_EQ(p["fallbackPipelineRef"], ws.pipeline_path_text("p7"));
  // Only the known reference names at the top level of the properties are resolved. Another name,
  // or a known one inside a nested object, keeps its text.
  EXPECT_EQ(p["otherRef"], "p42");
  EXPECT_EQ(p["nested"]["pipelineRef"], "p42");
  // A reference that is not a string, or that matches no pipeline, is left alone and is not an
  // error at this stage.
  EXPECT_EQ(props(*r, 1)["pipelineRef"], 42);
  EXPECT_EQ(props(*r, 2)["pipelineRef"], "missing");
  // Only properties change.
  ASSERT_EQ(r->document.edges.size(), 1u);
  EXPECT_EQ(r->document.edges[0].target, "n1");
}

// One broken workspace and the error it must give. The table is built before any workspace exists,
// so the path is filled in when the test runs.
struct FailureCase {
  std::string_view name;
  std::string_view repository;  // empty: no repository.json
  std::string_view context;     // written as contexts/c.json when not empty
  std::string_view pipeline_id;
  std::string_view pipeline_file;  // written as pipelines/<pipeline_id>.json when not empty
  std::string error;  // "{ws}" stands for the workspace path
};

class RepositoryBuildFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(RepositoryBuildFailure, EndsWithItsText) {
  const auto& c = GetParam();
  Workspace ws;
  if (!c.repository.empty()) ws.write("repository.json", c.repository);
  if (!c.context.empty()) ws.write("contexts/c.json", c.context);
  if (!c.pipeline_file.empty())
    ws.write(fs::path("pipelines") / (std::string(c.pipeline_id) + ".json"), c.pipeline_file);
  auto r = load_repository_items(ws.path(), c.pipeline_id, std::nullopt);
  ASSERT_FALSE(r.has_value());
  std::string expected = c.error;
  // Replaces the four characters of "{ws}" once, which is enough because no expected text holds it
  // twice.
  if (auto at = expected.find("{ws}"); at != std::string::npos)
    expected.replace(at, 4, ws.path().string());
  EXPECT_EQ(r.error().message(), expected);
  // These errors carry no category in front, so both forms are the same text.
  EXPECT_EQ(r.error().display(), expected);
}

constexpr std::string_view kContextRepo = R"([{"id": "c", "name": "ctx", "type": "context"}])";
// The smallest pipeline that loads, so that a case using it can only fail on its repository or
// context.
constexpr std::string_view kPipeline = R"({"nodes": []})";

// A missing field is reported at the closing brace of the object that lacks it: in the item
// without a name, that brace is character 30. A value of the wrong type is named by its type only,
// so the password text does not reach the message. The escaping pipeline id has no file either,
// yet the error is about the id, which shows that it is checked before the file is opened.
INSTANTIATE_TEST_SUITE_P(
    Cases, RepositoryBuildFailure,
    testing::Values(
        FailureCase{"repository_not_array", "{}", "", "p", kPipeline,
                    "parse {ws}/repository.json: invalid type: map, expected a sequence at line 1 "
                    "column 0"},
        FailureCase{"item_without_name", R"([{"id": "x", "type": "folder"}])", "", "p", kPipeline,
                    "parse {ws}/repository.json: missing field `name` at line 1 column 30"},
        FailureCase{"context_malformed", kContextRepo, R"({"variables": [{"key": "k"}]})", "p",
                    kPipeline,
                    "parse {ws}/contexts/c.json: missing field `value` at line 1 column 27"},
        FailureCase{"context_secret_not_shown", kContextRepo,
                    R"({"variables": ["password=hunter2"]})", "p", kPipeline,
                    "parse {ws}/contexts/c.json: invalid type: string, expected struct "
                    "ContextVariable at line 1 column 33"},
        FailureCase{"context_id_escapes", R"([{"id": "../c", "name": "ctx", "type": "context"}])",
                    "", "p", kPipeline,
                    "invalid repository id '../c': " + std::string(kIdRule)},
        FailureCase{"pipeline_missing", "", "", "p", "",
                    "read {ws}/pipelines/p.json: No such file or directory"},
        FailureCase{"pipeline_invalid", "", "", "p", R"({"edges": []})",
                    "parse {ws}/pipelines/p.json: missing field `nodes` at line 1 column 13"},
        FailureCase{"pipeline_id_escapes", "", "", "../p", "",
                    "invalid pipeline id '../p': " + std::string(kIdRule)},
        FailureCase{"pipeline_id_empty", "", "", "", "",
                    "invalid pipeline id '': " + std::string(kIdRule)}),
    [](const auto& i) { return std::string(i.param.name); });

// Unlike a context, whose escaping id ends the load with an error, a routine with such an id is
// merely skipped.
TEST(RepositoryBuild, UnusableContextAndRoutineFilesArePassedOver) {
  Workspace ws;
  ws.write("repository.json", R"([
    {"id": "c", "name": "ctx", "type": "context"},
    {"id": "../r", "name": "escaping", "type": "routine"},
    {"id": "r", "name": "dir", "type": "routine"}])");
  // A folder in the place of each file makes the path exist while reading it fails, which is
  // treated like a file that is not there.
  fs::create_directories(ws.path() / "contexts" / "c.json");  // cannot be read as a file
  fs::create_directories(ws.path() / "routines" / "r.json");
  // This is where routines/../r.json leads. If the id were used unchecked, the first step would
  // receive this SQL and the check below would fail.
  ws.write("r.json", R"({"language": "sql", "code": "select 'outside'"})");
  ws.pipeline("p", {{"code.sql", R"({"routineRef": "escaping"})"},
                    {"code.sql", R"({"routineRef": "dir"})"}});
  auto r = load_repository_items(ws.path(), "p", std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(props(*r, 0).contains("sql"));
  EXPECT_FALSE(props(*r, 1).contains("sql"));
}

TEST(RepositoryBuild, ByteOrderMarkOfThePipelineFileIsDropped) {
  Workspace ws;
  // The three bytes of the UTF-8 mark come before the brace, where JSON text has to begin.
  ws.write("pipelines/p.json", "\xEF\xBB\xBF{\"nodes\": []}");
  auto r = load_repository_items(ws.path(), "p", std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->document.nodes.empty());
}

}  // namespace
}  // namespace sorbel
