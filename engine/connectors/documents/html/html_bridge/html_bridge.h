#pragma once
// The HTML parser bridge (gumbo, HTML5 tree construction): a page's text in, its element tree
// out as plain records, so that the selector layer and the stages never see a gumbo type.

#include <string>
#include <utility>
#include <vector>

namespace sorbel {

// One node of a parsed page. Node 0 is the document; every other node has a parent. Element
// names and attribute names are lower case (HTML's case-insensitive names); texts are UTF-8.
struct HtmlNode {
  int parent = -1;
  bool element = false;  // false: the document, or a text node (its text in `text`)
  std::string tag;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::string text;
  std::vector<int> children;  // in document order
};

struct HtmlBridge {
  // Parses `html` (UTF-8) as a whole document; never fails (HTML parsing recovers from
  // anything).
  std::vector<HtmlNode> (*parse)(const std::string& html);
};

}  // namespace sorbel
