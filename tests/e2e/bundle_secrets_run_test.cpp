// A headless run whose source path comes from the workspace's encrypted secrets file, made by
// an independent writer: the right passphrase runs it, a wrong one stops it before any stage.

#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"
#include "tests/support/python_bundle_writer.h"

namespace sorbel::e2e {
namespace {

constexpr const char* kRunPassphrase = "pass-4b1d-never-printed";

class BundleSecretsRun : public testing::Test {
 protected:
  void SetUp() override {
    write_text(dir.path() / "data" / "in.csv", "id\n1\n2\n");
    write_text(dir.path() / "p.json", R"({"nodes":[
      {"id":"src","position":{"x":0,"y":0},"data":{"label":"In","componentId":"src.csv",
       "properties":{"path":"${ENV:SORBEL_TEST_IN}"}}},
      {"id":"out","position":{"x":1,"y":0},"data":{"label":"Out","componentId":"snk.csv",
       "properties":{"path":"${ENV:SORBEL_TEST_OUT}"}}}],
     "edges":[{"id":"e1","source":"src","target":"out"}]})");
    // secrets.env names the output; secrets.enc overrides nothing of it and adds the input.
    write_text(dir.path() / "secrets.env", "SORBEL_TEST_OUT=out.csv\n");
    std::string enc = testing_util::python_secrets_enc(dir.path(), "SORBEL_TEST_IN=data/in.csv\n",
                                                      kRunPassphrase);
    ASSERT_FALSE(enc.empty());
    write_text(dir.path() / "secrets.enc", enc);
  }
  ProcResult run(std::optional<std::string> passphrase) {
    return run_runner({"--pipeline", "p.json", "--workspace", "."}, dir.path(),
                      {{"SORBEL_BUNDLE_PASSPHRASE", passphrase},
                       {"SORBEL_TEST_IN", std::nullopt},
                       {"SORBEL_TEST_OUT", std::nullopt},
                       {"SORBEL_VAULT_COMMAND", std::nullopt}});
  }
  TempDir dir;
};

TEST_F(BundleSecretsRun, RightPassphraseRunsWrongOneStopsBeforeTheFirstStage) {
  auto wrong = run("something else");
  EXPECT_EQ(wrong.code, 2) << wrong.out << wrong.err;
  EXPECT_EQ(wrong.err, "sorbel-runner: wrong SORBEL_BUNDLE_PASSPHRASE or corrupt secrets.enc\n");
  EXPECT_FALSE(fs::exists(dir.path() / "out.csv"));

  auto missing = run(std::nullopt);
  EXPECT_EQ(missing.code, 2);
  EXPECT_EQ(missing.err,
            "sorbel-runner: secrets.enc present but SORBEL_BUNDLE_PASSPHRASE is not set\n");

  auto ok = run(kRunPassphrase);
  ASSERT_EQ(ok.code, 0) << ok.out << ok.err;
  EXPECT_EQ(read_text(dir.path() / "out.csv"), "id\n1\n2\n");
  for (const auto& text : {ok.out, ok.err, wrong.err})
    EXPECT_EQ(text.find(kRunPassphrase), std::string::npos) << text;
}

TEST_F(BundleSecretsRun, ValuesFromTheSecretsFilesAreMaskedInWhatTheRunShows) {
  // The input named by the encrypted file does not exist: DuckDB's error quotes it, and the
  // run shows the placeholder in its place on the terminal and in the run log.
  const std::string hidden = "data/token-7d1e-secret.csv";
  std::string enc = testing_util::python_secrets_enc(dir.path(), "SORBEL_TEST_IN=" + hidden + "\n",
                                                    kRunPassphrase);
  ASSERT_FALSE(enc.empty());
  write_text(dir.path() / "secrets.enc", enc);
  auto r = run(kRunPassphrase);
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("${ENV:SORBEL_TEST_IN}"), std::string::npos) << r.out;
  std::string log = read_text(dir.path() / "logs" / "p" / "runtime.log");
  EXPECT_NE(log.find("${ENV:SORBEL_TEST_IN}"), std::string::npos) << log;
  for (const auto& text : {r.out, r.err, log})
    EXPECT_EQ(text.find("token-7d1e-secret"), std::string::npos) << text;
}

}  // namespace
}  // namespace sorbel::e2e
