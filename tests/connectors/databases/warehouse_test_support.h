#pragma once
// What the Snowflake and Databricks tests share. No Snowflake or Databricks service exists here:
// the stages talk to tests/support/scripted_http_peer.h, a loopback HTTP/1.1 peer that records
// every request exactly and answers from the test's script. RSA test keys are made by the
// openssl program at the start of each test program, and the same program checks fingerprints
// and signatures, independently of the code under test.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <string_view>

#include "tests/e2e/e2e_support.h"
#include "tests/support/scripted_http_peer.h"

namespace sorbel::warehouse_testing {

using testing_peers::ScriptedHttpPeer;
using testing_peers::ScriptedReply;
using testing_peers::ScriptedRequest;

// Runs `script` with /bin/sh in `dir`; its standard output, or a test failure.
inline std::string shell(const std::string& script, const std::filesystem::path& dir) {
  auto r = e2e::run_program("/bin/sh", {"-c", script}, dir);
  EXPECT_EQ(r.code, 0) << script << "\n" << r.err;
  return r.out;
}

// Keys in a folder of their own for the whole test program (removed at its end): an unencrypted
// PKCS#8 RSA key with its public key, the same key in PKCS#1 form and encrypted, and an
// elliptic-curve key.
struct TestKeys {
  std::filesystem::path dir;
  std::string pkcs8;
  std::string pkcs1;
  std::string encrypted;
  std::string ec;
  // Standard base64 of the SHA-256 of the public key's DER, as openssl computes it.
  std::string fingerprint;

  TestKeys() {
    dir = std::filesystem::temp_directory_path() / ("sorbel-warehouse-keys-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out key.pem 2>/dev/null && "
          "openssl pkey -in key.pem -pubout -out pub.pem && "
          "openssl pkey -in key.pem -traditional -out pkcs1.pem && "
          "openssl pkcs8 -topk8 -in key.pem -v2 aes-256-cbc -passout pass:secret -out encrypted.pem && "
          "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem",
          dir);
    pkcs8 = e2e::read_text(dir / "key.pem");
    pkcs1 = e2e::read_text(dir / "pkcs1.pem");
    encrypted = e2e::read_text(dir / "encrypted.pem");
    ec = e2e::read_text(dir / "ec.pem");
    fingerprint = shell("openssl pkey -in key.pem -pubout -outform DER | openssl dgst -sha256 -binary | "
                        "openssl base64 -A",
                        dir);
  }
  ~TestKeys() {
    std::error_code ec_ignored;
    std::filesystem::remove_all(dir, ec_ignored);
  }
  TestKeys(const TestKeys&) = delete;
  TestKeys& operator=(const TestKeys&) = delete;

  // Whether openssl verifies `signature` (raw bytes) as the RS256 signature of `signed_text`
  // with the public key.
  bool verifies(const std::string& signed_text, const std::string& signature) const {
    e2e::write_text(dir / "signed.txt", signed_text);
    e2e::write_text(dir / "signature.bin", signature);
    auto r = e2e::run_program("/bin/sh", {"-c", "openssl dgst -sha256 -verify pub.pem -signature signature.bin signed.txt"},
                              dir);
    return r.code == 0 && r.out.find("Verified OK") != std::string::npos;
  }
};

inline const TestKeys& test_keys() {
  static const TestKeys keys;
  return keys;
}

// The JSON body of a request.
inline nlohmann::ordered_json body_json(const ScriptedRequest& r) { return nlohmann::ordered_json::parse(r.body); }

// The "statement" a statement request posted.
inline std::string statement_of(const ScriptedRequest& r) { return body_json(r)["statement"].get<std::string>(); }

// The header names of a request in order, without those the HTTP agent adds itself.
inline std::vector<std::string> own_header_names(const ScriptedRequest& r) {
  std::vector<std::string> names;
  for (const auto& [name, value] : r.headers)
    if (name == "Authorization" || name == "Accept" || name == "Content-Type" ||
        name == "X-Snowflake-Authorization-Token-Type")
      names.push_back(name);
  return names;
}

}  // namespace sorbel::warehouse_testing
