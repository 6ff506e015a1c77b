/*
 * Writes the statements that load a DuckDB extension, installing it first where downloads are
 * allowed.
 */
#include "engine/readers/extension_sql.h"

#include <fmt/format.h>

#include "engine/context/duckdb_extensions.h"

namespace sorbel {

std::string extension_load_sql(std::string_view name, bool community) {
  // LOAD alone needs a copy that is already installed.
  if (!duckdb_extension_downloads_allowed()) return fmt::format("LOAD {}; ", name);
  if (community) return fmt::format("INSTALL {} FROM community; LOAD {}; ", name, name);
  return fmt::format("INSTALL {}; LOAD {}; ", name, name);
}

}  // namespace sorbel
