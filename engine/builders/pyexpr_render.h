#pragma once
// SQL rendering of Python-subset expressions, and the translator's entry point.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "engine/builders/pyexpr_parser.h"

namespace sorbel {

// One DuckDB SQL expression for one Python expression, or the author-facing error text.
// Every compound construct is parenthesised or a function call, so the result stands anywhere.
std::expected<std::string, std::string> translate_py_expr(std::string_view text);

// Title case of a text-valued SQL expression (each blank-separated word with an upper-case
// first letter and a lower-case rest), in functions DuckDB has: it has no initcap. The
// expression is inserted as given.
std::string title_case_sql(std::string_view expression);

// Appends the SQL of `node` to `out`; on failure `out` holds a partial text to discard.
std::expected<void, std::string> render_py_expr(const PyExpr& node, std::string& out);
std::expected<void, std::string> render_sql_call(std::string_view sql_name,
                                                 const std::vector<PyExprPtr>& args,
                                                 std::string& out);
std::expected<void, std::string> render_method_call(std::string_view sql_name,
                                                    const PyExpr& receiver,
                                                    const std::vector<PyExprPtr>& args,
                                                    std::string& out);
std::expected<void, std::string> render_try_cast(std::string_view sql_type, const PyExpr& arg,
                                                 std::string& out);

}  // namespace sorbel
