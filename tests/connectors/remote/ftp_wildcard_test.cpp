// The file-name pattern rule of the FTP and SFTP sources.

#include <gtest/gtest.h>

#include <string>

#include "engine/connectors/remote/ftp/wildcard.h"

namespace sorbel {
namespace {

struct WildcardCase {
  std::string_view name, pattern, file;
  bool matches;
};

class Wildcard : public testing::TestWithParam<WildcardCase> {};

TEST_P(Wildcard, Decides) { EXPECT_EQ(wildcard_match(GetParam().pattern, GetParam().file), GetParam().matches); }

INSTANTIATE_TEST_SUITE_P(
    Cases, Wildcard,
    testing::Values(WildcardCase{"empty_matches_empty", "", "", true},
                    WildcardCase{"empty_matches_nothing_else", "", "a", false},
                    WildcardCase{"star_matches_empty", "*", "", true},
                    WildcardCase{"question_needs_a_character", "?", "", false},
                    WildcardCase{"leading_star", "*a", "ba", true},
                    WildcardCase{"trailing_star_matches_empty_rest", "a*", "a", true},
                    WildcardCase{"question_is_one_character", "a?c", "abc", true},
                    WildcardCase{"question_is_not_zero_characters", "a?c", "ac", false},
                    WildcardCase{"double_star", "**", "x", true},
                    WildcardCase{"star_dot_star_needs_a_dot", "*.*", "README", false},
                    WildcardCase{"star_matches_leading_dot", "*.*", ".profile", true},
                    WildcardCase{"case_sensitive", "*.txt", "notes.TXT", false},
                    WildcardCase{"anchored_at_the_end", "*.csv", "a.csv.gz", false},
                    WildcardCase{"anchored_literal", "data", "data1", false},
                    WildcardCase{"dot_csv_alone", "*.csv", ".csv", true},
                    WildcardCase{"fixed_width", "report-??.csv", "report-07.csv", true},
                    WildcardCase{"fixed_width_too_short", "data_??.txt", "data_1.txt", false},
                    WildcardCase{"brackets_are_literal", "[ab].txt", "a.txt", false},
                    WildcardCase{"brackets_match_themselves", "[ab].txt", "[ab].txt", true},
                    WildcardCase{"backtracks_over_several_stars", "*a*b*c", "xaybzc", true},
                    WildcardCase{"backtracking_fails_cleanly", "*a*b*c", "xaybz", false},
                    WildcardCase{"question_is_one_code_point", "?", "\xC3\xA9", true},
                    WildcardCase{"two_questions_are_not_one_accented_letter", "??", "\xC3\xA9", false},
                    WildcardCase{"star_crosses_slashes", "a*z", "a/b/z", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Wildcard, ManyStarsOnALongNameAnswerWithoutRetryingEverySplit) {
  // Tried split by split this takes exponential time; it must answer at once.
  const std::string name(5000, 'a');
  EXPECT_FALSE(wildcard_match("*a*a*a*a*a*a*a*a*a*a*b", name));
  EXPECT_TRUE(wildcard_match("*a*a*a*a*a*a*a*a*a*a*", name));
}

}  // namespace
}  // namespace sorbel
