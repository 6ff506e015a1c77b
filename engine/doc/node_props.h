#pragma once
// The one reader of node properties (`node.data.properties`, a JSON object). Every getter is
// lenient: a missing key, a properties value that is not an object, or a member of a JSON type
// the getter does not take all count as absent, so a getter never fails and never throws.
//
// Getters differ only where components have always read a property differently, and their
// names say how:
// - White space. "trimmed" removes ASCII white space (trim_view); "unicode" in a name means
//   Unicode White_Space (no-break space, ideographic space ...) is trimmed as well.
// - Blank handling. "non_empty" refuses only the empty text; "non_blank" refuses text that is
//   all white space but returns it as written; "trimmed" returns the trimmed text.
// - Numbers. "value_as_*" takes a JSON integer only; "lenient" and "or_zero" getters also take a
//   string that trims to a decimal number.
// The text as written, with no blank rule at all, is json_get_string (engine/base/sql/text.h).
// Getters only read and return copies (find_prop and node_props borrow), so any thread may call
// them on properties that no one is changing.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/json/value.h"

namespace sorbel {

struct PipelineNode;

// ----- access -----

// The node's properties; a JSON null (which every getter reads as empty) when it has none. The
// reference lives as long as the node, or for the whole program in the null case.
const Json& node_props(const PipelineNode& node);

// The node's component id; empty when it has none.
std::string component_of(const PipelineNode& node);
// Member `key` of an object; null when `props` is not an object or lacks the key.
const Json* find_prop(const Json& props, std::string_view key);

// ----- text -----

// A JSON string that is not the empty text, as written (" " is kept).
std::optional<std::string> prop_non_empty_text(const Json& props, std::string_view key);
// prop_non_empty_text, else `fallback`.
std::string prop_non_empty_text_or(const Json& props, std::string_view key, std::string_view fallback);
// A JSON string that holds more than ASCII white space, as written (untrimmed).
std::optional<std::string> prop_non_blank_text(const Json& props, std::string_view key);
// prop_non_blank_text, or the error text "{word}: {key} required".
std::expected<std::string, std::string> require_text_prop(const Json& props, std::string_view word,
                                                          std::string_view key);
// A JSON string with ASCII white space trimmed; none when nothing is left.
std::optional<std::string> prop_trimmed_text(const Json& props, std::string_view key);
// A JSON string with Unicode white space trimmed; none when nothing is left.
std::optional<std::string> prop_unicode_trimmed_text(const Json& props, std::string_view key);
// As prop_trimmed_text, and a JSON number is taken too, as JSON writes it (8080, 1.5).
std::optional<std::string> prop_scalar_trimmed_text(const Json& props, std::string_view key);

// ----- numbers -----

// A JSON integer from 0 to 2^64-1; none for negatives, fractions (2.0 included), strings and
// other types. `value` may be null.
std::optional<std::uint64_t> value_as_u64(const Json* value);
// A JSON integer from -2^63 to 2^63-1; none for larger ones, fractions, strings and other types.
// `value` may be null.
std::optional<std::int64_t> value_as_i64(const Json* value);
// value_as_u64 of the member, or a JSON string that trims (ASCII) to a decimal unsigned number
// that fits 64 bits ("+1", "1e3", "-0", "12abc" and overflow are none).
std::optional<std::uint64_t> prop_u64_lenient(const Json& props, std::string_view key);
// A JSON integer, or a JSON string that trims (ASCII) to a decimal signed number that fits 64
// bits. A JSON integer above 2^63-1 wraps to a negative number, as a C cast does.
std::optional<std::int64_t> prop_i64_lenient(const Json& props, std::string_view key);
// prop_u64_lenient, 0 when it gives none.
std::uint64_t prop_u64_or_zero(const Json& props, std::string_view key);
// As prop_u64_or_zero, with the string trimmed of Unicode white space.
std::uint64_t prop_unicode_u64_or_zero(const Json& props, std::string_view key);
// A TCP port: what prop_u64_lenient reads, when it is at most 65535.
std::optional<std::uint16_t> prop_port(const Json& props, std::string_view key);
// Any JSON number, or a string that trims (ASCII) to a number std::from_chars reads whole
// ("1e3", "inf" and "nan" included; a leading "+" is not).
std::optional<double> prop_f64_lenient(const Json& props, std::string_view key);
// The member as number-shaped text, safe to place in SQL unquoted: a finite JSON number as JSON
// writes it, or a string that trims (Unicode) to a finite decimal number (sign, digits with an
// optional fraction, optional exponent), returned trimmed. None otherwise, inf and nan included.
std::optional<std::string> prop_number_text(const Json& props, std::string_view key);
// Whether the text is a finite decimal number as prop_number_text accepts it (no trimming); the
// words inf and nan are not.
bool is_finite_number_text(std::string_view text);

// ----- booleans -----

// A JSON boolean, else `fallback` (the strings "true" and "false" included).
bool prop_bool(const Json& props, std::string_view key, bool fallback);
// True for the JSON boolean true and for a string equal to "true" in any letter case; false for
// anything else, absence included.
bool prop_loose_true(const Json& props, std::string_view key);

// ----- lists -----

// The string items of a JSON array, as written (blank ones kept); none when it is not an array.
std::optional<std::vector<std::string>> prop_string_array(const Json& props, std::string_view key);
// String: split at commas, pieces ASCII-trimmed, blank ones dropped. Array: string items that
// are not ASCII-blank, kept as written (untrimmed). Anything else: empty.
std::vector<std::string> prop_string_list(const Json& props, std::string_view key);
// A list property (a catalog field of kind "columns") in every form the property check takes for
// it, read as prop_string_list reads it: an array, or names in one text separated by commas.
// None when the member is absent, a blank text, or neither, so that a caller can fall back to
// another key. The one reading of such lists, so that a run reads every form `validate` passed.
std::optional<std::vector<std::string>> prop_list_forms(const Json& props, std::string_view key);
// A list-of-records property (a catalog field that holds a JSON array of objects, such as
// qa.mask's `masks` or src.fixedwidth's `columns`) in every form a document holds it: the array
// itself, or a text holding one (the form the editor's text areas store). None when the member
// is absent, null or a blank text, so that a caller can fall back to other settings. Fails
// naming the property for any other value or a text that is not a JSON array, and naming the
// entry (counted from 1) for an item that is not an object: an entry is read, or refused, never
// passed over. The one reading of such lists, so that a run reads every form `validate` passed.
// A text is read with parse_json_text_exact, so a number in it keeps every digit.
std::expected<std::optional<std::vector<Json>>, std::string> prop_record_list_forms(const Json& props,
                                                                                   std::string_view key);
// As prop_record_list_forms, for a list whose entries are not all records (a search's sort
// list, whose entries are field names or objects): the array or the text holding one, with its
// entries as they are. Fails naming the property for any other value or a text that is not a
// JSON array.
std::expected<std::optional<std::vector<Json>>, std::string> prop_json_list_forms(const Json& props,
                                                                                 std::string_view key);
// An object property (a catalog field that holds one JSON object, such as src.mongodb's
// `filter`) in every form a document holds it: the object itself, or a text holding one (read
// with parse_json_text_exact). None when the member is absent, null or a blank text. Fails naming
// the property for any other value or a text that is not a JSON object.
std::expected<std::optional<Json>, std::string> prop_record_forms(const Json& props, std::string_view key);
// The error text for an entry of a list property that its reader cannot use: "{key}: entry {n}
// {what}" (n counted from 1), the form every reader of such lists reports in.
std::string list_entry_error(std::string_view key, std::size_t index, std::string_view what);
// As prop_string_list, with Unicode white space in place of ASCII white space.
std::vector<std::string> prop_unicode_string_list(const Json& props, std::string_view key);
// As prop_string_list, except that array items are ASCII-trimmed as well.
std::vector<std::string> prop_text_list(const Json& props, std::string_view key);
// Name/value pairs from an object ({"k": v}, empty names skipped) or an array of
// {"key": k, "value": v} objects (items without a non-empty string key skipped, a missing value
// is ""); a non-string value is written as compact JSON. Nothing is trimmed.
std::vector<std::pair<std::string, std::string>> prop_key_value_pairs(const Json& props,
                                                                      std::string_view key);
// The string items of the array contracts.<key>, as written; empty otherwise. `props` may be
// null.
std::vector<std::string> contracts_list(const Json* props, std::string_view key);
// The members of a node's "contracts" object that the plan reads, in a fixed order:
// "requireColumns" and "pii" (lists of column names) and "allowPii" (true or false).
std::vector<std::string_view> contract_keys();

// ----- the relation a node makes -----

// The words of the "materialize" property, compared as written (no trimming, case kept): "auto"
// (the default), "view", and the ones that make a table: "table", "memory", "disk", "duckdb" and
// "duckdbfile" (a DuckDB file named by "materializePath").
std::vector<std::string_view> materialize_words();
// True for the words of materialize_words() that make a table.
bool materialize_makes_table(std::string_view word);

}  // namespace sorbel
