#pragma once
// XML elements into rows: the element-to-row rule shared by the XML source's path mode, its
// documents mode and the REST source's XML answers. A document is streamed through the pull
// tokenizer; only the open elements are held, each as the JSON text of its closed children, and
// each element that the row path names leaves memory as the JSON text of one row when it
// closes. No JSON value is built on the way: a row's text is written from the parser's events.

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/base/xml/pull.h"
#include "engine/error.h"

namespace sorbel {

class Spill;

// The row path split into segments: "/" at both ends removed, empty pieces dropped.
std::vector<std::string> xml_row_path_segments(std::string_view row_path);

// The text after the last ":" of a name, or the whole name.
std::string_view element_local_name(std::string_view name);

// One row: the compact JSON text of the row element's value, on one line. The value is an object
// (the "@attr" members in the tag's order, then the children under their names as written, in
// the order each name first appears, a repeated name holding the array of its values, then the
// trimmed text as "_text" unless a child of that name already stands there, which it replaces),
// else the trimmed text as a string, else null. The text is what the engine's JSON writer gives
// for that value. The view is valid until the callback returns.
using XmlRowCallback = std::function<Result<void>(std::string_view row_json)>;

// One declared column's value in a row, as DuckDB's JSON reader takes it into a VARCHAR column
// from the row's JSON text (above): Null where the row has no such member or it is null; the
// string itself where it is a string; else the member's JSON text as that reader writes it
// (compact, control characters other than \b \f \n \r \t as \u00XX with capital digits).
// Members are matched by their exact name ("@id" for an attribute, "_text" for the text).
struct XmlColumnValue {
  enum class Kind : std::uint8_t { Null, Text, Json };
  Kind kind = Kind::Null;
  std::string_view text;
};

// One row of declared columns: a value per column, in their order. Valid until the callback
// returns.
using XmlColumnsCallback = std::function<Result<void>(std::span<const XmlColumnValue> values)>;

// Where a parse hands its rows: the JSON text of each row to `on_row`; or, when `columns` is set,
// the row's values of those columns to `on_columns`, without the JSON text of the whole row
// (members no column names are not kept at all).
struct XmlRowTarget {
  XmlRowCallback on_row;
  const std::vector<std::string>* columns = nullptr;
  XmlColumnsCallback on_columns;
};

// The direct path's row callback: pushes the row's text into the spill and counts it.
Result<void> push_xml_row(Spill& spill, std::uint64_t& rows, std::string_view row_json);
// The same for a row value (one the caller has added columns to).
Result<void> push_xml_row(Spill& spill, std::uint64_t& rows, const Json& row);

// How a start tag's repeated attribute is kept.
enum class XmlDuplicateAttribute { LastWins, FirstWins };

// Bytes of text and attributes that may gather in open elements between two rows (a row path
// that matches nothing holds the whole document) before the parse fails.
inline constexpr std::uint64_t kXmlMaxHeldBytes = 256ull << 20;

// The deepest nesting of a row's JSON text: an object for each element the tokenizer accepts
// and an array for each repeated child name, for the readers that parse a row's text back.
inline constexpr int kXmlRowJsonMaxDepth = 2 * static_cast<int>(XmlPullReader::kMaxDepth) + 1;

// Streams one document from `read` and hands every row to `on_row`. `document` names it (a path
// or URL) in every error. The cancel flag (may be null) is read before every event. Errors:
// Query "xml: parse {document}: {}" (malformed markup, a mismatched end tag, text that is not
// UTF-8, a read or decompression failure of `read`, and an input that ends while elements are
// still open, which tells how far it got), Cancelled, or the callback's error unchanged.
Result<void> parse_xml_rows(XmlPullReader::ReadFn read, std::string_view document,
                            const std::vector<std::string>& segments, const std::atomic<bool>* cancel,
                            XmlDuplicateAttribute duplicates, const XmlRowCallback& on_row);
// The same, handing the rows to `target`. With columns, a row element that holds only text (no
// attribute and no child element) has no member a column could name, and fails the parse with
// Query "xml: parse {document}: row {n} <{name}> holds only text; declared columns are read
// from a row's attributes and child elements"; an empty one gives a row of nulls.
Result<void> parse_xml_rows(XmlPullReader::ReadFn read, std::string_view document,
                            const std::vector<std::string>& segments, const std::atomic<bool>* cancel,
                            XmlDuplicateAttribute duplicates, const XmlRowTarget& target);

}  // namespace sorbel
