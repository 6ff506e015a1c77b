#pragma once
// Small functions that many component builders share: input lookup, property readers, the
// add-or-replace-one-column query and the table-or-view decision.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/json_value.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/builders/node_inputs.h"

namespace sorbel {

// Relation name to the number of later nodes that read it; complete before any node compiles.
using ConsumerCounts = std::map<std::string, std::uint64_t>;

// First relation of the first port (byte order) whose name starts with "lookup" and which has
// at least one relation wired; nothing otherwise.
std::optional<std::string> lookup_input_relation(const NodeInputs& inputs);

// "{} is missing its input connection" with the component id.
std::string missing_input_error(std::string_view component_id);

// A text property split at commas (pieces trimmed, blanks dropped), or the non-blank string
// items of an array kept as written. Anything else: empty.
std::vector<std::string> prop_string_list(const Json& props, std::string_view key);

// The property as number-shaped text (a finite JSON number, or a string that trims to a finite
// decimal number); safe to place in SQL unquoted. Nothing otherwise, inf and nan included.
std::optional<std::string> prop_number_text(const Json& props, std::string_view key);

// A JSON integer within the signed 64-bit range; nothing for fractions, strings, absent.
std::optional<std::int64_t> value_as_i64(const Json* value);

// The text property `column` as written, or the error "This transform needs a column".
std::expected<std::string, std::string> required_column_prop(const Json& props);

// "SELECT *, expr AS out FROM input" when `output_column` is non-blank, else
// "SELECT * REPLACE (expr AS column) FROM input". `expression` is SQL, inserted as given.
std::string select_with_added_column(std::string_view input_relation, std::string_view column,
                                     std::string_view expression,
                                     const std::optional<std::string>& output_column);

// "TABLE" when two or more later nodes read the relation and views are not forced; else "VIEW".
std::string materialization_kind(const ConsumerCounts& counts, bool views_forced,
                                 std::string_view relation);

// Whether the node compiler may create the relation as a view.
bool stays_view(bool dynamic_columns, bool has_setup, bool must_be_table, bool views_requested,
                std::uint64_t consumer_count);

// Readers the builders share with the source-reader and compiler areas. They live in their own
// namespace so that the same names written elsewhere in the engine cannot collide at link time.
namespace builders {

// First relation of the port named exactly "main".
std::optional<std::string> main_input_relation(const NodeInputs& inputs);
// Relations of "main" and every "main_*" port, ports in byte order, relations in wiring order.
std::vector<std::string> main_input_relations(const NodeInputs& inputs);
// String items of an array property, as written; nothing when the property is not an array.
std::optional<std::vector<std::string>> prop_string_array(const Json& props, std::string_view key);
// A JSON number holding a non-negative integer; nothing otherwise.
std::optional<std::uint64_t> value_as_u64(const Json* value);
// A non-negative JSON integer or a string that trims to an unsigned decimal; 0 otherwise.
std::uint64_t prop_u64(const Json& props, std::string_view key);
// The property's JSON boolean value, or `fallback`.
bool prop_bool(const Json& props, std::string_view key, bool fallback);
// (name, text) pairs of an object property, or of an array of {key, value} objects.
std::vector<std::pair<std::string, std::string>> prop_key_value_pairs(const Json& props,
                                                                      std::string_view key);
// Member `key` of an object, or null when `props` is not an object or lacks it.
const Json* prop_value(const Json& props, std::string_view key);
// Whether the text is a finite decimal number (sign, digits, optional fraction and exponent);
// the words inf and nan are not. Such text may stand unquoted in SQL.
bool is_finite_number_text(std::string_view text);
// The names through quote_ident, joined with ", ".
std::string join_quoted(const std::vector<std::string>& names);
// Unicode white space trimmed at both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view text);

}  // namespace builders
}  // namespace sorbel
