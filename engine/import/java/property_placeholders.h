#pragma once
// Component parameters of a legacy job are often Java value expressions over context
// variables ("context.dataDir + \"/orders.csv\"") rather than plain values. A pipeline property
// carries the same meaning as a text with run-time placeholders ("${dataDir}/orders.csv"),
// which the run fills before the node runs. These functions turn the few Java shapes that have
// such a form into that text, and give nothing for any other expression.

#include <optional>
#include <string>
#include <string_view>

namespace sorbel {

// The property text of a Java value expression, or nothing when it has none of these shapes
// (the expression is trimmed first):
// - the current item of an iteration (`iter_item_column`): "${ITER_ITEM_<COLUMN>}", the
//   column upper-cased as the run names the variable;
// - context.getProperty("name") alone: "${name}";
// - context.NAME (NAME an identifier): "${NAME}";
// - jobName, when `job_name` is given: the job's name;
// - a concatenation with "+" of string literals (their escapes decoded; a literal holding a
//   quote is not read), context.NAME references, context.getProperty("name") calls and, with
//   `job_name`, jobName, an optional final ";" dropped: the pieces' texts in order; a piece, or
//   the whole expression, may also be a.concat(b) of such pieces (String.concat joins like "+").
// Nothing is escaped: a caller that places the text inside a SQL literal doubles its quotes.
std::optional<std::string> java_value_to_placeholder_text(std::string_view expression,
                                                          std::string_view job_name = {});

// The column of a global-map read of the current iteration item, globalMap.get("row1.city")
// giving "city": the key is the quoted text after the first "globalMap.get(", which must hold a
// point and be followed by nothing but closing parentheses and blanks; the column is the part
// after its first point and must be an identifier. Keys without a point (a file loop's
// "tFileList_1_CURRENT_FILE") give nothing. In front of the call only casts and opening
// parentheses are accepted ("(String)globalMap.get(...)"): any other text there would be lost
// from the result, so such an expression gives nothing.
std::optional<std::string> iter_item_column(std::string_view text);

// The text of a value that is one Java string literal and nothing else ("C:\\data\\in.csv"
// gives C:\data\in.csv), its escapes decoded (\\, \", \', \n, \r, \t, \b, \f and
// \uXXXX); nothing for any other value, or a literal with another escape or a quote not escaped.
std::optional<std::string> java_string_literal_text(std::string_view value);

// True for a non-empty text of Unicode letters, digits and "_" only.
bool is_identifier(std::string_view text);

// "${ITER_ITEM_" + the column upper-cased + "}": the run placeholder of one column of the
// current loop item.
std::string iter_item_placeholder(std::string_view column);

}  // namespace sorbel
