#pragma once
// Identifiers in square brackets, as SQL Server and Access write them, and the update list of a
// MERGE statement in that quoting.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/sql/text.h"  // quote_ident_bracket

namespace sorbel {

// "t.[c] = s.[c]" for every column not in `keys` (exact, case-sensitive), in column order.
std::vector<std::string> merge_update_assignments_bracket(const std::vector<std::string>& columns,
                                                          const std::set<std::string>& keys);

}  // namespace sorbel
