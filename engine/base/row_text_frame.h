#pragma once
// Row texts straight from our DuckDB program. With the environment variable kRowTextsVariable
// set, the program's JSON mode prints each query result whose columns allow it as row texts
// instead of a JSON array: every row as the compact JSON text the engine's own reader and
// writer would make of the row the JSON array holds (numbers as read, non-finite ones as null,
// strings written again), and, with a column named in the variable, that column's message text
// (a string's own text, any other value's compact JSON, none for null). A sink that sends rows
// as they are then only cuts the output apart instead of reading it as JSON. The variable's
// value is the column's name; empty for none. A result the program cannot print this way
// (nested values DuckDB turns into JSON text itself, maps, keys given twice) comes as the usual
// JSON array, and a program that does not know the variable prints the array anyway: readers
// tell the two apart by the first byte.
//
// A result in row texts: kRowTextsBegin, one record per row, kRowTextsEnd, a line break.
// A record: [kRowTextsMessage, the message text's byte count in decimal, kRowTextsMessageEnd,
// the message text] (absent when the row has none), the row text, a line break. Row texts hold
// no control character, so the line break ends them. A row holding a NaN or an infinity (which
// the row text writes as null) is preceded by kRowTextsNonFinite, the byte count of the name of
// its first column holding one, kRowTextsMessageEnd and the name: the reader refuses the row,
// naming the column, and reads no further.
//
// The script can ask for row texts itself, for a program started ahead of its script with
// "-open-after-script" (whose environment is fixed before anyone knows what the script will be):
// a line of kRowTextsScriptLine, the column's name as a JSON string and a line break, first in
// the script or right after kInMemoryScriptLine. The program then prints as with "-json" and
// the variable set to that name. So one program started on a run's database serves either the
// run's script or a stage's row stream, whichever comes to it first.

#include <optional>
#include <string>
#include <string_view>

namespace sorbel {

inline constexpr std::string_view kRowTextsVariable = "SORBEL_DUCKDB_ROW_TEXTS";
inline constexpr char kRowTextsBegin = '\x1e';
inline constexpr char kRowTextsEnd = '\x1f';
inline constexpr char kRowTextsMessage = '\x01';
inline constexpr char kRowTextsNonFinite = '\x02';
inline constexpr char kRowTextsMessageEnd = ':';
inline constexpr std::string_view kRowTextsScriptLine = "-- sorbel: row texts ";

// The line that asks for row texts with `message_column` ("" for none), its line break included.
std::string row_texts_script_line(std::string_view message_column);
// The column named by the row-texts line of `script`, if the script has one where the program
// looks for it.
std::optional<std::string> row_texts_script_column(std::string_view script);

}  // namespace sorbel
