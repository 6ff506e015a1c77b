#pragma once
// Small functions that many component builders share: input lookup, the add-or-replace-one-column
// query and the table-or-view decision. Node properties are read with engine/doc/node_props.h,
// which this header brings along for every builder.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/base/unicode_chars.h"
#include "engine/base/utf8.h"
#include "engine/doc/node_props.h"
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

// The text property `column` as written, or the error "This transform needs a column".
std::expected<std::string, std::string> required_column_prop(const Json& props);

// "SELECT *, expr AS out FROM input" when `output_column` is non-blank, else
// The author's SQL expression `text` as one parenthesized operand (parenthesized_sql_operand),
// so that it cannot end the statement it is put into; otherwise the error "{what} is not one
// SQL expression (a ')' it did not open, a ';', or an unclosed quote or comment): {text}".
std::expected<std::string, std::string> expression_operand(std::string_view what, std::string_view text);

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

// Input helpers the builders share with the compiler area. They live in their own namespace so
// that the same names written elsewhere in the engine cannot collide at link time.
namespace builders {

using sorbel::main_input_relation;
using sorbel::main_input_relations;
// A builder's failure: its message as the error of the builder's result.
inline std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }
// The failure of a builder whose "main" input is not wired.
inline std::unexpected<std::string> missing_main() { return fail("missing main input"); }
// The names through quote_ident, joined with ", ".
std::string join_quoted(const std::vector<std::string>& names);
// Unicode white space trimmed at both ends (engine/base/unicode_chars.h).
using sorbel::trim_unicode;

}  // namespace builders
}  // namespace sorbel
