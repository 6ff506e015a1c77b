#include "engine/base/utf8.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "engine/base/unicode_chars.h"

namespace sorbel {
namespace {

// One character's bytes (with what follows), read by both decoders. The shape reading keeps
// overlong forms and surrogates as the values they spell; the strict one refuses them, and for
// a cut-off sequence reports how many bytes one replacement character stands for.
struct DecodeCase {
  std::string_view name;
  std::string_view bytes;
  Utf8Char shape;
  Utf8Char strict;
};

class Utf8Decode : public testing::TestWithParam<DecodeCase> {};

void expect_char(const Utf8Char& got, const Utf8Char& want) {
  EXPECT_EQ(got.valid, want.valid);
  EXPECT_EQ(static_cast<std::uint32_t>(got.cp), static_cast<std::uint32_t>(want.cp));
  EXPECT_EQ(got.len, want.len);
}

TEST_P(Utf8Decode, ReadsOneCharacter) {
  SCOPED_TRACE("shape");
  expect_char(utf8_decode(GetParam().bytes, 0), GetParam().shape);
  SCOPED_TRACE("strict");
  expect_char(utf8_decode_strict(GetParam().bytes, 0), GetParam().strict);
}

constexpr Utf8Char kBad1{0xFFFD, 1, false};

INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Decode,
    testing::Values(
        DecodeCase{"ascii", "Ax", {'A', 1, true}, {'A', 1, true}},
        DecodeCase{"two_bytes", "\xC3\xA9x", {0xE9, 2, true}, {0xE9, 2, true}},
        DecodeCase{"three_bytes", "\xE2\x82\xAC", {0x20AC, 3, true}, {0x20AC, 3, true}},
        DecodeCase{"four_bytes", "\xF0\x9F\x98\x80", {0x1F600, 4, true}, {0x1F600, 4, true}},
        DecodeCase{"largest_scalar", "\xF4\x8F\xBF\xBF", {0x10FFFF, 4, true}, {0x10FFFF, 4, true}},
        DecodeCase{"replacement_char_itself", "\xEF\xBF\xBD", {0xFFFD, 3, true}, {0xFFFD, 3, true}},
        DecodeCase{"overlong_two_bytes", "\xC0\xAF", {0x2F, 2, true}, kBad1},
        DecodeCase{"overlong_three_bytes", "\xE0\x80\xAF", {0x2F, 3, true}, kBad1},
        DecodeCase{"overlong_four_bytes", "\xF0\x80\x80\xAF", {0x2F, 4, true}, kBad1},
        DecodeCase{"surrogate", "\xED\xA0\x80", {0xD800, 3, true}, kBad1},
        DecodeCase{"above_largest_scalar", "\xF4\x90\x80\x80", {0x110000, 4, true}, kBad1},
        DecodeCase{"lead_f5", "\xF5\x80\x80\x80", {0x140000, 4, true}, kBad1},
        DecodeCase{"lead_f8_starts_nothing", "\xF8\x80\x80\x80\x80", kBad1, kBad1},
        DecodeCase{"stray_continuation", "\x80x", kBad1, kBad1},
        DecodeCase{"truncated_after_one", "\xE2\x82", kBad1, {0xFFFD, 2, false}},
        DecodeCase{"truncated_four_after_three", "\xF0\x9F\x98", kBad1, {0xFFFD, 3, false}},
        DecodeCase{"missing_continuation", "\xE2\x82x", kBad1, {0xFFFD, 2, false}},
        DecodeCase{"ascii_instead_of_continuation", "\xC3" "A", kBad1, kBad1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Utf8Lossy, ReplacesMaximalSubpartsPerByteOrByShape) {
  // A cut-off euro sign: one replacement for the whole subpart, or one per byte.
  EXPECT_EQ(utf8_lossy("a\xE2\x82" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8_lossy_per_byte("a\xE2\x82" "b"), "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8_lossy_by_shape("a\xE2\x82" "b"), "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
  // An overlong slash and a surrogate are refused by the strict forms, kept by shape.
  EXPECT_EQ(utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy_per_byte("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy_by_shape("\xC0\xAF\xED\xA0\x80"), "\xC0\xAF\xED\xA0\x80");
  // Well-formed text, a real U+FFFD included, passes unchanged.
  std::string_view good = "h\xC3\xA9llo \xEF\xBF\xBD \xF0\x9F\x98\x80";
  EXPECT_EQ(utf8_lossy(good), good);
  EXPECT_EQ(utf8_lossy_per_byte(good), good);
  EXPECT_EQ(utf8_lossy_by_shape(good), good);
}

TEST(Utf8Validity, NamesTheFirstBadByte) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("h\xC3\xA9llo \xF4\x8F\xBF\xBF"));
  EXPECT_EQ(utf8_invalid_at("h\xC3\xA9llo"), std::string_view::npos);
  EXPECT_EQ(utf8_invalid_at("ab\xED\xA0\x80"), 2u);
  EXPECT_EQ(utf8_invalid_at("ab\xC3\xA9\xE2\x82"), 4u);
  EXPECT_FALSE(is_valid_utf8("\xC0\x80"));
  // Wherever a bad byte stands in a long ASCII run, read 32 and eight bytes at a time, and
  // whatever the run's length.
  for (std::size_t size : {24u, 70u})
    for (std::size_t at = 0; at < size; ++at) {
      std::string text(size, 'a');
      text[at] = '\xFF';
      EXPECT_EQ(utf8_invalid_at(text), at) << size;
      text[at] = 'a';
      text.replace(at, 1, "\xC3\xA9");
      EXPECT_EQ(utf8_invalid_at(text), std::string_view::npos) << size;
    }
}

TEST(Utf8Walk, CountsAndCutsWholeCharacters) {
  EXPECT_EQ(utf8_count("h\xC3\xA9llo"), 5u);
  EXPECT_EQ(utf8_prefix("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(utf8_prefix("\xF0\x9F\x98\x80x", 1), "\xF0\x9F\x98\x80");
  EXPECT_EQ(utf8_prefix("ab", 5), "ab");
  EXPECT_EQ(last_chars("h\xC3\xA9llo", 4), "\xC3\xA9llo");
  EXPECT_EQ(last_chars("x\xF0\x9F\x98\x80", 1), "\xF0\x9F\x98\x80");
  EXPECT_EQ(last_chars("ab", 5), "ab");
  EXPECT_EQ(last_chars("ab", 0), "");
  std::string out;
  for (char32_t cp : {U'A', U'\u00E9', U'\u20AC', U'\U0001F600'}) utf8_append(out, cp);
  EXPECT_EQ(out, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

TEST(UnicodeBlank, OnlyUnicodeWhiteSpace) {
  EXPECT_TRUE(is_unicode_blank(""));
  EXPECT_TRUE(is_unicode_blank(" \t\xC2\xA0\xE3\x80\x80"));  // no-break and ideographic space
  EXPECT_FALSE(is_unicode_blank(" \xE2\x80\x8B"));          // zero-width space is no White_Space
  EXPECT_FALSE(is_unicode_blank(" \xC2"));                  // a cut-off byte is not space
}

}  // namespace
}  // namespace sorbel
