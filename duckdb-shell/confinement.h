#pragma once
// A session held to a workspace's files ("-confine FILE", engine/base/files/file_confinement.h): the
// program may then write only into the private folder the file names, the system refusing every
// other write of this process and whatever it starts (Landlock); DuckDB reads only the listed
// files and folders, with external access off before the script's first statement (DuckDB then
// refuses to change the lists or the temporary folder, to turn it back on and to load any
// extension not built in); and the program's own readers (workbooks) open only what the lists
// allow, links followed. Nothing of it can be undone from the script.

#include <expected>
#include <optional>
#include <string>

#include "engine/base/files/file_confinement.h"

namespace sorbel::shell {

// Reads and checks the confinement file. Error: "Error: cannot read the confinement file {path}:
// {reason}" or the parser's message after "Error: ".
std::expected<FileConfinement, std::string> read_confinement_file(const std::string& path);

// Has the system refuse every write of this process, and of every process it starts, outside
// `folder` (creating, changing, renaming, linking or removing files and folders). Irreversible.
// Error: "Error: this system cannot keep the program from writing files (Landlock: {reason}),
// so no session is held to a workspace's files here" where Landlock is missing or refused.
std::expected<void, std::string> restrict_writes_to(const std::string& folder);

// The statements that give the lists to DuckDB: the temporary folder inside the private one,
// allowed_directories (the listed folders and the private one) and allowed_paths (the listed
// files), then external access off.
std::string confinement_settings_sql(const FileConfinement& confinement);

// The process's confinement, set once before the session opens; null when it has none. The
// program's own file readers ask it.
const FileConfinement* session_confinement();
void set_session_confinement(FileConfinement confinement);

// None when `path` may be opened by the program's own readers; otherwise DuckDB's refusal text
// for it ("Permission Error: Cannot access file \"{path}\" - file system operations are disabled
// by configuration").
std::optional<std::string> confined_open_refusal(const std::string& path);

}  // namespace sorbel::shell
