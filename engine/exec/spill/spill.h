#pragma once
// The road from rows held in memory to a table of the run database: rows are streamed, one
// compact JSON object per line, into a staging file, and DuckDB creates the table from it.
// Sources that may produce very many rows can roll the staging file into numbered
// ZSTD-compressed Parquet parts as they go, so the file never holds more than a set number
// of rows. Parts are written on threads of their own while the next rows come
// (part_writer.h).
//
// Staging files live in a folder the caller names, normally the run's private folder (the
// folder of the run database): they are created exclusively (O_EXCL, mode 0600), so no other
// user can pre-create, swap or read them.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/error.h"
#include "engine/exec/spill/number_kinds.h"

namespace sorbel {

class SpillPartWriter;

// Where a rolling spill sends its parts.
struct SpillRolling {
  std::filesystem::path duckdb_bin;
  std::filesystem::path database;
  // The column list that stands between the braces of read_json's columns argument,
  // e.g. "'id': 'BIGINT', 'name': 'VARCHAR'".
  std::string columns;
  // Receives part-000000.parquet, part-000001.parquet, ...
  std::filesystem::path dir;
};

// One stage's staging file. Owned by the executor that created it, used on one thread.
// Move-only. Destroying a spill that was not finished releases it: its staging file, its
// placeholder and its parts folder are deleted (failures ignored).
class Spill {
 public:
  Spill(Spill&& other) noexcept;
  Spill& operator=(Spill&& other) noexcept;
  Spill(const Spill&) = delete;
  Spill& operator=(const Spill&) = delete;
  ~Spill();

  const std::filesystem::path& path() const { return path_; }
  const std::optional<std::vector<Column>>& declared_columns() const { return declared_columns_; }
  const std::optional<SpillRolling>& rolling() const { return rolling_; }
  std::uint64_t rows_in_part() const { return rows_in_part_; }
  std::uint64_t threshold() const { return threshold_; }
  // The parts handed over to be written so far.
  std::uint64_t part_counter() const { return part_counter_; }
  std::uint64_t total_rows() const { return total_rows_; }

 private:
  Spill() = default;
  void release() noexcept;
  Result<void> flush();
  void close_fd() noexcept;

  friend Result<Spill> spill_create(std::string_view, std::optional<std::vector<Column>>,
                                    const std::filesystem::path&);
  friend Result<void> spill_enable_rolling(Spill&, std::filesystem::path, std::filesystem::path,
                                           std::string, std::uint64_t, const std::atomic<bool>*);
  friend Result<void> spill_wait_parts(Spill&);
  friend Result<void> spill_push_row(Spill&, const Json&);
  friend Result<void> spill_push_row_text(Spill&, std::string_view);
  friend Result<void> spill_enable_segments(Spill&, std::uint64_t);
  friend Result<void> spill_next_segment(Spill&);
  friend Result<void> spill_roll_part(Spill&);
  friend Result<void> spill_finish_into_table(Spill&&, const std::filesystem::path&,
                                              const std::filesystem::path&, std::string_view,
                                              const std::atomic<bool>*, std::string_view);
  friend Result<std::uint64_t> spill_finish_with_columns(Spill&&, const std::filesystem::path&,
                                                         const std::filesystem::path&, std::string_view,
                                                         std::string_view, std::string_view,
                                                         std::optional<std::uint64_t>*, const std::atomic<bool>*);

  int fd_ = -1;
  std::string buffer_;
  std::filesystem::path path_;
  std::optional<std::vector<Column>> declared_columns_;
  std::optional<SpillRolling> rolling_;
  std::unique_ptr<SpillPartWriter> parts_;  // with rolling
  const std::atomic<bool>* cancel_ = nullptr;
  std::uint64_t rows_in_part_ = 0;
  std::uint64_t threshold_ = 1;
  std::uint64_t part_counter_ = 0;
  std::uint64_t total_rows_ = 0;
  bool released_ = true;
  // Segments (spill_enable_segments): the filled staging files before the current one.
  std::uint64_t segment_bytes_ = 0;
  std::uint64_t bytes_in_segment_ = 0;
  std::vector<std::filesystem::path> segments_;
  // The numbers of every column so far, which type the columns of quoted numbers at the finish.
  SpillNumberKinds kinds_;
};

// The staging file name for `label` in `folder`:
// "sorbel-rest-{label}-{pid}-{sub-second ns}-ThreadId{tid}.json". The label stands unchanged
// except that "/" and NUL (which would leave the folder or end the name) become "_".
// The file is not created.
std::filesystem::path spill_temp_path(std::string_view label, const std::filesystem::path& folder);

// Creates the staging file for `label` in `folder` (normally the run's private folder).
// `declared_columns` (the node's declared schema) only types an empty result.
// Errors: Query "rest source: create tmp file: {}" with the system's error.
Result<Spill> spill_create(std::string_view label, std::optional<std::vector<Column>> declared_columns,
                           const std::filesystem::path& folder);

// Switches rolling on: from now on every `threshold` rows (at least 1) become the next Parquet
// part, written by `duckdb_bin` (an in-memory DuckDB) in a new folder beside the staging file
// (its path with the extension ".parts"; created exclusively, mode 0700), which also holds the
// staged rows of the parts waiting to be written. `columns` types the staging rows (see
// SpillRolling); `database` is where the finish creates the table. `cancel` (may be null) is
// the run's stop: it ends every wait on the part writer, and the finish's DuckDB program.
// Rolling is never switched off.
// Errors: Query "spill: create: {}" when the folder cannot be created; Query "spill: already
// rolling" on a second call.
Result<void> spill_enable_rolling(Spill& spill, std::filesystem::path duckdb_bin,
                                  std::filesystem::path database, std::string columns,
                                  std::uint64_t threshold, const std::atomic<bool>* cancel = nullptr);

// Appends one row as a compact JSON line (keys in the row's own order, non-finite numbers as
// null; numbers of the row's top level that a double does not hold as JSON strings of their
// digits, recorded for the finish: number_kinds.h) and rolls when the part is full.
// Errors: Query "rest source: JSON encode: {}" (the row cannot be written, e.g. a string that is
// not UTF-8), Query "rest source: write tmp file: {}", and the errors of spill_roll_part.
// After an error the spill must only be released.
Result<void> spill_push_row(Spill& spill, const Json& row);

// Appends one row given as its compact JSON text (one line: no line break; the caller vouches
// that it is one valid JSON value, as a scan of the service's answer found it), as spill_push_row
// does with a row value: copied as it is but for the numbers of its top level that a double does
// not hold, written as strings of their digits. Errors: those of spill_push_row.
Result<void> spill_push_row_text(Spill& spill, std::string_view line);

// Switches segments on for a spill that does not roll: from now on the rows continue in a new
// staging file beside the last once it holds `segment_bytes` (at least 1 MiB), and the finish
// reads every segment in order. DuckDB types the rows of several files on several threads, where
// one large file is typed on one, and still from every row of every file. Errors: Query "spill:
// segments need a spill that does not roll".
Result<void> spill_enable_segments(Spill& spill, std::uint64_t segment_bytes);

// Hands the rows pushed since the last roll over to become the next part (nothing to do without
// rolling or without such rows), waiting while the part writer's queue is full. Errors: Query
// "spill: flush: {}", "spill: create: {}", "spill: reopen: {}"; DuckDB's error of an earlier
// part that failed (here, or from any later call on the spill); Cancelled when the run's stop
// came while waiting.
Result<void> spill_roll_part(Spill& spill);

// Waits until every part handed over is written (nothing to do without rolling). Errors: as
// spill_roll_part's of the part writer.
Result<void> spill_wait_parts(Spill& spill);

// Loads the staging file (every segment of it, in order) into `table` (replacing it) with every
// row sampled for the types, as "SELECT {select_list}" over the rows read,
// each column that held a number a double does not hold cast to the type that holds every number
// of the column (number_kinds.h) before the select list applies,
// turns the columns DuckDB typed as JSON into VARCHAR holding each value's JSON text (a failure
// there leaves the table as loaded), and deletes the spill's files. A spill without rows
// creates the empty table of its declared columns (spill_empty_table). Reads only the staging
// file: a rolling spill finishes through spill_finish_with_columns.
// Errors: Query "rest source: flush tmp file: {}", the empty-table error, the refusal of a column
// no number type holds (SpillNumberKinds::casts, naming the column and the row), or DuckDB's
// error.
Result<void> spill_finish_into_table(Spill&& spill, const std::filesystem::path& duckdb_bin,
                                     const std::filesystem::path& database, std::string_view table,
                                     const std::atomic<bool>* cancel = nullptr, std::string_view select_list = "*");

// Finishes a spill with an explicit column list: rolls the rows pushed since the last roll and
// waits for every part, then creates `table` as "SELECT {select_list}" over the staging file
// (every segment of it, in order) read with `columns` (no rolling) or over every part
// (rolling), and deletes the spill's files. `cancel` stops the DuckDB program of a spill that
// does not roll (a rolling one has the stop given to spill_enable_rolling).
// Returns the number of parts written (0 without rolling). With `counted`, the same DuckDB call
// counts the table it made and sets it (left empty when the answer cannot be read), so that the
// run need not start another DuckDB to count it.
// Errors: those of spill_roll_part, Query "rest source: flush tmp file: {}", DuckDB's error,
// Cancelled (the stop given to spill_enable_rolling).
Result<std::uint64_t> spill_finish_with_columns(Spill&& spill, const std::filesystem::path& duckdb_bin,
                                                const std::filesystem::path& database,
                                                std::string_view table, std::string_view columns,
                                                std::string_view select_list,
                                                std::optional<std::uint64_t>* counted = nullptr,
                                                const std::atomic<bool>* cancel = nullptr);

// Creates `table` with no rows and the declared columns (in order, typed by
// duckdb_type_name). Errors: Query "{table}: query returned 0 records and no schema is
// declared to type an empty result" when no columns are declared; DuckDB's error.
// Here and below, `cancel` (may be null) stops DuckDB as run_duckdb_sql says (Cancelled).
Result<void> spill_empty_table(const std::filesystem::path& duckdb_bin, const std::filesystem::path& database,
                               std::string_view table, const std::optional<std::vector<Column>>& declared_columns,
                               const std::atomic<bool>* cancel = nullptr);

// The one-call form: spills `rows` in order into a staging file in the folder of `database`
// (the run's private folder) and finishes it into `table`.
Result<void> spill_rows_to_table(const std::filesystem::path& duckdb_bin, const std::filesystem::path& database,
                                 std::string_view table, const std::vector<JsonValue>& rows,
                                 const std::optional<std::vector<Column>>& declared_columns,
                                 const std::atomic<bool>* cancel = nullptr);
Result<void> spill_rows_to_table(const std::filesystem::path& duckdb_bin, const std::filesystem::path& database,
                                 std::string_view table, const std::vector<JsonValue>& rows);

}  // namespace sorbel
