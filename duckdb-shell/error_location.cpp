#include "duckdb-shell/error_location.h"

#include <charconv>
#include <optional>

#include <fmt/format.h>

namespace sorbel::shell {
namespace {

// The pointer DuckDB appends to a message: "\nLINE n: excerpt\n   ^".
struct LinePointer {
  std::size_t begin = 0;  // the line break before "LINE"
  std::size_t line = 0;
  std::string_view excerpt;
  std::size_t caret = 0;  // blanks before "^"
  std::size_t end = 0;    // just past "^"
};

// The last well-formed pointer of the message: DuckDB appends it after the message proper,
// which may itself quote text that looks like one.
std::optional<LinePointer> find_line_pointer(std::string_view message) {
  constexpr std::string_view kLine = "\nLINE ";
  for (auto at = message.rfind(kLine); at != std::string_view::npos;
       at = at == 0 ? std::string_view::npos : message.rfind(kLine, at - 1)) {
    LinePointer pointer;
    pointer.begin = at;
    const char* digits = message.data() + at + kLine.size();
    const char* stop = message.data() + message.size();
    auto [after, ec] = std::from_chars(digits, stop, pointer.line);
    if (ec != std::errc() || stop - after < 2 || after[0] != ':' || after[1] != ' ') continue;
    std::size_t excerpt_begin = static_cast<std::size_t>(after - message.data()) + 2;
    std::size_t excerpt_end = message.find('\n', excerpt_begin);
    if (excerpt_end == std::string_view::npos) continue;
    pointer.excerpt = message.substr(excerpt_begin, excerpt_end - excerpt_begin);
    std::size_t i = excerpt_end + 1;
    while (i < message.size() && message[i] == ' ') ++i;
    if (i >= message.size() || message[i] != '^') continue;
    pointer.caret = i - excerpt_end - 1;
    pointer.end = i + 1;
    return pointer;
  }
  return std::nullopt;
}

std::string line_label(std::size_t line) { return fmt::format("LINE {}: ", line); }

}  // namespace

std::string place_error_message(std::string_view message, const StatementPlace& place) {
  auto pointer = find_line_pointer(message);
  if (!pointer || pointer->line < place.first_line) return std::string(message);
  std::size_t line = place.lines_before + (pointer->line - place.first_line + 1);
  if (line == pointer->line) return std::string(message);
  std::string old_label = line_label(pointer->line);
  std::string label = line_label(line);
  // DuckDB indents the caret by the label's width plus the columns shown before the error.
  if (pointer->caret < old_label.size()) return std::string(message);
  std::string out(message.substr(0, pointer->begin + 1));
  out += label;
  out += pointer->excerpt;
  out += '\n';
  out.append(pointer->caret - old_label.size() + label.size(), ' ');
  out += '^';
  out += message.substr(pointer->end);
  return out;
}

}  // namespace sorbel::shell
