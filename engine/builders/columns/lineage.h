#pragma once
// Which column becomes which across a rename node, read the same way by the rename builder and
// by the plan's column-set inference, so that the plan's idea of a rename's output columns is
// the one the SQL produces.

#include <string>
#include <utility>
#include <vector>

#include "engine/base/json/value.h"

namespace sorbel {

// The (from, to) rename pairs of a rename node: "renames" (or, when that key is missing,
// "columns") elements with from/source and to/target, else the key/value pairs of "mapping".
std::vector<std::pair<std::string, std::string>> column_lineage_entry(const Json& props);

}  // namespace sorbel
