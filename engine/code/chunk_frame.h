#pragma once
// The read and land ends that the engine's own row steps (chunking, PII redaction, jq, near
// duplicates) share: every upstream row as JSON in, every output row landed whole.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json_value.h"
#include "engine/error.h"
#include "engine/exec/loop_native.h"

namespace sorbel {

// The stage settings' text member `key`, else `fallback`.
std::string settings_text(const Json& settings, std::string_view key, std::string_view fallback = {});

// The rows of `input` ("SELECT * FROM input;"). When there are none, `output` is created empty
// with the input's columns and the result is nullopt. Errors of the read or the creation are
// returned unchanged.
Result<std::optional<std::vector<JsonValue>>> read_rows_or_create_empty(const NativeCall& call,
                                                                        std::string_view input,
                                                                        std::string_view output);

// Replaces `output` with `rows` in order (the spill infers the column types from all rows).
Result<void> land_rows(const NativeCall& call, std::string_view output, const std::vector<JsonValue>& rows);

// A copy of `row` (an object, else an empty object) with `key` set to `value`: an existing
// member keeps its place, a new one goes last.
Json with_member(const Json& row, const std::string& key, Json value);

}  // namespace sorbel
