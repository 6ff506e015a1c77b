#pragma once
// Appending one line to a shared log file that several processes write at once without a lock
// (the audit log): each line reaches the file in a single append-mode write, so lines from
// different writers interleave whole.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace sorbel {

// Opens `path` for appending (created with mode 0644 when missing; a symbolic link in its place
// is refused), writes `line` and a "\n" in one write, preceded by a "\n" when the file is not
// empty and its last byte is not one (a line left unfinished by a writer that stopped half-way
// is ended instead of being joined to this one). The error is the system's text of the failed
// call.
std::expected<void, std::string> append_line_to_file(const std::filesystem::path& path,
                                                     std::string_view line);

// The same for a file already open as `fd` (for reading and appending, O_RDWR | O_APPEND, a
// regular file): the check for an unfinished last line is made before every line, so that a line
// a full disk cut short, whoever wrote it, is ended before the next one. The error is the
// system's text of the failed call; a write that stopped part way leaves a cut line that the
// next append ends.
std::expected<void, std::string> append_line_to_fd(int fd, std::string_view line);

}  // namespace sorbel
