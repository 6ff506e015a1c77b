#pragma once
// The pieces under the Salesforce composite sink: an upstream row as an sObject record, the
// record ids of a delete, the outcome of each record (one per record sent, in order) read off
// an sObject collections answer, the error text of a failed record, and the CSV cells of the
// per-record result files.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/error.h"

namespace sorbel {

// The outcome of one record. `code` is empty for a success; for a failure it is Salesforce's
// status code or one of the sink's own ("MISSING_RESULT", "UNPARSEABLE_RESPONSE", "API_ERROR",
// "HTTP_TRANSPORT", "HTTP_<status>"), possibly empty when Salesforce gave none.
struct SalesforceRecordResult {
  std::string code;
  std::string message;
  std::optional<std::string> id;
  bool success = false;
  bool operator==(const SalesforceRecordResult&) const = default;
};

// One record per row, in order: {"attributes": {"type": object}} followed by every column of
// the row but one named "attributes" (the record's type always comes from the node). For
// "update" the record Id moves to the end under the key "Id": the value of `id_field` is taken
// out of the record (keeping the other columns in their order), any column already named "Id"
// goes too, and the value is appended as "Id". An update row whose id value is absent or null
// fails with Query "salesforce update: row missing id field '{id_field}'".
Result<std::vector<Json>> salesforce_update_records(std::span<const JsonValue> rows, std::string_view operation,
                                                    std::string_view object, std::string_view id_field);

// Each row's `id_field` value, which must be a JSON string; anything else fails with Query
// "salesforce delete: row missing id field '{id_field}'".
Result<std::vector<std::string>> salesforce_delete_ids(std::span<const JsonValue> rows, std::string_view id_field);

// A failed result with `code` and `message` and no id.
SalesforceRecordResult salesforce_failed_result(std::string code, std::string message);
// `count` failed results, each with `code` and `message`: a request that failed as a whole.
std::vector<SalesforceRecordResult> salesforce_fail_batch(std::size_t count, std::string_view code,
                                                          std::string_view message);

// The results of a batch of `records` records from the body of a success answer:
// - not JSON: every record UNPARSEABLE_RESPONSE "unparseable response: {first 200 characters}";
// - an array: one result per element (success only for "success": true; the id when it is a
//   string; a failure's code and message from the first of its "errors", else "" and "unknown
//   error"), then MISSING_RESULT "no result entry returned for this record" up to the batch's
//   count; surplus elements are kept;
// - any other JSON value: every record API_ERROR with its "message" text, else "unexpected
//   non-array response".
std::vector<SalesforceRecordResult> salesforce_reply_results(std::string_view body, std::size_t records);

// "{code}: {message}" for each failure in order ("{message}" alone when the code is empty);
// successes are skipped.
std::vector<std::string> salesforce_error_texts(std::span<const SalesforceRecordResult> results);

// A CSV field: the text unchanged unless it holds a comma, double quote, CR or LF; then wrapped
// in double quotes with every double quote doubled.
std::string csv_field(std::string_view text);
// The already-quoted column names, then the extra names, joined by "," and ended by "\n".
std::string csv_header_line(std::span<const std::string> quoted_columns, std::span<const std::string_view> extra);

// The stem of a stage's result file names: "{object}_{operation}_{stamp}", the stamp being the
// current UTC time as "%Y%m%dT%H%M%SZ". The object and operation come from the node, so each is
// made safe as a piece of one file name (sanitize_path_segment): a name cannot reach another
// folder.
std::string salesforce_result_stem(std::string_view object, std::string_view operation);

}  // namespace sorbel
