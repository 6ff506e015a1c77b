#include "xml_bridge.h"

#include <pugixml.hpp>

namespace sorbel {
namespace {

unsigned parse_options(XmlParseMode mode) {
  return mode == XmlParseMode::ReferencesOnly ? pugi::parse_escapes : pugi::parse_default;
}

pugi::xml_encoding parse_encoding(XmlParseMode mode) {
  return mode == XmlParseMode::ReferencesOnly ? pugi::encoding_utf8 : pugi::encoding_auto;
}

// Copies the elements in document order with an explicit climb back up: no recursion, so a
// hostile depth of nesting cannot exhaust the stack.
void copy_elements(const pugi::xml_document& doc, std::vector<XmlElement>& out) {
  constexpr std::size_t kNoParent = static_cast<std::size_t>(-1);
  std::vector<std::size_t> open;  // indices of the elements whose subtree is being copied
  pugi::xml_node cur = doc.first_child();
  while (cur) {
    const pugi::xml_node_type type = cur.type();
    if (type == pugi::node_element) {
      XmlElement e;
      e.name = cur.name();
      for (pugi::xml_attribute a = cur.first_attribute(); a; a = a.next_attribute())
        e.attributes.emplace_back(a.name(), a.value());
      e.parent = open.empty() ? kNoParent : open.back();
      open.push_back(out.size());
      out.push_back(std::move(e));
    } else if ((type == pugi::node_pcdata || type == pugi::node_cdata) && !open.empty()) {
      out[open.back()].text += cur.value();
    }
    if (type == pugi::node_element) {
      if (pugi::xml_node child = cur.first_child()) {
        cur = child;
        continue;
      }
    }
    // Leave `cur`, then every ancestor that has no next sibling, closing their subtrees.
    while (cur) {
      if (cur.type() == pugi::node_element) {
        out[open.back()].end = out.size();
        open.pop_back();
      }
      if (pugi::xml_node next = cur.next_sibling()) {
        cur = next;
        break;
      }
      cur = cur.parent();
      if (cur.type() == pugi::node_document) cur = pugi::xml_node();
    }
  }
}

XmlDocument parse(std::string_view text, XmlParseMode mode) {
  XmlDocument out;
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed =
      doc.load_buffer(text.data(), text.size(), parse_options(mode), parse_encoding(mode));
  if (!parsed) {
    out.error = parsed.description();
    out.offset = parsed.offset;
    return out;
  }
  out.ok = true;
  copy_elements(doc, out.elements);
  return out;
}

}  // namespace
}  // namespace sorbel

extern "C" __attribute__((visibility("default"))) const void* sorbel_bridge_xml() {
  static const sorbel::XmlBridge table{&sorbel::parse};
  return &table;
}
