#include "engine/base/sha256.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace sorbel {

namespace {

// The direct SHA-256 routines, not the one-shot SHA256() or an EVP digest: those fetch the
// digest from OpenSSL's default provider, whose start (about 1-2 ms, reading openssl.cnf) would
// fall on every program's first hash, a run's pipeline hash before DuckDB is started among
// them. The digest is the same; these routines are deprecated but kept by OpenSSL 3. (HMAC
// still goes through the provider: no run computes one before its first stage.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
class Sha256State {
 public:
  Sha256State() { SHA256_Init(&ctx_); }
  void add(const void* bytes, std::size_t size) { SHA256_Update(&ctx_, bytes, size); }
  Sha256Digest finish() {
    Sha256Digest out{};
    SHA256_Final(out.data(), &ctx_);
    return out;
  }

 private:
  SHA256_CTX ctx_;
};
#pragma GCC diagnostic pop

}  // namespace

Sha256Digest sha256_digest(std::string_view bytes) {
  Sha256State state;
  state.add(bytes.data(), bytes.size());
  return state.finish();
}

std::string sha256_hex(std::string_view bytes) { return hex_encode(sha256_digest(bytes)); }

bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::expected<Sha256OfFile, int> sha256_of_fd(int fd, std::uint64_t limit) {
  Sha256State state;
  Sha256OfFile out;
  std::vector<unsigned char> block(1 << 16);
  for (;;) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    out.bytes += static_cast<std::uint64_t>(n);
    if (out.bytes > limit) return std::unexpected(EFBIG);
    state.add(block.data(), static_cast<std::size_t>(n));
  }
  out.digest = state.finish();
  return out;
}

Sha256Digest hmac_sha256(std::string_view key, std::string_view message) {
  Sha256Digest out{};
  unsigned int len = 0;
  // OpenSSL treats a null key pointer as "no key" even with length 0, so an empty key gets a
  // valid pointer to keep the HMAC of the empty key.
  static const unsigned char kNoKey = 0;
  const unsigned char* key_ptr =
      key.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(key.data());
  HMAC(EVP_sha256(), key_ptr, static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &len);
  return out;
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

}  // namespace sorbel
