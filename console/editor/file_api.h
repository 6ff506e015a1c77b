#pragma once
// The web editor's file API, POST /api/fs/{operation} with {"path": ..., "content": ...}:
// exists, read, write, mkdir, remove and readdir on files of the workspace, and nothing else.

#include <filesystem>
#include <string_view>

#include "console/server/response.h"

namespace sorbel {

// Largest file the API reads or writes; the editor's documents are far smaller.
inline constexpr std::size_t kWebFileApiMaxBytes = std::size_t{32} << 20;

// `workspace` must be canonical. The path is checked before the operation is looked at: a
// missing or empty "path" is 400 "path required"; a path that leaves the workspace, by its text
// or through a link, 400 "path escapes the workspace"; key material, secret values and the
// console's access settings (server/file_refusal.h) 400 with their refusal text. An unknown
// operation is 404 "unknown fs op: {name}". Writes replace the file through a temporary file
// and a rename, so a reader never sees half a document and a link in the file's place is
// replaced, not followed. The workspace folder itself cannot be removed.
ConsoleResponse web_file_api(const std::filesystem::path& workspace, std::string_view operation,
                             std::string_view body);

}  // namespace sorbel
