#pragma once
// The rows of a query as text: each row's compact JSON, and optionally the message text of one
// of its columns, read straight from the DuckDB program's output: the row texts our program
// prints when asked (engine/base/row_text_frame.h), which are only cut apart, or else its JSON,
// rewritten while it comes. Sinks that send every upstream row as one message need nothing
// else, and a million rows then sit in a few flat buffers instead of a JSON value each (several
// allocations and hundreds of bytes per row).
//
// The texts are exactly what duckdb_query_json_rows' rows give through json_to_compact, and the
// errors are its errors, but for one: a row text holds no NaN or infinity, which the JSON writer
// would turn into null. A result with one fails with non_finite_refusal (engine/base/json/
// exact_number.h) naming the column and the row, counted from 1 in the result, for every reader
// of row texts: every peer they go to reads JSON, which has no number for them.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/error.h"
#include "engine/exec/engine_context.h"

namespace sorbel {

// Rows as texts, in the order DuckDB printed them.
struct DuckdbRowTexts {
  // Every row's compact JSON text, one after the other; row i ends at row_ends[i].
  std::string text;
  std::vector<std::size_t> row_ends;
  // With a message column: that column's message text of row i ends at column_ends[i] in
  // column_text; column_present[i] is 0 when row i has none.
  std::string column_text;
  std::vector<std::size_t> column_ends;
  std::vector<unsigned char> column_present;

  std::size_t size() const { return row_ends.size(); }
  bool empty() const { return row_ends.empty(); }
  std::string_view row(std::size_t i) const;
  // Nothing when no message column was asked for or the row has none.
  std::optional<std::string_view> column(std::size_t i) const;
};

// The message text of `column` in `row`: none when `column` is empty, the row is not an object,
// has no member of exactly that name or holds null there; a string's own text; any other value's
// compact JSON ("42", "true", "[1,2]", and "null" for a non-finite number).
std::optional<std::string> json_column_message_text(const Json& row, std::string_view column);

// non_finite_refusal for the first of `rows` that holds a NaN or an infinity anywhere (its first
// such column, "(the row)" for a row that is not an object), rows counted from `first_row`.
Result<void> refuse_non_finite_rows(const std::vector<JsonValue>& rows, std::uint64_t first_row = 1);

// A row text (or any JSON a row's values were written into) read back as a value, its numbers as
// DuckDB's output reads them (parse_json_text_exact): a number a double cannot hold keeps its
// text, so that a value taken out of the row is the value DuckDB gave. Every reader of row texts
// uses it; parse_json_text would round those numbers to doubles.
std::expected<Json, std::string> parse_row_text(std::string_view text);

// The texts of rows already held as JSON values (a non-finite number written as null).
DuckdbRowTexts row_texts_of(const std::vector<JsonValue>& rows, std::string_view message_column);

// The rows of DuckDB's JSON output as duckdb_query_json_rows reads them (the first array
// printed; every array must read), as texts, with the message texts of `message_column` (none
// when empty). Error: Query duckdb_json_error(...) with the reader's text, as
// duckdb_query_json_rows gives it; refuse_non_finite_rows' error for a row with NaN or an
// infinity.
Result<DuckdbRowTexts> read_duckdb_row_texts(std::string_view output, std::string_view message_column);

// read_duckdb_row_texts fed piece by piece while DuckDB prints, so that the reading overlaps
// DuckDB's work. Takes the row texts our DuckDB program prints in place of the JSON array when
// asked to (engine/base/row_text_frame.h) as well as JSON. Used on one thread.
class DuckdbRowTextReader {
 public:
  explicit DuckdbRowTextReader(std::string_view message_column);
  DuckdbRowTextReader(const DuckdbRowTextReader&) = delete;
  DuckdbRowTextReader& operator=(const DuckdbRowTextReader&) = delete;
  ~DuckdbRowTextReader();

  // `call` runs once, inside the feed that completes the first row, if a row completes while
  // pieces come (rows the general reader finds only at the end call nothing).
  void on_first_row(std::function<void()> call);
  // The next piece of output, as DuckDB wrote it.
  void feed(std::string_view piece);
  // Once every piece was fed: read_duckdb_row_texts(output, ...), where `output` is the whole
  // output as the caller keeps it (its pieces in order, invalid UTF-8 possibly replaced). The
  // reader is spent afterwards.
  Result<DuckdbRowTexts> finish(std::string_view output);
  // The same for a caller that keeps nothing: the reader's own copy of what it needs, with
  // invalid UTF-8 replaced as run_duckdb_cli replaces it.
  Result<DuckdbRowTexts> finish();
  // What the reader keeps of the output: all of it while it reads JSON, nothing of row texts.
  const std::string& output() const;
  // The first `most` complete rows read so far and not taken yet while the output is row texts
  // (the rest, and a row still coming, stay for later calls and `finish`); nothing while the
  // output is JSON, whose rows come at `finish`.
  DuckdbRowTexts take_rows(std::size_t most);
  // The complete rows take_rows can give now.
  std::size_t held_rows() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// duckdb_query_json_rows with the rows as texts, our DuckDB program asked for row texts (which
// a program that does not know them ignores): run_duckdb_cli's errors, then those of
// read_duckdb_row_texts. `on_first_row` as for DuckdbRowTextReader.
Result<DuckdbRowTexts> duckdb_query_row_texts(const EngineContext& ctx, const std::optional<std::string>& database,
                                              std::string_view sql, std::string_view message_column,
                                              std::function<void()> on_first_row = nullptr);

// duckdb_query_row_texts that hands the rows on while DuckDB prints, in order, in batches of
// `batch_rows` (at least 1; the last batch may be shorter, and a DuckDB program that prints
// JSON only gives every row in one batch at the end), so that no more than about one batch is
// held at once: DuckDB waits on its output while a batch is handled. The first error of
// `on_batch` ends the handing on (DuckDB's further output is read and dropped) and is the
// result; otherwise the errors of duckdb_query_row_texts. The number of rows handed on.
Result<std::uint64_t> duckdb_stream_row_texts(const EngineContext& ctx, const std::optional<std::string>& database,
                                              std::string_view sql, std::string_view message_column,
                                              std::size_t batch_rows,
                                              const std::function<Result<void>(const DuckdbRowTexts&)>& on_batch);

}  // namespace sorbel
