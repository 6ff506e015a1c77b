#pragma once
// JSON text for the whole system: one writer (compact and indented) and one reader, so that
// every file, hash and response renders numbers and strings the same way.
//
// Writing rules: object members in the order the value holds them; strings with the minimal
// escapes (quote, backslash, \b \f \n \r \t, other control characters as \u00xx, everything
// else as it is); integers in decimal; doubles in the shortest form that reads back to the
// same double (100.0, 0.5, 1e16, 1.5e-7), NaN and the infinities as null; an exact number
// (engine/base/json/exact_number.h) as its own text. The indented form
// puts each member on its own line, two spaces per level, {} and [] when empty, and no
// newline after the top-level value.
//
// Reading rules: one value with only white space around it; integers that fit 64 bits stay
// integers (unsigned when not negative), other numbers become doubles; a key given twice
// keeps the later value at the first one's place; at most 127 levels of nesting unless the
// caller names another limit. Errors are single texts ending in " at line {} column {}"
// (column: bytes read on that line).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "engine/base/json/value.h"

namespace sorbel {

// Appends the compact rendering (no white space at all).
void append_json_compact(std::string& out, const Json& value);
// Appends the indented rendering; `indent_level` is the nesting level of the value itself, so
// that a value can continue an enclosing indented document.
void append_json_pretty(std::string& out, const Json& value, int indent_level = 0);

std::string json_to_compact(const Json& value);
std::string json_to_pretty(const Json& value);

// Appends `text` as a JSON string literal, quotes included.
void append_json_string(std::string& out, std::string_view text);
// Appends `text` escaped by the same rules, without the quotes: for text placed inside a string
// literal that is already open.
void append_json_escaped(std::string& out, std::string_view text);
// How many bytes append_json_escaped appends for `text`, counted without building them.
std::uint64_t json_escaped_size(std::string_view text);
// append_json_string for a text of ASCII bytes that need no escape (none below 0x20, no '"',
// '\\' or byte above 0x7f), which is then valid UTF-8 and its literal is the text in quotes:
// appends it in one piece and returns true. Appends nothing and returns false for any other
// text, which the caller then checks and escapes the general way.
bool append_plain_json_string(std::string& out, std::string_view text);
// Whether append_plain_json_string takes `text`.
bool is_plain_json_text(std::string_view text);

// The shortest decimal text that reads back to `value`, in the writer's form ("100.0",
// "-0.5", "1e16"). Non-finite values give "NaN", "inf" and "-inf"; the writer itself puts
// null for them.
std::string format_double_shortest(double value);
// The same text appended to `out`, without an allocation of its own.
void append_double_shortest(std::string& out, double value);

// Reads one JSON value from text.
std::expected<Json, std::string> parse_json_text(std::string_view text);
// parse_json_text for a document that carries data from outside (a service's answer, a
// message, a YAML or JSON file's values): its numbers take the form json_number_value gives
// them (engine/base/json/exact_number.h), so that a number a double cannot hold keeps its text.
std::expected<Json, std::string> parse_json_text_exact(std::string_view text);
// The same with another nesting limit: `max_nesting` levels of arrays and objects are read,
// one more is "recursion limit exceeded". For peers whose protocol fixes its own limit.
std::expected<Json, std::string> parse_json_text(std::string_view text, int max_nesting);

// At most how many bytes of memory a value read from `text` takes (by parse_json_text or by
// nlohmann's own parser), from its reading to its freeing: its nodes, the spare room its arrays
// and objects grow into, its strings and the reader's buffer for them, the stack its destructor
// moves the elements onto, worked out from the text's punctuation in one pass
// that builds nothing. A text that does not read is bounded too, the partial value being freed
// when the reader fails. A server asks it before parsing what a client sent: a few megabytes of
// small values cost more than thirty times their size once parsed.
std::uint64_t json_text_memory_bound(std::string_view text);

// json_text_memory_bound, and what reading each text held in its strings as JSON in turn takes
// besides (a member whose text holds a JSON document, which masking reads): every bracket, comma
// and colon counted wherever it stands.
std::uint64_t json_text_memory_bound_with_inner_texts(std::string_view text);

// How a value read from a text is written again, for json_text_written_bound.
struct JsonRewrite {
  bool pretty = false;  // json_to_pretty (else json_to_compact)
  bool masked = false;  // its members masked first (mask_secret_members): a text may grow, a scalar become "***"
};

// At most how many bytes the JSON text of the value read from `text` takes when written again as
// `how` says, worked out from the text in one pass that builds nothing: its strings take no more
// than they did (an escape never grows), an integer keeps its digits, any other number takes at
// most 24 bytes ("1e15" is written out in full), white space goes, and the pretty form adds a line
// and its indent for every value. A buffer reserved to it holds the text without growing.
std::uint64_t json_text_written_bound(std::string_view text, JsonRewrite how = {});

}  // namespace sorbel
