// String operations, URL and IP parsing, hashing, assertions, text operations, text to columns,
// column comparison and text similarity.

#include <charconv>
#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/builders/columns/builders.h"
#include "engine/builders/columns/internal.h"
#include "engine/builders/relational/helpers.h"
#include "engine/doc/select_spellings.h"

namespace sorbel {

namespace {

using builders::build_error;
using builders::BuildResult;
using builders::main_input_relation;
using builders::trim_unicode;

std::string cast_varchar(std::string_view column) {
  return fmt::format("CAST({} AS VARCHAR)", quote_ident(column));
}

// A signed 64-bit decimal with an optional sign, after trimming; nothing otherwise.
std::optional<std::int64_t> parse_i64(std::string_view text) {
  text = trim_unicode(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// Pieces between commas, trimmed, blanks dropped.
std::vector<std::string> split_commas(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view piece = trim_unicode(text.substr(start, comma - start));
    if (!piece.empty()) pieces.emplace_back(piece);
    start = comma + 1;
  }
  return pieces;
}

// The capture-group names of Regex Extract: a JSON array text of strings, or a comma list.
std::vector<std::string> regex_group_names(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  std::vector<std::string> names;
  if (i < text.size() && text[i] == '[') {
    Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_array()) return {};
    for (const auto& item : parsed) {
      if (!item.is_string()) return {};
      names.push_back(item.get<std::string>());
    }
    return names;
  }
  return split_commas(text);
}

// Rewrites a printf format so that every '%' DuckDB would reject becomes a literal percent: the
// author writes "50% off" and means the text, not a broken conversion.
std::string safe_printf_format(std::string_view f) {
  static constexpr std::string_view kLetters = "EFGXbcdefgiosux";
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  std::string out;
  std::size_t i = 0;
  while (i < f.size()) {
    if (f[i] != '%') {
      out += f[i++];
      continue;
    }
    if (i + 1 < f.size() && f[i + 1] == '%') {
      out += "%%";
      i += 2;
      continue;
    }
    std::size_t j = i + 1;
    while (j < f.size() && std::string_view("#+-0").find(f[j]) != std::string_view::npos) ++j;
    while (j < f.size() && is_digit(f[j])) ++j;
    if (j < f.size() && f[j] == '.') {
      ++j;
      while (j < f.size() && is_digit(f[j])) ++j;
    }
    if (j < f.size() && kLetters.find(f[j]) != std::string_view::npos) {
      out.append(f.substr(i, j + 1 - i));
      i = j + 1;
    } else {
      out += "%%";
      i += 1;
    }
  }
  return out;
}

// Title case: each run of letters and digits starts upper-case, the rest is lower-case.
// DuckDB has no initcap(), so the words are cut out, capitalised and joined again.
std::string title_case_expr(std::string_view text_expr) {
  return fmt::format(
      "array_to_string(list_transform(regexp_extract_all(lower({}), '[^\\pL\\pN]*[\\pL\\pN]*'), lambda __w: "
      "regexp_extract(__w, '^[^\\pL\\pN]*') || upper(left(regexp_extract(__w, '[\\pL\\pN].*'), 1)) || "
      "substr(regexp_extract(__w, '[\\pL\\pN].*'), 2)), '')",
      text_expr);
}

BuildResult string_op(std::string_view id, const Json& props, const NodeInputs& inputs,
                      const std::vector<Column>&, bool) {
  auto input = main_input_relation(inputs);
  if (!input) return build_error(missing_input_error(id));
  auto column = required_column_prop(props);
  if (!column) return std::unexpected(column.error());
  std::string pattern = json_get_string(props, "pattern").value_or("");
  std::string replacement = json_get_string(props, "replacement").value_or("");
  std::string c = cast_varchar(*column);

  std::string expr;
  if (id == "xf.regex") {
    expr = fmt::format("regexp_replace({}, '{}', '{}', 'g')", c, escape_sql_literal(pattern),
                       escape_sql_literal(replacement));
  } else if (id == "xf.regex.extract") {
    auto names = regex_group_names(json_get_string(props, "groupNames").value_or(""));
    if (!names.empty()) {
      std::vector<std::string> literals;
      for (const auto& n : names) literals.push_back(sql_string_literal(n));
      expr = fmt::format("regexp_extract({}, '{}', [{}])", c, escape_sql_literal(pattern),
                         fmt::join(literals, ", "));
    } else {
      auto index = value_as_i64(find_prop(props, "groupIndex"));
      expr = fmt::format("regexp_extract({}, '{}', {})", c, escape_sql_literal(pattern),
                         index && *index > 0 ? *index : 0);
    }
  } else if (id == "xf.regex.match") {
    expr = fmt::format("regexp_matches({}, '{}')", c, escape_sql_literal(pattern));
  } else if (id == "xf.trim") {
    expr = fmt::format("trim({})", c);
  } else if (id == "xf.case") {
    std::string mode = spelled_as(select_spelling("xf.case", "pattern"), pattern);
    if (mode == "lower")
      expr = fmt::format("lower({})", c);
    else if (mode == "title" || mode == "initcap" || mode == "proper")
      expr = title_case_expr(c);
    else
      expr = fmt::format("upper({})", c);
  } else if (id == "xf.length") {
    expr = fmt::format("length({})", c);
  } else if (id == "xf.substring") {
    auto start = parse_i64(pattern);
    std::int64_t from = start && *start >= 2 ? *start : 1;
    if (auto length = parse_i64(replacement))
      expr = fmt::format("substring({}, {}, {})", c, from, *length);
    else
      expr = fmt::format("substring({}, {})", c, from);
  } else if (id == "xf.concat") {
    expr = fmt::format("concat({}, '{}')", c, escape_sql_literal(pattern));
  } else if (id == "xf.split") {
    expr = fmt::format("string_split({}, '{}')", c, escape_sql_literal(pattern));
  } else {  // xf.format
    expr = fmt::format("printf('{}', {})", escape_sql_literal(safe_printf_format(pattern)),
                       quote_ident(*column));
  }
  return select_with_added_column(*input, *column, expr, json_get_string(props, "outputColumn"));
}

// ---- URL, IP, hash, assert ----

constexpr std::string_view kUrlPattern =
    R"(^(?:([a-zA-Z][a-zA-Z0-9+.-]*)://)?([^:/?#]*)(?::([0-9]+))?(/[^?#]*)?(?:\?([^#]*))?(?:#(.*))?$)";

BuildResult url_parse(std::string_view id, const Json& props, const NodeInputs& inputs,
                      const std::vector<Column>&, bool) {
  auto input = main_input_relation(inputs);
  if (!input) return build_error(missing_input_error(id));
  auto column = prop_non_empty_text(props, "column");
  if (!column) return build_error("URL Parse needs an input column");
  std::string kind = json_get_string(props, "kind").value_or("host");
  static constexpr std::pair<std::string_view, int> kGroups[] = {
      {"scheme", 1}, {"host", 2}, {"port", 3}, {"path", 4}, {"query", 5}, {"fragment", 6}};
  int group = 2;
  for (const auto& [word, g] : kGroups)
    if (kind == word) group = g;
  std::string output = prop_non_empty_text_or(props, "outputColumn", fmt::format("{}_{}", *column, kind));
  return fmt::format("SELECT *, regexp_extract({}, '{}', {}) AS {} FROM {}", cast_varchar(*column),
                     escape_sql_literal(kUrlPattern), group, quote_ident(output), quote_ident(*input));
}

BuildResult ip_parse(std::string_view id, const Json& props, const NodeInputs& inputs,
                     const std::vector<Column>&, bool) {
  auto input = main_input_relation(inputs);
  if (!input) return build_error(missing_input_error(id));
  auto column = prop_non_empty_text(props, "column");
  if (!column) return build_error("IP Parse needs an input column");
  std::string_view fn = "host";
  auto kind = json_get_string(props, "kind");
  for (std::string_view word : {"family", "broadcast", "netmask", "network", "masklen"})
    if (kind == word) fn = word;
  std::string output = prop_non_empty_text_or(props, "outputColumn", fmt::format("{}_{}", *column, fn));
  std::string c = quote_ident(*column);
  std::string expr =
      fn == "masklen"
          ? fmt::format("COALESCE(TRY_CAST(NULLIF(split_part(CAST(CAST({0} AS INET) AS VARCHAR), '/', 2), '') AS "
                        "INTEGER), CASE family(CAST({0} AS INET)) WHEN 6 THEN 128 WHEN 4 THEN 32 END)",
                        c)
          : fmt::format("{}(CAST({} AS INET))", fn, c);
  return fmt::format("SELECT *, {} AS {} FROM {}", expr, quote_ident(output), quote_ident(*input));
}

BuildResult hash_column(std::string_view id, const Json& props, const NodeInputs& inputs,
                        const std::vector<Column>&, bool) {
  auto input = main_input_relation(inputs);
  if (!input) return build_error(missing_input_error(id));
  auto column = prop_non_empty_text(props, "column");
  if (!column) return build_error("Hash needs a column");
  std::string_view fn = "md5";
  auto algorithm = json_get_string(props, "algorithm");
  for (std::string_view word : {"sha1", "sha256", "hash"})
    if (algorithm == word) fn = word;
  std::string output = prop_non_empty_text_or(props, "outputColumn", *column + "_hash");
  return fmt::format("SELECT *, {}({}) AS {} FROM {}", fn, cast_varchar(*column), quote_ident(output),
                     quote_ident(*input));
}

BuildResult assert_rows(std::string_view id, const Json& props, const NodeInputs& inputs,
                        const std::vector<Column>&, bool) {
  auto input = main_input_relation(inputs);
  if (!input) return build_error(missing_input_error(id));
  auto raw = json_get_string(props, "predicate").value_or("");
  std::string_view predicate = trim_unicode(raw);
  if (predicate.empty()) return build_error("Assert needs a SQL predicate (e.g. amount >= 0)");
  auto operand = expression_operand("Assert predicate", predicate);
  if (!operand) return build_error(operand.error());
  auto raw_message = json_get_string(props, "message").value_or("");
  std::string message(trim_unicode(raw_message));
  if (message.empty()) message = fmt::format("Assertion violated: {}", predicate);
  std::string rel = quote_ident(*input);
  // The predicate is the author's own SQL over the input's columns; running it is the feature.
  return fmt::format(
      "WITH _sorbel_assert AS MATERIALIZED (SELECT CASE WHEN COALESCE(bool_and(CAST({} AS BOOLEAN)), TRUE) "
      "THEN 'ok' ELSE error('{}') END AS result FROM {}) SELECT u.* FROM {} u WHERE (SELECT result FROM "
      "_sorbel_assert) IS NOT NULL",
      *operand, escape_sql_literal(message), rel, rel);
}

// ---- xf.text.* ----

BuildResult text_op(std::string_view id, const Json& props, const NodeInputs& inputs,
                    const std::vector<Column>&, bool) {
  struct TextRule {
    std::string_view id, label;
    bool overwrites;
  };
  static constexpr TextRule kRules[] = {
      {"xf.text.base64", "Base64", false},       {"xf.text.padding", "Padding", true},
      {"xf.text.match", "Text Match", false},    {"xf.text.reverse", "Reverse", false},
      {"xf.text.repeat", "Repeat", false},       {"xf.text.replace", "Replace", true},
      {"xf.text.slug", "Slug", false},           {"xf.text.strip_html", "Strip HTML", true},
  };
  const TextRule* rule = nullptr;
  for (const auto& r : kRules)
    if (r.id == id) rule = &r;
  if (rule == nullptr) return build_error(fmt::format("'{}' is not a text operation", id));
  auto input = main_input_relation(inputs);
  if (!input) return build_error(missing_input_error(id));
  auto column = prop_non_empty_text(props, "column");
  if (!column) return build_error(fmt::format("{} needs a column", rule->label));
  std::string c = cast_varchar(*column);

  std::string expr, default_name;
  if (id == "xf.text.base64") {
    std::string mode = json_get_string(props, "mode").value_or("encode");
    expr = mode == "decode" ? fmt::format("decode(from_base64({}))", c) : fmt::format("base64(encode({}))", c);
    default_name = fmt::format("{}_{}", *column, mode);
  } else if (id == "xf.text.padding") {
    auto length = value_as_i64(find_prop(props, "length"));
    if (!length || *length < 1) return build_error("Padding needs a positive target length");
    std::string fill = prop_non_empty_text_or(props, "fill", " ");
    std::string_view fn = json_get_string(props, "side") == "right" ? "rpad" : "lpad";
    expr = fmt::format("{}({}, {}, '{}')", fn, c, *length, escape_sql_literal(fill));
    default_name = *column;
  } else if (id == "xf.text.match") {
    auto needle = prop_non_empty_text(props, "needle");
    if (!needle) return build_error("Text Match needs a search term");
    std::string mode = json_get_string(props, "mode").value_or("contains");
    std::string_view fn = mode == "starts_with" ? "starts_with" : mode == "ends_with" ? "ends_with" : "contains";
    expr = fmt::format("{}({}, '{}')", fn, c, escape_sql_literal(*needle));
    default_name = fmt::format("{}_{}", *column, mode);
  } else if (id == "xf.text.reverse") {
    expr = fmt::format("reverse({})", c);
    default_name = *column + "_reversed";
  } else if (id == "xf.text.repeat") {
    auto count = value_as_i64(find_prop(props, "count"));
    expr = fmt::format("repeat({}, {})", c, count && *count >= 0 ? *count : 2);
    default_name = *column + "_repeated";
  } else if (id == "xf.text.replace") {
    auto search = prop_non_empty_text(props, "search");
    if (!search) return build_error("Replace needs a search string");
    std::string replacement = json_get_string(props, "replacement").value_or("");
    expr = fmt::format("replace({}, '{}', '{}')", c, escape_sql_literal(*search), escape_sql_literal(replacement));
    default_name = *column;
  } else if (id == "xf.text.slug") {
    expr = fmt::format("trim(regexp_replace(lower({}), '[^a-z0-9]+', '-', 'g'), '-')", c);
    default_name = *column + "_slug";
  } else {  // xf.text.strip_html
    expr = fmt::format("regexp_replace({}, '<[^>]+>', '', 'g')", c);
    default_name = *column;
  }
  std::string output = prop_non_empty_text_or(props, "outputColumn", default_name);
  if (rule->overwrites && output == *column)
    return fmt::format("SELECT * REPLACE ({} AS {}) FROM {}", expr, quote_ident(*column), quote_ident(*input));
  return fmt::format("SELECT *, {} AS {} FROM {}", expr, quote_ident(output), quote_ident(*input));
}

BuildResult text_to_columns(std::string_view id, const Json& props, const NodeInputs& inputs,
                            const std::vector<Column>&, bool) {
  auto input = main_input_relation(inputs);
  if (!input) return build_error(missing_input_error(id));
  auto column = required_column_prop(props);
  if (!column) return std::unexpected(column.error());
  auto delimiter = prop_non_empty_text(props, "delimiter");
  if (!delimiter)
    return build_error("Text to Columns needs a delimiter (the character the value is split on, e.g. a space or ,)");
  auto list_text = json_get_string(props, "outputColumns");
  if (!list_text) list_text = json_get_string(props, "columns");
  std::vector<std::string> names = list_text ? split_commas(*list_text) : std::vector<std::string>{};
  if (names.empty())
    return build_error(fmt::format(
        "Text to Columns needs output column names; list them comma separated, e.g. latitude, longitude "
        "(splitting '{}')",
        *column));
  for (std::size_t i = 0; i < names.size(); ++i)
    for (std::size_t k = 0; k < i; ++k)
      if (names[k] == names[i])
        return build_error(
            fmt::format("Text to Columns lists the output column '{}' twice; names must be unique", names[i]));
  std::vector<std::string> items;
  for (std::size_t i = 0; i < names.size(); ++i)
    items.push_back(fmt::format("nullif(split_part({}, '{}', {}), '') AS {}", cast_varchar(*column),
                                escape_sql_literal(*delimiter), i + 1, quote_ident(names[i])));
  if (prop_bool(props, "dropSource", false))
    return fmt::format("SELECT * EXCLUDE ({}), {} FROM {}", quote_ident(*column), fmt::join(items, ", "),
                       quote_ident(*input));
  return fmt::format("SELECT *, {} FROM {}", fmt::join(items, ", "), quote_ident(*input));
}

BuildResult compare_columns(std::string_view id, const Json& props, const NodeInputs& inputs,
                            const std::vector<Column>&, bool) {
  bool similarity = id == "xf.text.similarity";
  std::string_view label = similarity ? "Text Similarity" : "Compare";
  auto input = main_input_relation(inputs);
  if (!input) return build_error(missing_input_error(id));
  auto left = prop_non_empty_text(props, "leftColumn");
  if (!left) return build_error(fmt::format("{} needs a left column", label));
  auto right = prop_non_empty_text(props, "rightColumn");
  if (!right) return build_error(fmt::format("{} needs a right column", label));
  std::string l = quote_ident(*left), r = quote_ident(*right);

  if (!similarity) {
    static constexpr std::pair<std::string_view, std::string_view> kOps[] = {
        {"eq", "="}, {"neq", "!="}, {"lt", "<"}, {"le", "<="}, {"gt", ">"}, {"ge", ">="}};
    std::string op = json_get_string(props, "op").value_or("eq");
    std::string_view sql_op = "=";
    for (const auto& [word, s] : kOps)
      if (op == word) sql_op = s;
    std::string output = prop_non_empty_text_or(props, "outputColumn", fmt::format("{}_{}_{}", *left, op, *right));
    return fmt::format("SELECT *, ({} {} {}) AS {} FROM {}", l, sql_op, r, quote_ident(output),
                       quote_ident(*input));
  }
  static constexpr std::pair<std::string_view, std::string_view> kAlgorithms[] = {
      {"levenshtein", "levenshtein"},
      {"damerau_levenshtein", "damerau_levenshtein"},
      {"jaccard", "jaccard"},
      {"jaro_winkler", "jaro_winkler_similarity"}};
  std::string_view fn = "levenshtein";
  auto algorithm = json_get_string(props, "algorithm");
  for (const auto& [word, f] : kAlgorithms)
    if (algorithm == word) fn = f;
  std::string output =
      prop_non_empty_text_or(props, "outputColumn", fmt::format("{}_{}_{}_score", *left, *right, fn));
  std::string lc = cast_varchar(*left), rc = cast_varchar(*right);
  std::string expr = fn == "jaccard"
                         ? fmt::format("CASE WHEN {0} = '' OR {1} = '' THEN NULL ELSE jaccard({0}, {1}) END", lc, rc)
                         : fmt::format("{}({}, {})", fn, lc, rc);
  return fmt::format("SELECT *, {} AS {} FROM {}", expr, quote_ident(output), quote_ident(*input));
}

constexpr builders::BuilderEntry kStringBuilders[] = {
    {"xf.regex", string_op},
    {"xf.regex.extract", string_op},
    {"xf.regex.match", string_op},
    {"xf.trim", string_op},
    {"xf.case", string_op},
    {"xf.length", string_op},
    {"xf.substring", string_op},
    {"xf.concat", string_op},
    {"xf.split", string_op},
    {"xf.format", string_op},
    {"xf.url.parse", url_parse},
    {"xf.assert", assert_rows},
    {"xf.hash", hash_column},
    {"xf.ip.parse", ip_parse},
    {"xf.text.similarity", compare_columns},
    {"xf.text.base64", text_op},
    {"xf.text.padding", text_op},
    {"xf.text.match", text_op},
    {"xf.text.reverse", text_op},
    {"xf.text.repeat", text_op},
    {"xf.text.replace", text_op},
    {"xf.text.slug", text_op},
    {"xf.text.strip_html", text_op},
    {"xf.text.tocolumns", text_to_columns},
    {"xf.compare", compare_columns},
};

}  // namespace

namespace builders {
std::span<const BuilderEntry> string_builder_table() { return kStringBuilders; }
}  // namespace builders

}  // namespace sorbel
