#include "engine/doc/secret_fields.h"

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "engine/base/secrecy.h"
#include "engine/base/text.h"
#include "engine/doc/catalog.h"
#include "engine/doc/catalog_index_internal.h"

namespace sorbel {
namespace {

// The catalog's secret field keys, as the build wrote them beside the catalog text, but for
// "url" and "uri": an address is secret only where its value holds a credential.
bool catalog_secret_key(std::string_view lowered) {
  if (lowered == "url" || lowered == "uri") return false;
  const std::span<const std::string_view> keys = catalog_secret_field_keys();
  return std::binary_search(keys.begin(), keys.end(), lowered);
}

bool literal_text(std::string_view text) {
  std::string_view t = trim_view(text);
  return !t.empty() && !t.starts_with("${");
}

}  // namespace

bool is_secret_field(std::string_view name) {
  return catalog_secret_key(ascii_lower(name)) || is_secret_name(name);
}

namespace {

// A text that holds a JSON object or array (a service account's key file pasted into a field,
// a header list written as text): its members are judged as the document's own.
std::optional<Json> structured_json_text(std::string_view text) {
  const std::string_view t = trim_view(text);
  if (t.size() < 2 || !((t.front() == '{' && t.back() == '}') || (t.front() == '[' && t.back() == ']')))
    return std::nullopt;
  auto parsed = parse_json_text(t);
  if (!parsed || !parsed->is_structured()) return std::nullopt;
  return std::move(*parsed);
}

// The member names under which a name/value pair names its value: [{"name": "X-Api-Key",
// "value": "..."}], a header list, a form's fields, a context variable's "key".
constexpr std::array<std::string_view, 5> kPairNameKeys = {"name", "key", "header", "field", "param"};

// The name a pair object gives its "value" member when that value is secret: the pair's name
// when it names a secret, "value" when the object says "secret": true; none otherwise.
std::optional<std::string> secret_pair_label(const Json& object) {
  if (!object.is_object() || !object.contains("value")) return std::nullopt;
  if (auto flag = object.find("secret"); flag != object.end() && flag->is_boolean() && flag->get<bool>())
    return std::string("value");
  for (std::string_view key : kPairNameKeys) {
    auto it = object.find(key);
    if (it != object.end() && it->is_string() && is_secret_field(it->get_ref<const std::string&>()))
      return it->get<std::string>();
  }
  return std::nullopt;
}

bool literal_value(const Json& value) {
  if (value.is_number()) return true;
  return value.is_string() && literal_text(value.get_ref<const std::string&>());
}

}  // namespace

bool is_secret_member(std::string_view name, std::string_view value) {
  if (is_secret_field(name)) return literal_text(value);
  if (holds_credential(value)) return true;
  if (auto inner = structured_json_text(value)) return literal_secret_member(*inner).has_value();
  return false;
}

void mask_secret_members(Json& value) {
  if (value.is_array()) {
    for (Json& element : value) mask_secret_members(element);
    return;
  }
  if (!value.is_object()) return;
  const bool secret_pair = secret_pair_label(value).has_value();
  for (auto it = value.begin(); it != value.end(); ++it) {
    Json& member = it.value();
    const bool secret = is_secret_field(it.key()) || (secret_pair && it.key() == "value");
    if (secret && (member.is_string() || member.is_number())) {
      member = "***";
    } else if (member.is_string()) {
      const std::string& text = member.get_ref<const std::string&>();
      if (auto inner = structured_json_text(text)) {
        Json masked = *inner;
        mask_secret_members(masked);
        if (masked != *inner) member = json_to_compact(masked);
      } else {
        member = mask_credentials(text);
      }
    } else {
      mask_secret_members(member);
    }
  }
}

void mask_record_credentials(Json& value) {
  if (value.is_string()) {
    std::string masked = mask_credentials(value.get_ref<const std::string&>());
    if (masked != value.get_ref<const std::string&>()) value = std::move(masked);
    return;
  }
  if (value.is_array()) {
    for (Json& element : value) mask_record_credentials(element);
    return;
  }
  if (!value.is_object()) return;
  bool renamed = false;
  for (auto it = value.begin(); it != value.end(); ++it) {
    mask_record_credentials(it.value());
    renamed = renamed || mask_credentials(it.key()) != it.key();
  }
  if (!renamed) return;
  // A record keyed by ids (an asset's id as a member name) keeps its order with the keys masked.
  Json out = Json::object();
  for (auto it = value.begin(); it != value.end(); ++it) out[mask_credentials(it.key())] = std::move(it.value());
  value = std::move(out);
}

namespace {

// Where mask_secret_members leaves "***": a whole value, or where mask_credentials leaves it.
bool holds_mask(std::string_view text) { return trim_view(text) == "***" || holds_credential_mask(text); }

// The key of the first member, depth first in document order, whose (key, value) `hit` takes;
// a pair object whose value `pair_hit` takes gives the pair's label.
template <class Hit, class PairHit>
std::optional<std::string> first_member_where(const Json& value, const Hit& hit, const PairHit& pair_hit) {
  if (value.is_array()) {
    for (const Json& element : value)
      if (auto found = first_member_where(element, hit, pair_hit)) return found;
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  if (auto label = secret_pair_label(value); label && pair_hit(value["value"])) return label;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (hit(it.key(), it.value())) return it.key();
    if (auto found = first_member_where(it.value(), hit, pair_hit)) return found;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> masked_secret_member(const Json& value) {
  return first_member_where(
      value,
      [](const std::string&, const Json& member) {
        if (!member.is_string()) return false;
        const std::string& text = member.get_ref<const std::string&>();
        if (holds_mask(text)) return true;
        auto inner = structured_json_text(text);
        return inner && masked_secret_member(*inner).has_value();
      },
      [](const Json&) { return false; });
}

std::optional<std::string> literal_secret_member(const Json& value) {
  return first_member_where(
      value,
      [](const std::string& name, const Json& member) {
        if (member.is_number()) return is_secret_field(name);
        return member.is_string() && is_secret_member(name, member.get_ref<const std::string&>());
      },
      literal_value);
}

namespace {

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_xml_name_char(char c) {
  return !is_xml_space(c) && c != '>' && c != '/' && c != '=' && c != '<' && c != '"' && c != '\'';
}

// An element or attribute name without its namespace prefix ("db:password" is "password").
std::string_view xml_local_name(std::string_view name) {
  const std::size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// `text` with its blank edges kept and what stands between them replaced by "***", when that
// is a literal (not blank, not a "${...}" placeholder).
void append_masked_run(std::string& out, std::string_view text) {
  if (!literal_text(text)) {
    out.append(text);
    return;
  }
  std::size_t begin = 0, end = text.size();
  while (begin < end && is_xml_space(text[begin])) ++begin;
  while (end > begin && is_xml_space(text[end - 1])) --end;
  out.append(text.substr(0, begin));
  out.append("***");
  out.append(text.substr(end));
}

struct XmlAttributeSpan {
  std::string_view name;
  std::size_t value_begin = 0, value_end = 0;  // between the quotes, offsets into the tag
};

// The attributes of a start tag's text (from after its name to before its ">"), each name with
// the place of its quoted value; an attribute without a quoted value is skipped.
std::vector<XmlAttributeSpan> xml_attributes(std::string_view tag) {
  std::vector<XmlAttributeSpan> out;
  std::size_t at = 0;
  while (at < tag.size()) {
    while (at < tag.size() && !is_xml_name_char(tag[at])) ++at;
    const std::size_t name_begin = at;
    while (at < tag.size() && is_xml_name_char(tag[at])) ++at;
    const std::string_view name = tag.substr(name_begin, at - name_begin);
    while (at < tag.size() && is_xml_space(tag[at])) ++at;
    if (at >= tag.size() || tag[at] != '=') continue;
    ++at;
    while (at < tag.size() && is_xml_space(tag[at])) ++at;
    if (at >= tag.size() || (tag[at] != '"' && tag[at] != '\'')) continue;
    const std::size_t close = tag.find(tag[at], at + 1);
    if (close == std::string_view::npos) break;
    if (!name.empty()) out.push_back({name, at + 1, close});
    at = close + 1;
  }
  return out;
}

// The end of a tag that starts at `at` ("<" included): after the ">" that no quoted attribute
// value holds; npos when the text ends first.
std::size_t xml_tag_end(std::string_view text, std::size_t at) {
  char quote = 0;
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (quote != 0) {
      if (text[i] == quote) quote = 0;
    } else if (text[i] == '"' || text[i] == '\'') {
      quote = text[i];
    } else if (text[i] == '>') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// An XML document as someone who may not see secrets reads it: the quoted value of every
// attribute whose name is secret (is_secret_field, namespace prefix aside); the text and
// CDATA inside an element whose name is secret, and inside everything it holds; and a pair
// element's "value" attribute and text when its name, key, header, field or param attribute
// names a secret or it says secret="true" (<add key="DbPassword" value="..."/>, <property
// name="hibernate.connection.password">...</property>). Placeholders and blank values stay.
// Every other attribute value, text, CDATA section, comment and declaration goes through
// mask_credentials on its own; the markup stays byte for byte. Read leniently: a file that is
// not well formed is masked as far as its tags can be told apart, an element left open keeping
// its text secret to the end.
std::string mask_xml_secrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Per open element: its name and whether its text is secret.
  std::vector<std::pair<std::string, bool>> open;
  const auto inside_secret = [&] { return !open.empty() && open.back().second; };
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t lt = text.find('<', at);
    const std::string_view run = text.substr(at, (lt == std::string_view::npos ? text.size() : lt) - at);
    if (inside_secret()) append_masked_run(out, run);
    else out.append(mask_credentials(run));
    if (lt == std::string_view::npos) break;
    at = lt;
    const std::string_view rest = text.substr(at);
    // A comment, a processing instruction or a declaration: credentials in their own form go.
    const auto pass_over = [&](std::string_view terminator) {
      const std::size_t end = text.find(terminator, at);
      const std::size_t stop = end == std::string_view::npos ? text.size() : end + terminator.size();
      out.append(mask_credentials(text.substr(at, stop - at)));
      at = stop;
    };
    // A "<" that opens no tag ("a < b" in a file that is not well formed) is text.
    const char after = rest.size() > 1 ? rest[1] : '\0';
    if (!(is_xml_name_char(after) || after == '!' || after == '?' || after == '/')) {
      out.push_back('<');
      ++at;
      continue;
    }
    const std::size_t tag_end = xml_tag_end(text, at);
    if (tag_end == std::string_view::npos && !rest.starts_with("<!--") && !rest.starts_with("<![CDATA[") &&
        !rest.starts_with("<?")) {
      // A tag that never closes: the rest is read as text, so that nothing in it escapes the rule.
      if (inside_secret()) append_masked_run(out, rest);
      else out.append(mask_credentials(rest));
      break;
    }
    if (rest.starts_with("<!--")) {
      pass_over("-->");
    } else if (rest.starts_with("<![CDATA[")) {
      const std::size_t body = at + 9;
      std::size_t end = text.find("]]>", body);
      if (end == std::string_view::npos) end = text.size();
      out.append(text.substr(at, body - at));
      if (inside_secret()) append_masked_run(out, text.substr(body, end - body));
      else out.append(mask_credentials(text.substr(body, end - body)));
      at = end;
      if (at < text.size()) pass_over("]]>");
    } else if (rest.starts_with("<?")) {
      pass_over("?>");
    } else if (rest.starts_with("<!")) {
      out.append(mask_credentials(text.substr(at, tag_end - at)));
      at = tag_end;
    } else if (rest.starts_with("</")) {
      const std::size_t end = tag_end;
      std::string_view name = text.substr(at + 2, end - at - 2);
      name = trim_view(name.substr(0, name.find_first_of(" \t\r\n>")));
      // Lenient: close up to the matching element when it is open, else nothing.
      for (std::size_t i = open.size(); i > 0; --i) {
        if (open[i - 1].first != name) continue;
        open.resize(i - 1);
        break;
      }
      out.append(text.substr(at, end - at));
      at = end;
    } else {
      const std::size_t end = tag_end;
      std::string_view tag = text.substr(at, end - at);
      std::size_t name_end = 1;
      while (name_end < tag.size() && is_xml_name_char(tag[name_end])) ++name_end;
      const std::string_view name = tag.substr(1, name_end - 1);
      const std::vector<XmlAttributeSpan> attributes = xml_attributes(tag.substr(name_end));
      bool pair = false;
      for (const XmlAttributeSpan& a : attributes) {
        const std::string_view local = xml_local_name(a.name);
        const std::string_view value = tag.substr(name_end + a.value_begin, a.value_end - a.value_begin);
        if (local == "secret" && iequals_ascii(trim_view(value), "true")) pair = true;
        for (std::string_view key : kPairNameKeys)
          if (local == key && is_secret_field(value)) pair = true;
      }
      // Each value is judged on its own, so that an attribute's name ("key") is never read as
      // a credential parameter of the text around it.
      // What stands between the values (names, and an unquoted value a lenient reader meets:
      // password=abc) goes through mask_credentials too.
      std::size_t copied = 0;
      for (const XmlAttributeSpan& a : attributes) {
        const std::string_view local = xml_local_name(a.name);
        const std::size_t begin = name_end + a.value_begin, stop = name_end + a.value_end;
        const std::string_view value = tag.substr(begin, stop - begin);
        // The segment ends in the value's opening quote, which opens nothing for the rule.
        out.append(mask_credentials(tag.substr(copied, begin - 1 - copied)));
        out.push_back(tag[begin - 1]);
        if ((is_secret_field(local) || (pair && local == "value")) && literal_text(value)) out.append("***");
        else out.append(mask_credentials(value));
        copied = stop;
      }
      out.append(mask_credentials(tag.substr(copied)));
      at = end;
      const bool empty_element = tag.ends_with("/>");
      if (!empty_element) open.emplace_back(std::string(name), inside_secret() || pair || is_secret_field(xml_local_name(name)));
    }
  }
  return out;
}

// A text that reads as an XML document: after blanks and a byte order mark, "<?xml", a
// comment, a DOCTYPE, or "<" and a letter.
bool looks_like_xml(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  text = trim_view(text);
  if (text.starts_with("<?xml") || text.starts_with("<!--") || text.starts_with("<!DOCTYPE")) return true;
  return text.size() > 1 && text[0] == '<' &&
         ((text[1] >= 'a' && text[1] <= 'z') || (text[1] >= 'A' && text[1] <= 'Z') || text[1] == '_');
}

}  // namespace

std::uint64_t mask_secret_members_cost(std::string_view text) {
  return json_text_memory_bound_with_inner_texts(text) + 2 * text.size();
}

std::uint64_t mask_secret_text_document_cost(std::string_view text) {
  // The lines' way: the result, which a mask of three characters in place of one makes at most
  // three times as long, reserved and grown, and the copy mask_credentials makes of it.
  std::uint64_t cost = 8 * static_cast<std::uint64_t>(text.size()) + 64;
  const std::string_view t = trim_view(text);
  if (t.size() >= 2 && (t.front() == '{' || t.front() == '['))
    cost += 2 * json_text_memory_bound_with_inner_texts(t) + 3 * json_text_written_bound(t, {true, true});
  return cost;
}

std::string mask_secret_text_document(std::string_view text) {
  if (auto document = structured_json_text(text)) {
    Json masked = *document;
    mask_secret_members(masked);
    if (masked == *document) return std::string(text);
    return json_to_pretty(masked);
  }
  if (looks_like_xml(text)) return mask_xml_secrets(text);
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    end = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view line = text.substr(at, end - at);
    // "name = value", "name: value" and "export NAME=value": the value of a secret name goes.
    const std::size_t separator = line.find_first_of("=:");
    bool masked = false;
    if (separator != std::string_view::npos) {
      std::string_view name = trim_view(line.substr(0, separator));
      if (name.starts_with("export ")) name = trim_view(name.substr(7));
      if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'') && name.back() == name.front())
        name = name.substr(1, name.size() - 2);
      std::size_t value_begin = separator + 1;
      while (value_begin < line.size() && (line[value_begin] == ' ' || line[value_begin] == '\t')) ++value_begin;
      std::size_t value_end = line.size();
      while (value_end > value_begin && std::string_view(" \t\r\n").find(line[value_end - 1]) != std::string_view::npos)
        --value_end;
      if (!name.empty() && name.find_first_of(" \t") == std::string_view::npos && is_secret_field(name) &&
          literal_text(line.substr(value_begin, value_end - value_begin))) {
        out.append(line.substr(0, value_begin));
        out.append("***");
        out.append(line.substr(value_end));
        masked = true;
      }
    }
    if (!masked) out.append(line);
    at = end;
  }
  // Credentials in their own form, wherever they stand, also across lines (a private key).
  return mask_credentials(out);
}

}  // namespace sorbel
