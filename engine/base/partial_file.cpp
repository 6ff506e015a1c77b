#include "engine/base/partial_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/base/os_random.h"
#include "engine/base/process_liveness.h"
#include "engine/base/text.h"
#include "engine/base/unique_fd.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNameAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Names tried before giving up: with 62^12 names a second collision means someone is
// planting names on purpose, and trying on would not help.
constexpr int kCreateAttempts = 8;
// NAME_MAX of the common Linux file systems.
constexpr std::size_t kMaxFileNameBytes = 255;

// Reads `size` random bytes.
bool fill_random(unsigned char* out, std::size_t size) {
  return fill_os_random(std::span<unsigned char>(out, size)).has_value();
}

// The writer's process id of an owned suffix "<pid>-<kPartialSuffixLength name characters>".
std::optional<std::uint32_t> suffix_owner(std::string_view suffix) {
  const std::size_t dash = suffix.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash > 10) return std::nullopt;
  const std::string_view random = suffix.substr(dash + 1);
  if (random.size() != kPartialSuffixLength) return std::nullopt;
  for (char c : random)
    if (!is_ascii_alnum(c)) return std::nullopt;
  std::uint64_t pid = 0;
  for (char c : suffix.substr(0, dash)) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (pid == 0 || pid > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(pid);
}

}  // namespace

Result<std::string> owned_partial_suffix() {
  TRY_ASSIGN(std::string random, random_name_suffix(kPartialSuffixLength));
  return fmt::format("{}-{}", static_cast<std::uint32_t>(::getpid()), random);
}

std::optional<PartialFileName> read_partial_file_name(std::string_view file_name) {
  if (file_name.size() < 2 || file_name[0] != '.') return std::nullopt;
  const std::size_t marker = file_name.rfind(kPartialFileMarker);
  if (marker == std::string_view::npos || marker < 2) return std::nullopt;
  const std::string_view suffix = file_name.substr(marker + kPartialFileMarker.size());
  if (suffix.empty()) return std::nullopt;
  for (char c : suffix)
    if (!is_ascii_alnum(c) && c != '-') return std::nullopt;
  return PartialFileName{std::string(file_name.substr(1, marker - 1)), std::string(suffix),
                         suffix_owner(suffix)};
}

bool partial_file_writer_is_gone(const PartialFileName& name) {
  return name.owner && !process_is_alive(*name.owner);
}

std::vector<fs::path> remove_dead_partial_files(const fs::path& target) {
  std::vector<fs::path> removed;
  const std::string target_name = target.filename().string();
  if (target_name.empty()) return removed;
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  UniqueFd dir_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) return removed;
  DIR* dir = ::fdopendir(::fcntl(dir_fd.get(), F_DUPFD_CLOEXEC, 0));
  if (dir == nullptr) return removed;
  std::vector<std::string> dead;
  while (const struct dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    auto partial = read_partial_file_name(name);
    if (!partial || !partial_file_writer_is_gone(*partial)) continue;
    // Only this target's own partial files: the name must be the one the target gives.
    if (partial_file_path(target, partial->suffix).filename() != name) continue;
    dead.emplace_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : dead) {
    struct stat st {};
    if (::fstatat(dir_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    if (::unlinkat(dir_fd.get(), name.c_str(), 0) == 0) removed.push_back(target.parent_path() / name);
  }
  return removed;
}

Result<std::string> random_name_suffix(std::size_t length) {
  std::string out;
  out.reserve(length);
  // Bytes at or above the largest multiple of the alphabet's size are drawn again, so that
  // every character is equally likely.
  constexpr unsigned kLimit = 256 - 256 % kNameAlphabet.size();
  std::vector<unsigned char> bytes(length * 2 + 8);
  while (out.size() < length) {
    if (!fill_random(bytes.data(), bytes.size()))
      return other_error(fmt::format("could not read random bytes: {}", std::strerror(errno)));
    for (unsigned char b : bytes) {
      if (b >= kLimit) continue;
      out.push_back(kNameAlphabet[b % kNameAlphabet.size()]);
      if (out.size() == length) break;
    }
  }
  return out;
}

fs::path partial_file_path(const fs::path& target, std::string_view suffix) {
  std::string stem = target.filename().string();
  // A name longer than the file system takes could not be created: the target's part is cut
  // (at a UTF-8 character boundary), which leaves the name hidden and its random end intact.
  const std::size_t room = kMaxFileNameBytes - 1 - kPartialFileMarker.size() - suffix.size();
  if (stem.size() > room) {
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    stem.resize(cut);
  }
  std::string name = "." + stem;
  name += kPartialFileMarker;
  name += suffix;
  return target.parent_path() / name;
}

Result<PartialFile> PartialFile::create(const fs::path& target) {
  return create(target, [] { return owned_partial_suffix(); });
}

Result<PartialFile> PartialFile::create(const fs::path& target, const SuffixSource& suffix) {
  auto failed = [&](std::string_view reason) {
    return other_error(
        fmt::format("could not create a partial file beside {}: {}", target.string(), reason));
  };
  if (target.filename().empty()) return failed("the target names no file");
  // A run killed while it wrote (SIGKILL, a crash, a lost machine) leaves its partial file:
  // the next write of the same target clears what such writers left, and only that.
  (void)remove_dead_partial_files(target);
  int last_error = EEXIST;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    auto random = suffix();
    if (!random) return failed(random.error().message());
    fs::path candidate = partial_file_path(target, *random);
    // O_EXCL fails on any existing name, a symbolic link included, so nothing planted under
    // the name is ever opened or written through.
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) {
      ::close(fd);
      return PartialFile(std::move(candidate), target);
    }
    last_error = errno;
    if (last_error != EEXIST) break;
  }
  return failed(std::strerror(last_error));
}

PartialFile::PartialFile(PartialFile&& other) noexcept
    : path_(std::exchange(other.path_, fs::path())), target_(std::move(other.target_)) {}

PartialFile& PartialFile::operator=(PartialFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::exchange(other.path_, fs::path());
    target_ = std::move(other.target_);
  }
  return *this;
}

PartialFile::~PartialFile() { discard(); }

Result<void> PartialFile::publish() {
  if (path_.empty()) return {};
  std::error_code ec;
  fs::rename(path_, target_, ec);
  if (ec) {
    std::string message =
        fmt::format("publishing {} from {}: {}", target_.string(), path_.string(), ec.message());
    discard();
    return query_error(std::move(message));
  }
  path_.clear();
  return {};
}

void PartialFile::discard() noexcept {
  if (path_.empty()) return;
  ::unlink(path_.c_str());
  path_.clear();
}

}  // namespace sorbel
