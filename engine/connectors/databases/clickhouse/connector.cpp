/*
 * Moves rows between DuckDB tables and ClickHouse over its HTTP interface. The sink dumps a
 * relation through the DuckDB command line, turns the output into one JSON object per line and
 * posts it in batches as INSERT requests; the source posts a query, parses the JSON answer and
 * writes its rows to a DuckDB table. Both first read their settings from the stage's JSON, then
 * build URL and headers with the small functions here. Both check for a stop before reporting a
 * transport failure, and take only a 2xx status as success. Batches already accepted are not
 * rolled back when a later one fails.
 */
#include "engine/base/json/member_readers.h"
#include "engine/connectors/databases/pushed_watermark.h"
#include "engine/connectors/databases/clickhouse/connector.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/context/http/agent.h"
#include "engine/connectors/databases/service_answers.h"
#include "engine/connectors/databases/sql_helpers.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/spill/spill.h"

namespace sorbel {

namespace {

// A missing key, a value that is not a string and an empty string all count as absent, so an empty
// user or password field sends no header.
std::optional<std::string> ch_optional_text(const Json& s, const char* key) {
  auto it = s.find(key);
  if (it == s.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// The URL builders add their own "/?", so trailing slashes are dropped here to avoid doubling
// them.
std::string ch_base_url(std::string_view endpoint) {
  while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
  return std::string(endpoint);
}

void ch_add_auth(HeaderList& headers, const std::optional<std::string>& user, const std::optional<std::string>& password) {
  if (user) headers.emplace_back("X-ClickHouse-User", *user);
  if (password) headers.emplace_back("X-ClickHouse-Key", *password);
}

bool ch_success(long status) { return status >= 200 && status < 300; }

// A transport failure of a request the run's stop ended is the run being stopped.
bool ch_stopped(const HttpTransportError& error, const NativeCall& call) {
  // The run's own flag is checked as well, because a stop may surface as another kind of transport
  // error.
  return error.kind == HttpTransportError::Kind::Stopped || call.ctx.cancelled();
}

}  // namespace

ClickHouseSinkSettings clickhouse_sink_settings(const Json& s) {
  ClickHouseSinkSettings out;
  out.relation = json_member_text(s, "relation");
  out.endpoint = json_member_text(s, "endpoint");
  out.table = json_member_text(s, "table");
  out.database = ch_optional_text(s, "database");
  out.user = ch_optional_text(s, "user");
  out.password = ch_optional_text(s, "password");
  // Without a batch size in the settings, the default in ClickHouseSinkSettings stands.
  if (auto size = stage_batch_size(s)) out.batch_size = *size;
  return out;
}

ClickHouseSourceSettings clickhouse_source_settings(const Json& s) {
  ClickHouseSourceSettings out;
  // A source writes to a table named after its node, so the relation comes from "node_id", where a
  // sink reads "relation".
  out.relation = json_member_text(s, "node_id");
  out.endpoint = json_member_text(s, "endpoint");
  out.query = json_member_text(s, "query");
  out.database = ch_optional_text(s, "database");
  out.user = ch_optional_text(s, "user");
  out.password = ch_optional_text(s, "password");
  return out;
}

std::string clickhouse_table_ref(const std::optional<std::string>& database, std::string_view table) {
  if (database) return quote_ident_backtick(*database) + "." + quote_ident_backtick(table);
  return quote_ident_backtick(table);
}

std::string clickhouse_insert_url(const ClickHouseSinkSettings& s) {
  // The statement travels in the URL because the request body is taken up by the rows; it is
  // percent-encoded since it holds spaces and backticks.
  const std::string statement =
      fmt::format("INSERT INTO {} FORMAT JSONEachRow", clickhouse_table_ref(s.database, s.table));
  return fmt::format("{}/?query={}", ch_base_url(s.endpoint), percent_encode(statement));
}

std::string clickhouse_query_url(std::string_view endpoint) {
  // The setting makes the server write 64-bit integers as JSON numbers; quoted, they would be
  // parsed as strings.
  return fmt::format("{}/?output_format_json_quote_64bit_integers=0", ch_base_url(endpoint));
}

std::string clickhouse_query_body(std::string_view query) {
  // A query that already contains FORMAT JSON, in any letter case, is sent unchanged. Otherwise
  // trailing semicolons are removed first, since the clause must belong to the same statement.
  if (ascii_upper(query).find("FORMAT JSON") != std::string::npos) return std::string(query);
  return fmt::format("{} FORMAT JSON", trim_trailing_semicolons(query));
}

namespace {

// Appends one row line with DuckDB's non-finite tokens outside strings written as null; false
// when the line is not exactly one object.
bool append_row_line(std::string& out, std::string_view line) {
  // The cheap test for an object comes first; the scan below then proves that the braces balance.
  // After a false return `out` may hold part of the line, so the caller must discard it.
  if (line.size() < 2 || line.front() != '{' || line.back() != '}') return false;
  const char* p = line.data();
  const char* const end = p + line.size();
  const char* copied = p;  // start of the run not yet copied
  int depth = 0;
  while (p < end) {
    switch (*p) {
      case '"':
        // Skip the string: escapes hold no quote that ends it.
        for (++p; p < end && *p != '"'; ++p)
          if (*p == '\\') ++p;
        // The line ended inside a string, so this is not a whole row; a line break within a value
        // would show up this way.
        if (p >= end) return false;
        ++p;
        continue;
      case '{':
      case '[':
        ++depth;
        break;
      case '}':
      case ']':
        // The row's object closes at the line's end, never before.
        if (--depth == 0 && p + 1 != end) return false;
        break;
      case 'N':
      case 'I':
      case '-': {
        std::string_view rest(p, static_cast<std::size_t>(end - p));
        // JSON has no spelling for these values. {"a":NaN,"b":-5} becomes {"a":null,"b":-5}: the
        // minus sign of -5 matches no token and stays in the run being copied.
        std::size_t token = rest.starts_with("NaN")         ? 3
                            : rest.starts_with("Infinity")  ? 8
                            : rest.starts_with("-Infinity") ? 9
                                                            : 0;
        if (token != 0) {
          // Copies everything since the last replacement in one piece, then restarts the run after
          // the token. A line without tokens is appended by a single copy at the end.
          out.append(copied, p);
          out += "null";
          p += token;
          copied = p;
          continue;
        }
        break;
      }
      default:
        break;
    }
    ++p;
  }
  if (depth != 0) return false;
  out.append(copied, end);
  out.push_back('\n');
  return true;
}

}  // namespace

std::optional<std::string> clickhouse_server_error(std::string_view body) {
  // The server writes its exception straight after the last bytes it had sent, often mid-line
  // ("}Code: 395, e.displayText() = DB::Exception: ..."; newer servers "Code: 395. DB::Exception:
  // ..."). The last such text is the one that ended the answer; rows before it may hold the same
  // words as data.
  for (std::size_t at = body.rfind("Code: "); at != std::string_view::npos;
       at = at == 0 ? std::string_view::npos : body.rfind("Code: ", at - 1)) {
    // Skips the 6 characters of "Code: ". A digit must follow, and "Exception" must appear
    // somewhere after it, so plain data such as "Code: red" is passed over and the search moves on
    // to an earlier match.
    const std::string_view rest = body.substr(at + 6);
    if (rest.empty() || rest.front() < '0' || rest.front() > '9') continue;
    if (rest.find("Exception") == std::string_view::npos) continue;
    return quoted_answer(trim_view(body.substr(at)));
  }
  return std::nullopt;
}

// Expects an array with one object per line and returns its rows without parsing the values. No
// result means the output has another shape and the caller should parse it; empty output or "[]"
// is a valid answer of zero rows.
std::optional<RowLines> clickhouse_row_lines(std::string_view output) {
  std::string_view text = trim_view(output);
  RowLines rows;
  if (text.empty() || text == "[]") return rows;
  if (text.front() != '[' || text.back() != ']') return std::nullopt;
  text = text.substr(1, text.size() - 2);
  rows.text.reserve(text.size() + 16);
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = trim_view(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // The comma separates array elements and is not part of the row; newline-delimited JSON has
    // none.
    if (line.ends_with(',')) line.remove_suffix(1);
    if (!append_row_line(rows.text, line)) return std::nullopt;
    // Records the offset just past the row's newline, which lets a batch be cut out as one span.
    // Two rows of {"a":1} take 8 bytes each and give ends 8 and 16.
    rows.ends.push_back(rows.text.size());
  }
  return rows;
}

HeaderList clickhouse_sink_headers(const ClickHouseSinkSettings& s) {
  HeaderList h{{"Content-Type", "application/x-ndjson"}};
  ch_add_auth(h, s.user, s.password);
  return h;
}

HeaderList clickhouse_source_headers(const ClickHouseSourceSettings& s) {
  HeaderList h{{"Content-Type", "text/plain"}};
  ch_add_auth(h, s.user, s.password);
  // The source's query is free text, so its default database is sent as a header; the sink names
  // the database in the table reference instead.
  if (s.database) h.emplace_back("X-ClickHouse-Database", *s.database);
  return h;
}

Result<std::string> run_clickhouse_sink(const NativeCall& call) {
  const ClickHouseSinkSettings s = clickhouse_sink_settings(call.settings.get());
  // DuckDB prints one row per line: the lines are the request bodies' lines as they are (no
  // parse and re-write of every value); an output of another shape is parsed instead.
  TRY_ASSIGN(std::string output, run_duckdb_cli(call.ctx, call.database,
                                                 fmt::format("SELECT * FROM {};", quote_ident(s.relation)), true));
  RowLines rows;
  if (auto lines = clickhouse_row_lines(output)) {
    rows = std::move(*lines);
  } else {
    DuckdbJsonArrays parsed = parse_duckdb_json(output);
    if (parsed.error) return std::unexpected(duckdb_json_error(*parsed.error));
    if (!parsed.arrays.empty())
      for (const JsonValue& row : parsed.arrays.front()) {
        // Rebuilds the same layout as the fast path, one compact object per line with its end
        // recorded, so the batch loop need not know which path ran.
        append_json_compact(rows.text, row.get());
        rows.text.push_back('\n');
        rows.ends.push_back(rows.text.size());
      }
  }
  // Frees the dump before the requests start; the rows have their own text by now, and holding
  // both would roughly double the memory.
  output = std::string();
  if (rows.size() == 0) return fmt::format("clickhouse: 0 rows to insert into {}", s.table);

  const std::string ref = clickhouse_table_ref(s.database, s.table);
  HttpRequest request;
  request.method = "POST";
  request.url = clickhouse_insert_url(s);
  request.headers = clickhouse_sink_headers(s);
  request.stop = call.ctx.cancel.get();
  const HttpAgent agent = http_agent();
  const std::size_t batches = batch_count(rows.size(), s.batch_size);
  std::uint64_t inserted = 0;
  // With 2500 rows and a batch size of 1000 the spans are 0-1000, 1000-2000 and 2000-2500. One
  // request object serves all batches and only its body changes.
  for (std::size_t start = 0, batch = 0; start < rows.size(); start += s.batch_size, ++batch) {
    // Looked at before each batch, so a stop between requests sends nothing more; rows of earlier
    // batches stay in the table.
    if (call.ctx.cancelled()) return cancelled_error();
    const std::size_t end = std::min<std::size_t>(rows.size(), start + s.batch_size);
    request.body = rows.span(start, end);
    auto answer = agent.send(request);
    if (!answer && ch_stopped(answer.error(), call)) return cancelled_error();
    if (!answer)
      return query_error(with_batch_progress(fmt::format("ClickHouse HTTP transport: {}", answer.error().message),
                                             batch, batches, inserted));
    // Only a 2xx says the rows were taken; anything else (a redirect not followed included) did
    // not insert them.
    if (!ch_success(answer->status))
      return query_error(with_batch_progress(
          fmt::format("ClickHouse HTTP {} on insert into {}: {}", answer->status, ref, quoted_answer(answer->body)),
          batch, batches, inserted));
    // Counted only after a 2xx, so an error message reports the rows of completed batches and
    // leaves out the one that failed.
    inserted += end - start;
  }
  return fmt::format("clickhouse: inserted {} rows into {}", inserted, ref);
}

Result<std::string> run_clickhouse_source(const NativeCall& call) {
  const ClickHouseSourceSettings s = clickhouse_source_settings(call.settings.get());
  // A table read that feeds an incremental node asks only for the rows past its saved mark.
  std::string query = s.query;
  if (auto mark = pushed_watermark(call))
    query = fmt::format("{} WHERE {} > {}", query, quote_ident_backtick(mark->column), mark->value);
  const std::string body = clickhouse_query_body(query);
  HttpRequest request;
  request.method = "POST";
  request.url = clickhouse_query_url(s.endpoint);
  request.headers = clickhouse_source_headers(s);
  request.body = body;
  request.stop = call.ctx.cancel.get();
  auto answer = http_agent().send(request);
  if (!answer && ch_stopped(answer.error(), call)) return cancelled_error();
  if (!answer) return query_error(fmt::format("ClickHouse HTTP transport: {}", answer.error().message));
  if (!ch_success(answer->status))
    return query_error(fmt::format("ClickHouse HTTP {} on query: {}", answer->status, quoted_answer(answer->body)));
  // Parsing comes first, and the search for exception text runs only when it fails, so a
  // well-formed answer with such words in its data is not taken for an error.
  auto parsed = parse_json_text(answer->body);
  if (!parsed) {
    // The server had started the answer when the query failed: its status was already sent, and
    // the exception text closes the body.
    if (auto server = clickhouse_server_error(answer->body))
      return query_error(fmt::format("ClickHouse failed while sending the query's result: {}", *server));
    return query_error(fmt::format("ClickHouse response not JSON: {}", parsed.error()));
  }
  // Stays empty when the answer has no "data" array; the table step below still runs and the
  // message reports 0 rows.
  std::vector<JsonValue> rows;
  if (auto data = parsed->find("data"); parsed->is_object() && data != parsed->end() && data->is_array()) {
    rows.reserve(data->size());
    // Moves each row out of the parsed answer to avoid a second copy; `parsed` must not be read
    // for rows after this.
    for (Json& row : *data) rows.emplace_back(std::move(row));
  }
  TRY(spill_rows_to_table(call.ctx.duckdb_bin, call.database, s.relation, rows, std::nullopt, call.ctx.cancel.get()));
  return fmt::format("clickhouse: materialized {} rows into {}", rows.size(), s.relation);
}

}  // namespace sorbel
