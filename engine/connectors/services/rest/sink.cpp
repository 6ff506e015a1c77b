#include "engine/connectors/services/rest/sink.h"

#include <algorithm>
#include <cstddef>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/base/url/url_text.h"
#include "engine/base/url/userinfo.h"
#include "engine/connectors/services/form_body.h"
#include "engine/connectors/services/service_http.h"
#include "engine/exec/duckdb/row_texts.h"

namespace sorbel {

namespace {

constexpr std::string_view kRestSinkJsonType = "application/json";
constexpr std::string_view kRestSinkNdjsonType = "application/x-ndjson";
constexpr std::string_view kRestSinkTextType = "text/plain";
constexpr std::string_view kRestSinkFormType = "application/x-www-form-urlencoded";

std::unexpected<EngineError> rest_sink_settings_error(std::string_view what) {
  return config_error(fmt::format("rest sink: {}", what));
}

Result<std::string> rest_sink_text_field(const Json& settings, const char* key) {
  auto it = settings.find(key);
  if (it == settings.end() || !it->is_string())
    return rest_sink_settings_error(fmt::format("the stage's settings lack the text {}", key));
  return it->get<std::string>();
}

Result<std::optional<std::string>> rest_sink_optional_text(const Json& settings, const char* key) {
  auto it = settings.find(key);
  if (it == settings.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return rest_sink_settings_error(fmt::format("the stage's setting {} is not a text", key));
  return std::optional<std::string>(it->get<std::string>());
}

// [[name, value], ...] with text names; `text_values` also wants text values.
Result<std::vector<std::pair<std::string, Json>>> rest_sink_pairs(const Json& settings, const char* key,
                                                                  bool text_values) {
  std::vector<std::pair<std::string, Json>> out;
  auto it = settings.find(key);
  if (it == settings.end() || it->is_null()) return out;
  auto malformed = [&] {
    return rest_sink_settings_error(fmt::format("the stage's setting {} is not a list of [name, value] pairs", key));
  };
  if (!it->is_array()) return malformed();
  for (const Json& pair : *it) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string()) return malformed();
    if (text_values && !pair[1].is_string()) return malformed();
    out.emplace_back(pair[0].get<std::string>(), pair[1]);
  }
  return out;
}

// RFC 9110 token characters: a header name made of anything else (a colon, a space, a line
// break) would change what the request says.
bool rest_sink_token_char(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

Result<void> rest_sink_check_header(std::string_view name, std::string_view value) {
  bool name_ok = !name.empty();
  for (char c : name) name_ok = name_ok && rest_sink_token_char(c);
  if (!name_ok)
    return config_error(fmt::format("rest sink: header name {} is not a valid HTTP header name", debug_quoted(name)));
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    return config_error(fmt::format(
        "rest sink: the value of header {} holds a line break or NUL character, which a header cannot carry", name));
  return {};
}

bool rest_sink_has_content_type(const RestSinkSpec& spec) {
  for (const auto& [name, value] : spec.headers)
    if (iequals_ascii(name, "content-type")) return true;
  return false;
}

// Rows go as forms when a content-type header asks for x-www-form-urlencoded.
bool rest_sink_sends_forms(const RestSinkSpec& spec) {
  for (const auto& [name, value] : spec.headers)
    if (iequals_ascii(name, "content-type") && ascii_lower(value).find("x-www-form-urlencoded") != std::string::npos)
      return true;
  return false;
}

Result<Json> rest_sink_parse_row(std::string_view text, std::size_t index) {
  auto parsed = parse_row_text(text);
  if (!parsed) return query_error(fmt::format("rest sink: row {} is not JSON: {}", index + 1, parsed.error()));
  return std::move(*parsed);
}

// "[row,row,...]" straight from the rows' texts, which are already compact JSON.
void rest_sink_append_rows_array(std::string& out, const DuckdbRowTexts& rows) {
  out.push_back('[');
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += rows.row(i);
  }
  out.push_back(']');
}

std::string rest_sink_batch_body(const RestSinkSpec& spec, const DuckdbRowTexts& rows) {
  std::string body;
  if (!spec.records_key && spec.extra_fields.empty()) {
    rest_sink_append_rows_array(body, rows);
    return body;
  }
  body.push_back('{');
  bool first = true;
  if (spec.records_key) {
    append_json_string(body, *spec.records_key);
    body.push_back(':');
    rest_sink_append_rows_array(body, rows);
    first = false;
  }
  for (const auto& [key, value] : spec.extra_fields) {
    if (!first) body.push_back(',');
    first = false;
    append_json_string(body, key);
    body.push_back(':');
    append_json_compact(body, value.get());
  }
  body.push_back('}');
  return body;
}

std::string rest_sink_bulk_body(const RestSinkSpec& spec, const DuckdbRowTexts& rows) {
  const std::string_view action = spec.bulk_action_line ? std::string_view(*spec.bulk_action_line) : R"({"index":{}})";
  std::string body;
  body.reserve(rows.text.size() + rows.size() * (action.size() + 2));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    body += action;
    body.push_back('\n');
    body += rows.row(i);
    body.push_back('\n');
  }
  return body;
}

Result<std::string> rest_sink_text_body(const RestSinkSpec& spec, const DuckdbRowTexts& rows) {
  std::string body;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) body.push_back('\n');
    if (!spec.text_template) continue;
    TRY_ASSIGN(Json row, rest_sink_parse_row(rows.row(i), i));
    body += render_row_template(*spec.text_template, row);
  }
  return body;
}

// One request per row; the first failure ends the stage and says how far it got, so that the
// rows already delivered are known.
Result<std::string> rest_sink_send_rows(const EngineContext& ctx, const HttpAgent& agent, const RestSinkSpec& spec,
                                        const DuckdbRowTexts& rows, const std::string& shown_url) {
  const bool forms = rest_sink_sends_forms(spec);
  std::size_t sent = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (ctx.cancelled()) return cancelled_error();
    Result<void> outcome;
    if (forms) {
      TRY_ASSIGN(Json row, rest_sink_parse_row(rows.row(i), i));
      outcome = rest_sink_send(agent, spec.method, spec, form_encode_row(row), kRestSinkFormType);
    } else {
      outcome = rest_sink_send(agent, spec.method, spec, rows.row(i), kRestSinkJsonType);
    }
    if (!outcome) {
      const EngineError& error = outcome.error();
      if (sent == 0 || error.kind() == ErrorKind::Cancelled) return std::unexpected(error);
      std::string message =
          fmt::format("{} ({} of {} rows were delivered before this one)", error.message(), sent, rows.size());
      return std::unexpected(error.kind() == ErrorKind::Config ? EngineError::config(std::move(message))
                                                                : EngineError::query(std::move(message)));
    }
    ++sent;
  }
  return fmt::format("sent {} rows to {}", sent, shown_url);
}

}  // namespace

std::string_view rest_sink_body_name(RestSinkBody body) {
  switch (body) {
    case RestSinkBody::Batch: return "batch";
    case RestSinkBody::NdjsonBulk: return "ndjson_bulk";
    case RestSinkBody::Text: return "text";
    case RestSinkBody::Row: return "row";
  }
  return "row";
}

Result<RestSinkSpec> rest_sink_spec_from_settings(const Json& settings) {
  if (!settings.is_object()) return rest_sink_settings_error("the stage's settings are not an object");
  RestSinkSpec spec;
  TRY_ASSIGN(spec.relation, rest_sink_text_field(settings, "relation"));
  TRY_ASSIGN(spec.url, rest_sink_text_field(settings, "url"));
  TRY_ASSIGN(std::optional<std::string> method, rest_sink_optional_text(settings, "method"));
  if (method && !method->empty()) spec.method = *method;
  // The method is written into the request line as it stands.
  for (char c : spec.method)
    if (!rest_sink_token_char(c))
      return rest_sink_settings_error(fmt::format("method {} is not an HTTP method", debug_quoted(spec.method)));
  TRY_ASSIGN(auto headers, rest_sink_pairs(settings, "headers", true));
  for (auto& [name, value] : headers) spec.headers.emplace_back(std::move(name), value.get<std::string>());
  TRY_ASSIGN(std::string body_kind, rest_sink_text_field(settings, "body_kind"));
  bool known = false;
  for (RestSinkBody body : {RestSinkBody::Batch, RestSinkBody::NdjsonBulk, RestSinkBody::Text, RestSinkBody::Row})
    if (body_kind == rest_sink_body_name(body)) {
      spec.body = body;
      known = true;
    }
  if (!known)
    return rest_sink_settings_error(fmt::format("body kind {} is not one of batch, ndjson_bulk, text, row",
                                                debug_quoted(body_kind)));
  TRY_ASSIGN(auto extra, rest_sink_pairs(settings, "extra_fields", false));
  for (auto& [key, value] : extra) spec.extra_fields.emplace_back(std::move(key), JsonValue(std::move(value)));
  TRY_ASSIGN(spec.records_key, rest_sink_optional_text(settings, "body_wrap"));
  TRY_ASSIGN(spec.bulk_action_line, rest_sink_optional_text(settings, "bulk_action_line"));
  TRY_ASSIGN(spec.text_template, rest_sink_optional_text(settings, "body_template"));
  if (auto it = settings.find("send_when_empty"); it != settings.end() && it->is_boolean())
    spec.send_when_empty = it->get<bool>();
  return spec;
}

Result<void> rest_sink_send(const HttpAgent& agent, std::string_view method, const RestSinkSpec& spec,
                            std::string_view body, std::string_view default_content_type) {
  HttpRequest request;
  request.method = std::string(method);
  request.url = spec.url;
  for (const auto& [name, value] : spec.headers) {
    TRY(rest_sink_check_header(name, value));
    request.headers.emplace_back(name, value);
  }
  if (!rest_sink_has_content_type(spec)) request.headers.emplace_back("content-type", std::string(default_content_type));
  request.body = body;
  // The answer of a delivered request is not read: dropping it as it arrives keeps a large
  // answer out of memory. Error answers are still kept (capped by the agent) to be quoted.
  request.body_sink = [](std::string_view) { return true; };
  TRY(send_service_request(agent, request, kRestSinkHttpWords));
  return {};
}

std::string render_row_template(std::string_view text_template, const Json& row) {
  std::string out;
  out.reserve(text_template.size());
  std::size_t at = 0;
  while (at < text_template.size()) {
    const std::size_t open = text_template.find("${", at);
    if (open == std::string_view::npos) break;
    const std::size_t close = text_template.find('}', open + 2);
    if (close == std::string_view::npos) break;
    if (close == open + 2) {  // "${}" names nothing and stays as written
      out.append(text_template.substr(at, open + 1 - at));
      at = open + 1;
      continue;
    }
    out.append(text_template.substr(at, open - at));
    const std::string name(trim_view(text_template.substr(open + 2, close - open - 2)));
    const Json* value = nullptr;
    if (row.is_object())
      if (auto it = row.find(name); it != row.end()) value = &*it;
    out += row_value_text(value);
    at = close + 1;
  }
  out.append(text_template.substr(std::min(at, text_template.size())));
  return out;
}

Result<std::string> run_rest_sink(const EngineContext& ctx, const std::string& database,
                                  std::string_view pre_read_sql, const RestSinkSpec& spec) {
  const std::string shown_url = url_for_display(spec.url);
  // The client behind the agent also speaks file:// and other schemes; a sink's address is a
  // web endpoint and nothing else.
  if (!has_http_scheme(spec.url))
    return config_error(
        fmt::format("rest sink: the URL must begin with http:// or https://, not {}", debug_quoted(shown_url)));
  TRY_ASSIGN(DuckdbRowTexts rows,
             duckdb_query_row_texts(ctx, database,
                                    fmt::format("{}SELECT * FROM {}", pre_read_sql, quote_ident(spec.relation)), ""));
  const HttpAgent agent = http_agent();
  const bool skip = rows.empty() && !spec.send_when_empty;
  switch (spec.body) {
    case RestSinkBody::Batch:
      if (skip) return fmt::format("sent 0 rows to {}", shown_url);
      TRY(rest_sink_send(agent, spec.method, spec, rest_sink_batch_body(spec, rows), kRestSinkJsonType));
      return fmt::format("sent 1 batch ({} rows) to {}", rows.size(), shown_url);
    case RestSinkBody::NdjsonBulk:
      if (!skip) TRY(rest_sink_send(agent, spec.method, spec, rest_sink_bulk_body(spec, rows), kRestSinkNdjsonType));
      return fmt::format("bulk-indexed {} docs to {}", rows.size(), shown_url);
    case RestSinkBody::Text: {
      if (skip) return fmt::format("sent 0 rows to {}", shown_url);
      TRY_ASSIGN(std::string body, rest_sink_text_body(spec, rows));
      TRY(rest_sink_send(agent, spec.method, spec, body, kRestSinkTextType));
      return fmt::format("sent {} rows to {}", rows.size(), shown_url);
    }
    case RestSinkBody::Row:
      return rest_sink_send_rows(ctx, agent, spec, rows, shown_url);
  }
  return fmt::format("sent 0 rows to {}", shown_url);
}

}  // namespace sorbel
