// The value translator: one Java expression to one DuckDB SQL expression, by recognisers tried
// in a fixed order (the order decides precedence and which reading wins).

#include <array>
#include <charconv>
#include <tuple>

#include <fmt/format.h>

#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/base/unicode_chars.h"
#include "engine/import/java/property_placeholders.h"
#include "engine/import/java/translate_internal.h"

namespace sorbel {

namespace java_translate_internal {

namespace {

using Text = std::optional<std::string>;
using Args = std::vector<std::string>;

std::string_view trimmed(std::string_view s) { return trim_unicode(s); }

// An unknown type matches no id, so callers treat a column without a declared type as neither text
// nor number.
bool type_is(const std::optional<std::string>& type, std::string_view id) {
  return type && iequals_ascii(*type, id);
}

bool type_is_numeric(const std::optional<std::string>& type) {
  for (std::string_view id : {"id_BigDecimal", "id_Integer", "id_Long", "id_Short", "id_Double", "id_Float"})
    if (type_is(type, id)) return true;
  return false;
}

// These StringHandling calls return numbers, unlike the rest of that prefix, which plus() takes
// for text. Without this test StringHandling.LEN(row1.s) + 1 would become a concatenation.
bool is_numeric_string_function(std::string_view piece) {
  return piece.starts_with("StringHandling.INDEX") || piece.starts_with("StringHandling.LEN") ||
         piece.starts_with("StringHandling.COUNT");
}

// One pass of the recognisers over a trimmed, non-empty expression.
class ExprTranslator {
 public:
  // Keeps a reference to the scope, so a translator must not outlive the call that made it;
  // expr_at builds one per expression and drops it at once.
  ExprTranslator(const Scope& scope, int depth) : scope_(scope), depth_(depth) {}

  Text run(std::string_view e) const;

 private:
  // Every nested translation goes one level deeper, which is what lets expr_at stop a deeply
  // nested text at kMaxJavaNesting. A recogniser that recursed without the + 1 would escape that
  // limit.
  Text tr(std::string_view x) const { return expr_at(x, scope_, depth_ + 1); }
  Text num(std::string_view x) const { return numeric_operand_at(x, scope_, depth_ + 1); }
  // Every argument translated, or nothing when one is not.
  std::optional<std::vector<std::string>> tr_all(const Args& args) const {
    std::vector<std::string> out;
    for (const auto& a : args) {
      auto t = tr(a);
      if (!t) return std::nullopt;
      out.push_back(std::move(*t));
    }
    return out;
  }

  Text ternary(std::string_view e) const;
  Text big_decimal(const std::string& arg) const;
  Text date_function(std::string_view e, bool& matched) const;
  Text split_index(std::string_view e) const;
  Text plus(const std::vector<std::string>& pieces) const;
  Text reference(std::string_view e) const;
  std::string conversion(const std::string& text, std::string_view type, bool whole, std::string_view java) const;

  const Scope& scope_;
  int depth_;
};

// c ? a : b, the first top-level "?" (every double quote toggles here) matched with the first
// top-level ":" that closes no nested "?".
Text ExprTranslator::ternary(std::string_view e) const {
  bool quoted = false;
  int depth = 0;
  std::size_t question = std::string_view::npos;
  // Only a "?" outside quotes and parentheses counts, so a ternary inside a call's arguments is
  // left to the translation of that argument.
  for (std::size_t i = 0; i < e.size(); ++i) {
    char c = e[i];
    if (c == '"') quoted = !quoted;
    else if (!quoted && c == '(') ++depth;
    else if (!quoted && c == ')') --depth;
    else if (!quoted && depth == 0 && c == '?') {
      question = i;
      break;
    }
  }
  if (question == std::string_view::npos) return std::nullopt;
  quoted = false;
  depth = 0;
  int nested = 0;
  for (std::size_t i = question + 1; i < e.size(); ++i) {
    char c = e[i];
    if (c == '"') quoted = !quoted;
    else if (!quoted && c == '(') ++depth;
    else if (!quoted && c == ')') --depth;
    else if (!quoted && depth == 0 && c == '?') ++nested;
    else if (!quoted && depth == 0 && c == ':') {
      // This ":" belongs to an inner ternary. In a ? b ? 1 : 2 : 3 the first ":" closes the inner
      // "?", the second one splits, and the branches are "b ? 1 : 2" and "3".
      if (nested > 0) {
        --nested;
        continue;
      }
      auto cond = condition_at(e.substr(0, question), scope_, depth_ + 1);
      if (!cond) return std::nullopt;
      // Each branch is evaluated only on its side of the condition.
      const std::string holds = fmt::format("COALESCE(({}), FALSE)", *cond);
      auto then_part = expr_at(e.substr(question + 1, i - question - 1), guarded_scope(scope_, holds), depth_ + 1);
      if (!then_part) return std::nullopt;
      // NOT COALESCE((c), FALSE) also holds when the condition is NULL, just as CASE then takes
      // its ELSE. A plain NOT (c) would be NULL there, and the guard would miss rows that do reach
      // this branch.
      auto else_part = expr_at(e.substr(i + 1), guarded_scope(scope_, "NOT " + holds), depth_ + 1);
      if (!else_part) return std::nullopt;
      return fmt::format("CASE WHEN {} THEN {} ELSE {} END", *cond, *then_part, *else_part);
    }
  }
  return std::nullopt;
}

// The tests run from the most specific form to the least. A Double.valueOf argument keeps the
// DOUBLE that its own conversion gives, other calls and String columns are cast to DECIMAL(38,4),
// and a quoted number loses its quotes: new BigDecimal("1.50") gives 1.50. A bare number or a
// column of another type gives nothing.
Text ExprTranslator::big_decimal(const std::string& raw) const {
  std::string_view x = trimmed(raw);
  if (single_call_argument(x, "Double.valueOf")) return tr(x);
  if (x.find('(') != std::string_view::npos) {
    if (auto t = tr(x)) return fmt::format("CAST({} AS DECIMAL(38,4))", *t);
  }
  if (auto it = scope_.types.find(std::string(x)); it != scope_.types.end() && iequals_ascii(it->second, "id_String")) {
    auto t = tr(x);
    if (!t) return std::nullopt;
    return fmt::format("CAST({} AS DECIMAL(38,4))", *t);
  }
  if (x.size() >= 2 && x.front() == '"' && x.back() == '"') {
    std::string_view content = x.substr(1, x.size() - 2);
    if (is_numeric_literal(content)) return std::string(content);
  }
  return std::nullopt;
}

Text ExprTranslator::date_function(std::string_view e, bool& matched) const {
  // `matched` tells run() apart two kinds of empty result. It stays true when a date call was
  // recognised but its pattern or argument could not be translated, which ends the whole
  // translation; it is cleared only when no date call fits and the later recognisers should still
  // be tried.
  matched = true;
  auto pattern_sql = [](const std::string& pattern) -> Text {
    auto converted = java_date_pattern_to_strftime(pattern);
    if (!converted) return std::nullopt;
    // Returned without surrounding quotes, because the format strings below already put the
    // pattern between single quotes.
    return escape_sql_literal(*converted);
  };
  if (auto args = split_call_arguments(e, "TalendDate.getCurrentDate"); args && all_blank(*args)) return "now()";
  if (auto args = split_call_arguments(e, "TalendDate.formatDate"); args && args->size() == 2) {
    auto pattern = pattern_sql((*args)[0]);
    auto date = pattern ? tr((*args)[1]) : std::nullopt;
    if (!date) return std::nullopt;
    return fmt::format("strftime({}, '{}')", *date, *pattern);
  }
  if (auto args = split_call_arguments(e, "TalendDate.parseDate"); args && args->size() == 2) {
    auto pattern = pattern_sql((*args)[0]);
    auto text = pattern ? tr((*args)[1]) : std::nullopt;
    if (!text) return std::nullopt;
    return fmt::format("strptime({}, '{}')", *text, *pattern);
  }
  if (auto args = split_call_arguments(e, "TalendDate.getDate"); args && args->size() == 1) {
    auto pattern = pattern_sql((*args)[0]);
    if (!pattern) return std::nullopt;
    return fmt::format("strftime(now(), '{}')", *pattern);
  }
  matched = false;
  return std::nullopt;
}

// row1.s.split(";")[0]: the (k+1)-th piece of a plain-text split.
Text ExprTranslator::split_index(std::string_view e) const {
  if (!e.ends_with(']')) return std::nullopt;
  std::size_t open = e.find('[');
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view index = trimmed(e.substr(open + 1, e.size() - 1 - open - 1));
  std::uint32_t k = 0;
  // The index must be a plain number fixed at translation time. Parsing into an unsigned type and
  // requiring the whole text to be consumed turns away "-1", "i", "1+1" and values beyond 32 bits.
  auto [end, ec] = std::from_chars(index.data(), index.data() + index.size(), k);
  if (index.empty() || ec != std::errc() || end != index.data() + index.size()) return std::nullopt;
  auto call = split_method_call(trimmed(e.substr(0, open)), "split");
  if (!call || call->second.size() != 1) return std::nullopt;
  auto receiver = tr(call->first);
  auto separator = receiver ? tr(call->second[0]) : std::nullopt;
  if (!separator) return std::nullopt;
  // SQL lists count from 1, so [0] becomes [1]: row1.s.split(";")[0] gives str_split(s, ';')[1]
  // when row1 has no alias. The sum is done in 64 bits, as 4294967295 + 1 would wrap to 0 in 32.
  return fmt::format("str_split({}, {})[{}]", *receiver, *separator, static_cast<std::uint64_t>(k) + 1);
}

namespace {

// True when `sql` is one SQL string literal ('it''s'), which is never NULL.
bool is_sql_text_literal(std::string_view sql) {
  if (sql.size() < 2 || sql.front() != '\'' || sql.back() != '\'') return false;
  for (std::size_t i = 1; i + 1 < sql.size(); ++i) {
    if (sql[i] != '\'') continue;
    // A quote inside the literal must be one of a doubled pair. In 'a' || 'b' the second quote is
    // followed by a space, so the text is not a single literal; in 'a'' the pair would use up the
    // closing quote.
    if (sql[i + 1] != '\'' || i + 2 == sql.size()) return false;
    ++i;
  }
  return true;
}

}  // namespace

// Decides once for the whole chain whether "+" joins or adds. One text-like piece makes it a
// concatenation; otherwise every piece has to be known as numeric, because the SQL operator
// differs and a wrong guess would change the result.
Text ExprTranslator::plus(const std::vector<std::string>& pieces) const {
  bool text_like = false;
  for (const auto& p : pieces) {
    // A piece starting with context. counts as text, since reference() turns it into a quoted
    // placeholder.
    bool hit = (p.size() >= 2 && p.front() == '"' && p.back() == '"') ||
               (p.starts_with("StringHandling.") && !is_numeric_string_function(p)) || p.starts_with("context.") ||
               type_is(lookup_column_type(p, scope_.types), "id_String");
    // The markers are searched anywhere in the piece, so a method call on any receiver is enough
    // to make the chain a text.
    for (std::string_view marker : {".replaceAll(", ".toUpperCase(", ".toLowerCase(", ".substring(", ".toString(",
                                    "String.valueOf(", ".trim(", ".concat("})
      hit = hit || p.find(marker) != std::string::npos;
    if (hit) {
      text_like = true;
      break;
    }
  }
  std::string out;
  if (text_like) {
    // With row1 unaliased, "Name: " + row1.name becomes ('Name: ') || coalesce(CAST((name) AS
    // VARCHAR), 'null'). The parentheses keep an operator inside a piece from binding to the ||
    // around it.
    for (const auto& p : pieces) {
      auto t = tr(p);
      if (!t) return std::nullopt;
      if (!out.empty()) out += " || ";
      // Java writes a missing value into a text as "null" where SQL would make the whole text
      // NULL: "Name: " + row1.name gives "Name: null" for a row without a name.
      if (is_sql_text_literal(*t) || is_numeric_literal(*t))
        out += "(" + *t + ")";
      else
        out += "coalesce(CAST((" + *t + ") AS VARCHAR), 'null')";
    }
    return out;
  }
  // A piece that is no number, no numeric function and no column of a numeric type refuses the
  // whole sum: with row1.d typed id_Date, row1.d + 1 gives nothing rather than an addition of
  // unclear meaning.
  for (const auto& p : pieces) {
    if (!(is_numeric_literal(p) || is_numeric_string_function(p) ||
          type_is_numeric(lookup_column_type(p, scope_.types))))
      return std::nullopt;
  }
  // With row1.n typed id_Integer and no alias, row1.n + 1 becomes (TRY_CAST(n AS DECIMAL(38,4))) +
  // (1).
  for (const auto& p : pieces) {
    auto t = num(p);
    if (!t) return std::nullopt;
    if (!out.empty()) out += " + ";
    out += *t;
  }
  return out;
}

// A text parsed as a number the way `java` parses it: a whole number only from optional sign and
// digits (DuckDB would round "1.5" where Java throws), a floating-point one from what DuckDB
// reads. What does not parse is NULL, or with strict conversions fails the query.
std::string ExprTranslator::conversion(const std::string& text, std::string_view type, bool whole,
                                       std::string_view java) const {
  // Without strict conversions the row survives with a NULL, and the test for that NULL goes to
  // record_row_failure. For a whole type the CASE has no ELSE, so "1.5" fails the pattern and
  // gives NULL, "-12" gives -12, and digits too large for the type become NULL through TRY_CAST.
  if (!scope_.strict) {
    std::string value =
        whole ? fmt::format("CASE WHEN regexp_full_match(CAST(({0}) AS VARCHAR), '[+-]?[0-9]+') THEN TRY_CAST(({0}) AS "
                            "{1}) END",
                            text, type)
              : fmt::format("TRY_CAST({} AS {})", text, type);
    // A missing text fails the parse too.
    record_row_failure(scope_, fmt::format("({}) IS NULL", value));
    return value;
  }
  // error() is reached only when the first coalesce argument is NULL, so values that parse never
  // raise it. The inner coalesce writes a missing text as 'null', because || with a NULL would
  // lose the whole message.
  const std::string fails = sql_string_literal(fmt::format("{}: the value does not convert to a number: ", java));
  if (!whole)
    return fmt::format("coalesce(TRY_CAST(({0}) AS {1}), error({2} || coalesce(CAST(({0}) AS VARCHAR), 'null')))",
                       text, type, fails);
  return fmt::format(
      "coalesce(CASE WHEN regexp_full_match(CAST(({0}) AS VARCHAR), '[+-]?[0-9]+') THEN TRY_CAST(({0}) AS {1}) END, "
      "error({2} || coalesce(CAST(({0}) AS VARCHAR), 'null')))",
      text, type, fails);
}

Text ExprTranslator::reference(std::string_view e) const {
  if (e.starts_with("context.")) {
    // The name of a context variable is kept as a placeholder inside an SQL string, so its value
    // is not needed during translation.
    auto text = java_value_to_placeholder_text(e);
    if (!text) return std::nullopt;
    return sql_string_literal(*text);
  }
  // Refused before the split at the point, since Var.x has the shape of row.column and would
  // otherwise turn into a column named x.
  if (e.starts_with("Var.")) return std::nullopt;
  std::size_t point = e.find('.');
  if (point == std::string_view::npos) return std::nullopt;
  std::string_view row = e.substr(0, point), column = e.substr(point + 1);
  if (!is_identifier(row) || !is_identifier(column)) return std::nullopt;
  // An alias replaces the row name; without one the column stands alone. With row1 mapped to t,
  // row1.name gives t.name, and with no entry for row1 it gives name.
  if (auto it = scope_.aliases.find(std::string(row)); it != scope_.aliases.end())
    return it->second + "." + std::string(column);
  return std::string(column);
}

// Tries the recognisers from top to bottom on the same text. Many of them, once their form
// matches, return nothing if a part cannot be translated, which refuses the whole expression
// instead of letting a later recogniser misread it. Moving a recogniser therefore changes results,
// not only speed; the operators come near the end so that calls are seen first, and references
// come last.
Text ExprTranslator::run(std::string_view e) const {
  // 1. Literals.
  if (e == "null") return "NULL";
  // These two constants look like row.column, so reference() would take them for the columns ZERO
  // and ONE if they were not caught here.
  if (e == "BigDecimal.ZERO") return "0";
  if (e == "BigDecimal.ONE") return "1";
  if (is_numeric_literal(e)) return std::string(e);

  // 2. Ternary.
  if (auto t = ternary(e)) return t;

  // 3. String literal.
  if (e.size() >= 2 && e.front() == '"' && e.back() == '"' &&
      e.substr(1, e.size() - 2).find_first_of("\"\\") == std::string_view::npos)
    return sql_string_literal(e.substr(1, e.size() - 2));

  // 4. Wrappers: restart on the inner text.
  if (e.size() >= 2 && e.front() == '(' && e.back() == ')' && parens_balanced(e.substr(1, e.size() - 2)))
    return tr(e.substr(1, e.size() - 2));
  // The suffix is dropped and the value keeps its SQL type: row1.n.toString() gives the same SQL
  // as row1.n, with no cast to VARCHAR.
  if (e.ends_with(".toString()")) return tr(e.substr(0, e.size() - std::string_view(".toString()").size()));

  // 5. Double.valueOf(x).
  if (auto x = single_call_argument(e, "Double.valueOf")) {
    auto t = tr(*x);
    if (!t) return std::nullopt;
    return conversion(*t, "DOUBLE", false, "Double.valueOf");
  }

  // 6. new BigDecimal(x).
  if (auto x = single_call_argument(e, "new BigDecimal")) return big_decimal(*x);

  // 7. StringHandling.TRIM(x).
  if (auto x = single_call_argument(e, "StringHandling.TRIM")) {
    auto t = tr(*x);
    if (!t) return std::nullopt;
    return fmt::format("trim({})", *t);
  }

  // 8. Fixed-arity string functions: a wrong argument count gives nothing.
  struct Fixed {
    std::string_view java, sql;
    std::size_t arity;
  };
  for (const Fixed& f : {Fixed{"StringHandling.LEFT", "left", 2}, Fixed{"StringHandling.RIGHT", "right", 2},
                         Fixed{"StringHandling.SUBSTR", "substr", 3}}) {
    auto args = split_call_arguments(e, f.java);
    if (!args) continue;
    if (args->size() != f.arity) return std::nullopt;
    auto t = tr_all(*args);
    if (!t) return std::nullopt;
    std::string rest;
    // The positions go through as written: StringHandling.SUBSTR(row1.s, 2, 3) becomes substr(s,
    // 2, 3), without the + 1 that r.substring needs below.
    for (std::size_t i = 1; i < t->size(); ++i) rest += (i > 1 ? ", " : "") + (*t)[i];
    return fmt::format("{}({}, {})", f.sql, (*t)[0], rest);
  }

  // 9. x.negate().
  if (e.ends_with(".negate()")) {
    auto t = tr(e.substr(0, e.size() - std::string_view(".negate()").size()));
    if (!t) return std::nullopt;
    // The parentheses make the sign apply to the whole receiver and not just to its first operand.
    return fmt::format("-({})", *t);
  }

  // 10. r.divide(a) and r.divide(a, scale, mode).
  if (auto call = split_method_call(e, "divide")) {
    const auto& [r, args] = *call;
    if (args.size() != 1 && !(args.size() == 3 && is_numeric_literal(trimmed(args[1])))) return std::nullopt;
    auto receiver = tr(r);
    // The second part is translated only if the first one was, so the single test below covers
    // both. The same pattern is used in the recognisers that follow.
    auto divisor = receiver ? tr(args[0]) : std::nullopt;
    if (!divisor) return std::nullopt;
    // NULLIF turns a zero divisor into NULL. The receiver needs its own parentheses because it may
    // be a sum, while the divisor is already enclosed by the NULLIF call.
    std::string quotient = fmt::format("({}) / NULLIF({}, 0)", *receiver, *divisor);
    if (args.size() == 1) return quotient;
    return fmt::format("ROUND({}, {})", quotient, trimmed(args[1]));
  }

  // 11. r.setScale(n, mode).
  if (auto call = split_method_call(e, "setScale")) {
    const auto& [r, args] = *call;
    std::string_view n = trimmed(args.front());
    // The scale has to be a literal number, since it is copied into the SQL as text and never
    // translated.
    if (!is_numeric_literal(n)) return std::nullopt;
    auto receiver = tr(r);
    if (!receiver) return std::nullopt;
    return fmt::format("ROUND({}, {})", *receiver, n);
  }

  // 12. The current item of an iteration, filled in by the run.
  if (auto column = iter_item_column(e)) return sql_string_literal(iter_item_placeholder(*column));

  // 13. Date functions.
  bool matched = false;
  if (auto t = date_function(e, matched); t || matched) return t;

  // 14. Numeric.sequence(name, start, step).
  if (auto args = split_call_arguments(e, "Numeric.sequence"); args && args->size() == 3) {
    auto start = tr((*args)[1]);
    auto step = start ? tr((*args)[2]) : std::nullopt;
    if (!step) return std::nullopt;
    // row_number() starts at 1, so subtracting 1 gives the first row the start value itself: start
    // 10 and step 5 yield 10, 15, 20.
    return fmt::format("({} + (row_number() OVER () - 1) * {})", *start, *step);
  }

  // 15. One-argument string functions.
  for (auto [java, sql] : {std::pair{"StringHandling.LEN", "length"}, std::pair{"StringHandling.UPCASE", "upper"},
                           std::pair{"StringHandling.DOWNCASE", "lower"}}) {
    if (auto x = single_call_argument(e, java)) {
      auto t = tr(*x);
      if (!t) return std::nullopt;
      return fmt::format("{}({})", sql, *t);
    }
  }

  // 16. StringHandling.CHANGE(text, pattern, replacement).
  if (auto args = split_call_arguments(e, "StringHandling.CHANGE"); args && args->size() == 3) {
    auto text = tr((*args)[0]);
    // The pattern and the replacement go through java_string_literal_to_sql and not tr(), whose
    // string literal step accepts neither a backslash nor an inner quote, both common in a regex.
    // A column or a call in either place gives nothing.
    auto pattern = java_string_literal_to_sql((*args)[1]);
    auto replacement = java_string_literal_to_sql((*args)[2]);
    if (!text || !pattern || !replacement) return std::nullopt;
    // Without the 'g' option DuckDB replaces only the first match.
    return fmt::format("regexp_replace({}, {}, {}, 'g')", *text, *pattern, *replacement);
  }

  // 17. StringHandling.INDEX and StringHandling.COUNT.
  if (auto args = split_call_arguments(e, "StringHandling.INDEX"); args && args->size() == 2) {
    auto t = tr_all(*args);
    if (!t) return std::nullopt;
    // instr counts from 1 and gives 0 for no match, so subtracting 1 yields a position from 0, or
    // -1 when absent: "b" in "abc" gives 2 - 1 = 1.
    return fmt::format("instr({}, {}) - 1", (*t)[0], (*t)[1]);
  }
  if (auto args = split_call_arguments(e, "StringHandling.COUNT"); args && args->size() == 2) {
    auto t = tr_all(*args);
    if (!t) return std::nullopt;
    // Counts by what removal takes away: for "," in "a,b,c" this is (5 - 3) / 1 = 2. An empty
    // search text has length 0, and nullif makes the result NULL instead of a division by zero.
    return fmt::format("(length({0}) - length(replace({0}, {1}, ''))) / nullif(length({1}), 0)", (*t)[0], (*t)[1]);
  }

  // 18. Arithmetic library calls: exactly two arguments.
  for (auto [java, op] : {std::pair{"Mathematical.SMUL", "*"}, std::pair{"Mathematical.SADD", "+"},
                          std::pair{"Mathematical.SSUB", "-"}, std::pair{"Mathematical.SDIV", "/"}}) {
    auto args = split_call_arguments(e, java);
    if (!args) continue;
    if (args->size() != 2) return std::nullopt;
    auto t = tr_all(*args);
    if (!t) return std::nullopt;
    // `op` is a const char*, so comparing it directly would compare addresses. Division has its
    // own format because a zero divisor must become NULL; in all four operations an operand that
    // is not a number becomes NULL through TRY_CAST.
    if (std::string_view(op) == "/")
      return fmt::format("TRY_CAST({} AS DOUBLE) / nullif(TRY_CAST({} AS DOUBLE), 0)", (*t)[0], (*t)[1]);
    return fmt::format("TRY_CAST({} AS DOUBLE) {} TRY_CAST({} AS DOUBLE)", (*t)[0], op, (*t)[1]);
  }

  // 19. Parse functions.
  struct Parse {
    std::string_view java, type;
    bool whole;
  };
  // `whole` selects the digits-only check in conversion(), and the Java name reappears in its
  // error message under strict conversions.
  for (const Parse& p : {Parse{"Double.parseDouble", "DOUBLE", false}, Parse{"Float.parseFloat", "DOUBLE", false},
                         Parse{"Integer.parseInt", "INTEGER", true}, Parse{"Long.parseLong", "BIGINT", true}}) {
    if (auto x = single_call_argument(e, p.java)) {
      auto t = tr(*x);
      if (!t) return std::nullopt;
      return conversion(*t, p.type, p.whole, p.java);
    }
  }

  // 20. Unboxing suffixes.
  for (auto [suffix, type] : {std::pair{".doubleValue()", "DOUBLE"}, std::pair{".floatValue()", "DOUBLE"},
                              std::pair{".intValue()", "INTEGER"}, std::pair{".longValue()", "BIGINT"}}) {
    std::string_view s(suffix);
    if (e.ends_with(s)) {
      auto t = tr(e.substr(0, e.size() - s.size()));
      if (!t) return std::nullopt;
      return fmt::format("CAST({} AS {})", *t, type);
    }
  }

  // 21. r.split(sep)[k].
  if (auto t = split_index(e)) return t;

  // 22. r.indexOf(a).
  if (auto call = split_method_call(e, "indexOf"); call && call->second.size() == 1) {
    auto r = tr(call->first);
    auto a = r ? tr(call->second[0]) : std::nullopt;
    if (!a) return std::nullopt;
    return fmt::format("instr({}, {}) - 1", *r, *a);
  }

  // 23. r.lastIndexOf(a).
  if (auto call = split_method_call(e, "lastIndexOf"); call && call->second.size() == 1) {
    auto r = tr(call->first);
    auto a = r ? tr(call->second[0]) : std::nullopt;
    if (!a) return std::nullopt;
    // Searches both texts reversed, so that the last match is found first. For "ab" in "abcab",
    // instr("bacba", "ba") is 1 and the position is 5 - 1 - 2 + 1 = 3. No match has to be tested
    // separately, because the formula would not give -1 for it.
    return fmt::format(
        "CASE WHEN instr(reverse({0}), reverse({1})) = 0 THEN -1 ELSE length({0}) - instr(reverse({0}), "
        "reverse({1})) - length({1}) + 1 END",
        *r, *a);
  }

  // 24. r.replace(old, new).
  if (auto call = split_method_call(e, "replace"); call && call->second.size() == 2) {
    auto r = tr(call->first);
    auto t = r ? tr_all(call->second) : std::nullopt;
    if (!t) return std::nullopt;
    // Both texts are taken literally here and every occurrence is replaced; only replaceAll,
    // below, reads its first argument as a regex.
    return fmt::format("replace({}, {}, {})", *r, (*t)[0], (*t)[1]);
  }

  // 25. Argument-less methods.
  for (auto [java, sql] : {std::pair{"toUpperCase", "upper"}, std::pair{"toLowerCase", "lower"},
                           std::pair{"length", "length"}, std::pair{"trim", "trim"}}) {
    if (auto call = split_method_call(e, java); call && all_blank(call->second)) {
      auto r = tr(call->first);
      if (!r) return std::nullopt;
      return fmt::format("{}({})", sql, *r);
    }
  }

  // 26. r.replaceAll(regex, replacement), both plain literals.
  if (auto call = split_method_call(e, "replaceAll"); call && call->second.size() == 2) {
    auto r = tr(call->first);
    auto pattern = java_string_literal_to_sql(call->second[0]);
    auto replacement = java_string_literal_to_sql(call->second[1]);
    if (!r || !pattern || !replacement) return std::nullopt;
    return fmt::format("regexp_replace({}, {}, {}, 'g')", *r, *pattern, *replacement);
  }

  // 27. StringHandling.EREPLACE(text, regex, replacement).
  if (auto args = split_call_arguments(e, "StringHandling.EREPLACE"); args && args->size() == 3) {
    // Unlike CHANGE and replaceAll, the pattern and replacement are ordinary expressions here, so
    // they may come from columns.
    auto t = tr_all(*args);
    if (!t) return std::nullopt;
    return fmt::format("regexp_replace({}, {}, {}, 'g')", (*t)[0], (*t)[1], (*t)[2]);
  }

  // 28. r.substring(a) and r.substring(a, b).
  if (auto call = split_method_call(e, "substring")) {
    const auto& [receiver, args] = *call;
    if (args.size() != 1 && args.size() != 2) return std::nullopt;
    auto r = tr(receiver);
    auto t = r ? tr_all(args) : std::nullopt;
    if (!t) return std::nullopt;
    // Java counts positions from 0 and SQL from 1: row1.s.substring(2) becomes substr(s, 2 + 1).
    if (t->size() == 1) return fmt::format("substr({}, {} + 1)", *r, (*t)[0]);
    return fmt::format("substr({}, {} + 1, {} - {})", *r, (*t)[0], (*t)[1], (*t)[0]);
  }

  // 29. BigDecimal arithmetic methods.
  for (auto [java, op, coalesce] : {std::tuple{"multiply", "*", false}, std::tuple{"subtract", "-", true},
                                    std::tuple{"add", "+", true}}) {
    auto call = split_method_call(e, java);
    if (!call) continue;
    // Exactly one operand is accepted, so a call with a second argument, such as a MathContext,
    // gives nothing.
    if (call->second.size() != 1) return std::nullopt;
    auto left = num(call->first);
    auto right = left ? num(call->second[0]) : std::nullopt;
    if (!right) return std::nullopt;
    // A missing factor leaves the product NULL, whereas add and subtract below count a missing
    // operand as 0: a missing value plus 5 gives 5, times 5 gives NULL. num() encloses each
    // operand in parentheses, so a sum used as a factor stays together.
    if (!coalesce) return fmt::format("{} {} {}", *left, op, *right);
    return fmt::format("COALESCE({}, 0) {} COALESCE({}, 0)", *left, op, *right);
  }

  // 30. String.valueOf(x).
  if (auto x = single_call_argument(e, "String.valueOf")) {
    auto t = tr(*x);
    if (!t) return std::nullopt;
    return fmt::format("CAST({} AS VARCHAR)", *t);
  }

  // 30b. r.concat(a): String.concat, which throws on a missing receiver or argument where "+"
  // would write "null".
  if (auto call = split_method_call(e, "concat"); call && call->second.size() == 1) {
    auto r = tr(call->first);
    auto a = r ? tr(call->second[0]) : std::nullopt;
    if (!a) return std::nullopt;
    // Two texts joined are NULL only when one of them is.
    std::string joined = fmt::format("CAST(({}) AS VARCHAR) || CAST(({}) AS VARCHAR)", *r, *a);
    // Only with a failure list at hand, and conversions not strict, does the row keep a NULL
    // result and get recorded. In strict mode, or with no list to record into, the query fails
    // instead.
    if (!scope_.strict && scope_.failures != nullptr) {
      record_row_failure(scope_, fmt::format("({}) IS NULL", joined));
      return joined;
    }
    return fmt::format("coalesce({}, error('String.concat of a null value'))", joined);
  }

  // 31. Plus: concatenation or addition.
  if (auto pieces = split_top_level(e, "+"); pieces.size() >= 2) return plus(pieces);

  // 32. Minus, times, divide: the first operator that splits is the loosest binding one.
  for (std::string_view op : {"-", "*", "/"}) {
    // No type check is needed as in plus(), since these operators have no text meaning in Java.
    // For 8 - 2 * 3 the "-" splits first and "2 * 3" is translated as one operand, giving (8) -
    // ((2) * (3)).
    auto pieces = split_top_level(e, op);
    if (pieces.size() < 2) continue;
    std::string out;
    for (const auto& p : pieces) {
      auto t = num(p);
      if (!t) return std::nullopt;
      if (!out.empty()) out += fmt::format(" {} ", op);
      out += *t;
    }
    return out;
  }

  // 33. References.
  return reference(e);
}

}  // namespace

// Nested values, including those inside conditions, come back through here, so the depth and size
// limits hold at each level. An empty or blank text gives nothing, and run() can rely on a
// trimmed, non-empty one.
Text expr_at(std::string_view expression, const Scope& scope, int depth) {
  if (depth > kMaxJavaNesting || expression.size() > kMaxJavaExpressionBytes) return std::nullopt;
  std::string_view e = trim_unicode(expression);
  if (e.empty()) return std::nullopt;
  return ExprTranslator(scope, depth).run(e);
}

// Translates a text for use beside an arithmetic operator. The result is always in parentheses, so
// callers can join operands without thinking about precedence.
Text numeric_operand_at(std::string_view text, const Scope& scope, int depth) {
  auto t = expr_at(text, scope, depth);
  if (!t) return std::nullopt;
  std::string_view name = trim_unicode(text);
  auto type = lookup_column_type(name, scope.types);
  // Only a text that names a typed column is cast; calls and literals keep the type of their SQL.
  // TRY_CAST also covers a String column used in arithmetic: its value becomes a DECIMAL(38,4), or
  // NULL when it is no number.
  if (type && !is_numeric_literal(name)) {
    // Java's double and float arithmetic is IEEE double arithmetic: in a DECIMAL(38,4) six
    // amounts of 0.00004 would add up to 0.
    const bool floating = iequals_ascii(*type, "id_Double") || iequals_ascii(*type, "id_Float");
    return fmt::format("(TRY_CAST({} AS {}))", *t, floating ? "DOUBLE" : "DECIMAL(38,4)");
  }
  return fmt::format("({})", *t);
}

}  // namespace java_translate_internal

std::optional<std::string> translate_java_expr(std::string_view expression, const JavaColumnTypes& types,
                                               const JavaRowAliases& aliases, const JavaTranslateOptions& options) {
  // The scope is a temporary that lasts until the call returns. That is enough, because the result
  // is a string of its own and holds no view into the scope.
  return java_translate_internal::expr_at(expression, {types, aliases, options.strictConversions, options.rowFailures},
                                         0);
}

std::optional<std::string> numeric_operand_sql(std::string_view text, const JavaColumnTypes& types,
                                               const JavaRowAliases& aliases) {
  // No options are passed, so the remaining scope members take their defaults.
  return java_translate_internal::numeric_operand_at(text, {types, aliases}, 0);
}

}  // namespace sorbel
