/*
 * Fills the placeholders of node properties in a fixed order: vault references first, then
 * secrets.env and secrets.enc read into one map, then each node's strings rewritten from the
 * environment or that map. A single EnvExpansion runs through all the nodes, so a missing name is
 * reported once per load and the values taken from the map are gathered for masking. The map and
 * the gathered values are overwritten before a successful load returns, so the filled properties
 * and the caller's masks are what remains. The reverse rewriting, from literal to placeholder,
 * works on its own.
 */
#include "engine/context/credentials/bundle_secrets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/base64_text.h"
#include "engine/base/program_label.h"
#include "engine/base/sha256.h"
#include "engine/base/unique_fd.h"
#include "engine/base/utf8.h"
#include "engine/context/credentials/bundle_key.h"
#include "engine/context/placeholders/context_vars.h"
#include "engine/doc/pipeline_doc.h"

namespace sorbel {

namespace {

constexpr std::string_view kBundleMagic = "SRB2";
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
// A secrets file holds a handful of short values; anything larger is not one.
constexpr std::size_t kMaxSecretsFileBytes = std::size_t{16} << 20;

// Overwrites secret bytes before their memory is given back.
void wipe(std::string& text) {
  // OPENSSL_cleanse is used because a plain memset of memory about to be released may be optimised
  // away. It covers size() bytes, so it has to run before clear() or any other shortening.
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}
void wipe(SecretsMap& map) {
  for (auto& entry : map) wipe(entry.second);
  map.clear();
}
struct WipeOnExit {
  std::string& text;
  ~WipeOnExit() { wipe(text); }
};

// The bytes of a regular file of at most kMaxSecretsFileBytes, or the reason it cannot be read.
// A FIFO or device in the file's place is refused rather than read (it could block or never end).
std::expected<std::string, std::string> read_secrets_file(const std::filesystem::path& path) {
  auto failed = [] { return std::unexpected(std::string(std::strerror(errno))); };
  // O_NONBLOCK lets the open of a FIFO return at once, so that the file type check below is
  // reached. O_NOCTTY keeps a terminal at this path from becoming the controlling one.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return failed();
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return failed();
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  const std::string too_large =
      fmt::format("larger than the {} MiB limit for a secrets file", kMaxSecretsFileBytes >> 20);
  if (static_cast<std::uint64_t>(st.st_size) > kMaxSecretsFileBytes) return std::unexpected(too_large);
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      // The size from fstat is only a first check: the file can grow while it is read, so the
      // limit is applied again to what has arrived.
      if (out.size() > kMaxSecretsFileBytes) {
        wipe(out);
        return std::unexpected(too_large);
      }
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // errno is saved first, since the calls made by the wipe may change it.
      int err = errno;
      wipe(out);
      return std::unexpected(std::string(std::strerror(err)));
    }
  }
  OPENSSL_cleanse(buf, sizeof buf);
  return out;
}

// AES-256-GCM open of `sealed` (ciphertext followed by its 16-byte tag) without associated data.
// Nothing when the tag does not check out.
std::optional<std::string> open_gcm(const unsigned char* key, std::string_view nonce,
                                    std::string_view sealed) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                     &EVP_CIPHER_CTX_free);
  if (!ctx) return std::nullopt;
  // The subtraction is unsigned, so `sealed` must hold at least the 16 tag bytes; decrypt_bundle
  // checks lengths before calling. With 50 bytes, body is 34 and the tag is read from offset 34.
  const std::size_t body = sealed.size() - kTagBytes;
  std::string plain(body + 16, '\0');
  int len = 0;
  int total = 0;
  auto* nonce_bytes = reinterpret_cast<const unsigned char*>(nonce.data());
  auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  // The order matters: the cipher is chosen without a key, then the nonce length is set, and only
  // then are key and nonce loaded, because the nonce is read at the length in force at that
  // moment.
  bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                                nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key, nonce_bytes) == 1 &&
            EVP_DecryptUpdate(ctx.get(), out, &len, in, static_cast<int>(body)) == 1;
  total = len;
  // The tag has to be in place before the final step, which is where it is compared. Until that
  // succeeds, the bytes in `plain` are unauthenticated, so a failure wipes them instead of
  // returning them.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes),
                                 const_cast<unsigned char*>(in + body)) == 1;
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), out + total, &len) == 1;
  if (!ok) {
    wipe(plain);
    return std::nullopt;
  }
  total += len;
  plain.resize(static_cast<std::size_t>(total));
  return plain;
}

// The plaintext of secrets.enc's decoded bytes under the passphrase.
std::expected<std::string, std::string> decrypt_bundle(std::string_view bytes,
                                                       std::string_view passphrase) {
  constexpr std::string_view kTooShort = "secrets.enc is corrupt (too short)";
  // The marker selects both layout and key derivation: salt, nonce, ciphertext and tag follow it,
  // and the salt goes into derive_bundle_key. Without it the bytes are read in the older form,
  // which has no salt.
  if (bytes.starts_with(kBundleMagic)) {
    std::string_view rest = bytes.substr(kBundleMagic.size());
    // At least 16 + 12 + 16 = 44 bytes must follow the marker. Exactly 44 means an empty
    // plaintext, which is accepted.
    if (rest.size() < kSaltBytes + kNonceBytes + kTagBytes) return std::unexpected(std::string(kTooShort));
    auto key = derive_bundle_key(passphrase, rest.substr(0, kSaltBytes));
    if (!key) return std::unexpected(key.error());
    auto plain = open_gcm(key->data(), rest.substr(kSaltBytes, kNonceBytes),
                          rest.substr(kSaltBytes + kNonceBytes));
    // The key is erased before the outcome is examined, so the failure return does not skip it.
    OPENSSL_cleanse(key->data(), key->size());
    // A wrong key and altered bytes fail the same tag check and cannot be told apart, hence one
    // message for both.
    if (!plain) return std::unexpected(std::string("wrong SORBEL_BUNDLE_PASSPHRASE or corrupt secrets.enc"));
    return std::move(*plain);
  }
  // The older form, still read and never written: nonce, then ciphertext and tag, under the
  // SHA-256 of the passphrase.
  if (bytes.size() < kNonceBytes + kTagBytes) return std::unexpected(std::string(kTooShort));
  Sha256Digest key = sha256_digest(passphrase);
  auto plain = open_gcm(key.data(), bytes.substr(0, kNonceBytes), bytes.substr(kNonceBytes));
  OPENSSL_cleanse(key.data(), key.size());
  if (!plain) return std::unexpected(std::string("wrong SORBEL_BUNDLE_PASSPHRASE or corrupt secrets.enc"));
  return std::move(*plain);
}

// The entries of <workspace>/secrets.enc put into `map`; nothing to do when the file is absent.
std::expected<void, std::string> merge_encrypted_secrets(const std::filesystem::path& workspace,
                                                         SecretsMap& map) {
  std::filesystem::path path = workspace / "secrets.enc";
  std::error_code ec;
  // A link to nowhere still names a file the bundle meant to have: it is reported as unreadable.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return {};
  const char* pass = std::getenv("SORBEL_BUNDLE_PASSPHRASE");
  // A variable set to the empty string counts as not set.
  if (pass == nullptr || *pass == '\0')
    return std::unexpected(std::string("secrets.enc present but SORBEL_BUNDLE_PASSPHRASE is not set"));
  auto text = read_secrets_file(path);
  if (!text) return std::unexpected(fmt::format("read {}: {}", path.string(), text.error()));
  if (auto bad = utf8_invalid_at(*text); bad != std::string_view::npos)
    return std::unexpected(fmt::format("read {}: stream did not contain valid UTF-8", path.string()));
  auto bytes = decode_base64(trim_unicode_space(*text));
  if (!bytes) return std::unexpected("decode secrets.enc: " + bytes.error());
  auto plain = decrypt_bundle(*bytes, pass);
  if (!plain) return std::unexpected(plain.error());
  // Declared after `plain`, the guard is destroyed before it and so wipes the plaintext on the
  // UTF-8 error return as well as on success.
  WipeOnExit guard{*plain};
  if (auto bad = utf8_invalid_at(*plain); bad != std::string_view::npos)
    return std::unexpected(fmt::format("secrets.enc not UTF-8: invalid sequence at byte {}", bad));
  SecretsMap entries = parse_env_lines(*plain);
  for (auto& [name, value] : entries) {
    std::string& slot = map[name];
    // The slot may hold a value from secrets.env; it is overwritten before the entry from
    // secrets.enc takes its place.
    wipe(slot);
    slot = std::move(value);
  }
  wipe(entries);
  return {};
}


}  // namespace

SecretsMap parse_env_lines(std::string_view text) {
  SecretsMap out;
  std::size_t start = 0;
  // The last line sets start to size + 1, which ends the loop. For "A=1\nB=2" (7 bytes) start goes
  // 0, 4, 8. Empty text gives one blank line, which is skipped.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    bool last = end == std::string_view::npos;
    std::string_view line = text.substr(start, last ? std::string_view::npos : end - start);
    start = last ? text.size() + 1 : end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The trimmed copy serves only the blank and comment tests. The value is cut from the
    // untrimmed line, so " A = b " gives the name "A" and the value " b ".
    std::string_view lead = trim_unicode_space(line);
    if (lead.empty() || lead.front() == '#') continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = trim_unicode_space(line.substr(0, eq));
    if (name.empty()) continue;
    std::string_view value = line.substr(eq + 1);
    if (value.ends_with('\r')) value.remove_suffix(1);
    std::string& slot = out[std::string(name)];
    // For a repeated name the slot still holds the earlier value, which is wiped before the later
    // one replaces it.
    wipe(slot);
    slot.assign(value);
  }
  return out;
}

std::string expand_env_placeholders(std::string_view text, EnvExpansion& expansion) {
  return rewrite_placeholders(
      text, PlaceholderForm::Env,
      [&](std::string_view name, std::string_view) -> std::optional<std::string> {
        // The environment wins over the secrets files, and a value found there is not entered in
        // `used`, so load_bundle_secrets makes no mask for it.
        if (auto v = environment_value(name)) return v;
        if (expansion.secrets != nullptr) {
          if (auto it = expansion.secrets->find(std::string(name)); it != expansion.secrets->end()) {
            expansion.used.try_emplace(it->first, it->second);
            return it->second;
          }
        }
        // insert reports true only for a name not yet in the set, which limits the warning to one
        // per expansion however often the name occurs.
        if (expansion.warned.insert(std::string(name)).second) {
          std::string line = fmt::format(
              "{}: ${{ENV:{}}} is unresolved (set it in the environment or secrets.env)",
              program_label(), name);
          if (expansion.on_warning) {
            expansion.on_warning(line);
          } else {
            std::fprintf(stderr, "%s\n", line.c_str());
          }
        }
        return std::nullopt;
      });
}

void expand_env_placeholders_in_value(Json& value, EnvExpansion& expansion) {
  for_each_property_string(value, [&](std::string& text, const std::string*) {
    if (text.find("${ENV:") != std::string::npos) text = expand_env_placeholders(text, expansion);
    return true;
  });
}

void substitute_placeholders_in_value(
    Json& value, const std::vector<std::pair<std::string, std::string>>& literal_to_name) {
  for_each_property_string(value, [&](std::string& text, const std::string*) {
    // Each pair works on the text left by the pairs before it. With literal "abc" and name "K",
    // "xabcyabc" matches at 1 and 5 and becomes "x${ENV:K}y${ENV:K}".
    for (const auto& [literal, name] : literal_to_name) {
      // An empty literal occurs everywhere and would fill the text with placeholders.
      if (literal.empty() || text.find(literal) == std::string::npos) continue;
      std::string placeholder = "${ENV:" + name + "}";
      std::string out;
      std::size_t from = 0;
      for (std::size_t at; (at = text.find(literal, from)) != std::string::npos; from = at + literal.size()) {
        out.append(text, from, at - from);
        out.append(placeholder);
      }
      out.append(text, from);
      // The old text still contains the literal, so it is overwritten before the new text is moved
      // in.
      wipe(text);
      text = std::move(out);
    }
    return true;
  });
}

std::expected<SecretsMap, std::string> read_bundle_secrets(const std::filesystem::path& workspace,
                                                           const std::filesystem::path& secrets_env) {
  SecretsMap map;
  // A failed read is dropped here, and text that is not valid UTF-8 adds no entries. The merge of
  // secrets.enc has to come second for its entries to replace these.
  if (auto text = read_secrets_file(secrets_env); text) {
    if (is_valid_utf8(*text)) map = parse_env_lines(*text);
    wipe(*text);
  }
  if (auto merged = merge_encrypted_secrets(workspace, map); !merged) {
    wipe(map);
    return std::unexpected(merged.error());
  }
  return map;
}

std::expected<void, std::string> load_bundle_secrets(std::vector<PipelineNode>& nodes,
                                                     const std::filesystem::path& workspace,
                                                     const std::filesystem::path& secrets_env,
                                                     const BundleSecretsOptions& options) {
  for (const auto& note : resolve_vault_refs(nodes, options.vault)) {
    if (options.on_vault_note) options.on_vault_note(note);
  }
  // Both files are read before any environment placeholder is touched, so an error here leaves
  // those placeholders as written in all nodes.
  auto secrets = read_bundle_secrets(workspace, secrets_env);
  if (!secrets) return std::unexpected(secrets.error());
  // The expansion points into `secrets`, so the map must stay alive and unwiped until the last
  // node is filled.
  EnvExpansion expansion{&*secrets, {}, {}, options.on_warning};
  for (auto& node : nodes) {
    if (node.data.properties) expand_env_placeholders_in_value(node.data.properties->get(), expansion);
  }
  // The masks copy their values out of `used`, so this must precede the wipes below. Empty values
  // are left out because an empty string matches everywhere. The sort covers the whole list,
  // including pairs the caller had already put there.
  if (options.secret_masks) {
    for (const auto& [name, value] : expansion.used)
      if (!value.empty()) options.secret_masks->emplace_back(value, "${ENV:" + name + "}");
    // Longest first, so that a value holding another is masked whole.
    std::stable_sort(options.secret_masks->begin(), options.secret_masks->end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  }
  for (auto& entry : expansion.used) wipe(entry.second);
  wipe(*secrets);
  return {};
}

}  // namespace sorbel
