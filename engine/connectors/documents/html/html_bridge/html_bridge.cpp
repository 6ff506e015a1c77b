// gumbo behind the HTML bridge: the parsed tree copied into plain records, walked without
// recursion so that deeply nested pages cannot exhaust the stack.

#include "html_bridge.h"

#include <gumbo.h>

#include <algorithm>
#include <cctype>

namespace sorbel {
namespace {

std::string lower_ascii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string element_name(const GumboElement& element) {
  if (element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(element.tag);
  GumboStringPiece original = element.original_tag;
  gumbo_tag_from_original_text(&original);
  return lower_ascii(std::string(original.data, original.length));
}

std::vector<HtmlNode> parse_html(const std::string& html) {
  GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  std::vector<HtmlNode> nodes(1);
  // (gumbo node, our parent index)
  std::vector<std::pair<const GumboNode*, int>> pending;
  const GumboVector& top = output->document->v.document.children;
  for (unsigned i = top.length; i > 0; --i) pending.emplace_back(static_cast<const GumboNode*>(top.data[i - 1]), 0);
  while (!pending.empty()) {
    auto [node, parent] = pending.back();
    pending.pop_back();
    HtmlNode out;
    out.parent = parent;
    const GumboVector* children = nullptr;
    switch (node->type) {
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        const GumboElement& element = node->v.element;
        out.element = true;
        out.tag = element_name(element);
        for (unsigned a = 0; a < element.attributes.length; ++a) {
          const auto* attr = static_cast<const GumboAttribute*>(element.attributes.data[a]);
          out.attributes.emplace_back(lower_ascii(attr->name), attr->value);
        }
        children = &element.children;
        break;
      }
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
      case GUMBO_NODE_WHITESPACE:
        out.text = node->v.text.text;
        break;
      default:
        continue;  // comments and the document type carry no content
    }
    const int self = static_cast<int>(nodes.size());
    nodes[parent].children.push_back(self);
    nodes.push_back(std::move(out));
    if (children != nullptr)
      for (unsigned i = children->length; i > 0; --i)
        pending.emplace_back(static_cast<const GumboNode*>(children->data[i - 1]), self);
  }
  gumbo_destroy_output(&kGumboDefaultOptions, output);
  return nodes;
}

}  // namespace
}  // namespace sorbel

extern "C" __attribute__((visibility("default"))) const void* sorbel_bridge_html() {
  static const sorbel::HtmlBridge table{&sorbel::parse_html};
  return &table;
}
