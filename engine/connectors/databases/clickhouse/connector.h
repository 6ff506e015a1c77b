#pragma once
// ClickHouse over its HTTP interface: the sink POSTs the upstream rows as JSONEachRow in
// batches; the source POSTs one query with FORMAT JSON and lands the "data" rows.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/base/url/percent_encoding.h"
#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

struct ClickHouseSinkSettings {
  std::string relation;
  std::string endpoint;
  std::string table;
  std::optional<std::string> database;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::uint64_t batch_size = 10000;
};

struct ClickHouseSourceSettings {
  std::string relation;
  std::string endpoint;
  std::string query;
  std::optional<std::string> database;
  std::optional<std::string> user;
  std::optional<std::string> password;
};

ClickHouseSinkSettings clickhouse_sink_settings(const Json& settings);
ClickHouseSourceSettings clickhouse_source_settings(const Json& settings);

// `table` or `database`.`table`, each in backticks with inner backticks doubled.
std::string clickhouse_table_ref(const std::optional<std::string>& database, std::string_view table);
// "{endpoint without trailing /}/?query=INSERT INTO {ref} FORMAT JSONEachRow" (encoded).
std::string clickhouse_insert_url(const ClickHouseSinkSettings& s);
// "{endpoint without trailing /}/?output_format_json_quote_64bit_integers=0".
std::string clickhouse_query_url(std::string_view endpoint);
// The query as sent: unchanged when it holds "FORMAT JSON" in any case, otherwise trimmed,
// trailing ";" removed, and " FORMAT JSON" added.
std::string clickhouse_query_body(std::string_view query);

// The rows of DuckDB's JSON output ("[{...},\n{...}]": one row per line) as compact JSON lines,
// each ending in "\n", with DuckDB's bare NaN / Infinity / -Infinity tokens written as null;
// none when the output is not of that shape (the caller then parses it).
struct RowLines {
  std::string text;               // every row's line, each ending in "\n"
  std::vector<std::size_t> ends;  // where each line ends in `text` (one past its "\n")

  std::size_t size() const { return ends.size(); }
  // Lines [first, last) as one text.
  std::string_view span(std::size_t first, std::size_t last) const {
    const std::size_t from = first == 0 ? 0 : ends[first - 1];
    return std::string_view(text).substr(from, ends[last - 1] - from);
  }
};
std::optional<RowLines> clickhouse_row_lines(std::string_view duckdb_output);

// The exception text ClickHouse appends to an answer it had begun when the query failed ("Code: "
// and a number, then an Exception), the last one of the body, cut to kAnswerQuoteChars
// characters; none when there is no such text.
std::optional<std::string> clickhouse_server_error(std::string_view body);

using HeaderList = std::vector<std::pair<std::string, std::string>>;
HeaderList clickhouse_sink_headers(const ClickHouseSinkSettings& s);
HeaderList clickhouse_source_headers(const ClickHouseSourceSettings& s);

// Errors: DuckDB's read error unchanged; Cancelled (tested before every batch, and when the run's
// stop ends a request); Query "ClickHouse HTTP transport: {}" and "ClickHouse HTTP {} on insert
// into {}: {}" (any status outside 2xx, table reference, the answer quoted by quoted_answer),
// each with the batch and the rows already written (with_batch_progress). Batches sent before a
// failure stay.
Result<std::string> run_clickhouse_sink(const NativeCall& call);

// Errors: Cancelled when the run's stop ends the request; Query "ClickHouse HTTP transport: {}",
// "ClickHouse HTTP {} on query: {}" (any status outside 2xx), "ClickHouse failed while sending
// the query's result: {}" (clickhouse_server_error of an answer that is not JSON), else
// "ClickHouse response not JSON: {}"; the spill's errors (an empty result included).
Result<std::string> run_clickhouse_source(const NativeCall& call);

}  // namespace sorbel
