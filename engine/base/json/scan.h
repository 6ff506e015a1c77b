#pragma once
// Where the records of a JSON answer sit, found without building them. A reader that passes
// records on as text (one compact line each, for DuckDB to type) scans the answer once by
// parse_json_text's rules and copies the records' bytes, instead of building every record as a
// value and writing it out again.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorbel {

struct JsonScan {
  // The records at the records pointer: the elements of an array, or an object with at least one
  // member; none for anything else or when the pointer names nothing. Views into the text.
  std::vector<std::string_view> records;
  // Per lookup pointer, the text of the value it names (none when it names nothing).
  std::vector<std::optional<std::string_view>> found;
  // Some object repeats a key. parse_json_text keeps the later value of a repeated key, so the
  // text of such a record does not read as its value: callers build values instead.
  bool repeated_key = false;
};

// Scans `text` (valid UTF-8) as one JSON value under parse_json_text's rules (the same texts are
// refused: syntax, nesting past 127 levels, numbers out of range, invalid escapes), with the
// records at `records_pointer` (none: no records are looked for) and the values at `lookups`
// (JSON pointers, "" for the whole text). A lookup below the records pointer is not looked for.
// None when the text is not JSON: parse_json_text tells why.
std::optional<JsonScan> json_scan(std::string_view text, std::optional<std::string_view> records_pointer,
                                  const std::vector<std::string>& lookups);

// Appends valid JSON text without the white space outside its strings: one line, as written
// otherwise (JSON strings hold no raw line breaks).
void append_json_without_space(std::string& out, std::string_view json);

}  // namespace sorbel
