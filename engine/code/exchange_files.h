#pragma once
// Exchange files: how steps that run code in another process hand it rows and take rows back
// through files beside the run's database, in Parquet or Arrow IPC stream form.

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "engine/exec/engine_context.h"

namespace sorbel {

// One interchange format and what it means for the files and the SQL.
struct InterchangeFormat {
  std::string_view word;        // "parquet" or "arrow"
  std::string_view extension;   // "parquet" or "arrows"
  std::string_view copy_option; // "FORMAT PARQUET" or "FORMAT ARROWS"
  std::string_view prefix;      // put before the statements that write or read such a file
  std::string_view reader;      // "read_parquet" or "read_arrow"
};

// The format of a word from choose_interchange ("arrow" or anything else for Parquet).
const InterchangeFormat& interchange_format(std::string_view word);

// "arrow" when Arrow is usable and an "arrow" entry (trimmed, any ASCII case) comes before every
// "parquet" entry; "parquet" otherwise. Unknown words are skipped.
std::string choose_interchange(std::span<const std::string> declared, bool arrow_usable);

// Whether DuckDB's arrow extension installs and loads for this host (the policy's restricted
// network mode only loads it), asked of the context's DuckDB program once per process.
bool arrow_interchange_usable(const EngineContext& ctx);

// "read_parquet('{}')" or "read_arrow('{}')" around a path already made safe by sql_path_literal.
std::string interchange_read_expr(std::string_view format, std::string_view path_literal);

// The input, output and script files of one node beside `base` (the run database file):
// "{base name}.py-in-{tag}.json", "{base name}.py-out-{tag}.json", "{base name}.py-{tag}.py",
// where the tag is the relation with every character but ASCII letters, digits and '-' turned
// into one '_'.
std::array<std::filesystem::path, 3> exchange_file_paths(const std::filesystem::path& base,
                                                         std::string_view relation);

// The path's text with '\' turned into '/' and each single quote doubled, for a single-quoted
// DuckDB string; the caller adds the quotes.
std::string sql_path_literal(const std::filesystem::path& path);

// The rows of `relation` in the run database; 0 when the count cannot be had. Never fails.
std::uint64_t count_table_rows(const EngineContext& ctx, const std::string& database,
                               std::string_view relation);

}  // namespace sorbel
