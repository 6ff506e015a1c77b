#include "secrets/workspace_key.h"
#include "secrets/secrets_internal.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "engine/base/unique_fd.h"

namespace sorbel {

WorkspaceKey::WorkspaceKey(std::span<const std::uint8_t, kSize> bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

WorkspaceKey::~WorkspaceKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

std::filesystem::path workspace_key_path(const std::filesystem::path& workspace) {
  return workspace / ".sorbel" / "keys" / "secret.key";
}

namespace {

using secrets_internal::errno_text;
using secrets_internal::random_suffix;

constexpr int kRaceReads = 50;
constexpr auto kRaceWait = std::chrono::milliseconds(10);


std::string key_openssl_error_text() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "no error detail";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// What one read of the key file found: the key, the size of a file that is not a key, or the
// errno of a failed read.
struct WrongSize {
  std::uintmax_t size;
};
struct ReadFailed {
  int err;
};
using KeyRead = std::variant<WorkspaceKey, WrongSize, ReadFailed>;

KeyRead read_key_file(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO planted under the key's name must not hang the caller.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return ReadFailed{errno};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return ReadFailed{errno};
  if (!S_ISREG(st.st_mode)) return ReadFailed{EISDIR};
  // One byte more than a key, so that a file that grew after fstat still counts as wrong.
  std::array<std::uint8_t, WorkspaceKey::kSize + 1> buf{};
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd.get(), buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      OPENSSL_cleanse(buf.data(), buf.size());
      return ReadFailed{err};
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  KeyRead out = WrongSize{got > WorkspaceKey::kSize
                              ? std::max<std::uintmax_t>(static_cast<std::uintmax_t>(st.st_size), got)
                              : got};
  if (got == WorkspaceKey::kSize)
    out = WorkspaceKey(std::span<const std::uint8_t, WorkspaceKey::kSize>(buf.data(), WorkspaceKey::kSize));
  OPENSSL_cleanse(buf.data(), buf.size());
  return out;
}

// Another creator holds (or held) the key file: wait for its 32 bytes to be readable.
Result<WorkspaceKey> read_key_after_race(const std::filesystem::path& path) {
  KeyRead last = ReadFailed{ENOENT};
  for (int attempt = 1; attempt <= kRaceReads; ++attempt) {
    last = read_key_file(path);
    if (auto* key = std::get_if<WorkspaceKey>(&last)) return *key;
    if (attempt < kRaceReads) std::this_thread::sleep_for(kRaceWait);
  }
  if (auto* wrong = std::get_if<WrongSize>(&last))
    return config_error(
        fmt::format("workspace key at {} is {} bytes, not 32", path.string(), wrong->size));
  return config_error(fmt::format("read key: {}", errno_text(std::get<ReadFailed>(last).err)));
}

// The keys folder, private to the owner; its parents get the process's usual mode.
Result<void> make_keys_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) return config_error(fmt::format("create keys dir: {}", ec.message()));
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int err = errno;
    if (err != EEXIST) return config_error(fmt::format("create keys dir: {}", errno_text(err)));
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0)
      return config_error(fmt::format("create keys dir: {}", errno_text(errno)));
    if (!S_ISDIR(st.st_mode))
      return config_error(fmt::format("create keys dir: {}", errno_text(ENOTDIR)));
  }
  return {};
}

Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return config_error(fmt::format("create key: {}", errno_text(errno)));
    }
    if (n == 0) return config_error("create key: failed to write whole buffer");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Outcome of putting a fully written temporary file in place under the key's name.
enum class Placed { Done, Exists };

// Never replaces an existing key: link() fails when the name exists; file systems without
// hard links get the same guarantee from renameat2's no-replace flag.
std::expected<Placed, int> place_no_replace(const std::filesystem::path& tmp,
                                            const std::filesystem::path& path) {
  if (::link(tmp.c_str(), path.c_str()) == 0) return Placed::Done;
  if (errno == EEXIST) return Placed::Exists;
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0)
    return Placed::Done;
  if (errno == EEXIST) return Placed::Exists;
  return std::unexpected(errno);
}

}  // namespace

Result<WorkspaceKey> load_or_create_workspace_key(const std::filesystem::path& workspace,
                                                  bool create) {
  const auto path = workspace_key_path(workspace);
  if (auto first = read_key_file(path); auto* key = std::get_if<WorkspaceKey>(&first)) return *key;
  if (!create) return config_error("no workspace key");

  std::array<std::uint8_t, WorkspaceKey::kSize> fresh{};
  if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1)
    return config_error(fmt::format("key rng: {}", key_openssl_error_text()));
  WorkspaceKey key{fresh};
  OPENSSL_cleanse(fresh.data(), fresh.size());

  TRY(make_keys_dir(path.parent_path()));

  // The key is written whole under a private temporary name and only then given its real
  // name, so a concurrent reader never sees a short key file.
  const auto tmp = path.parent_path() / fmt::format(".secret.key.{}.tmp", random_suffix());
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return config_error(fmt::format("create key: {}", errno_text(errno)));
  auto cleanup_tmp = [&] { ::unlink(tmp.c_str()); };
  if (auto w = write_all(fd.get(), key.bytes()); !w) {
    cleanup_tmp();
    return std::unexpected(std::move(w).error());
  }
  if (::fsync(fd.get()) != 0 || fd.close() != 0) {
    int err = errno;
    cleanup_tmp();
    return config_error(fmt::format("create key: {}", errno_text(err)));
  }
  auto placed = place_no_replace(tmp, path);
  cleanup_tmp();
  if (!placed) return config_error(fmt::format("create key: {}", errno_text(placed.error())));
  if (*placed == Placed::Exists) return read_key_after_race(path);
  return key;
}

}  // namespace sorbel
