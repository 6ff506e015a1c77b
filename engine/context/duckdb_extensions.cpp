/*
 * Decides which DuckDB extensions can be used by asking the duckdb program for its list and
 * parsing what it prints. When downloads are allowed, an extension counts as usable without the
 * program being asked. Otherwise duckdb_extension_inventory supplies one inventory per program,
 * held in memory for the life of the process. It is filled through cached_extension_inventory,
 * which reuses an answer on disk while a key built from file sizes and modification times still
 * matches, and runs the program when it does not.
 */
#include "engine/context/duckdb_extensions.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "engine/base/files/file_text.h"
#include "engine/base/process/child_process.h"
#include "engine/base/sha256.h"
#include "engine/base/text.h"
#include "engine/context/engine_settings.h"
#include "engine/context/policy.h"
#include "engine/context/process_env.h"

namespace sorbel {

namespace {

// parse_extension_inventory relies on these three columns in this order.
constexpr std::string_view kInventorySql =
    "SELECT extension_name, array_to_string(aliases, ','), install_mode FROM duckdb_extensions() "
    "WHERE installed;";
constexpr auto kProbeTimeLimit = std::chrono::seconds(15);
constexpr std::size_t kProbeOutputLimit = 1 << 20;

// The extensions every DuckDB library the engine runs with has built in; they stay usable when
// the program cannot be asked (a probe that fails must not turn a plain Parquet read into an
// error).
constexpr std::string_view kAlwaysBuiltIn[] = {"core_functions", "json", "parquet"};

// Empty parts are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty part. The
// parts are views into `text`, which must outlive them.
std::vector<std::string_view> split_on(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

}  // namespace

namespace {

// Failure is told by `error` alone; an empty result without it is a real, empty answer.
std::string probe_output(const std::filesystem::path& duckdb_bin, std::optional<std::string>& error) {
  ChildSpec spec;
  spec.program = duckdb_bin;
  spec.args = {":memory:", "-noheader", "-c", std::string(kInventorySql)};
  spec.out = ChildOutput::Capture;
  spec.err = ChildOutput::Capture;
  spec.out_limit = kProbeOutputLimit;
  spec.err_limit = kProbeOutputLimit;
  ChildWatch watch;
  watch.deadline = std::chrono::steady_clock::now() + kProbeTimeLimit;
  auto result = run_child(spec, watch);
  if (!result) {
    error = fmt::format("{} could not be started", duckdb_bin.string());
    return {};
  }
  if (!result->succeeded()) {
    error = fmt::format("{} did not list its extensions: {}", duckdb_bin.string(), trim_view(result->err));
    return {};
  }
  return std::move(result->out);
}

namespace fs = std::filesystem;

std::optional<fs::path> home_folder() {
  auto home = get_env_var("HOME");
  if (!home || home->empty()) return std::nullopt;
  return fs::path(*home);
}

// "<size> <modified ns>" of a file, or "-" when it cannot be looked at.
std::string file_stamp(const fs::path& file) {
  struct stat st {};
  // "-" also differs from any real stamp, so a file that appears or vanishes changes the key.
  if (::stat(file.c_str(), &st) != 0) return "-";
  return fmt::format("{} {}", st.st_size,
                     static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec);
}

// What the inventory of `duckdb_bin` depends on, one line per thing; none without a home folder.
std::optional<std::string> inventory_key(const fs::path& duckdb_bin) {
  auto home = home_folder();
  if (!home) return std::nullopt;
  std::error_code ec;
  const fs::path program = fs::absolute(duckdb_bin, ec);
  if (ec) return std::nullopt;
  // The library beside the program is stamped too, so that replacing it alone also makes the kept
  // answer stale.
  std::string key = fmt::format("program {} {}\nlibrary {}\n", program.string(), file_stamp(program),
                                file_stamp(program.parent_path() / "libduckdb.so"));
  std::vector<std::string> files;
  const fs::path extensions = *home / ".duckdb" / "extensions";
  // A missing extensions folder sets `ec` and ends the loop at once; the key then covers only the
  // program and the library.
  for (fs::recursive_directory_iterator it(extensions, ec), end; !ec && it != end; it.increment(ec)) {
    // Past this many files there is no key, and the caller asks the program without using the
    // disk.
    if (files.size() > 10000) return std::nullopt;
    if (it->is_regular_file(ec))
      files.push_back(fmt::format("extension {} {}\n", fs::relative(it->path(), extensions, ec).string(),
                                  file_stamp(it->path())));
  }
  // Directory order is unspecified; sorting gives the same files the same key each time.
  std::sort(files.begin(), files.end());
  for (const std::string& f : files) key += f;
  return key;
}

// One file per program, so that runs of different DuckDB programs keep their own answers.
std::optional<fs::path> inventory_cache_file(const fs::path& duckdb_bin) {
  fs::path base;
  // A relative XDG_CACHE_HOME is ignored in favour of ".cache" in the home folder.
  if (auto xdg = get_env_var("XDG_CACHE_HOME"); xdg && !xdg->empty() && fs::path(*xdg).is_absolute()) {
    base = *xdg;
  } else if (auto home = home_folder()) {
    base = *home / ".cache";
  } else {
    return std::nullopt;
  }
  std::error_code ec;
  const std::string program = fs::absolute(duckdb_bin, ec).string();
  // The hash turns a path with slashes into a short file name. Should two programs share one,
  // their keys still differ by the program path, so neither reads the other's answer.
  return base / "sorbel" / ("duckdb-extensions-" + sha256_hex(program).substr(0, 16));
}

}  // namespace

ExtensionInventory cached_extension_inventory(const std::filesystem::path& duckdb_bin) {
  const auto key = inventory_key(duckdb_bin);
  const auto file = inventory_cache_file(duckdb_bin);
  if (key && file) {
    // The key, a line "--", then the program's answer as it printed it.
    if (auto kept = read_utf8_text_file(*file, kProbeOutputLimit + 64 * 1024)) {
      // The "--" line is part of the comparison. Without it, removing the last extension in sorted
      // order would leave a key that is a mere prefix of the kept one, and the old answer would
      // still match.
      const std::string head = *key + "--\n";
      if (kept->starts_with(head)) return parse_extension_inventory(std::string_view(*kept).substr(head.size()));
    }
  }
  std::optional<std::string> error;
  std::string printed = probe_output(duckdb_bin, error);
  // A failure is not written to disk, so a later process asks again.
  if (error) {
    ExtensionInventory none;
    none.probe_error = std::move(error);
    return none;
  }
  // The key was taken before the program ran, so an extension installed in between makes the next
  // comparison fail rather than go unnoticed. A failed write is ignored, since the answer is
  // already in hand.
  if (key && file) {
    std::error_code ec;
    fs::create_directories(file->parent_path(), ec);
    if (!ec) (void)write_file_atomically(*file, *key + "--\n" + printed, /*sync=*/false);
  }
  return parse_extension_inventory(printed);
}

// Asks the program on each call, neither reading nor writing the kept answer.
ExtensionInventory probe_extension_inventory(const std::filesystem::path& duckdb_bin) {
  std::optional<std::string> error;
  std::string printed = probe_output(duckdb_bin, error);
  if (error) {
    ExtensionInventory none;
    none.probe_error = std::move(error);
    return none;
  }
  return parse_extension_inventory(printed);
}

const char* extension_presence_name(ExtensionPresence presence) {
  switch (presence) {
    case ExtensionPresence::BuiltIn: return "built-in";
    case ExtensionPresence::Installed: return "installed";
    case ExtensionPresence::Missing: return "missing";
  }
  return "missing";
}

// What the program reported wins; the fixed list only fills gaps. With an empty inventory "json"
// is BuiltIn and "httpfs" is Missing.
ExtensionPresence ExtensionInventory::presence(std::string_view name) const {
  if (auto it = known.find(name); it != known.end()) return it->second;
  for (std::string_view always : kAlwaysBuiltIn)
    if (always == name) return ExtensionPresence::BuiltIn;
  return ExtensionPresence::Missing;
}

ExtensionInventory parse_extension_inventory(std::string_view printed) {
  ExtensionInventory inventory;
  for (std::string_view line : split_on(printed, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<std::string_view> fields = split_on(line, '\t');
    // Drops lines of another shape, including the empty part after the last newline.
    if (fields.size() != 3 || trim_view(fields[0]).empty()) continue;
    const ExtensionPresence presence = trim_view(fields[2]) == "STATICALLY_LINKED"
                                           ? ExtensionPresence::BuiltIn
                                           : ExtensionPresence::Installed;
    // Aliases get the same presence as the name: "httpfs", "http,https,s3" and "REPOSITORY" make
    // four entries, all Installed.
    inventory.known[std::string(trim_view(fields[0]))] = presence;
    if (!trim_view(fields[1]).empty())
      for (std::string_view alias : split_on(fields[1], ','))
        if (!trim_view(alias).empty()) inventory.known[std::string(trim_view(alias))] = presence;
  }
  return inventory;
}

const ExtensionInventory& duckdb_extension_inventory() {
  static std::mutex mutex;
  // Entries are never erased or replaced, so the returned reference stays valid after the lock is
  // released.
  static std::map<std::string, std::unique_ptr<ExtensionInventory>, std::less<>> by_program;
  auto bin = resolve_duckdb_bin(std::nullopt);
  const std::string key = bin ? bin->string() : std::string();
  // Held while the program runs, so concurrent first callers wait for one probe instead of each
  // starting their own.
  std::lock_guard lock(mutex);
  auto& slot = by_program[key];
  // A failed probe fills the slot as well, so it is not retried for this program within the
  // process. An unresolved program uses the empty key.
  if (!slot) {
    if (bin) {
      slot = std::make_unique<ExtensionInventory>(cached_extension_inventory(*bin));
    } else {
      slot = std::make_unique<ExtensionInventory>();
      slot->probe_error = bin.error();
    }
  }
  return *slot;
}

bool duckdb_extension_downloads_allowed() {
  return current_engine_settings().extension_downloads && !restricted_network_mode();
}

bool duckdb_extension_usable(std::string_view name) {
  // Tested first so that the program is not started when its answer would not matter.
  if (duckdb_extension_downloads_allowed()) return true;
  return duckdb_extension_inventory().presence(name) != ExtensionPresence::Missing;
}

// Keeps the order of `names`, and a name given twice is listed twice.
std::vector<std::string> unusable_duckdb_extensions(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& name : names)
    if (!duckdb_extension_usable(name)) out.push_back(name);
  return out;
}

}  // namespace sorbel
