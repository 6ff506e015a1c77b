#pragma once
// DuckDB's error messages point at the failing place with "LINE n:" and a caret under an
// excerpt of that line. The shell hands DuckDB each statement without the lines of script
// before it, which keeps the work per statement independent of where the statement stands;
// this moves the pointer's line number to where the statement stood in the whole script.

#include <cstddef>
#include <string>
#include <string_view>

namespace sorbel::shell {

//! Where the statement that DuckDB saw stood in the script.
struct StatementPlace {
  //! Line of the text DuckDB saw (from 1) that holds the statement's first line: 1 when
  //! DuckDB saw the statement alone, 2 when it saw it after one line of wrapping query.
  std::size_t first_line = 1;
  //! Line breaks in the script before the statement.
  std::size_t lines_before = 0;
};

//! `message` with the line pointer DuckDB appended ("\nLINE n: excerpt\n", blanks, "^")
//! counting lines over the whole script: the number grows by the script's lines before the
//! statement and the caret moves right by the digits the number gained, so the excerpt and the
//! caret stay over the same text. Messages without a line pointer, and pointers into lines of
//! the wrapping query before the statement, come back unchanged.
std::string place_error_message(std::string_view message, const StatementPlace& place);

}  // namespace sorbel::shell
