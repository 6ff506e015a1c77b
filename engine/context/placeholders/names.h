#pragma once
// The placeholder names a pipeline asks its user for: every `${name}` in node properties
// except those always resolved without the user (environment and vault references,
// "workspace", "projectroot" and the date tokens).

#include <set>
#include <string>

#include "engine/base/json/value.h"

namespace sorbel {

// Adds the names found in the strings of `value` (at any depth, never in object keys) to
// `names`, which orders them byte-wise. Call once per node's properties with one set to
// gather a whole pipeline. Never fails.
void collect_placeholder_names(const Json& value, std::set<std::string>& names);

}  // namespace sorbel
