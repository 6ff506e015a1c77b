/*
 * Sorts free-form error text into one category and turns a few recognisable DuckDB errors into
 * longer hints. categorize_error lowercases the text once and tries groups of phrases in a fixed
 * order; the first group that matches wins, so moving a group changes results. The diagnose
 * functions instead search the raw error and SQL for fixed markers, cut names out between them,
 * and return nullopt as soon as a marker is missing. No state is kept between calls, so the
 * functions can be called in whatever order.
 */
#include "engine/exec/error_category.h"

#include <fmt/format.h>

#include "engine/base/sql/text.h"
#include "engine/exec/engine_context.h"
#include "engine/readers/csv_shape.h"
#include "engine/base/text.h"

namespace sorbel {

namespace {

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// "oom" as a word of its own: "room" and "zoom_level" must not read as memory exhaustion.
bool contains_word_oom(std::string_view lowered) {
  std::size_t pos = 0;
  // In "zoom_level" the match sits at 1 with 'z' before it, so it is refused; in "worker oom:
  // killed" a space and a colon surround it, so it counts. The size test must come before the
  // index, as the match may end the text.
  while ((pos = lowered.find("oom", pos)) != std::string_view::npos) {
    bool before_ok = pos == 0 || !is_word_char(lowered[pos - 1]);
    bool after_ok = pos + 3 >= lowered.size() || !is_word_char(lowered[pos + 3]);
    if (before_ok && after_ok) return true;
    // Skipping all three bytes loses nothing: no second "oom" can begin inside the first.
    pos += 3;
  }
  return false;
}

}  // namespace

std::string_view category_word(ErrorCategory category) {
  switch (category) {
    case ErrorCategory::Cancelled: return "cancelled";
    case ErrorCategory::Timeout: return "timeout";
    case ErrorCategory::Oom: return "oom";
    case ErrorCategory::Disk: return "disk";
    case ErrorCategory::Auth: return "auth";
    case ErrorCategory::Network: return "network";
    case ErrorCategory::Syntax: return "syntax";
    case ErrorCategory::Schema: return "schema";
    case ErrorCategory::Other: return "other";
  }
  // Reached only for a value outside the enumerators. The switch has no default, so a compiler
  // that checks switches can report a newly added enumerator.
  return "other";
}

bool contains_any_phrase(std::string_view text, std::initializer_list<std::string_view> phrases) {
  for (std::string_view p : phrases)
    if (text.find(p) != std::string_view::npos) return true;
  return false;
}

ErrorCategory categorize_error(std::string_view text) {
  // The phrases below are compared byte for byte with this lowered copy, so a new phrase must be
  // written in lower case or it never matches.
  const std::string t = ascii_lower(text);
  if (contains_any_phrase(t, {"cancelled", "canceled by user"})) return ErrorCategory::Cancelled;
  // Tested ahead of the network group, so "connection timed out" is Timeout.
  if (contains_any_phrase(t, {"timed out", "timeout", "deadline exceeded"}))
    return ErrorCategory::Timeout;
  if (contains_any_phrase(t, {"out of memory", "memory limit", "failed to allocate", "cannot allocate"}))
    return ErrorCategory::Oom;
  if (contains_word_oom(t)) return ErrorCategory::Oom;
  if (contains_any_phrase(t, {"no space left", "disk full", "too many open files", "quota exceeded"}))
    return ErrorCategory::Disk;
  // Must stay above the file and network groups: "IO Error: Cannot open file: Permission denied"
  // also matches both of those, and is Auth only because this test runs first.
  if (contains_any_phrase(
          t, {"authentication", "unauthorized", "forbidden", "access denied", "permission denied",
              "login failed", "invalid credentials", "password authentication failed",
              "jwt token is invalid", "token expired", "http 401", "http 403", "status 401",
              "status 403", "(401)", "(403)"}))
    return ErrorCategory::Auth;
  // A missing input file reads "IO Error: No files found ..."; it must not count as a
  // network failure through "io error" below.
  if (contains_any_phrase(t, {"no files found", "no such file", "file not found", "cannot open file"}))
    return ErrorCategory::Other;
  // "io error" is the broadest phrase here. It takes the DuckDB IO errors that no earlier group
  // claimed, so a more specific kind has to be tested above it.
  if (contains_any_phrase(
          t, {"connection refused", "connection reset", "connection closed", "could not connect",
              "failed to connect", "unable to connect", "broken pipe", "no such host",
              "name resolution", "dns error", "network unreachable", "host unreachable",
              "tls handshake", "certificate", "http 502", "http 503", "http 504", "status 502",
              "status 503", "status 504", "transport error", "io error"}))
    return ErrorCategory::Network;
  if (contains_any_phrase(t, {"syntax error", "parser error", "parse error"}))
    return ErrorCategory::Syntax;
  if (contains_any_phrase(
          t, {"binder error", "catalog error", "conversion error", "could not convert",
              "cannot cast", "type mismatch", "schema mismatch", "does not exist", "not found in",
              "no such column", "no such table", "unknown column", "invalid input error"}))
    return ErrorCategory::Schema;
  return ErrorCategory::Other;
}

// The type comes from the error and the column from the SQL. With 'length(INTEGER)' in the error
// and length("tags") in the SQL, Explode yields: Explode takes a LIST or ARRAY column, and "tags"
// is INTEGER.
std::optional<std::string> diagnose_list_column_error(std::string_view error, std::string_view sql,
                                                      std::string_view component_id) {
  constexpr std::string_view kTypeOpen = "'length(";
  std::size_t open = error.find(kTypeOpen);
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view after = error.substr(open + kTypeOpen.size());
  // Looks for the parenthesis together with the quote, so a type with its own parentheses stays
  // whole: from 'length(DECIMAL(10,2))' this takes DECIMAL(10,2).
  std::size_t close = after.find(")'");
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view type = trim_view(after.substr(0, close));
  if (type.empty() || ascii_lower(type) == "varchar") return std::nullopt;

  constexpr std::string_view kColumnOpen = "length(\"";
  // Takes the first quoted argument of length in the statement; the error text is not consulted
  // for the column's name.
  std::size_t col_open = sql.find(kColumnOpen);
  if (col_open == std::string_view::npos) return std::nullopt;
  std::string_view col_rest = sql.substr(col_open + kColumnOpen.size());
  std::size_t col_close = col_rest.find("\")");
  if (col_close == std::string_view::npos) return std::nullopt;
  std::string_view column = col_rest.substr(0, col_close);

  std::string_view word;
  if (component_id == "xf.arr.explode") {
    word = "Explode";
  } else if (component_id == "xf.norm") {
    word = "Normalize";
  } else {
    return std::nullopt;
  }
  std::string hint = fmt::format("{} takes a LIST or ARRAY column, and \"{}\" is {}.", word, column, type);
  // An upper-case copy for the prefix test only; the hint shows the type as the error spelled it.
  std::string upper(type);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (upper.starts_with("STRUCT"))
    hint += " A struct expands into columns rather than into rows, which is what Flatten does - use that instead.";
  if (component_id == "xf.norm")
    hint += " Leave Separator empty only when the column is already an array.";
  return hint;
}

// The CSV diagnoses go first and the first one with a value is returned. What remains is the empty
// JSON file, recognised only when a column is missing from the FROM clause and "json" is the sole
// candidate.
std::optional<std::string> diagnose_sql_error(std::string_view error, std::string_view sql) {
  if (auto ragged = diagnose_ragged_csv(error, sql)) return ragged;
  if (auto value = diagnose_csv_value(error)) return value;
  constexpr std::string_view kCandidates = "Candidate bindings:";
  if (error.find("not found in FROM clause") == std::string_view::npos) return std::nullopt;
  std::size_t cand = error.find(kCandidates);
  if (cand == std::string_view::npos) return std::nullopt;
  std::string_view line = error.substr(cand);
  if (std::size_t nl = line.find('\n'); nl != std::string_view::npos) line = line.substr(0, nl);
  // The whole remainder of the line must be "json". A list such as "json", "id" means the relation
  // has other columns, so the empty-file explanation would not fit.
  if (trim_view(line.substr(kCandidates.size())) != "\"json\"") return std::nullopt;

  constexpr std::string_view kReferenced = "Referenced column \"";
  std::size_t ref = error.find(kReferenced);
  if (ref == std::string_view::npos) return std::nullopt;
  std::string_view ref_rest = error.substr(ref + kReferenced.size());
  std::size_t ref_end = ref_rest.find('"');
  if (ref_end == std::string_view::npos) return std::nullopt;
  std::string_view column = ref_rest.substr(0, ref_end);

  // Stays empty when the SQL has no quoted name right after FROM, for example when it reads from a
  // function call; the hint then speaks of "the relation" without naming it.
  std::optional<std::string_view> relation;
  constexpr std::string_view kFrom = "FROM \"";
  if (std::size_t from = sql.find(kFrom); from != std::string_view::npos) {
    std::string_view rest = sql.substr(from + kFrom.size());
    if (std::size_t end = rest.find('"'); end != std::string_view::npos) relation = rest.substr(0, end);
  }
  std::string hint =
      relation ? fmt::format("\"{}\" is not a column of \"{}\", which has a single \"json\" column.",
                             column, *relation)
               : fmt::format("\"{}\" is not there, and the relation has a single \"json\" column.", column);
  hint +=
      " That is what reading a JSON file gives when the file holds no records to take column names "
      "from, so the node upstream most likely read an EMPTY file - which is what a run that wrote no "
      "rows leaves behind. Check what produced it.";
  return hint;
}

std::optional<std::string> time_limit_message(const std::shared_ptr<RunDeadline>& deadline,
                                              bool cancelled) {
  if (!cancelled || !deadline) return std::nullopt;
  // A cancelled step whose deadline has not fired was stopped for another reason, so it gets no
  // time limit message.
  if (!deadline->fired.load()) return std::nullopt;
  return fmt::format("the run exceeded its time limit of {}s (maxRunSeconds) and was stopped",
                     deadline->seconds);
}

// For "Parser Error: bad\nLINE 5: SELECT\n ^" the result is "Parser Error: bad". Text without an
// excerpt comes back whole, apart from the trimming.
std::string without_statement_excerpt(std::string_view error_text) {
  std::size_t at = 0;
  while ((at = error_text.find("\nLINE ", at)) != std::string_view::npos) {
    // 6 is the length of the marker: the newline, "LINE" and the space.
    const std::string_view rest = error_text.substr(at + 6);
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    // Requires digits and then a colon, so a message line that merely starts with "LINE items" is
    // kept. The size test guards the index when the text ends in digits.
    if (digits > 0 && digits < rest.size() && rest[digits] == ':')
      return std::string(trim_view(error_text.substr(0, at)));
    // Steps past this newline; without it the same rejected marker would be found again forever.
    ++at;
  }
  return std::string(trim_view(error_text));
}

}  // namespace sorbel
