#pragma once
// Where the import writes its documents. A document's file name is built from names inside the
// job files (the job's name, a component's unique name), which the import does not control:
// such a name must never lead a file outside the output folder, nor onto a device, a hidden
// file or a link planted there.

#include <filesystem>
#include <string>
#include <string_view>

#include "engine/error.h"

namespace sorbel {

// `name` made safe as one file-name component: "/", "\" and control characters become "_"; an
// empty name, "." and ".." become "_"; a leading "." becomes "_" (no hidden files). Any other
// name is returned as it is, so the names of ordinary jobs and components are kept.
std::string import_file_component(std::string_view name);

// The path of `file_name` (one component, already made safe) in the output folder `out`, after
// checking that it lies directly in `out` once both are made absolute and normal. Config
// "import: {} would be written outside the output folder" otherwise.
Result<std::filesystem::path> import_output_path(const std::filesystem::path& out, std::string_view file_name);

// Writes `text` as `file_name` in `out` through a new file and a rename
// (write_file_atomically), so that a document is either whole or absent; Other "write {}: {}"
// naming the file on failure.
Result<void> write_import_document(const std::filesystem::path& out, std::string_view file_name, std::string_view text);

}  // namespace sorbel
