// The NTLM messages of the SharePoint sign-in: MD4 against the RFC 1320 test suite, the NTLMv2
// responses against the worked example of the published NTLM protocol, the byte layout of the
// negotiate and authenticate messages, and challenges that do not read.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/base/sha256.h"
#include "engine/connectors/services/sharepoint/md4.h"
#include "engine/connectors/services/sharepoint/ntlm.h"

namespace sorbel {
namespace {

std::string ntlm_hex(std::string_view bytes) { return hex_encode(bytes); }
template <std::size_t N>
std::string ntlm_hex(const std::array<unsigned char, N>& bytes) {
  return hex_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), N));
}

std::string ntlm_unhex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

std::uint32_t ntlm_u32(std::string_view s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
  return v;
}
std::string ntlm_field(std::string_view m, std::size_t at) {
  const std::uint32_t len = static_cast<unsigned char>(m[at]) | (static_cast<unsigned char>(m[at + 1]) << 8);
  return std::string(m.substr(ntlm_u32(m, at + 4), len));
}

struct Md4Case {
  std::string_view input, digest;
};

TEST(NtlmMd4, MatchesTheRfc1320TestSuite) {
  const Md4Case cases[] = {
      {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
      {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {"message digest", "d9130a8164549fe818874806e1c7014b"},
      {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "043f8582f241db351ce627e153e7f0e4"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "e33b4ddc9c38f2199c3e7b164fcc0536"},
  };
  for (const auto& c : cases) EXPECT_EQ(ntlm_hex(ntlm_md4(c.input)), c.digest) << '"' << c.input << '"';
  // The padding boundary: 55 bytes fit one block with the length, 56 need a second.
  EXPECT_NE(ntlm_hex(ntlm_md4(std::string(55, 'x'))), ntlm_hex(ntlm_md4(std::string(56, 'x'))));
}

// The worked NTLMv2 example of the published protocol: user "User", domain "Domain", password
// "Password", server challenge 0123456789abcdef, client challenge aa x 8, time 0, and target
// information naming the domain "Domain" and the server "Server".
NtlmChallenge ntlm_published_challenge() {
  NtlmChallenge c;
  const std::string server = ntlm_unhex("0123456789abcdef");
  std::memcpy(c.server_challenge.data(), server.data(), 8);
  c.target_info = ntlm_unhex("02000c0044006f006d00610069006e0001000c0053006500720076006500720000000000");
  return c;
}

TEST(NtlmV2, ReproducesThePublishedExample) {
  EXPECT_EQ(ntlm_hex(ntlm_md4(ntlm_utf16le("Password"))), "a4f49c406510bdcab6824ee7c30fd852");
  const NtlmHash key = ntowf_v2("Password", "User", "Domain");
  EXPECT_EQ(ntlm_hex(key), "0c868a403bfd7a93a3001ef22ef02e3f");
  // The user name is upper-cased, the domain is not.
  EXPECT_EQ(ntlm_hex(ntowf_v2("Password", "user", "Domain")), ntlm_hex(key));
  EXPECT_NE(ntlm_hex(ntowf_v2("Password", "User", "DOMAIN")), ntlm_hex(key));

  NtlmChallengeBytes client{};
  client.fill(0xaa);
  const NtlmV2Responses r = ntlmv2_responses(key, ntlm_published_challenge(), client, 0);
  EXPECT_EQ(ntlm_hex(std::string_view(r.nt_response).substr(0, 16)), "68cd0ab851e51c96aabc927bebef6a1c");
  EXPECT_EQ(ntlm_hex(r.lm_response), "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");
  // The blob: versions, zeros, time, client challenge, zeros, target information, zeros.
  EXPECT_EQ(ntlm_hex(std::string_view(r.nt_response).substr(16)),
            "0101000000000000" "0000000000000000" "aaaaaaaaaaaaaaaa" "00000000" +
                ntlm_hex(ntlm_published_challenge().target_info) + "00000000");
}

TEST(NtlmV2, AServerTimestampIsUsedAndTheLmResponseLeftOut) {
  NtlmChallenge c = ntlm_published_challenge();
  // MsvAvTimestamp (7) ahead of the other pairs.
  c.target_info = ntlm_unhex("07000800") + ntlm_unhex("0011223344556677") + c.target_info;
  auto parsed_back = [&] {
    std::string m("NTLMSSP\0", 8);
    m += ntlm_unhex("02000000") + ntlm_unhex("0000000030000000") + ntlm_unhex("01020000") + ntlm_unhex("0123456789abcdef") +
         std::string(8, '\0');
    const std::uint16_t n = static_cast<std::uint16_t>(c.target_info.size());
    m += std::string{static_cast<char>(n & 0xff), static_cast<char>(n >> 8), static_cast<char>(n & 0xff),
                     static_cast<char>(n >> 8)} +
         ntlm_unhex("30000000") + c.target_info;
    return parse_ntlm_challenge(m);
  }();
  ASSERT_TRUE(parsed_back) << parsed_back.error();
  ASSERT_TRUE(parsed_back->timestamp);
  EXPECT_EQ(*parsed_back->timestamp, 0x7766554433221100ull);

  NtlmChallengeBytes client{};
  auto message = ntlm_authenticate_message_with({"User", "Domain", "Password"}, *parsed_back, client, 42);
  ASSERT_TRUE(message) << message.error();
  EXPECT_EQ(ntlm_field(*message, 12), std::string(24, '\0'));
  // The blob carries the server's time, not the client's 42.
  EXPECT_EQ(ntlm_hex(ntlm_field(*message, 20).substr(16 + 8, 8)), "0011223344556677");
}

TEST(NtlmMessages, NegotiateAndAuthenticateHaveTheirLayout) {
  EXPECT_EQ(ntlm_hex(ntlm_negotiate_message()),
            ntlm_hex(std::string("NTLMSSP\0", 8)) + "01000000" "05020000" "0000000020000000" "0000000020000000");

  NtlmChallengeBytes client{};
  client.fill(0xaa);
  auto m = ntlm_authenticate_message_with({"jane", "CORP", "pw"}, ntlm_published_challenge(), client, 0);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->substr(0, 8), std::string("NTLMSSP\0", 8));
  EXPECT_EQ(ntlm_u32(*m, 8), 3u);
  EXPECT_EQ(ntlm_u32(*m, 60), kNtlmAuthenticateFlags);
  EXPECT_EQ(ntlm_u32(*m, 16), 64u);  // the payload starts right after the 64-byte header
  EXPECT_EQ(ntlm_field(*m, 28), ntlm_utf16le("CORP"));
  EXPECT_EQ(ntlm_field(*m, 36), ntlm_utf16le("jane"));
  EXPECT_EQ(ntlm_field(*m, 44), "");  // workstation
  EXPECT_EQ(ntlm_field(*m, 52), "");  // no session key
  const NtlmV2Responses expected = ntlmv2_responses(ntowf_v2("pw", "jane", "CORP"), ntlm_published_challenge(), client, 0);
  EXPECT_EQ(ntlm_field(*m, 20), expected.nt_response);
  EXPECT_EQ(m->find("pw"), std::string::npos);

  // A fresh client challenge every time.
  auto a = ntlm_authenticate_message({"jane", "CORP", "pw"}, ntlm_published_challenge());
  auto b = ntlm_authenticate_message({"jane", "CORP", "pw"}, ntlm_published_challenge());
  ASSERT_TRUE(a && b);
  EXPECT_NE(ntlm_field(*a, 20), ntlm_field(*b, 20));

  // Characters beyond the BMP travel as surrogate pairs.
  EXPECT_EQ(ntlm_hex(ntlm_utf16le("\xF0\x9F\x98\x80")), "3dd800de");
}

struct NtlmChallengeCase {
  std::string_view name;
  std::string message;
  std::string_view error;
};

class BadChallenges : public testing::TestWithParam<NtlmChallengeCase> {};

TEST_P(BadChallenges, AreRefusedWithTheirReason) {
  auto parsed = parse_ntlm_challenge(GetParam().message);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadChallenges,
    testing::Values(
        NtlmChallengeCase{"short", "NTLMSSP", "message is 7 bytes, too short"},
        NtlmChallengeCase{"no_signature", std::string("NTLMSSX\0", 8) + ntlm_unhex("02000000"), "no NTLMSSP signature"},
        NtlmChallengeCase{"negotiate_echoed", ntlm_negotiate_message(), "message type 1 is not a challenge"},
        NtlmChallengeCase{"truncated", std::string("NTLMSSP\0", 8) + ntlm_unhex("02000000") + std::string(8, '\0'),
                      "message is 20 bytes, too short"},
        NtlmChallengeCase{"info_outside", std::string("NTLMSSP\0", 8) + ntlm_unhex("02000000") + ntlm_unhex("0000000030000000") +
                                          ntlm_unhex("01020000") + std::string(16, '\0') + ntlm_unhex("ff00ff0030000000"),
                      "the target information points outside the message"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sorbel
