#pragma once
// What the messaging executors share: reading a sink's upstream rows out of the run database,
// turning a connector body's error text into the stage's error, landing a source's rows
// without declared columns, and the texts rows become on the wire.
//
// A connector body ends with a value or an error text that begins with its step ("connect:
// {}", "publish: {}"); the executor wraps the text with its connector's word ("kafka sink: {}")
// unless the text is exactly "cancelled", which means the body found the run's cancel flag set.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/error.h"
#include "engine/exec/duckdb/row_texts.h"
#include "engine/exec/engine_context.h"

namespace sorbel {

struct NativeCall;

// The body's text that stands for a cancelled run.
inline constexpr std::string_view kBodyCancelled = "cancelled";

// Every row of `relation` ("SELECT * FROM {quoted}" through the DuckDB program, all at once, in
// the order DuckDB prints them; a number a double cannot hold keeps its text). The reader's
// errors come back unchanged: Cancelled when the run is cancelled while DuckDB runs; a row
// holding NaN or an infinity, which no JSON peer can read as a number, fails with
// refuse_non_finite_rows' error naming the column and the row.
Result<std::vector<JsonValue>> read_upstream_rows(const EngineContext& ctx, const std::string& database,
                                                  std::string_view relation);

// read_upstream_rows with each row as its compact JSON text (row_json_text of the same row), and
// the message text of `message_column` (value_message_text of its value; none when the column
// is empty, missing or null): for sinks that send rows as they are, without a JSON value per
// row. The same errors. `on_first_row` (may be empty) runs once, on this thread, as soon as a
// first row has been read while DuckDB still prints, for a sink that prepares its sending
// meanwhile; it may not run at all.
Result<DuckdbRowTexts> read_upstream_row_texts(const EngineContext& ctx, const std::string& database,
                                               std::string_view relation, std::string_view message_column,
                                               std::function<void()> on_first_row = nullptr);

// Cancelled for exactly "cancelled", otherwise Query "{wrapper}: {text}" ("kafka sink",
// "nats source").
EngineError stream_body_error(std::string_view wrapper, std::string_view text);

// What cut a sink's delivery short: a failure of its own, or a stop of the run.
enum class DeliveryCut { Failure, Stop };

// The words of a sink cut short part-way, with how many rows the server had confirmed by then:
// "{text} ({n} row(s) were delivered before the failure)" ("... before the stop"). After a
// failure `text` is unchanged when none were; a stop always says its count, none included. A
// rerun of the stage sends those rows again.
std::string with_delivered_rows(std::string text, std::uint64_t delivered, DeliveryCut cut = DeliveryCut::Failure);

// What a stop left of a sink's delivery, for the record of its stage (NativeCall::stop_note):
// "what it wrote may be partial ({n} row(s) were delivered before the stop)". Nothing when the
// call has no note to set.
void note_stopped_delivery(const NativeCall& call, std::uint64_t delivered);

// Lands `rows` as the table `relation` with the column types DuckDB reads off every row. No
// rows: Query "{relation}: query returned 0 records and no schema is declared to type an empty
// result". Watches the run's cancel flag while DuckDB runs.
Result<void> spill_rows_untyped(const EngineContext& ctx, const std::string& database, std::string_view relation,
                                const std::vector<JsonValue>& rows);

// A row as compact JSON text, its columns in their order.
std::string row_json_text(const JsonValue& row);

// The rows of a message that is a JSON object (the object) or a JSON array (one row per element:
// an object element is the row, any other element becomes {"value": element}), appended to
// `rows`; surrounding white space is allowed. False, with nothing appended, for any other text
// (not JSON, or a JSON string, number, boolean or null): the caller makes its own row of it.
bool push_json_rows(std::string_view text, std::vector<JsonValue>& rows);

// A value as the text of one message: a string as its text, anything else as compact JSON
// ("null", "42", "true", "[1,2]").
std::string value_message_text(const Json& value);

}  // namespace sorbel
