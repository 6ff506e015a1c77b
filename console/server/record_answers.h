#pragma once
// The answers made of records about the workspace rather than of its settings: asset ids,
// assets, catalog entries, lineage, impact and run histories. Every console and editor route
// that answers such records answers through here, whatever the caller's role, so that a
// credential in its own form is never part of what an asset or a lineage says (the secrecy
// rule, engine/doc/secret_fields.h).

#include <string>
#include <string_view>

#include "console/server/response.h"
#include "engine/base/json/value.h"

namespace sorbel {

// `value` through mask_record_credentials, then answer_json.
ConsoleResponse answer_records_json(Json value);

// The failure of such a route, whose text may quote an address (a DuckDB message naming the
// database it could not attach): answer_json_error with the message through mask_credentials.
ConsoleResponse answer_records_error(std::string status, std::string_view message);

}  // namespace sorbel
