#pragma once
// The workspace's accepted XSD schemas: <workspace>/.sorbel/xsd_contracts, one "uri fingerprint"
// entry per line. Comment lines ("#"), blank lines and lines that are not entries are kept by
// writers and passed over by readers. Writers hold the "xsd-contracts" store lock and replace
// the file through a rename, so readers (which take no lock) see the old or the new content.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/error.h"

namespace sorbel {

using XsdContract = std::pair<std::string, std::string>;  // (schema URI, fingerprint)

// <workspace>/.sorbel/xsd_contracts; touches nothing.
std::filesystem::path xsd_contracts_path(const std::filesystem::path& workspace);

// Why `uri` cannot be stored as the key of one entry, none when it can: "--uri must be UTF-8
// text"; "--uri may not contain white space or control characters" (C0, DEL, C1 or any Unicode
// white space, which would split the line or start another); "--uri may not begin with \"#\":
// the store would read it as a comment". The empty text passes: the caller requires a URI.
std::optional<std::string> xsd_uri_refusal(std::string_view uri);

// Whether `text` is a SHA-256 digest in hex: exactly 64 digits, either case.
bool is_xsd_fingerprint(std::string_view text);

// One line: the trimmed line's text before its first white space is the key, the trimmed rest
// the value; an entry only when both are non-empty. Blank and "#" lines are no entries.
std::optional<XsdContract> parse_contract_line(std::string_view line);

// The first entry of the lines at or after `*pos` (advanced past it); nullopt at the end.
// Lines end with "\n"; a "\r" before it is accepted.
std::optional<XsdContract> next_xsd_contract(std::string_view text, std::size_t* pos);

// The lines of `text` (without their endings) except the entries whose key is `key`.
std::vector<std::string> keep_other_contract_lines(std::string_view text, std::string_view key);

// Stores `value` for `key` under the store lock and returns the value the key had before (its
// first entry), nullopt when it had none. All older entries of the key go; the new entry is the
// last line. Errors (Other): the store lock's errors; "{path}: {error}" when the store cannot be
// read (also for text that is not UTF-8), its folder made, the temporary file written or
// renamed into place. A failed update leaves the store as it was.
Result<std::optional<std::string>> update_xsd_contract(const std::filesystem::path& workspace,
                                                       std::string_view key, std::string_view value);

// Every entry of the store in file order; empty when there is no store. Takes no lock.
// Error (Other): "{path}: {error}" when the file exists but cannot be read as UTF-8 text.
Result<std::vector<XsdContract>> read_xsd_contracts(const std::filesystem::path& workspace);

}  // namespace sorbel
