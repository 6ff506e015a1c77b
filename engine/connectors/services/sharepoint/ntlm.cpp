#include "engine/connectors/services/sharepoint/ntlm.h"

#include <fmt/format.h>
#include <locale.h>
#include <openssl/hmac.h>
#include <wctype.h>

#include <chrono>
#include <cstring>
#include <span>

#include "engine/base/os_random.h"
#include "engine/base/utf8.h"
#include "engine/connectors/services/sharepoint/md4.h"

namespace sorbel {

namespace {

constexpr std::string_view kNtlmSignature{"NTLMSSP\0", 8};
// Seconds from 1601-01-01 (the FILETIME epoch) to 1970-01-01.
constexpr std::uint64_t kNtlmFiletimeEpochSecs = 11644473600ull;
// AV pair ids of the target information.
constexpr std::uint16_t kNtlmAvEol = 0;
constexpr std::uint16_t kNtlmAvTimestamp = 7;

void ntlm_put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void ntlm_put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void ntlm_put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
std::uint16_t ntlm_get_u16(std::string_view s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) |
                                    (static_cast<unsigned char>(s[at + 1]) << 8));
}
std::uint32_t ntlm_get_u32(std::string_view s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
  return v;
}
std::uint64_t ntlm_get_u64(std::string_view s, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
  return v;
}

std::string_view ntlm_bytes_of(std::span<const unsigned char> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// A field descriptor (length, maximum length, offset) read at `at`, and the bytes it names.
std::expected<std::string_view, std::string> ntlm_field_bytes(std::string_view message, std::size_t at,
                                                         std::string_view name) {
  const std::uint16_t len = ntlm_get_u16(message, at);
  const std::uint32_t offset = ntlm_get_u32(message, at + 4);
  if (len == 0) return std::string_view{};
  if (offset > message.size() || len > message.size() - offset)
    return std::unexpected(fmt::format("{} points outside the message", name));
  return message.substr(offset, len);
}

// The server's timestamp among the AV pairs, when present and well formed.
std::optional<std::uint64_t> ntlm_av_timestamp(std::string_view pairs) {
  std::size_t at = 0;
  while (at + 4 <= pairs.size()) {
    const std::uint16_t id = ntlm_get_u16(pairs, at);
    const std::uint16_t len = ntlm_get_u16(pairs, at + 2);
    if (id == kNtlmAvEol || at + 4 + len > pairs.size()) return std::nullopt;
    if (id == kNtlmAvTimestamp && len == 8) return ntlm_get_u64(pairs, at + 4);
    at += 4 + len;
  }
  return std::nullopt;
}

// Upper case as Windows folds a user name: the Unicode simple mapping where the C library
// knows it (through a UTF-8 locale), ASCII otherwise.
std::string ntlm_upper_user(std::string_view user) {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (l == static_cast<locale_t>(0)) l = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  std::string out;
  for (std::size_t i = 0; i < user.size();) {
    const Utf8Char c = utf8_decode_strict(user, i);
    i += c.len;
    char32_t cp = c.cp;
    if (cp >= 'a' && cp <= 'z') {
      cp -= 'a' - 'A';
    } else if (cp >= 0x80 && loc != static_cast<locale_t>(0)) {
      cp = static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), loc));
    }
    utf8_append(out, cp);
  }
  return out;
}

// Appends a field descriptor for `value`, whose bytes go at `offset` of the payload.
void ntlm_put_field(std::string& header, std::size_t len, std::size_t offset) {
  ntlm_put_u16(header, static_cast<std::uint16_t>(len));
  ntlm_put_u16(header, static_cast<std::uint16_t>(len));
  ntlm_put_u32(header, static_cast<std::uint32_t>(offset));
}

std::uint64_t ntlm_filetime_now() {
  const auto since_unix = std::chrono::system_clock::now().time_since_epoch();
  const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(since_unix).count() / 100;
  return static_cast<std::uint64_t>(ticks) + kNtlmFiletimeEpochSecs * 10'000'000ull;
}

}  // namespace

std::string ntlm_negotiate_message() {
  std::string m(kNtlmSignature);
  ntlm_put_u32(m, 1);
  ntlm_put_u32(m, kNtlmNegotiateFlags);
  // Empty domain and workstation fields, pointing at the end of the 32-byte message.
  ntlm_put_field(m, 0, 32);
  ntlm_put_field(m, 0, 32);
  return m;
}

std::expected<std::uint32_t, std::string> ntlm_message_type(std::string_view message) {
  if (message.size() < 12) return std::unexpected(fmt::format("message is {} bytes, too short", message.size()));
  if (message.substr(0, 8) != kNtlmSignature) return std::unexpected("no NTLMSSP signature");
  return ntlm_get_u32(message, 8);
}

std::expected<NtlmChallenge, std::string> parse_ntlm_challenge(std::string_view message) {
  auto type = ntlm_message_type(message);
  if (!type) return std::unexpected(type.error());
  if (*type != 2) return std::unexpected(fmt::format("message type {} is not a challenge", *type));
  // Signature, type, target name, flags and the server challenge: the least a challenge holds.
  if (message.size() < 32) return std::unexpected(fmt::format("message is {} bytes, too short", message.size()));
  NtlmChallenge out;
  if (auto name = ntlm_field_bytes(message, 12, "the target name"); !name) return std::unexpected(name.error());
  out.flags = ntlm_get_u32(message, 20);
  std::memcpy(out.server_challenge.data(), message.data() + 24, 8);
  // Servers older than NTLMv2 send no target information (and no reserved bytes before it).
  if (message.size() >= 48) {
    auto info = ntlm_field_bytes(message, 40, "the target information");
    if (!info) return std::unexpected(info.error());
    out.target_info = std::string(*info);
    out.timestamp = ntlm_av_timestamp(out.target_info);
  }
  return out;
}

std::string ntlm_utf16le(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() * 2);
  for (std::size_t i = 0; i < utf8.size();) {
    const Utf8Char c = utf8_decode_strict(utf8, i);
    i += c.len;
    char32_t cp = c.cp;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      ntlm_put_u16(out, static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
      ntlm_put_u16(out, static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      ntlm_put_u16(out, static_cast<std::uint16_t>(cp));
    }
  }
  return out;
}

NtlmHash ntlm_hmac_md5(std::string_view key, std::string_view data) {
  NtlmHash out{};
  unsigned int len = 0;
  static const unsigned char kEmpty = 0;
  const auto* key_ptr = key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
  HMAC(EVP_md5(), key_ptr, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out.data(), &len);
  return out;
}

NtlmHash ntowf_v2(std::string_view password, std::string_view user, std::string_view domain) {
  const Md4Digest nt_hash = ntlm_md4(ntlm_utf16le(password));
  return ntlm_hmac_md5(ntlm_bytes_of(nt_hash), ntlm_utf16le(ntlm_upper_user(user)) + ntlm_utf16le(domain));
}

NtlmV2Responses ntlmv2_responses(const NtlmHash& response_key, const NtlmChallenge& challenge,
                                 const NtlmChallengeBytes& client_challenge, std::uint64_t timestamp) {
  // The client blob: versions 1 and 1, six zero bytes, the time, the client challenge, four zero
  // bytes, the server's target information, four zero bytes.
  std::string blob;
  blob.push_back(1);
  blob.push_back(1);
  blob.append(6, '\0');
  ntlm_put_u64(blob, timestamp);
  blob.append(ntlm_bytes_of(client_challenge));
  blob.append(4, '\0');
  blob.append(challenge.target_info);
  blob.append(4, '\0');

  const std::string_view key = ntlm_bytes_of(response_key);
  const std::string server(ntlm_bytes_of(challenge.server_challenge));
  const NtlmHash proof = ntlm_hmac_md5(key, server + blob);

  NtlmV2Responses out;
  out.nt_response = std::string(ntlm_bytes_of(proof)) + blob;
  // With a server timestamp the LMv2 response is left out (24 zero bytes): the blob's time is
  // the server's own, and an LM response would only add something to attack.
  if (challenge.timestamp) {
    out.lm_response.assign(24, '\0');
  } else {
    const NtlmHash lm = ntlm_hmac_md5(key, server + std::string(ntlm_bytes_of(client_challenge)));
    out.lm_response = std::string(ntlm_bytes_of(lm)) + std::string(ntlm_bytes_of(client_challenge));
  }
  return out;
}

std::expected<std::string, std::string> ntlm_authenticate_message_with(const NtlmCredentials& credentials,
                                                                       const NtlmChallenge& challenge,
                                                                       const NtlmChallengeBytes& client_challenge,
                                                                       std::uint64_t timestamp) {
  const NtlmHash key = ntowf_v2(credentials.password, credentials.user, credentials.domain);
  const NtlmV2Responses responses =
      ntlmv2_responses(key, challenge, client_challenge, challenge.timestamp.value_or(timestamp));
  const std::string domain = ntlm_utf16le(credentials.domain);
  const std::string user = ntlm_utf16le(credentials.user);
  const struct {
    std::string_view name;
    std::size_t size;
  } sizes[] = {{"the LM response", responses.lm_response.size()},
               {"the NT response", responses.nt_response.size()},
               {"the domain", domain.size()},
               {"the user name", user.size()}};
  for (const auto& [name, size] : sizes)
    if (size > 0xFFFF) return std::unexpected(fmt::format("{} is longer than an NTLM message can carry", name));

  // Header of 64 bytes (no version, no MIC), then the payload in field order.
  constexpr std::size_t kHeader = 64;
  std::string m(kNtlmSignature);
  ntlm_put_u32(m, 3);
  std::size_t offset = kHeader;
  ntlm_put_field(m, responses.lm_response.size(), offset);
  offset += responses.lm_response.size();
  ntlm_put_field(m, responses.nt_response.size(), offset);
  offset += responses.nt_response.size();
  ntlm_put_field(m, domain.size(), offset);
  offset += domain.size();
  ntlm_put_field(m, user.size(), offset);
  offset += user.size();
  ntlm_put_field(m, 0, offset);  // workstation
  ntlm_put_field(m, 0, offset);  // encrypted random session key
  ntlm_put_u32(m, kNtlmAuthenticateFlags);
  m += responses.lm_response;
  m += responses.nt_response;
  m += domain;
  m += user;
  return m;
}

std::expected<std::string, std::string> ntlm_authenticate_message(const NtlmCredentials& credentials,
                                                                  const NtlmChallenge& challenge) {
  NtlmChallengeBytes client_challenge{};
  if (auto filled = fill_os_random(client_challenge); !filled)
    return std::unexpected(fmt::format("the system's random source failed: {}", std::strerror(filled.error())));
  return ntlm_authenticate_message_with(credentials, challenge, client_challenge, ntlm_filetime_now());
}

}  // namespace sorbel
