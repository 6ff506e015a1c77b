#pragma once
// Reading a pipeline file for a check that runs nothing (`validate`, `sql check`): both report
// a file that cannot be read or parsed in the same words.

#include <expected>
#include <filesystem>
#include <string>

#include "engine/base/json/value.h"
#include "engine/doc/pipeline_doc.h"

namespace sorbel {

// The document of the file: its bytes (read_pipeline_bytes, so a regular file within the
// pipeline size cap), which must be valid UTF-8, a leading byte-order mark dropped, parsed.
// Errors: "read: {why}", "read: stream did not contain valid UTF-8", "parse: {why}".
std::expected<PipelineDoc, std::string> read_checked_pipeline_file(
    const std::filesystem::path& path);
// As above; `value`, when given, also receives the file's JSON value (members the document
// model does not keep, such as `partition`, included).
std::expected<PipelineDoc, std::string> read_checked_pipeline_file(const std::filesystem::path& path,
                                                                   Json* value);

}  // namespace sorbel
