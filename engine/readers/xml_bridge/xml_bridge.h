#pragma once
// The XML bridge (pugixml): one XML text in, its elements out as plain records in document
// order, so that the workbook listing and the legacy job import never see a pugixml type and
// no program links the library. Plain standard types only.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorbel {

// How the text is read; each mode is the parse its caller has always used.
enum class XmlParseMode : int {
  // The encoding is detected (UTF-8, UTF-16 or UTF-32 by byte order mark or first bytes, as
  // pugixml does by default); references are decoded, line ends become "\n", white space in
  // attribute values becomes spaces; CDATA sections count as text.
  Standard,
  // UTF-8 as given; only character and entity references are decoded (an unknown one stays as
  // written): attribute values keep their white space and line ends, and CDATA sections,
  // comments, processing instructions and the document type are dropped unread.
  ReferencesOnly,
};

struct XmlElement {
  std::string name;  // as written, prefix included ("talendfile:ProcessType")
  std::vector<std::pair<std::string, std::string>> attributes;  // in document order, repeats kept
  // The element's own character data: its text and CDATA children joined (a run of white space
  // alone between two tags is no text); its descendants' text is theirs.
  std::string text;
  // The subtree: this element's descendants are elements [index + 1, end) of the document.
  std::size_t end = 0;
  std::size_t parent = static_cast<std::size_t>(-1);  // none for a top-level element
};

struct XmlDocument {
  bool ok = false;
  // When not ok: pugixml's description of the parse status ("Start-end tags mismatch") and
  // the byte offset in the text where parsing stopped; `elements` is then empty.
  std::string error;
  std::ptrdiff_t offset = 0;
  // Every element in document order (depth-first, a parent before its children): a walk over
  // the vector visits the tree without recursion, however deep the nesting.
  std::vector<XmlElement> elements;
};

struct XmlBridge {
  XmlDocument (*parse)(std::string_view text, XmlParseMode mode);
};

}  // namespace sorbel
