#include "engine/context/engine_settings.h"
#include "engine/exec/run_cleanup.h"

#include <cstdlib>
#include <string>
#include <string_view>

namespace sorbel {

namespace fs = std::filesystem;

namespace {

std::string_view trim(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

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

}  // namespace sorbel
