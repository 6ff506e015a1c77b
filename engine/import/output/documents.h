#pragma once
// Where the import writes its documents. A document's file name is built from names inside the
// job files (the job's name, a component's unique name), which the import does not control:
// such a name must never lead a file outside the output folder, nor onto a device, a hidden
// file or a link planted there. Folders are opened level by level without following links, so
// that a folder link already inside the output folder cannot carry a document out of it.

#include <filesystem>
#include <string>
#include <string_view>

#include "engine/base/unique_fd.h"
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

// A folder of the output, open for writing documents into.
struct ImportFolder {
  UniqueFd fd;
  std::filesystem::path path;  // for messages
};

// The folder `relative` (plain components, as the import names them; empty: `out` itself) below
// `out`, `out` created with its parents when missing, then each folder below it created when
// missing and opened one level at a time without following a link. A symbolic link standing
// anywhere below `out` (a folder link planted there, perhaps pointing outside) is refused,
// never written through; `out` itself is the user's choice and may be one. Other "create
// {folder}: {reason}".
Result<ImportFolder> open_import_folder(const std::filesystem::path& out, const std::filesystem::path& relative);

// Writes `text` as `file_name` in `folder` through a new file and a rename inside that open
// folder (write_file_atomically_in), so that a document is either whole or absent and lands
// where the folder was opened; the name is checked with import_output_path first. Other
// "write {}: {}" naming the file on failure.
Result<void> write_import_document(const ImportFolder& folder, std::string_view file_name, std::string_view text);

}  // namespace sorbel
