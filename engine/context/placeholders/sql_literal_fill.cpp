#include "engine/context/placeholders/sql_literal_fill.h"

#include <algorithm>
#include <array>
#include <expected>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/base/sql/lexer.h"
#include "engine/base/sql/text.h"
#include "engine/context/placeholders/jq_filter_values.h"
#include "engine/doc/catalog_field_kinds.h"

namespace sorbel {

namespace {

struct SqlProperty {
  std::string_view component;
  std::string_view key;
  SqlQuoting quoting;
};

// The properties whose text the node compiler puts into SQL as SQL. A database source's query
// runs in DuckDB over the attached database, or goes to the server itself (pushed down, or
// through the driver when DuckDB has no extension for it): both readers count.
constexpr std::array<SqlProperty, 18> kSqlProperties = {{
    {"code.sql", "sql", SqlQuoting::DuckDb},
    {"xf.dbt", "model", SqlQuoting::DuckDb},  // dbt runs the inline model on DuckDB
    {"code.sqltemplate", "sql", SqlQuoting::DuckDb},
    {"xf.map", "expressions", SqlQuoting::DuckDb},
    {"xf.map", "filter", SqlQuoting::DuckDb},
    {"xf.map", "lookups", SqlQuoting::DuckDb},
    {"xf.filter", "filterSql", SqlQuoting::DuckDb},
    {"ctl.setvar", "value", SqlQuoting::DuckDb},
    {"src.duckdb", "sql", SqlQuoting::DuckDb},
    {"src.postgres", "sql", SqlQuoting::DuckDb},
    {"src.postgres", "query", SqlQuoting::DuckDb},
    {"src.sqlserver", "query", SqlQuoting::SqlServer},
    {"src.oracle", "query", SqlQuoting::Oracle},
    {"src.mysql", "sql", SqlQuoting::MySql},
    {"src.mysql", "query", SqlQuoting::MySql},
    {"src.snowflake", "query", SqlQuoting::Snowflake},
    {"src.sqlite", "sql", SqlQuoting::Sqlite},
    {"src.sqlite", "query", SqlQuoting::Sqlite},
}};

void add_readings(std::vector<SqlReading>& out, SqlDialect dialect) {
  for (SqlLineEnd line_end : {SqlLineEnd::LineFeed, SqlLineEnd::LineFeedOrReturn}) {
    out.push_back({dialect, line_end, false});
    if (dialect == SqlDialect::DuckDb) out.push_back({dialect, line_end, true});
  }
}

// A quoted text that nothing escapes its closing delimiter in, as one reader reads it where a
// placeholder stands: the delimiter, the text of it already inside before the placeholder that
// a value could complete it with, and how the author opened it.
struct Unescaped {
  std::string close;
  std::string before;
  std::string inside;
};

// How a value is written where its placeholder stands, by every reading together; `code` when
// any reader reads the place as SQL code.
struct Writing {
  bool code = false;
  std::string doubled;  // bytes written twice
  bool line_comment = false;
  bool block_comment = false;
  std::vector<Unescaped> unescaped;
};

std::string quoted_noun(const SqlToken& t) {
  switch (t.kind) {
    case SqlTokenKind::DollarString: return "the dollar-quoted string";
    case SqlTokenKind::Identifier: return "the quoted name";
    default: return "the string";
  }
}

// The readers of a text that grows at its end, each read again only from where its last tokens
// began: a token ended at the end of the text, and the one before it ("1" before "E", "$" before
// a name), may still grow into another when more text comes ("1E5", "$a$").
class GrowingText {
 public:
  explicit GrowingText(SqlQuoting quoting)
      : readings_(sql_quoting_readings(quoting)), resume_(readings_.size(), 0) {}

  // The quoted text or comment that reading `i` finds open at the end of `text`.
  std::optional<SqlToken> open_at_end(std::string_view text, std::size_t i) {
    SqlLexer lexer(text, readings_[i]);
    lexer.resume_at(resume_[i]);
    std::optional<SqlToken> last;
    std::size_t before_last = resume_[i];
    while (auto t = lexer.next()) {
      if (last) before_last = last->begin;
      last = t;
    }
    resume_[i] = before_last;
    if (!last || last->closed || !(is_sql_quoted(last->kind) || is_sql_comment(last->kind))) return std::nullopt;
    return last;
  }
  std::size_t size() const { return readings_.size(); }

 private:
  std::vector<SqlReading> readings_;
  std::vector<std::size_t> resume_;
};

Writing writing_at(std::string_view text, GrowingText& readers) {
  Writing w;
  for (std::size_t i = 0; i < readers.size(); ++i) {
    // Every reading is read to the end, so that each one's place to read again from moves on.
    const std::optional<SqlToken> open = readers.open_at_end(text, i);
    if (!open || open->cut) w.code = true;
    if (w.code) continue;
    if (open->kind == SqlTokenKind::LineComment) {
      w.line_comment = true;
    } else if (open->kind == SqlTokenKind::BlockComment) {
      w.block_comment = true;
    } else if (open->doubled_close) {
      if (w.doubled.find(open->close.front()) == std::string::npos) w.doubled += open->close.front();
      if (open->backslash && w.doubled.find('\\') == std::string::npos) w.doubled += '\\';
    } else {
      const std::size_t keep = std::min(open->close.size() - 1, text.size() - open->inside);
      w.unescaped.push_back({std::string(open->close), std::string(text.substr(text.size() - keep)),
                             quoted_noun(*open) + " " + std::string(text.substr(open->begin, open->inside - open->begin)) +
                                 "..." + std::string(open->close)});
    }
  }
  return w;
}

// `value` written inside the quoted texts and comments of `w`, or the one it would end. `before`
// is the text written up to the placeholder, `after` the text that follows it.
std::expected<std::string, const Unescaped*> written_inside(const Writing& w, std::string_view value,
                                                           std::string_view before, std::string_view after) {
  std::string out(value);
  if (w.line_comment)
    for (char& c : out)
      if (c == '\n' || c == '\r') c = ' ';
  if (w.block_comment) {
    // Block comments nest for DuckDB and SQL Server, not for the others: neither end nor open one.
    out = replaced_all(replaced_all(std::move(out), "*/", "* /"), "/*", "/ *");
    // A "*" or "/" at either end would pair with the text beside it: "/" and "*" make "/*".
    auto pair = [](char a, char b) { return (a == '/' && b == '*') || (a == '*' && b == '/'); };
    if (!out.empty() && !before.empty() && pair(before.back(), out.front())) out.insert(out.begin(), ' ');
    if (!out.empty() && !after.empty() && pair(out.back(), after.front())) out.push_back(' ');
  }
  if (!w.doubled.empty()) {
    std::string doubled;
    doubled.reserve(out.size() + 8);
    for (char c : out) {
      if (w.doubled.find(c) != std::string::npos) doubled.push_back(c);
      doubled.push_back(c);
    }
    out = std::move(doubled);
  }
  for (const Unescaped& u : w.unescaped) {
    const std::string around = u.before + out + std::string(after.substr(0, u.close.size() - 1));
    if (around.find(u.close) != std::string::npos) return std::unexpected(&u);
  }
  return out;
}

using SiteFill = std::function<std::optional<std::string>(std::string_view name, std::string_view match,
                                                          PlaceholderSite site)>;

// The text with its placeholders filled; the refusal of the first value that cannot stay where
// it stands, when `refuse` (otherwise that placeholder stays as written).
std::expected<std::string, PlaceholderRefusal> rewrite_sited_sql(std::string_view sql, PlaceholderForm form,
                                                                 const SiteFill& fill, SqlQuoting quoting,
                                                                 bool refuse) {
  if (quoting == SqlQuoting::None)
    return rewrite_placeholders(sql, form, [&](std::string_view name, std::string_view match) {
      return fill(name, match, PlaceholderSite::Text);
    });
  GrowingText readers(quoting);
  std::string out;
  std::size_t copied = 0;
  for (const PlaceholderMatch& m : find_placeholders(sql, form)) {
    out.append(sql, copied, m.begin - copied);
    copied = m.end;
    const std::string_view whole = sql.substr(m.begin, m.end - m.begin);
    // Judged by the text as it stands by now, the values filled before it included: that is
    // what the readers will read.
    const Writing w = writing_at(out, readers);
    auto value = fill(m.name, whole, w.code ? PlaceholderSite::SqlCode : PlaceholderSite::SqlQuoted);
    if (!value) {
      out.append(whole);
      continue;
    }
    if (w.code) {
      out += *value;
      continue;
    }
    auto written = written_inside(w, *value, out, sql.substr(m.end));
    if (written) {
      out += *written;
    } else if (refuse) {
      const Unescaped& u = *written.error();
      return std::unexpected(PlaceholderRefusal{std::string(m.name), {}, u.inside, u.close});
    } else {
      out.append(whole);
    }
  }
  out.append(sql, copied);
  return out;
}

// Stops at the first refusal, which it returns with the key.
std::optional<PlaceholderRefusal> rewrite_strings(Json& value, const std::string* key, SqlQuoting quoting,
                                                  PlaceholderForm form, const SitedPlaceholderFill& fill, bool refuse) {
  std::optional<PlaceholderRefusal> refusal;
  for_each_property_string(value, [&](std::string& text, const std::string* nearest) {
    if (find_placeholders(text, form).empty()) return true;
    const std::string* k = nearest != nullptr ? nearest : key;
    auto filled = rewrite_sited_sql(text, form,
                                    [&](std::string_view name, std::string_view match, PlaceholderSite site) {
                                      return fill(name, match, k, site);
                                    },
                                    quoting, refuse);
    if (!filled) {
      refusal = std::move(filled).error();
      if (k != nullptr) refusal->key = *k;
      return false;
    }
    text = std::move(*filled);
    return true;
  });
  return refusal;
}

// The fields the catalog marks as SQL that DuckDB reads: expressions, predicates, sort keys,
// aggregations and casts.
bool catalog_sql_field(std::string_view component_id, std::string_view key) {
  switch (catalog_field_kind(component_id, key).value_or(FieldKind::Other)) {
    case FieldKind::Expression:
    case FieldKind::FilterPredicate:
    case FieldKind::SortKeys:
    case FieldKind::Aggregations:
    case FieldKind::Casts: return true;
    default: return false;
  }
}

// Keys that hold a query in any component: the text goes to a database or to DuckDB as SQL.
constexpr std::array<std::string_view, 6> kQueryKeys = {"sql", "query", "soql", "cypher", "having", "havingClause"};
// Components whose "query" is JSON or GraphQL, where SQL quoting would change the text.
constexpr std::array<std::string_view, 8> kNonSqlQueries = {"src.elastic", "src.opensearch", "src.graphql",
                                                            "src.linear",  "src.monday",     "snk.graphql",
                                                            "src.mongodb", "xf.ai.text_search"};

}  // namespace

std::vector<SqlReading> sql_quoting_readings(SqlQuoting quoting) {
  std::vector<SqlReading> out;
  auto with_duckdb = [&](SqlDialect dialect) {
    add_readings(out, SqlDialect::DuckDb);
    add_readings(out, dialect);
  };
  switch (quoting) {
    case SqlQuoting::None: break;
    case SqlQuoting::DuckDb: add_readings(out, SqlDialect::DuckDb); break;
    case SqlQuoting::MySql: with_duckdb(SqlDialect::MySql); break;
    case SqlQuoting::Sqlite: with_duckdb(SqlDialect::Sqlite); break;
    case SqlQuoting::Snowflake: add_readings(out, SqlDialect::Snowflake); break;
    case SqlQuoting::SqlServer: add_readings(out, SqlDialect::SqlServer); break;
    case SqlQuoting::Oracle: add_readings(out, SqlDialect::Oracle); break;
    case SqlQuoting::AnyDialect:
      for (SqlDialect d : {SqlDialect::DuckDb, SqlDialect::MySql, SqlDialect::Snowflake, SqlDialect::SqlServer,
                           SqlDialect::Oracle, SqlDialect::Sqlite})
        add_readings(out, d);
      break;
  }
  return out;
}

SqlQuoting sql_property_quoting(std::string_view component_id, std::string_view key) {
  for (const SqlProperty& p : kSqlProperties)
    if (p.component == component_id && p.key == key) return p.quoting;
  if (catalog_sql_field(component_id, key)) return SqlQuoting::DuckDb;
  if (std::find(kQueryKeys.begin(), kQueryKeys.end(), key) != kQueryKeys.end() &&
      std::find(kNonSqlQueries.begin(), kNonSqlQueries.end(), component_id) == kNonSqlQueries.end())
    return SqlQuoting::AnyDialect;
  return SqlQuoting::None;
}

EngineError placeholder_refusal_error(std::string_view node_id, std::string_view what, const PlaceholderRefusal& r) {
  return EngineError::config(fmt::format(
      "node {}: {} '{}' stands inside {} in the SQL of '{}', where nothing escapes \"{}\", and the value would end it "
      "there, so it is refused. Keep \"{}\" out of the value, or quote the placeholder with '...' instead.",
      node_id, what, r.name, r.inside, r.key.empty() ? std::string("properties") : r.key, r.close, r.close));
}

std::string rewrite_sql_placeholders(std::string_view sql, PlaceholderForm form, const PlaceholderFill& fill,
                                     SqlQuoting quoting) {
  auto filled = rewrite_sited_sql(sql, form,
                                  [&](std::string_view name, std::string_view match, PlaceholderSite) {
                                    return fill(name, match);
                                  },
                                  quoting, false);
  return filled ? std::move(*filled) : std::string(sql);
}

namespace {

std::optional<PlaceholderRefusal> rewrite_properties(Json& properties, std::optional<std::string_view> component_id,
                                                     PlaceholderForm form, const SitedPlaceholderFill& fill,
                                                     bool refuse) {
  if (!properties.is_object()) return rewrite_strings(properties, nullptr, SqlQuoting::None, form, fill, refuse);
  std::optional<std::string> jq_filter;
  for (auto it = properties.begin(); it != properties.end(); ++it) {
    // How a value is quoted matters only where it holds a placeholder; the catalog that says so
    // is not read for a node without one.
    bool placeholders = false;
    for_each_property_string(it.value(), [&](std::string& text, const std::string*) {
      placeholders = !find_placeholders(text, form).empty();
      return !placeholders;
    });
    if (!placeholders) continue;
    const std::string key = it.key();
    // A jq filter keeps its text and its values go beside it, where no pass reads them again
    // (jq_filter_values.h).
    if (is_jq_filter_values_property(component_id, key)) continue;
    if (is_jq_filter_property(component_id, key) && it.value().is_string()) {
      jq_filter = it.value().get<std::string>();
      continue;
    }
    SqlQuoting quoting = component_id ? sql_property_quoting(*component_id, key) : SqlQuoting::None;
    if (auto refusal = rewrite_strings(it.value(), &key, quoting, form, fill, refuse)) return refusal;
  }
  if (jq_filter) {
    const std::string key = "filter";
    keep_jq_filter_values(properties, *jq_filter, form, [&](std::string_view name, std::string_view match) {
      return fill(name, match, &key, PlaceholderSite::Text);
    });
  }
  return std::nullopt;
}

}  // namespace

std::optional<PlaceholderRefusal> rewrite_node_placeholders(Json& properties,
                                                            std::optional<std::string_view> component_id,
                                                            PlaceholderForm form, const SitedPlaceholderFill& fill) {
  return rewrite_properties(properties, component_id, form, fill, true);
}

void rewrite_node_placeholders(Json& properties, std::optional<std::string_view> component_id, PlaceholderForm form,
                               const KeyedPlaceholderFill& fill) {
  // A pass without refusals (the context pass): a value that cannot stay where it stands leaves
  // its placeholder as written.
  (void)rewrite_properties(properties, component_id, form,
                           SitedPlaceholderFill([&](std::string_view name, std::string_view match,
                                                    const std::string* key, PlaceholderSite) {
                             return fill(name, match, key);
                           }),
                           false);
}

}  // namespace sorbel
