#pragma once
// The read and land ends that the engine's own row steps (chunking, PII redaction, jq, near
// duplicates) share: every upstream row as JSON in, every output row landed whole.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

// The stage settings' text member `key`, else `fallback`.
std::string row_step_setting(const Json& settings, std::string_view key, std::string_view fallback = {});

// The rows of `input` ("SELECT * FROM input;"). When there are none, `output` is created empty
// with the input's columns and the result is nullopt. Errors of the read or the creation are
// returned unchanged.
Result<std::optional<std::vector<JsonValue>>> read_row_step_input(const NativeCall& call,
                                                                        std::string_view input,
                                                                        std::string_view output);

// What an engine row step starts from: the output relation (settings `node_id`, else the
// stage's relation) and the rows of the settings' `upstream`; no rows after `output` was
// created empty like the input.
struct RowStepInput {
  std::string output;
  std::optional<std::vector<JsonValue>> rows;
};

// Cancelled when the run's flag is set; otherwise the output name and the upstream rows
// (read_row_step_input). Errors of the read or the creation are returned unchanged.
Result<RowStepInput> start_row_step(const NativeCall& call);

// Replaces `output` with `rows` in order (the spill infers the column types from all rows).
Result<void> land_row_step_output(const NativeCall& call, std::string_view output, const std::vector<JsonValue>& rows);

// `row` (an object, else an empty object) with `key` set to `value`: an existing member keeps
// its place, a new one goes last. Pass the row by move where it is not needed again.
Json row_with_member(Json row, const std::string& key, Json value);

}  // namespace sorbel
