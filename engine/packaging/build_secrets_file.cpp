/*
 * Encrypts the secrets text with AES-256-GCM under a key derived from a passphrase. The result is
 * base64 of the magic, salt, nonce, ciphertext and tag, in that order; salt and nonce stand in
 * clear because decryption needs them. Both are drawn anew on each call, so the same input gives a
 * different text every time.
 */
#include "engine/packaging/build_secrets_file.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "engine/base/base64_text.h"
#include "engine/context/credentials/bundle_key.h"

namespace sorbel {
namespace {

// These sizes are part of the file layout: a reader has to cut the text at the same places.
constexpr std::size_t kBundleSaltSize = 16;
constexpr std::size_t kBundleNonceSize = 12;
constexpr std::size_t kBundleTagSize = 16;

// `size` bytes from getrandom; the error is the system's text.
std::expected<std::string, std::string> bundle_random_bytes(std::size_t size) {
  std::string out(size, '\0');
  std::size_t filled = 0;
  while (filled < size) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from what is already filled.
    ssize_t n = ::getrandom(out.data() + filled, size - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    filled += static_cast<std::size_t>(n);
  }
  return out;
}

std::string bundle_openssl_error() {
  // Takes the oldest queued error, then empties the queue, so that a later failure does not report
  // a leftover from this one.
  unsigned long code = ERR_get_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

struct BundleCipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

std::expected<std::string, std::string> encrypt_bundle_secrets(std::string_view plaintext,
                                                               std::string_view passphrase) {
  auto salt = bundle_random_bytes(kBundleSaltSize);
  if (!salt) return std::unexpected(fmt::format("salt: {}", salt.error()));
  auto key = derive_bundle_key(passphrase, *salt);
  if (!key) return std::unexpected(key.error());
  // The key is wiped however this ends.
  struct KeyWipe {
    // Declared after the key, so it is destroyed first and wipes storage that still exists.
    BundleKey& key;
    ~KeyWipe() { OPENSSL_cleanse(key.data(), key.size()); }
  } wipe{*key};

  std::unique_ptr<EVP_CIPHER_CTX, BundleCipherFree> ctx(EVP_CIPHER_CTX_new());
  // The cipher is chosen without key or nonce, because the nonce length has to be set before the
  // nonce is handed over in the second call.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kBundleNonceSize, nullptr) != 1) {
    return std::unexpected(fmt::format("cipher init: {}", bundle_openssl_error()));
  }
  auto nonce = bundle_random_bytes(kBundleNonceSize);
  if (!nonce) return std::unexpected(fmt::format("nonce: {}", nonce.error()));
  if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key->data(),
                         reinterpret_cast<const unsigned char*>(nonce->data())) != 1) {
    return std::unexpected(fmt::format("cipher init: {}", bundle_openssl_error()));
  }

  std::string out;
  out.reserve(kBundleSecretsMagic.size() + kBundleSaltSize + kBundleNonceSize + plaintext.size() +
              kBundleTagSize);
  out.append(kBundleSecretsMagic);
  out.append(*salt);
  out.append(*nonce);
  std::size_t head = out.size();
  // Sized in full before the pointer is taken, since a later resize could move the buffer. GCM
  // ciphertext is as long as its plaintext: 100 bytes of secrets make 16 + 12 + 100 + 16 = 144
  // bytes after the magic.
  out.resize(head + plaintext.size() + kBundleTagSize);
  auto* cipher = reinterpret_cast<unsigned char*>(out.data() + head);
  int written = 0;
  int final_written = 0;
  // Empty plaintext skips the update, `written` stays 0 and the tag directly follows the nonce.
  // The tag can be fetched only after the final call.
  if ((!plaintext.empty() &&
       EVP_EncryptUpdate(ctx.get(), cipher, &written,
                         reinterpret_cast<const unsigned char*>(plaintext.data()),
                         static_cast<int>(plaintext.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), cipher + written, &final_written) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kBundleTagSize,
                          cipher + plaintext.size()) != 1) {
    return std::unexpected(fmt::format("encrypt: {}", bundle_openssl_error()));
  }
  return encode_base64(out);
}

}  // namespace sorbel
