/*
 * Checks glob matching through two entries, glob_matches for a yes or no and GlobPattern::compile
 * for the reason a pattern is refused. Both tests walk a table under a SCOPED_TRACE, so a failing
 * row names its pattern. The first table pairs valid patterns with names, the second pairs
 * malformed ones with their error text.
 */
#include <gtest/gtest.h>

#include "engine/base/glob_pattern.h"

namespace sorbel {
namespace {

TEST(GlobPattern, MatchesWholeNamesCharacterByCharacter) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  // A hyphen between two characters makes a range, so [a-c] takes b but not the hyphen; first or
  // last in the brackets it stands for itself. A ] right after [ or [! is a member too, which is
  // why []] is a complete class.
  const Case cases[] = {
      {"orders", "orders", true},         {"orders", "Orders", false},
      {"orders", "orders1", false},       {"orders?", "orders1", true},
      {"orders?", "orders", false},       {"orders?", "ordersé", true},  // one character, two bytes
      {"warehouse.*", "warehouse.orders", true},
      {"*", "a/b/c", true},                {"a/*", "a/b/c", true},        // a star takes "/" too
      {"**/x.csv", "a/b/x.csv", true},    {"a/**", "a/b", true},          {"**", "", true},
      {"a*b*c", "aXbYbZc", true},         {"a*b*c", "aXbYbZ", false},
      {"[abc]x", "bx", true},             {"[abc]x", "dx", false},        {"[!abc]x", "dx", true},
      {"[a-c]", "b", true},               {"[a-c]", "-", false},          {"[a-]", "-", true},
      {"[-a]", "-", true},                {"[]]", "]", true},             {"[!]]", "a", true},
      {"[?]", "?", true},                 {"[?]", "a", false},            {"[*]", "x", false},
      {"*.parquet", "out.parquet", true}, {"*.parquet", "out.parquet.tmp", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.name);
    EXPECT_EQ(glob_matches(c.pattern, c.name), c.match);
  }
}

TEST(GlobPattern, InvalidPatternsSayWhyAndMatchNothing) {
  struct Case {
    const char* pattern;
    const char* why;
  };
  // The reasons go by shape: three stars in a row, a ** that shares its component with other
  // characters, and a bracket that is not closed.
  const Case cases[] = {
      {"a***", "wildcards are either regular `*` or recursive `**`"},
      {"a**", "recursive wildcards must form a single path component"},
      {"**b/c", "recursive wildcards must form a single path component"},
      {"[abc", "invalid range pattern"},
      {"x[!", "invalid range pattern"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto compiled = GlobPattern::compile(c.pattern);
    ASSERT_FALSE(compiled);
    EXPECT_EQ(compiled.error(), c.why);
    // The bool has no room for a reason, so a pattern that does not compile answers false, even
    // a*** against abc.
    EXPECT_FALSE(glob_matches(c.pattern, "a"));
    EXPECT_FALSE(glob_matches(c.pattern, "abc"));
  }
  // After C++ unescaping the pattern is a\**, where ** fills the component behind the backslash;
  // that makes it valid although a** is not.
  EXPECT_TRUE(glob_matches("a\\**", "a\\b")) << "a backslash separates components too";
}

}  // namespace
}  // namespace sorbel
