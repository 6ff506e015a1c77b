/*
 * Turns a JWK's two numbers into an OpenSSL public key and checks RS256 signatures with it.
 * from_jwk is the sole way to a new key: it decodes both texts, bounds the modulus, builds the key
 * and has OpenSSL check it, so verifies works on numbers that passed. The small deleters let every
 * early return release what OpenSSL allocated.
 */
#include "console/identity/rs256_key.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <fmt/format.h>

#include "engine/base/base64_text.h"

namespace sorbel {

namespace {

struct Rs256BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct Rs256ParamBuildFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct Rs256ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct Rs256CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct Rs256MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// OpenSSL's own reason for the last failure of this thread, the queue emptied.
std::string rs256_openssl_reason(std::string_view fallback) {
  // Takes the earliest queued code and drops the rest, so a later failure can't report this one's
  // leftovers. With an empty queue the fallback is the whole message.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// RSA moduli of real keys are 2048 to 8192 bits; a larger one only costs time to check.
constexpr std::size_t kRs256MaxModulusBytes = 16384 / 8;

}  // namespace

// Complete only in this file, which is why the move operations and destructor are defaulted below
// and not in the header. A moved-from key holds a null impl_, so verifies must not be called on
// it.
struct Rs256PublicKey::Impl {
  struct Free {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  std::unique_ptr<EVP_PKEY, Free> key;
};

Rs256PublicKey::Rs256PublicKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Rs256PublicKey::Rs256PublicKey(Rs256PublicKey&&) noexcept = default;
Rs256PublicKey& Rs256PublicKey::operator=(Rs256PublicKey&&) noexcept = default;
Rs256PublicKey::~Rs256PublicKey() = default;

std::expected<Rs256PublicKey, std::string> Rs256PublicKey::from_jwk(std::string_view n,
                                                                   std::string_view e) {
  auto n_bytes = decode_base64url(n);
  if (!n_bytes) return std::unexpected(fmt::format("n: {}", n_bytes.error()));
  auto e_bytes = decode_base64url(e);
  if (!e_bytes) return std::unexpected(fmt::format("e: {}", e_bytes.error()));
  if (n_bytes->empty() || e_bytes->empty())
    return std::unexpected(std::string("the key has no modulus or no exponent"));
  // Counts decoded bytes, leading zeros included: 2048 bytes pass, 2049 are refused before any
  // bignum work.
  if (n_bytes->size() > kRs256MaxModulusBytes)
    return std::unexpected(
        fmt::format("the modulus is longer than {} bits", kRs256MaxModulusBytes * 8));

  auto to_bn = [](const std::string& bytes) {
    return std::unique_ptr<BIGNUM, Rs256BnFree>(
        BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                  static_cast<int>(bytes.size()), nullptr));
  };
  auto bn_n = to_bn(*n_bytes);
  auto bn_e = to_bn(*e_bytes);
  // The builder keeps pointers to the pushed numbers until OSSL_PARAM_BLD_to_param runs, so bn_n
  // and bn_e have to outlive that call.
  std::unique_ptr<OSSL_PARAM_BLD, Rs256ParamBuildFree> build(OSSL_PARAM_BLD_new());
  if (!bn_n || !bn_e || !build ||
      !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) ||
      !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()))
    return std::unexpected(rs256_openssl_reason("out of memory"));
  std::unique_ptr<OSSL_PARAM, Rs256ParamFree> params(OSSL_PARAM_BLD_to_param(build.get()));
  std::unique_ptr<EVP_PKEY_CTX, Rs256CtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* made = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &made, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
    return std::unexpected(rs256_openssl_reason("the numbers make no RSA public key"));
  auto impl = std::make_unique<Impl>();
  // Ownership moves to impl before the check, so a refused key is freed on return; `made` is only
  // borrowed from here on.
  impl->key.reset(made);
  // fromdata takes any numbers; the public check refuses an even modulus, a tiny or even
  // exponent and the like, which no provider's key has.
  std::unique_ptr<EVP_PKEY_CTX, Rs256CtxFree> check(EVP_PKEY_CTX_new_from_pkey(nullptr, made, nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) <= 0)
    return std::unexpected(rs256_openssl_reason("the numbers make no RSA public key"));
  return Rs256PublicKey(std::move(impl));
}

// EVP_DigestVerify gives 1 for a match, 0 for a mismatch and possibly a negative value for an
// error, hence the comparison with 1: an error counts as no match. An RSA key's default padding
// here is PKCS#1 v1.5, so none is set.
bool Rs256PublicKey::verifies(std::string_view signed_text, std::string_view signature) const {
  std::unique_ptr<EVP_MD_CTX, Rs256MdCtxFree> md(EVP_MD_CTX_new());
  bool ok = md &&
            EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, impl_->key.get()) > 0 &&
            EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                             signature.size(),
                             reinterpret_cast<const unsigned char*>(signed_text.data()),
                             signed_text.size()) == 1;
  // A mismatch may leave entries in this thread's error queue, which a later rs256_openssl_reason
  // would otherwise pick up.
  ERR_clear_error();
  return ok;
}

}  // namespace sorbel
