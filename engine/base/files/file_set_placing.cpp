#include "engine/base/files/file_set_placing.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/files/durable_sync.h"
#include "engine/base/process/fault_points.h"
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
std::optional<struct stat> entry_stat(int dir_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

std::optional<mode_t> entry_type(int dir_fd, const std::string& name) {
  auto st = entry_stat(dir_fd, name);
  if (!st) return std::nullopt;
  return st->st_mode & S_IFMT;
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

// Which file an entry is: device and inode, links not followed.
struct EntryId {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  bool operator==(const EntryId&) const = default;
};

std::optional<EntryId> entry_id(int dir_fd, const std::string& name) {
  auto st = entry_stat(dir_fd, name);
  if (!st) return std::nullopt;
  return EntryId{static_cast<std::uint64_t>(st->st_dev), static_cast<std::uint64_t>(st->st_ino)};
}

// One planned move of a journaled placing: the new entry `name` of the written folder onto the
// same name in the target's folder (the old entry there going into the written folder), or, with
// no new entry, an old companion moved out of the way to `aside` in the written folder.
struct PlannedMove {
  std::string name;
  std::optional<EntryId> new_entry;
  std::optional<EntryId> old_entry;
  std::string aside;  // where the old entry goes when it cannot be swapped
};

nlohmann::json id_json(const std::optional<EntryId>& id) {
  if (!id) return nullptr;
  return nlohmann::json::array({id->dev, id->ino});
}

std::optional<EntryId> id_of_json(const nlohmann::json& value) {
  if (!value.is_array() || value.size() != 2 || !value[0].is_number_unsigned() || !value[1].is_number_unsigned())
    return std::nullopt;
  return EntryId{value[0].get<std::uint64_t>(), value[1].get<std::uint64_t>()};
}

// Writes the journal of a placing into the written folder and makes it durable (the file, then
// the folder), before the first move.
std::expected<void, std::string> write_journal(int written_fd, bool into_folder, const std::vector<PlannedMove>& moves) {
  nlohmann::json doc = {{"into", into_folder}, {"moves", nlohmann::json::array()}};
  for (const PlannedMove& m : moves)
    doc["moves"].push_back(
        {{"name", m.name}, {"new", id_json(m.new_entry)}, {"old", id_json(m.old_entry)}, {"aside", m.aside}});
  const std::string text = doc.dump();
  const std::string name(kPlacingJournalName);
  UniqueFd fd(::openat(written_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::unexpected(fmt::format("{}: {}", name, system_reason()));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(fmt::format("{}: {}", name, n < 0 ? system_reason() : "short write"));
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0 || fd.close() != 0 || ::fsync(written_fd) != 0)
    return std::unexpected(fmt::format("{}: {}", name, system_reason()));
  return {};
}

// Removes the journal once the placing is over (placed, or put back), durably.
void drop_journal(int written_fd) {
  if (::unlinkat(written_fd, std::string(kPlacingJournalName).c_str(), 0) == 0) (void)::fsync(written_fd);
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

  // Moves the entry `name` of `from` onto the same name in `to`; an old entry there goes to
  // `aside` in the aside folder when it cannot be swapped.
  std::expected<void, std::string> place(int from, int to, const std::string& name, const std::string& aside) {
    if (!entry_type(to, name)) {
      test_fault_point("placing");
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
    test_fault_point("placing");
    if (::renameat2(from, name.c_str(), to, name.c_str(), RENAME_EXCHANGE) == 0) {
      moves_.push_back({Move::Kind::Swapped, from, to, name, {}});
      return {};
    }
    if (errno != EINVAL) return failed(name);
    // No atomic swap here: the old entry steps aside first, which leaves a moment without one.
    if (auto moved = move_aside(to, name, aside); !moved) return moved;
    if (::renameat(from, name.c_str(), to, name.c_str()) != 0) {
      const int err = errno;
      (void)::renameat(aside_fd_, aside.c_str(), to, name.c_str());
      errno = err;
      return failed(name);
    }
    moves_.push_back({Move::Kind::Aside, from, to, name, aside});
    return {};
  }

  // Moves the old companion `name` of `to` out of the way, to `aside` in the aside folder.
  std::expected<void, std::string> remove(int to, const std::string& name, const std::string& aside) {
    test_fault_point("placing");
    if (auto moved = move_aside(to, name, aside); !moved) return moved;
    moves_.push_back({Move::Kind::Removed, -1, to, name, aside});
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

  // Renames the entry `name` of `to` to `aside` in the aside folder, a name no other entry has.
  std::expected<void, std::string> move_aside(int to, const std::string& name, const std::string& aside) {
    if (::renameat2(to, name.c_str(), aside_fd_, aside.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL) return failed(name);
    if (entry_type(aside_fd_, aside)) {
      errno = EEXIST;
      return failed(name);
    }
    if (::renameat(to, name.c_str(), aside_fd_, aside.c_str()) == 0) return {};
    return failed(name);
  }

  int aside_fd_;
  std::vector<Move> moves_;
};

// A name for the `index`-th old entry set aside in the written folder, which holds `names`.
std::string aside_name(std::size_t index, const std::vector<std::string>& names) {
  for (std::size_t extra = 0;; ++extra) {
    std::string aside = extra == 0 ? fmt::format(".replaced-{}", index) : fmt::format(".replaced-{}-{}", index, extra);
    if (std::find(names.begin(), names.end(), aside) == names.end()) return aside;
  }
}

// Whether the old entry `old` of a folder goes when `made` are placed into it: a companion of a
// stem placed (FileSetShape::companions) that the write did not make again, no folder.
bool is_stale_companion(int dir_fd, const std::string& old, const std::vector<std::string>& made,
                        const FileSetShape& shape) {
  if (shape.companions.empty() || !has_companion_extension(old, shape.companions)) return false;
  if (std::find(made.begin(), made.end(), old) != made.end()) return false;
  const bool stem_placed = std::any_of(made.begin(), made.end(), [&](const std::string& name) {
    return has_companion_extension(name, shape.companions) && stem_of(name) == stem_of(old);
  });
  return stem_placed && entry_type(dir_fd, old) != std::optional<mode_t>(S_IFDIR);
}

// The moves that place the entries `names` of `from` into `to`, `last` (when among them) after
// the others, the old companions of the stems placed moved out of the way before `last`.
std::expected<std::vector<PlannedMove>, std::string> plan_moves(int from, int to, const std::vector<std::string>& names,
                                                                 const std::string& last, const FileSetShape& shape) {
  std::vector<PlannedMove> moves;
  auto add = [&](const std::string& name, bool is_new) {
    PlannedMove m;
    m.name = name;
    if (is_new) m.new_entry = entry_id(from, name);
    m.old_entry = entry_id(to, name);
    m.aside = aside_name(moves.size(), names);
    moves.push_back(std::move(m));
  };
  for (const std::string& name : names)
    if (name != last) add(name, true);
  if (!shape.companions.empty()) {
    auto present = folder_entries(to);
    if (!present) return std::unexpected(present.error());
    for (const std::string& old : *present)
      if (is_stale_companion(to, old, names, shape)) add(old, false);
  }
  if (std::find(names.begin(), names.end(), last) != names.end()) add(last, true);
  return moves;
}

// Places the planned moves journaled: what `written` holds is synced, the journal is made durable
// in it before the first move, and removed once every move is made durable, or put back.
std::expected<void, std::string> place_journaled(const fs::path& written, int written_fd, int from, int to,
                                                 bool into_folder, const std::vector<PlannedMove>& moves) {
  // What is placed is durable before any name points at it.
  if (auto synced = sync_tree(written); !synced) return std::unexpected(synced.error());
  if (auto journal = write_journal(written_fd, into_folder, moves); !journal) return journal;
  Placing placing(written_fd);
  std::expected<void, std::string> placed;
  for (const PlannedMove& m : moves) {
    placed = m.new_entry ? placing.place(from, to, m.name, m.aside) : placing.remove(to, m.name, m.aside);
    if (!placed) break;
  }
  if (placed && ::fsync(to) != 0) placed = std::unexpected(fmt::format("syncing the target's folder: {}", system_reason()));
  if (!placed) placing.undo();
  (void)::fsync(to);
  (void)::fsync(from);
  drop_journal(written_fd);
  return placed;
}

// Errors of a hard link that say this file system or this tree cannot be linked, not that the
// placing must fail.
bool link_refused(int err) { return err == EXDEV || err == EPERM || err == EMLINK || err == ENOTSUP || err == EACCES; }

// Recreates the old entry `name` of `old_fd` in `new_fd`: a folder as a new folder of its mode
// holding links to what it holds, anything else as a hard link (a symbolic link linked as the
// link), each folder made synced once it is filled. Data is never copied. Error: the errno of the
// first step that failed.
int link_old_entry(int old_fd, int new_fd, const std::string& name) {
  auto st = entry_stat(old_fd, name);
  if (!st) return errno;
  if (!S_ISDIR(st->st_mode)) return ::linkat(old_fd, name.c_str(), new_fd, name.c_str(), 0) == 0 ? 0 : errno;
  if (::mkdirat(new_fd, name.c_str(), 0700) != 0) return errno;
  UniqueFd from(::openat(old_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  UniqueFd to(::openat(new_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!from.valid() || !to.valid()) return errno;
  auto inner = folder_entries(from.get());
  if (!inner) return errno != 0 ? errno : EIO;
  for (const std::string& child : *inner)
    if (const int err = link_old_entry(from.get(), to.get(), child); err != 0) return err;
  if (::fchmod(to.get(), st->st_mode & 07777) != 0) return errno;
  // The new folder's names are durable before the swap that shows them.
  return ::fsync(to.get()) == 0 || errno == EINVAL ? 0 : errno;
}

// What became of a try at swapping a folder dataset in whole.
enum class Swap { Done, Unavailable };

// Swaps the written folder dataset `name` of `written_fd` with the folder of its name in
// `folder_fd`, by one rename, after completing it with links to the old entries the write did
// not make again (`made`: the entries it made), stale companions left out. The old folder lands
// in the written folder.
// Unavailable when this cannot be done here (the target is a link or a mount point, a link or
// the exchange is refused): the written folder then holds what it held, plus links the caller
// passes over.
std::expected<Swap, std::string> swap_folder_whole(int written_fd, int folder_fd, const std::string& name,
                                                   const fs::path& written, const std::vector<std::string>& made,
                                                   const FileSetShape& shape) {
  auto target = entry_stat(folder_fd, name);
  struct stat parent {};
  if (!target || !S_ISDIR(target->st_mode) || ::fstat(folder_fd, &parent) != 0 || parent.st_dev != target->st_dev)
    return Swap::Unavailable;
  UniqueFd old_fd(::openat(folder_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  UniqueFd new_fd(::openat(written_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!old_fd.valid() || !new_fd.valid()) return std::unexpected(fmt::format("{}: {}", name, system_reason()));
  auto old_entries = folder_entries(old_fd.get());
  if (!old_entries) return std::unexpected(fmt::format("{}: {}", name, old_entries.error()));
  // What the write made is durable first; the old files linked in are the old set's own, and
  // only the folders that name them are new.
  if (auto synced = sync_tree(written / name); !synced) return std::unexpected(synced.error());
  for (const std::string& entry : *old_entries) {
    if (std::find(made.begin(), made.end(), entry) != made.end()) continue;
    if (is_stale_companion(old_fd.get(), entry, made, shape)) continue;
    if (const int err = link_old_entry(old_fd.get(), new_fd.get(), entry); err != 0) {
      if (link_refused(err)) return Swap::Unavailable;
      errno = err;
      return std::unexpected(fmt::format("{}: {}", (fs::path(name) / entry).string(), system_reason()));
    }
  }
  if (::fchmod(new_fd.get(), target->st_mode & 07777) != 0 || (::fsync(new_fd.get()) != 0 && errno != EINVAL))
    return std::unexpected(fmt::format("{}: {}", name, system_reason()));
  test_fault_point("placing");
  if (::renameat2(written_fd, name.c_str(), folder_fd, name.c_str(), RENAME_EXCHANGE) != 0) {
    if (errno == EINVAL || errno == EXDEV || errno == EBUSY) return Swap::Unavailable;
    return std::unexpected(fmt::format("{}: {}", name, system_reason()));
  }
  if (::fsync(folder_fd) != 0) return std::unexpected(fmt::format("syncing the target's folder: {}", system_reason()));
  (void)::fsync(written_fd);
  return Swap::Done;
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
  std::erase(*names, std::string(kPlacingJournalName));
  if (names->empty()) return std::unexpected("the write made no file");

  if (!shape.whole_folder && *names == std::vector<std::string>{name} &&
      entry_type(written_fd.get(), name) == std::optional<mode_t>(S_IFDIR) &&
      is_folder_followed(folder_fd.get(), name)) {
    // A folder dataset written where a folder already is: its entries replace the old folder's
    // of their names, the others stay. A partitioned write's is done whole by one swap of the
    // folders where this file system allows, so that a reader meets the old dataset or the new
    // one, never a mix.
    UniqueFd from(::openat(written_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!from.valid()) return std::unexpected(fmt::format("{}: {}", name, system_reason()));
    auto inner = folder_entries(from.get());
    if (!inner) return std::unexpected(inner.error());
    // A folder of a set of companions (a Shapefile's in the user's folder) is the user's: it stays
    // the same folder, and the set is placed into it journaled.
    if (shape.companions.empty()) {
      auto swapped = swap_folder_whole(written_fd.get(), folder_fd.get(), name, written, *inner, shape);
      if (!swapped) return std::unexpected(swapped.error());
      if (*swapped == Swap::Done) return {};
    }
    // Otherwise into the folder entry by entry, journaled; links the swap made are passed over.
    UniqueFd to(::openat(folder_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!to.valid()) return std::unexpected(fmt::format("{}: {}", name, system_reason()));
    auto moves = plan_moves(from.get(), to.get(), *inner, std::string(), shape);
    if (!moves) return std::unexpected(moves.error());
    return place_journaled(written, written_fd.get(), from.get(), to.get(), true, *moves);
  }
  auto moves = plan_moves(written_fd.get(), folder_fd.get(), *names, name, shape);
  if (!moves) return std::unexpected(moves.error());
  return place_journaled(written, written_fd.get(), written_fd.get(), folder_fd.get(), false, *moves);
}

namespace {

// What putting back one move of a dead placing takes, found before anything is moved.
struct PutBack {
  enum class Step { None, Exchange, NewBack, OldBack, NewBackThenOld } step = Step::None;
  std::string name;
  int old_from = -1;  // where the old entry waits: the written folder's aside name, or `from`
  std::string old_name;
};

}  // namespace

std::expected<bool, std::string> undo_dead_placing(const fs::path& written, const fs::path& target) {
  const std::string target_name = target.filename().string();
  UniqueFd written_fd(::open(written.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!written_fd.valid()) return std::unexpected(fmt::format("{}: {}", written.string(), system_reason()));
  const std::string journal_name(kPlacingJournalName);
  UniqueFd journal_fd(::openat(written_fd.get(), journal_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!journal_fd.valid()) {
    if (errno == ENOENT) return false;
    return std::unexpected(fmt::format("{}: {}", (written / journal_name).string(), system_reason()));
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(journal_fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(fmt::format("{}: {}", (written / journal_name).string(), system_reason()));
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > (64u << 20)) return std::unexpected(fmt::format("{}: too large", (written / journal_name).string()));
  }
  journal_fd.reset();
  // A journal is durable before the first move: one that does not read whole was cut while it
  // was written, before anything moved.
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("moves") || !doc["moves"].is_array()) {
    drop_journal(written_fd.get());
    return false;
  }
  const bool into = doc.value("into", false);
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  UniqueFd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder_fd.valid()) return std::unexpected(fmt::format("{}: {}", folder.string(), system_reason()));
  UniqueFd from_holder, to_holder;
  int from = written_fd.get();
  int to = folder_fd.get();
  if (into) {
    from_holder.reset(::openat(written_fd.get(), target_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    to_holder.reset(::openat(folder_fd.get(), target_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!from_holder.valid() || !to_holder.valid())
      return std::unexpected(fmt::format("{}: {}", target.string(), system_reason()));
    from = from_holder.get();
    to = to_holder.get();
  }

  // Every move is judged before any is taken back: a placing that cannot be put back whole is
  // left as it is, with its journal, rather than mixed further.
  std::vector<PutBack> steps;
  for (const nlohmann::json& m : doc["moves"]) {
    if (!m.is_object() || !m.contains("name") || !m["name"].is_string())
      return std::unexpected(fmt::format("{}: a move names no entry", (written / journal_name).string()));
    PutBack step;
    step.name = m["name"].get<std::string>();
    const std::optional<EntryId> new_entry = id_of_json(m.value("new", nlohmann::json()));
    const std::optional<EntryId> old_entry = id_of_json(m.value("old", nlohmann::json()));
    const std::string aside = m.value("aside", std::string());
    const std::optional<EntryId> at_to = entry_id(to, step.name);
    const std::optional<EntryId> at_from = entry_id(from, step.name);
    const std::optional<EntryId> at_aside = aside.empty() ? std::nullopt : entry_id(written_fd.get(), aside);
    const bool new_at_to = new_entry && at_to == new_entry;
    if (old_entry && (at_from == old_entry || at_aside == old_entry)) {
      step.old_from = at_from == old_entry ? from : written_fd.get();
      step.old_name = at_from == old_entry ? step.name : aside;
      if (new_at_to) step.step = at_from == old_entry ? PutBack::Step::Exchange : PutBack::Step::NewBackThenOld;
      else if (!at_to) step.step = PutBack::Step::OldBack;
      else return std::unexpected(fmt::format("{}: another entry took the place of the one to put back", step.name));
    } else if (new_at_to) {
      if (old_entry) return std::unexpected(fmt::format("{}: the entry it replaced is gone", step.name));
      step.step = PutBack::Step::NewBack;
    }
    steps.push_back(std::move(step));
  }
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    const char* name = it->name.c_str();
    int rc = 0;
    switch (it->step) {
      case PutBack::Step::None: break;
      case PutBack::Step::Exchange: rc = ::renameat2(from, name, to, name, RENAME_EXCHANGE); break;
      case PutBack::Step::NewBack: rc = ::renameat(to, name, from, name); break;
      case PutBack::Step::OldBack: rc = ::renameat(it->old_from, it->old_name.c_str(), to, name); break;
      case PutBack::Step::NewBackThenOld:
        rc = ::renameat(to, name, from, name);
        if (rc == 0) rc = ::renameat(it->old_from, it->old_name.c_str(), to, name);
        break;
    }
    if (rc != 0) return std::unexpected(fmt::format("putting back {}: {}", it->name, system_reason()));
  }
  if (::fsync(to) != 0) return std::unexpected(fmt::format("syncing {}: {}", folder.string(), system_reason()));
  (void)::fsync(from);
  drop_journal(written_fd.get());
  return true;
}

}  // namespace sorbel
