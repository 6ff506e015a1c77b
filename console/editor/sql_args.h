#pragma once
// More argument readers of the editor's pipeline commands, beside command.h's: a member
// counts only when it has the expected JSON type, so a wrong type reads as absent.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "console/editor/command.h"
#include "engine/base/json/value.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/sqltools/sql_records.h"

namespace sorbel {

// True only when member `key` is the JSON literal true.
bool editor_true_arg(const Json& args, std::string_view key);

// Member `key` when it is a non-negative JSON integer.
std::optional<std::size_t> editor_count_arg(const Json& args, std::string_view key);

// The "pipeline" member (null when absent) read as a document; error "bad pipeline: {reader's
// message}".
std::expected<PipelineDoc, std::string> editor_pipeline_arg(const Json& args);

// The "inputs" member: [[relation name, [Column...]], ...]. Absent, or any element not of
// exactly that form, gives no inputs at all (a half-read list would bind the SQL against a
// wrong set of relations).
UpstreamSchemas editor_upstream_inputs(const Json& args);

}  // namespace sorbel
