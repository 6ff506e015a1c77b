#include "engine/base/files/file_set_placing.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "engine/base/text.h"
#include "engine/base/unique_fd.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

std::string system_reason() { return std::strerror(errno); }

// The names in an open folder, "." and ".." left out, sorted.
std::expected<std::vector<std::string>, std::string> folder_entries(int dir_fd) {
  DIR* dir = ::fdopendir(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  if (dir == nullptr) return std::unexpected(system_reason());
  // fdopendir shares the offset of the descriptor it was given: start from the first entry.
  ::rewinddir(dir);
  std::vector<std::string> names;
  while (const struct dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// What the entry `name` of a folder is, its link not followed; nothing when there is none.
std::optional<mode_t> entry_type(int dir_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st.st_mode & S_IFMT;
}

// Whether the entry `name` is a folder or a link to one.
bool is_folder_followed(int dir_fd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir_fd, name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
}

// "roads" of "roads.shp"; the whole name when it has no extension.
std::string_view stem_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
}

bool has_companion_extension(std::string_view name, const std::vector<std::string>& companions) {
  const std::string_view stem = stem_of(name);
  if (stem.size() == name.size()) return false;
  const std::string_view extension = name.substr(stem.size() + 1);
  return std::any_of(companions.begin(), companions.end(),
                     [&](const std::string& c) { return iequals_ascii(c, extension); });
}

// One move made, and how to take it back.
struct Move {
  enum class Kind {
    Added,    // the new entry took a free name
    Swapped,  // the new entry and the old one changed places; the old one is in `from`
    Aside,    // the old entry went to `aside_name` in the aside folder, then the new one came
    Removed,  // an old companion went to `aside_name` in the aside folder
  };
  Kind kind;
  int from;  // the folder the new entry came from
  int to;    // the folder it went to
  std::string name;
  std::string aside_name;
};

class Placing {
 public:
  explicit Placing(int aside_fd) : aside_fd_(aside_fd) {}

  // Moves the entry `name` of `from` onto the same name in `to`.
  std::expected<void, std::string> place(int from, int to, const std::string& name) {
    if (!entry_type(to, name)) {
      if (::renameat2(from, name.c_str(), to, name.c_str(), RENAME_NOREPLACE) == 0) {
        moves_.push_back({Move::Kind::Added, from, to, name, {}});
        return {};
      }
      if (errno == EINVAL) {
        // A file system without the no-replace rename.
        if (::renameat(from, name.c_str(), to, name.c_str()) != 0) return failed(name);
        moves_.push_back({Move::Kind::Added, from, to, name, {}});
        return {};
      }
      // An entry that came meanwhile is replaced like any other.
      if (errno != EEXIST) return failed(name);
    }
    const std::optional<mode_t> new_type = entry_type(from, name);
    if (entry_type(to, name) == std::optional<mode_t>(S_IFDIR) && new_type != std::optional<mode_t>(S_IFDIR)) {
      errno = EISDIR;
      return failed(name);
    }
    if (::renameat2(from, name.c_str(), to, name.c_str(), RENAME_EXCHANGE) == 0) {
      moves_.push_back({Move::Kind::Swapped, from, to, name, {}});
      return {};
    }
    if (errno != EINVAL) return failed(name);
    // No atomic swap here: the old entry steps aside first, which leaves a moment without one.
    auto aside = move_aside(to, name);
    if (!aside) return std::unexpected(aside.error());
    if (::renameat(from, name.c_str(), to, name.c_str()) != 0) {
      const int err = errno;
      (void)::renameat(aside_fd_, aside->c_str(), to, name.c_str());
      errno = err;
      return failed(name);
    }
    moves_.push_back({Move::Kind::Aside, from, to, name, std::move(*aside)});
    return {};
  }

  // Moves the old companion `name` of `to` out of the way.
  std::expected<void, std::string> remove(int to, const std::string& name) {
    auto aside = move_aside(to, name);
    if (!aside) return std::unexpected(aside.error());
    moves_.push_back({Move::Kind::Removed, -1, to, name, std::move(*aside)});
    return {};
  }

  // Takes every move back, the last first. Best effort: a move that cannot be taken back is
  // passed over so that the others still are.
  void undo() {
    for (auto it = moves_.rbegin(); it != moves_.rend(); ++it) {
      const char* name = it->name.c_str();
      switch (it->kind) {
        case Move::Kind::Added: (void)::renameat(it->to, name, it->from, name); break;
        case Move::Kind::Swapped: (void)::renameat2(it->from, name, it->to, name, RENAME_EXCHANGE); break;
        case Move::Kind::Aside:
          (void)::renameat(it->to, name, it->from, name);
          (void)::renameat(aside_fd_, it->aside_name.c_str(), it->to, name);
          break;
        case Move::Kind::Removed: (void)::renameat(aside_fd_, it->aside_name.c_str(), it->to, name); break;
      }
    }
    moves_.clear();
  }

 private:
  std::unexpected<std::string> failed(const std::string& name) const {
    return std::unexpected(fmt::format("{}: {}", name, system_reason()));
  }

  // Renames the entry `name` of `to` to a free name in the aside folder.
  std::expected<std::string, std::string> move_aside(int to, const std::string& name) {
    for (;;) {
      std::string aside = fmt::format(".replaced-{}", next_aside_++);
      if (::renameat2(to, name.c_str(), aside_fd_, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
      if (errno == EEXIST) continue;
      if (errno != EINVAL) return failed(name);
      if (entry_type(aside_fd_, aside)) continue;
      if (::renameat(to, name.c_str(), aside_fd_, aside.c_str()) == 0) return aside;
      return failed(name);
    }
  }

  int aside_fd_;
  std::vector<Move> moves_;
  unsigned next_aside_ = 0;
};

// Places the entries `names` of `from` into `to`, `last` (when among them) after the others,
// then moves out of the way the old companions of the stems placed.
std::expected<void, std::string> place_entries(Placing& placing, int from, int to, const std::vector<std::string>& names,
                                               const std::string& last, const FileSetShape& shape) {
  for (const std::string& name : names)
    if (name != last)
      if (auto placed = placing.place(from, to, name); !placed) return placed;
  if (!shape.companions.empty()) {
    std::vector<std::string_view> stems;
    for (const std::string& name : names)
      if (has_companion_extension(name, shape.companions)) stems.push_back(stem_of(name));
    auto present = folder_entries(to);
    if (!present) return std::unexpected(present.error());
    for (const std::string& old : *present) {
      if (std::find(names.begin(), names.end(), old) != names.end()) continue;
      if (!has_companion_extension(old, shape.companions)) continue;
      if (std::find(stems.begin(), stems.end(), stem_of(old)) == stems.end()) continue;
      if (entry_type(to, old) == std::optional<mode_t>(S_IFDIR)) continue;
      if (auto removed = placing.remove(to, old); !removed) return removed;
    }
  }
  if (std::find(names.begin(), names.end(), last) != names.end())
    if (auto placed = placing.place(from, to, last); !placed) return placed;
  return {};
}

}  // namespace

std::expected<void, std::string> place_file_set(const fs::path& written, const fs::path& target,
                                                const FileSetShape& shape) {
  const std::string name = target.filename().string();
  if (name.empty()) return std::unexpected("the target names no file");
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  UniqueFd written_fd(::open(written.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!written_fd.valid()) return std::unexpected(fmt::format("{}: {}", written.string(), system_reason()));
  UniqueFd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder_fd.valid()) return std::unexpected(fmt::format("{}: {}", folder.string(), system_reason()));
  auto names = folder_entries(written_fd.get());
  if (!names) return std::unexpected(names.error());
  if (names->empty()) return std::unexpected("the write made no file");

  Placing placing(written_fd.get());
  if (!shape.whole_folder && *names == std::vector<std::string>{name} &&
      entry_type(written_fd.get(), name) == std::optional<mode_t>(S_IFDIR) &&
      is_folder_followed(folder_fd.get(), name)) {
    // A folder dataset written where a folder already is: its entries go into that folder.
    UniqueFd from(::openat(written_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    UniqueFd to(::openat(folder_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!from.valid() || !to.valid()) return std::unexpected(fmt::format("{}: {}", name, system_reason()));
    auto inner = folder_entries(from.get());
    if (!inner) return std::unexpected(inner.error());
    auto placed = place_entries(placing, from.get(), to.get(), *inner, std::string(), shape);
    if (!placed) placing.undo();
    return placed;
  }
  auto placed = place_entries(placing, written_fd.get(), folder_fd.get(), *names, name, shape);
  if (!placed) placing.undo();
  return placed;
}

}  // namespace sorbel
