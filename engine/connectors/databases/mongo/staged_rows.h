#pragma once
// The staged rows of a MongoDB sink: the file DuckDB wrote with COPY ... (FORMAT JSON, ARRAY
// false), one JSON object per line with the column names as keys, read back in batches so that
// the sink holds at most a few batches of rows at a time, whatever the size of the relation.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/base/unique_fd.h"

namespace sorbel {

// The read buffer; it is not a limit on the length of a line.
inline constexpr std::size_t kStagedRowBufferBytes = 1024 * 1024;
// The longest line read. A stored document may take at most 16 MiB, and its JSON line is rarely
// more than three times its BSON: a longer line could never be written, and reading it whole
// would only use up memory.
inline constexpr std::size_t kStagedRowMaxBytes = 48 * 1024 * 1024;

struct StagedRow {
  std::uint64_t line = 0;  // counting from 1, blank lines included
  std::string text;        // the line, white space trimmed from both ends
};

struct StagedRowReader {
  UniqueFd fd;
  std::uint64_t batch_size = 1;  // at least 1
  std::uint64_t lines_read = 0;
  bool done = false;
  std::string buffer;     // bytes read and not yet taken, from `offset` on
  std::size_t offset = 0;
  std::size_t scanned = 0;  // buffer[offset, scanned) holds no line feed: a long line is scanned once
};

// Opens the staged file; a batch size of 0 reads one row at a time. Error text: "reading staged
// rows: {}" with the system's message.
std::expected<StagedRowReader, std::string> open_staged_rows(const std::filesystem::path& path,
                                                             std::uint64_t batch_size);

// The next batch of rows in file order: up to the batch size, fewer at the end of the file, none
// once the file is read (or after an error). Blank lines are skipped but counted. Rows are read,
// not parsed: the sink parses them where it converts them, on its insert threads. Error texts
// (the reader is done after any): "reading staged row {n}: {}" for a read failure or a line
// longer than kStagedRowMaxBytes.
std::expected<std::vector<StagedRow>, std::string> read_staged_batch(StagedRowReader& reader);

// The row's JSON value. The bare tokens NaN, Infinity and -Infinity that DuckDB prints for
// non-finite floats are read as those doubles. Error text: "staged row {n}: {}" with the
// display text of duckdb_json_error.
std::expected<Json, std::string> parse_staged_row(const StagedRow& row);

}  // namespace sorbel
