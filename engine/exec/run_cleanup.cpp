#include "engine/exec/run_cleanup.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/base/text.h"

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

}  // namespace sorbel
