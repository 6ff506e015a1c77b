#pragma once
// The component catalog document as the server hands it out: the catalog resource and the
// catalog tools read the same parsed document, built once per process.


#include "engine/base/json/value.h"

namespace sorbel::mcp {

// The parsed embedded catalog; {"components": []} when its text does not parse. Parsed on
// first use behind a once-only guard, read-only afterwards. Never fails.
const Json& component_catalog();

}  // namespace sorbel::mcp
