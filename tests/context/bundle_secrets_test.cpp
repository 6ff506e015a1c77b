// Bundle secrets: the secrets.env reader, secrets.enc written by an independent implementation
// (Python's argon2 and cryptography packages), the order in which the three sources win, and
// the refusals of a damaged or wrongly unlocked file.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/base/base64_text.h"
#include "engine/base/sha256.h"
#include "engine/context/credentials/bundle_key.h"
#include "engine/context/credentials/bundle_secrets.h"
#include "engine/doc/pipeline_doc.h"
#include "tests/context/context_test_support.h"
#include "tests/support/python_bundle_writer.h"
#include "tests/support/scoped_env.h"

namespace sorbel {
namespace {

using testing_support::TempWorkspace;
using testing_util::python_secrets_enc;
using testing_util::ScopedEnv;

// Checks how ${ENV:NAME} placeholders in pipeline nodes are filled from the process environment,
// secrets.enc and secrets.env, and how known values are turned back into placeholders. The fixture
// owns a workspace and the environment settings; a test writes its secret files there first, then
// calls load, which changes the nodes in place and hands back warnings and masks. The plain tests
// call the line reader, the key derivation and the reverse substitution directly. Encrypted input
// comes from the Python writer and not from the code under test, so an error shared by a writer
// and a reader cannot hide.
constexpr const char* kBundlePass = "correct horse battery staple";

TEST(BundleSecretsEnvLines, ReadsTheLinesAsWritten) {
  // Comments, blank lines, a line without a name and a line without an equals sign are dropped
  // without an error. The last line ends in a bare carriage return and no newline.
  SecretsMap got = parse_env_lines(
      "# comment\n"
      "   # indented comment\n"
      "\n"
      "  \t \n"
      "  NAME  =  spaced value  \r\n"
      "=no name\n"
      "no equals sign\n"
      "URL=https://h/?a=b&c=d\n"
      "EMPTY=\n"
      "DUP=first\n"
      "DUP=second\n"
      "QUOTED=\"kept\" 'as is'\n"
      "LAST=no newline\r");
  // Blanks around a name go, but those of a value stay; just the carriage return is taken off. The
  // split is at the first equals sign, so the URL keeps its own two. Quotes are ordinary
  // characters, and the later DUP wins.
  SecretsMap want{{"NAME", "  spaced value  "},
                  {"URL", "https://h/?a=b&c=d"},
                  {"EMPTY", ""},
                  {"DUP", "second"},
                  {"QUOTED", "\"kept\" 'as is'"},
                  {"LAST", "no newline"}};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(parse_env_lines("").empty());
}

// The vault command is unset and the passphrase set for every test here, so the settings of the
// machine cannot change a result. A test that needs another passphrase puts its own ScopedEnv on
// top.
class BundleSecrets : public testing::Test {
 protected:
  // The added newline makes the reader cope with text after the base64. A failed ASSERT leaves
  // this helper and not the calling test, which goes on without the file.
  void write_enc(const std::string& plaintext, const std::string& passphrase, bool legacy = false) {
    std::string text = python_secrets_enc(ws.path(), plaintext, passphrase, legacy);
    ASSERT_FALSE(text.empty()) << "the Python writer failed";
    ws.write("secrets.enc", text + "\n");
  }
  // Both out-parameters may be null. Warnings are then dropped by the callback, and the null masks
  // pointer is passed on as it is.
  std::expected<void, std::string> load(
      std::vector<PipelineNode>& nodes, std::vector<std::string>* warnings = nullptr,
      std::vector<std::pair<std::string, std::string>>* masks = nullptr) {
    BundleSecretsOptions options;
    options.secret_masks = masks;
    options.on_warning = [warnings](const std::string& line) {
      if (warnings) warnings->push_back(line);
    };
    return load_bundle_secrets(nodes, ws.path(), ws.path() / "secrets.env", options);
  }
  TempWorkspace ws;
  ScopedEnv vault_{"SORBEL_VAULT_COMMAND", std::nullopt};
  ScopedEnv pass_{"SORBEL_BUNDLE_PASSPHRASE", std::string(kBundlePass)};
};

TEST_F(BundleSecrets, EnvironmentBeatsEncryptedFileWhichBeatsPlainFile) {
  // Each name marks how far up it is defined: BOTH is in the two files, IN_ENV in the files and
  // the process. The value of ONLY_ENC has an equals sign and a trailing blank, which must survive
  // decryption and splitting.
  ws.write("secrets.env", "ONLY_PLAIN=plain\nBOTH=from-env-file\nIN_ENV=from-env-file\n");
  write_enc("BOTH=from-enc\nIN_ENV=from-enc\nONLY_ENC=enc = value \n", kBundlePass);
  ScopedEnv in_env("IN_ENV", "from-process");
  std::vector<PipelineNode> nodes{testing_support::node(
      "a", R"({"p": "${ENV:ONLY_PLAIN}", "q": ["${ENV:BOTH}", {"r": "x ${ENV: IN_ENV } y"}],
              "s": "${ENV:ONLY_ENC}", "${ENV:BOTH}": 5, "n": null})")};
  nodes[0].data.label = "${ENV:BOTH}";
  std::vector<std::string> warnings;
  std::vector<std::pair<std::string, std::string>> masks;
  ASSERT_TRUE(load(nodes, &warnings, &masks));
  // Values from the files are masked, longest first; the environment's are not theirs to hide.
  EXPECT_EQ(masks, (std::vector<std::pair<std::string, std::string>>{
                       {"enc = value ", "${ENV:ONLY_ENC}"},
                       {"from-enc", "${ENV:BOTH}"},
                       {"plain", "${ENV:ONLY_PLAIN}"}}));
  // Strings are expanded at any depth and inside longer text, and blanks around the name are
  // ignored. Object keys, numbers and null stay as they were.
  EXPECT_EQ(nodes[0].data.properties->get(),
            Json::parse(R"({"p": "plain", "q": ["from-enc", {"r": "x from-process y"}],
                            "s": "enc = value ", "${ENV:BOTH}": 5, "n": null})"));
  // Expansion is confined to the properties: a label with a placeholder is left alone.
  EXPECT_EQ(nodes[0].data.label, "${ENV:BOTH}");
  EXPECT_TRUE(warnings.empty());
}

TEST_F(BundleSecrets, UnresolvedNamesStayAndAreReportedOncePerCall) {
  ScopedEnv unset("SORBEL_TEST_NOT_SET", std::nullopt);
  // Both nodes ask for the same name, one with blanks around it. The text stays exactly as written
  // in each, but the trimmed name gives a single warning. The empty name stays too and is not
  // reported.
  std::vector<PipelineNode> nodes{
      testing_support::node("a", R"({"p": "${ENV:SORBEL_TEST_NOT_SET}", "e": "${ENV:}"})"),
      testing_support::node("b", R"({"p": "${ENV: SORBEL_TEST_NOT_SET }"})")};
  std::vector<std::string> warnings;
  ASSERT_TRUE(load(nodes, &warnings));
  EXPECT_EQ(nodes[0].data.properties->get()["p"], "${ENV:SORBEL_TEST_NOT_SET}");
  EXPECT_EQ(nodes[0].data.properties->get()["e"], "${ENV:}");
  EXPECT_EQ(nodes[1].data.properties->get()["p"], "${ENV: SORBEL_TEST_NOT_SET }");
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "sorbel-runner: ${ENV:SORBEL_TEST_NOT_SET} is unresolved (set it in "
                          "the environment or secrets.env)"});
  // The record of what was reported lasts for one call, so a second load over the same nodes warns
  // again.
  warnings.clear();
  ASSERT_TRUE(load(nodes, &warnings));
  EXPECT_EQ(warnings.size(), 1u);
}

TEST_F(BundleSecrets, ValuesAreInsertedOnceAndNotScannedAgain) {
  // A second pass over the result would turn OUTER into "secret". A value that happens to look
  // like a placeholder must arrive as it is.
  ws.write("secrets.env", "OUTER=${ENV:INNER}\nINNER=secret\n");
  ScopedEnv pass("SORBEL_BUNDLE_PASSPHRASE", std::nullopt);  // no secrets.enc: none needed
  std::vector<PipelineNode> nodes{testing_support::node("a", R"({"p": "${ENV:OUTER}"})")};
  ASSERT_TRUE(load(nodes));
  EXPECT_EQ(nodes[0].data.properties->get()["p"], "${ENV:INNER}");
}

TEST_F(BundleSecrets, TheOlderFileLayoutIsStillRead) {
  // load is not told which layout it gets, so the reader has to recognise the older one from the
  // file itself.
  write_enc("LEGACY=old-form\n", kBundlePass, /*legacy=*/true);
  std::vector<PipelineNode> nodes{testing_support::node("a", R"({"p": "${ENV:LEGACY}"})")};
  ASSERT_TRUE(load(nodes));
  EXPECT_EQ(nodes[0].data.properties->get()["p"], "old-form");
}

TEST(BundleSecretsKey, MatchesTheReferenceArgon2id) {
  // Made with the Python writer's parameters: "password" and a salt of 16 bytes 0x01.
  auto key = derive_bundle_key("password", std::string(16, '\x01'));
  ASSERT_TRUE(key);
  // The 64 hex digits are a key of 32 bytes. Comparing the key by itself shows a changed parameter
  // here; in the file tests it would look like a wrong passphrase.
  EXPECT_EQ(hex_encode(std::string_view(reinterpret_cast<const char*>(key->data()), key->size())),
            "14695787c8ad1a210f90997854ba075c517b97924ed513e244aa058c48a03ea3");
  // Argon2 refuses salts shorter than 8 bytes: the library's message comes through.
  auto short_salt = derive_bundle_key("password", "abc");
  ASSERT_FALSE(short_salt);
  EXPECT_EQ(short_salt.error(), "derive bundle key: Salt is too short");
}

TEST_F(BundleSecrets, DamagedOrLockedFilesAreRefusedWithoutExpandingAnything) {
  const std::string secret_value = "s3cr3t-value-never-shown";
  std::string good = python_secrets_enc(ws.path(), "TOKEN=" + secret_value + "\n", kBundlePass);
  ASSERT_FALSE(good.empty());
  auto decoded = decode_base64(good);
  ASSERT_TRUE(decoded);
  std::string flipped = *decoded;
  // One flipped bit in the last byte must be enough for the whole file to be refused.
  flipped.back() = static_cast<char>(flipped.back() ^ 1);
  std::string not_utf8 = python_secrets_enc(ws.path(), "X=\xff\xfe\n", kBundlePass);
  ASSERT_FALSE(not_utf8.empty());

  struct Case {
    const char* what;
    std::string file;
    std::optional<std::string> passphrase;
    std::string error;
  };
  // An empty passphrase counts as unset. A wrong passphrase and altered bytes share one message,
  // as decryption cannot tell them apart. The text that is not base64 is reported by its length,
  // 7. In the last case X and the equals sign are bytes 0 and 1, so the first bad byte is 2.
  const std::vector<Case> cases{
      {"no passphrase", good, std::nullopt,
       "secrets.enc present but SORBEL_BUNDLE_PASSPHRASE is not set"},
      {"empty passphrase", good, std::string(),
       "secrets.enc present but SORBEL_BUNDLE_PASSPHRASE is not set"},
      {"wrong passphrase", good, std::string("not it"),
       "wrong SORBEL_BUNDLE_PASSPHRASE or corrupt secrets.enc"},
      {"changed ciphertext", encode_base64(flipped), std::string(kBundlePass),
       "wrong SORBEL_BUNDLE_PASSPHRASE or corrupt secrets.enc"},
      {"47 bytes with the magic", encode_base64(decoded->substr(0, 47)), std::string(kBundlePass),
       "secrets.enc is corrupt (too short)"},
      {"27 bytes of the older form", encode_base64(std::string(27, 'x')), std::string(kBundlePass),
       "secrets.enc is corrupt (too short)"},
      {"not base64", "SRB2!!!", std::string(kBundlePass),
       "decode secrets.enc: invalid length 7"},
      {"plaintext not UTF-8", not_utf8, std::string(kBundlePass),
       "secrets.enc not UTF-8: invalid sequence at byte 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ws.write("secrets.enc", c.file);
    ScopedEnv pass("SORBEL_BUNDLE_PASSPHRASE", c.passphrase);
    std::vector<PipelineNode> nodes{testing_support::node("a", R"({"p": "${ENV:TOKEN}"})")};
    auto loaded = load(nodes);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), c.error);
    // An error may end up in a log, so it must hold neither the passphrase nor the decrypted
    // value. The node must still carry its placeholder, which shows that the failure came before
    // any expansion.
    EXPECT_EQ(loaded.error().find(kBundlePass), std::string::npos);
    EXPECT_EQ(loaded.error().find(secret_value), std::string::npos);
    EXPECT_EQ(nodes[0].data.properties->get()["p"], "${ENV:TOKEN}");
  }

  // A folder in the file's place is unreadable, and said so with the path.
  std::filesystem::remove(ws.path() / "secrets.enc");
  std::filesystem::create_directory(ws.path() / "secrets.enc");
  // There is no node to expand, and the load still fails: secrets.enc is read whether or not a
  // placeholder needs it.
  std::vector<PipelineNode> nodes;
  auto loaded = load(nodes);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "read " + (ws.path() / "secrets.enc").string() + ": not a regular file");
}

TEST(BundleSecretsSubstitute, LongerLiteralFirstKeepsItWhole) {
  Json value = Json::parse(R"({"a": "user=admin pass=admin123", "b": ["admin123"], "admin": 1})");
  // Copied before the first call, because the substitution works in place.
  Json reversed = value;
  // Pairs are applied in the order given and not sorted. The caller must therefore pass the
  // longest value first, the order in which load hands out its masks. The object key "admin" is
  // not touched.
  substitute_placeholders_in_value(value, {{"admin123", "PASS"}, {"admin", "USER"}});
  EXPECT_EQ(value, Json::parse(R"({"a": "user=${ENV:USER} pass=${ENV:PASS}",
                                   "b": ["${ENV:PASS}"], "admin": 1})"));
  // With the short value first, the start of admin123 is replaced and the rest, 123, is left in
  // the text.
  substitute_placeholders_in_value(reversed, {{"admin", "USER"}, {"admin123", "PASS"}});
  EXPECT_EQ(reversed["a"], "user=${ENV:USER} pass=${ENV:USER}123");
}

}  // namespace
}  // namespace sorbel
