#pragma once
// The rules every database sink of the layer (PostgreSQL, MySQL and MariaDB, SQLite) keeps, each
// written once: the rows the server took are the rows sent, a value the peer would store as
// something else is refused, and a stop says what it left of the table.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/error.h"
#include "engine/exec/duckdb/sink_partials.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

// The rows the server says it took (COPY's count, the affected rows of the INSERTs, SQLite's
// changes) against the rows sent. A server that takes fewer or more without an error (a trigger
// that skips rows, a constraint that ignores conflicts, a misread end of the data) would
// otherwise turn a partial write into "wrote n rows". Nothing when `taken` equals `sent`;
// otherwise Query "{family}: {sent} row(s) sent to {target}, but the database took {taken};
// nothing was written" (`left` says what the failure leaves where a rollback cannot undo the
// write). The caller rolls back before it returns the error, so the table stays as it was.
Result<void> check_rows_taken(std::string_view family, std::string_view target, std::uint64_t sent,
                              std::uint64_t taken, std::string_view left = "nothing was written");

// The rows a DuckDB COPY ... TO wrote, from the call's first output row ("Count"): the sink's
// count of the rows it read from its input, in the one read that sent them, so that a view is
// never read a second time to count it. Error (Query): "{family}: DuckDB did not say how many
// rows it wrote for the copy".
Result<std::uint64_t> copied_rows_count(std::string_view family, const std::vector<JsonValue>& copy_output);

// DuckDB's text of a floating-point value that is not finite ("nan", "inf", "-inf", in any case)
// as a message names it ("NaN", "Infinity", "-Infinity"); none for any other text.
std::optional<std::string_view> non_finite_name(std::string_view duckdb_text);

// A value the peer cannot store as it is (MySQL has no NaN or infinities, SQLite stores a NaN
// as NULL): Query "{family}: column {column} holds {value} in row {row} of the rows to write,
// which {peer} cannot store (replace it upstream, for example with NULL)".
EngineError unstorable_value_error(std::string_view family, std::string_view peer, std::string_view column,
                                   std::string_view value, std::uint64_t row);

// A numeric column of a table that exists, as a sink of the layer found it on the server: its
// name there, the DuckDB type that holds exactly what it holds, and its type as the server says.
struct ServerNumericColumn {
  std::string name;
  std::string duckdb_type;
  std::string server_type;
};

// The numeric type of a server column in DuckDB's words, from the column's information_schema
// facts (data type, lower-cased; precision and scale where the server gives them): the integer
// types, DECIMAL(p,s) up to 38 digits, FLOAT and DOUBLE; none for any other column (text, a
// numeric without a precision or wider than DuckDB's, which no cast narrows).
// `is_unsigned` for MySQL's unsigned integers.
std::optional<std::string> server_numeric_duckdb_type(std::string_view data_type, std::optional<std::uint64_t> precision,
                                                      std::optional<std::uint64_t> scale, bool is_unsigned);

// Appends into a table that exists go through the server's assignment cast, which rounds a
// value into a narrower numeric column (1.25 into numeric(2,1) lands as 1.3) without an error: each
// value of `relation` for such a column is checked before a row is sent (check_column_writes),
// the column matched by name (`fold_case`: as MySQL matches them). Query "{family}: column {c}
// holds '{v}' in row {n}, which {table}'s column of type {server type} would store as ...".
Result<void> check_server_column_writes(const NativeCall& call, std::string_view family, std::string_view relation,
                                        std::string_view shown, const std::vector<ServerNumericColumn>& columns,
                                        bool fold_case);

// A layered sink's dead-letter split (validateBeforeInsert), from its stage settings'
// "dead_letter_sql" and "dead_letter_file": the statements run on the run database before the
// sink reads a row, a local file written through a partial file beside it. The partial, to be
// published once the sink's write has succeeded (dropping it removes it); none when the file
// is remote or there is no split. Errors: DuckDB's, stage_sink_write's.
struct LayerDeadLetter {
  std::optional<StagedSinkWrite> staged;
  Result<void> publish() { return staged ? staged->partial.publish() : Result<void>(); }
};
Result<LayerDeadLetter> run_layer_dead_letter(const NativeCall& call, std::string_view node_id);
// The same from another stage's `settings` (a DuckLake publish group's member, whose rows its
// committer writes).
Result<LayerDeadLetter> run_layer_dead_letter(const NativeCall& call, std::string_view node_id, const Json& settings);

// An upsert into a table with no unique index over exactly its conflict columns: the server
// matches rows by such an index (MySQL's ON DUPLICATE KEY UPDATE adds a row it does not find by
// one, PostgreSQL's ON CONFLICT refuses), so the write is refused before any row goes. Query
// "{family}: upsert into {table} needs a unique index over its conflict columns ({a, b}), which
// the table does not have: ...".
EngineError missing_conflict_key_error(std::string_view family, std::string_view table,
                                       const std::vector<std::string>& conflict_columns);

// The note a sink adds to its summary for the columns of `duckdb_types` (DESCRIBE's names, by
// column) that hold nanoseconds the peer keeps only to microseconds: "; column {name} holds
// nanoseconds, which {peer} {keeps} to microseconds" once for each such column, in order; empty
// when there is none. `keeps` says what the peer does ("rounds", "cuts").
std::string nanoseconds_note(const std::vector<std::pair<std::string, std::string>>& duckdb_types,
                             std::string_view peer, std::string_view keeps);

// What a stop leaves of a sink's write to `target`, for the run's record of the stopped node
// (NativeCall::stop_note): "nothing was written to {target}" from its creation, since the write
// is one transaction that a stop rolls back; once committing() is called, "the stop came while
// the write to {target} was being committed, so whether it was written is unknown". A stage
// without a note to give (the call's stop_note is null) changes nothing.
class SinkStopNote {
 public:
  SinkStopNote(const NativeCall& call, std::string target);
  void committing();
  // For a write no rollback undoes (a table that keeps no transactions): the note says what is
  // there after a stop, `left` ("12 rows were written to t and stay: ...").
  void kept(std::string left);

 private:
  std::string* note_;
  std::string target_;
};

}  // namespace sorbel
