#include "engine/base/sql/kept_parquet.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "engine/base/json/text.h"
#include "engine/base/sql/text.h"

namespace sorbel {

namespace {

bool word_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Past a quoted name or text opened by `quote` at `pos` (doubling escapes the quote); npos when
// it is never closed.
std::size_t past_quoted(std::string_view text, std::size_t pos, char quote) {
  for (std::size_t i = pos + 1; i < text.size(); ++i) {
    if (text[i] != quote) continue;
    if (i + 1 < text.size() && text[i + 1] == quote) {
      ++i;
      continue;
    }
    return i + 1;
  }
  return std::string_view::npos;
}

// A recogniser of DuckDB type texts; see duckdb_type_text_is_plain.
class TypeTextReader {
 public:
  explicit TypeTextReader(std::string_view text) : text_(text) {}

  bool whole_type() {
    skip_blanks();
    if (!type(0)) return false;
    skip_blanks();
    return pos_ == text_.size();
  }

 private:
  static constexpr int kMaxDepth = 64;

  void skip_blanks() {
    while (pos_ < text_.size() && text_[pos_] == ' ') ++pos_;
  }
  bool take(char c) {
    skip_blanks();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  std::string word() {
    std::size_t start = pos_;
    while (pos_ < text_.size() && word_char(text_[pos_])) ++pos_;
    return std::string(text_.substr(start, pos_ - start));
  }
  bool quoted(char quote) {
    if (pos_ >= text_.size() || text_[pos_] != quote) return false;
    std::size_t end = past_quoted(text_, pos_, quote);
    if (end == std::string_view::npos) return false;
    pos_ = end;
    return true;
  }
  bool field_name() {
    skip_blanks();
    if (pos_ < text_.size() && text_[pos_] == '"') return quoted('"');
    if (pos_ >= text_.size() || !word_start(text_[pos_])) return false;
    word();
    return true;
  }
  bool number() {
    skip_blanks();
    std::size_t start = pos_;
    while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    return pos_ > start;
  }
  template <typename Item>
  bool list_of(Item item) {
    do {
      if (!item()) return false;
    } while (take(','));
    return take(')');
  }

  bool type(int depth) {
    if (depth > kMaxDepth) return false;
    skip_blanks();
    if (pos_ >= text_.size() || !word_start(text_[pos_])) return false;
    std::string head = word();
    for (char& c : head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Further words of one name ("TIME WITH TIME ZONE"), one blank apart.
    while (pos_ + 1 < text_.size() && text_[pos_] == ' ' && word_start(text_[pos_ + 1])) {
      ++pos_;
      word();
    }
    if (take('(')) {
      bool ok = false;
      if (head == "STRUCT" || head == "UNION") {
        ok = list_of([&] { return field_name() && type(depth + 1); });
      } else if (head == "MAP") {
        ok = type(depth + 1) && take(',') && type(depth + 1) && take(')');
      } else if (head == "ENUM") {
        ok = list_of([&] {
          skip_blanks();
          return quoted('\'');
        });
      } else {
        ok = list_of([&] { return number(); });
      }
      if (!ok) return false;
    }
    while (take('[')) {
      number();
      if (!take(']')) return false;
    }
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

std::string literal_path(std::string_view path_sql) { return fmt::format("'{}'", path_sql); }

}  // namespace

bool parquet_changes_type(std::string_view duckdb_type) {
  std::string previous;
  for (std::size_t i = 0; i < duckdb_type.size();) {
    char c = duckdb_type[i];
    if (c == '"' || c == '\'') {
      std::size_t end = past_quoted(duckdb_type, i, c);
      if (end == std::string_view::npos) return true;  // not a type DuckDB printed: keep it as text
      i = end;
      continue;
    }
    if (!word_start(c)) {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < duckdb_type.size() && word_char(duckdb_type[i])) ++i;
    std::string w(duckdb_type.substr(start, i - start));
    if (w == "HUGEINT" || w == "UHUGEINT" || w == "INTERVAL" || w == "TIMETZ") return true;
    if (previous == "TIME" && w == "WITH") return true;
    previous = std::move(w);
  }
  return false;
}

bool duckdb_type_text_is_plain(std::string_view type_text) { return TypeTextReader(type_text).whole_type(); }

std::string kept_parquet_copy_sql(std::string_view select, const std::vector<KeptParquetColumn>& columns,
                                  std::string_view path_sql, std::string_view options) {
  Json kept = Json::object();
  std::string replace;
  for (const KeptParquetColumn& column : columns) {
    if (!parquet_changes_type(column.type)) continue;
    kept[column.name] = column.type;
    if (!replace.empty()) replace += ", ";
    replace += fmt::format("CAST({0} AS VARCHAR) AS {0}", quote_ident(column.name));
  }
  if (replace.empty())
    return fmt::format("COPY ({}) TO {} (FORMAT PARQUET{})", select, literal_path(path_sql), options);
  return fmt::format("COPY (SELECT * REPLACE ({}) FROM ({})) TO {} (FORMAT PARQUET, KV_METADATA {{'{}': {}}}{})",
                     replace, select, literal_path(path_sql), kKeptTypesKey,
                     sql_string_literal(json_to_compact(kept)), options);
}

std::string kept_parquet_copy_script(std::string_view select, std::string_view target, std::string_view options) {
  // quote_ident in SQL, for the names DESCRIBE gives.
  constexpr std::string_view kName = "'\"' || replace(column_name, '\"', '\"\"') || '\"'";
  const std::string kChanged = fmt::format("regexp_matches(column_type, '\\b({})\\b')", kParquetChangedTypeWords);
  return fmt::format(
      "SET VARIABLE sorbel_kept_types = (SELECT COALESCE(CAST(json_group_object(column_name, column_type) AS VARCHAR), "
      "'{{}}') FROM (DESCRIBE ({0})) WHERE {1});\n"
      "SET VARIABLE sorbel_kept_select = (SELECT 'SELECT ' || COALESCE('* REPLACE (' || string_agg('CAST(' || {2} || "
      "' AS VARCHAR) AS ' || {2}, ', ') || ')', '*') || ' FROM (' || {3} || ')' FROM (DESCRIBE ({0})) WHERE {1});\n"
      "COPY (FROM query(getvariable('sorbel_kept_select'))) TO {4} (FORMAT PARQUET, KV_METADATA {{'{5}': "
      "getvariable('sorbel_kept_types')}}{6});\n"
      "RESET VARIABLE sorbel_kept_types;\nRESET VARIABLE sorbel_kept_select",
      select, kChanged, kName, sql_string_literal(select), target, kKeptTypesKey, options);
}

std::string kept_parquet_copy_script_of(std::string_view relation, std::string_view target, std::string_view options) {
  return kept_parquet_copy_script(fmt::format("SELECT * FROM {}", quote_ident(relation)), target, options);
}

std::string parquet_exact_query(std::string_view source) {
  return fmt::format("{}{}", kParquetExactMark, source);
}

std::string parquet_exact_columns_sql(std::string_view source) {
  // DuckDB's type text quotes a struct field's name where it must and an ENUM's values always; a
  // type word is followed by ",", ")", "[" or the end, a field name by a space.
  // Only the columns Parquet would change are named, in a "* REPLACE (...)" that keeps every
  // column where it stands: no numbering of the columns, whose window the run would take for a
  // dependence on the order rows are read in (run_keeps_insertion_order).
  const std::string kWideType = fmt::format(R"(\b({})([,)\[]|$))", kParquetChangedTypeWords);
  constexpr std::string_view kIntervalStruct =
      "'CASE WHEN ' || q || ' IS NULL THEN NULL ELSE struct_pack(months := CAST(datepart(''year'', ' || q || ') * 12 "
      "+ datepart(''month'', ' || q || ') AS INTEGER), days := CAST(datepart(''day'', ' || q || ') AS INTEGER), "
      "micros := datepart(''hour'', ' || q || ') * 3600000000 + datepart(''minute'', ' || q || ') * 60000000 + "
      "datepart(''microseconds'', ' || q || ')) END AS ' || q";
  return fmt::format(
      "SET VARIABLE sorbel_parquet_columns = (SELECT coalesce('* REPLACE (' || string_agg(CASE WHEN column_type IN "
      "('HUGEINT', 'UHUGEINT') THEN 'CAST(' || q || ' AS VARCHAR) AS ' || q WHEN column_type = 'INTERVAL' THEN {0} "
      "ELSE 'CAST(' || q || ' AS ' || regexp_replace(column_type, '{1}', 'VARCHAR\\2', 'g') || ') AS ' || q END, ', ') "
      "|| ')', '*') FROM (SELECT column_type, '\"' || replace(column_name, '\"', '\"\"') || '\"' AS q FROM "
      "(DESCRIBE {2})) WHERE regexp_matches(column_type, '{1}'));\n",
      kIntervalStruct, kWideType, source);
}

std::string parquet_exact_select_sql(std::string_view source, std::string_view order) {
  const std::string tail = fmt::format(" FROM ({}){}{}", source, order.empty() ? "" : " ", order);
  return fmt::format("SELECT * FROM query('SELECT ' || getvariable('sorbel_parquet_columns') || '{}')",
                     escape_sql_literal(tail));
}

std::string parquet_exact_kept_types_sql(std::string_view source) {
  const std::string kWideType = fmt::format(R"(\b({})([,)\[]|$))", kParquetChangedTypeWords);
  return fmt::format(
      "SELECT CAST(json_group_object(column_name, column_type) AS VARCHAR) FROM (DESCRIBE {}) WHERE "
      "regexp_matches(column_type, '{}')",
      source, kWideType);
}

Result<std::string> kept_parquet_restore_sql(std::string_view path_sql, std::string_view kept_types_json,
                                             const std::vector<KeptParquetColumn>& stored) {
  const std::string from = fmt::format("read_parquet({})", literal_path(path_sql));
  if (kept_types_json.empty()) return fmt::format("SELECT * FROM {}", from);
  auto refuse = [&](std::string why) {
    return std::unexpected(EngineError::query(
        fmt::format("{}: the file's column types cannot be read back: {}", path_sql, why)));
  };
  auto kept = parse_json_text(kept_types_json);
  if (!kept || !kept->is_object()) return refuse("its kept types are not a JSON object");
  std::string replace;
  for (const auto& [name, type] : kept->items()) {
    if (!type.is_string() || !duckdb_type_text_is_plain(type.get<std::string>()))
      return refuse(fmt::format("column {} has no DuckDB type", name));
    if (!replace.empty()) replace += ", ";
    const std::string q = quote_ident(name);
    const bool as_struct = type.get<std::string>() == "INTERVAL" &&
                           std::any_of(stored.begin(), stored.end(), [&](const KeptParquetColumn& c) {
                             std::string unquoted = c.type;
                             std::erase(unquoted, '"');  // DuckDB quotes the field names that are keywords
                             return c.name == name && unquoted == kIntervalStructType;
                           });
    if (as_struct) {
      replace += fmt::format(
          "CASE WHEN {0} IS NULL THEN NULL ELSE to_months({0}.months) + to_days({0}.days) + "
          "to_microseconds({0}.micros) END AS {0}",
          q);
    } else {
      replace += fmt::format("CAST({0} AS {1}) AS {0}", q, type.get<std::string>());
    }
  }
  if (replace.empty()) return fmt::format("SELECT * FROM {}", from);
  return fmt::format("SELECT * REPLACE ({}) FROM {}", replace, from);
}

}  // namespace sorbel
