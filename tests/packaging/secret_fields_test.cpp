// Which property values a build takes for secrets, how it names them, and the guard that stops
// a build when a secret would still be written in clear.

#include "engine/packaging/secret_fields.h"

#include <gtest/gtest.h>

#include <cctype>
#include <nlohmann/json.hpp>

namespace sorbel {
namespace {

struct SecretNameCase {
  std::string_view key;
  bool secret;
};

class BuildSecretName : public testing::TestWithParam<SecretNameCase> {};

TEST_P(BuildSecretName, Decides) { EXPECT_EQ(is_build_secret_name(GetParam().key), GetParam().secret); }

INSTANTIATE_TEST_SUITE_P(
    Keys, BuildSecretName,
    testing::Values(SecretNameCase{"password", true}, SecretNameCase{"dbPassword", true}, SecretNameCase{"PASSWD", true},
                    SecretNameCase{"x_api_key", true}, SecretNameCase{"clientSecret", true},
                    SecretNameCase{"privateKey", true}, SecretNameCase{"connectionString", true},
                    SecretNameCase{"credentials", true}, SecretNameCase{"sas", true}, SecretNameCase{"SAS_URL", true},
                    SecretNameCase{"my-sas", true}, SecretNameCase{"pat", true}, SecretNameCase{"Pat", true},
                    SecretNameCase{"pat_token", true},
                    // Look-alikes: the property test refuses them, or "sas"/"pat" are not whole words.
                    SecretNameCase{"tokenUrl", false}, SecretNameCase{"maxTokens", false},
                    SecretNameCase{"saslUsername", false}, SecretNameCase{"path", false},
                    SecretNameCase{"kansas", false}, SecretNameCase{"github_pat", false}),
    [](const auto& info) {
      std::string name(info.param.key);
      for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return name + (info.param.secret ? "_secret" : "_plain");
    });

TEST(EnvVarName, FollowsWordBoundariesAndPunctuation) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"apiKey", "API_KEY"},   {"client_secret", "CLIENT_SECRET"}, {"x-api-key", "X_API_KEY"},
      {"AWSSecretKey", "AWSSECRET_KEY"}, {"key2Name", "KEY2_NAME"}, {"sasToken", "SAS_TOKEN"},
      {"__token__", "_TOKEN"}, {"-a", "_A"}, {"-.-", ""}, {"pg-2", "PG_2"}, {"", ""}};
  for (const auto& [key, name] : cases) EXPECT_EQ(env_var_name(key), name) << key;
}

TEST(ContainsWholeWord, NeedsABoundaryOnBothSides) {
  EXPECT_TRUE(contains_alnum_whole_word("sas", "sas"));
  EXPECT_TRUE(contains_alnum_whole_word("sas_url", "sas"));
  EXPECT_TRUE(contains_alnum_whole_word("my.sas", "sas"));
  EXPECT_TRUE(contains_alnum_whole_word("x\xc3\xa9sas\xc3\xa9", "sas"));  // non-ASCII bytes separate words
  EXPECT_FALSE(contains_alnum_whole_word("kansas", "sas"));
  EXPECT_FALSE(contains_alnum_whole_word("sasl", "sas"));
  EXPECT_FALSE(contains_alnum_whole_word("sas2", "sas"));
  // A first occurrence that is not whole does not hide a later whole one.
  EXPECT_TRUE(contains_alnum_whole_word("kansas sas", "sas"));
  EXPECT_FALSE(contains_alnum_whole_word("sasas", "sas"));
}

std::vector<SecretFinding> findings_of(const Json& value, const std::vector<std::string>& known) {
  std::vector<SecretFinding> out;
  collect_secret_findings(value, nullptr, "node-1", known, out);
  return out;
}

TEST(CollectSecretFindings, SecretKeysTakeNonEmptyStringsOnly) {
  EXPECT_TRUE(findings_of(Json::parse(R"({"password": ""})"), {}).empty());
  EXPECT_TRUE(findings_of(Json::parse(R"({"password": 1234})"), {}).empty());
  EXPECT_EQ(findings_of(Json::parse(R"({"auth": {"apiKey": "k-123"}})"), {}),
            (std::vector<SecretFinding>{{"k-123", "API_KEY", "node-1"}}));
}

TEST(CollectSecretFindings, KnownValuesAreNamedAfterTheirEnclosingKey) {
  const std::vector<std::string> known = {"hunter22", "abc"};
  EXPECT_EQ(findings_of(Json::parse(R"({"url": "hunter22"})"), known),
            (std::vector<SecretFinding>{{"hunter22", "URL", "node-1"}}));
  EXPECT_EQ(findings_of(Json::parse(R"({"headers": ["x", "hunter22"]})"), known),
            (std::vector<SecretFinding>{{"hunter22", "HEADERS", "node-1"}}));
  EXPECT_EQ(findings_of(Json("hunter22"), known), (std::vector<SecretFinding>{{"hunter22", "SECRET", "node-1"}}));
  // A key whose env form is empty names nothing: "SECRET".
  EXPECT_EQ(findings_of(Json::parse(R"({"--": "hunter22"})"), known),
            (std::vector<SecretFinding>{{"hunter22", "SECRET", "node-1"}}));
  // Known values of 3 bytes or fewer never match, nor do values inside a longer text.
  EXPECT_TRUE(findings_of(Json::parse(R"({"note": "abc", "url": "x-hunter22"})"), known).empty());
}

TEST(CollectSecretFindings, SecretKeyHoldingAKnownValueIsFoundTwice) {
  EXPECT_EQ(findings_of(Json::parse(R"({"password": "hunter22"})"), {"hunter22"}),
            (std::vector<SecretFinding>{{"hunter22", "PASSWORD", "node-1"}, {"hunter22", "PASSWORD", "node-1"}}));
}

TEST(LeakGuard, FindsExactBytesOfPairsAndKnownValues) {
  const std::vector<SecretPair> pairs = {{"EMPTY", ""}, {"PASSWORD", "s3cret"}};
  EXPECT_TRUE(leak_guard("plain text", "pipeline/p.json", pairs, {}).has_value());
  EXPECT_TRUE(leak_guard("S3CRET in another case", "pipeline/p.json", pairs, {}).has_value());
  auto inside_word = leak_guard("xxs3cretxx", "pipeline/p.json", pairs, {});
  ASSERT_FALSE(inside_word.has_value());
  EXPECT_EQ(inside_word.error(), "leak guard: a secret value appears in plaintext in pipeline/p.json (build aborted)");
  auto known = leak_guard("token=ctx-value", "contexts/c1.json", {}, {"ctx-value"});
  ASSERT_FALSE(known.has_value());
  EXPECT_EQ(known.error().find("ctx-value"), std::string::npos);
  EXPECT_NE(known.error().find("contexts/c1.json"), std::string::npos);
  // An empty pair value occurs everywhere and must never stop a build.
  EXPECT_TRUE(leak_guard("anything", "manifest.json", {{"X", ""}}, {""}).has_value());
}

}  // namespace
}  // namespace sorbel
