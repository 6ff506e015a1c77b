/*
 * Checks how ${...} placeholders are found in text, replaced inside JSON values, and supplied from
 * context variables, settings files or the process environment. The grammar and environment tests
 * are table driven, each row giving an input and its expected outcome. The context variable tests
 * build a scratch workspace on disk and load it, passing a fixed clock reading where date values
 * are compared. Test data reaches the code through repository.json, contexts/<id>.json and
 * .sorbel/settings.json, so those paths are part of what is checked. The environment tests share
 * process-wide variables, which must be set before expansion runs.
 */
#include "engine/context/placeholders/context_vars.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/context/placeholders/date_tokens.h"
#include "engine/doc/pipeline_doc.h"
#include "tests/context/context_test_support.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;

using testing_support::kJan31;
using testing_support::node;
using testing_support::TempWorkspace;

// ---- Grammar ----

struct GrammarCase {
  std::string_view name;
  std::string_view text;
  // Any accepts every ${...}; Env and Vault match only when their upper-case prefix directly
  // follows the brace, and report the name without that prefix.
  PlaceholderForm form;
  // Expected names in order of appearance, after trimming; an empty list means nothing matches,
  // while a list holding "" means a match whose name is blank.
  std::vector<std::string> names;
};

class PlaceholderGrammar : public testing::TestWithParam<GrammarCase> {};

TEST_P(PlaceholderGrammar, FindsTheNames) {
  std::vector<std::string> got;
  for (const auto& m : find_placeholders(GetParam().text, GetParam().form))
    got.emplace_back(m.name);
  EXPECT_EQ(got, GetParam().names);
}

// A name runs to the first closing brace, so "${a}b}" gives "a" and "${${a}" gives "${a". Nothing
// between the braces is no match, but a lone blank is a match with an empty name; the same split
// holds after the ENV: and VAULT: prefixes. The last argument turns the row name into the test
// name, so row names must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlaceholderGrammar,
    testing::Values(
        GrammarCase{"plain", "a ${x} b ${y}", PlaceholderForm::Any, {"x", "y"}},
        GrammarCase{"trimmed", "${ region }", PlaceholderForm::Any, {"region"}},
        GrammarCase{"unicode_blank_trimmed", "${\u00a0r\u3000}", PlaceholderForm::Any, {"r"}},
        GrammarCase{"ends_at_first_brace", "${a}b}", PlaceholderForm::Any, {"a"}},
        GrammarCase{"empty_braces_no_match", "${}${b}", PlaceholderForm::Any, {"b"}},
        GrammarCase{"blank_name_is_empty", "${ }", PlaceholderForm::Any, {""}},
        GrammarCase{"nested_opener_in_name", "${${a}", PlaceholderForm::Any, {"${a"}},
        GrammarCase{"unclosed", "${a ${b", PlaceholderForm::Any, {}},
        GrammarCase{"dollar_alone", "$x {y} $ {z}", PlaceholderForm::Any, {}},
        GrammarCase{"env_form", "${ENV:HOME}/${ENV: PATH }", PlaceholderForm::Env, {"HOME", "PATH"}},
        GrammarCase{"env_lower_case_prefix", "${env:HOME}", PlaceholderForm::Env, {}},
        GrammarCase{"env_blank_before_prefix", "${ ENV:HOME}", PlaceholderForm::Env, {}},
        GrammarCase{"env_nothing_after_prefix", "${ENV:}${ENV:X}", PlaceholderForm::Env, {"X"}},
        GrammarCase{"vault_form", "${VAULT:db}${x}", PlaceholderForm::Vault, {"db"}},
        GrammarCase{"vault_blank_name", "${VAULT:   }", PlaceholderForm::Vault, {""}}),
    [](const auto& i) { return std::string(i.param.name); });

// Comparing the dumped text also pins key order and value types: the key "${x}" keeps its
// spelling, and numbers, booleans and null pass through unchanged.
TEST(PlaceholderRewrite, ChangesOnlyStringValuesAtAnyDepth) {
  Json v = Json::parse(
      R"({"path": "${x}", "${x}": 1, "n": 5, "list": ["${x}", 2, {"deep": "a${x}b"}], "b": true, "z": null})");
  substitute_vars_in_value(v, {{"x", "X"}});
  EXPECT_EQ(v.dump(),
            R"({"path":"X","${x}":1,"n":5,"list":["X",2,{"deep":"aXb"}],"b":true,"z":null})");
}

// Replacement is a single pass. Rescanning the inserted "${b}" would give "B-B" instead of
// "${b}-B", and would let values that refer to each other loop.
TEST(PlaceholderRewrite, InsertedValuesAreNotScannedAgain) {
  EXPECT_EQ(substitute_vars_in_text("${a}-${b}", {{"a", "${b}"}, {"b", "B"}}), "${b}-B");
}

// An array element has no key of its own, so "y" reports the enclosing "args", while "x" reports
// "inner" rather than the outer "command". A string at the root has no key, hence the null
// pointer. The expected sequence also relies on Json keeping insertion order.
TEST(PlaceholderRewrite, NearestKeyIsReported) {
  Json v = Json::parse(R"({"command": {"inner": "x"}, "args": ["y"], "sql": "z"})");
  std::vector<std::string> seen;
  for_each_property_string(v, [&](std::string& text, const std::string* key) {
    seen.push_back(text + "=" + (key ? *key : "-"));
    return true;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"x=inner", "y=args", "z=sql"}));
  Json top = "${a}";
  for_each_property_string(top, [&](std::string&, const std::string* key) {
    EXPECT_EQ(key, nullptr);
    return true;
  });
}

// ---- Context variables ----

TEST(BuildContextVars, WorkspaceAndDateEntries) {
  TempWorkspace ws;
  auto vars = build_context_vars_at(ws.path(), kJan31);
  EXPECT_EQ(vars["workspace"], ws.path().string());
  EXPECT_EQ(vars["projectroot"], ws.path().string());
  EXPECT_EQ(vars["date"], "2026-01-31");
  EXPECT_EQ(vars["time"], "090000");
  EXPECT_EQ(vars["datetime"], "2026-01-31_090000");
  EXPECT_EQ(vars["timestamp"], "1769850000");
  EXPECT_EQ(vars["now"], "2026-01-31T09:00:00Z");
}

// The folder is never created, so the name is only converted as text: the backslash becomes a
// slash and the byte 0xFF, invalid in UTF-8, becomes U+FFFD, written here as EF BF BD.
TEST(BuildContextVars, BackslashesAndInvalidBytesInTheFolderName) {
  TempWorkspace ws;
  fs::path odd = ws.path() / "a\\b\xff";
  auto vars = build_context_vars_at(odd, kJan31);
  EXPECT_EQ(vars["workspace"], ws.path().string() + "/a/b\xEF\xBF\xBD");
}

TEST(BuildContextVars, RepositoryContextsByPriorityAndSettingsFileOverridesAll) {
  TempWorkspace ws;
  // "prod" comes first in the list, so its win over "base" for url can only come from its
  // priority, not from its position. The entries "missing" (no file) and "broken" (unparsable
  // file) must be skipped without losing the others.
  ws.write("repository.json", R"([
    {"id": "p1", "name": "prod", "type": "context"},
    {"id": "b1", "name": "base", "type": "context"},
    {"id": "noname", "type": "context"},
    {"id": "missing", "name": "m", "type": "context"},
    {"id": "broken", "name": "br", "type": "context"},
    {"id": "pipe", "name": "x", "type": "pipeline"},
    {"id": "../escape", "name": "esc", "type": "context"}
  ])");
  ws.write("contexts/p1.json",
           R"({"priority": 10, "variables": [{"key": "url", "value": "prod-url"}, {"key": "n", "value": 3}]})");
  ws.write("contexts/b1.json",
           R"({"variables": [{"key": "url", "value": "base-url"}, {"key": "date", "value": "fixed"}]})");
  ws.write("contexts/noname.json", R"({"variables": [{"key": "k", "value": "v"}]})");
  ws.write("contexts/broken.json", "{not json");
  // With the id "../escape", contexts/../escape.json resolves to this existing file, so the
  // absence of "leak" shows that the id is refused rather than merely not found.
  ws.write("escape.json", R"({"variables": [{"key": "leak", "value": "outside"}]})");

  auto vars = build_context_vars_at(ws.path(), kJan31);
  EXPECT_EQ(vars["url"], "prod-url");
  EXPECT_EQ(vars["prod.url"], "prod-url");
  EXPECT_EQ(vars["base.url"], "base-url");
  EXPECT_EQ(vars["date"], "fixed");  // a context may redefine a built-in name
  EXPECT_EQ(vars["noname.k"], "v");  // qualified by the id when there is no name
  // Absence is tested with contains, because operator[] on a map would insert the missing key.
  EXPECT_FALSE(vars.contains("n"));  // a number value is skipped
  EXPECT_FALSE(vars.contains("leak"));

  // Added only after the repository checks above, since from here on the settings file replaces
  // url even over the context with priority 10. The blanks around the file name are trimmed.
  ws.write(".sorbel/settings.json", R"({"context_file": " vars.env "})");
  ws.write("vars.env", "url=from-settings\n");
  EXPECT_EQ(build_context_vars_at(ws.path(), kJan31)["url"], "from-settings");
}

// A fractional priority such as 1.5 counts the same as none, so both contexts tie and the later
// one in repository.json, "b", overwrites the value.
TEST(BuildContextVars, EqualPrioritiesKeepRepositoryOrder) {
  TempWorkspace ws;
  ws.write("repository.json", R"([{"id": "a", "type": "context"}, {"id": "b", "type": "context"}])");
  ws.write("contexts/a.json", R"({"priority": 1.5, "variables": [{"key": "k", "value": "a"}]})");
  ws.write("contexts/b.json", R"({"variables": [{"key": "k", "value": "b"}]})");
  EXPECT_EQ(build_context_vars_at(ws.path(), kJan31)["k"], "b");
}

TEST(SettingsContextFile, LineForm) {
  TempWorkspace ws;
  ws.write(".sorbel/settings.json", R"({"context_file": " vars.env "})");
  // Only the first separator splits a line, so "export = x=1" keeps "x=1", and the carriage return
  // is dropped. Quotes protect inner blanks. A line with no separator or an empty key is skipped,
  // an empty value is kept, and the last duplicate wins.
  ws.write("vars.env",
           "# comment\n; also a comment\nexport = x=1\r\na: b\nno separator\n"
           "\"quoted\" = \" keep inner \"\n=novalue\nempty=\nk=first\nk=second");
  auto vars = load_settings_context_file(ws.path());
  std::map<std::string, std::string> want = {
      {"export", "x=1"}, {"a", "b"}, {"quoted", " keep inner "}, {"empty", ""}, {"k", "second"}};
  EXPECT_EQ(vars, want);
}

TEST(SettingsContextFile, CsvAndJsonForms) {
  TempWorkspace ws;
  // The extension selects the format regardless of case. In CSV form only the comma separates, so
  // "url=a,b" yields the key "url=a".
  ws.write(".sorbel/settings.json", R"({"context_file": "vars.CSV"})");
  ws.write("vars.CSV", "host,db1\nurl=a,b\n");
  EXPECT_EQ(load_settings_context_file(ws.path()),
            (std::map<std::string, std::string>{{"host", "db1"}, {"url=a", "b"}}));

  ws.write(".sorbel/settings.json", R"({"context_file": "vars.json"})");
  // Strings are stored without quotes and other values as their JSON text, so null becomes "null".
  // A root that is not an object gives no variables.
  ws.write("vars.json", R"({"s": "text", "n": 42, "b": true, "z": null, "l": [1,2]})");
  EXPECT_EQ(load_settings_context_file(ws.path()),
            (std::map<std::string, std::string>{
                {"s", "text"}, {"n", "42"}, {"b", "true"}, {"z", "null"}, {"l", "[1,2]"}}));

  ws.write("vars.json", R"(["a"])");
  EXPECT_TRUE(load_settings_context_file(ws.path()).empty());
}

// The absolute path points into a second workspace, so the file is found only if the path is not
// looked up under the first. A missing file, a non-string setting and unparsable settings all give
// an empty map rather than an error.
TEST(SettingsContextFile, AbsolutePathAndMissingPiecesGiveNothingOrTheFile) {
  TempWorkspace ws, other;
  other.write("abs.env", "k=v\n");
  ws.write(".sorbel/settings.json",
           Json{{"context_file", (other.path() / "abs.env").string()}}.dump());
  EXPECT_EQ(load_settings_context_file(ws.path()), (std::map<std::string, std::string>{{"k", "v"}}));
  ws.write(".sorbel/settings.json", R"({"context_file": "absent.env"})");
  EXPECT_TRUE(load_settings_context_file(ws.path()).empty());
  ws.write(".sorbel/settings.json", R"({"context_file": 3})");
  EXPECT_TRUE(load_settings_context_file(ws.path()).empty());
  ws.write(".sorbel/settings.json", "not json");
  EXPECT_TRUE(load_settings_context_file(ws.path()).empty());
}

// The call takes no clock reading, so the expectations avoid values that depend on the current
// time. Names are case sensitive: "region" is filled and "Region" is not.
TEST(ApplyContextVars, FillsKnownNamesAndLeavesTheRest) {
  TempWorkspace ws;
  ws.write(".sorbel/settings.json", R"({"context_file": "v.env"})");
  ws.write("v.env", "region=eu\ntotal=9\n");
  std::vector<PipelineNode> nodes = {
      node("a", R"({"path": "${workspace}/out.csv", "r": "${ region }", "R": "${Region}",
                    "t": "${total}", "d": "${date-1d}", "e": "${ENV:HOME}", "u": "${unknown}"})"),
      node("s", R"({"name": " total ", "value": "${region}"})", "ctl.setvar"),
      node("n", "{}")};
  nodes.push_back(PipelineNode{});  // no properties at all
  apply_context_vars(nodes, ws.path());
  // Taken after push_back, which may move the nodes and would leave an earlier reference dangling.
  const Json& p = nodes[0].data.properties->get();
  EXPECT_EQ(p["path"], ws.path().string() + "/out.csv");
  EXPECT_EQ(p["r"], "eu");
  EXPECT_EQ(p["R"], "${Region}");
  EXPECT_EQ(p["t"], "${total}");  // set during the run by the ctl.setvar node
  EXPECT_EQ(p["d"], "${date-1d}");
  EXPECT_EQ(p["e"], "${ENV:HOME}");
  EXPECT_EQ(p["u"], "${unknown}");
  EXPECT_EQ(nodes[1].data.properties->get()["value"], "eu");
}

// ---- Environment references ----

struct EnvCase {
  std::string_view name;
  std::string_view text;
  std::string_view want;
};

class EnvRefs : public testing::TestWithParam<EnvCase> {
 protected:
  // Runs once before the parameterized cases. The variable is explicitly unset so that an
  // inherited one cannot change the result.
  static void SetUpTestSuite() {
    ::setenv("SORBEL_T_VAR", " spaced value ", 1);
    ::setenv("SORBEL_T_BAD", "\xff", 1);
    ::unsetenv("SORBEL_T_NO_SUCH_VAR");
  }
};

TEST_P(EnvRefs, ExpandsSetVariables) {
  Json v = Json::object({{"k", std::string(GetParam().text)}});
  expand_env_refs(v);
  EXPECT_EQ(v["k"].get<std::string>(), GetParam().want);
}

// Inserted values keep their blanks, although blanks around the name are trimmed. A reference that
// cannot be resolved to valid UTF-8 text stays exactly as written, not replaced by an empty
// string.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnvRefs,
    testing::Values(EnvCase{"set_value_kept_exactly", "<${ENV:SORBEL_T_VAR}>", "< spaced value >"},
                    EnvCase{"name_trimmed", "${ENV: SORBEL_T_VAR }", " spaced value "},
                    EnvCase{"unset_stays", "${ENV:SORBEL_T_NO_SUCH_VAR}", "${ENV:SORBEL_T_NO_SUCH_VAR}"},
                    EnvCase{"lower_prefix_stays", "${env:SORBEL_T_VAR}", "${env:SORBEL_T_VAR}"},
                    EnvCase{"blank_before_prefix_stays", "${ ENV:SORBEL_T_VAR}", "${ ENV:SORBEL_T_VAR}"},
                    EnvCase{"invalid_utf8_value_stays", "${ENV:SORBEL_T_BAD}", "${ENV:SORBEL_T_BAD}"},
                    EnvCase{"equals_in_name_stays", "${ENV:SORBEL_T_VAR=x}", "${ENV:SORBEL_T_VAR=x}"},
                    EnvCase{"other_placeholders_untouched", "${x}${VAULT:y}", "${x}${VAULT:y}"}),
    [](const auto& i) { return std::string(i.param.name); });

// C environment calls stop at a NUL, so passing this name on unchecked would read SORBEL_T_VAR and
// insert "v". A plain TEST does not run the EnvRefs fixture's setup, so the variable is set here.
TEST(EnvRefs, NulInNameNeverReadsAShorterName) {
  ::setenv("SORBEL_T_VAR", "v", 1);
  // The explicit length carries the string past the embedded NUL, where the plain constructor
  // would stop.
  Json v = Json::object({{"k", std::string("${ENV:SORBEL_T_VAR\0x}", 22)}});
  expand_env_refs(v);
  EXPECT_EQ(v["k"].get<std::string>(), std::string("${ENV:SORBEL_T_VAR\0x}", 22));
}

// Runs of blanks and blanks at either end produce no empty pieces. The end trim leaves leading
// blanks alone, and a lead byte with no continuation, C3, becomes U+FFFD. ED A0 80 would decode to
// U+D800, which UTF-8 forbids.
TEST(TextHelpers, SplitAndTrimUseUnicodeSpace) {
  EXPECT_EQ(split_unicode_space(" a\u3000b\t c\u00a0"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(trim_unicode_space_end("  abc \r\n"), "  abc");
  EXPECT_EQ(utf8_lossy("a\xC3"), "a\xEF\xBF\xBD");
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // a surrogate
}

}  // namespace
}  // namespace sorbel
