#pragma once
// Reading and replacing the workspace's JSON store files (schedules, plans, alert rules and
// state, the delivery ledger, the freshness memory): the absent-file rule and the
// new-file-and-rename replacement written once for all of them.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/files/file_text.h"

namespace sorbel {

// The text of a store file a workspace may not have: nothing when no entry exists at `path`
// (a symbolic link whose target is missing is an entry, and reading it fails) or when the text
// is only white space; otherwise the file's UTF-8 text, refused past `max_bytes` (EFBIG).
std::expected<std::optional<std::string>, TextReadError> read_store_text(const std::filesystem::path& path,
                                                                         std::size_t max_bytes);

// Makes the file's folder when missing, then replaces the file through a new file and a rename
// (write_file_atomically, with `sync` through to the disk), so that a reader sees the old file
// or the new one. Error: the system's reason, without the path.
std::expected<void, std::string> replace_store_file(const std::filesystem::path& path, std::string_view text,
                                                    bool sync);

}  // namespace sorbel
