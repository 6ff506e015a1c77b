#include "engine/exec/properties/lint.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/doc/catalog.h"
#include "engine/doc/pipeline_doc.h"
#include "tests/exec/exec_nodes.h"
#include "tests/exec/exec_test_support.h"

namespace sorbel {
namespace {

using testing_support::EnvOverride;

using testing_support::node;

struct LintCase {
  std::string name;
  std::string component;
  std::string props;  // JSON
  // "code property suggestion fails" of each finding, joined by " | "; "-" for absent parts
  std::string expected;
};

std::string describe_findings(const std::vector<Finding>& findings) {
  std::string out;
  for (const auto& f : findings) {
    if (!out.empty()) out += " | ";
    out += f.code + " " + f.property.value_or("-") + " " + f.suggestion.value_or("-") + " " +
           (f.fails ? "fails" : "ok");
  }
  return out;
}

class LintCases : public testing::TestWithParam<LintCase> {};

TEST_P(LintCases, Finds) {
  const auto& c = GetParam();
  auto findings = lint_component_props({node("n1", c.component, Json::parse(c.props))});
  EXPECT_EQ(describe_findings(findings), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LintCases,
    testing::Values(
        LintCase{"known_keys", "src.csv", R"({"path":"a.csv","delimiter":","})", ""},
        LintCase{"deprecated_old_name", "snk.csv", R"({"path":"o.csv","hasHeader":true})",
                 "deprecated_component_property hasHeader writeHeader ok"},
        LintCase{"extra_known_sort_keys", "xf.sort", R"({"direction":"asc","nullsLast":true})", ""},
        LintCase{"engine_properties", "src.csv", R"({"retryAttempts":2,"contracts":[],"cache":1})", ""},
        LintCase{"user_extension_key", "src.csv", R"({"x-note":"hi"})", ""},
        LintCase{"suggestion_within_limit", "src.csv", R"({"delimter":";"})",
                 "unknown_component_property delimter delimiter fails"},
        LintCase{"case_only_difference", "src.csv", R"({"PATH":"a"})",
                 "unknown_component_property PATH path fails"},
        LintCase{"too_far_for_a_suggestion", "src.csv", R"({"zzzz_unknown":1})",
                 "unknown_component_property zzzz_unknown - fails"},
        LintCase{"not_in_catalog", "src.nosuch", R"({"a":1,"b":2})",
                 "component_not_in_catalog - - ok"},
        LintCase{"union_by_position", "xf.union", R"({"matchBy":" Position "})",
                 "behaviour_changed matchBy - ok"},
        LintCase{"union_by_name", "xf.union", R"({"matchBy":"name"})", ""},
        LintCase{"engine_key_suggested", "src.csv", R"({"materialise":true,"cachee":1})",
                 "unknown_component_property materialise materialize fails | "
                 "unknown_component_property cachee cache fails"},
        // Read by the engine's own database layer (and the connection text of both paths),
        // though not every manifest lists them.
        LintCase{"database_layer_keys", "snk.mysql",
                 R"({"host":"h","user":"u","queryTimeout":5,"connectTimeout":3,"schema":"s"})", ""},
        LintCase{"database_layer_source_keys", "src.postgres", R"({"user":"u","queryTimeout":5,"query":"q"})", ""},
        LintCase{"sqlite_reads_no_host", "src.sqlite", R"({"database":"f.db","queryTimeout":5,"hots":"h"})",
                 "unknown_component_property hots - fails"},
        LintCase{"properties_not_object", "src.csv", R"([1,2])", ""}),
    [](const auto& i) { return i.param.name; });

TEST(PropertyLint, SuggestsTheShorterKeyOnEqualDistance) {
  // Ties on edit distance: the shorter key wins; between keys of one length, the first in byte
  // order. The components are real catalog entries that hold both keys of a tie, so the
  // suggestion cannot come from anywhere else.
  struct Tie { const char* component; const char* typed; const char* near_a; const char* near_b; const char* suggested; };
  const auto& index = catalog_property_index();
  for (const Tie& t : {Tie{"xf.cast", "columnx", "column", "columns", "column"},
                       Tie{"xf.text.tocolumns", "columnx", "columns", "column", "column"},
                       Tie{"xf.geo.create", "wkQColumn", "wktColumn", "wkbColumn", "wkbColumn"},
                       Tie{"xf.geo.create", "zColumn", "yColumn", "xColumn", "xColumn"}}) {
    SCOPED_TRACE(std::string(t.component) + " " + t.typed);
    auto keys = index.find(t.component);
    ASSERT_NE(keys, index.end());
    ASSERT_TRUE(keys->second.contains(t.near_a) && keys->second.contains(t.near_b));
    ASSERT_EQ(edit_distance(t.typed, t.near_a), edit_distance(t.typed, t.near_b));
    auto f = lint_component_props({node("n1", t.component, Json{{t.typed, 1}})});
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].suggestion, t.suggested);
  }
}

// A key the catalog spells two ways ("tableName" on most table nodes, "table" on src.ducklake.diff
// and others): a node given the form its component does not read is pointed to the form it does,
// for every component of the catalog that reads only one of them.
TEST(PropertyLint, EveryComponentPointsATableKeyToItsOwnSpelling) {
  std::size_t walked = 0;
  for (const auto& [id, keys] : catalog_property_index()) {
    for (const auto& [one, other] : {std::pair<std::string, std::string>{"tableName", "table"},
                                     std::pair<std::string, std::string>{"table", "tableName"},
                                     std::pair<std::string, std::string>{"schemaName", "schema"},
                                     std::pair<std::string, std::string>{"schema", "schemaName"}}) {
      if (keys.contains(one) || !keys.contains(other)) continue;
      auto f = lint_component_props({node("n1", id, Json{{one, "t"}})});
      ASSERT_EQ(f.size(), 1u) << id << " " << one;
      EXPECT_EQ(f[0].suggestion, other) << id << " " << one;
      EXPECT_EQ(f[0].message, fmt::format("{} does not read {}. Did you mean {}?", id, one, other));
      ++walked;
    }
  }
  EXPECT_GT(walked, 0u);
  auto diff = lint_component_props({node("n1", "src.ducklake.diff", Json{{"tableName", "t"}})});
  ASSERT_EQ(diff.size(), 1u);
  EXPECT_EQ(diff[0].message, "src.ducklake.diff does not read tableName. Did you mean table?");
}

// A run looks up only its own components; what it accepts must be what the listing's index of
// the whole catalog says, for every component, the keys the builders read beyond the catalog
// and the components only a builder describes included.
TEST(PropertyLint, EveryIndexedKeyPassesForItsComponent) {
  std::vector<PipelineNode> nodes;
  for (const auto& [id, keys] : catalog_property_index()) {
    Json props = Json::object();
    for (const std::string& key : keys) props[key] = 1;
    nodes.push_back(node("n" + std::to_string(nodes.size()), id, props));
  }
  ASSERT_GT(nodes.size(), 400u);
  for (const Finding& f : lint_component_props(nodes)) {
    EXPECT_NE(f.code, "unknown_component_property") << f.component << " " << f.property.value_or("");
    EXPECT_NE(f.code, "component_not_in_catalog") << f.component;
  }
}

TEST(PropertyLint, MessagesAreTheDocumentedSentences) {
  auto f = lint_component_props({node("n1", "src.csv", Json{{"delimter", ";"}, {"zzzz_unknown", 1}}),
                                 node("n2", "snk.csv", Json{{"hasHeader", true}})});
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].message, "src.csv does not read delimter. Did you mean delimiter?");
  EXPECT_EQ(f[1].message, "src.csv does not read zzzz_unknown, so setting it changes nothing");
  EXPECT_EQ(f[2].message,
            "snk.csv still reads hasHeader, but it is now called writeHeader. `sorbel-runner "
            "migrate` renames it.");
  Json j = finding_to_json(f[2]);
  EXPECT_EQ(j.dump(),
            R"({"code":"deprecated_component_property","node":"n2","component":"snk.csv","property":"hasHeader","suggestion":"writeHeader","message":)" +
                Json(f[2].message).dump() + R"(,"fails":false})");
}

TEST(PropertyLint, StrictSwitchIsExactlyOne) {
  struct C { std::optional<std::string> value; bool on; };
  for (const C& c : {C{std::nullopt, false}, C{"1", true}, C{" 1", false}, C{"true", false},
                     C{"0", false}}) {
    EnvOverride env("SORBEL_STRICT_PROPERTIES", c.value);
    EXPECT_EQ(strict_properties_enabled(), c.on) << c.value.value_or("<unset>");
  }
}

TEST(PropertyLint, RunFailsUnderStrictAndWarnsOtherwise) {
  std::vector<PipelineNode> nodes = {node("n1", "src.csv", Json{{"zzzz_unknown", 1}}),
                                     node("n2", "snk.csv", Json{{"path", "out.csv"}, {"hasHeader", true}})};
  std::vector<RunLogEvent> events;
  EventCallback cb = [&](RunLogEvent e) { events.push_back(std::move(e)); };
  {
    EnvOverride env("SORBEL_STRICT_PROPERTIES", "1");
    auto failure = run_property_lint(nodes, cb);
    EXPECT_EQ(failure, "n1: src.csv does not read zzzz_unknown, so setting it changes nothing");
    EXPECT_TRUE(events.empty());
  }
  {
    EnvOverride env("SORBEL_STRICT_PROPERTIES", "true");
    EXPECT_EQ(run_property_lint(nodes, cb), std::nullopt);
    ASSERT_EQ(events.size(), 1u);  // the deprecated key does not fail, so it is not passed on
    const auto& log = std::get<LogMessage>(events[0]);
    EXPECT_EQ(log.level, "warn");
    EXPECT_EQ(log.node_id, "n1");
    EXPECT_EQ(log.message, "src.csv does not read zzzz_unknown, so setting it changes nothing");
  }
}

TEST(PropertyLint, StrictJoinsEveryFailingFinding) {
  EnvOverride env("SORBEL_STRICT_PROPERTIES", "1");
  auto failure = run_property_lint({node("a", "src.csv", Json{{"zzzz_unknown", 1}}),
                                    node("b", "src.csv", Json{{"delimter", ","}})},
                                   EventCallback());
  EXPECT_EQ(failure,
            "a: src.csv does not read zzzz_unknown, so setting it changes nothing; b: src.csv does "
            "not read delimter. Did you mean delimiter?");
}

}  // namespace
}  // namespace sorbel
