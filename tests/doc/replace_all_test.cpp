#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "engine/base/sql/text.h"

namespace sorbel {
namespace {

struct ReplaceCase {
  std::string_view name, text, from, to, expected;
};

class ReplaceAll : public testing::TestWithParam<ReplaceCase> {};

// Placeholders, counters and path separators all go through this: a replacement that contains
// what it replaces must not be searched again (that would never end), and an empty pattern must
// leave the text alone rather than loop.
TEST_P(ReplaceAll, ReplacesEachOccurrenceOnce) {
  const ReplaceCase& c = GetParam();
  std::string text(c.text);
  replace_all(text, c.from, c.to);
  EXPECT_EQ(text, c.expected);
  EXPECT_EQ(replaced_all(std::string(c.text), c.from, c.to), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplaceAll,
    testing::Values(ReplaceCase{"every_occurrence", "{rows} of {rows}", "{rows}", "7", "7 of 7"},
                    ReplaceCase{"replacement_holds_pattern", "a]b]", "]", "]]", "a]]b]]"},
                    ReplaceCase{"adjacent", "\\\\x", "\\", "/", "//x"},
                    ReplaceCase{"absent", "plain", "${X}", "1", "plain"},
                    ReplaceCase{"empty_pattern", "keep", "", "x", "keep"},
                    ReplaceCase{"to_nothing", "a--b--", "--", "", "ab"}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace sorbel
