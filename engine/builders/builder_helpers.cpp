/*
 * Small helpers for builders that assemble SQL text: they pick an input relation, check properties
 * and expressions, write the select and decide between view and table. They keep no state, and bad
 * input comes back as an error text.
 */
#include "engine/builders/builder_helpers.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "engine/base/unicode_chars.h"
#include "engine/base/utf8.h"
#include "engine/base/sql/lexer.h"
#include "engine/base/sql/text.h"

namespace sorbel {

// The first matching port in iteration order wins; a lookup port without relations is passed over.
std::optional<std::string> lookup_input_relation(const NodeInputs& inputs) {
  for (const auto& [port, relations] : inputs) {
    if (port.starts_with("lookup") && !relations.empty()) return relations.front();
  }
  return std::nullopt;
}

std::string missing_input_error(std::string_view component_id) {
  return fmt::format("{} is missing its input connection", component_id);
}

std::expected<std::string, std::string> required_column_prop(const Json& props) {
  auto column = json_get_string(props, "column");
  // The name is returned unquoted; select_with_added_column quotes it itself.
  if (!column || column->empty()) return std::unexpected(std::string("This transform needs a column"));
  return *column;
}

std::expected<std::string, std::string> expression_operand(std::string_view what, std::string_view text) {
  if (auto operand = parenthesized_sql_operand(text)) return std::move(*operand);
  return std::unexpected(fmt::format(
      "{} is not one SQL expression (a ')' it did not open, a ';', or an unclosed quote or comment): {}",
      what, text));
}

std::string select_with_added_column(std::string_view input_relation, std::string_view column,
                                     std::string_view expression,
                                     const std::optional<std::string>& output_column) {
  if (output_column) {
    std::string_view out = builders::trim_unicode(*output_column);
    if (!out.empty()) {
      return fmt::format("SELECT *, {} AS {} FROM {}", expression, quote_ident(out),
                         quote_ident(input_relation));
    }
  }
  // A missing or blank output name lands here: REPLACE overwrites the column in its existing
  // position, so the input must already have it.
  return fmt::format("SELECT * REPLACE ({} AS {}) FROM {}", expression, quote_ident(column),
                     quote_ident(input_relation));
}

std::string materialization_kind(const ConsumerCounts& counts, bool views_forced,
                                 std::string_view relation) {
  auto it = counts.find(std::string(relation));
  // A relation absent from the counts becomes a view; a count of 2 gives a table unless views are
  // forced.
  if (it != counts.end() && it->second >= 2 && !views_forced) return "TABLE";
  return "VIEW";
}

bool stays_view(bool dynamic_columns, bool has_setup, bool must_be_table, bool views_requested,
                std::uint64_t consumer_count) {
  // These three flags are tested first, so views_requested cannot override them; it only matters
  // from two consumers up.
  if (dynamic_columns || has_setup || must_be_table) return false;
  return consumer_count < 2 || views_requested;
}

namespace builders {

std::string join_quoted(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    // No names give an empty string, which cannot stand alone as a SQL column list.
    if (!out.empty()) out += ", ";
    out += quote_ident(n);
  }
  return out;
}

}  // namespace builders
}  // namespace sorbel
