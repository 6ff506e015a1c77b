/*
 * Feeds JSON text straight to load_test_file and checks either the loaded fields or the exact
 * error, so no test file has to exist on disk. A table of small inputs covers acceptance and the
 * first reported problem, while the plain tests below it cover unparsable text, field-by-field
 * reading and path joining. The path argument matters even though the text is passed in: it
 * prefixes error messages and its folder is the base for the pipeline path.
 */
#include "engine/testing/test_file.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace sorbel {
namespace {

// The name doubles as the generated test name, so it must be unique in the table and use only
// letters, digits and underscores.
struct LoadCase {
  std::string name;
  std::string text;
  // The loading error, or nothing when the file loads.
  std::optional<std::string> error;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// LoadCase.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class LoadTestFile : public testing::TestWithParam<LoadCase> {};

TEST_P(LoadTestFile, AcceptsOrNamesTheFirstProblem) {
  auto loaded = load_test_file("t/a.test.json", GetParam().text);
  if (GetParam().error) {
    // Stops here on an unexpected success, because error() may only be read when there is no
    // value.
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), *GetParam().error);
  } else {
    // The streamed error() is evaluated only if the check fails, which is when an error exists.
    EXPECT_TRUE(loaded.has_value()) << loaded.error();
  }
}

// In unnamed_third_case, an empty rows array satisfies the first case and rowCount the second, so
// the error falls on the third, counted from 1.
INSTANTIATE_TEST_SUITE_P(
    Files, LoadTestFile,
    testing::Values(
        LoadCase{"pipeline_not_a_string", R"({"pipeline": 1, "cases": []})",
                 "t/a.test.json: needs a \"pipeline\" naming the file under test"},
        LoadCase{"no_cases", R"({"pipeline": "p.json"})", "t/a.test.json: needs a \"cases\" array"},
        LoadCase{"no_expect", R"({"pipeline": "p.json", "cases": [{"name": "a"}]})",
                 "t/a.test.json: a: needs an \"expect\""},
        LoadCase{"expect_not_an_object", R"({"pipeline": "p.json", "cases": [{"name": "a", "expect": 3}]})",
                 "t/a.test.json: a: \"expect\" needs a \"node\""},
        // The third case has no name, so every message calls it by its position.
        LoadCase{"unnamed_third_case",
                 R"({"pipeline": "p.json", "cases": [{"expect": {"node": "n", "rows": []}},
                     {"name": 7, "expect": {"node": "n", "rowCount": 1}}, {"expect": {"node": "n"}}]})",
                 "t/a.test.json: case 3: \"expect\" needs \"rows\", or one of rowCount / unique / "
                 "notNull / sql / schema"},
        LoadCase{"rows_not_an_array_counts_as_absent",
                 R"({"pipeline": "p.json", "cases": [{"name": "a", "expect": {"node": "n", "rows": {}}}]})",
                 "t/a.test.json: a: \"expect\" needs \"rows\", or one of rowCount / unique / notNull / "
                 "sql / schema"},
        LoadCase{"row_count_as_text_is_enough_to_load",
                 R"({"pipeline": "p.json", "cases": [{"expect": {"node": "n", "rowCount": "3"}}]})",
                 std::nullopt},
        LoadCase{"byte_order_mark", "\xEF\xBB\xBF{\"pipeline\": \"p.json\", \"cases\": []}", std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(LoadTestFile, NotJsonNamesTheParsersReason) {
  auto loaded = load_test_file("a.test.json", "{");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().starts_with("a.test.json: not valid JSON: ")) << loaded.error();
  // A longer message proves that a reason follows the prefix, without pinning the parser's
  // wording.
  EXPECT_GT(loaded.error().size(), std::string("a.test.json: not valid JSON: ").size());
}

TEST(LoadTestFile, ReadsEveryFieldOfACase) {
  auto loaded = load_test_file("t/a.test.json", R"({"pipeline": "../p.json", "cases": [
    {"given": {"orders": "o.csv", "skip": 3, "lines": "id\n1"},
     "expect": {"node": "n", "rows": [{"id": 1}], "compareAs": "TeXt", "unordered": true,
                "orderBy": ["id", 2], "tolerance": 0.5, "rowCount": "2", "unique": ["id"],
                "notNull": ["id", null], "sql": "SELECT true FROM {rows}",
                "schema": {"id": "int64", "x": 5}}}]})");
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->pipeline, std::filesystem::path("t/../p.json"));
  ASSERT_EQ(loaded->cases.size(), 1u);
  const TestCase& c = loaded->cases[0];
  EXPECT_EQ(c.name, "case 1");
  using Given = std::vector<std::pair<std::string, std::string>>;
  // The numeric "skip" is dropped, and the rest keep file order: sorting would put "lines" before
  // "orders".
  EXPECT_EQ(c.given, (Given{{"orders", "o.csv"}, {"lines", "id\n1"}}));
  EXPECT_EQ(c.node, "n");
  ASSERT_EQ(c.rows.size(), 1u);
  EXPECT_EQ(*c.rows[0], Json::parse(R"({"id": 1})"));
  EXPECT_TRUE(c.compare_as_text);
  EXPECT_TRUE(c.unordered);
  EXPECT_EQ(c.order_by, std::vector<std::string>{"id"});
  EXPECT_EQ(c.tolerance, 0.5);
  EXPECT_FALSE(c.row_count.has_value());  // a text is no count
  EXPECT_EQ(c.not_null, std::vector<std::string>{"id"});
  EXPECT_EQ(c.sql, "SELECT true FROM {rows}");
  // Unlike in "given", a non-text value keeps its entry here, with an empty type.
  EXPECT_EQ(c.schema, (Given{{"id", "int64"}, {"x", ""}}));
}

TEST(LoadTestFile, APipelinePathIsJoinedToTheTestFilesFolderUnlessAbsolute) {
  auto bare = load_test_file("a.test.json", R"({"pipeline": "p.json", "cases": []})");
  ASSERT_TRUE(bare.has_value());
  // Path equality compares elements without normalizing, so a plain "p.json" would not match.
  EXPECT_EQ(bare->pipeline, std::filesystem::path("./p.json"));
  auto absolute = load_test_file("t/a.test.json", R"({"pipeline": "/srv/p.json", "cases": []})");
  ASSERT_TRUE(absolute.has_value());
  EXPECT_EQ(absolute->pipeline, std::filesystem::path("/srv/p.json"));
}

}  // namespace
}  // namespace sorbel
