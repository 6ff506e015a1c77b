#include "engine/base/files/partial_file.h"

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

#include "engine/base/files/durable_sync.h"
#include "engine/base/os_random.h"
#include "engine/base/process/liveness.h"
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

namespace {

// The partial entries beside `target` made for it whose writer is gone and whose type (link not
// followed) is `type`, removed: a file by unlink, a folder with everything in it, once a placing
// its writer left half done is put back (undo_dead_placing); a folder whose placing cannot be put
// back stays.
DeadPartialSweep remove_dead_partials(const fs::path& target, mode_t type) {
  DeadPartialSweep out;
  const std::string target_name = target.filename().string();
  if (target_name.empty()) return out;
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  UniqueFd dir_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) return out;
  DIR* dir = ::fdopendir(::fcntl(dir_fd.get(), F_DUPFD_CLOEXEC, 0));
  if (dir == nullptr) return out;
  std::vector<std::pair<std::string, PartialFileName>> dead;
  while (const struct dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    auto partial = read_partial_file_name(name);
    if (!partial || !partial_file_writer_is_gone(*partial)) continue;
    // Only this target's own partial files: the name must be the one the target gives.
    if (partial_file_path(target, partial->suffix).filename() != name) continue;
    dead.emplace_back(std::string(name), std::move(*partial));
  }
  ::closedir(dir);
  for (const auto& [name, partial] : dead) {
    struct stat st {};
    if (::fstatat(dir_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || (st.st_mode & S_IFMT) != type)
      continue;
    const fs::path path = target.parent_path() / name;
    if (type == S_IFDIR) {
      auto undone = undo_dead_placing(folder / name, target);
      if (!undone) {
        out.kept.push_back(fmt::format("{}: a stopped run's placing (process {}) could not be undone, and its folder {} "
                                       "is kept: {}",
                                       target.string(), *partial.owner, path.string(), undone.error()));
        continue;
      }
      if (*undone)
        out.undone.push_back(fmt::format("{}: a stopped run's placing (process {}) was undone; the target holds what "
                                         "it held before that run",
                                         target.string(), *partial.owner));
      // remove_all removes links found inside as links, never what they point to.
      std::error_code ec;
      fs::remove_all(folder / name, ec);
      if (!ec) out.removed.push_back(path);
    } else if (::unlinkat(dir_fd.get(), name.c_str(), 0) == 0) {
      out.removed.push_back(path);
    }
  }
  return out;
}

}  // namespace

std::vector<fs::path> remove_dead_partial_files_in(const fs::path& folder, std::string_view target_suffix) {
  std::vector<fs::path> removed;
  UniqueFd dir_fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) return removed;
  DIR* dir = ::fdopendir(::fcntl(dir_fd.get(), F_DUPFD_CLOEXEC, 0));
  if (dir == nullptr) return removed;
  std::vector<std::string> dead;
  while (const struct dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    auto partial = read_partial_file_name(name);
    if (!partial || !partial->target_name.ends_with(target_suffix) || !partial_file_writer_is_gone(*partial)) continue;
    dead.emplace_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : dead) {
    struct stat st {};
    if (::fstatat(dir_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(dir_fd.get(), name.c_str(), 0) == 0) removed.push_back(folder / name);
  }
  return removed;
}

std::vector<fs::path> remove_dead_partial_files(const fs::path& target) {
  return remove_dead_partials(target, S_IFREG).removed;
}

DeadPartialSweep remove_dead_partial_folders(const fs::path& target) { return remove_dead_partials(target, S_IFDIR); }

fs::path partial_set_target(const fs::path& path) {
  const fs::path folder = path.parent_path();
  const auto partial = read_partial_file_name(folder.filename().native());
  if (!partial || partial->target_name != path.filename().native()) return path;
  return folder.parent_path() / path.filename();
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

namespace {

// Makes an entry beside `target` under a partial name with `make` (which fails with EEXIST on a
// name already taken), trying another random name on EEXIST, up to kCreateAttempts names.
Result<fs::path> make_partial_entry(const fs::path& target, const PartialFile::SuffixSource& suffix,
                                    const std::function<int(const fs::path&)>& make) {
  auto failed = [&](std::string_view reason) {
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    return other_error(fmt::format("could not create a partial file beside {} in the folder {}: {}", target.string(),
                                   folder.string(), reason));
  };
  if (target.filename().empty()) return failed("the target names no file");
  int last_error = EEXIST;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    auto random = suffix();
    if (!random) return failed(random.error().message());
    fs::path candidate = partial_file_path(target, *random);
    if (make(candidate) == 0) return candidate;
    last_error = errno;
    if (last_error != EEXIST) break;
  }
  return failed(std::strerror(last_error));
}

}  // namespace

Result<PartialFile> PartialFile::create(const fs::path& target, const SuffixSource& suffix) {
  // A run killed while it wrote (SIGKILL, a crash, a lost machine) leaves its partial file:
  // the next write of the same target clears what such writers left, and only that.
  (void)remove_dead_partial_files(target);
  // O_EXCL fails on any existing name, a symbolic link included, so nothing planted under
  // the name is ever opened or written through.
  TRY_ASSIGN(fs::path path, make_partial_entry(target, suffix, [](const fs::path& candidate) {
               int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
               if (fd < 0) return -1;
               ::close(fd);
               return 0;
             }));
  return PartialFile(std::move(path), target);
}

Result<PartialFile> PartialFile::create_set(const fs::path& target, FileSetShape shape) {
  return create_set(target, std::move(shape), [] { return owned_partial_suffix(); });
}

Result<PartialFile> PartialFile::create_set(const fs::path& target, FileSetShape shape, const SuffixSource& suffix) {
  (void)remove_dead_partial_files(target);
  DeadPartialSweep swept = remove_dead_partial_folders(target);
  // mkdir fails on any existing name, a symbolic link included.
  TRY_ASSIGN(fs::path folder, make_partial_entry(target, suffix, [](const fs::path& candidate) {
               return ::mkdir(candidate.c_str(), 0700);
             }));
  PartialFile out(folder / target.filename(), target);
  out.folder_ = std::move(folder);
  out.shape_ = std::move(shape);
  out.recovery_notes_ = std::move(swept.undone);
  for (std::string& kept : swept.kept) out.recovery_notes_.push_back(std::move(kept));
  return out;
}

PartialFile::PartialFile(PartialFile&& other) noexcept
    : path_(std::exchange(other.path_, fs::path())),
      target_(std::move(other.target_)),
      folder_(std::exchange(other.folder_, fs::path())),
      shape_(std::move(other.shape_)),
      recovery_notes_(std::move(other.recovery_notes_)) {}

PartialFile& PartialFile::operator=(PartialFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::exchange(other.path_, fs::path());
    target_ = std::move(other.target_);
    folder_ = std::exchange(other.folder_, fs::path());
    shape_ = std::move(other.shape_);
    recovery_notes_ = std::move(other.recovery_notes_);
  }
  return *this;
}

PartialFile::~PartialFile() { discard(); }

Result<void> PartialFile::publish() {
  if (path_.empty()) return {};
  const fs::path& partial = folder_.empty() ? path_ : folder_;
  std::string reason;
  if (!folder_.empty() && shape_.max_partitions != 0) {
    // A partitioned write that made more partitions than its limit is refused whole.
    auto made = count_partition_folders(folder_ / target_.filename(), shape_.partition_depth, shape_.max_partitions);
    if (made && *made > shape_.max_partitions) {
      discard();
      return query_error(shape_.too_many);
    }
    if (!made) reason = made.error();
  }
  if (!reason.empty()) {
    // Refused before anything moved.
  } else if (!folder_.empty()) {
    if (auto placed = place_file_set(folder_, target_, shape_); !placed) reason = placed.error();
  } else if (auto placed = rename_synced(path_, target_); !placed) {
    // The file's data is durable before the name points at it, and the name after.
    reason = placed.error();
  }
  if (!reason.empty()) {
    std::string message = fmt::format("publishing {} from {}: {}", target_.string(), partial.string(), reason);
    discard();
    return query_error(std::move(message));
  }
  if (folder_.empty()) {
    path_.clear();
  } else {
    // What the placed entries replaced is left in the folder.
    discard();
  }
  return {};
}

void PartialFile::discard() noexcept {
  if (path_.empty()) return;
  if (folder_.empty()) {
    ::unlink(path_.c_str());
  } else {
    std::error_code ec;
    fs::remove_all(folder_, ec);
    folder_.clear();
  }
  path_.clear();
}

std::expected<void, NewFileFailure> publish_new_file(const std::filesystem::path& target, std::string_view text) {
  auto fail = [](std::string why) { return std::unexpected(NewFileFailure{false, std::move(why)}); };
  auto partial = PartialFile::create(target);
  if (!partial) return fail(partial.error().message());
  UniqueFd fd(::open(partial->path().c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return fail(std::strerror(errno));
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(std::strerror(n < 0 ? errno : EIO));
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0 || fd.close() != 0) return fail(std::strerror(errno));
  // link() never replaces: the name is ours only if nobody published it first.
  if (::link(partial->path().c_str(), target.c_str()) != 0) {
    const int err = errno;
    partial->discard();
    return std::unexpected(NewFileFailure{err == EEXIST, std::strerror(err)});
  }
  partial->discard();
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  if (UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.valid()) ::fsync(dir.get());
  return {};
}

}  // namespace sorbel
