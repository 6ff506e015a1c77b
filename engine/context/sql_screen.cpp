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

// One reading of the text. Comments are white space; a string or quoted name is a token that
// is no keyword. The duckdb program's splitter also skips a vertical tab, which DuckDB's
// lexer reads as a byte of its own: a "." after one still starts a dot-command.
SqlScreenScan scan(std::string_view s, SqlReading reading) {
  SqlScreenScan found;
  bool at_start = true;
  SqlLexer lexer(s, reading);
  while (auto t = lexer.next()) {
    const std::string_view text = s.substr(t->begin, t->end - t->begin);
    switch (t->kind) {
      case SqlTokenKind::Space:
      case SqlTokenKind::LineComment:
      case SqlTokenKind::BlockComment: break;
      case SqlTokenKind::Word:
        if (at_start) {
          if (iequals_ascii(text, "install")) found.install_seen = true;
          at_start = iequals_ascii(text, "force");
        }
        break;
      case SqlTokenKind::Symbol:
        if (text == ";") {
          at_start = true;
        } else if (text == ".") {
          if (at_start) found.dot_command_seen = true;
        } else if (text != "\v") {
          at_start = false;
        }
        break;
      case SqlTokenKind::Number:
        // ".5" at a statement start is a dot-command to the splitter, a number to DuckDB.
        if (at_start && text.front() == '.') found.dot_command_seen = true;
        at_start = false;
        break;
      default: at_start = false; break;
    }
  }
  return found;
}

}  // namespace

SqlScreenScan scan_sql_for_policy(std::string_view sql) {
  // The parser ends a "--" comment at a carriage return too and reads the Unicode spaces as
  // blanks; the splitter does neither. A finding under any of the readings counts.
  SqlScreenScan found;
  for (SqlLineEnd line_end : {SqlLineEnd::LineFeed, SqlLineEnd::LineFeedOrReturn})
    for (bool unicode_spaces : {false, true}) {
      SqlScreenScan one = scan(sql, {SqlDialect::DuckDb, line_end, unicode_spaces});
      found.dot_command_seen = found.dot_command_seen || one.dot_command_seen;
      found.install_seen = found.install_seen || one.install_seen;
    }
  return found;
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
