#pragma once
// An RSA public key made from a JSON Web Key's modulus and exponent, and the RS256 check
// (RSASSA-PKCS1-v1_5 with SHA-256) of a JSON Web Token's signature with it. OpenSSL stays in the
// source file.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace sorbel {

class Rs256PublicKey {
 public:
  // `n` and `e` as a JWK carries them: big-endian bytes in unpadded URL-safe base64. Fails with
  // the decoder's description ("n: invalid symbol at offset 3") or OpenSSL's when the numbers
  // make no RSA key.
  static std::expected<Rs256PublicKey, std::string> from_jwk(std::string_view n,
                                                             std::string_view e);

  Rs256PublicKey(Rs256PublicKey&&) noexcept;
  Rs256PublicKey& operator=(Rs256PublicKey&&) noexcept;
  ~Rs256PublicKey();

  // True when `signature` (raw bytes) is this key's RS256 signature of `signed_text`.
  bool verifies(std::string_view signed_text, std::string_view signature) const;

 private:
  struct Impl;
  explicit Rs256PublicKey(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace sorbel
