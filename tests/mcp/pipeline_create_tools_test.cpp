// create_pipeline: the file it writes, its registration in repository.json, and refusals that
// leave every file as it was.

#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mcp/tools/pipelines/create_tools.h"
#include "tests/e2e/e2e_support.h"
#include "tests/mcp/pipeline_tools_fixtures.h"

namespace sorbel::mcp {
namespace {

using namespace pipeline_tools_test;
namespace fs = std::filesystem;

// `name` becomes part of the gtest test name, so it has to be unique in the list and hold only
// letters, digits and underscores.
struct SlugCase {
  std::string_view name, given, stem;
};
class SlugifyIdCases : public testing::TestWithParam<SlugCase> {};
// Letters, digits, dots, hyphens and underscores stay, and a run of other characters becomes one
// underscore, dropped at either end. In "My Pipeline (copy)!" the blank gives one underscore, " ("
// gives one more and ")!" gives nothing, hence My_Pipeline_copy. A kept underscore does not merge
// with a replaced blank, so "a_ b" becomes a__b. Names with nothing usable, such as "" or "...",
// fall back to "pipeline".
TEST_P(SlugifyIdCases, MakesAFileStem) { EXPECT_EQ(slugify_id(GetParam().given), GetParam().stem); }
// The non-ASCII literal is split before "code" because `c` is a hexadecimal digit and would
// otherwise be read as part of the \xAF escape.
INSTANTIATE_TEST_SUITE_P(
    Names, SlugifyIdCases,
    testing::Values(SlugCase{"punctuation_runs", "My Pipeline (copy)!", "My_Pipeline_copy"},
                    SlugCase{"only_dots", "...", "pipeline"}, SlugCase{"empty", "", "pipeline"},
                    SlugCase{"hyphens_stay", "-x-", "-x-"},
                    // Non-ASCII letters are one run each, whatever their byte length.
                    SlugCase{"non_ascii", "\xC3\x9Cn\xC3\xAF" "code", "n_code"},
                    SlugCase{"underscore_then_blank", "a_ b", "a__b"},
                    SlugCase{"separators", "Orders/../x", "Orders_.._x"},
                    SlugCase{"kept_as_is", "daily.orders-v2_x", "daily.orders-v2_x"}),
    [](const auto& i) { return std::string(i.param.name); });

class CreatePipelineWorkspace : public testing::Test {
 protected:
  // `extra` has to be a JSON object, since the workspace path is added as a member. The path is
  // known only at run time and so cannot stand in the literals.
  Json args(std::string_view extra) {
    Json a = json_of(extra);
    a["workspace"] = ws_.path().string();
    return a;
  }
  fs::path repo() const { return ws_.path() / "repository.json"; }
  // gtest builds a new fixture object for each test, so each one starts with its own folder and no
  // registry or pipeline from another test.
  e2e::TempDir ws_;
};

TEST_F(CreatePipelineWorkspace, FreshWorkspaceGetsFileAndRegistryItem) {
  Json r = ok_value(create_pipeline_tool(args(R"({"name": "Orders", "pipeline": {"nodes": []}, "validate": false})")));
  const std::string id = r["id"].get<std::string>();
  // Neither the arguments nor the document gives an id, so one is generated from the process id
  // and a number. The tool runs inside the test process, which is why getpid() here matches.
  EXPECT_TRUE(std::regex_match(id, std::regex(fmt::format("p_{}_[0-9]+", ::getpid())))) << id;
  // In a workspace the file is named after the id, not after the display name.
  const fs::path file = ws_.path() / "pipelines" / (id + ".json");
  EXPECT_EQ(json_to_compact(r), fmt::format(R"({{"ok":true,"id":"{}","path":"{}","registeredInRepository":true,"validation":null}})",
                                            id, file.string()));
  // Members the document lacks are appended after its own, in the order edges, version, name, id.
  // The comparison is on raw text, so it also pins the two-blank indent and the missing final line
  // break.
  EXPECT_EQ(e2e::read_text(file), fmt::format("{{\n  \"nodes\": [],\n  \"edges\": [],\n  \"version\": 1,\n  \"name\": \"Orders\",\n  \"id\": \"{}\"\n}}", id));
  EXPECT_EQ(e2e::read_text(repo()),
            fmt::format("[\n  {{\n    \"id\": \"{}\",\n    \"name\": \"Orders\",\n    \"type\": \"pipeline\"\n  }}\n]", id));
  // Every generated id is new.
  Json again = ok_value(create_pipeline_tool(args(R"({"name": "Orders", "pipeline": {"nodes": []}, "validate": false})")));
  // The same name without `overwrite` is accepted, because the new id leads to a new file. The
  // registry then holds two items with equal names.
  EXPECT_NE(again["id"], r["id"]);
  EXPECT_EQ(json_of(e2e::read_text(repo())).size(), 2u);
}

TEST_F(CreatePipelineWorkspace, RegistersUnderThePipelinesFolderAndRenamesOnOverwrite) {
  // The registry starts with a byte order mark and has members the tool has no use for (`color`,
  // `extra`). The mark must not stop the parse, and those members must survive the rewrite.
  e2e::write_text(repo(), "\xEF\xBB\xBF" R"([{"id": "pipelines", "type": "folder", "name": "Pipelines", "color": "red"},
    {"id": "ctx", "name": "Dev", "type": "context", "extra": [1, 2]}])");
  Json first = args(R"({"name": "Orders", "id": "orders"})");
  first["pipeline"] = json_of(kCsvCopyPipeline);
  Json r = ok_value(create_pipeline_tool(first));
  // No `validate` was passed, so validation ran by default and its summary takes the place of the
  // null seen with `"validate": false`.
  EXPECT_EQ(json_to_compact(r["validation"]), R"({"ok":true,"stageCount":2})");
  EXPECT_TRUE(r["registeredInRepository"].get<bool>());
  const std::string kept_items =
      R"({"id":"pipelines","type":"folder","name":"Pipelines","color":"red"},{"id":"ctx","name":"Dev","type":"context","extra":[1,2]})";
  // The new item gets a parentId because the registry has a folder item with the id "pipelines";
  // in a registry without one the member is absent.
  EXPECT_EQ(json_to_compact(json_of(e2e::read_text(repo()))),
            "[" + kept_items + R"(,{"id":"orders","name":"Orders","type":"pipeline","parentId":"pipelines"}])");

  // Writing the same id again changes the name of its registry item in place, so there are still
  // three items. The file is replaced, not merged: the two-stage pipeline's nodes are gone, while
  // the unknown member `note` is kept.
  Json second = args(R"({"name": "Daily Orders", "id": "orders", "overwrite": true, "pipeline": {"nodes": [], "note": 2}})");
  ASSERT_TRUE(ok_value(create_pipeline_tool(second))["registeredInRepository"].get<bool>());
  EXPECT_EQ(json_to_compact(json_of(e2e::read_text(repo()))),
            "[" + kept_items + R"(,{"id":"orders","name":"Daily Orders","type":"pipeline","parentId":"pipelines"}])");
  EXPECT_EQ(json_to_compact(json_of(e2e::read_text(ws_.path() / "pipelines/orders.json"))),
            R"({"nodes":[],"note":2,"edges":[],"version":1,"name":"Daily Orders","id":"orders"})");
}

TEST_F(CreatePipelineWorkspace, IdComesFromTheArgumentThenTheDocument) {
  Json own = args(R"({"name": "N"})");
  own["pipeline"] = json_of(kCsvCopyPipeline);
  own["pipeline"]["id"] = "x1";
  // With no `id` argument the document's own id is taken, and no id is generated.
  EXPECT_EQ(ok_value(create_pipeline_tool(own))["id"], "x1");
  EXPECT_TRUE(fs::exists(ws_.path() / "pipelines/x1.json"));

  Json pipeline = json_of(R"({"id": "x1", "nodes": [], "name": "Own name"})");
  // Both ids are given here and the argument wins: the file is y2.json, and the id inside the
  // document is rewritten to match.
  Json overridden = args(R"({"name": "Argument name", "id": "y2", "validate": false})");
  overridden["pipeline"] = pipeline;
  Json r = ok_value(create_pipeline_tool(overridden));
  EXPECT_EQ(r["path"], (ws_.path() / "pipelines/y2.json").string());
  // The id keeps its place; the document's own name stays while the registry takes the argument.
  EXPECT_EQ(json_to_compact(json_of(e2e::read_text(ws_.path() / "pipelines/y2.json"))),
            R"({"id":"y2","nodes":[],"name":"Own name","edges":[],"version":1})");
  const Json items = json_of(e2e::read_text(repo()));
  // The registry already holds x1 from the first call, and new items go to the end, so the last
  // one belongs to y2.
  EXPECT_EQ(items.back()["name"], "Argument name");
}

// A registry holding an object does not fail the call. The pipeline is written all the same, and
// the result reports false for the registration. Comparing the raw text shows that the file was
// not even reformatted.
TEST_F(CreatePipelineWorkspace, RegistryThatIsNotAListIsLeftAlone) {
  const std::string object_repo = R"({"items": []})";
  e2e::write_text(repo(), object_repo);
  Json r = ok_value(create_pipeline_tool(args(R"({"name": "A", "id": "a", "pipeline": {"nodes": []}, "validate": false})")));
  EXPECT_FALSE(r["registeredInRepository"].get<bool>());
  EXPECT_TRUE(fs::exists(ws_.path() / "pipelines/a.json"));
  EXPECT_EQ(e2e::read_text(repo()), object_repo);
}

// Every refusal leaves the stored pipeline and the registry byte for byte as they were.
struct CreateRefusal {
  std::string_view name;
  std::string_view arguments;  // "@PIPELINE@" stands for the compiling pipeline
  std::string_view error;      // the whole text, or its start when it ends in "..."
};
class CreatePipelineRefusals : public testing::TestWithParam<CreateRefusal> {};
TEST_P(CreatePipelineRefusals, ChangeNothing) {
  e2e::TempDir ws;
  const std::string stored = R"({"nodes": [], "id": "taken"})";
  const std::string registry = R"([{"id": "taken", "name": "Taken", "type": "pipeline"}])";
  e2e::write_text(ws.path() / "pipelines/taken.json", stored);
  e2e::write_text(ws.path() / "repository.json", registry);
  std::string text(GetParam().arguments);
  // The marker is 10 characters long. It is replaced in the text before parsing, so the pipeline
  // lands in the arguments as an object, not as a string.
  if (auto at = text.find("@PIPELINE@"); at != std::string::npos) text.replace(at, 10, kCsvCopyPipeline);
  Json a = json_of(text);
  a["workspace"] = ws.path().string();
  std::string expected(GetParam().error);
  // Expected messages contain the path of the temporary workspace, which exists only once the test
  // runs, so the table writes @WS@ for it.
  expected = std::regex_replace(expected, std::regex("@WS@"), ws.path().string());
  const std::string got = error_text(create_pipeline_tool(a));
  // The three dots are cut off and the rest is compared as a prefix: "not a valid pipeline: ..."
  // accepts any detail after the colon and blank.
  if (expected.ends_with("..."))
    EXPECT_TRUE(got.starts_with(expected.substr(0, expected.size() - 3))) << got;
  else
    EXPECT_EQ(got, expected);
  EXPECT_EQ(e2e::read_text(ws.path() / "pipelines/taken.json"), stored);
  // This check matters most for the id "../repository": under pipelines/ with .json added, it
  // would name this very registry file.
  EXPECT_EQ(e2e::read_text(ws.path() / "repository.json"), registry);
  // The listing catches a file left behind by a refused call, such as c.json from the pipeline
  // that does not compile.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(ws.path() / "pipelines")) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"taken.json"});
}
// Several cases pass `"validate": false` to show that the checks on the nodes list, the id and an
// existing file still run then. An empty document id is refused and not replaced by a generated
// one, and a pipeline given as JSON text is not parsed. The pipeline that does not compile is a
// cycle: a feeds b, and b feeds a.
INSTANTIATE_TEST_SUITE_P(
    Cases, CreatePipelineRefusals,
    testing::Values(
        CreateRefusal{"existing_file", R"({"name": "T", "id": "taken", "pipeline": @PIPELINE@})",
                      "@WS@/pipelines/taken.json already exists (pass overwrite=true to replace)"},
        CreateRefusal{"document_id_of_existing_file", R"({"name": "T", "pipeline": {"id": "taken", "nodes": []}, "validate": false})",
                      "@WS@/pipelines/taken.json already exists (pass overwrite=true to replace)"},
        CreateRefusal{"missing_name", R"({"pipeline": {"nodes": []}})", "missing 'name'"},
        CreateRefusal{"pipeline_as_text", R"({"name": "T", "pipeline": "{\"nodes\": []}"})", "missing 'pipeline' object"},
        CreateRefusal{"nodes_not_a_list", R"({"name": "T", "pipeline": {"nodes": {}}, "validate": false})",
                      "pipeline must have a 'nodes' array"},
        CreateRefusal{"not_a_pipeline", R"({"name": "T", "pipeline": {"nodes": [5]}})", "not a valid pipeline: ..."},
        CreateRefusal{"does_not_compile", R"({"name": "T", "id": "c", "pipeline": {"nodes": [
            {"id": "a", "type": "transform", "position": {"x": 0, "y": 0},
             "data": {"label": "A", "componentId": "code.sql", "properties": {"sql": "SELECT 1"}}},
            {"id": "b", "type": "transform", "position": {"x": 0, "y": 0},
             "data": {"label": "B", "componentId": "code.sql", "properties": {"sql": "SELECT 2"}}}],
            "edges": [{"id": "e1", "source": "a", "target": "b", "sourceHandle": "main", "targetHandle": "main"},
                      {"id": "e2", "source": "b", "target": "a", "sourceHandle": "main", "targetHandle": "main"}]}})",
                      "pipeline did not validate (not written): ..."},
        // A property no component reads fails `sorbel-runner validate`, and so it fails here.
        CreateRefusal{"dead_property", R"({"name": "T", "id": "d", "pipeline": {"nodes": [
            {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
             "data": {"label": "In", "componentId": "src.csv", "properties": {"path": "in.csv", "zzzz_unknown": 1}}}]}})",
                      "pipeline did not validate (not written): In (src.csv / src): src.csv does not read zzzz_unknown..."},
        CreateRefusal{"id_leaves_the_folder", R"({"name": "T", "id": "../repository", "pipeline": {"nodes": []}, "validate": false})",
                      "invalid 'id' '../repository': it names a file, so it must not be empty, '.' or '..', nor hold '/', '\\' or NUL"},
        CreateRefusal{"document_id_empty", R"({"name": "T", "pipeline": {"nodes": [], "id": ""}, "validate": false})",
                      "invalid pipeline 'id' '': it names a file, so it must not be empty, '.' or '..', nor hold '/', '\\' or NUL"},
        CreateRefusal{"document_id_dot_dot", R"({"name": "T", "pipeline": {"nodes": [], "id": ".."}, "validate": false})",
                      "invalid pipeline 'id' '..': ..."}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(CreatePipelineArguments, NeedsADestination) {
  EXPECT_EQ(error_text(create_pipeline_tool(json_of(R"({"name": "T", "pipeline": {"nodes": []}})"))),
            "provide 'workspace' (recommended - registers the pipeline so the GUI lists it) or 'directory'");
  // Arguments that are not an object are answered as if they had no members. The name is checked
  // before the destination, so its message comes first.
  EXPECT_EQ(error_text(create_pipeline_tool(Json::array())), "missing 'name'");
}

TEST(CreatePipelineDirectory, NamesTheFileAfterTheDisplayNameAndRegistersNothing) {
  e2e::TempDir dir;
  // Neither level of this path exists yet, so the tool has to create the whole chain of folders.
  const fs::path target = dir.path() / "new" / "deeper";
  Json a = json_of(R"({"name": "My Pipeline (copy)!", "id": "ignored", "validate": false, "pipeline": {"nodes": []}})");
  a["directory"] = target.string();
  Json r = ok_value(create_pipeline_tool(a));
  // With `directory` the file takes the slug of the name. The given id does not affect the file
  // name but still comes back in the result.
  EXPECT_EQ(r["path"], (target / "My_Pipeline_copy.json").string());
  EXPECT_EQ(r["id"], "ignored");
  EXPECT_FALSE(r["registeredInRepository"].get<bool>());
  EXPECT_TRUE(fs::exists(target / "My_Pipeline_copy.json"));
  EXPECT_FALSE(fs::exists(target / "repository.json"));
  // A second write of the same name is refused unless asked to overwrite.
  EXPECT_EQ(error_text(create_pipeline_tool(a)),
            (target / "My_Pipeline_copy.json").string() + " already exists (pass overwrite=true to replace)");
  a["overwrite"] = true;
  EXPECT_TRUE(create_pipeline_tool(a).has_value());

  // With a workspace as well, only the workspace is used.
  e2e::TempDir ws;
  // The arguments still hold `directory`, so both destinations are given. The file is now named
  // after the id again, and the pipeline is registered.
  a["workspace"] = ws.path().string();
  r = ok_value(create_pipeline_tool(a));
  EXPECT_EQ(r["path"], (ws.path() / "pipelines/ignored.json").string());
  EXPECT_TRUE(r["registeredInRepository"].get<bool>());
}

}  // namespace
}  // namespace sorbel::mcp
