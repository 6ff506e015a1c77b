#include "engine/base/partial_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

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

// Reads `size` random bytes; getrandom may return fewer than asked or be interrupted.
bool fill_random(unsigned char* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::getrandom(out + got, size - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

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
  return create(target, [] { return random_name_suffix(kPartialSuffixLength); });
}

Result<PartialFile> PartialFile::create(const fs::path& target, const SuffixSource& suffix) {
  auto failed = [&](std::string_view reason) {
    return other_error(
        fmt::format("could not create a partial file beside {}: {}", target.string(), reason));
  };
  if (target.filename().empty()) return failed("the target names no file");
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
