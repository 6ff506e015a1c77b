#pragma once
// An independent writer of secrets.enc for the tests: Debian's python3-argon2 and
// python3-cryptography, run as /usr/bin/python3 (another Python may come first on PATH). The
// passphrase reaches the child through its environment, never its argument list.

#include <filesystem>
#include <string>

#include "tests/e2e/e2e_support.h"

namespace sorbel::testing_util {

inline constexpr const char* kPythonBundleWriter = R"PY(
import base64, hashlib, os, sys
from argon2.low_level import Type, hash_secret_raw
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
passphrase = os.environb[b"TEST_BUNDLE_PASSPHRASE"]
with open(sys.argv[1], "rb") as f:
    plain = f.read()
nonce = os.urandom(12)
if sys.argv[2] == "legacy":
    key = hashlib.sha256(passphrase).digest()
    blob = nonce + AESGCM(key).encrypt(nonce, plain, None)
else:
    salt = os.urandom(16)
    key = hash_secret_raw(passphrase, salt, time_cost=2, memory_cost=19456, parallelism=1,
                          hash_len=32, type=Type.ID, version=19)
    blob = b"SRB2" + salt + nonce + AESGCM(key).encrypt(nonce, plain, None)
sys.stdout.write(base64.b64encode(blob).decode())
)PY";

// The base64 text of a secrets.enc holding `plaintext` under `passphrase`, in the current
// layout or (legacy) the older one; empty when the writer failed (the test then fails on it).
inline std::string python_secrets_enc(const std::filesystem::path& scratch,
                                      const std::string& plaintext, const std::string& passphrase,
                                      bool legacy = false) {
  std::filesystem::path plain = scratch / "plaintext.tmp";
  e2e::write_text(plain, plaintext);
  auto r = e2e::run_program("/usr/bin/python3",
                            {"-c", kPythonBundleWriter, plain.string(), legacy ? "legacy" : "srb2"},
                            scratch, {{"TEST_BUNDLE_PASSPHRASE", passphrase}});
  std::filesystem::remove(plain);
  if (r.code != 0) return {};
  return r.out;
}

}  // namespace sorbel::testing_util
