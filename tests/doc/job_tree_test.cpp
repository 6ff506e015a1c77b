/*
 * Exercises the job tree walkers on small hand-built trees, along with the text filter. A job
 * holds its own nodes and nested body jobs, and the tests ask whether a node anywhere in the tree
 * writes to the return path and in which order the nodes are collected. Two tables then pin the
 * exact property value that counts as a return and the case rules of the filter.
 */
#include "engine/doc/job_tree.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace sorbel {
namespace {

// Supplies just the two members, nodes and bodies, through which the walkers are tested, so no
// full job type is needed.
struct TestJob {
  std::vector<PipelineNode> nodes;
  std::vector<TestJob> bodies;
};

// Leaving out props_json keeps the properties unset, whereas the text "null" stores a JSON null;
// the tests use both.
PipelineNode node(std::string id, std::optional<std::string_view> props_json = std::nullopt) {
  PipelineNode n;
  n.id = std::move(id);
  if (props_json) n.data.properties = Json::parse(*props_json);
  return n;
}

constexpr std::string_view kReturnPath = R"({"path": "${SORBEL_RETURN}"})";

std::vector<std::string> ids(const TestJob& job) {
  std::vector<std::string> out;
  for (const PipelineNode& n : collect_job_nodes(job)) out.push_back(n.id);
  return out;
}

TEST(JobTree, EmptyJobReturnsNoRowsAndHasNoNodes) {
  TestJob job;
  EXPECT_FALSE(job_returns_rows(job));
  EXPECT_TRUE(collect_job_nodes(job).empty());
}

TEST(JobTree, FindsReturnNodeAtAnyDepth) {
  TestJob grandchild{{node("g", kReturnPath)}, {}};
  TestJob child{{node("c", R"({"path": "/tmp/x"})")}, {grandchild}};
  // The match sits two levels down, behind nodes without usable properties and an empty sibling
  // body, so a search that stopped early would miss it.
  TestJob job{{node("a"), node("b", "null")}, {TestJob{}, child}};
  EXPECT_TRUE(job_returns_rows(job));
  // Replacing the only matching node turns the answer to false, which shows that the earlier true
  // came from the grandchild.
  job.bodies[1].bodies[0].nodes[0] = node("g", R"({"path": "/tmp/y"})");
  EXPECT_FALSE(job_returns_rows(job));
}

TEST(JobTree, CollectsNodesInPreOrderWithoutCopying) {
  TestJob d{{node("d1")}, {}};
  TestJob c{{node("c1")}, {d}};
  TestJob e{{node("e1")}, {}};
  TestJob job{{node("a"), node("b")}, {c, e}};
  EXPECT_EQ(ids(job), (std::vector<std::string>{"a", "b", "c1", "d1", "e1"}));

  auto nodes = collect_job_nodes(job);
  ASSERT_EQ(nodes.size(), 5u);
  // Equal addresses show that the list refers to the job's own nodes, so it is valid only while
  // the job lives and its vectors are not resized. In the order a, b, c1, d1, e1, index 3 is d1,
  // from the nested body, and index 4 is e1.
  EXPECT_EQ(&nodes[0].get(), &job.nodes[0]);
  EXPECT_EQ(&nodes[3].get(), &job.bodies[0].bodies[0].nodes[0]);
  EXPECT_EQ(&nodes[4].get(), &job.bodies[1].nodes[0]);
}

struct ReturnCase {
  std::string_view name;
  std::optional<std::string_view> properties;  // JSON text; nullopt: no properties at all
  bool returns;
};

class NodeReturnsRows : public testing::TestWithParam<ReturnCase> {};

TEST_P(NodeReturnsRows, Decides) {
  const auto& c = GetParam();
  TestJob job{{node("n", c.properties)}, {}};
  EXPECT_EQ(job_returns_rows(job), c.returns);
}

// Only a top-level member spelled path whose whole string equals the placeholder counts. Added
// blanks, a suffix, other letter case, or the string wrapped in an array or object all give false.
INSTANTIATE_TEST_SUITE_P(
    Cases, NodeReturnsRows,
    testing::Values(
        ReturnCase{"exact", kReturnPath, true},
        ReturnCase{"among_other_members", R"({"mode": "x", "path": "${SORBEL_RETURN}"})", true},
        ReturnCase{"lower_case", R"({"path": "${sorbel_return}"})", false},
        ReturnCase{"leading_blank", R"({"path": " ${SORBEL_RETURN}"})", false},
        ReturnCase{"longer_path", R"({"path": "${SORBEL_RETURN}/out"})", false},
        ReturnCase{"inner_blank", R"({"path": "${ SORBEL_RETURN }"})", false},
        ReturnCase{"path_array", R"({"path": ["${SORBEL_RETURN}"]})", false},
        ReturnCase{"path_object", R"({"path": {"v": "${SORBEL_RETURN}"}})", false},
        ReturnCase{"capital_key", R"({"Path": "${SORBEL_RETURN}"})", false},
        ReturnCase{"nested_member", R"({"sink": {"path": "${SORBEL_RETURN}"}})", false},
        ReturnCase{"bare_string", R"("${SORBEL_RETURN}")", false},
        ReturnCase{"null_properties", "null", false},
        ReturnCase{"no_properties", std::nullopt, false}),
    [](const auto& i) { return std::string(i.param.name); });

struct FilterCase {
  std::string_view name;
  std::optional<std::string_view> filter;
  std::string_view value;
  bool matches;
};

class TextFilter : public testing::TestWithParam<FilterCase> {};

// An absent filter accepts any value, while an empty one accepts only empty text.
TEST_P(TextFilter, Matches) {
  const auto& c = GetParam();
  EXPECT_EQ(text_filter_matches(c.filter, c.value), c.matches);
}

// Folding covers ASCII letters only and the whole text must match. Adding 0x20 to '@' and '['
// gives '`' and '{', so a range check that is off by one at either end would make that row match.
INSTANTIATE_TEST_SUITE_P(
    Cases, TextFilter,
    testing::Values(FilterCase{"absent_matches_empty", std::nullopt, "", true},
                    FilterCase{"absent_matches_any", std::nullopt, "anything", true},
                    FilterCase{"same_case", "Admin", "Admin", true},
                    FilterCase{"lower", "Admin", "admin", true},
                    FilterCase{"upper", "Admin", "ADMIN", true},
                    FilterCase{"trailing_blank", "Admin", "admin ", false},
                    FilterCase{"prefix_only", "Admin", "administrator", false},
                    FilterCase{"non_ascii_not_folded", "\xC3\xA9", "\xC3\x89", false},
                    FilterCase{"non_ascii_identical", "caf\xC3\xA9", "CAF\xC3\xA9", true},
                    // '@' (0x40) and '[' (0x5B) sit beside the capitals and must not fold.
                    FilterCase{"edges_of_capital_range", "@[", "`{", false},
                    FilterCase{"empty_matches_empty", "", "", true},
                    FilterCase{"empty_refuses_text", "", "x", false}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace sorbel
