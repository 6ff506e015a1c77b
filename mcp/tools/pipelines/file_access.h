#pragma once
// What the pipeline file tools share: reading a pipeline file within the pipeline size cap,
// the checks a document passes before it is written, and writing it.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/json/value.h"

namespace sorbel::mcp {

// The checks `sorbel-runner validate` makes, on a document about to be written: it must be a
// pipeline ("not a valid pipeline: {}"), its properties must pass the lint and it must
// compile; a failure reads "{refusal}: {why}". With `workspace`, its connection files are
// merged first, as a run would (a connection that cannot be merged is left to the compile).
// The result is the `validation` member: {"ok": true, "stageCount": n}.
std::expected<JsonValue, std::string> check_pipeline_before_write(
    const Json& document, const std::optional<std::filesystem::path>& workspace,
    std::string_view refusal);

// Writes `text` over `path` through a hidden temporary file and a rename, so that a failed write
// leaves the old file whole. Error: "write {path}: {reason}"; a protected file
// (protected_file_kind_anywhere) is not written: "write {path}: that path holds {what it
// holds}, which sorbel-mcp does not write".
std::expected<void, std::string> write_pipeline_text(const std::filesystem::path& path,
                                                     std::string_view text);

// Refuses a document that holds the mask read_pipeline shows in place of a secret
// (masked_secret_member), which written back would replace the secret: "pipeline member
// '{name}' holds ***, the mask read_pipeline shows in place of a secret (not written); give the
// secret as a ${ENV:KEY} placeholder, or leave the member out of an update's patch".
std::expected<void, std::string> check_no_masked_secret(const Json& document);

// A path as the results show it: its text, bytes that are not UTF-8 replaced by U+FFFD.
std::string shown_path(const std::filesystem::path& path);

// Refuses an `id` that would not stay one file name under pipelines/: the argument's name and
// the engine's reason ("invalid {what} '{id}': it names a file, ...").
std::expected<void, std::string> check_plain_pipeline_id(std::string_view id, std::string_view what);

}  // namespace sorbel::mcp
