#include "engine/exec/duckdb/guessed_read.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "engine/base/sql/lexer.h"
#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/exec/duckdb/scan_tally.h"
#include "engine/exec/duckdb/stage_probes.h"
#include "engine/readers/csv_shape.h"
#include "engine/readers/source_helpers.h"

namespace sorbel {

namespace {

// Options that sniff_csv takes as read_csv does and writes back into the read it describes
// (checked against DuckDB's output: a "filename" column or a glob, for one, would be lost).
constexpr std::array<std::string_view, 19> kCarriedOptions = {
    "header",    "delim",      "sep",        "quote",       "escape",        "nullstr",
    "skip",      "encoding",   "ignore_errors", "null_padding", "types",     "sample_size",
    "dateformat", "timestampformat", "decimal_separator", "comment", "new_line", "strict_mode",
    "all_varchar"};

// The arguments of a call, split at the commas outside quotes and brackets; none when the text
// does not close.
std::optional<std::vector<std::string_view>> call_arguments(std::string_view args) {
  std::vector<std::string_view> out;
  int depth = 0;
  std::size_t from = 0;
  for (const SqlToken& t : sql_tokens(args)) {
    if (t.kind != SqlTokenKind::Symbol) continue;
    const char c = args[t.begin];
    if (c == '(' || c == '{' || c == '[') ++depth;
    if (c == ')' || c == '}' || c == ']') --depth;
    if (depth < 0) return std::nullopt;
    if (c == ',' && depth == 0) {
      out.push_back(trim_view(args.substr(from, t.begin - from)));
      from = t.end;
    }
  }
  if (depth != 0) return std::nullopt;
  out.push_back(trim_view(args.substr(from)));
  return out;
}

// The text of a single-quoted literal that is the whole argument.
std::optional<std::string> literal_text(std::string_view arg) {
  if (!arg.starts_with('\'')) return std::nullopt;
  SqlLexer lexer(arg);
  auto literal = lexer.next();
  if (!literal || literal->kind != SqlTokenKind::String || !literal->closed || literal->end != arg.size())
    return std::nullopt;
  return replaced_all(std::string(arg.substr(1, arg.size() - 2)), "''", "'");
}

bool local_nonempty_file(const std::string& path) {
  // An empty file is read as one column of no rows, where sniff_csv fails: it keeps its read.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// Rows of the file from which a column's type is chosen, as DuckDB's own guess samples them.
constexpr int kSampleRows = 20480;

// Whether the file holds no more lines than the rows sampled: every line takes a byte at least,
// and one no longer than that many bytes is sampled whole.
bool file_within_sample(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_size <= kSampleRows;
}

}  // namespace

namespace {

// The names a "types" option of the read gives a type of their own ({'a': 'DOUBLE', ...}): the
// author declared them, and they keep what was declared.
std::vector<std::string> declared_type_names(std::string_view value) {
  std::vector<std::string> names;
  bool name_next = true;
  for (const SqlToken& t : sql_tokens(value)) {
    if (t.kind != SqlTokenKind::String) continue;
    if (name_next) {
      if (auto text = literal_text(value.substr(t.begin, t.end - t.begin))) names.push_back(*text);
    }
    name_next = !name_next;
  }
  return names;
}

// Pieces of the SQL written for each floating-point column, with \x01 standing for the quoted
// column and \x02 for its name inside a literal; DIGITS is the number's digits as written.
constexpr std::string_view kDigitsOf =
    "regexp_replace(regexp_extract(trim(\x01), '^[+-]?([0-9]*[.]?[0-9]*)', 1), '[.]', '')";
constexpr std::string_view kPointOf =
    "(length(regexp_extract(trim(\x01), '^[+-]?([0-9]*)', 1)) + "
    "coalesce(TRY_CAST(regexp_extract(trim(\x01), '[eE]([+-]?[0-9]+)$', 1) AS BIGINT), 0))";

std::string filled(std::string_view templ) {
  return replaced_all(replaced_all(std::string(templ), "DIGITS", std::string(kDigitsOf)), "POINT",
                      std::string(kPointOf));
}

// Significant digits of the number: those from its first to its last digit other than 0.
std::string significant_digits_sql() { return filled("length(trim(DIGITS, '0'))"); }
// Digits before and after the point that the number's value needs. A number in plain form is cut
// at its point; one with an exponent (which moves the point) is judged by its digits and the
// point's place.
constexpr std::string_view kExponentOf = "(contains(trim(\x01), 'e') OR contains(trim(\x01), 'E'))";
std::string integer_digits_sql() {
  return filled(fmt::format(
      "(CASE WHEN {} THEN (CASE WHEN length(rtrim(DIGITS, '0')) = 0 THEN 0 ELSE greatest(0, POINT - "
      "(length(DIGITS) - length(ltrim(DIGITS, '0')))) END) ELSE length(ltrim(split_part(ltrim(trim(\x01), '+-'), "
      "'.', 1), '0')) END)",
      kExponentOf));
}
std::string scale_digits_sql() {
  return filled(fmt::format(
      "(CASE WHEN {} THEN (CASE WHEN length(rtrim(DIGITS, '0')) = 0 THEN 0 ELSE greatest(0, length(rtrim(DIGITS, "
      "'0')) - POINT) END) ELSE length(rtrim(split_part(trim(\x01), '.', 2), '0')) END)",
      kExponentOf));
}
// The DECIMAL(\x03,\x04) of the number. DuckDB's own conversion of a text into a DECIMAL wider than
// 18 digits takes some microseconds a value; a number in plain form is read as the integer of its
// digits (padded to the scale) and given its scale by a product with the scale's unit (\x05), which
// keeps every digit. Another form, or one that is no number, takes DuckDB's conversion.
std::string decimal_from_text_sql() {
  return fmt::format(
      "CAST(CASE WHEN {0} THEN CAST(trim(\x01) AS DECIMAL(\x03,\x04)) ELSE coalesce(CAST(TRY_CAST(split_part(trim(\x01), "
      "'.', 1) || split_part(trim(\x01), '.', 2) || repeat('0', \x04 - length(split_part(trim(\x01), '.', 2))) AS "
      "HUGEINT) AS DECIMAL(38,0)) * \x05, CAST(trim(\x01) AS DECIMAL(\x03,\x04))) END AS DECIMAL(\x03,\x04))",
      kExponentOf);
}

// The session variable that holds DuckDB's guess as it describes it (guess_csv_once), and the
// condition under which that guess is plain: its `read` is then the read as it stands.
std::string described_guess_variable(const std::string& variable) { return variable + "_guess"; }
std::string plain_guess_sql(const std::string& described) {
  return fmt::format("getvariable('{}').read IS NOT NULL", described);
}

// Significant digits that every double gives back as written.
constexpr int kDoubleDigits = 15;

// A SQL literal holding a piece of SQL that the guess writes into the read it builds.
std::string lit(std::string_view sql) { return fmt::format("'{}'", escape_sql_literal(sql)); }

// Pieces of the guess beside the read DuckDB's guess describes: `fields` go into the struct the
// sniff's statement sets (over its struct `s`), `after` are the statements after it, up to the
// read set into the variable.
struct NumberGuess {
  std::string fields;  // ", 'text': ..., 'pass': ...": the text read and the SQL of the sample's read
  std::string after;
};

// The statements that turn DuckDB's guess (the variable `sniff`, a struct of the read it
// describes and its columns) into a read that keeps every digit, set into `variable`. Each column
// guessed DOUBLE is read as its text: it lands as DOUBLE where the sampled rows hold no text of
// more than 15 significant digits (a later one fails the read naming it), else as the
// DECIMAL(p,s) that holds every value of the file, or the read fails naming the value that no
// DECIMAL(38,s) holds. Every other column keeps DuckDB's guess. A file no longer than the sampled
// rows (`whole_file`) is read once, for the long columns and their digits together; in a longer
// one only a long number in the sample reads the file once more, for the digits. `wrap` (head,
// tail) goes around the read where the guess has a floating-point column. Where the guess is
// plain (plain_guess_sql), the read is the guess as it stands, and none of the conversion is bound.
// The column the sample's read of a whole file lands in, beside the guess, in the statement
// that makes the read.
constexpr std::string_view kWholeFileLongs = "sorbel_longs";

NumberGuess exact_number_read_sql(const std::string& variable, const std::string& sniff, const std::string& file,
                                  const std::vector<std::string>& declared, bool convert, bool whole_file,
                                  const std::optional<std::pair<std::string, std::string>>& wrap) {
  const std::string longs = variable + "_long";
  const std::string digits = variable + "_digits";
  const auto get = [](const std::string& v) { return fmt::format("getvariable('{}')", v); };
  std::vector<std::string> declared_literals;
  for (const std::string& name : declared) declared_literals.push_back(lit(name));
  // c is a sniffed column; a candidate is one guessed DOUBLE whose type no declaration names.
  const std::string candidate = fmt::format("(c.type = 'DOUBLE' AND NOT list_contains([{}]::VARCHAR[], c.name))",
                                            fmt::join(declared_literals, ", "));
  // A template (an SQL expression giving its text) with the column put in.
  const auto put = [](const std::string& templ_sql) {
    return fmt::format(
        "replace(replace({}, chr(1), '\"' || replace(c.name, '\"', '\"\"') || '\"'), chr(2), replace(c.name, '''', "
        "''''''))",
        templ_sql);
  };
  // The same, inside list_transform(s.columns, (c, i) -> ...), with the column's place in the
  // file (\x06, \x07 and \x08) put in a message, for the line to be found when it fails.
  const auto put_at = [&](const std::string& templ_sql) {
    const auto in_literal = [](std::string_view text) { return fmt::format("replace({}, '''', '''''')", text); };
    return put(fmt::format("replace(replace(replace({}, chr(6), i::VARCHAR), chr(7), {}), chr(8), {})", templ_sql,
                           in_literal("s.delim"), in_literal("s.quote")));
  };
  NumberGuess out;
  const std::string described = described_guess_variable(variable);
  const std::string plain = plain_guess_sql(described);
  const std::string plain_read = fmt::format("SELECT {}.read AS r", get(described));
  // The text read: DuckDB's read with its DOUBLE columns as VARCHAR; NULL when no column is to
  // change, and the guess stands as it is.
  const std::string text_sql = fmt::format(
      "CASE WHEN {} AND len(list_filter(s.columns, c -> {})) > 0 THEN replace(s.prompt, ''': ''DOUBLE''', ''': "
      "''VARCHAR''') END",
      convert ? "true" : "false", candidate);
  // The candidates the sample shows long: the cheap length first, the digits only past it. Of a
  // whole file, [long (1 or 0), digits before the point, digits after it] from the same read.
  const std::string long_templ = fmt::format("coalesce(max(CASE WHEN length(\x01) > {0} THEN {1} END) > {0}, false)",
                                             kDoubleDigits, significant_digits_sql());
  const std::string whole_templ =
      fmt::format("[CAST({} AS BIGINT), max({}), max({})]", long_templ, integer_digits_sql(), scale_digits_sql());
  const std::string pass_sql = fmt::format(
      "'SELECT [' || array_to_string(list_transform(s.columns, c -> CASE WHEN {0} THEN {1} ELSE '{2}' END), ', ') || "
      "'] AS l FROM (' || ({3}) || '{4})'",
      candidate, put(lit(whole_file ? whole_templ : long_templ)), whole_file ? "NULL::BIGINT[]" : "false", text_sql,
      whole_file ? "" : fmt::format(" LIMIT {}", kSampleRows));
  out.fields = fmt::format(", 'text': {}, 'pass': {}", text_sql, pass_sql);
  // Of a whole file the sample's read runs inside the statement that makes the read, and only
  // where a column is to change (below); of a longer one, in a statement of its own.
  if (!whole_file)
    out.after += fmt::format(
        "SET VARIABLE {0} = (SELECT l FROM query(coalesce(getvariable('{1}').pass, 'SELECT NULL::BOOLEAN[] AS l')));\n",
        longs, sniff);
  // Each candidate's long flag, and the digits every value of the file needs before the point and
  // after it (a cast, for DuckDB folds an element of a NULL list into an untyped NULL).
  std::string is_long;
  std::string whole;
  std::string scale;
  if (whole_file) {
    is_long = fmt::format("coalesce(({}::BIGINT[][])[i][1] = 1, false)", kWholeFileLongs);
    whole = fmt::format("CAST(({}::BIGINT[][])[i][2] AS BIGINT)", kWholeFileLongs);
    scale = fmt::format("CAST(({}::BIGINT[][])[i][3] AS BIGINT)", kWholeFileLongs);
  } else {
    // For the long ones alone, the digits every value of the file needs: [before the point, after].
    const std::string digits_templ = fmt::format("[max({}), max({})]", integer_digits_sql(), scale_digits_sql());
    out.after += fmt::format(
        "SET VARIABLE {0}_sql = (SELECT 'SELECT [' || array_to_string(list_transform(s.columns, (c, i) -> CASE WHEN "
        "{1}[i] THEN {2} ELSE 'NULL::BIGINT[]' END), ', ') || '] AS d FROM (' || s.text || ')' FROM (SELECT {3} AS "
        "s) WHERE list_bool_or({1}));\n"
        "SET VARIABLE {0} = (SELECT d FROM query(coalesce(getvariable('{0}_sql')::VARCHAR, 'SELECT NULL::BIGINT[][] "
        "AS d')));\n",
        digits, "(" + get(longs) + "::BOOLEAN[])", put(lit(digits_templ)), get(sniff));
    is_long = fmt::format("coalesce(({}::BOOLEAN[])[i], false)", get(longs));
    whole = fmt::format("CAST(({}::BIGINT[][])[i][1] AS BIGINT)", get(digits));
    scale = fmt::format("CAST(({}::BIGINT[][])[i][2] AS BIGINT)", get(digits));
  }
  // The read: each DOUBLE column converted from its text. Inside the messages the column's name
  // and the file are texts of a literal.
  const std::string head =
      fmt::format("column \x02 of the CSV file ''{}'' {} holds the value ''", escape_sql_literal(file),
                  escape_sql_literal(csv_value_place_marker("\x06", "\x07", "\x08")));
  const std::string guard = fmt::format(
      "CASE WHEN length(\x01) <= {0} THEN CAST(\x01 AS DOUBLE) WHEN {1} <= {0} THEN CAST(\x01 AS DOUBLE) ELSE "
      "error('{2}' || \x01 || ''', which "
      "has more significant digits than a double keeps ({0}), past the first {3} rows its type was chosen from; "
      "declare the column as decimal(p,s) with the digits its values need, or as a string') END AS \x01",
      kDoubleDigits, significant_digits_sql(), head, kSampleRows);
  // \x03 and \x04 stand for the precision and the scale.
  const std::string fitting = decimal_from_text_sql() + " AS \x01";
  const std::string refused = fmt::format(
      "CASE WHEN {0} + \x04 > 38 OR {1} > 38 THEN error('{2}' || \x01 || ''', which no DECIMAL(38,\x04) holds (the "
      "column''s values need more than 38 digits); declare the column as a string to keep its text') ELSE "
      "CAST(trim(\x01) AS DECIMAL(38,\x04)) END AS \x01",
      integer_digits_sql(), scale_digits_sql(), head);
  const std::string decimal_item = fmt::format(
      "CASE WHEN {0} + {1} <= 38 THEN {2} ELSE {3} END", whole, scale,
      put(fmt::format("replace(replace(replace({0}, chr(3), ({1} + {2})::VARCHAR), chr(4), {2}::VARCHAR), chr(5), "
                      "CASE WHEN {2} = 0 THEN '1' ELSE '0.' || repeat('0', {2} - 1) || '1::DECIMAL(' || {2} || ',' || "
                      "{2} || ')' END)",
                      lit(fitting), whole, scale)),
      put_at(fmt::format("replace({}, chr(4), least({}, 38)::VARCHAR)", lit(refused), scale)));
  const std::string read = fmt::format(
      "CASE WHEN s.text IS NULL THEN s.prompt ELSE 'SELECT * REPLACE (' || array_to_string(list_filter("
      "list_transform(s.columns, (c, i) -> CASE WHEN NOT {0} THEN CASE WHEN c.type = 'DOUBLE' THEN {1} END WHEN {2} "
      "THEN {3} ELSE {4} END), x -> x IS NOT NULL), ', ') || ') FROM (' || s.text || ')' END",
      candidate, put(lit("CAST(\x01 AS DOUBLE) AS \x01")), is_long, decimal_item, put_at(lit(guard)));
  // The check for numbers read as infinity looks at the file's floating-point columns alone: the
  // guess says whether it has any, and a file without one is read without the check, whose
  // binding over every column costs more than the rest of a small file's read.
  const std::string wrapped =
      wrap ? fmt::format("CASE WHEN len(list_filter(s.columns, c -> c.type IN ('DOUBLE', 'FLOAT'))) > 0 THEN '{}' || "
                         "r || '{}' ELSE r END",
                         escape_sql_literal(wrap->first), escape_sql_literal(wrap->second))
           : "r";
  if (!whole_file) {
    out.after += fmt::format(
        "SET VARIABLE {} = (SELECT r FROM query(CASE WHEN {} THEN {} ELSE {} END));\n", variable, plain,
        lit(plain_read),
        lit(fmt::format("SELECT {} AS r FROM (SELECT {} AS r, s FROM (SELECT {} AS s))", wrapped, read, get(sniff))));
    return out;
  }
  // Where no column is to change (the text read is NULL), the guess is the read: the statement
  // reads nothing more and binds none of the conversion, which costs more than the rest of a
  // small file's read. Otherwise the sample's read and the conversion, in one query.
  const std::string kept = fmt::format("SELECT {} AS r FROM (SELECT s.prompt AS r, s FROM (SELECT {} AS s))", wrapped,
                                       get(sniff));
  const std::string converted = fmt::format(
      "SELECT {0} AS r FROM (SELECT {1} AS r, s FROM (SELECT {2} AS s), (SELECT l AS {3} FROM query({2}.pass)))",
      wrapped, read, get(sniff), kWholeFileLongs);
  out.after += fmt::format(
      "SET VARIABLE {} = (SELECT r FROM query(CASE WHEN {} THEN {} WHEN {}.text IS NULL THEN {} ELSE {} END));\n",
      variable, plain, lit(plain_read), get(sniff), lit(kept), lit(converted));
  return out;
}

// DuckDB's read of the guess (its Prompt), with the texts it writes into literals as they are,
// the file's name and the names of its columns, which come from the file itself, written as
// literals: a quote in them would end the literal, and the rest of the text would be SQL. Where
// such a text does not stand where the read is known to hold it, or a quote is the file's
// delimiter, quote or escape, the run fails naming the file rather than run that text.
std::string quoted_prompt_sql(const std::string& file) {
  const auto refused = [&](std::string_view why) {
    return fmt::format("error({})", lit(fmt::format("the CSV file '{}' {}, which its guessed read cannot carry; "
                                                    "declare the node's schema to read it",
                                                    file, why)));
  };
  std::string prompt = "Prompt";
  if (file.find('\'') != std::string::npos) {
    const std::string raw = "read_csv('" + file + "'";
    prompt = fmt::format("CASE WHEN contains(Prompt, {0}) THEN replace(Prompt, {0}, {1}) ELSE {2} END", lit(raw),
                         lit("read_csv(" + lit(file)), refused("has a name DuckDB does not write back as a literal"));
  }
  const auto columns = [](std::string_view name_sql) {
    return fmt::format("'columns={{' || array_to_string(list_transform(Columns, c -> '''' || {} || ''': ''' || "
                       "c.type || ''''), ', ') || '}}'",
                       name_sql);
  };
  const std::string raw_columns = columns("c.name"), quoted_columns = columns("replace(c.name, '''', '''''')");
  return fmt::format(
      "CASE WHEN contains(Delimiter, '''') OR contains(Quote, '''') OR contains(Escape, '''') THEN {0} "
      "WHEN NOT list_bool_or(list_transform(Columns, c -> contains(c.name, ''''))) THEN {1} "
      "WHEN contains({1}, {2}) THEN replace({1}, {2}, {3}) ELSE {4} END",
      refused("has a quote as its delimiter, quote or escape"), prompt, raw_columns, quoted_columns,
      refused("has a column whose name DuckDB does not write back as a literal"));
}

}  // namespace

std::optional<GuessedRead> guess_csv_once(const PlanStage& stage, std::size_t position) {
  // A CSV read whose types DuckDB guesses, declared as the stage's whole view.
  const StageScan* scan = scan_of(stage);
  const std::optional<std::string_view> body = plain_view_body(stage);
  if (!scan || !body || scan->reader != ScanReader::Csv || scan->function != "read_csv_auto" || !scan->text_scan ||
      !scan->guesses_types)
    return std::nullopt;
  const std::size_t inner = body->find(scan->select);
  if (inner == std::string_view::npos) return std::nullopt;
  const std::string_view read = body->substr(inner, scan->select.size());
  const std::string_view args = scan->arguments;
  auto parts = call_arguments(args);
  if (!parts || parts->empty()) return std::nullopt;
  const std::string* file = &scan->file;
  if (file->find_first_of("*?[{") != std::string::npos || !is_local_path(*file) ||
      file->find("://") != std::string::npos || !local_nonempty_file(*file))
    return std::nullopt;
  std::vector<std::string> declared;
  // A decimal comma or text columns alone: the numbers' texts are not read again.
  bool convert = true;
  for (std::size_t i = 1; i < parts->size(); ++i) {
    const std::string_view part = (*parts)[i];
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string name = ascii_lower(trim_view(part.substr(0, eq)));
    if (std::find(kCarriedOptions.begin(), kCarriedOptions.end(), name) == kCarriedOptions.end())
      return std::nullopt;
    // DuckDB writes an option's text back into its read without doubling a quote in it: such a
    // read is left as it is.
    for (const SqlToken& t : sql_tokens(part.substr(eq + 1)))
      if (t.kind == SqlTokenKind::String &&
          literal_text(part.substr(eq + 1).substr(t.begin, t.end - t.begin)).value_or("'").find('\'') != std::string::npos)
        return std::nullopt;
    if (name == "types") declared = declared_type_names(part.substr(eq + 1));
    if (name == "decimal_separator" || name == "all_varchar") convert = false;
  }

  const std::string variable = fmt::format("sorbel_read_{}", position);
  const std::string sniff = variable + "_sniff";
  std::optional<std::pair<std::string, std::string>> wrap;
  if (read.size() != body->size())
    wrap.emplace(std::string(body->substr(0, inner)), std::string(body->substr(inner + read.size())));
  // DuckDB's guess as it describes it and, where it is plain, its read: a plain guess has no
  // quote in the file's name, in its delimiter, quote or escape, or in a column's name (nor in a
  // type), and no floating-point column, and is read as it stands; any other is checked and
  // converted as below.
  // The conversion's SQL takes some milliseconds to bind, more than the rest of a small file's
  // read, and is bound only where the guess is not plain. The test errs one way only: a column
  // whose name holds a quote or the JSON of a floating-point type (escaped in the JSON, so it
  // cannot match) takes the full path, which is right for every guess.
  const std::string described = described_guess_variable(variable);
  const std::string plain = plain_guess_sql(described);
  const std::string columns_json = "to_json(Columns)::VARCHAR";
  const std::string plain_test =
      file->find('\'') != std::string::npos
          ? "false"
          : fmt::format("coalesce(NOT contains(Delimiter || Quote || \"Escape\", '''') AND NOT contains({0}, '''') "
                        "AND NOT contains({0}, '\"type\":\"DOUBLE\"') AND NOT contains({0}, '\"type\":\"FLOAT\"'), "
                        "false)",
                        columns_json);
  const NumberGuess numbers =
      exact_number_read_sql(variable, sniff, *file, declared, convert, file_within_sample(*file), wrap);
  GuessedRead out;
  out.variable = variable;
  out.guess_sql = fmt::format(
      "SET VARIABLE {} = (SELECT {{'prompt': Prompt, 'columns': Columns, 'delim': Delimiter, 'quote': Quote, "
      "'escape': \"Escape\", 'read': CASE WHEN {} THEN 'SELECT * ' || rtrim(Prompt, '; \n') END}} FROM "
      "sniff_csv({}));\n",
      described, plain_test, args);
  // The guess as the conversion takes it: DuckDB's read as a SELECT, its columns, delimiter and
  // quote, the text read and the sample's read.
  const std::string of_described =
      fmt::format("(SELECT g.prompt AS Prompt, g.columns AS Columns, g.delim AS Delimiter, g.quote AS Quote, "
                  "g.escape AS \"Escape\" FROM (SELECT getvariable('{}') AS g))",
                  described);
  const std::string full_guess = fmt::format(
      "SELECT {{'prompt': s.prompt, 'columns': s.columns, 'delim': s.delim, 'quote': s.quote{}}} AS s FROM (SELECT "
      "{{'prompt': 'SELECT * ' || rtrim({}, '; \n'), 'columns': Columns, 'delim': Delimiter, 'quote': Quote}} AS s "
      "FROM {})",
      numbers.fields, quoted_prompt_sql(*file), of_described);
  // A plain guess needs none of it: the statements below then read nothing of it (a NULL of the
  // guess's type, which they bind as they would the guess).
  out.guess_sql += fmt::format(
      "SET VARIABLE {} = (SELECT s FROM query(CASE WHEN {} THEN {} ELSE {} END));\n", sniff, plain,
      lit("SELECT NULL::STRUCT(prompt VARCHAR, columns STRUCT(name VARCHAR, type VARCHAR)[], delim VARCHAR, quote "
          "VARCHAR, text VARCHAR, pass VARCHAR) AS s"),
      lit(full_guess));
  out.guess_sql += numbers.after;
  out.read_sql = fmt::format("SELECT * FROM query(coalesce(getvariable('{}'), '{}'))", variable,
                             escape_sql_literal(*body));
  out.view_sql = fmt::format("CREATE OR REPLACE VIEW {} AS {}", quote_ident(stage.node_id), out.read_sql);
  return out;
}

}  // namespace sorbel
