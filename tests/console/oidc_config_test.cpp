/*
 * Checks how the OIDC sign-in settings are read, first from a text and then from a file in a
 * workspace. The table gives parse_oidc_config one text per case and compares the whole error, so
 * the wording is part of what callers may rely on. A separate test covers defaults and values that
 * must be kept as written. The file tests put .sorbel/oidc.json into a temporary workspace and
 * call load_oidc_config, which has three outcomes: an error, a success without a config, and a
 * success with one.
 */
#include "console/identity/oidc_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace sorbel {
namespace {

namespace fs = std::filesystem;

struct OidcConfigCase {
  const char* name;
  const char* text;
  // Empty when the text is valid.
  const char* error;
};

// GoogleTest finds this through the namespace of OidcConfigCase, so it has to stay beside the
// struct. It makes a failing case print its name and not the bytes of its pointers.
void PrintTo(const OidcConfigCase& c, std::ostream* os) { *os << c.name; }

class OidcConfigText : public testing::TestWithParam<OidcConfigCase> {};

TEST_P(OidcConfigText, RefusesNamingTheMember) {
  auto config = parse_oidc_config(GetParam().text);
  if (std::string(GetParam().error).empty()) {
    // The streamed error() is evaluated only when the expectation fails, so it is not called on a
    // result that holds a config.
    EXPECT_TRUE(config.has_value()) << config.error();
  } else {
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error(), GetParam().error);
  }
}

// Texts made of blanks count as missing, though the member is there. The scheme and the role names
// are compared with their case, so "HTTPS" and "Admin" are refused. A fault inside a role mapping
// is reported under the outer member, as in "roleMappings: missing field `role`". An array at the
// top level is judged by its length and not turned away for its type.
INSTANTIATE_TEST_SUITE_P(
    Cases, OidcConfigText,
    testing::Values(
        OidcConfigCase{"minimal",
                       R"({"issuer":"https://idp.example","clientId":"c","redirectUri":"r"})", ""},
        OidcConfigCase{"missing_client_id", R"({"issuer":"https://idp.example","redirectUri":"r"})",
                       "missing field `clientId`"},
        OidcConfigCase{"missing_redirect_uri", R"({"issuer":"https://idp.example","clientId":"c"})",
                       "missing field `redirectUri`"},
        OidcConfigCase{"duplicate_member",
                       R"({"issuer":"https://a","clientId":"c","clientId":"d","redirectUri":"r"})",
                       "duplicate field `clientId`"},
        OidcConfigCase{"wrong_type",
                       R"({"issuer":"https://a","clientId":5,"redirectUri":"r"})",
                       "clientId: invalid type: integer `5`, expected a string"},
        OidcConfigCase{"scopes_not_texts",
                       R"({"issuer":"https://a","clientId":"c","redirectUri":"r","scopes":[1]})",
                       "scopes: invalid type: integer `1`, expected a string"},
        OidcConfigCase{"role_in_other_case",
                       R"({"issuer":"https://a","clientId":"c","redirectUri":"r","defaultRole":"Admin"})",
                       "defaultRole: unknown variant `Admin`, expected one of `viewer`, `operator`, `admin`"},
        OidcConfigCase{"mapping_role_unknown",
                       R"({"issuer":"https://a","clientId":"c","redirectUri":"r",
                           "roleMappings":[{"claim":"groups","contains":"ops","role":"root"}]})",
                       "roleMappings: unknown variant `root`, expected one of `viewer`, `operator`, `admin`"},
        OidcConfigCase{"mapping_without_role",
                       R"({"issuer":"https://a","clientId":"c","redirectUri":"r",
                           "roleMappings":[{"claim":"groups","contains":"ops"}]})",
                       "roleMappings: missing field `role`"},
        OidcConfigCase{"blank_issuer", R"({"issuer":"   ","clientId":"c","redirectUri":"r"})",
                       "issuer and clientId are required"},
        OidcConfigCase{"blank_client_id", R"({"issuer":"https://a","clientId":" \t","redirectUri":"r"})",
                       "issuer and clientId are required"},
        OidcConfigCase{"plain_http_issuer", R"({"issuer":"http://idp.example","clientId":"c","redirectUri":"r"})",
                       "issuer must be https"},
        OidcConfigCase{"upper_case_scheme", R"({"issuer":"HTTPS://idp.example","clientId":"c","redirectUri":"r"})",
                       "issuer must be https"},
        OidcConfigCase{"array_too_short", R"(["https://a"])",
                       "invalid length 1, expected struct OidcConfig with 9 elements"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OidcConfigText, FillsDefaultsAndKeepsValuesAsWritten) {
  // A null defaultRole means the same as none, and an unknown member is ignored, so a file with
  // extra settings still loads.
  auto plain = parse_oidc_config(
      R"({"issuer":"https://idp.example/","clientId":"c","redirectUri":"https://console/cb",
          "defaultRole":null,"unknownMember":{"x":1}})");
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_EQ(plain->scopes, default_oidc_scopes());
  EXPECT_EQ(plain->client_secret, "");
  EXPECT_FALSE(plain->default_role.has_value());
  // The configured issuer may end in a slash; oidc_issuer_base gives the form without it.
  EXPECT_EQ(oidc_issuer_base(plain->issuer), "https://idp.example");

  auto full = parse_oidc_config(
      R"({"issuer":"https://idp.example","clientId":"c","redirectUri":"r","clientSecret":"s ",
          "scopes":[],"defaultRole":"operator","acrValues":["gold"],"amrRequired":["mfa","otp"],
          "roleMappings":[{"claim":"groups","contains":"ops","role":"admin"}]})");
  ASSERT_TRUE(full.has_value()) << full.error();
  // An empty list that is written out stays empty. The default scopes apply only when the member
  // is absent, as in the first text.
  EXPECT_TRUE(full->scopes.empty());
  // The trailing space is part of the secret; trimming it would change the credential.
  EXPECT_EQ(full->client_secret, "s ");
  EXPECT_EQ(full->default_role, ConsoleRole::Operator);
  EXPECT_EQ(full->acr_values, std::vector<std::string>({"gold"}));
  EXPECT_EQ(full->amr_required, std::vector<std::string>({"mfa", "otp"}));
  ASSERT_EQ(full->role_mappings.size(), 1u);
  EXPECT_EQ(full->role_mappings[0], (RoleMapping{"groups", "ops", ConsoleRole::Admin}));
}

class OidcConfigFile : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters inside the buffer it is given, so the pattern is a
    // changeable string and ws_ is taken from it only after the call.
    std::string pattern = (fs::temp_directory_path() / "sorbel-oidc-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    ws_ = pattern;
    fs::create_directories(ws_ / ".sorbel");
  }
  void TearDown() override { fs::remove_all(ws_); }
  fs::path file() const { return ws_ / ".sorbel" / "oidc.json"; }
  // The stream is a temporary, so the file is flushed and closed when the statement ends and a
  // following load sees the full text. Binary mode keeps the bytes as given.
  void write(const std::string& text) { std::ofstream(file(), std::ios::binary) << text; }
  fs::path ws_;
};

TEST_F(OidcConfigFile, UnreadableFileMeansNoSignIn) {
  // Missing, a folder in its place, and bytes that are not UTF-8: silently no OIDC sign-in.
  auto missing = load_oidc_config(ws_);
  // The outer check means that loading met no error, the inner one whether there is a config. Both
  // are needed to tell "not set up" from "set up wrongly".
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  fs::create_directory(file());
  auto folder = load_oidc_config(ws_);
  ASSERT_TRUE(folder.has_value());
  EXPECT_FALSE(folder->has_value());
  // The folder has to go before write() can create a file under the same name.
  fs::remove(file());

  // The bytes ff and fe never occur in UTF-8. The text is otherwise complete and uses https, so
  // the encoding alone decides the outcome.
  write("{\"issuer\":\"https://\xff\xfe\",\"clientId\":\"c\",\"redirectUri\":\"r\"}");
  auto binary = load_oidc_config(ws_);
  ASSERT_TRUE(binary.has_value());
  EXPECT_FALSE(binary->has_value());
}

TEST_F(OidcConfigFile, InvalidFileNamesItsPath) {
  // A file that can be read but breaks a rule is an error, not a silent absence of sign-in, so a
  // mistake in it becomes visible.
  write(R"({"issuer":"http://idp.example","clientId":"c","redirectUri":"r"})");
  auto http = load_oidc_config(ws_);
  ASSERT_FALSE(http.has_value());
  EXPECT_EQ(http.error(), file().string() + ": issuer must be https");

  // The object is valid by itself, but the whole file has to be one JSON value. Only the path
  // prefix is compared, which leaves the parser's wording open.
  write(R"({"issuer":"https://idp.example","clientId":"c","redirectUri":"r"} trailing)");
  auto trailing = load_oidc_config(ws_);
  ASSERT_FALSE(trailing.has_value());
  EXPECT_TRUE(trailing.error().starts_with(file().string() + ": ")) << trailing.error();

  write(R"({"issuer":"https://idp.example","clientId":"c","redirectUri":"r"})");
  auto good = load_oidc_config(ws_);
  ASSERT_TRUE(good.has_value()) << good.error();
  ASSERT_TRUE(good->has_value());
  EXPECT_EQ((*good)->client_id, "c");
}

}  // namespace
}  // namespace sorbel
