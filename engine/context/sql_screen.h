#pragma once
// The screen every SQL text passes before it is handed to the DuckDB program. The program also
// obeys dot-commands (".shell", ".read"), which are not SQL and escape everything the workspace
// policy says, and its INSTALL statement fetches extensions over the network. The screen refuses
// the first always and the second in restricted-network mode.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sorbel {

// What one scan of a SQL text found at statement starts, outside quotes and comments.
struct SqlScreenScan {
  bool dot_command_seen = false;
  bool install_seen = false;
};

// Scans `sql` the way the DuckDB program reads it, with the one SQL lexer: quoted identifiers,
// string literals (E'' strings with backslash escapes), dollar-quoted strings, nested block
// comments, line comments and statement boundaries. Where the program's statement splitter and
// DuckDB's parser could read a text differently (a line comment ends at a carriage return for the
// parser, at a line feed for the splitter; the parser reads some Unicode spaces as blanks), a
// finding under any of the readings counts. Never fails.
SqlScreenScan scan_sql_for_policy(std::string_view sql);

// Nothing when `sql` may run; otherwise the refusal text:
//   "policy: a DuckDB dot-command (a line beginning with `.`) is not SQL. ..." for any
//   dot-command (whatever the policy says), else
//   "policy: DuckDB INSTALL is disabled in restricted-network mode; pre-install the extension
//   and use LOAD" when an INSTALL statement is present and `restricted` answers true.
// `restricted` is asked only when an INSTALL was seen.
std::optional<std::string> screen_sql_for_policy(std::string_view sql, const std::function<bool()>& restricted);

// The same, with restricted_network_mode() of the workspace policy. Thread-safe.
std::optional<std::string> screen_sql_for_policy(std::string_view sql);

}  // namespace sorbel
