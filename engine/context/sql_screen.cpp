#include "engine/context/sql_screen.h"

#include "engine/context/policy.h"
#include "engine/base/sql_text.h"
#include "engine/base/text.h"

namespace sorbel {
namespace {

constexpr std::string_view kDotCommandRefusal =
    "policy: a DuckDB dot-command (a line beginning with `.`) is not SQL. The CLI runs it directly, so "
    "nothing the policy says about components or settings applies to it. Remove it, or use the "
    "code.shell component if a command is genuinely intended.";
constexpr std::string_view kInstallRefusal =
    "policy: DuckDB INSTALL is disabled in restricted-network mode; pre-install the extension and use LOAD";

unsigned char byte_at(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool word_char(char c) { return ascii_letter(c) || ascii_digit(c) || c == '_'; }

// A byte that continues an identifier for DuckDB's lexer and the program's statement splitter:
// it decides whether "$" opens a dollar quote and whether "E'" opens an escape string.
bool ident_byte(char c) { return word_char(c) || static_cast<unsigned char>(c) >= 0x80; }

// Length of the white space at `i`, or 0. Besides the ASCII blanks (vertical tab included: the
// splitter skips it), DuckDB's parser drops a set of Unicode spaces and the byte-order mark
// outside quotes, so "\u00a0INSTALL x" is an INSTALL statement to it.
std::size_t space_len(std::string_view s, std::size_t i) {
  char c = s[i];
  if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') return 1;
  auto at = [&](std::size_t k) -> unsigned { return i + k < s.size() ? byte_at(s, i + k) : 0u; };
  if (at(0) == 0xC2 && at(1) == 0xA0) return 2;  // no-break space
  if (at(0) == 0xE2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8B) || at(2) == 0xAF)) return 3;
  if (at(0) == 0xE2 && at(1) == 0x81 && (at(2) == 0x9F || at(2) == 0xA0)) return 3;
  if (at(0) == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // ideographic space
  if (at(0) == 0xEF && at(1) == 0xBB && at(2) == 0xBF) return 3;  // byte-order mark
  return 0;
}

// Block comments nest for DuckDB, so "/* /* */ x */" is one comment: reading it flat would let
// the text after the inner "*/" hide a statement start.
std::size_t skip_block_comment(std::string_view s, std::size_t pos) {
  int depth = 0;
  std::size_t i = pos;
  while (i < s.size()) {
    if (s[i] == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      ++depth;
      i += 2;
    } else if (s[i] == '*' && i + 1 < s.size() && s[i + 1] == '/') {
      i += 2;
      if (--depth == 0) return i;
    } else {
      ++i;
    }
  }
  return s.size();
}

// Length of the dollar-quote tag ("$$" or "$tag$") at `pos`, or 0 when the "$" opens none: a
// "$" right after an identifier byte or another "$" belongs to a name ("a$$"), and "$1" is a
// positional parameter.
std::size_t dollar_tag_length(std::string_view s, std::size_t pos) {
  if (pos > 0 && (ident_byte(s[pos - 1]) || s[pos - 1] == '$')) return 0;
  std::size_t i = pos + 1;
  if (i < s.size() && ascii_digit(s[i])) return 0;
  while (i < s.size() && ident_byte(s[i])) ++i;
  if (i < s.size() && s[i] == '$') return i - pos + 1;
  return 0;
}

// The two readings of a line comment: DuckDB's parser ends it at a line feed or a carriage
// return, the program's statement splitter at a line feed only.
enum class LineEnd { LineFeed, LineFeedOrReturn };

SqlScreenScan scan(std::string_view s, LineEnd line_end) {
  SqlScreenScan found;
  bool at_start = true;
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    char next = i + 1 < s.size() ? s[i + 1] : '\0';
    if (c == '"') {
      i = skip_sql_quoted(s, i, '"', false);
      at_start = false;
    } else if (c == '\'') {
      bool escapes = i > 0 && (s[i - 1] == 'e' || s[i - 1] == 'E') && (i < 2 || !ident_byte(s[i - 2]));
      i = skip_sql_quoted(s, i, '\'', escapes);
      at_start = false;
    } else if (c == '$') {
      std::size_t tag = dollar_tag_length(s, i);
      if (tag == 0) {
        ++i;
      } else {
        auto close = s.find(s.substr(i, tag), i + tag);
        i = close == std::string_view::npos ? s.size() : close + tag;
      }
      at_start = false;
    } else if (c == '-' && next == '-') {
      auto end = line_end == LineEnd::LineFeed ? s.find('\n', i) : s.find_first_of("\n\r", i);
      i = end == std::string_view::npos ? s.size() : end;
    } else if (c == '/' && next == '*') {
      i = skip_block_comment(s, i);
    } else if (ascii_letter(c) || c == '_') {
      std::size_t end = i;
      while (end < s.size() && word_char(s[end])) ++end;
      std::string_view word = s.substr(i, end - i);
      if (at_start) {
        if (iequals_ascii(word, "install")) found.install_seen = true;
        at_start = iequals_ascii(word, "force");
      }
      i = end;
    } else if (c == '.') {
      if (at_start) found.dot_command_seen = true;
      ++i;
    } else if (std::size_t n = space_len(s, i); n > 0) {
      i += n;
    } else if (c == ';') {
      at_start = true;
      ++i;
    } else {
      at_start = false;
      ++i;
    }
  }
  return found;
}

}  // namespace

SqlScreenScan scan_sql_for_policy(std::string_view sql) {
  SqlScreenScan a = scan(sql, LineEnd::LineFeed);
  SqlScreenScan b = scan(sql, LineEnd::LineFeedOrReturn);
  return {a.dot_command_seen || b.dot_command_seen, a.install_seen || b.install_seen};
}

std::optional<std::string> screen_sql_for_policy(std::string_view sql, const std::function<bool()>& restricted) {
  SqlScreenScan found = scan_sql_for_policy(sql);
  if (found.dot_command_seen) return std::string(kDotCommandRefusal);
  if (found.install_seen && restricted()) return std::string(kInstallRefusal);
  return std::nullopt;
}

std::optional<std::string> screen_sql_for_policy(std::string_view sql) {
  return screen_sql_for_policy(sql, [] { return restricted_network_mode(); });
}

}  // namespace sorbel
