/*
 * Fills the placeholders in a node's properties, writing each value that goes into SQL to suit the
 * place it stands in. rewrite_node_placeholders goes through the top-level properties, sets a jq
 * filter aside and asks sql_property_quoting how each other property with a placeholder quotes.
 * rewrite_strings then visits the strings inside it, and rewrite_sited_sql rebuilds each one while
 * a SqlScan follows the text up to each placeholder. The state reached there decides both the site
 * the fill callback is told and the escaping of its answer.
 */
#include "engine/context/placeholders/sql_literal_fill.h"

#include <algorithm>
#include <array>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/base/sql/lexer.h"
#include "engine/base/sql/text.h"
#include "engine/context/placeholders/jq_filter_values.h"
#include "engine/doc/catalog_field_kinds.h"

namespace sorbel {

namespace {

// An exact pair of component and top-level key; the quoting holds for every string nested under
// that key.
struct SqlProperty {
  std::string_view component;
  std::string_view key;
  SqlQuoting quoting;
};

// The properties whose text the node compiler puts into SQL as SQL.
constexpr std::array<SqlProperty, 18> kSqlProperties = {{
    {"code.sql", "sql", SqlQuoting::Standard},
    {"xf.dbt", "model", SqlQuoting::Standard},  // dbt runs the inline model on DuckDB
    {"code.sqltemplate", "sql", SqlQuoting::Standard},
    {"xf.map", "expressions", SqlQuoting::Standard},
    {"xf.map", "filter", SqlQuoting::Standard},
    {"xf.map", "lookups", SqlQuoting::Standard},
    {"xf.filter", "filterSql", SqlQuoting::Standard},
    {"ctl.setvar", "value", SqlQuoting::Standard},
    {"src.duckdb", "sql", SqlQuoting::Standard},
    {"src.postgres", "sql", SqlQuoting::Standard},
    {"src.postgres", "query", SqlQuoting::Standard},
    {"src.sqlserver", "query", SqlQuoting::Standard},
    {"src.oracle", "query", SqlQuoting::Standard},
    {"src.mysql", "sql", SqlQuoting::Backslash},
    {"src.mysql", "query", SqlQuoting::Backslash},
    {"src.snowflake", "query", SqlQuoting::Backslash},
    {"src.sqlite", "sql", SqlQuoting::Standard},
    {"src.sqlite", "query", SqlQuoting::Standard},
}};

// A state other than Code is left only by its own closing token, so a quote inside a comment or
// "--" inside a literal changes nothing. EscapeLiteral is apart from Literal because there a
// backslash hides the character after it.
enum class Where { Code, Literal, EscapeLiteral, Identifier, LineComment, BlockComment };

// Follows the quoting of SQL text from left to right.
class SqlScan {
 public:
  explicit SqlScan(SqlQuoting quoting) : backslash_(quoting == SqlQuoting::Backslash) {}

  Where where() const { return where_; }

  // Reads text[i] (and, for two-character tokens, the one after it); returns the number of
  // characters consumed.
  std::size_t step(std::string_view text, std::size_t i) {
    char c = text[i];
    // '\0' stands for the end of the text, so no two-character token matches there.
    char next = i + 1 < text.size() ? text[i + 1] : '\0';
    switch (where_) {
      case Where::Code:
        if (c == '\'') {
          // The E must be a word of its own: in E'a' it marks an escape literal, but in LIKE'a'
          // the K before it makes the literal an ordinary one. In a backslash dialect every
          // single-quoted literal is an escape literal.
          bool escape = i > 0 && (text[i - 1] == 'E' || text[i - 1] == 'e') && (i < 2 || !sql_ident_byte(text[i - 2]));
          where_ = backslash_ || escape ? Where::EscapeLiteral : Where::Literal;
        } else if (c == '"') {
          where_ = Where::Identifier;
        } else if (c == '-' && next == '-') {
          where_ = Where::LineComment;
          return 2;
        } else if (c == '/' && next == '*') {
          where_ = Where::BlockComment;
          return 2;
        }
        return 1;
      case Where::Literal:
      case Where::EscapeLiteral:
        // The escaped character is consumed with its backslash, so \' does not close the literal.
        // A backslash at the end of the text counts as one character, which keeps the index within
        // bounds.
        if (where_ == Where::EscapeLiteral && c == '\\') return next ? 2 : 1;
        if (c == '\'') {
          // A doubled quote is one quote of the content: both are consumed and the literal stays
          // open, as in 'O''Brien'.
          if (next == '\'') return 2;
          where_ = Where::Code;
        }
        return 1;
      case Where::Identifier:
        if (backslash_ && c == '\\') return next ? 2 : 1;
        if (c == '"') {
          if (next == '"') return 2;
          where_ = Where::Code;
        }
        return 1;
      case Where::LineComment:
        if (c == '\n') where_ = Where::Code;
        return 1;
      case Where::BlockComment:
        if (c == '*' && next == '/') {
          where_ = Where::Code;
          return 2;
        }
        return 1;
    }
    return 1;
  }

  // Scans text[from, to).
  void scan(std::string_view text, std::size_t from, std::size_t to) {
    // Cutting the text at `to` keeps a two-character step from running past it, while the indices
    // still count from the start of the text, so that step can look back for an E before a quote.
    for (std::size_t i = from; i < to;) i += step(text.substr(0, to), i);
  }

  // Gives the value as it must be written in the current state, without changing that state: the
  // scan goes on after the placeholder as if the value had not ended anything.
  std::string written(std::string_view value) const {
    switch (where_) {
      case Where::Code: return std::string(value);
      case Where::Literal: return escape_sql_literal(value);
      case Where::EscapeLiteral: return escape_backslash_sql_literal(value);
      case Where::Identifier: {
        std::string out;
        for (char c : value) {
          // The value a"b becomes a""b; in a backslash dialect a\b also becomes a\\b.
          if (c == '"' || (backslash_ && c == '\\')) out.push_back(c);
          out.push_back(c);
        }
        return out;
      }
      case Where::LineComment: {
        std::string out(value);
        // Replaced one for one, so the value keeps its length. Carriage returns go as well,
        // although step ends a line comment only at "\n".
        for (char& c : out)
          if (c == '\n' || c == '\r') c = ' ';
        return out;
      }
      // Block comments nest in DuckDB and PostgreSQL: neither end nor open one.
      case Where::BlockComment: return replaced_all(replaced_all(std::string(value), "*/", "* /"), "/*", "/ *");
    }
    return std::string(value);
  }

 private:
  bool backslash_;
  Where where_ = Where::Code;
};

using SiteFill = std::function<std::optional<std::string>(std::string_view name, std::string_view match,
                                                          PlaceholderSite site)>;

// Example with Standard quoting: in city = '${C}' the scan reaches the placeholder in Literal, so
// the site is SqlQuoted and the value O'Brien gives city = 'O''Brien'.
std::string rewrite_sited_sql(std::string_view sql, PlaceholderForm form, const SiteFill& fill, SqlQuoting quoting) {
  if (quoting == SqlQuoting::None)
    return rewrite_placeholders(sql, form, [&](std::string_view name, std::string_view match) {
      return fill(name, match, PlaceholderSite::Text);
    });
  SqlScan scan(quoting);
  std::string out;
  std::size_t copied = 0;
  for (const PlaceholderMatch& m : find_placeholders(sql, form)) {
    // A placeholder inside a comment or literal that a filled value would otherwise end is
    // judged by the text before it only, never by values filled earlier.
    scan.scan(sql, copied, m.begin);
    out.append(sql, copied, m.begin - copied);
    std::string_view whole = sql.substr(m.begin, m.end - m.begin);
    // Comments count as quoted too; only the Code state gives SqlCode.
    const PlaceholderSite site = scan.where() == Where::Code ? PlaceholderSite::SqlCode : PlaceholderSite::SqlQuoted;
    if (auto value = fill(m.name, whole, site)) {
      out += scan.written(*value);
    } else {
      out.append(whole);
      // An unfilled placeholder remains part of the SQL, so its own characters move the scan:
      // ${it's} left in code opens a literal, and later placeholders are judged from there.
      scan.scan(sql, m.begin, m.end);
    }
    copied = m.end;
  }
  // No placeholder follows, so the tail is copied without being scanned.
  out.append(sql, copied);
  return out;
}

void rewrite_strings(Json& value, const std::string* key, SqlQuoting quoting, PlaceholderForm form,
                     const SitedPlaceholderFill& fill) {
  for_each_property_string(value, [&](std::string& text, const std::string* nearest) {
    if (find_placeholders(text, form).empty()) return true;
    // The nearest member key wins over the property's own: in "lookups": [{"on": "${x}"}] the
    // callback is told "on", while the quoting stays that of "lookups". A string directly in the
    // property, or in an array there, gets the property's key.
    const std::string* k = nearest != nullptr ? nearest : key;
    text = rewrite_sited_sql(text, form,
                             [&](std::string_view name, std::string_view match, PlaceholderSite site) {
                               return fill(name, match, k, site);
                             },
                             quoting);
    return true;
  });
}

// The fields the catalog marks as SQL that DuckDB reads: expressions, predicates, sort keys,
// aggregations and casts.
bool catalog_sql_field(std::string_view component_id, std::string_view key) {
  // A field the catalog has no kind for counts as Other, hence not as SQL.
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

// The order matters. "query" of src.postgres must be found in the table as Standard before the
// general key rule would call it Backslash, which would double backslashes that a standard literal
// takes as they are.
SqlQuoting sql_property_quoting(std::string_view component_id, std::string_view key) {
  for (const SqlProperty& p : kSqlProperties)
    if (p.component == component_id && p.key == key) return p.quoting;
  if (catalog_sql_field(component_id, key)) return SqlQuoting::Standard;
  // A component in kNonSqlQueries is exempt for every key in kQueryKeys, not just for "query".
  if (std::find(kQueryKeys.begin(), kQueryKeys.end(), key) != kQueryKeys.end() &&
      std::find(kNonSqlQueries.begin(), kNonSqlQueries.end(), component_id) == kNonSqlQueries.end())
    return SqlQuoting::Backslash;
  return SqlQuoting::None;
}

std::string rewrite_sql_placeholders(std::string_view sql, PlaceholderForm form, const PlaceholderFill& fill,
                                     SqlQuoting quoting) {
  return rewrite_sited_sql(sql, form,
                           [&](std::string_view name, std::string_view match, PlaceholderSite) {
                             return fill(name, match);
                           },
                           quoting);
}

void rewrite_node_placeholders(Json& properties, std::optional<std::string_view> component_id, PlaceholderForm form,
                               const SitedPlaceholderFill& fill) {
  if (!properties.is_object()) {
    // Without top-level keys there is nothing to look a dialect up by, so every string is filled
    // as plain text.
    rewrite_strings(properties, nullptr, SqlQuoting::None, form, fill);
    return;
  }
  // Held until the loop is over, because keep_jq_filter_values may add a member to the object
  // being iterated.
  std::optional<std::string> jq_filter;
  for (auto it = properties.begin(); it != properties.end(); ++it) {
    // How a value is quoted matters only where it holds a placeholder; the catalog that says so
    // is not read for a node without one.
    bool placeholders = false;
    for_each_property_string(it.value(), [&](std::string& text, const std::string*) {
      placeholders = !find_placeholders(text, form).empty();
      // Stops the walk at the first string that holds a placeholder; one is enough to decide.
      return !placeholders;
    });
    if (!placeholders) continue;
    const std::string key = it.key();
    // A jq filter keeps its text and its values go beside it, where no pass reads them again
    // (jq_filter_values.h).
    if (is_jq_filter_values_property(component_id, key)) continue;
    // A filter that is not a string falls through and is rewritten like any other property.
    if (is_jq_filter_property(component_id, key) && it.value().is_string()) {
      jq_filter = it.value().get<std::string>();
      continue;
    }
    SqlQuoting quoting = component_id ? sql_property_quoting(*component_id, key) : SqlQuoting::None;
    rewrite_strings(it.value(), &key, quoting, form, fill);
  }
  if (jq_filter) {
    const std::string key = "filter";
    keep_jq_filter_values(properties, *jq_filter, form, [&](std::string_view name, std::string_view match) {
      // jq code is not SQL, so the site is Text.
      return fill(name, match, &key, PlaceholderSite::Text);
    });
  }
}

// Drops the site before calling `fill`. Naming SitedPlaceholderFill selects the other overload, so
// this one does not call itself.
void rewrite_node_placeholders(Json& properties, std::optional<std::string_view> component_id, PlaceholderForm form,
                               const KeyedPlaceholderFill& fill) {
  rewrite_node_placeholders(properties, component_id, form,
                            SitedPlaceholderFill([&](std::string_view name, std::string_view match,
                                                     const std::string* key, PlaceholderSite) {
                              return fill(name, match, key);
                            }));
}

}  // namespace sorbel
