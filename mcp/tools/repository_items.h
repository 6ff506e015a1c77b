#pragma once
// The one way the tools change a workspace's repository.json (the list of items the console
// shows): read, changed and written back under the workspace's "repository" store lock, through a
// temporary file and a rename, so that two tools (or two servers) never lose each other's items.

#include <filesystem>
#include <functional>

#include "engine/base/json/value.h"

namespace sorbel::mcp {

enum class MissingRepository { Create, Skip };

// Hands the items (a JSON array) to `edit` and writes them back. A missing file starts as an
// empty list with Create and is left alone with Skip. False, with nothing written, when the lock
// is not had, the file does not read (64 MiB cap), its text is not a JSON array, it is missing
// with Skip, or the write fails. A byte-order mark is dropped.
bool edit_repository_items(const std::filesystem::path& workspace, MissingRepository missing,
                           const std::function<void(Json& items)>& edit);

}  // namespace sorbel::mcp
