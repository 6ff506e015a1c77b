// Object key patterns match as DuckDB's object-store globs do, so that the layer fetches exactly
// the objects DuckDB would read: "*" stays inside a segment, "**" spans segments (none included),
// sets and escapes work per character.

#include <gtest/gtest.h>

#include "engine/connectors/remote/object_store/glob.h"

namespace sorbel {
namespace {

struct GlobCase {
  std::string_view name, pattern, key;
  bool matches;
};

class ObjectGlob : public testing::TestWithParam<GlobCase> {};

TEST_P(ObjectGlob, MatchesAsDuckDbDoes) {
  EXPECT_EQ(object_glob_match(GetParam().pattern, GetParam().key), GetParam().matches)
      << GetParam().pattern << " ~ " << GetParam().key;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ObjectGlob,
    testing::Values(GlobCase{"star_in_a_segment", "data/*.csv", "data/a.csv", true},
                    GlobCase{"star_does_not_cross_a_slash", "data/*.csv", "data/sub/a.csv", false},
                    GlobCase{"star_matches_a_leading_dot", "data/*.csv", "data/.h.csv", true},
                    GlobCase{"double_star_spans_segments", "data/**/*.csv", "data/x/y/a.csv", true},
                    GlobCase{"double_star_spans_none", "data/**/*.csv", "data/a.csv", true},
                    GlobCase{"trailing_double_star_needs_a_segment", "data/**", "data", false},
                    GlobCase{"trailing_double_star_any_depth", "data/**", "data/x/y.parquet", true},
                    GlobCase{"question_mark_one_character", "p-?.parquet", "p-1.parquet", true},
                    GlobCase{"question_mark_not_two", "p-?.parquet", "p-10.parquet", false},
                    GlobCase{"set_and_range", "p-[0-3].csv", "p-2.csv", true},
                    GlobCase{"negated_set", "p-[!0-3].csv", "p-2.csv", false},
                    GlobCase{"escaped_star_is_plain", "a\\*.csv", "a*.csv", true},
                    GlobCase{"escaped_star_not_a_wildcard", "a\\*.csv", "ab.csv", false},
                    GlobCase{"unclosed_set_is_plain", "a[b.csv", "a[b.csv", true},
                    GlobCase{"backtracking_star", "*a*b.csv", "xaxxab.csv", true},
                    GlobCase{"suffix_must_match", "*.csv", "a.csv.gz", false}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(ObjectGlob, ThePrefixIsWhatComesBeforeTheFirstWildcard) {
  EXPECT_EQ(object_glob_prefix("data/2024-*/x.csv"), "data/2024-");
  EXPECT_EQ(object_glob_prefix("plain/key.csv"), "plain/key.csv");
  EXPECT_TRUE(object_key_has_glob("a/[ab].csv"));
  EXPECT_FALSE(object_key_has_glob("a/b.csv"));
}

}  // namespace
}  // namespace sorbel
