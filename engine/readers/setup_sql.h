#pragma once
// Session statements (extensions, secrets, attached databases) that run before a node's own
// statement.

#include <string>
#include <string_view>

#include "engine/doc/json_value.h"

namespace sorbel {

// The setup text of a node: statements each ending in "; ", or the empty text when the
// component needs nothing. Never fails.
std::string build_setup_sql(std::string_view component_id, const Json& props);

}  // namespace sorbel
