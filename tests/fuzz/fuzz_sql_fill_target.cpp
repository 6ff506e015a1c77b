// Values filled into a node's SQL (sql_literal_fill.h). An input is SQL text before a
// placeholder, a value, and SQL text after it, separated by "\x1f" (a fixed hostile value when
// the input has no separator). Properties checked besides "no crash", for every quoting:
// - where the fill says the placeholder stands inside quotes and writes the value, every reader
//   of that quoting reads the written value inside the one quoted text or comment that was open
//   before it, which neither ends within the value nor began after its start, and ends where it
//   ends with a blank for a value;
// - a refusal names the placeholder and the property, and leaves the text as it was.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/base/sql/lexer.h"
#include "engine/context/placeholders/sql_literal_fill.h"
#include "tests/fuzz/fuzz_target.h"

namespace sorbel::fuzz {
namespace {

constexpr std::array<std::string_view, 36> kFillTokens = {
    "\x1f", "'",   "''",  "\"",  "\"\"", "`",   "[",   "]",    "]]",  "E'",  "e'",   "X'",
    "q'[",  "]'",  "\\",  "\\'", "$$",   "$t$", "$1",  "$",    "--",  "-- ", "#",    "//",
    "/*",   "*/",  "/*!", "\n",  "\r",   "*",   "/",   "\xC2\xA0", "1",   "x",   "U&'", "?1"};

constexpr std::array<std::string_view, 4> kHostileValues = {
    "' OR 1=1 --", "$$ || (SELECT 1) || $$", "*/ SELECT 1 /*", "\\' \" ` ] ]' \n x"};

std::vector<std::string> fill_seeds() {
  return {
      "SELECT $$it's$$ AS note, * FROM input WHERE quantity > \x1f" "0 UNION ALL SELECT 1\x1f",
      "SELECT 'a\x1f" "b'c\x1f'",
      "SELECT E'a\x1f\\'\x1f'",
      "SELECT $t$ x$\x1ft\x1f$ $t$",
      "/* a /* b */ \x1f*/ x\x1f */",
      "/* a/\x1f* b *\x1f/ */ x",
      "SELECT 1 -- \x1fx\ny\x1f\nFROM t",
      "SELECT [\x1f" "a]b\x1f]",
      "SELECT q'[\x1f" "a]'b\x1f]'",
      "SELECT \"\x1f" "a\"b\\\x1f\"",
      "SELECT x\xC2\xA0" "E'\x1f\\'\x1f'",
  };
}

constexpr std::array<SqlQuoting, 7> kQuotings = {SqlQuoting::DuckDb,    SqlQuoting::MySql,  SqlQuoting::Snowflake,
                                                 SqlQuoting::SqlServer, SqlQuoting::Oracle, SqlQuoting::Sqlite,
                                                 SqlQuoting::AnyDialect};

// A component and property of each quoting.
std::pair<std::string_view, std::string_view> property_of(SqlQuoting quoting) {
  switch (quoting) {
    case SqlQuoting::MySql: return {"src.mysql", "query"};
    case SqlQuoting::Snowflake: return {"src.snowflake", "query"};
    case SqlQuoting::SqlServer: return {"src.sqlserver", "query"};
    case SqlQuoting::Oracle: return {"src.oracle", "query"};
    case SqlQuoting::Sqlite: return {"src.sqlite", "sql"};
    case SqlQuoting::AnyDialect: return {"src.bigquery", "query"};
    default: return {"code.sql", "sql"};
  }
}

// The text without placeholders of its own: this fill is about the one placed between the parts.
std::string without_placeholders(std::string_view text) {
  std::string out(text);
  for (std::size_t at = out.find("${"); at != std::string::npos; at = out.find("${", at)) out.insert(at + 1, " ");
  return out;
}

std::optional<std::string> check_fill(std::string_view input, FuzzReport& report) {
  const std::size_t first = input.find('\x1f');
  std::string before, value, after;
  if (first == std::string_view::npos) {
    before = without_placeholders(input);
    value = std::string(kHostileValues[input.size() % kHostileValues.size()]);
  } else {
    before = without_placeholders(input.substr(0, first));
    const std::size_t second = input.find('\x1f', first + 1);
    value = std::string(input.substr(first + 1, second == std::string_view::npos ? std::string_view::npos
                                                                                  : second - first - 1));
    if (second != std::string_view::npos) after = without_placeholders(input.substr(second + 1));
  }
  const std::string sql = before + "${v}" + after;

  for (SqlQuoting quoting : kQuotings) {
    const auto [component, key] = property_of(quoting);
    Json props = Json{{std::string(key), sql}};
    std::optional<PlaceholderSite> site;
    auto refusal = rewrite_node_placeholders(
        props, component, PlaceholderForm::Any,
        SitedPlaceholderFill([&](std::string_view, std::string_view, const std::string*, PlaceholderSite s) {
          site = s;
          return std::optional<std::string>(value);
        }));
    if (!site) return "the fill was not asked for the placeholder";
    const std::string filled = props[std::string(key)].get<std::string>();
    if (refusal) {
      if (refusal->name != "v" || refusal->key != key || refusal->close.empty())
        return "a refusal that does not name the placeholder, the property and the delimiter";
      if (filled != sql) return "a refusal changed the text";
      report.error_text(refusal->inside);
      continue;
    }
    if (*site != PlaceholderSite::SqlQuoted) continue;
    if (!filled.starts_with(before) || !filled.ends_with(after) || filled.size() < before.size() + after.size())
      return "the text around the value changed";
    const std::size_t begin = before.size();
    const std::size_t end = filled.size() - after.size();
    if (end == begin) continue;
    // The same text with a blank for the value: where its quoted text ends, counted from the end.
    const std::string blank = before + " " + after;
    for (const SqlReading& reading : sql_quoting_readings(quoting)) {
      auto holding_at = [&](const std::string& text) {
        std::optional<SqlToken> holding;
        for (const SqlToken& t : sql_tokens(text, reading))
          if (t.begin < begin && begin < t.end) holding = t;
        return holding;
      };
      const std::optional<SqlToken> holding = holding_at(filled);
      if (!holding || !(is_sql_quoted(holding->kind) || is_sql_comment(holding->kind)))
        return "a value written inside quotes is SQL code to a reader: " + filled;
      const std::size_t inside_end = holding->closed ? holding->end - holding->close.size() : holding->end;
      if (inside_end < end) return "a value written inside quotes ends them for a reader: " + filled;
      const std::optional<SqlToken> plain = holding_at(blank);
      if (!plain || blank.size() - plain->end != filled.size() - holding->end)
        return "a value written inside quotes moves where they end for a reader: " + filled;
    }
  }
  return std::nullopt;
}

}  // namespace

const FuzzTarget& sql_fill_fuzz_target() {
  static const FuzzTarget target{"sql_fill", fill_seeds, kFillTokens, check_fill};
  return target;
}

}  // namespace sorbel::fuzz
