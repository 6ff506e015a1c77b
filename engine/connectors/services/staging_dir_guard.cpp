#include "engine/connectors/services/staging_dir_guard.h"

#include <stdlib.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

namespace sorbel {

Result<StagingDirGuard> StagingDirGuard::create(const std::filesystem::path& parent, std::string_view prefix,
                                                std::string_view failure_word) {
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return other_error(fmt::format("{}: {}", failure_word, ec.message()));
  std::string pattern = (parent / (std::string(prefix) + "-XXXXXX")).string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  // mkdtemp picks a name nobody holds and creates it 0700, never reusing an existing one.
  if (::mkdtemp(buf.data()) == nullptr) return other_error(fmt::format("{}: {}", failure_word, std::strerror(errno)));
  return StagingDirGuard(std::filesystem::path(buf.data()));
}

StagingDirGuard::StagingDirGuard(StagingDirGuard&& other) noexcept : path_(std::move(other.path_)) {
  other.path_.clear();
}

StagingDirGuard& StagingDirGuard::operator=(StagingDirGuard&& other) noexcept {
  if (this != &other) {
    this->~StagingDirGuard();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

StagingDirGuard::~StagingDirGuard() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  path_.clear();
}

}  // namespace sorbel
