#pragma once
// The staging line of one row: the row's compact JSON text, byte for byte what nlohmann's
// dump() gives (keys in the row's own order, non-ASCII kept as it is, non-finite numbers as
// null), appended to a buffer without building a string per row first. Staging files take
// millions of rows, and dump()'s per-byte decoding and one allocation per row were most of the
// cost of writing them.

#include <string>
#include <string_view>

#include "engine/base/json/value.h"

namespace sorbel {

// Appends the compact JSON text of `value` to `out`. Returns false, with `out` as it was, when a
// string of `value` is not UTF-8; the caller then learns the reason from dump(), which throws.
bool append_json_text(std::string& out, const Json& value);

// Appends `s` as a JSON string, escaped as append_json_text escapes strings. Returns false, with
// `out` possibly extended, when `s` is not UTF-8.
bool append_json_string_text(std::string& out, std::string_view s);

}  // namespace sorbel
