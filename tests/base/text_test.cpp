#include "engine/base/text.h"

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace sorbel {
namespace {

// Keywords and host names are folded in their ASCII letters only: a UTF-8 byte must come
// through untouched whatever the process locale, or a folded name would no longer be UTF-8.
TEST(AsciiCase, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("SELECT \xC3\x89t\xC3\xA9 _Z@[`{"), "select \xC3\x89t\xC3\xA9 _z@[`{");
  EXPECT_EQ(ascii_upper("select \xC3\xA9t\xC3\xA9 _z"), "SELECT \xC3\xA9T\xC3\xA9 _Z");
  EXPECT_EQ(ascii_lower('Q'), 'q');
  EXPECT_EQ(ascii_lower('\xC3'), '\xC3');
  EXPECT_TRUE(iequals_ascii("Content-Type", "content-TYPE"));
  EXPECT_FALSE(iequals_ascii("\xC3\x89", "\xC3\xA9"));
  EXPECT_FALSE(iequals_ascii("true", "true "));
}

TEST(TrimView, DropsAsciiBlanksAtBothEnds) {
  EXPECT_EQ(trim_view(" \t\v\f\r\n a b \n"), "a b");
  EXPECT_EQ(trim_view("   "), "");
  // A no-break space is not ASCII white space.
  EXPECT_EQ(trim_view("\xC2\xA0x"), "\xC2\xA0x");
}

TEST(UnsignedDecimal, DigitsWithinTheLimitOnly) {
  struct Case {
    std::string_view text;
    std::uint64_t max;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"0", UINT64_MAX, 0},
      {"+42", UINT64_MAX, 42},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, std::nullopt},
      {"65535", 65535, 65535},
      {"65536", 65535, std::nullopt},
      {"7", 5, std::nullopt},
      {"", UINT64_MAX, std::nullopt},
      {"+", UINT64_MAX, std::nullopt},
      {"-1", UINT64_MAX, std::nullopt},
      {" 1", UINT64_MAX, std::nullopt},
      {"1e3", UINT64_MAX, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parse_unsigned_decimal(c.text, c.max), c.want) << c.text;
}

// The strict form refuses a stray "%", the lenient one keeps it; both decode a well-formed
// escape in either letter case, and "+" is never a space in user information.
TEST(PercentDecode, StrictRefusesWhatLenientKeeps) {
  struct Case {
    std::string_view text;
    std::optional<std::string> strict;
    std::string lenient;
  };
  const Case cases[] = {
      {"p%40ss%2f%2F", "p@ss//", "p@ss//"},
      {"a+b", "a+b", "a+b"},
      {"50%", std::nullopt, "50%"},
      {"%4", std::nullopt, "%4"},
      {"%zz%41", std::nullopt, "%zzA"},
      {"%%41", std::nullopt, "%A"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(percent_decode_strict(c.text), c.strict) << c.text;
    EXPECT_EQ(percent_decode_lenient(c.text), c.lenient) << c.text;
  }
}

}  // namespace
}  // namespace sorbel
