#pragma once
// The web editor's file API, POST /api/fs/{operation} with {"path": ..., "content": ...}:
// exists, read, write, mkdir, remove and readdir on files of the workspace, and nothing else.

#include <filesystem>
#include <string_view>

#include "console/server/body_budget.h"
#include "console/server/response.h"
#include "engine/records/forms/identity_forms.h"

namespace sorbel {

// Largest file the API reads or writes; the editor's documents are far smaller.
inline constexpr std::size_t kWebFileApiMaxBytes = std::size_t{32} << 20;

// `workspace` must be canonical. The path is checked before the operation is looked at: a
// missing or empty "path" is 400 "path required"; a path that leaves the workspace, by its text
// or through a link, 400 "path escapes the workspace"; a protected file
// (engine/context/workspace/protected_files.h: the .sorbel folder whole, secrets files, the audit log,
// run records and saved state) 400 with its refusal text, whatever the operation. An unknown
// operation is 404 "unknown fs op: {name}". Writes replace the file through a temporary file
// and a rename, so a reader never sees half a document and a link in the file's place is
// replaced, not followed. The workspace folder itself, and a folder holding a protected file,
// cannot be removed. A caller below `role` admin reads a file with its secrets masked
// (mask_secret_text_document: JSON members, "name = value" lines, credentials in their own
// form) and not the settings' context file at all (400 "that path holds the workspace's context
// variables, which only an admin reads through the file API"); the router keeps writes, folders
// and removals to admins. A pipeline document an admin writes is recorded as deployed.
// A file read takes its share of `answers` (answer_budget.h) before it is read: 413 for one
// over kMaxAnsweredFileBytes, 503 while the budget has no room.
ConsoleResponse web_file_api(const std::filesystem::path& workspace, std::string_view operation,
                             std::string_view body, ConsoleRole role, RequestBodyBudget& answers);

}  // namespace sorbel
