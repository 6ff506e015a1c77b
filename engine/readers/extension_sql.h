#pragma once
// The SQL that makes a DuckDB extension available to a script.

#include <string>
#include <string_view>

namespace sorbel {

// "INSTALL x; LOAD x; " (or the community form), or only "LOAD x; " when the workspace policy
// restricts the network; ends in a blank so that it can be put in front of other SQL.
std::string extension_load_sql(std::string_view name, bool community);

}  // namespace sorbel
