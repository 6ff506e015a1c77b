#include "engine/exec/duckdb/guessed_read.h"

#include <fmt/format.h>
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

}  // namespace

std::optional<GuessedRead> guess_csv_once(const PlanStage& stage, std::size_t position) {
  const std::optional<std::string_view> body = plain_view_body(stage);
  if (!body) return std::nullopt;
  const std::string_view read = without_infinite_number_check(*body);
  constexpr std::string_view kHead = "SELECT * FROM read_csv_auto(";
  if (!read.starts_with(kHead) || !read.ends_with(')') || !is_text_file_scan(read)) return std::nullopt;
  const std::string_view args = read.substr(kHead.size(), read.size() - kHead.size() - 1);
  auto parts = call_arguments(args);
  if (!parts || parts->empty()) return std::nullopt;
  auto file = literal_text(parts->front());
  if (!file || file->find_first_of("*?[{") != std::string::npos || !is_local_path(*file) ||
      file->find("://") != std::string::npos || !local_nonempty_file(*file))
    return std::nullopt;
  for (std::size_t i = 1; i < parts->size(); ++i) {
    const std::string_view part = (*parts)[i];
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string name = ascii_lower(trim_view(part.substr(0, eq)));
    if (std::find(kCarriedOptions.begin(), kCarriedOptions.end(), name) == kCarriedOptions.end())
      return std::nullopt;
  }

  const std::string variable = fmt::format("sorbel_read_{}", position);
  GuessedRead out;
  out.variable = variable;
  const std::size_t inner = static_cast<std::size_t>(read.data() - body->data());
  if (read.size() == body->size()) {
    out.guess_sql = fmt::format("SET VARIABLE {} = (SELECT 'SELECT * ' || Prompt FROM sniff_csv({}));\n",
                                variable, args);
    const std::string guessed = fmt::format("SELECT * FROM query(coalesce(getvariable('{}'), '{}'))", variable,
                                            escape_sql_literal(read));
    out.view_sql = fmt::format("CREATE OR REPLACE VIEW {} AS {}", quote_ident(stage.node_id), guessed);
    return out;
  }
  // The check for numbers read as infinity looks at the file's floating-point columns alone: the
  // guess says whether it has any, and a file without one is read without the check, whose
  // binding over every column costs more than the rest of a small file's read. The read sniff_csv
  // describes ends with a semicolon, which may not stand inside the check's parentheses.
  const std::string head(body->substr(0, inner));
  const std::string tail(body->substr(inner + read.size()));
  out.guess_sql = fmt::format(
      "SET VARIABLE {} = (SELECT CASE WHEN len(list_filter(Columns, c -> c.type IN ('DOUBLE', 'FLOAT'))) > 0 "
      "THEN '{}' || 'SELECT * ' || rtrim(Prompt, '; \n') || '{}' ELSE 'SELECT * ' || Prompt END FROM sniff_csv({}));\n",
      variable, escape_sql_literal(head), escape_sql_literal(tail), args);
  out.view_sql = fmt::format("CREATE OR REPLACE VIEW {} AS SELECT * FROM query(coalesce(getvariable('{}'), '{}'))",
                             quote_ident(stage.node_id), variable, escape_sql_literal(*body));
  return out;
}

}  // namespace sorbel
