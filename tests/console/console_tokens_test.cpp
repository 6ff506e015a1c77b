// Account token hashes: the PHC strings we read and write, and that a token is checked against
// a stored hash with the variant, version and costs the hash names.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "console/identity/argon2_phc.h"
#include "console/identity/tokens.h"

namespace sorbel {
namespace {

// Made by libargon2's own encoder (argon2_hash with an encoded output) for the secret
// "password" and the salt "somesalt", so they check our reading against the library's writing.
constexpr std::string_view kLibraryArgon2idV19 =
    "$argon2id$v=19$m=256,t=2,p=1$c29tZXNhbHQ$nf65EOgLrQMR/uIPnA4rEsF5h7TKyQwu9U1bMCHGi/4";
constexpr std::string_view kLibraryArgon2dV16 =
    "$argon2d$v=16$m=256,t=2,p=1$c29tZXNhbHQ$vUBIaP8AxS51Q8gzLmp3KlckiS1+Mo1c8lO7yOcms3E";

struct PhcMatchCase {
  std::string_view name;
  std::string_view stored;
  std::string_view secret;
  bool matches;
};

class PhcMatch : public testing::TestWithParam<PhcMatchCase> {};

TEST_P(PhcMatch, Decides) {
  EXPECT_EQ(argon2_phc_matches(GetParam().secret, GetParam().stored), GetParam().matches);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PhcMatch,
    testing::Values(
        PhcMatchCase{"argon2id_v19", kLibraryArgon2idV19, "password", true},
        PhcMatchCase{"argon2id_wrong_secret", kLibraryArgon2idV19, "passwore", false},
        PhcMatchCase{"argon2d_v16", kLibraryArgon2dV16, "password", true},
        // Without "v=" a hash is version 19, not the library's 16: the version-16 hash then
        // no longer matches, and the version-19 one still does.
        PhcMatchCase{"absent_version_is_19_not_16",
                     "$argon2d$m=256,t=2,p=1$c29tZXNhbHQ$vUBIaP8AxS51Q8gzLmp3KlckiS1+Mo1c8lO7yOcms3E",
                     "password", false},
        PhcMatchCase{"absent_version_reads_19",
                     "$argon2id$m=256,t=2,p=1$c29tZXNhbHQ$nf65EOgLrQMR/uIPnA4rEsF5h7TKyQwu9U1bMCHGi/4",
                     "password", true},
        PhcMatchCase{"other_variant_named", 
                     "$argon2i$v=19$m=256,t=2,p=1$c29tZXNhbHQ$nf65EOgLrQMR/uIPnA4rEsF5h7TKyQwu9U1bMCHGi/4",
                     "password", false},
        PhcMatchCase{"unreadable", "not a hash", "password", false}),
    [](const auto& i) { return std::string(i.param.name); });

struct PhcShapeCase {
  std::string_view name;
  std::string_view text;
  bool reads;
};

class PhcShape : public testing::TestWithParam<PhcShapeCase> {};

TEST_P(PhcShape, Reads) { EXPECT_EQ(parse_argon2_phc(GetParam().text).has_value(), GetParam().reads); }

INSTANTIATE_TEST_SUITE_P(
    Cases, PhcShape,
    testing::Values(
        PhcShapeCase{"library_form", kLibraryArgon2idV19, true},
        PhcShapeCase{"argon2i", "$argon2i$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$wWKIMhR9lyDFvRz9YTZweHKfbftvj+qf+YFY4NeBbtA", true},
        PhcShapeCase{"empty", "", false},
        PhcShapeCase{"other_algorithm", "$scrypt$v=19$m=256,t=2,p=1$c29tZXNhbHQ$nf65EOgLrQMR", false},
        PhcShapeCase{"version_18", "$argon2id$v=18$m=256,t=2,p=1$c29tZXNhbHQ$nf65EOgLrQMR", false},
        PhcShapeCase{"params_out_of_order", "$argon2id$v=19$t=2,m=256,p=1$c29tZXNhbHQ$nf65EOgLrQMR", false},
        PhcShapeCase{"padded_base64", "$argon2id$v=19$m=256,t=2,p=1$c29tZXNhbHQ=$nf65EOgLrQMR", false},
        PhcShapeCase{"salt_too_short", "$argon2id$v=19$m=256,t=2,p=1$c29tZQ$nf65EOgLrQMR", false},
        PhcShapeCase{"missing_hash", "$argon2id$v=19$m=256,t=2,p=1$c29tZXNhbHQ", false},
        PhcShapeCase{"leading_zero", "$argon2id$v=19$m=0256,t=2,p=1$c29tZXNhbHQ$nf65EOgLrQMR", false},
        // A stored hash may not make one check take gigabytes.
        PhcShapeCase{"memory_over_cap", "$argon2id$v=19$m=4194304,t=2,p=1$c29tZXNhbHQ$nf65EOgLrQMR", false},
        PhcShapeCase{"memory_below_lanes", "$argon2id$v=19$m=8,t=2,p=2$c29tZXNhbHQ$nf65EOgLrQMR", false}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(AccountTokenHash, IsArgon2idV19WithTheFixedCostsAndAFreshSalt) {
  auto first = hash_account_token("tok-123");
  auto second = hash_account_token("tok-123");
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(first->rfind("$argon2id$v=19$m=19456,t=2,p=1$", 0), 0u) << *first;
  auto phc = parse_argon2_phc(*first);
  ASSERT_TRUE(phc.has_value());
  EXPECT_EQ(phc->salt.size(), 16u);
  EXPECT_EQ(phc->hash.size(), 32u);
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(argon2_phc_matches("tok-123", *first));
  EXPECT_TRUE(argon2_phc_matches("tok-123", *second));
  EXPECT_FALSE(argon2_phc_matches("tok-124", *first));
  EXPECT_FALSE(argon2_phc_matches("tok-123 ", *first));
}

TEST(ConsoleSecrets, RandomSecretsAreUnpaddedBase64urlOf32Bytes) {
  auto a = random_console_secret();
  auto b = random_console_secret();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 43u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(hash_token_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace sorbel
