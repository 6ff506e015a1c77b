#include "engine/context/sql_screen.h"

#include "engine/context/policy.h"
#include "engine/base/sql/lexer.h"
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

SqlScreenScan scan(std::string_view s, SqlLineEnd line_end) {
  SqlScreenScan found;
  bool at_start = true;
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (auto span = sql_span_at(s, i, line_end)) {
      // Comments are white space; a string or quoted name is a token that is no keyword.
      if (!is_sql_comment(span->kind)) at_start = false;
      i = span->end;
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
  SqlScreenScan a = scan(sql, SqlLineEnd::LineFeed);
  SqlScreenScan b = scan(sql, SqlLineEnd::LineFeedOrReturn);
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
