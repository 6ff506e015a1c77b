#pragma once
// The REST sink: the upstream relation's rows sent to an HTTP endpoint, either in one request
// (a JSON batch, NDJSON bulk lines or a text template per row) or one request per row (the
// row's JSON, or its members as a form). snk.rest, snk.webhook and snk.graphql run on it, and so
// do the Elasticsearch / OpenSearch bulk sinks and the vector-store sinks, whose compiler fills
// the same record with the service's address, headers and body shape.
//
// No request is retried. A failure ends the stage: in the one-request shapes the endpoint may
// or may not have stored the batch; one request per row stops at the first failing row, and
// its error says how many rows were delivered before it. Header values (tokens, keys) never
// appear in a message, and URLs in messages and summaries lose their user information.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/context/http/agent.h"
#include "engine/error.h"
#include "engine/exec/engine_context.h"

namespace sorbel {

// How the rows become request bodies.
enum class RestSinkBody {
  Batch,       // one request: the JSON array of all rows, or an object holding it
  NdjsonBulk,  // one request: an action line and the row's JSON, per row
  Text,        // one request: every row through the text template, joined by "\n"
  Row,         // one request per row
};

// "batch", "ndjson_bulk", "text", "row".
std::string_view rest_sink_body_name(RestSinkBody body);

// The settings record of the run_rest_sink stage (the compiler's kRestSinkKind record).
struct RestSinkSpec {
  std::string relation;  // the upstream relation whose rows are sent
  std::string url;
  std::string method = "POST";
  std::vector<std::pair<std::string, std::string>> headers;  // in sending order
  RestSinkBody body = RestSinkBody::Row;
  // Members of a batch object after the rows (`records_key`), in order.
  std::vector<std::pair<std::string, JsonValue>> extra_fields;
  std::optional<std::string> records_key;
  std::optional<std::string> bulk_action_line;  // absent: {"index":{}}
  std::optional<std::string> text_template;     // absent: every row an empty line
  // False: an upstream without rows makes no request at all (the services whose batch call
  // refuses, or does nothing with, an empty batch).
  bool send_when_empty = true;
};

// The record read back from its settings JSON; Config "rest sink: ..." naming a missing or
// malformed field, and naming the valid body kinds for an unknown one.
Result<RestSinkSpec> rest_sink_spec_from_settings(const Json& settings);

// Sends one request: the headers in order, then "content-type" set to `default_content_type`
// unless a header of that name (any letter case) is among them, then the body. Success for an
// answer below 400, whose body is not kept. Query "HTTP {} from {}: {}" (status, URL, the
// body's first 200 characters) for an answer of 400 or above, "HTTP transport error to {}: {}"
// when no answer came, Cancelled when the run's stop flag ended the request. A header whose name
// is not an HTTP token or whose value holds a line break or NUL is refused (Config, naming the
// header but never its value) before anything is sent, since it could add headers of its own.
Result<void> rest_sink_send(const HttpAgent& agent, std::string_view method, const RestSinkSpec& spec,
                            std::string_view body, std::string_view default_content_type);

// A text-template row: every "${name}" (name trimmed of white space) replaced by the row's
// value of that member as row_value_text gives it; a row that is not an object renders every
// placeholder empty, and "${}" or a "${" without a closing "}" stays as written.
std::string render_row_template(std::string_view text_template, const Json& row);

// The stage: reads every row of `spec.relation` from the run database ("{pre_read_sql}SELECT *
// FROM {relation}", so that a relation over cloud storage reads in a fresh DuckDB process),
// sends them and returns the summary: "sent 1 batch ({} rows) to {}", "bulk-indexed {} docs to
// {}", or "sent {} rows to {}". The read's errors come back unchanged.
Result<std::string> run_rest_sink(const EngineContext& ctx, const std::string& database,
                                  std::string_view pre_read_sql, const RestSinkSpec& spec);

}  // namespace sorbel
