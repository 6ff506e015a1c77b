#pragma once
// The names of files a writer makes in a folder that other writers share and that a later
// commit (a lake table's log or metadata) may or may not come to name: "{stem}-sorbel-{host}-{pid}
// {extension}", the writer's identity (writer_tag.h) inside the name, so that what a killed run
// left can be told from what a live one is still writing and from what other writers made.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/process/writer_tag.h"

namespace sorbel {

inline constexpr std::string_view kOwnedFileMarker = "-sorbel-";

// "{stem}-sorbel-{own_writer_tag('-')}{extension}" (extension with its dot: ".parquet").
std::string owned_file_name(std::string_view stem, std::string_view extension);

// The writer an owned_file_name names: the tag after the last marker, followed by a ".". Nothing
// for any other name.
std::optional<WriterTag> owned_file_writer(std::string_view file_name);

// The regular files directly in `folder` (links not followed) whose name ends in `extension` and
// carries a writer that is gone (owned_file_writer, writer_is_gone), sorted. Whether the table
// still names one is the caller's to decide before it removes any. Never fails: a folder that
// cannot be read gives none.
std::vector<std::filesystem::path> dead_owned_files_in(const std::filesystem::path& folder,
                                                       std::string_view extension);

}  // namespace sorbel
