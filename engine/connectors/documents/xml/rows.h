#pragma once
// XML elements into rows: the element-to-row rule shared by the XML source's path mode and its
// documents mode. A document is streamed through the pull tokenizer; only the open elements are
// held, and each element that the row path names leaves memory as one JSON row when it closes.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/base/json/value.h"
#include "engine/base/xml/pull.h"
#include "engine/error.h"

namespace sorbel {

class Spill;

// One open element.
struct XmlElementFrame {
  std::string name;  // the qualified name as written, prefix included
  Json value;        // null, or an object: "@attr" entries, then the values of closed children
  std::string text;  // character data met while it was the innermost element, untrimmed
};

// The row path split into segments: "/" at both ends removed, empty pieces dropped.
std::vector<std::string> xml_row_path_segments(std::string_view row_path);

// The text after the last ":" of a name, or the whole name.
std::string_view element_local_name(std::string_view name);

// True when the closing element `name`, inside the open `frames` (outermost first), ends the row
// path (local names compared); with no segments, only for the document's root.
bool row_path_matches(const std::vector<XmlElementFrame>& frames, std::string_view name,
                      const std::vector<std::string>& segments);

// The element's value: the object (with the trimmed text as "_text" when not empty), else the
// trimmed text as a string, else null.
Json finish_element_value(Json value, std::string_view text);

using XmlRowCallback = std::function<Result<void>(Json row)>;

// Closes one element (its frame already taken off `frames`): a row goes to `on_row`, anything
// else into its parent under its name (a repeat turns the entry into an array).
Result<void> close_xml_element(std::vector<XmlElementFrame>& frames, const std::vector<std::string>& segments,
                               XmlElementFrame element, const XmlRowCallback& on_row);

// The direct path's row callback: pushes `row` into the spill and counts it.
Result<void> push_xml_row(Spill& spill, std::uint64_t& rows, const Json& row);

// How a start tag's repeated attribute is kept.
enum class XmlDuplicateAttribute { LastWins, FirstWins };

// Bytes of text and attributes that may gather in open elements between two rows (a row path
// that matches nothing holds the whole document) before the parse fails.
inline constexpr std::uint64_t kXmlMaxHeldBytes = 256ull << 20;

// Streams one document from `read` and hands every row to `on_row`. `document` names it (a path
// or URL) in every error. The cancel flag (may be null) is read before every event. Errors:
// Query "xml: parse {document}: {}" (malformed markup, a mismatched end tag, text that is not
// UTF-8, a read or decompression failure of `read`, and an input that ends while elements are
// still open, which tells how far it got), Cancelled, or the callback's error unchanged.
Result<void> parse_xml_rows(XmlPullReader::ReadFn read, std::string_view document,
                            const std::vector<std::string>& segments, const std::atomic<bool>* cancel,
                            XmlDuplicateAttribute duplicates, const XmlRowCallback& on_row);

}  // namespace sorbel
