#pragma once
// The three messages of an NTLM sign-in as Windows servers (IIS, SharePoint) speak it: the
// client's negotiate message, the server's challenge, and the client's authenticate message
// carrying NTLMv2 responses, as the published NT LAN Manager protocol defines them. Only what a
// client of a web server needs: no signing or sealing, no session key exchange, no MIC.
//
// The password enters only the response computation; no function here puts it, or anything
// derived from it but the responses themselves, into a text.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace sorbel {

// Negotiate Unicode, Request Target and Negotiate NTLM.
inline constexpr std::uint32_t kNtlmNegotiateFlags = 0x00000205;
// Negotiate Unicode and Negotiate NTLM.
inline constexpr std::uint32_t kNtlmAuthenticateFlags = 0x00000201;

using NtlmChallengeBytes = std::array<unsigned char, 8>;
using NtlmHash = std::array<unsigned char, 16>;

// The negotiate message (type 1): the flags above, no domain, no workstation, no version.
std::string ntlm_negotiate_message();

// What a challenge message (type 2) gives the client.
struct NtlmChallenge {
  std::uint32_t flags = 0;
  NtlmChallengeBytes server_challenge{};
  // The target information (AV pairs) exactly as the server sent it; empty when it sent none.
  std::string target_info;
  // The server's MsvAvTimestamp (100 ns units since 1601-01-01), when its target information
  // carries one.
  std::optional<std::uint64_t> timestamp;
};

// The type of an NTLM message (1, 2, 3), or why the bytes are none: "message is N bytes, too
// short", "no NTLMSSP signature".
std::expected<std::uint32_t, std::string> ntlm_message_type(std::string_view message);

// Reads a challenge message. Errors: ntlm_message_type's, "message type N is not a challenge",
// and "{field} points outside the message" for a field whose length and offset do not fit.
std::expected<NtlmChallenge, std::string> parse_ntlm_challenge(std::string_view message);

// UTF-8 text as UTF-16LE bytes, as NTLM's Unicode fields carry it; ill-formed UTF-8 becomes
// U+FFFD.
std::string ntlm_utf16le(std::string_view utf8);

// HMAC-MD5 of `data` under `key`.
NtlmHash ntlm_hmac_md5(std::string_view key, std::string_view data);

// The NTLMv2 one-way function of a password: HMAC-MD5 under the NT hash (MD4 of the UTF-16LE
// password) of the UTF-16LE upper-cased user name followed by the domain as given.
NtlmHash ntowf_v2(std::string_view password, std::string_view user, std::string_view domain);

struct NtlmV2Responses {
  std::string nt_response;  // NTProofStr followed by the client blob
  std::string lm_response;  // LMv2, or 24 zero bytes when the server sent a timestamp
};

// The NTLMv2 responses for one challenge, with the client challenge and the blob's time given
// (the deterministic core of ntlm_authenticate_message).
NtlmV2Responses ntlmv2_responses(const NtlmHash& response_key, const NtlmChallenge& challenge,
                                 const NtlmChallengeBytes& client_challenge, std::uint64_t timestamp);

struct NtlmCredentials {
  std::string user;
  std::string domain;
  std::string password;
};

// The authenticate message (type 3) answering `challenge`: the NTLMv2 responses, the domain,
// the user, an empty workstation name, no session key, the flags kNtlmAuthenticateFlags. The
// blob carries the server's timestamp when it sent one, else the current time, and a client
// challenge of 8 bytes from the system's secure random source. Errors: "the system's random
// source failed: {}", "{field} is longer than an NTLM message can carry".
std::expected<std::string, std::string> ntlm_authenticate_message(const NtlmCredentials& credentials,
                                                                  const NtlmChallenge& challenge);
// The same with the client challenge and time given, for checks against known answers.
std::expected<std::string, std::string> ntlm_authenticate_message_with(const NtlmCredentials& credentials,
                                                                       const NtlmChallenge& challenge,
                                                                       const NtlmChallengeBytes& client_challenge,
                                                                       std::uint64_t timestamp);

}  // namespace sorbel
