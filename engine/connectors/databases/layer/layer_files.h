#pragma once
// The files a database layer stage hands rows through: a folder of its own in the run's private
// folder, and a row file written through a buffer as the rows come, or read back in pieces.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.h"
#include "engine/exec/duckdb/fifo_beside.h"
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
// buffer, a row at a time (so the longest write is the longest row). Errors (Query): "writing
// the copied rows: {reason}".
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
  std::uint64_t longest_write() const { return longest_; }

 private:
  RowFileWriter() = default;
  Result<void> flush();
  int fd_ = -1;
  std::string buffer_;
  std::uint64_t bytes_ = 0;
  std::uint64_t longest_ = 0;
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

// The DESCRIBE rows ("column_name", "column_type") of a sink's input `relation`: those the run
// took when it made the relation (NativeCall::input_columns), else DuckDB's answer now.
Result<std::vector<JsonValue>> layer_input_columns(const NativeCall& call, const std::string& relation);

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

// The rows a typed read reads, a headerless CSV of the columns in order (NULL as an unquoted
// empty field): a file the copy has finished, whose longest row is known, or the pipe the rows
// come through while the copy goes (RowPipe, engine/exec/duckdb/fifo_beside.h), whose rows
// are at most kLayerPipeRowBytes long.
struct LayerRows {
  std::filesystem::path path;
  std::uint64_t longest_row = 0;  // a file's, line end included
  bool pipe = false;
};

// The longest row a pipe's read takes: DuckDB reads a CSV in buffers that must each hold whole
// rows, and a pipe's in as many buffers at once as it has threads. A copy with a longer row is
// made again into a file, read once it is complete.
inline constexpr std::uint64_t kLayerPipeRowBytes = 1u << 20;

// A typed read's rows written into its pipe as the copy goes. A row longer than
// kLayerPipeRowBytes is not written (the rows go into a file instead); DuckDB's end is looked for
// every 64 KiB of rows, not only when the pipe is full, so that a DuckDB that failed early does
// not let the whole copy run first.
class LayerPipeFeed {
 public:
  enum class Taken { kYes, kTooLong, kDuckdbEnded };
  LayerPipeFeed(RowPipe& pipe, std::function<bool()> duckdb_done)
      : pipe_(pipe), duckdb_done_(std::move(duckdb_done)) {}
  Result<Taken> write(std::string_view row);
  // Whether a row was too long, and whether DuckDB ended before the rows did.
  bool too_long() const { return too_long_; }
  bool duckdb_ended() const { return duckdb_ended_; }

 private:
  RowPipe& pipe_;
  std::function<bool()> duckdb_done_;
  std::uint64_t unlooked_ = 0;  // bytes written since DuckDB's end was last looked at
  bool too_long_ = false;
  bool duckdb_ended_ = false;
};

// Whether a layered source's `sql` reads its rows once, into a table, so that they can come
// through a pipe as the copy goes: not when it leaves a view, which reads them whenever it is
// read (the rows stay in a file for the run then).
bool layer_rows_can_stream(std::string_view sql);

// What a layered source's SQL left: a view that reads the rows again whenever it is read, or the
// table of the stage's relation (`relation`, the node id) with the rows it holds, counted in the
// same DuckDB call (a table's count is its own metadata), so that the run need not start
// another DuckDB to count it. `rows` is empty for a view, and for SQL that makes some other table.
struct LayerSourceRead {
  bool reads_later = false;
  std::optional<std::uint64_t> rows;
};

// Runs a layered source's `sql` (kDatabaseLayerMarker standing for the rows) after the stage's
// session settings (native_session_preamble), with the marker replaced by a typed read of `rows`,
// each value read by layer_typed_value; with `ctx` (the call's, or a DuckdbBeside's). Errors
// (Query): "a copied row is {n} bytes long, longer than the 256 MiB a row may be" for a file's
// row past that. DuckDB's other errors come back with the rows' path shown as "the copied rows".
Result<LayerSourceRead> run_layer_source_sql(const NativeCall& call, const EngineContext& ctx, std::string sql,
                                             const LayerRows& rows, const std::vector<LayerTypedColumn>& columns);

// The summary of a layered source: `summary`, led by the count of the table its SQL made when it
// made one (with_rows_read_marker), which the run takes as the node's count.
std::string layer_source_summary(const LayerSourceRead& read, std::string_view summary);

}  // namespace sorbel
