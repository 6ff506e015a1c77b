#include "engine/packaging/artifact_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "engine/base/files/file_text.h"
#include "engine/base/os_random.h"
#include "engine/base/files/private_dir.h"
#include "engine/base/process/liveness.h"
#include "engine/base/sha256.h"
#include "engine/base/unique_fd.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kArtifactFolderPrefix = "sorbel-artifact-";
constexpr std::string_view kArtifactTempInfix = "-tmp-";
constexpr std::string_view kArtifactNotePrefix = "sorbel-seen-";

fs::path artifact_note_path(const fs::path& root, std::string_view identity) {
  return root / fmt::format("{}{}", kArtifactNotePrefix, sha256_hex(identity).substr(0, 32));
}

std::string artifact_refusal(std::string_view verb, const fs::path& folder) {
  return fmt::format(
      "refusing to {} the artifact cache at {}: it is not owned by this user, or it is writable by others. "
      "Remove it and run this again.",
      verb, folder.string());
}

bool artifact_name_is_lower_hex(std::string_view text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return !text.empty();
}

// The process id in a temporary folder's name, when the name has the temporary form.
std::optional<std::uint32_t> artifact_temp_owner(std::string_view name) {
  if (!name.starts_with(kArtifactFolderPrefix)) return std::nullopt;
  name.remove_prefix(kArtifactFolderPrefix.size());
  if (name.size() < 64 || !artifact_name_is_lower_hex(name.substr(0, 64))) return std::nullopt;
  name.remove_prefix(64);
  if (!name.starts_with(kArtifactTempInfix)) return std::nullopt;
  name.remove_prefix(kArtifactTempInfix.size());
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash > 10) return std::nullopt;
  const std::string_view random = name.substr(dash + 1);
  if (random.size() != 16 || !artifact_name_is_lower_hex(random)) return std::nullopt;
  std::uint64_t pid = 0;
  for (char c : name.substr(0, dash)) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (pid == 0 || pid > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(pid);
}

bool artifact_marker_present(const fs::path& folder) {
  struct stat st {};
  return ::lstat((folder / kArtifactMarkerName).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// One folder level of the cache, private from the start (a mode given to mkdir, not a chmod
// after it, so there is no moment when others may write to it).
std::expected<void, std::string> make_private_cache_folder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(fmt::format("mkdir {}: {}", folder.string(), std::strerror(errno)));
  }
  return {};
}

std::expected<void, std::string> make_artifact_cache_root(const fs::path& root) {
  std::error_code ec;
  const fs::path above = root.parent_path().parent_path();
  if (!above.empty()) {
    fs::create_directories(above, ec);
    if (ec) return std::unexpected(fmt::format("mkdir {}: {}", root.string(), ec.message()));
  }
  if (auto made = make_private_cache_folder(root.parent_path()); !made) return made;
  return make_private_cache_folder(root);
}

// The helper programs are packed without permission bits; they must start.
void make_artifact_programs_executable(const fs::path& folder) {
  auto make_executable = [](const fs::path& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::chmod(file.c_str(), 0755);
  };
  make_executable(folder / "bin" / "duckdb");
  std::error_code ec;
  for (fs::directory_iterator it(folder / "lib" / "sorbel", ec), end; !ec && it != end; it.increment(ec)) {
    make_executable(it->path());
  }
}

std::expected<void, std::string> write_artifact_marker(const fs::path& folder) {
  const fs::path marker = folder / kArtifactMarkerName;
  UniqueFd fd(::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::unexpected(fmt::format("write ok marker: {}", std::strerror(errno)));
  if (::write(fd.get(), "ok", 2) != 2) {
    return std::unexpected(fmt::format("write ok marker: {}", std::strerror(errno ? errno : EIO)));
  }
  // The marker vouches for every file before it: they reach the disk before the folder is
  // published, so a crash cannot leave a published folder with empty files.
  ::syncfs(fd.get());
  if (fd.close() != 0) return std::unexpected(fmt::format("write ok marker: {}", std::strerror(errno)));
  return {};
}

}  // namespace

fs::path artifact_cache_root_for(const std::optional<std::string>& xdg_cache_home,
                                 const std::optional<std::string>& home) {
  fs::path base;
  // The base directory convention ignores a relative value.
  if (xdg_cache_home && !xdg_cache_home->empty() && xdg_cache_home->front() == '/') {
    base = *xdg_cache_home;
  } else if (home && !home->empty()) {
    base = fs::path(*home) / ".cache";
  } else {
    std::error_code ec;
    base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
  }
  return base / "sorbel" / "artifacts";
}

fs::path artifact_cache_root() {
  auto value = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  return artifact_cache_root_for(value("XDG_CACHE_HOME"), value("HOME"));
}

fs::path artifact_extraction_folder(const fs::path& root, std::string_view payload) {
  return root / fmt::format("{}{}", kArtifactFolderPrefix, sha256_hex(payload));
}

std::vector<fs::path> remove_stale_artifact_temps(const fs::path& root) {
  std::vector<fs::path> removed;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    auto owner = artifact_temp_owner(name);
    if (!owner || process_is_alive(*owner)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    std::error_code gone;
    fs::remove_all(it->path(), gone);
    if (!gone) removed.push_back(it->path());
  }
  return removed;
}

std::expected<fs::path, std::string> prepare_artifact_dir_in(const fs::path& root, std::string_view payload,
                                                             const ZipExtractLimits& limits) {
  const std::string sha = sha256_hex(payload);
  const fs::path folder = root / fmt::format("{}{}", kArtifactFolderPrefix, sha);
  if (artifact_marker_present(folder)) {
    if (!is_private_dir(folder)) return std::unexpected(artifact_refusal("reuse", folder));
    // A crash while another build was unpacked is cleaned up by whichever start comes next.
    if (is_private_dir(root)) remove_stale_artifact_temps(root);
    return folder;
  }
  if (auto made = make_artifact_cache_root(root); !made) return std::unexpected(made.error());
  // Its parent too: whoever may rename entries there could swap the root after the check.
  for (const fs::path& level : {root.parent_path(), root}) {
    if (!is_private_dir(level)) return std::unexpected(artifact_refusal("use", level));
  }
  remove_stale_artifact_temps(root);

  std::array<unsigned char, 8> random{};
  if (auto drawn = fill_os_random(random); !drawn) return std::unexpected(fmt::format("rand: {}", drawn.error()));
  const fs::path temp =
      root / fmt::format("{}{}{}{}-{}", kArtifactFolderPrefix, sha, kArtifactTempInfix, ::getpid(),
                         hex_encode(std::string_view(reinterpret_cast<const char*>(random.data()), random.size())));
  std::error_code ec;
  if (fs::symlink_status(temp, ec).type() != fs::file_type::not_found) fs::remove_all(temp, ec);
  if (::mkdir(temp.c_str(), 0700) != 0) {
    return std::unexpected(fmt::format("mkdir {}: {}", temp.string(), std::strerror(errno)));
  }
  if (auto extracted = extract_zip_safely(payload, temp, limits); !extracted) {
    fs::remove_all(temp, ec);
    return std::unexpected(extracted.error());
  }
  make_artifact_programs_executable(temp);
  // Left in place on failure: the next start removes it once this process is gone.
  if (auto marked = write_artifact_marker(temp); !marked) return std::unexpected(marked.error());
  if (::rename(temp.c_str(), folder.c_str()) == 0) return folder;
  const int err = errno;
  fs::remove_all(temp, ec);
  if (artifact_marker_present(folder)) {
    // Another start finished the same extraction first.
    if (is_private_dir(folder)) return folder;
    return std::unexpected(artifact_refusal("reuse", folder));
  }
  return std::unexpected(fmt::format("rename {} -> {}: {}", temp.string(), folder.string(), std::strerror(err)));
}

std::expected<fs::path, std::string> prepare_artifact_dir(std::string_view payload) {
  return prepare_artifact_dir_in(artifact_cache_root(), payload);
}

std::optional<fs::path> remembered_artifact_dir(const fs::path& root, std::string_view identity) {
  if (!is_private_dir(root)) return std::nullopt;
  const fs::path note = artifact_note_path(root, identity);
  UniqueFd fd(::open(note.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
  char text[65] = {};
  if (::read(fd.get(), text, 65) != 64) return std::nullopt;
  const std::string_view sha(text, 64);
  if (!artifact_name_is_lower_hex(sha)) return std::nullopt;
  const fs::path folder = root / fmt::format("{}{}", kArtifactFolderPrefix, sha);
  if (!artifact_marker_present(folder) || !is_private_dir(folder)) return std::nullopt;
  remove_stale_artifact_temps(root);
  return folder;
}

void remember_artifact_dir(const fs::path& root, std::string_view identity, const fs::path& folder) {
  const std::string name = folder.filename().string();
  if (!name.starts_with(kArtifactFolderPrefix) || folder.parent_path() != root) return;
  const std::string_view sha = std::string_view(name).substr(kArtifactFolderPrefix.size());
  if (sha.size() != 64 || !artifact_name_is_lower_hex(sha) || !is_private_dir(root)) return;
  (void)write_file_atomically(artifact_note_path(root, identity), sha, false);
}

}  // namespace sorbel
