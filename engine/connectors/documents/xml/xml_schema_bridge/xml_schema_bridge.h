#pragma once
// The XML Schema reader's view of one schema document, parsed by libxml2 (no network, no
// external DTD, no entity substitution in content): its tags in document order with their
// attributes, values decoded. Only standard types cross the boundary.

#include <string>
#include <utility>
#include <vector>

namespace sorbel {

struct XmlSchemaTag {
  enum Kind { Start = 0, Empty = 1, End = 2 };
  int kind = Start;
  std::string local_name;  // the tag's name without its prefix
  // Attributes in document order: the name as written, the value with references resolved.
  std::vector<std::pair<std::string, std::string>> attributes;
};

struct XmlSchemaBridge {
  // Parses `text` (a whole document). True with `tags` filled, or false with `error` holding
  // the parser's description.
  bool (*parse)(const std::string& text, std::vector<XmlSchemaTag>& tags, std::string& error);
};

}  // namespace sorbel
