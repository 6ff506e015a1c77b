#include "console/identity/argon2_phc.h"

#include <openssl/crypto.h>

#include <charconv>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/base/base64_text.h"
#include "engine/base/bridge_module.h"

namespace sorbel {
namespace {

constexpr std::uint32_t kPhcMaxMemoryKib = 1u << 20;
constexpr std::uint32_t kPhcMaxPasses = 64;
constexpr std::uint32_t kPhcMaxLanes = 64;
constexpr std::size_t kPhcMinSalt = 8, kPhcMaxSalt = 64;
constexpr std::size_t kPhcMinHash = 4, kPhcMaxHash = 64;

std::vector<std::string_view> split_phc_fields(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find('$', start);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// Unpadded standard base64: the strict decoder of engine/base after restoring the padding.
std::optional<std::string> decode_phc_base64(std::string_view text) {
  if (text.empty() || text.size() % 4 == 1 || text.find('=') != std::string_view::npos)
    return std::nullopt;
  std::string padded(text);
  padded.append((4 - text.size() % 4) % 4, '=');
  auto decoded = decode_base64(padded);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

std::string encode_phc_base64(std::string_view bytes) {
  std::string text = encode_base64(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

// A decimal without sign or leading zeros (as the PHC format asks), within `max`.
std::optional<std::uint32_t> phc_decimal(std::string_view text, std::uint32_t max) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> phc_param(std::string_view field, std::string_view name,
                                       std::uint32_t max) {
  if (field.size() <= name.size() + 1 || field.substr(0, name.size()) != name ||
      field[name.size()] != '=')
    return std::nullopt;
  return phc_decimal(field.substr(name.size() + 1), max);
}

const char* phc_variant_name(Argon2Variant variant) {
  switch (variant) {
    case Argon2Variant::D: return "argon2d";
    case Argon2Variant::I: return "argon2i";
    case Argon2Variant::Id: return "argon2id";
  }
  return "argon2id";
}

}  // namespace

std::optional<Argon2Phc> parse_argon2_phc(std::string_view text) {
  auto fields = split_phc_fields(text);
  // "", algorithm, [version], parameters, salt, hash
  if (fields.size() != 5 && fields.size() != 6) return std::nullopt;
  if (!fields[0].empty()) return std::nullopt;
  Argon2Phc phc;
  if (fields[1] == "argon2id") {
    phc.variant = Argon2Variant::Id;
  } else if (fields[1] == "argon2i") {
    phc.variant = Argon2Variant::I;
  } else if (fields[1] == "argon2d") {
    phc.variant = Argon2Variant::D;
  } else {
    return std::nullopt;
  }
  std::size_t next = 2;
  if (fields.size() == 6) {
    auto version = phc_param(fields[2], "v", 0xff);
    if (!version || (*version != 16 && *version != 19)) return std::nullopt;
    phc.version = *version == 16 ? 0x10 : 0x13;
    next = 3;
  }
  std::string_view params = fields[next];
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t comma = params.find(',', start);
    parts.push_back(params.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (parts.size() != 3) return std::nullopt;
  auto m = phc_param(parts[0], "m", kPhcMaxMemoryKib);
  auto t = phc_param(parts[1], "t", kPhcMaxPasses);
  auto p = phc_param(parts[2], "p", kPhcMaxLanes);
  if (!m || !t || !p || *t < 1 || *p < 1 || *m < 8 * *p) return std::nullopt;
  phc.memory_kib = *m;
  phc.passes = *t;
  phc.lanes = *p;
  auto salt = decode_phc_base64(fields[next + 1]);
  auto hash = decode_phc_base64(fields[next + 2]);
  if (!salt || salt->size() < kPhcMinSalt || salt->size() > kPhcMaxSalt) return std::nullopt;
  if (!hash || hash->size() < kPhcMinHash || hash->size() > kPhcMaxHash) return std::nullopt;
  phc.salt = std::move(*salt);
  phc.hash = std::move(*hash);
  return phc;
}

std::string format_argon2_phc(const Argon2Phc& phc) {
  return fmt::format("${}$v={}$m={},t={},p={}${}${}", phc_variant_name(phc.variant),
                     phc.version == 0x10 ? 16 : 19, phc.memory_kib, phc.passes, phc.lanes,
                     encode_phc_base64(phc.salt), encode_phc_base64(phc.hash));
}

std::optional<std::string> argon2_raw_hash(const Argon2Phc& phc, std::string_view secret,
                                           std::string* error) {
  auto argon2 = bridge_table<Argon2Bridge>("argon2");
  if (!argon2) {
    *error = argon2.error().message();
    return std::nullopt;
  }
  std::string out(phc.hash.empty() ? 32 : phc.hash.size(), '\0');
  if (!(*argon2)->hash_with_version(phc.variant, phc.version, phc.passes, phc.memory_kib,
                                    phc.lanes, secret.data(), secret.size(), phc.salt.data(),
                                    phc.salt.size(), out.data(), out.size(), error))
    return std::nullopt;
  return out;
}

bool argon2_phc_matches(std::string_view secret, std::string_view stored) {
  auto phc = parse_argon2_phc(stored);
  if (!phc) return false;
  std::string error;
  auto computed = argon2_raw_hash(*phc, secret, &error);
  if (!computed || computed->size() != phc->hash.size()) return false;
  return CRYPTO_memcmp(computed->data(), phc->hash.data(), computed->size()) == 0;
}

}  // namespace sorbel
