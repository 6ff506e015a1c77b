#include "secrets/sealed_value.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sorbel {
namespace {

constexpr std::string_view kMovedMessage =
    "decrypt: this value was not sealed for this field, so it cannot be moved between fields or "
    "between connections";

WorkspaceKey key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] ^= static_cast<std::uint8_t>(i);
  return WorkspaceKey(bytes);
}

std::string base64_of(std::string_view bytes) {
  static constexpr char kA[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += {kA[v >> 18], kA[(v >> 12) & 63], kA[(v >> 6) & 63], kA[v & 63]};
  }
  if (bytes.size() - i == 1) out += {kA[at(i) >> 2], kA[(at(i) & 3) << 4], '=', '='};
  if (bytes.size() - i == 2) {
    unsigned v = (at(i) << 8) | at(i + 1);
    out += {kA[v >> 10], kA[(v >> 4) & 63], kA[(v & 15) << 2], '='};
  }
  return out;
}

class SealedValue : public ::testing::Test {
 protected:
  WorkspaceKey key_ = key_of(0x11);
  std::vector<std::uint8_t> aad_ = sealed_field_aad("pg", "password");
};

TEST_F(SealedValue, AadIsScopeUnitSeparatorField) {
  EXPECT_EQ(sealed_field_aad("pg", "password"),
            (std::vector<std::uint8_t>{'p', 'g', 0x1F, 'p', 'a', 's', 's', 'w', 'o', 'r', 'd'}));
  EXPECT_EQ(sealed_field_aad("", ""), std::vector<std::uint8_t>{0x1F});
}

TEST_F(SealedValue, RoundTripWithFreshNonces) {
  for (std::string plain : {std::string(), std::string("hunter2"), std::string("päss wörd ✓"),
                            std::string(1000, 'x')}) {
    auto a = seal_value(key_, aad_, plain);
    auto b = seal_value(key_, aad_, plain);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->starts_with("enc:v2:"));
    EXPECT_TRUE(is_sealed(*a));
    EXPECT_NE(*a, *b);
    EXPECT_EQ(a->find(plain.empty() ? "\x01" : plain), std::string::npos);
    // nonce + ciphertext + tag, base64 with padding.
    EXPECT_EQ(a->size() - 7, (plain.size() + 28 + 2) / 3 * 4);
    auto opened_a = open_sealed_value(key_, aad_, *a);
    auto opened_b = open_sealed_value(key_, aad_, *b);
    ASSERT_TRUE(opened_a && opened_b) << opened_a.error().message();
    EXPECT_EQ(*opened_a, plain);
    EXPECT_EQ(*opened_b, plain);
  }
}

TEST_F(SealedValue, BoundToScopeFieldAndKey) {
  auto sealed = seal_value(key_, aad_, "hunter2");
  ASSERT_TRUE(sealed);
  for (auto [what, key, aad] :
       {std::tuple{"other scope", key_, sealed_field_aad("mysql", "password")},
        std::tuple{"other field", key_, sealed_field_aad("pg", "token")},
        std::tuple{"other key", key_of(0x22), aad_}}) {
    auto opened = open_sealed_value(key, aad, *sealed);
    ASSERT_FALSE(opened) << what;
    EXPECT_EQ(opened.error().kind(), ErrorKind::Config);
    EXPECT_EQ(opened.error().message(), kMovedMessage) << what;
  }
}

TEST_F(SealedValue, TamperedPayloadFailsToAuthenticate) {
  auto sealed = seal_value(key_, aad_, "hunter2");
  ASSERT_TRUE(sealed);
  // Flip one bit in the nonce, the ciphertext and the tag in turn (byte 0, 14, last).
  std::string payload_b64 = sealed->substr(7);
  for (std::size_t pos : {std::size_t{0}, std::size_t{19}, payload_b64.size() - 3}) {
    std::string t = payload_b64;
    t[pos] = t[pos] == 'A' ? 'B' : 'A';
    auto opened = open_sealed_value(key_, aad_, "enc:v2:" + t);
    ASSERT_FALSE(opened) << pos;
    EXPECT_EQ(opened.error().message(), kMovedMessage);
  }
}

struct MalformedCase {
  std::string name, text, message;
};
class MalformedSealed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedSealed, FailsWithItsMessage) {
  auto opened = open_sealed_value(key_of(1), sealed_field_aad("s", "f"), GetParam().text);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), ErrorKind::Config);
  if (GetParam().message.ends_with(": "))
    EXPECT_TRUE(opened.error().message().starts_with(GetParam().message)) << opened.error().message();
  else
    EXPECT_EQ(opened.error().message(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedSealed,
    ::testing::Values(
        MalformedCase{"plain_text", "hunter2", "not an encrypted value"},
        MalformedCase{"version_3", "enc:v3:" + base64_of(std::string(40, 'a')), "not an encrypted value"},
        MalformedCase{"upper_case_prefix", "ENC:V2:AAAA", "not an encrypted value"},
        MalformedCase{"bad_symbol", "enc:v2:AAA*", "base64: "},
        MalformedCase{"missing_padding", "enc:v2:AAAAAA", "base64: "},
        MalformedCase{"padding_inside", "enc:v2:AA==AAAA", "base64: "},
        MalformedCase{"non_zero_trailing_bits", "enc:v2:AB==", "base64: "},
        MalformedCase{"url_alphabet", "enc:v2:" + std::string(38, 'A') + "-_", "base64: "},
        MalformedCase{"empty_payload", "enc:v2:", "ciphertext too short"},
        MalformedCase{"eleven_bytes", "enc:v2:" + base64_of(std::string(11, 'n')), "ciphertext too short"},
        MalformedCase{"twelve_bytes", "enc:v2:" + base64_of(std::string(12, 'n')), std::string(kMovedMessage)},
        MalformedCase{"twenty_seven_bytes", "enc:v2:" + base64_of(std::string(27, 'n')),
                      std::string(kMovedMessage)},
        MalformedCase{"v1_garbage", "enc:v1:" + base64_of(std::string(40, 'n')), "decrypt: "}),
    [](const auto& i) { return i.param.name; });

TEST_F(SealedValue, LegacyValuesOpenWithoutAssociatedData) {
  // A legacy value is the same layout sealed without associated data.
  auto v2_without_aad = seal_value(key_, {}, "old secret");
  ASSERT_TRUE(v2_without_aad);
  const std::string v1 = "enc:v1:" + v2_without_aad->substr(7);
  EXPECT_TRUE(is_sealed(v1));
  for (auto aad : {aad_, sealed_field_aad("elsewhere", "token"), std::vector<std::uint8_t>{}}) {
    auto opened = open_sealed_value(key_, aad, v1);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, "old secret");
  }
  auto wrong_key = open_sealed_value(key_of(0x33), aad_, v1);
  ASSERT_FALSE(wrong_key);
  EXPECT_TRUE(wrong_key.error().message().starts_with("decrypt: "));
  EXPECT_NE(wrong_key.error().message(), kMovedMessage);
}

TEST_F(SealedValue, PlaintextThatIsNotUtf8IsRefused) {
  auto sealed = seal_value(key_, aad_, std::string("ab\xff\xfe", 4));
  ASSERT_TRUE(sealed);
  auto opened = open_sealed_value(key_, aad_, *sealed);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().message().starts_with("utf8: ")) << opened.error().message();
}

class SecretFieldWalker : public ::testing::Test {
 protected:
  WorkspaceKey key_ = key_of(0x44);
};

// The fields a narrow rule missed: catalog-flagged names, any separator, short names, and
// credentials in a value's own form under any name; look-alikes and user names stay.
TEST_F(SecretFieldWalker, SealsWhatTheOneSecrecyRuleNames) {
  const Json original = Json::parse(R"({
    "connString": "host=db password=p0", "authHeader": "Bearer p1",
    "headers": {"Authorization": "Bearer p2", "x-api-key": "p3"},
    "pwd": "p4", "pass": "p5", "bearer": "p6",
    "url": "postgres://etl:p7@db/app", "dsn": "host=db password=p8",
    "endpoint": "https://h/x?page=2", "tokenUrl": "https://idp/token", "user": "etl",
    "extra": {"Ocp-Apim-Subscription-Key": "p9", "X-Signature": "p10", "X-Trace": "Bearer 9f8e7d6c5b4a",
              "basic": "Basic ZXRsOmh1bnRlcjI=", "session": "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln"},
    "signingKey": "p11", "auth": "p12", "clientAuth": "basic"
  })");
  Json doc = original;
  ASSERT_TRUE(seal_secret_fields(doc, key_, "c", SealDirection::Seal));
  for (const char* p : {"/connString", "/authHeader", "/headers/Authorization", "/headers/x-api-key", "/pwd",
                        "/pass", "/bearer", "/url", "/dsn", "/extra/Ocp-Apim-Subscription-Key", "/extra/X-Signature",
                        "/extra/X-Trace", "/extra/basic", "/extra/session", "/signingKey", "/auth"})
    EXPECT_TRUE(doc.at(Json::json_pointer(p)).get<std::string>().starts_with("enc:v2:")) << p;
  for (const char* p : {"/endpoint", "/tokenUrl", "/user", "/clientAuth"})
    EXPECT_EQ(doc.at(Json::json_pointer(p)), original.at(Json::json_pointer(p))) << p;
  ASSERT_TRUE(seal_secret_fields(doc, key_, "c", SealDirection::Open));
  EXPECT_EQ(doc, original);
}

TEST_F(SecretFieldWalker, SealsSecretStringsOnlyAndOpensThemBack) {
  const Json original = Json::parse(R"({
    "kind": "postgres",
    "host": "db.local",
    "username": "app",
    "password": "p1",
    "Password": "p2",
    "client_secret": "p3",
    "tokenUrl": "https://idp/token",
    "apiKey": "",
    "secretKey": "${ENV:S3_SECRET}",
    "token": 12345,
    "accessToken": null,
    "nested": {"token": "p4", "list": ["p5"], "deeper": [{"authToken": "p6"}]},
    "passwords": ["p7", "p8"],
    "secret": {"value": "not sealed", "pat": "p9"}
  })");
  Json doc = original;
  ASSERT_TRUE(seal_secret_fields(doc, key_, "pg", SealDirection::Seal));

  auto sealed_at = [&](const char* ptr) {
    const Json& v = doc.at(Json::json_pointer(ptr));
    return v.is_string() && v.get<std::string>().starts_with("enc:v2:");
  };
  for (const char* p : {"/password", "/Password", "/client_secret", "/nested/token",
                        "/nested/deeper/0/authToken", "/secret/pat"})
    EXPECT_TRUE(sealed_at(p)) << p;
  for (const char* p : {"/kind", "/host", "/username", "/tokenUrl", "/apiKey", "/secretKey",
                        "/token", "/accessToken", "/nested/list/0", "/passwords/0", "/passwords/1",
                        "/secret/value"})
    EXPECT_EQ(doc.at(Json::json_pointer(p)), original.at(Json::json_pointer(p))) << p;
  EXPECT_TRUE(contains_sealed_value(doc));
  EXPECT_FALSE(has_fields_to_seal(doc));

  // Sealing again changes nothing: sealed values are left as they are.
  Json twice = doc;
  ASSERT_TRUE(seal_secret_fields(twice, key_, "pg", SealDirection::Seal));
  EXPECT_EQ(twice, doc);

  ASSERT_TRUE(seal_secret_fields(doc, key_, "pg", SealDirection::Open));
  EXPECT_EQ(doc.dump(), original.dump());  // member order included
  EXPECT_FALSE(contains_sealed_value(doc));
}

TEST_F(SecretFieldWalker, OpensUnderAnyNameAndLeavesWhatDoesNotOpen) {
  auto for_note = seal_value(key_, sealed_field_aad("c", "note"), "opened");
  auto for_other = seal_value(key_, sealed_field_aad("other", "password"), "stays");
  auto in_array = seal_value(key_, sealed_field_aad("c", "password"), "array");
  ASSERT_TRUE(for_note && for_other && in_array);
  Json doc = {{"note", *for_note}, {"password", *for_other}, {"list", Json::array({*in_array})},
              {"broken", "enc:v2:AAAA"}};
  ASSERT_TRUE(seal_secret_fields(doc, key_, "c", SealDirection::Open));
  EXPECT_EQ(doc["note"], "opened");
  EXPECT_EQ(doc["password"], *for_other);
  EXPECT_EQ(doc["list"][0], *in_array);
  EXPECT_EQ(doc["broken"], "enc:v2:AAAA");
  EXPECT_TRUE(contains_sealed_value(doc));
}

TEST(ContainsSealedValue, LooksEverywhere) {
  EXPECT_TRUE(contains_sealed_value(Json("enc:v1:x")));
  EXPECT_TRUE(contains_sealed_value(Json::parse(R"({"a": [1, {"b": ["enc:v2:x"]}]})")));
  EXPECT_FALSE(contains_sealed_value(Json::parse(R"({"a": ["enc:v3:x", "ENC:V2:x"], "b": 1})")));
  EXPECT_FALSE(is_sealed("enc:v3:abc"));
}

}  // namespace
}  // namespace sorbel
