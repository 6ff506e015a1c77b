#include "engine/connectors/services/sharepoint/atom.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <vector>

#include "engine/base/text.h"
#include "engine/base/xml/entity.h"
#include "engine/base/xml/pull.h"

namespace sorbel {

namespace {

std::string_view atom_local_name(std::string_view name) {
  const std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// An attribute value with its references resolved ("&amp;" in a next link's href is "&").
std::string atom_attribute_text(std::string_view raw) {
  std::string out;
  for (std::size_t at = 0; at < raw.size();) {
    const std::size_t amp = raw.find('&', at);
    if (amp == std::string_view::npos) {
      out.append(raw.substr(at));
      break;
    }
    out.append(raw.substr(at, amp - at));
    const std::size_t semi = raw.find(';', amp);
    if (semi == std::string_view::npos) {
      out.append(raw.substr(amp));
      break;
    }
    out += resolve_xml_entity(raw.substr(amp + 1, semi - amp - 1));
    at = semi + 1;
  }
  return out;
}

// Adds `value` under `name`: a name met again turns the member into an array.
void atom_attach(Json& object, const std::string& name, Json value) {
  auto it = object.find(name);
  if (it == object.end()) {
    object[name] = std::move(value);
  } else if (it->is_array()) {
    it->push_back(std::move(value));
  } else {
    Json both = Json::array();
    both.push_back(std::move(*it));
    both.push_back(std::move(value));
    *it = std::move(both);
  }
}

struct AtomFrame {
  std::string name;  // local name
  Json object = Json::object();
  std::string text;
};

Json atom_element_value(AtomFrame& frame) {
  const std::string_view text = trim_view(frame.text);
  if (frame.object.empty()) return text.empty() ? Json(nullptr) : Json(std::string(text));
  if (!text.empty()) frame.object["_text"] = std::string(text);
  return std::move(frame.object);
}

// The attribute of `element` (a tree object) whose local name is `local`, as text.
std::optional<std::string> atom_attribute(const Json& element, std::string_view local) {
  if (!element.is_object()) return std::nullopt;
  for (const auto& [key, value] : element.items())
    if (key.starts_with("@") && atom_local_name(std::string_view(key).substr(1)) == local && value.is_string())
      return value.get<std::string>();
  return std::nullopt;
}

std::string atom_text(const Json& element) {
  if (element.is_string()) return element.get<std::string>();
  if (element.is_object()) {
    auto it = element.find("_text");
    if (it != element.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

bool atom_is_child_key(std::string_view key) { return !key.starts_with("@") && key != "_text"; }

Json atom_typed_value(const Json& element, std::string_view inherited = {});

Json atom_properties(const Json& element) {
  Json out = Json::object();
  if (!element.is_object()) return out;
  for (const auto& [key, value] : element.items())
    if (atom_is_child_key(key)) out[key] = atom_typed_value(value);
  return out;
}

template <class T>
std::optional<T> atom_number(std::string_view text) {
  text = trim_view(text);
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// A value's text as its EDM type says; the text itself when the type is another or the text
// does not read as one.
Json atom_scalar(const std::string& text, std::string_view type) {
  if (one_of(type, {"Edm.Int16", "Edm.Int32", "Edm.Int64", "Edm.Byte", "Edm.SByte"})) {
    if (auto n = atom_number<std::int64_t>(text)) return *n;
  } else if (one_of(type, {"Edm.Double", "Edm.Single", "Edm.Decimal"})) {
    if (auto n = atom_number<double>(text)) return *n;
  } else if (type == "Edm.Boolean") {
    if (text == "true") return true;
    if (text == "false") return false;
  }
  return text;
}

// `inherited` is the element type of an enclosing collection ("Collection(Edm.Int32)" types
// its untyped items as Edm.Int32).
Json atom_typed_value(const Json& element, std::string_view inherited) {
  if (element.is_null()) return "";  // an empty element not marked null is the empty text
  if (element.is_string()) return atom_scalar(element.get<std::string>(), inherited);
  if (element.is_array()) {
    Json out = Json::array();
    for (const Json& item : element) out.push_back(atom_typed_value(item, inherited));
    return out;
  }
  if (atom_attribute(element, "null") == "true") return nullptr;
  const std::string type = atom_attribute(element, "type").value_or(std::string(inherited));
  if (type.starts_with("Collection(") && type.ends_with(")")) {
    const std::string_view item_type = std::string_view(type).substr(11, type.size() - 12);
    Json out = Json::array();
    for (const auto& [key, value] : element.items()) {
      if (!atom_is_child_key(key)) continue;
      const Json items = atom_typed_value(value, item_type);
      if (value.is_array()) {
        for (const Json& item : items) out.push_back(item);
      } else {
        out.push_back(items);
      }
    }
    return out;
  }
  bool has_children = false;
  for (const auto& [key, value] : element.items()) has_children = has_children || atom_is_child_key(key);
  if (has_children) return atom_properties(element);
  return atom_scalar(atom_text(element), type);
}

// An entry's properties: under m:properties beside the content (media resources such as
// library files) or inside the content (list items).
Json atom_entry_properties(const Json& entry) {
  if (!entry.is_object()) return Json::object();
  if (auto it = entry.find("properties"); it != entry.end()) return atom_properties(*it);
  if (auto content = entry.find("content"); content != entry.end() && content->is_object())
    if (auto it = content->find("properties"); it != content->end()) return atom_properties(*it);
  return Json::object();
}

Json atom_feed(const Json& feed) {
  Json out = Json::object();
  Json rows = Json::array();
  std::optional<std::string> next;
  if (feed.is_object()) {
    if (auto entries = feed.find("entry"); entries != feed.end()) {
      if (entries->is_array()) {
        for (const Json& e : *entries) rows.push_back(atom_entry_properties(e));
      } else {
        rows.push_back(atom_entry_properties(*entries));
      }
    }
    if (auto links = feed.find("link"); links != feed.end()) {
      const Json all = links->is_array() ? *links : Json::array({*links});
      for (const Json& link : all)
        if (!next && atom_attribute(link, "rel") == "next") next = atom_attribute(link, "href");
    }
  }
  out["value"] = std::move(rows);
  if (next) out["odata.nextLink"] = *next;
  return out;
}

Json atom_error(const Json& error) {
  Json out = Json::object();
  Json message = Json::object();
  std::string code;
  if (error.is_object()) {
    if (auto it = error.find("code"); it != error.end()) code = atom_text(*it);
    if (auto it = error.find("message"); it != error.end()) message["value"] = atom_text(*it);
  }
  out["odata.error"] = Json{{"code", code}, {"message", std::move(message)}};
  return out;
}

}  // namespace

Result<Json> sharepoint_xml_tree(std::string_view xml) {
  XmlPullReader reader(xml);
  std::vector<AtomFrame> stack;
  Json root = nullptr;
  auto close = [&]() {
    AtomFrame frame = std::move(stack.back());
    stack.pop_back();
    Json value = atom_element_value(frame);
    if (stack.empty()) {
      root = Json::object();
      root[frame.name] = std::move(value);
    } else {
      atom_attach(stack.back().object, frame.name, std::move(value));
    }
  };
  for (;;) {
    auto event = reader.next();
    if (!event) return query_error(fmt::format("xml: parse: {}", event.error()));
    switch (event->kind) {
      case XmlEventKind::StartTag:
      case XmlEventKind::EmptyTag: {
        if (stack.empty() && !root.is_null())
          return query_error("xml: parse: a second root element after the document's end");
        AtomFrame frame;
        frame.name = std::string(atom_local_name(event->name));
        for (const XmlAttribute& a : *event->attributes)
          frame.object["@" + std::string(a.name)] = atom_attribute_text(a.value);
        stack.push_back(std::move(frame));
        if (event->kind == XmlEventKind::EmptyTag) close();
        break;
      }
      case XmlEventKind::EndTag:
        close();
        break;
      case XmlEventKind::Text:
      case XmlEventKind::CData:
        if (!stack.empty()) stack.back().text.append(event->text);
        break;
      case XmlEventKind::Reference:
        if (!stack.empty()) stack.back().text += resolve_xml_entity(event->name);
        break;
      case XmlEventKind::End:
        if (!stack.empty())
          return query_error(fmt::format("xml: parse: the document ends inside <{}>", stack.back().name));
        if (root.is_null()) return query_error("xml: parse: the document has no element");
        return root;
    }
  }
}

Result<Json> sharepoint_xml_json(std::string_view xml) {
  TRY_ASSIGN(Json tree, sharepoint_xml_tree(xml));
  auto root = tree.begin();
  const std::string name = root.key();
  const Json& value = root.value();
  if (name == "feed") return atom_feed(value);
  if (name == "entry") return atom_entry_properties(value);
  if (name == "error") return atom_error(value);
  return atom_properties(value);
}

}  // namespace sorbel
