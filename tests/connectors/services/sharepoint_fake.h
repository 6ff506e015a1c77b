#pragma once
// A stand-in for an on-premises SharePoint site, since no SharePoint server is packaged here: a
// ScriptedHttpPeer that demands Windows sign-in (NTLM) on every request and serves the signed-in
// requests from a script of the test's. Its NTLM side is written from the published protocol,
// apart from the sign-in under test: it answers a negotiate message with a challenge of its own
// (a fixed server challenge and target information), and accepts an authenticate message only
// when the NTProofStr it recomputes from its own password (MD4 and OpenSSL's HMAC-MD5) over its
// challenge and the client's blob matches the one sent. A wrong password, user or domain gets a
// 401, as a real server answers.

#include <openssl/hmac.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "engine/base/base64_text.h"
#include "engine/connectors/services/sharepoint/md4.h"
#include "tests/support/scripted_http_peer.h"

namespace sorbel::services_testing {

using testing_peers::ScriptedHttpPeer;
using testing_peers::ScriptedReply;
using testing_peers::ScriptedRequest;

class SharePointFake {
 public:
  using Site = std::function<ScriptedReply(const ScriptedRequest&)>;

  // What one request was, as the fake saw it.
  enum class Leg { Anonymous, Negotiate, Authenticate, Refused, Other };

  // The account the site knows: DOMAIN\user with `password`.
  SharePointFake(std::string domain, std::string user, std::string password, Site site)
      : domain_(std::move(domain)),
        user_(std::move(user)),
        password_(std::move(password)),
        site_(std::move(site)),
        peer_([this](const ScriptedRequest& r) { return answer(r); }) {}

  std::string base_url() const { return peer_.base_url(); }
  std::string site_url() const { return peer_.base_url() + "/sites/team"; }
  std::vector<ScriptedRequest> requests() const { return peer_.requests(); }
  // The signed-in requests the site's script answered, in order.
  std::vector<ScriptedRequest> served() const {
    std::lock_guard lock(mu_);
    return served_;
  }
  std::vector<Leg> legs() const {
    std::lock_guard lock(mu_);
    return legs_;
  }
  // What the schemes of the first 401 offer ("WWW-Authenticate" values, one header each).
  void set_offers(std::vector<std::string> offers) {
    std::lock_guard lock(mu_);
    offers_ = std::move(offers);
  }
  // Whether the negotiate leg of some request carried a body (it must not).
  bool negotiate_had_body() const {
    std::lock_guard lock(mu_);
    return negotiate_had_body_;
  }
  // The negotiate messages' flags, as read.
  std::vector<std::uint32_t> negotiate_flags() const {
    std::lock_guard lock(mu_);
    return negotiate_flags_;
  }

  static constexpr unsigned char kServerChallenge[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

  // Target information: NetBIOS domain "CORP", computer "SP01", end.
  static std::string target_info() {
    std::string t;
    append_av(t, 2, utf16("CORP"));
    append_av(t, 1, utf16("SP01"));
    append_av(t, 0, "");
    return t;
  }

  static std::string utf16(std::string_view ascii) {
    std::string out;
    for (char c : ascii) {
      out.push_back(c);
      out.push_back('\0');
    }
    return out;
  }

 private:
  static void put16(std::string& s, std::uint16_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>(v >> 8));
  }
  static void put32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  static std::uint16_t get16(std::string_view s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8));
  }
  static std::uint32_t get32(std::string_view s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
    return v;
  }
  static void append_av(std::string& s, std::uint16_t id, std::string_view value) {
    put16(s, id);
    put16(s, static_cast<std::uint16_t>(value.size()));
    s.append(value);
  }
  static std::string field(std::string_view m, std::size_t at) {
    const std::uint16_t len = get16(m, at);
    const std::uint32_t off = get32(m, at + 4);
    if (off > m.size() || len > m.size() - off) return {};
    return std::string(m.substr(off, len));
  }
  static std::string hmac_md5(std::string_view key, std::string_view data) {
    unsigned char out[16];
    unsigned int len = 0;
    HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out, &len);
    return std::string(reinterpret_cast<char*>(out), 16);
  }
  static std::string upper_ascii(std::string s) {
    for (char& c : s)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return s;
  }

  static std::string challenge_message() {
    const std::string info = target_info();
    std::string m("NTLMSSP\0", 8);
    put32(m, 2);
    put16(m, 0);  // target name: empty
    put16(m, 0);
    put32(m, 48);
    put32(m, 0x00820205);
    m.append(reinterpret_cast<const char*>(kServerChallenge), 8);
    m.append(8, '\0');
    put16(m, static_cast<std::uint16_t>(info.size()));
    put16(m, static_cast<std::uint16_t>(info.size()));
    put32(m, 48);
    m += info;
    return m;
  }

  // Whether an authenticate message proves the password for the account.
  bool proves_password(std::string_view m) const {
    if (m.size() < 64 || get32(m, 8) != 3) return false;
    const std::string nt = field(m, 20);
    if (field(m, 28) != utf16(domain_) || field(m, 36) != utf16(user_) || nt.size() < 16 + 28) return false;
    const std::string nt_hash(reinterpret_cast<const char*>(ntlm_md4(utf16(password_)).data()), 16);
    const std::string key = hmac_md5(nt_hash, utf16(upper_ascii(user_)) + utf16(domain_));
    const std::string blob = nt.substr(16);
    // The blob must carry this server's target information after its 28-byte head.
    if (blob.compare(28, target_info().size(), target_info()) != 0) return false;
    const std::string server(reinterpret_cast<const char*>(kServerChallenge), 8);
    return hmac_md5(key, server + blob) == nt.substr(0, 16);
  }

  ScriptedReply unauthorized(std::vector<std::string> offers) {
    ScriptedReply r{.status = 401, .body = "", .content_type = "text/plain"};
    for (auto& o : offers) r.headers.emplace_back("WWW-Authenticate", std::move(o));
    return r;
  }

  ScriptedReply answer(const ScriptedRequest& r) {
    std::unique_lock lock(mu_);
    const std::optional<std::string> auth = r.header("Authorization");
    if (!auth) {
      legs_.push_back(Leg::Anonymous);
      return unauthorized(offers_);
    }
    const std::size_t space = auth->find(' ');
    const std::string scheme = auth->substr(0, space);
    auto decoded = decode_base64(space == std::string::npos ? "" : auth->substr(space + 1));
    if (!decoded || decoded->size() < 12 || decoded->compare(0, 8, std::string("NTLMSSP\0", 8)) != 0) {
      legs_.push_back(Leg::Other);
      return unauthorized(offers_);
    }
    const std::uint32_t type = get32(*decoded, 8);
    if (type == 1) {
      legs_.push_back(Leg::Negotiate);
      negotiate_flags_.push_back(get32(*decoded, 12));
      if (!r.body.empty()) negotiate_had_body_ = true;
      return unauthorized({scheme + " " + encode_base64(challenge_message())});
    }
    if (type == 3 && proves_password(*decoded)) {
      legs_.push_back(Leg::Authenticate);
      served_.push_back(r);
      Site site = site_;
      lock.unlock();
      return site(r);
    }
    legs_.push_back(Leg::Refused);
    return unauthorized(offers_);
  }

  std::string domain_, user_, password_;
  Site site_;
  mutable std::mutex mu_;
  std::vector<std::string> offers_{"NTLM", "Negotiate"};
  std::vector<ScriptedRequest> served_;
  std::vector<Leg> legs_;
  std::vector<std::uint32_t> negotiate_flags_;
  bool negotiate_had_body_ = false;
  ScriptedHttpPeer peer_;  // last: its threads stop before the members they use go
};

}  // namespace sorbel::services_testing
