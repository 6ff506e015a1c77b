#pragma once
// The files a database layer stage hands rows through: a folder of its own in the run's private
// folder, and a row file written through a buffer as the rows come, or read back in pieces.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

// "{run folder}/rows-{n}-{node id made of letters, digits, - and _}", created empty (mode 0700)
// for this attempt. It is removed when the RowFolder goes, unless kept: a source's view may read
// its file for the rest of the run, and it goes with the run's folder then. Error (Query):
// "creating the folder for the copied rows: {reason}".
class RowFolder {
 public:
  static Result<RowFolder> create(const NativeCall& call, std::string_view node_id);
  RowFolder(RowFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  RowFolder(const RowFolder&) = delete;
  RowFolder& operator=(const RowFolder&) = delete;
  RowFolder& operator=(RowFolder&&) = delete;
  ~RowFolder();
  const std::filesystem::path& path() const { return path_; }
  void keep() { path_.clear(); }

 private:
  explicit RowFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// A file created exclusively (mode 0600, never through a link) and written through a 1 MiB
// buffer. Errors (Query): "writing the copied rows: {reason}".
class RowFileWriter {
 public:
  static Result<RowFileWriter> create(const std::filesystem::path& file);
  RowFileWriter(RowFileWriter&& other) noexcept;
  RowFileWriter(const RowFileWriter&) = delete;
  RowFileWriter& operator=(const RowFileWriter&) = delete;
  RowFileWriter& operator=(RowFileWriter&&) = delete;
  ~RowFileWriter();
  Result<void> write(std::string_view bytes);
  Result<void> close();
  std::uint64_t bytes() const { return bytes_; }

 private:
  RowFileWriter() = default;
  Result<void> flush();
  int fd_ = -1;
  std::string buffer_;
  std::uint64_t bytes_ = 0;
};

// Reads a file in pieces of at most 1 MiB; an empty piece at its end. Errors (Query): "reading
// the rows to write: {reason}".
class RowFileReader {
 public:
  static Result<RowFileReader> open(const std::filesystem::path& file);
  RowFileReader(RowFileReader&& other) noexcept;
  RowFileReader(const RowFileReader&) = delete;
  RowFileReader& operator=(const RowFileReader&) = delete;
  RowFileReader& operator=(RowFileReader&&) = delete;
  ~RowFileReader();
  Result<std::string_view> next();

 private:
  RowFileReader() = default;
  int fd_ = -1;
  std::string buffer_;
};

// "1 row", "2 rows".
std::string layer_rows_word(std::uint64_t n);

// `pattern` with its {} (or {0}) standing for `value`.
std::string layer_format_with(std::string_view pattern, std::string_view value);

// One column of a row file as a source's SQL reads it back: the column's name and the DuckDB
// expression of its value, with {} standing for the column's text. The expression gives NULL only
// for NULL: a text for which it fails, or gives NULL, is a value the column cannot hold.
struct LayerTypedColumn {
  std::string name;
  std::string duckdb_value;
};

// The typed value of `column` from its `text` (an expression): NULL for NULL, else the column's
// expression, failing with "column {name}: the value '{text, at most 80 characters}' does not
// fit DuckDB's {type}" where the expression cannot read the text.
std::string layer_typed_value(const LayerTypedColumn& column, std::string_view text);

// Runs a layered source's `sql` (kDatabaseLayerMarker standing for the rows) with the marker
// replaced by a typed read of `file`, a headerless CSV of the columns in order (NULL as an
// unquoted empty field), each value read by layer_typed_value. True when the SQL left a view that
// reads the file whenever it is read (keep the file for the run), false when it read the rows
// into a table. DuckDB's other errors come back with the file shown as "the copied rows".
Result<bool> run_layer_source_sql(const NativeCall& call, std::string sql, const std::filesystem::path& file,
                                  const std::vector<LayerTypedColumn>& columns);

}  // namespace sorbel
