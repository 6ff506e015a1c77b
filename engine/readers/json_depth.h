#pragma once
// The nesting-depth check of the JSON sources. DuckDB infers a type for every level of a
// document, and the time it takes grows with the depth far faster than with the size (a few
// tens of thousands of levels hold a run for minutes), so a local JSON file is scanned for its
// depth before DuckDB is given it.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "engine/base/json/value.h"

namespace sorbel {

// The deepest nesting of arrays and objects a JSON source may hold; the XML reader's limit.
inline constexpr std::size_t kJsonSourceMaxDepth = 10000;

// Streams the file at `path` once through a fixed buffer, counting the open arrays and objects
// outside strings, and stops at the first that goes deeper than `max_depth`. The refusal names
// the file, the limit and the byte where it was passed; none when the file stays within it,
// cannot be opened as a regular file (DuckDB then reports the file as it finds it) or is
// compressed (gzip or zstd; DuckDB decompresses it, and it is not scanned).
std::optional<std::string> json_file_depth_refusal(const std::string& path, std::size_t max_depth = kJsonSourceMaxDepth);

// build_json_read_sql for src.json and src.jsonl, after the depth check of a local file named
// by "path" (not a URL or a glob pattern, which DuckDB expands itself). Error: the refusal.
std::expected<std::string, std::string> build_json_source_sql(const Json& props,
                                                             const std::vector<Column>& declared = {});

}  // namespace sorbel
