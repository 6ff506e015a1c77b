#pragma once
// What a DuckDB program held to a workspace's files may open: the folders it reads with
// everything below them, the files it reads one by one, and the one folder it may write into
// (its call's own private folder). The engine writes the lists into a file of that folder and
// starts our duckdb program with "-confine FILE"; the program gives the lists to DuckDB
// (allowed_directories and allowed_paths with external access off, so DuckDB itself refuses
// anything else, links followed), keeps its own readers to them and has the system refuse every
// write outside the private folder.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace sorbel {

struct FileConfinement {
  std::vector<std::string> folders;  // absolute and canonical, no trailing "/"
  std::vector<std::string> files;    // absolute and canonical
  std::string writable;              // absolute; empty until the call's private folder exists
};

// The file's text: a line "writable\t{path}", then a line "folder\t{path}" or "file\t{path}"
// per entry. A path holding a tab or a line feed is left out (it is then not readable).
std::string file_confinement_text(const FileConfinement& confinement);

// Reads that text back. Error: "line {n} of the confinement file is not an entry" for a line of
// another form, "the confinement file names no private folder" without a writable line.
std::expected<FileConfinement, std::string> parse_file_confinement(std::string_view text);

// Whether `path` (any spelling, relative to the working folder; links followed) may be read
// under `confinement`: its canonical form is a listed file, or lies inside a listed folder or
// the writable one. A path that cannot be resolved (it does not exist) may not.
bool file_confinement_allows(const FileConfinement& confinement, const std::filesystem::path& path);

}  // namespace sorbel
