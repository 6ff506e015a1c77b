// The column impact tool: the lineage turned around, filtered, and its no-match answer.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "mcp/tools/lineage/impact_tools.h"
#include "tests/e2e/e2e_support.h"

namespace sorbel::mcp {
namespace {

// Gives pipeline_impact_tool one fixed three-node graph and compares the answer as compact JSON
// text, so the order of members and entries counts as much as their content. The helpers build the
// graph and wrap it with a duckdb path and optional filters, and impact_result runs the tool and
// flattens the outcome. The tests then vary one thing at a time: the filters, a duckdb that cannot
// start, and arguments or SQL that make the tool fail.
Json tool_impact_node(const std::string& id, const std::string& component, Json props) {
  return Json{{"id", id}, {"position", {{"x", 0}, {"y", 0}}}, {"data", {{"label", id}, {"componentId", component}, {"properties", std::move(props)}}}};
}

Json impact_edge(const std::string& source, const std::string& target) {
  return Json{{"id", source + "-" + target}, {"source", source}, {"target", target}};
}

// src1 -> t1 (email, and its domain) -> t2 (the domain upper-cased, and an unqualified column
// that t2 reads from two inputs: no single upstream explains it, so its root is t2's own column).
Json impact_pipeline() {
  Json doc = Json::object();
  doc["nodes"] = Json::array(
      {tool_impact_node("src1", "src.csv", {{"path", "/nonexistent/in.csv"}}),
       tool_impact_node("t1", "code.sql", {{"sql", "SELECT email, split_part(email, '@', 2) AS email_domain FROM input"}}),
       tool_impact_node("t2", "code.sql",
                   {{"sql", "SELECT upper(t1.email_domain) AS domain, extra FROM t1, src1"}, {"rawSql", true}})});
  // The lookup edge gives t2 its second input. It is written out by hand because impact_edge sets
  // neither a target handle nor a connection type.
  doc["edges"] = Json::array({impact_edge("src1", "t1"), impact_edge("t1", "t2"),
                              Json{{"id", "lookup"}, {"source", "src1"}, {"target", "t2"}, {"targetHandle", "lookup"},
                                   {"data", {{"connectionType", "lookup"}}}}});
  return doc;
}

// The pipeline and duckdb are set after `extra` is taken over, so a filter object cannot replace
// them.
Json impact_args(Json extra = Json::object(), const std::string& duckdb = e2e::duckdb_bin().string()) {
  Json args = std::move(extra);
  args["pipeline"] = impact_pipeline();
  args["duckdb"] = duckdb;
  return args;
}

// A failed outcome is recorded and becomes an empty string, so the caller's comparison fails as
// well instead of dereferencing an error.
std::string impact_result(const Json& args) {
  auto outcome = pipeline_impact_tool(args);
  EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error());
  return outcome ? json_to_compact(**outcome) : std::string();
}

// The chain behind the count of 3: t1.email is src1.email unchanged, t1.email_domain is split out
// of it, and t2.domain is the upper-cased t1.email_domain. The last is two steps away, yet it is
// listed directly under src1.email, not under t1.
constexpr const char* kSrc1EmailEntry =
    R"({"rootNode":"src1","rootColumn":"email","dependents":[{"node":"t1","column":"email"},)"
    R"({"node":"t1","column":"email_domain"},{"node":"t2","column":"domain"}],"dependentCount":3})";

TEST(PipelineImpact, DependentsAtAnyDepthUnderTheirRootAndNoColumnUnderItself) {
  // t2.extra has itself as its root; it is nobody's dependent, so no entry names it.
  EXPECT_EQ(impact_result(impact_args()), std::string(R"({"ok":true,"roots":[)") + kSrc1EmailEntry + "]}");
  // The lineage map has no order of its own; the answer has one.
  EXPECT_EQ(impact_result(impact_args()), impact_result(impact_args()));
}

struct ImpactFilterCase {
  const char* name;
  // Holds only the filter members; impact_args adds the pipeline and the program.
  Json filter;
  std::string expected;
};

class ImpactFilters : public testing::TestWithParam<ImpactFilterCase> {};

TEST_P(ImpactFilters, Narrow) { EXPECT_EQ(impact_result(impact_args(GetParam().filter)), GetParam().expected); }

// Filters are matched against roots, not dependents: t1.email exists, but its root is src1.email,
// so asking for node t1 finds nothing. The echoed query and the note appear only when a column was
// asked for and nothing matched; the unknown node "ghost" alone gets a bare empty list. An empty
// or non-string filter is dropped, so that case returns the full answer.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImpactFilters,
    testing::Values(
        ImpactFilterCase{"node_and_column", Json{{"node", "src1"}, {"column", "email"}},
                         std::string(R"({"ok":true,"roots":[)") + kSrc1EmailEntry + "]}"},
        ImpactFilterCase{"column_is_case_sensitive", Json{{"column", "EMAIL"}},
                         R"({"ok":true,"query":{"node":null,"column":"EMAIL"},"roots":[],)"
                         R"("note":"no source column matched, or it has no downstream dependents"})"},
        ImpactFilterCase{"column_under_another_node", Json{{"node", "t1"}, {"column", "email"}},
                         R"({"ok":true,"query":{"node":"t1","column":"email"},"roots":[],)"
                         R"("note":"no source column matched, or it has no downstream dependents"})"},
        ImpactFilterCase{"node_alone_unmatched", Json{{"node", "ghost"}}, R"({"ok":true,"roots":[]})"},
        ImpactFilterCase{"empty_and_non_string_filters_count_as_absent", Json{{"column", ""}, {"node", 7}},
                         std::string(R"({"ok":true,"roots":[)") + kSrc1EmailEntry + "]}"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(PipelineImpact, WithoutAProgramNothingIsImpacted) {
  e2e::TempDir dir;
  // The file exists at the given path, but it cannot be run as a program. The tool still answers
  // ok with no roots, and the column filter still adds its query and note.
  e2e::write_text(dir.path() / "duckdb", "not a program\n");
  const std::string broken = (dir.path() / "duckdb").string();
  EXPECT_EQ(impact_result(impact_args(Json::object(), broken)), R"({"ok":true,"roots":[]})");
  EXPECT_EQ(impact_result(impact_args(Json{{"column", "email"}}, broken)),
            R"({"ok":true,"query":{"node":null,"column":"email"},"roots":[],)"
            R"("note":"no source column matched, or it has no downstream dependents"})");
}

TEST(PipelineImpact, ArgumentAndCompileErrors) {
  auto none = pipeline_impact_tool(Json{{"column", "email"}});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "provide either 'pipeline' (object) or 'path' (string)");

  Json args = impact_args();
  // Node 1 is t1. Blank SQL stops the pipeline from compiling, and this tool reports that as an
  // error rather than as an empty answer.
  args["pipeline"]["nodes"][1]["data"]["properties"]["sql"] = "";
  auto broken = pipeline_impact_tool(args);
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(broken.error().find("Custom SQL is empty"), std::string::npos) << broken.error();
}

}  // namespace
}  // namespace sorbel::mcp
