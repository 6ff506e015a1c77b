#pragma once
// Splits a SQL script into statements the way DuckDB's own lexer would see them, so that
// the shell can run a script one statement at a time and stop at the first failure with
// everything before it already applied.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sorbel::shell {

struct ScriptStatement {
  //! The statement from its first token up to (not including) its terminating ";".
  //! Comments inside or after it stay; a trailing statement without ";" is kept whole.
  std::string_view text;
  //! Byte offset of `text` in the script.
  std::size_t offset = 0;
  //! Number of line breaks in the script before `offset`.
  std::size_t line = 0;
  //! Bytes between the last line break before `offset` (or the script start) and `offset`.
  std::size_t column = 0;
  //! The statement starts with "." - a shell dot-command, which runs up to the end of its line.
  bool is_dot_command = false;
};

//! Splits `script` at semicolons that stand outside single-quoted strings (also E'' strings
//! with backslash escapes), double-quoted identifiers, $tag$ dollar-quoted strings, "--" line
//! comments and nested "/* */" block comments. Pieces holding only white space and comments
//! are dropped. An unterminated quote or comment runs to the end of the script and leaves the
//! error to DuckDB. The views point into `script`, which must outlive the result.
std::vector<ScriptStatement> split_statements(std::string_view script);

//! The statement text preceded by as many line breaks and blanks as stood before it in the
//! script, so that DuckDB's "LINE n" and caret positions in error messages count over the
//! whole script rather than over the single statement.
std::string positioned_text(const ScriptStatement& statement);

}  // namespace sorbel::shell
