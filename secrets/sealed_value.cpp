/*
 * Seals single texts with AES-256-GCM and walks JSON to seal or open the members in it. A sealed
 * text is a version prefix followed by base64 of nonce, ciphertext and tag. For v2 the scope and
 * member name are authenticated with the value, so it opens only under the same pair; v1 values
 * are still opened, without that binding, but new ones are v2. has_fields_to_seal and
 * contains_sealed_value let a caller find out whether a key is needed before asking for one.
 */
#include "secrets/sealed_value.h"

#include "engine/base/base64_text.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/text.h"
#include "engine/base/utf8.h"

namespace sorbel {

namespace {

// open_sealed_value strips either prefix by the length of the v2 one, so the two must stay equally
// long; both are 7 characters.
constexpr std::string_view kPrefixV1 = "enc:v1:";
constexpr std::string_view kPrefixV2 = "enc:v2:";
// Nonce and tag sizes are part of the stored format: changing either makes existing values
// unreadable.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

// Takes the oldest entry of the thread's error queue and clears the rest, so a later failure does
// not report this one's leftovers.
std::string openssl_error_text() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "cipher failure";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// ---- AES-256-GCM ----

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherCtx new_ctx() { return CipherCtx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free); }

// ciphertext || tag, or the cipher's error text.
std::expected<std::vector<std::uint8_t>, std::string> gcm_encrypt(
    const WorkspaceKey& key, std::span<const std::uint8_t> nonce,
    std::span<const std::uint8_t> aad, std::string_view plaintext) {
  auto ctx = new_ctx();
  if (!ctx) return std::unexpected(openssl_error_text());
  // GCM ciphertext is as long as its plaintext: 5 bytes of text need 5 + 16 = 21 bytes here.
  std::vector<std::uint8_t> out(plaintext.size() + kTagSize);
  int len = 0;
  // The order is fixed: cipher first, then nonce length, then key and nonce, because the nonce is
  // read at the length set before it.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes().data(), nonce.data()) != 1)
    return std::unexpected(openssl_error_text());
  // A null output buffer marks the input as associated data, which must go in before the text.
  if (!aad.empty() &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return std::unexpected(openssl_error_text());
  int written = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), out.data(), &len,
                          reinterpret_cast<const unsigned char*>(plaintext.data()),
                          static_cast<int>(plaintext.size())) != 1)
      return std::unexpected(openssl_error_text());
    written = len;
  }
  // GCM writes no bytes here, but the tag can be fetched only after this call.
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &len) != 1)
    return std::unexpected(openssl_error_text());
  written += len;
  // The tag is written at this offset, so a larger count would put it past the end of out.
  if (static_cast<std::size_t>(written) != plaintext.size())
    return std::unexpected("unexpected ciphertext length");
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          out.data() + written) != 1)
    return std::unexpected(openssl_error_text());
  return out;
}

// The plaintext bytes, or nothing when the value does not authenticate.
std::optional<std::string> gcm_decrypt(const WorkspaceKey& key,
                                       std::span<const std::uint8_t> nonce,
                                       std::span<const std::uint8_t> aad,
                                       std::span<const std::uint8_t> sealed) {
  if (sealed.size() < kTagSize) return std::nullopt;
  // The tag is the last 16 bytes: 21 sealed bytes split into 5 of ciphertext and 16 of tag.
  // Exactly 16 bytes is valid input and means an empty text.
  const auto body = sealed.first(sealed.size() - kTagSize);
  const auto tag = sealed.last(kTagSize);
  auto ctx = new_ctx();
  if (!ctx) return std::nullopt;
  std::string out(body.size(), '\0');
  int len = 0;
  bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                                nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes().data(), nonce.data()) == 1;
  if (ok && !aad.empty())
    ok = EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
  int written = 0;
  if (ok && !body.empty()) {
    ok = EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                           body.data(), static_cast<int>(body.size())) == 1;
    written = len;
  }
  // The expected tag must be set before the final call, which does the comparison. The const_cast
  // serves the API's void pointer; the tag is only read.
  if (ok)
    ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                             const_cast<std::uint8_t*>(tag.data())) == 1;
  if (ok) ok = EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + written,
                                   &len) == 1;
  ERR_clear_error();
  if (!ok) {
    // Unauthenticated bytes must not outlive the failure.
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

constexpr std::string_view kV2DecryptError =
    "decrypt: this value was not sealed for this field, so it cannot be moved between fields or "
    "between connections";

}  // namespace

std::vector<std::uint8_t> sealed_field_aad(std::string_view scope, std::string_view field) {
  std::vector<std::uint8_t> out;
  out.reserve(scope.size() + 1 + field.size());
  out.insert(out.end(), scope.begin(), scope.end());
  // The separator marks where the scope ends: scope ab with field c and scope a with field bc give
  // different bytes. Sealing and opening must build these bytes alike, so renaming a connection or
  // a member makes its v2 values impossible to open.
  out.push_back(0x1F);
  out.insert(out.end(), field.begin(), field.end());
  return out;
}

bool is_sealed(std::string_view text) {
  return text.starts_with(kPrefixV1) || text.starts_with(kPrefixV2);
}

Result<std::string> seal_value(const WorkspaceKey& key, std::span<const std::uint8_t> aad,
                               std::string_view plaintext) {
  // A nonce must not repeat under one key in GCM, so each call draws a new random one; the same
  // text sealed twice therefore looks different.
  std::array<std::uint8_t, kNonceSize> nonce{};
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1)
    return config_error(fmt::format("nonce rng: {}", openssl_error_text()));
  auto sealed = gcm_encrypt(key, nonce, aad, plaintext);
  if (!sealed) return config_error(fmt::format("encrypt: {}", sealed.error()));
  // For a 5-byte text this is 12 + 5 + 16 = 33 bytes, which makes 44 characters of base64 and 51
  // with the prefix.
  std::vector<std::uint8_t> payload(nonce.size() + sealed->size());
  std::copy(nonce.begin(), nonce.end(), payload.begin());
  std::copy(sealed->begin(), sealed->end(), payload.begin() + static_cast<std::ptrdiff_t>(nonce.size()));
  return std::string(kPrefixV2) +
         encode_base64(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
}

Result<std::string> open_sealed_value(const WorkspaceKey& key, std::span<const std::uint8_t> aad,
                                      std::string_view sealed) {
  bool v2 = false;
  if (sealed.starts_with(kPrefixV2)) v2 = true;
  else if (!sealed.starts_with(kPrefixV1)) return config_error("not an encrypted value");
  auto payload = decode_base64(sealed.substr(kPrefixV2.size()));
  if (!payload) return config_error(fmt::format("base64: {}", payload.error()));
  // Keeps first(kNonceSize) in bounds; gcm_decrypt itself checks that a whole tag follows.
  if (payload->size() < kNonceSize) return config_error("ciphertext too short");
  const std::span<const std::uint8_t> all(reinterpret_cast<const std::uint8_t*>(payload->data()),
                                          payload->size());
  // Legacy values were sealed without associated data.
  auto plain = gcm_decrypt(key, all.first(kNonceSize), v2 ? aad : std::span<const std::uint8_t>{},
                           all.subspan(kNonceSize));
  if (!plain) {
    if (v2) return config_error(std::string(kV2DecryptError));
    return config_error("decrypt: authentication failed");
  }
  // An opened text goes back into a JSON value, and dump throws on invalid UTF-8 by default.
  if (std::size_t bad = utf8_invalid_at(*plain); bad != std::string_view::npos) {
    OPENSSL_cleanse(plain->data(), plain->size());
    return config_error(fmt::format("utf8: invalid UTF-8 sequence at byte {}", bad));
  }
  return std::move(*plain);
}

namespace {

bool should_seal(std::string_view name, const std::string& text) {
  // Shared by walk and has_fields_to_seal so that both pick the same members. Text already sealed
  // is excluded, so saving it again does not seal it twice.
  return !is_sealed(text) && is_secret_member(name, text);
}

Result<void> walk(Json& value, const WorkspaceKey& key, std::string_view scope,
                  SealDirection direction) {
  if (value.is_array()) {
    // A text directly in an array has no member name to judge or bind, so only nested containers
    // are entered.
    for (auto& element : value)
      if (element.is_structured()) TRY(walk(element, key, scope, direction));
    return {};
  }
  if (!value.is_object()) return {};
  for (auto it = value.begin(); it != value.end(); ++it) {
    Json& member = it.value();
    if (member.is_structured()) {
      TRY(walk(member, key, scope, direction));
      continue;
    }
    if (!member.is_string()) continue;
    const std::string& text = member.get_ref<const std::string&>();
    if (direction == SealDirection::Seal) {
      if (!should_seal(it.key(), text)) continue;
      TRY_ASSIGN(std::string sealed, seal_value(key, sealed_field_aad(scope, it.key()), text));
      // The reference text points into member, so it must not be used after this assignment.
      member = std::move(sealed);
    } else if (is_sealed(text)) {
      // A value that fails to open keeps its sealed text and the walk goes on; a caller detects it
      // with contains_sealed_value.
      if (auto plain = open_sealed_value(key, sealed_field_aad(scope, it.key()), text))
        member = std::move(*plain);
    }
  }
  return {};
}

}  // namespace

Result<void> seal_secret_fields(Json& value, const WorkspaceKey& key, std::string_view scope,
                                SealDirection direction) {
  return walk(value, key, scope, direction);
}

bool has_fields_to_seal(const Json& value) {
  if (value.is_array()) {
    for (const auto& element : value)
      if (has_fields_to_seal(element)) return true;
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.value().is_string() ? should_seal(it.key(), it.value().get_ref<const std::string&>())
                                 : has_fields_to_seal(it.value()))
        return true;
    }
  }
  return false;
}

// Looks at the prefix alone, whatever the member's name, and also covers a bare text and texts
// directly in arrays.
bool contains_sealed_value(const Json& value) {
  if (value.is_string()) return is_sealed(value.get_ref<const std::string&>());
  if (value.is_structured())
    for (const auto& element : value)
      if (contains_sealed_value(element)) return true;
  return false;
}

}  // namespace sorbel
