#include "engine/readers/source_helpers.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/sql/text.h"
#include "engine/readers/extension_sql.h"
#include "engine/doc/node_props.h"
#include "engine/readers/readers_internal.h"
#include "engine/readers/connection_reach.h"
#include "engine/base/reach/stage_reach.h"

namespace sorbel {

namespace {

std::string_view alias_word(bool source) { return source ? "sorbel_src" : "sorbel_dst"; }
std::string_view read_only_suffix(bool source) { return source ? " (READ_ONLY)" : ""; }

}  // namespace

bool pushdown_enabled(const Json& props) {
  if (!props.is_object()) return false;
  auto it = props.find("pushdown");
  if (it == props.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (!it->is_string()) return false;
  std::string v = ascii_lower(trim_view(it->get_ref<const std::string&>()));
  return v == "true" || v == "1" || v == "yes" || v == "on";
}

std::vector<std::string_view> split_pieces(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::vector<std::string> quoted_nonblank_pieces(const std::vector<std::string_view>& pieces) {
  std::vector<std::string> out;
  for (std::string_view p : pieces)
    if (std::string_view t = trim_view(p); !t.empty()) out.push_back(quote_ident(t));
  return out;
}

std::vector<std::string> quoted_trimmed_pieces(const std::vector<std::string_view>& pieces) {
  std::vector<std::string> out;
  for (std::string_view p : pieces) out.push_back(quote_ident(trim_view(p)));
  return out;
}

std::string libpq_value(std::string_view text) {
  bool plain = !text.empty();
  for (char c : text)
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '\\' || c == '\'')
      plain = false;
  if (plain) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\'') out += "\\'";
    else out += c;
  }
  out += "'";
  return out;
}

std::string motherduck_attach_sql(const Json& props, bool source) {
  auto db = prop_non_empty_text(props, "database");
  if (!db) return {};
  auto token = prop_non_empty_text(props, "token");
  // The extension reads MOTHERDUCK_TOKEN from the environment when the node gives none.
  declare_host(kMotherDuckAddress, "database", token ? "token" : "environment");
  if (!token)
    return fmt::format("ATTACH 'md:{}' AS {}{}; ", escape_sql_literal(*db), alias_word(source),
                       read_only_suffix(source));
  return fmt::format("{}SET motherduck_token='{}'; ATTACH 'md:{}' AS {}{}; ",
                     extension_load_sql("motherduck", false), escape_sql_literal(*token),
                     escape_sql_literal(*db), alias_word(source), read_only_suffix(source));
}

std::string quack_attach_sql(const Json& props, bool source) {
  auto host = prop_non_empty_text(props, "host");
  if (!host) return {};
  std::uint64_t port = 9494;
  if (auto p = value_as_u64(props.is_object() && props.contains("port") ? &props["port"] : nullptr); p && *p != 0)
    port = *p;
  // A bare IPv6 address in brackets still needs its port; host:port already names one.
  const bool own_port = host->find(':') != std::string::npos && !host->starts_with("[");
  std::string target = own_port ? fmt::format("quack:{}", *host) : fmt::format("quack:{}:{}", *host, port);
  declare_host(own_port ? *host : fmt::format("{}:{}", *host, port), "host",
               prop_non_empty_text(props, "token") ? "token" : "");
  std::string secret;
  if (auto token = prop_non_empty_text(props, "token"))
    secret = fmt::format("CREATE OR REPLACE SECRET sorbel_quack_secret (TYPE QUACK, TOKEN '{}'); ",
                         escape_sql_literal(*token));
  return fmt::format("{}ATTACH '{}' AS {}{}; ", secret, escape_sql_literal(target), alias_word(source),
                     read_only_suffix(source));
}

namespace {

// A project id ("my-project", "example.com:my-project") or a dataset name: the extension reads
// its connection text as blank-separated "key=value" options, so a blank or a "=" in a name
// would add an option of its own (api_endpoint=..., which sends the environment's Google
// credentials wherever it names).
bool is_plain_bigquery_name(std::string_view name) {
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.' || c == ':';
    if (!ok) return false;
  }
  return !name.empty();
}

}  // namespace

std::optional<std::string> bigquery_name_refusal(const Json& props) {
  for (std::string_view key : {"project", "dataset"}) {
    auto value = json_get_string(props, key);
    // A placeholder is judged once the run has filled it.
    if (!value || trim_view(*value).empty() || value->find("${") != std::string::npos) continue;
    if (!is_plain_bigquery_name(*value))
      return fmt::format("BigQuery {} {} may hold only letters, digits, '-', '_', '.' and ':'", key,
                         debug_quoted(*value));
  }
  return std::nullopt;
}

std::string bigquery_attach_sql(const Json& props, bool source) {
  auto project = prop_non_empty_text(props, "project");
  if (!project || bigquery_name_refusal(props)) return {};
  auto dataset = json_get_string(props, "dataset");
  if (dataset && trim_view(*dataset).empty()) dataset.reset();
  std::string conn = dataset ? fmt::format("project={} dataset={}", *project, *dataset)
                             : fmt::format("project={}", *project);
  // Google's credentials come from the environment (application default credentials).
  declare_host(kBigQueryAddress, "project", "environment");
  return fmt::format("{}ATTACH '{}' AS {} (TYPE bigquery{}); ", extension_load_sql("bigquery", true),
                     escape_sql_literal(conn), alias_word(source), source ? ", READ_ONLY" : "");
}

namespace {

constexpr std::string_view kNumberCheckStart =
    "SELECT CASE WHEN typeof(COLUMNS(*)) IN ('DOUBLE', 'FLOAT') AND isinf(TRY_CAST(COLUMNS(*) AS DOUBLE)) THEN error('";
constexpr std::string_view kNumberCheckRead = "') ELSE COLUMNS(*) END FROM (";
constexpr std::string_view kNumberCheckEnd = ") AS sorbel_overflow_row";

}  // namespace

std::string refuse_infinite_numbers_sql(std::string_view select_sql, std::string_view word) {
  // typeof() is folded while binding, so only DOUBLE and FLOAT columns keep a test; TRY_CAST
  // lets the one expression bind for every other type (lists, structs, texts) as well.
  const std::string message = escape_sql_literal(fmt::format(
      "{}: a value reads as infinity (a number past a 64-bit float such as 1e999, or the word inf) in the row ", word));
  return fmt::format(
      "{}{}' || left(to_json(sorbel_overflow_row)::VARCHAR, 300) || '. Declare that column as a string to keep the "
      "text as written.{}{}{}",
      kNumberCheckStart, message, kNumberCheckRead, select_sql, kNumberCheckEnd);
}

std::string_view without_infinite_number_check(std::string_view sql) {
  if (!sql.starts_with(kNumberCheckStart) || !sql.ends_with(kNumberCheckEnd)) return sql;
  // The message before the read is our own text, which never holds the words that end it.
  const std::size_t read = sql.find(kNumberCheckRead, kNumberCheckStart.size());
  if (read == std::string_view::npos) return sql;
  const std::size_t from = read + kNumberCheckRead.size();
  if (from > sql.size() - kNumberCheckEnd.size()) return sql;
  return sql.substr(from, sql.size() - kNumberCheckEnd.size() - from);
}

}  // namespace sorbel
