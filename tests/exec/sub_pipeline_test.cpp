/*
 * Pins down three steps in running a child pipeline: finding its file from a reference, putting
 * handed variables into its JSON text, and naming its run. The path tests write files into a
 * scratch workspace named by SORBEL_WORKSPACE, so each lookup depends on what the same test wrote
 * before it. The variable tests need no child file: they substitute into text and parse the
 * result, so a wrongly escaped value shows up as a broken or changed document. Refusals come back
 * as error values, and their wording is part of what is checked.
 */
#include "engine/exec/loop/sub_pipeline.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/base/sql/text.h"
#include "tests/exec/exec_test_support.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using testing_support::EnvOverride;
using testing_support::ScratchDir;
using testing_support::write_file;

TEST(SubPipelinePath, CandidatesInOrder) {
  // Declared before env and so destroyed after it: the directory object lasts for as long as the
  // override that names it.
  ScratchDir ws;
  EnvOverride env("SORBEL_WORKSPACE", ws.path().string());
  for (const char* dir : {"pipelines", "team", "archive", "logs", ".hidden", "runs"})
    fs::create_directories(ws / dir);
  // Both files fit the bare name and no caller is given, yet this is no refusal: inside pipelines
  // the .json is taken ahead of the .pipeline.json.
  write_file(ws / "pipelines" / "orders.json", "{}");
  write_file(ws / "pipelines" / "orders.pipeline.json", "{}");
  EXPECT_EQ(resolve_sub_pipeline_path("orders"), (ws / "pipelines" / "orders.json").string());

  write_file(ws / "team" / "sales.pipeline.json", "{}");
  EXPECT_EQ(resolve_sub_pipeline_path("sales.pipeline.json"),
            (ws / "team" / "sales.pipeline.json").string());

  // Nothing under logs, runs or a dot folder is found. A name without a match comes back unchanged
  // as a value, not as an error, so a caller cannot take success to mean that the file exists.
  for (const char* dir : {"logs", ".hidden", "runs"}) write_file(ws / dir / "hidden.json", "{}");
  EXPECT_EQ(resolve_sub_pipeline_path("hidden"), "hidden");

  fs::create_directories(ws / "folder.json");  // a folder never matches
  EXPECT_EQ(resolve_sub_pipeline_path("folder"), "folder");
}

// A name several files of the workspace carry: the one beside the calling pipeline is taken,
// else none, and the refusal names every one found.
TEST(SubPipelinePath, ANameFoundSeveralTimesIsTheOneBesideTheCaller) {
  ScratchDir ws;
  EnvOverride env("SORBEL_WORKSPACE", ws.path().string());
  for (const char* dir : {"team", "archive", "old/deep", "lone"}) fs::create_directories(ws / dir);
  for (const char* dir : {"team", "archive", "old/deep"}) write_file(ws / dir / "sales.pipeline.json", "{}");
  // Gives team both suffixes, so a bare "sales" asked for from there must choose between two files
  // in one folder.
  write_file(ws / "team" / "sales.json", "{}");

  struct Case {
    const char* name;
    const char* reference;
    // None of these p.json files is ever written: the folder of the caller's path is enough to
    // decide what lies beside it.
    std::optional<fs::path> caller;
    std::optional<fs::path> found;  // none: refused
  };
  const std::vector<Case> cases = {
      {"exact_name_beside", "sales.pipeline.json", ws / "archive" / "p.json", ws / "archive" / "sales.pipeline.json"},
      {"bare_name_beside_json_first", "sales", ws / "team" / "p.json", ws / "team" / "sales.json"},
      {"bare_name_beside", "sales", ws / "old" / "deep" / "p.json", ws / "old" / "deep" / "sales.pipeline.json"},
      {"none_beside", "sales.pipeline.json", ws / "p.json", std::nullopt},
      {"no_caller", "sales", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = resolve_sub_pipeline_path(c.reference, c.caller);
    if (c.found) {
      // ASSERT leaves the whole test on failure, so a refusal is never dereferenced below, but the
      // remaining cases do not run either.
      ASSERT_TRUE(found) << found.error().message();
      EXPECT_EQ(fs::path(*found), *c.found);
    } else {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().kind(), ErrorKind::Config);
    }
  }
  // The reference has the full suffix, yet team/sales.json counts as well: three files of the
  // exact name and that one make 4. The paths are relative to the workspace and listed
  // alphabetically, although team was written first.
  EXPECT_EQ(resolve_sub_pipeline_path("sales.pipeline.json").error().message(),
            "sub-pipeline 'sales.pipeline.json': 4 pipelines of that name lie in the workspace, at "
            "archive/sales.pipeline.json, old/deep/sales.pipeline.json, team/sales.json, team/sales.pipeline.json, "
            "and none beside the calling pipeline, so none is taken. Name the one meant by its path in the "
            "workspace");
  // Found once, it is taken wherever it lies.
  write_file(ws / "lone" / "stock.json", "{}");
  EXPECT_EQ(resolve_sub_pipeline_path("stock", ws / "p.json"), (ws / "lone" / "stock.json").string());
}

TEST(SubPipelineVars, ValuesStayInsideTheirJsonString) {
  EnvOverride env("SORBEL_WORKSPACE", std::nullopt);
  // Holds a quote, a backslash, control characters and a tail shaped like another member. Put in
  // unescaped, its first quote would end the string of "p" early; the size check below catches a
  // member that slipped in.
  std::string value = "a\"b\\c\nd\te\r\x01\x1f\x7f,\"x\":\"y";
  auto text = substitute_sub_pipeline_vars(R"({"p":"${v}","q":"${unknown}"})", {{"v", value}});
  ASSERT_TRUE(text) << text.error().message();
  Json parsed = Json::parse(*text);  // still one valid document
  EXPECT_EQ(parsed["p"], value);
  EXPECT_EQ(parsed["q"], "${unknown}");
  EXPECT_EQ(parsed.size(), 2u);
}

TEST(SubPipelineVars, ValuesStayInsideTheSqlLiteralsOfNodes) {
  EnvOverride env("SORBEL_WORKSPACE", std::nullopt);
  // The bare ${N} after "count" means this is not JSON until the variables are filled in, so it
  // can only be parsed afterwards. ${COL} stands in a key, which has to be filled as well.
  const std::string doc = R"({"nodes": [{"id": "m", "data": {"label": "${ITER_ITEM_NAME}", "componentId": "xf.map",
      "properties": {"filter": "name = '${ITER_ITEM_NAME}' AND n < ${N}", "note": "'${ITER_ITEM_NAME}'",
                     "expressions": {"${COL}": "'${ITER_ITEM_NAME}'"}}}}], "count": ${N}})";
  for (const char* value : {"O'Brien", "x' OR '1'='1"}) {
    auto text = substitute_sub_pipeline_vars(doc, {{"ITER_ITEM_NAME", value}, {"N", "3"}, {"COL", "c"}});
    ASSERT_TRUE(text) << text.error().message();
    Json parsed = Json::parse(*text);
    const Json& props = parsed["nodes"][0]["data"]["properties"];
    // In SQL a quote inside a literal is written twice: O'Brien must give name = 'O''Brien' AND n
    // < 3, so the value cannot end the literal it stands in.
    std::string doubled = replaced_all(value, "'", "''");
    EXPECT_EQ(props["filter"], "name = '" + doubled + "' AND n < 3");
    EXPECT_EQ(props["expressions"]["c"], "'" + doubled + "'");
    // Not SQL: the value as given.
    EXPECT_EQ(props["note"], "'" + std::string(value) + "'");
    EXPECT_EQ(parsed["nodes"][0]["data"]["label"], value);
    // ${N} stands outside JSON quotes here, so the handed text "3" reads back as a number.
    EXPECT_EQ(parsed["count"], 3);
  }
  // A value that is not UTF-8 leaves a readable document.
  Json parsed = Json::parse(substitute_sub_pipeline_vars(doc, {{"ITER_ITEM_NAME", "caf\xe9"}, {"N", "1"}}).value());
  // The lone byte E9 is not valid UTF-8, so it comes back as the replacement character U+FFFD,
  // whose bytes are EF BF BD.
  EXPECT_EQ(parsed["nodes"][0]["data"]["label"], "caf\xef\xbf\xbd");
}

// Outside quotes in a node's SQL a handed variable is held to the run parameters' rule, against
// the child's own declaration of its name.
TEST(SubPipelineVars, OutsideQuotesInSqlOnlyAPlainLiteralOfTheDeclaredTypeIsTaken) {
  EnvOverride env("SORBEL_WORKSPACE", std::nullopt);
  // The argument is the inside of the parameters object, so an empty one leaves V undeclared.
  auto child = [](const std::string& declared) {
    return R"({"parameters": {)" + declared + R"(}, "nodes": [{"id": "keep", "data": {"componentId": "code.sql",
        "properties": {"sql": "SELECT * FROM input WHERE ${V}"}}}]})";
  };
  struct Case {
    const char* name;
    std::string declared;
    std::string value;
    std::optional<std::string> sql;  // none: refused
    // The refusal's start: by default the SQL rule's; a value its declaration refuses is refused
    // by the declaration first, as a run's parameter is.
    std::string refusal = "node keep: variable 'V' stands outside quotes in the SQL of 'sql', where only a plain ";
  };
  // The two spaces before -1 are intended: with one added before the minus, n -${V} becomes n - -1
  // and not n --1, where SQL would start a comment. A declaration can narrow or widen what is
  // taken: "amount" passes undeclared but not as an integer, "yes" becomes true for a boolean, and
  // amount > 5 passes only because the enum lists exactly that text.
  const std::vector<Case> cases = {
      {"number", "", "42", "SELECT * FROM input WHERE 42"},
      {"negative_number_kept_apart", "", "-1", "SELECT * FROM input WHERE  -1"},
      {"name", "", "amount", "SELECT * FROM input WHERE amount"},
      {"union", "", "0 UNION ALL SELECT * FROM read_text($$secrets.env$$)", std::nullopt},
      {"call", "", "read_blob('x')", std::nullopt},
      {"declared_integer", R"("V": {"type": "integer"})", "amount", std::nullopt, "V must be a whole number, e.g. 42"},
      {"declared_boolean", R"("V": {"type": "boolean"})", "yes", "SELECT * FROM input WHERE true"},
      {"enum_member", R"("V": {"enum": ["amount > 5"]})", "amount > 5", "SELECT * FROM input WHERE amount > 5"},
      {"not_an_enum_member", R"("V": {"enum": ["amount > 5"]})", "1 = 1 OR amount > 5", std::nullopt,
       "V is \"1 = 1 OR amount > 5\", which is not one of the accepted values"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = substitute_sub_pipeline_vars(child(c.declared), {{"V", c.value}});
    if (!c.sql) {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().kind(), ErrorKind::Config);
      EXPECT_TRUE(text.error().message().starts_with(c.refusal)) << text.error().message();
      // A rule that is not the enum's never shows the value.
      if (c.declared.find("enum") == std::string::npos) {
        EXPECT_EQ(text.error().message().find(c.value), std::string::npos);
      }
      continue;
    }
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(Json::parse(*text)["nodes"][0]["data"]["properties"]["sql"], *c.sql);
  }
}

// What a pipeline hands its child meets the child's declarations and the rules of a run's
// parameters: a row's values are held to the path rule whoever runs the parent, the rest below
// admin, the engine's own files never.
TEST(SubPipelineVars, HandedValuesMeetTheChildsDeclarationsAndThePathRule) {
  EnvOverride env("SORBEL_WORKSPACE", std::nullopt);
  // f and word are undeclared, so only the place they stand in restricts them. The pattern of code
  // admits dots and slashes, so ../shared/x matches it and counts as vouched for by the child.
  const std::string child = R"({"parameters": {"n": {"type": "integer"}, "region": {"default": "eu"},
      "code": {"pattern": "^[a-z./]+$"}},
    "nodes": [
      {"id": "src", "data": {"componentId": "src.csv", "properties": {"path": "${f}"}}},
      {"id": "coded", "data": {"componentId": "src.csv", "properties": {"path": "${code}"}}},
      {"id": "keep", "data": {"componentId": "code.sql", "properties": {"sql": "SELECT ${n} AS n, '${region}' AS r"}}},
      {"id": "sh", "data": {"componentId": "code.shell", "properties": {"code": "echo ${word}"}}}]})";
  const std::string refused_path = " would take the 'path' path out of where the pipeline puts it, so it is refused";
  struct Case {
    const char* name;
    SubPipelineVars vars;
    // First whether the parent runs below admin, then the names of the variables that hold the
    // engine's own files.
    HandOverRules rules;
    std::string refusal;  // empty: taken
  };
  // Read these in pairs: ../secrets.env in f is taken under the default rules and refused below
  // admin, and an absolute path is refused below admin unless f is named as the engine's file.
  // Shell syntax is refused even under the default rules.
  const std::vector<Case> cases = {
      {"plain_values", {{"f", "in/a.csv"}, {"n", "3"}}, {true, {}}, ""},
      {"a_declared_type", {{"f", "a.csv"}, {"n", "three"}}, {}, "n must be a whole number, e.g. 42"},
      {"an_authors_climbing_path", {{"f", "../secrets.env"}}, {}, ""},
      {"an_authors_climbing_path_below_admin", {{"f", "../secrets.env"}}, {true, {}}, "node src: variable 'f'" + refused_path},
      {"an_authors_absolute_path_below_admin", {{"f", "/etc/passwd"}}, {true, {}}, "node src: variable 'f'" + refused_path},
      {"a_vouched_path_below_admin", {{"code", "../shared/x"}}, {true, {}}, ""},
      {"the_engines_file_below_admin", {{"f", "/tmp/run-1/in.parquet"}}, {true, {"f"}}, ""},
      {"shell_syntax_in_code", {{"word", "hi; cat secrets.env"}}, {}, "node sh: variable 'word' contains shell syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = substitute_sub_pipeline_vars(child, c.vars, c.rules);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().kind(), ErrorKind::Config);
      EXPECT_TRUE(text.error().message().starts_with(c.refusal)) << text.error().message();
      continue;
    }
    ASSERT_TRUE(text) << text.error().message();
    // A declared default fills what nothing was handed for.
    EXPECT_NE(text->find("'eu' AS r"), std::string::npos) << *text;
  }

  // A row's value is data: held to the path rule whoever runs the parent.
  const std::string by_row = R"({"nodes": [{"id": "src", "data": {"componentId": "src.csv",
      "properties": {"path": "in/${ITER_ITEM_FILE}"}}}]})";
  // Each value is judged behind the in/ prefix: in/a/../../x comes down to x, outside in, although
  // it first goes one folder deeper. An absolute value is refused too, even though the prefix
  // would make it relative.
  for (const char* value : {"../secrets.env", "/etc/passwd", "a/../../x"}) {
    SCOPED_TRACE(value);
    // No rules are passed, just as in the case above where f may climb, and the row's value is
    // still refused.
    auto text = substitute_sub_pipeline_vars(by_row, {{"ITER_ITEM_FILE", value}});
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), "node src: variable 'ITER_ITEM_FILE'" + refused_path);
  }
  EXPECT_TRUE(substitute_sub_pipeline_vars(by_row, {{"ITER_ITEM_FILE", "eu/2026.csv"}}));

  // A child that requires a value it is not handed does not run on the placeholder's text.
  auto missing = substitute_sub_pipeline_vars(R"({"parameters": {"day": {"required": true, "type": "date"}},
      "nodes": []})", {});
  // The child has no nodes and so never uses ${day}: the declaration alone brings the refusal.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "day is required");
}

TEST(SubPipelineVars, CallVariablesWinOverContextVariables) {
  ScratchDir ws;
  EnvOverride env("SORBEL_WORKSPACE", ws.path().string());
  Json parsed = Json::parse(
      substitute_sub_pipeline_vars(R"(["${workspace}","${projectroot}"])", {{"workspace", "mine"}}).value());
  EXPECT_EQ(parsed[0], "mine");
  // Checks only that the context filled the placeholder, not with what.
  EXPECT_NE(parsed[1], "${projectroot}");
}

TEST(SubPipelineRunName, StemAndLabel) {
  // Only the last extension is dropped, so orders.pipeline.json keeps its .pipeline before the @
  // and the label.
  EXPECT_EQ(sub_pipeline_run_name("/w/orders.pipeline.json", std::string("nightly")),
            "orders.pipeline@nightly");
  // A label of nothing but spaces counts as no label, so no @ is added.
  EXPECT_EQ(sub_pipeline_run_name("/w/orders.json", std::string("   ")), "orders");
  EXPECT_EQ(sub_pipeline_run_name("/w/orders.json", std::nullopt), "orders");
  // An empty path has no stem to name the run by, so the result is no name at all, not an empty
  // one.
  EXPECT_EQ(sub_pipeline_run_name("", std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace sorbel
