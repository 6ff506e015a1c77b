#pragma once
// The SQL that makes a DuckDB extension available to a script.

#include <string>
#include <string_view>

namespace sorbel {

// "INSTALL x; LOAD x; " (or the community form) when runs may download extensions
// (duckdb_extension_downloads_allowed), else only "LOAD x; "; ends in a blank so that it can be
// put in front of other SQL.
std::string extension_load_sql(std::string_view name, bool community);

}  // namespace sorbel
