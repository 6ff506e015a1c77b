// The scanning building blocks of the Java translators: top-level splits, calls and method
// calls, literals and date patterns.

#include <array>

#include "engine/base/sql/text.h"
#include "engine/base/unicode_chars.h"
#include "engine/import/java/translate.h"

namespace sorbel {

namespace {

// The string-literal and parenthesis state of a left-to-right scan (quotes preceded by a
// backslash do not toggle).
struct ScanState {
  bool quoted = false;
  int depth = 0;
  bool top_level() const { return !quoted && depth == 0; }
  void step(std::string_view text, std::size_t i) {
    char c = text[i];
    if (c == '"' && !(i > 0 && text[i - 1] == '\\')) {
      quoted = !quoted;
    } else if (!quoted && c == '(') {
      ++depth;
    } else if (!quoted && c == ')') {
      --depth;
    }
  }
};

bool is_guard_before(char c) { return c == '!' || c == '<' || c == '=' || c == '>'; }

}  // namespace

std::vector<std::string> split_top_level(std::string_view text, std::string_view op) {
  std::vector<std::string_view> pieces;
  ScanState state;
  std::size_t start = 0;
  bool split = false;
  for (std::size_t i = 0; i < text.size();) {
    if (!op.empty() && state.top_level() && text.substr(i).starts_with(op)) {
      bool guard_before = i > 0 && is_guard_before(text[i - 1]);
      bool guard_after = i + op.size() < text.size() && text[i + op.size()] == '=';
      if (!guard_before && !guard_after) {
        pieces.push_back(text.substr(start, i - start));
        i += op.size();
        start = i;
        split = true;
        continue;
      }
    }
    state.step(text, i);
    ++i;
  }
  if (!split) return {std::string(text)};
  pieces.push_back(text.substr(start));
  std::vector<std::string> out;
  for (std::string_view piece : pieces) {
    std::string_view t = trim_unicode(piece);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

bool parens_balanced(std::string_view text) {
  long depth = 0;
  for (char c : text) {
    if (c == '(') ++depth;
    if (c == ')' && --depth < 0) return false;
  }
  return depth == 0;
}

std::optional<std::vector<std::string>> split_call_arguments(std::string_view text, std::string_view name) {
  if (!text.starts_with(name)) return std::nullopt;
  std::string_view rest = text.substr(name.size());
  // Only leading blanks are skipped: a blank after the closing parenthesis leaves it unclosed.
  std::string_view trimmed = trim_unicode(rest);
  if (trimmed.empty()) return std::nullopt;
  rest = rest.substr(static_cast<std::size_t>(trimmed.data() - rest.data()));
  if (rest.size() < 2 || rest.front() != '(' || rest.back() != ')') return std::nullopt;
  std::string_view inner = rest.substr(1, rest.size() - 2);
  if (!parens_balanced(inner)) return std::nullopt;
  std::vector<std::string> args;
  ScanState state;
  std::size_t start = 0;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == ',' && state.top_level()) {
      args.emplace_back(inner.substr(start, i - start));
      start = i + 1;
      continue;
    }
    state.step(inner, i);
  }
  args.emplace_back(inner.substr(start));
  return args;
}

std::optional<std::string> single_call_argument(std::string_view text, std::string_view name) {
  auto args = split_call_arguments(text, name);
  if (!args || args->size() != 1) return std::nullopt;
  return std::move(args->front());
}

std::optional<std::pair<std::string, std::vector<std::string>>> split_method_call(std::string_view text,
                                                                                  std::string_view method) {
  const std::string marker = "." + std::string(method) + "(";
  std::optional<std::size_t> last;
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (c == '.' && depth == 0 && text.substr(i).starts_with(marker)) last = i;
  }
  if (!last) return std::nullopt;
  auto args = split_call_arguments(text.substr(*last + 1), method);
  if (!args) return std::nullopt;
  return std::make_pair(std::string(text.substr(0, *last)), std::move(*args));
}

bool is_numeric_literal(std::string_view text) {
  if (text.starts_with('-')) text.remove_prefix(1);
  if (text.empty()) return false;
  int points = 0, digits = 0;
  for (char c : text) {
    if (c == '.') {
      ++points;
    } else if (c >= '0' && c <= '9') {
      ++digits;
    } else {
      return false;
    }
  }
  return points <= 1 && digits > 0;
}

std::optional<std::string> java_string_literal_to_sql(std::string_view literal) {
  std::string_view t = trim_unicode(literal);
  if (t.size() < 2 || t.front() != '"' || t.back() != '"') return std::nullopt;
  std::string inside(t.substr(1, t.size() - 2));
  replace_all(inside, "\\\"", "\"");
  replace_all(inside, "\\\\", "\\");
  return sql_string_literal(inside);
}

std::optional<std::string> java_date_pattern_to_strftime(std::string_view literal) {
  std::string_view t = trim_unicode(literal);
  if (t.size() < 2 || t.front() != '"' || t.back() != '"') return std::nullopt;
  std::string_view inside = t.substr(1, t.size() - 2);
  struct Run {
    std::string_view run, strftime;
  };
  static constexpr std::array<Run, 9> kRuns = {{{"yyyy", "%Y"},
                                                {"yy", "%y"},
                                                {"MMM", "%b"},
                                                {"MM", "%m"},
                                                {"dd", "%d"},
                                                {"HH", "%H"},
                                                {"mm", "%M"},
                                                {"ss", "%S"},
                                                // Milliseconds: %f would give six digits.
                                                {"SSS", "%g"}}};
  std::string out;
  for (std::size_t i = 0; i < inside.size();) {
    std::size_t j = i;
    while (j < inside.size() && inside[j] == inside[i]) ++j;
    std::string_view run = inside.substr(i, j - i);
    const Run* known = nullptr;
    for (const Run& r : kRuns)
      if (r.run == run) known = &r;
    char c = inside[i];
    bool ascii_alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (known != nullptr) {
      out += known->strftime;
    } else if (ascii_alnum || c == '%') {
      return std::nullopt;
    } else {
      out += run;
    }
    i = j;
  }
  return out;
}

std::optional<std::string> lookup_column_type(std::string_view name, const JavaColumnTypes& types) {
  std::string key(trim_unicode(name));
  if (auto it = types.find(key); it != types.end()) return it->second;
  if (std::size_t point = key.find('.'); point != std::string::npos) {
    if (auto it = types.find(key.substr(point + 1)); it != types.end()) return it->second;
  }
  return std::nullopt;
}

}  // namespace sorbel
