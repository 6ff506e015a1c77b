#pragma once
// The file-name pattern rule of the FTP and SFTP sources (and of archive-member filters): "*"
// stands for any run of characters, also none; "?" for exactly one character (one Unicode code
// point, never one byte of it); every other character only for itself, case-sensitively. The
// whole name must match the whole pattern.

#include <string_view>

namespace sorbel {

// Never fails. Bytes that are not UTF-8 each count as one character equal only to itself.
// Runs in time proportional to pattern length times name length at worst.
bool wildcard_match(std::string_view pattern, std::string_view name);

}  // namespace sorbel
