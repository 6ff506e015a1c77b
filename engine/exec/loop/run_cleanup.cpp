#include "engine/exec/loop/run_cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "engine/base/process/fault_point.h"
#include "engine/base/process/writer_tag.h"
#include "engine/base/text.h"
#include "engine/base/unique_fd.h"
#include "engine/context/engine_settings.h"

namespace sorbel {

namespace fs = std::filesystem;

void cleanup_run_database(const fs::path& database) noexcept {
  if (database.empty()) return;
  try {
    std::error_code ec;
    fs::remove(database, ec);

    // The session preamble gives DuckDB a spill folder named after the database file.
    if (auto temp = current_engine_settings().temp_dir; temp && database.has_filename())
      fs::remove_all(fs::path(*temp) / database.filename(), ec);

    fs::path wal = database;
    wal += ".wal";
    fs::remove(wal, ec);

    if (!database.has_parent_path() || !database.has_filename()) return;
    std::string prefix = database.filename().string() + ".";
    fs::directory_iterator it(database.parent_path(), ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::string name = it->path().filename().string();
      if (name.starts_with(prefix) && name.ends_with(".parquet")) fs::remove(it->path(), ec);
    }
  } catch (...) {
    // Cleanup never changes a run's outcome: a file that cannot go simply stays.
  }
}

RunDatabaseGuard::~RunDatabaseGuard() { cleanup_run_database(database_); }

void remove_all_files(const std::vector<fs::path>& paths) noexcept {
  for (const auto& path : paths) {
    std::error_code ec;
    fs::remove(path, ec);
  }
}


namespace {

// Owner records and /proc records are a few hundred bytes; anything longer is not ours.
constexpr std::size_t kRecordCap = 4096;
constexpr std::string_view kRunFolderPrefix = "sorbel_run_";
constexpr std::string_view kOwnerMagic = "sorbel run owner 1";

enum class ReadOutcome { Read, Missing, Unreadable };

// Reads a small file without following a link at its last step. Missing: it does not exist.
ReadOutcome read_small_file(const fs::path& path, std::string& out) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return errno == ENOENT || errno == ESRCH ? ReadOutcome::Missing : ReadOutcome::Unreadable;
  out.clear();
  std::array<char, 1024> buf;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    // A process that ends while its record is read: its record is gone.
    if (n < 0) return errno == ESRCH ? ReadOutcome::Missing : ReadOutcome::Unreadable;
    if (n == 0) return ReadOutcome::Read;
    out.append(buf.data(), static_cast<std::size_t>(n));
    if (out.size() > kRecordCap) return ReadOutcome::Unreadable;
  }
}

std::string first_line(const fs::path& path) {
  std::string text;
  if (read_small_file(path, text) != ReadOutcome::Read) return {};
  return std::string(trim_view(text.substr(0, text.find('\n'))));
}

std::string boot_id() { return first_line("/proc/sys/kernel/random/boot_id"); }

std::string pid_namespace() {
  std::array<char, 256> buf;
  const ssize_t n = ::readlink("/proc/self/ns/pid", buf.data(), buf.size());
  return n > 0 && static_cast<std::size_t>(n) < buf.size() ? std::string(buf.data(), static_cast<std::size_t>(n))
                                                          : std::string();
}

template <class T>
std::optional<T> parse_decimal_field(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

struct OwnerRecord {
  int pid = 0;
  std::uint64_t start_ticks = 0;
  std::string boot;
  std::string pid_ns;
  std::string database;
};

// "<magic>\npid <n>\nstart <ticks>\nboot <id>\npidns <link>\ndatabase <name>\n"
std::optional<OwnerRecord> parse_owner(std::string_view text) {
  OwnerRecord r;
  bool has_pid = false, has_start = false;
  std::size_t line_no = 0;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;  // cut short
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    if (line_no++ == 0) {
      if (line != kOwnerMagic) return std::nullopt;
      continue;
    }
    const auto sp = line.find(' ');
    if (sp == std::string_view::npos) return std::nullopt;
    const std::string_view key = line.substr(0, sp), value = line.substr(sp + 1);
    if (key == "pid") {
      auto pid = parse_decimal_field<int>(value);
      if (!pid || *pid <= 0) return std::nullopt;
      r.pid = *pid;
      has_pid = true;
    } else if (key == "start") {
      auto ticks = parse_decimal_field<std::uint64_t>(value);
      if (!ticks) return std::nullopt;
      r.start_ticks = *ticks;
      has_start = true;
    } else if (key == "boot") {
      r.boot = value;
    } else if (key == "pidns") {
      r.pid_ns = value;
    } else if (key == "database") {
      r.database = value;
    }
  }
  if (!has_pid || !has_start || r.boot.empty() || r.pid_ns.empty()) return std::nullopt;
  return r;
}

enum class OwnerState { Alive, Gone, Unknown };

OwnerState owner_state(const OwnerRecord& r, const std::string& our_boot, const std::string& our_ns) {
  if (our_boot.empty() || our_ns.empty()) return OwnerState::Unknown;
  if (r.boot != our_boot) return OwnerState::Gone;   // every process of an earlier boot has ended
  if (r.pid_ns != our_ns) return OwnerState::Unknown;  // its ids mean nothing here
  std::string stat;
  switch (read_small_file(fmt::format("/proc/{}/stat", r.pid), stat)) {
    case ReadOutcome::Missing: return OwnerState::Gone;
    case ReadOutcome::Unreadable: return OwnerState::Unknown;
    case ReadOutcome::Read: break;
  }
  auto ticks = process_start_ticks(r.pid);
  if (!ticks) return OwnerState::Unknown;
  // The same id on a process started at another time: the owner ended and the id was reused.
  return *ticks == r.start_ticks ? OwnerState::Alive : OwnerState::Gone;
}

// Whether the writer named in a record-less run folder's name (create_run_folder's form, after
// the prefix and an optional kind) is provably gone.
bool named_writer_is_gone(std::string_view name) {
  name.remove_prefix(kRunFolderPrefix.size());
  for (std::string_view kind : {"done_", "dbt_"}) {
    if (name.starts_with(kind)) {
      name.remove_prefix(kind.size());
      break;
    }
  }
  auto reading = read_writer_tag(name, '-');
  if (!reading || reading->tag.pid == 0) return false;
  name.remove_prefix(reading->length);
  if (!name.starts_with('-')) return false;
  name.remove_prefix(1);
  const auto underscore = name.find('_');
  if (underscore == std::string_view::npos) return false;
  const auto ticks = parse_decimal_field<std::uint64_t>(name.substr(0, underscore));
  if (!ticks) return false;
  if (writer_is_gone(reading->tag)) return true;
  if (reading->tag.host != this_host_tag()) return false;
  // Its id on a process started at another time: the writer ended and the id was reused.
  const auto now = process_start_ticks(static_cast<int>(reading->tag.pid));
  return now && *now != *ticks;
}

bool plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

}  // namespace

std::string current_boot_id() noexcept {
  try {
    return boot_id();
  } catch (...) {
    return {};
  }
}

std::optional<std::uint64_t> process_start_ticks(int pid) noexcept {
  try {
    std::string stat;
    if (read_small_file(fmt::format("/proc/{}/stat", pid), stat) != ReadOutcome::Read)
      return std::nullopt;
    // The command name (field 2) is in parentheses and may itself hold spaces and ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(stat).substr(close + 1);
    // Field 3 (the state) is the first after it; the start time is field 22.
    for (int field = 3;; ++field) {
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      const auto end = rest.find_first_of(" \n");
      const std::string_view token = rest.substr(0, end);
      if (token.empty()) return std::nullopt;
      if (field == 22) return parse_decimal_field<std::uint64_t>(token);
      if (end == std::string_view::npos) return std::nullopt;
      rest.remove_prefix(end);
    }
  } catch (...) {
    return std::nullopt;
  }
}

bool write_run_folder_owner(const fs::path& folder, const std::string& database_name) noexcept {
  try {
    const int pid = static_cast<int>(::getpid());
    auto ticks = process_start_ticks(pid);
    const std::string boot = boot_id();
    const std::string ns = pid_namespace();
    if (!ticks || boot.empty() || ns.empty()) return false;
    const std::string record = fmt::format("{}\npid {}\nstart {}\nboot {}\npidns {}\ndatabase {}\n",
                                           kOwnerMagic, pid, *ticks, boot, ns, database_name);
    // Written whole under another name first: a reader never sees half a record.
    const fs::path partial = folder / (std::string(kRunFolderOwnerFile) + ".partial");
    {
      UniqueFd fd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
      if (!fd.valid()) return false;
      std::string_view left = record;
      while (!left.empty()) {
        const ssize_t n = ::write(fd.get(), left.data(), left.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        left.remove_prefix(static_cast<std::size_t>(n));
      }
    }
    std::error_code ec;
    fs::rename(partial, folder / kRunFolderOwnerFile, ec);
    return !ec;
  } catch (...) {
    return false;
  }
}

std::optional<fs::path> create_run_folder(const fs::path& parent, std::string_view kind,
                                          const std::string& database_name) {
  const auto ticks = process_start_ticks(static_cast<int>(::getpid()));
  std::string templ = (parent / fmt::format("{}{}{}-{}_XXXXXX", kRunFolderPrefix, kind, own_writer_tag('-'),
                                            ticks.value_or(0)))
                          .string();
  // mkdtemp creates the folder with mode 0700 and fails rather than reuse an existing name.
  if (::mkdtemp(templ.data()) == nullptr) return std::nullopt;
  fs::path folder(templ);
  test_fault_point("run-folder");
  // Lets a later run tell this folder from one still in use once we are gone, by more than the
  // name says (the boot, the pid namespace).
  write_run_folder_owner(folder, database_name);
  return folder;
}

std::size_t remove_stale_run_folders(const fs::path& temp_dir) noexcept {
  std::size_t removed = 0;
  try {
    const std::string our_boot = boot_id();
    const std::string our_ns = pid_namespace();
    if (our_boot.empty() || our_ns.empty()) return 0;  // no /proc: no owner can be told
    // The temporary folder of a busy machine holds thousands of entries, and every run sweeps it
    // while its DuckDB starts: the names are read as the system gives them, and only those of run
    // folders become paths.
    std::vector<std::string> names;
    {
      std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(temp_dir.c_str()), ::closedir);
      if (!folder) return 0;
      while (const dirent* item = ::readdir(folder.get())) {
        const std::string_view name = item->d_name;
        if (!name.starts_with(kRunFolderPrefix)) continue;
        if (item->d_type != DT_DIR && item->d_type != DT_UNKNOWN) continue;
        names.emplace_back(name);
      }
    }
    for (const std::string& name : names) {
      const fs::path entry = temp_dir / name;
      struct stat st {};
      if (::lstat(entry.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        continue;
      std::string text;
      std::optional<OwnerRecord> owner;
      if (read_small_file(entry / kRunFolderOwnerFile, text) == ReadOutcome::Read) owner = parse_owner(text);
      if (owner) {
        if (owner_state(*owner, our_boot, our_ns) != OwnerState::Gone) continue;
        if (plain_file_name(owner->database)) cleanup_run_database(entry / owner->database);
      } else if (!named_writer_is_gone(entry.filename().string())) {
        // Killed before its record was in place, the writer left no run database yet.
        continue;
      }
      std::error_code rm;
      // remove_all deletes links inside the folder as links, never what they point at.
      fs::remove_all(entry, rm);
      if (!rm) ++removed;
    }
  } catch (...) {
    // A sweep that fails leaves folders behind for a later run; the run itself goes on.
  }
  return removed;
}

}  // namespace sorbel
