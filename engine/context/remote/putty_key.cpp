#include "engine/context/remote/putty_key.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <charconv>
#include <cstdint>
#include <map>
#include <vector>

#include "engine/base/base64_text.h"
#include "engine/base/bridge_module.h"
#include "engine/context/argon2_bridge/argon2_bridge.h"

namespace sorbel {

namespace {

using PuttyBytes = std::string;

std::unexpected<std::string> putty_error(std::string_view reason) {
  return std::unexpected(fmt::format("PuTTY key: {}", reason));
}

// SSH wire reading: uint32 length-prefixed strings.
struct PuttyWireReader {
  std::string_view rest;
  std::optional<std::string_view> string() {
    if (rest.size() < 4) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(rest.data());
    const std::uint32_t n = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
    if (rest.size() - 4 < n) return std::nullopt;
    std::string_view out = rest.substr(4, n);
    rest.remove_prefix(4 + n);
    return out;
  }
};

void putty_put_u32(PuttyBytes& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void putty_put_string(PuttyBytes& out, std::string_view s) {
  putty_put_u32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}

std::optional<PuttyBytes> putty_hex_bytes(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  PuttyBytes out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
    if (ec != std::errc() || end != hex.data() + i + 2) return std::nullopt;
    out.push_back(static_cast<char>(v));
  }
  return out;
}

PuttyBytes putty_sha1(std::string_view data) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return PuttyBytes(reinterpret_cast<char*>(digest), sizeof digest);
}

PuttyBytes putty_hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &length);
  return PuttyBytes(reinterpret_cast<char*>(out), length);
}

std::optional<PuttyBytes> putty_aes256_cbc_decrypt(std::string_view key, std::string_view iv, std::string_view data) {
  if (data.size() % 16 != 0) return std::nullopt;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return std::nullopt;
  PuttyBytes out(data.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  const bool ok =
      EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(iv.data())) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
      EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n1,
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())) == 1 &&
      EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  out.resize(static_cast<std::size_t>(n1 + n2));
  return out;
}

bool putty_equal_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string putty_pem_wrap(std::string_view blob) {
  const std::string b64 = encode_base64(blob);
  std::string out = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 70) out += b64.substr(i, 70) + "\n";
  out += "-----END OPENSSH PRIVATE KEY-----\n";
  return out;
}

// The key-type fields of OpenSSH's private section, from PuTTY's public and private blobs.
std::expected<PuttyBytes, std::string> putty_openssh_key_fields(std::string_view algorithm, std::string_view public_blob,
                                                     std::string_view private_blob) {
  PuttyWireReader pub{public_blob};
  PuttyWireReader priv{private_blob};
  auto type = pub.string();
  if (!type || *type != algorithm) return putty_error("the public key does not match the key type");
  PuttyBytes out;
  putty_put_string(out, algorithm);
  if (algorithm == "ssh-rsa") {
    auto e = pub.string(), n = pub.string();
    auto d = priv.string(), p = priv.string(), q = priv.string(), iqmp = priv.string();
    if (!e || !n || !d || !p || !q || !iqmp) return putty_error("malformed RSA key");
    for (auto part : {*n, *e, *d, *iqmp, *p, *q}) putty_put_string(out, part);
    return out;
  }
  if (algorithm == "ssh-ed25519") {
    auto pk = pub.string();
    auto sk = priv.string();
    if (!pk || pk->size() != 32 || !sk || sk->size() != 32) return putty_error("malformed Ed25519 key");
    putty_put_string(out, *pk);
    putty_put_string(out, PuttyBytes(*sk) + PuttyBytes(*pk));
    return out;
  }
  if (algorithm.starts_with("ecdsa-sha2-")) {
    auto curve = pub.string(), point = pub.string();
    auto d = priv.string();
    if (!curve || !point || !d) return putty_error("malformed ECDSA key");
    putty_put_string(out, *curve);
    putty_put_string(out, *point);
    putty_put_string(out, *d);
    return out;
  }
  return putty_error(fmt::format("unsupported key type {}", algorithm));
}

}  // namespace

bool is_putty_private_key(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\n' || text.front() == '\r' || text.front() == '\t'))
    text.remove_prefix(1);
  return text.starts_with("PuTTY-User-Key-File-");
}

std::expected<std::string, std::string> putty_key_to_openssh(std::string_view text,
                                                             const std::optional<std::string>& passphrase) {
  // Header lines "Name: value"; the key lines follow their "*-Lines: N" header.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  std::map<std::string, std::string, std::less<>> fields;
  std::string first_name;
  PuttyBytes public_blob, private_blob;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t colon = lines[i].find(": ");
    if (colon == std::string_view::npos) continue;
    std::string name(lines[i].substr(0, colon));
    std::string value(lines[i].substr(colon + 2));
    if (first_name.empty()) first_name = name;
    if (name == "Public-Lines" || name == "Private-Lines") {
      std::size_t count = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), count);
      if (ec != std::errc() || count > 10000 || i + count >= lines.size()) return putty_error("malformed line count");
      std::string joined;
      for (std::size_t k = 1; k <= count; ++k) joined += lines[i + k];
      auto decoded = decode_base64(joined);
      if (!decoded) return putty_error("malformed base64");
      (name == "Public-Lines" ? public_blob : private_blob) = std::move(*decoded);
      i += count;
      continue;
    }
    fields[name] = value;
  }
  int version = 0;
  if (first_name == "PuTTY-User-Key-File-2") version = 2;
  else if (first_name == "PuTTY-User-Key-File-3") version = 3;
  else return putty_error("unsupported file version");
  const std::string algorithm = fields[first_name];
  const std::string encryption = fields["Encryption"];
  const std::string comment = fields["Comment"];
  auto mac = putty_hex_bytes(fields["Private-MAC"]);
  if (!mac || public_blob.empty() || private_blob.empty()) return putty_error("malformed file");
  if (encryption != "none" && encryption != "aes256-cbc") return putty_error(fmt::format("unsupported cipher {}", encryption));
  const bool encrypted = encryption == "aes256-cbc";
  if (encrypted && (!passphrase || passphrase->empty())) return putty_error("the key is encrypted and no passphrase is set");
  const std::string secret = encrypted ? *passphrase : std::string();

  PuttyBytes mac_key;
  if (version == 2) {
    if (encrypted) {
      PuttyBytes a, b;
      putty_put_u32(a, 0);
      a += secret;
      putty_put_u32(b, 1);
      b += secret;
      const PuttyBytes key = (putty_sha1(a) + putty_sha1(b)).substr(0, 32);
      auto plain = putty_aes256_cbc_decrypt(key, PuttyBytes(16, '\0'), private_blob);
      if (!plain) return putty_error("cannot decrypt the private key");
      private_blob = std::move(*plain);
    }
    mac_key = putty_sha1("putty-private-key-file-mac-key" + secret);
  } else if (encrypted) {
    const std::string kdf = fields["Key-Derivation"];
    Argon2Variant type = Argon2Variant::Id;
    if (kdf == "Argon2i") type = Argon2Variant::I;
    else if (kdf == "Argon2d") type = Argon2Variant::D;
    else if (kdf != "Argon2id") return putty_error(fmt::format("unsupported key derivation {}", kdf));
    auto salt = putty_hex_bytes(fields["Argon2-Salt"]);
    std::uint32_t memory = 0, passes = 0, lanes = 0;
    auto number = [&](const char* name, std::uint32_t& out) {
      const std::string& v = fields[name];
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
      return ec == std::errc() && end == v.data() + v.size();
    };
    if (!salt || !number("Argon2-Memory", memory) || !number("Argon2-Passes", passes) ||
        !number("Argon2-Parallelism", lanes) || memory > (1u << 21) || passes > 1000 || lanes == 0 || lanes > 64)
      return putty_error("malformed key derivation parameters");
    auto argon2 = bridge_table<Argon2Bridge>("argon2");
    if (!argon2) return putty_error(argon2.error().message());
    PuttyBytes derived(80, '\0');
    std::string ignored;
    if (!(*argon2)->hash(type, passes, memory, lanes, secret.data(), secret.size(), salt->data(),
                         salt->size(), derived.data(), derived.size(), &ignored))
      return putty_error("key derivation failed");
    auto plain = putty_aes256_cbc_decrypt(derived.substr(0, 32), derived.substr(32, 16), private_blob);
    if (!plain) return putty_error("cannot decrypt the private key");
    private_blob = std::move(*plain);
    mac_key = derived.substr(48, 32);
  }
  PuttyBytes mac_data;
  for (std::string_view part : {std::string_view(algorithm), std::string_view(encryption), std::string_view(comment),
                                std::string_view(public_blob), std::string_view(private_blob)})
    putty_put_string(mac_data, part);
  const PuttyBytes expected_mac = putty_hmac(version == 2 ? EVP_sha1() : EVP_sha256(), mac_key, mac_data);
  if (!putty_equal_constant_time(expected_mac, *mac))
    return putty_error(encrypted ? "wrong passphrase (the file's MAC does not match)" : "the file's MAC does not match");

  auto key_fields = putty_openssh_key_fields(algorithm, public_blob, private_blob);
  if (!key_fields) return std::unexpected(std::move(key_fields.error()));
  PuttyBytes section;
  putty_put_u32(section, 0x5eb0a7e1);
  putty_put_u32(section, 0x5eb0a7e1);
  section += *key_fields;
  putty_put_string(section, comment);
  for (char pad = 1; section.size() % 8 != 0; ++pad) section.push_back(pad);
  PuttyBytes blob("openssh-key-v1", 15);  // with its terminating NUL
  putty_put_string(blob, "none");
  putty_put_string(blob, "none");
  putty_put_string(blob, "");
  putty_put_u32(blob, 1);
  putty_put_string(blob, public_blob);
  putty_put_string(blob, section);
  return putty_pem_wrap(blob);
}

}  // namespace sorbel
