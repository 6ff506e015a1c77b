/*
 * Checks the canonical byte form of JSON values and the digest sha256_hex_of_json gives for them.
 * One test pins a whole document byte for byte; the others pin the rules it follows: sorted keys,
 * type tags, length prefixes and the text of doubles. A change in any of these changes stored
 * keys, so an expected value here is part of a format.
 */
#include "engine/base/json/hash.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sorbel {
namespace {

std::string canonical_hex_of(const std::string& bytes) {
  static const char* kDigits = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned because C3 in a signed char is negative, and c >> 4 would then
  // index before the start of kDigits.
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The form is stored in checkpoint files and cache keys, so it is checked byte for byte.
TEST(CanonicalJsonHash, WorkedExampleByteForByte) {
  // Key a comes first although it is written second: 7B opens the object, then length 1 in eight
  // bytes, lowest first, 61 for a and 6E for null. After b's length and 62, 5B opens the array, 23
  // 31 is #1, 73 with a length and 78 is the string x, 62 01 is true, and 5D 7D close both.
  Json v = Json::parse(R"({"b":[1,"x",true],"a":null})");
  EXPECT_EQ(canonical_hex_of(canonical_json_bytes(v)),
            "7B 01 00 00 00 00 00 00 00 61 6E 01 00 00 00 00 00 00 00 62 5B 23 31 73 01 00 00 00 00 00 00 00 "
            "78 62 01 5D 7D");
  EXPECT_EQ(sha256_hex_of_json(v), "95449b1e39f550930046042a4067d18903260c2f73e0aa3e39759f9e9ac3b50b");
}

TEST(CanonicalJsonHash, OrderOfMembersDoesNotCountButTypesDo) {
  EXPECT_EQ(sha256_hex_of_json(Json::parse(R"({"a":1,"b":2})")), sha256_hex_of_json(Json::parse(R"({"b":2,"a":1})")));
  EXPECT_NE(sha256_hex_of_json(Json::parse("[1]")), sha256_hex_of_json(Json::parse("[1.0]")));
  EXPECT_NE(sha256_hex_of_json(Json::parse(R"("1")")), sha256_hex_of_json(Json::parse("1")));
  // An empty string is its tag and eight zero bytes of length, so it stays distinct from null and
  // from an empty container.
  EXPECT_EQ(canonical_json_bytes(Json("")), std::string("s") + std::string(8, '\0'));
  EXPECT_EQ(canonical_json_bytes(Json::array()), "[]");
  EXPECT_EQ(canonical_json_bytes(Json::object()), "{}");
  EXPECT_EQ(canonical_json_bytes(Json::parse("-7")), "#-7");
  EXPECT_EQ(canonical_json_bytes(Json::parse("18446744073709551615")), "#18446744073709551615");
}

TEST(CanonicalJsonHash, KeysSortByUnsignedUtf8Bytes) {
  // Walks the canonical bytes of a flat object whose values are all null. It starts behind the
  // opening brace and reads just the lowest length byte, so keys must be shorter than 256 bytes.
  // For two one-letter keys the 22 bytes are visited at 1 and 11, and 21 ends the loop.
  auto keys_in_order = [](const char* doc) {
    std::string bytes = canonical_json_bytes(Json::parse(doc));
    std::string keys;
    // Each member: 8 length bytes, the key, then "n" for the null value.
    for (std::size_t i = 1; i + 9 < bytes.size();) {
      std::size_t len = static_cast<unsigned char>(bytes[i]);
      keys += bytes.substr(i + 8, len) + "|";
      i += 8 + len + 1;
    }
    return keys;
  };
  EXPECT_EQ(keys_in_order(R"({"a":null,"B":null})"), "B|a|");
  // The length prefix has no part in the order: sorting by it would put b before ab.
  EXPECT_EQ(keys_in_order(R"({"b":null,"ab":null,"a":null})"), "a|ab|b|");
  // Non-ASCII keys sort by their UTF-8 bytes: z (7A) < U+00E9 (C3 A9) < U+FF41 (EF BD 81).
  EXPECT_EQ(keys_in_order("{\"\xef\xbd\x81\":null,\"\xc3\xa9\":null,\"z\":null}"), "z|\xc3\xa9|\xef\xbd\x81|");
  // A key carries no "s" tag, a string value does.
  EXPECT_EQ(canonical_json_bytes(Json::parse(R"({"x":"x"})")),
            std::string("{\x01", 2) + std::string(7, '\0') + "xs\x01" + std::string(7, '\0') + "x}");
}

struct HashDoubleCase {
  const char* name;
  double value;
  const char* text;
};
class CanonicalDoubleText : public testing::TestWithParam<HashDoubleCase> {};
TEST_P(CanonicalDoubleText, Writes) { EXPECT_EQ(canonical_double_text(GetParam().value), GetParam().text); }
// Plain digits reach from 0.00001 to below 1e16; outside that an exponent is used, as in 1e-6 and
// 1e+16. The plus sign sets this text apart from json_to_compact, which writes 1e16, so one cannot
// stand in for the other.
INSTANTIATE_TEST_SUITE_P(
    Cases, CanonicalDoubleText,
    testing::Values(HashDoubleCase{"zero", 0.0, "0.0"}, HashDoubleCase{"negative_zero", -0.0, "-0.0"},
                    HashDoubleCase{"one", 1.0, "1.0"}, HashDoubleCase{"hundred", 100.0, "100.0"},
                    HashDoubleCase{"ten_to_15", 1e15, "1000000000000000.0"}, HashDoubleCase{"ten_to_16", 1e16, "1e+16"},
                    HashDoubleCase{"micro", 0.000001, "1e-6"}, HashDoubleCase{"small", 1.5e-7, "1.5e-7"},
                    HashDoubleCase{"ten_micro", 0.00001, "0.00001"}, HashDoubleCase{"milli", 0.001, "0.001"},
                    HashDoubleCase{"fraction", 12.34, "12.34"}, HashDoubleCase{"negative", -2.5, "-2.5"},
                    HashDoubleCase{"big", 1.2345e20, "1.2345e+20"},
                    HashDoubleCase{"seventeen_digits", 123456789012345680.0, "1.2345678901234568e+17"},
                    HashDoubleCase{"tenth", 0.1, "0.1"}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace sorbel
