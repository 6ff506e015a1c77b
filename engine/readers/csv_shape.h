#pragma once
// The shape of a delimited file as its header line gives it: the header line itself (read at
// build time, nothing past it), the delimiter it is written with, and, once a read has failed,
// the first line whose field count differs from the header's.
//
// DuckDB's reader guesses the delimiter from a sample of rows; one row with a field too many or
// too few in that sample makes every delimiter look wrong, and the guess falls back to reading
// each line as one text column, with status ok. A header line that only one of the usual
// delimiters splits names the delimiter, which the read then gives DuckDB: the normal read is
// the same (DuckDB guesses that delimiter itself), and a ragged row fails the read instead. The
// failure's text is then made to name the file and the line (diagnose_ragged_csv), reading the
// file a second time only on that path.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/json/value.h"

namespace sorbel {

// The header line of the local file a CSV node reads: after `skipLines` lines, without a UTF-8
// byte-order mark and the trailing carriage return, invalid bytes shown as U+FFFD. None when
// there is no header line to read at build time: no `path`, a glob, `hasHeader` false, an
// encoding other than UTF-8, anything but a regular file, too few lines, or a line longer than
// 16 MiB.
std::optional<std::string> csv_header_line(const Json& props);

// Fields of one record written with `delim` and `quote` (a delimiter inside quotes, and a
// doubled quote, belong to the field). An empty quote reads quotes as plain text.
std::size_t csv_field_count(std::string_view record, std::string_view delim, std::string_view quote);

// The delimiter a CSV node's read gives DuckDB when the node names none (`delimiter`, or a
// delim/sep pair of `readOptions`), read from the first line of each local file its path names
// (a glob's files each; the header, or the first row of a file without one): of ",", ";", "\t"
// and "|", the one that splits it into two fields or more, quoting as `quoteChar` says (a double
// quote by default). Where several split it, the one that the most of the next 100 lines agree
// with (as many fields), then the one giving more fields. None when the files cannot say, or say
// different ones: DuckDB's own guess then stands.
std::optional<std::string> csv_header_delimiter(const Json& props);
// Why a read cannot choose its delimiter: a first line that two candidates split into as many
// fields, with rows agreeing with both alike. The read is refused naming the file and both.
std::optional<std::string> csv_delimiter_refusal(const Json& props);

struct RaggedCsvLine {
  std::uint64_t line = 0;     // 1-based line of the file where the record starts
  std::size_t fields = 0;     // fields found on it
  std::size_t expected = 0;   // fields of the header line (the first record read)
  std::string text;           // the record as written, its first 200 bytes
};

// The first record after `skip` lines whose field count differs from the first one's (the
// header, or the first row of a file without one); blank lines are passed over. Records may
// span lines inside quotes. None when every record agrees or the file cannot be read.
std::optional<RaggedCsvLine> first_ragged_csv_line(const std::string& path, std::string_view delim,
                                                   std::string_view quote, std::uint64_t skip);

// The error of a failed statement that reads a local CSV file (`sql` holds its
// read_csv_auto(...) call) told as the file's fault: for DuckDB's "Error when sniffing file" and
// "... do not exist in the CSV File" (a read whose columns collapsed against the declared ones),
// when the file holds a record whose field count differs from its header's:
// "the CSV file '{path}' has {F} fields on line {n} where its header line has {H}: {text} ...".
// None for any other error, or when no such line is found (DuckDB's text then stands).
std::optional<std::string> diagnose_ragged_csv(std::string_view error, std::string_view sql);

// Where a value of a CSV file stands, as a failing read's message says it before the value
// ("(field 2, delimiter ',', quote '\"')": the 1-based field of its record, and how the file was
// split), for diagnose_csv_value to find its line. The arguments are written as they are given.
std::string csv_value_place_marker(std::string_view field, std::string_view delim, std::string_view quote);

// The 1-based line where the first record of the file whose field `field` (1-based; trimmed,
// without its quotes) is `value` starts. None when no record holds it or the file cannot be read.
std::optional<std::uint64_t> first_csv_line_holding(const std::string& path, std::string_view delim,
                                                    std::string_view quote, std::size_t field,
                                                    std::string_view value);

// A failed read's message that names a value of a CSV file with its place (csv_value_place_marker,
// after "the CSV file '{path}'" and before "holds the value '{value}'") told with the line that
// holds it instead: "... the CSV file '{path}' holds on line {n} the value ...". Without the line
// the place is left out. None for any other message.
std::optional<std::string> diagnose_csv_value(std::string_view error);

}  // namespace sorbel
