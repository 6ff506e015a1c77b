#include "engine/connectors/documents/xml/rows.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/base/unicode_chars.h"
#include "engine/base/utf8.h"
#include "engine/base/xml/entity.h"
#include "engine/exec/spill/spill.h"

namespace sorbel {

std::vector<std::string> xml_row_path_segments(std::string_view row_path) {
  std::vector<std::string> segments;
  std::size_t from = 0;
  while (from <= row_path.size()) {
    std::size_t slash = row_path.find('/', from);
    if (slash == std::string_view::npos) slash = row_path.size();
    if (slash > from) segments.emplace_back(row_path.substr(from, slash - from));
    from = slash + 1;
  }
  return segments;
}

std::string_view element_local_name(std::string_view name) {
  const std::size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

bool row_path_matches(const std::vector<XmlElementFrame>& frames, std::string_view name,
                      const std::vector<std::string>& segments) {
  const std::size_t depth = frames.size() + 1;
  if (segments.empty()) return depth == 1;
  if (depth < segments.size()) return false;
  // The last segment is the closing element itself, the others its nearest ancestors.
  for (std::size_t k = 0; k < segments.size(); ++k) {
    const std::size_t from_end = segments.size() - 1 - k;
    const std::string_view path_name = from_end == 0 ? name : std::string_view(frames[frames.size() - from_end].name);
    if (element_local_name(path_name) != element_local_name(segments[k])) return false;
  }
  return true;
}

namespace {

bool is_ascii_non_space(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x80 && u != ' ' && !(u >= '\t' && u <= '\r');
}

// trim_unicode, with the common case of text that starts and ends with a plain ASCII character
// answered without decoding.
std::string_view trim_text(std::string_view text) {
  if (text.empty() || (is_ascii_non_space(text.front()) && is_ascii_non_space(text.back()))) return text;
  return trim_unicode(text);
}

}  // namespace

Json finish_element_value(Json value, std::string_view text) {
  const std::string_view trimmed = trim_text(text);
  if (!value.empty()) {
    if (!trimmed.empty()) value["_text"] = std::string(trimmed);
    return value;
  }
  if (!trimmed.empty()) return Json(std::string(trimmed));
  return Json(nullptr);
}

Result<void> close_xml_element(std::vector<XmlElementFrame>& frames, const std::vector<std::string>& segments,
                               XmlElementFrame element, const XmlRowCallback& on_row) {
  const bool is_row = row_path_matches(frames, element.name, segments);
  Json value = finish_element_value(std::move(element.value), element.text);
  if (is_row) return on_row(std::move(value));
  if (frames.empty()) return {};
  Json& parent = frames.back().value;
  // Frames start as null and become objects with their first entry: most elements are leaves.
  if (!parent.is_object()) parent = Json::object();
  auto it = parent.find(element.name);
  if (it == parent.end()) {
    parent.get_ref<Json::object_t&>().emplace_back(std::move(element.name), std::move(value));
  } else if (it->is_array()) {
    it->push_back(std::move(value));
  } else {
    Json pair = Json::array();
    pair.push_back(std::move(*it));
    pair.push_back(std::move(value));
    *it = std::move(pair);
  }
  return {};
}

Result<void> push_xml_row(Spill& spill, std::uint64_t& rows, const Json& row) {
  TRY(spill_push_row(spill, row));
  ++rows;
  return {};
}

namespace {

EngineError parse_error(std::string_view document, std::string_view why) {
  return EngineError::query(fmt::format("xml: parse {}: {}", document, why));
}

Result<XmlElementFrame> open_frame(const XmlEvent& ev, std::string_view document, XmlDuplicateAttribute duplicates) {
  XmlElementFrame frame;
  frame.name = std::string(ev.name);
  if (!ev.attributes->empty()) frame.value = Json::object();
  if (!is_valid_utf8(frame.name)) return std::unexpected(parse_error(document, "element name is not UTF-8"));
  for (const XmlAttribute& a : *ev.attributes) {
    if (!is_valid_utf8(a.name) || !is_valid_utf8(a.value))
      return std::unexpected(parse_error(document, fmt::format("attribute of <{}> is not UTF-8", frame.name)));
    std::string key;
    key.reserve(a.name.size() + 1);
    key.push_back('@');
    key.append(a.name);
    if (duplicates == XmlDuplicateAttribute::FirstWins && frame.value.contains(key)) continue;
    frame.value[key] = std::string(a.value);
  }
  return frame;
}

}  // namespace

Result<void> parse_xml_rows(XmlPullReader::ReadFn read, std::string_view document,
                            const std::vector<std::string>& segments, const std::atomic<bool>* cancel,
                            XmlDuplicateAttribute duplicates, const XmlRowCallback& on_row) {
  XmlPullReader reader(std::move(read), 256 * 1024);
  std::vector<XmlElementFrame> frames;
  std::uint64_t held = 0;
  std::uint64_t rows = 0;
  const XmlRowCallback counted = [&](Json row) -> Result<void> {
    held = 0;
    ++rows;
    return on_row(std::move(row));
  };
  auto hold = [&](std::size_t bytes) -> Result<void> {
    held += bytes;
    if (held > kXmlMaxHeldBytes)
      return std::unexpected(parse_error(document, fmt::format(
          "more than {} MiB gathered in open elements without a row; check that the row path names the "
          "repeating element",
          kXmlMaxHeldBytes >> 20)));
    return {};
  };
  // Text pieces may split a character, so the text is checked as a whole when its element closes.
  auto close = [&](XmlElementFrame element) -> Result<void> {
    if (!is_valid_utf8(element.text))
      return std::unexpected(parse_error(document, fmt::format("text of <{}> is not UTF-8", element.name)));
    return close_xml_element(frames, segments, std::move(element), counted);
  };
  for (;;) {
    if (cancel != nullptr && cancel->load()) return cancelled_error();
    auto ev = reader.next();
    if (!ev) return std::unexpected(parse_error(document, ev.error()));
    switch (ev->kind) {
      case XmlEventKind::End:
        // A document cut off mid-way is well formed up to the cut; only the open elements tell.
        if (!frames.empty())
          return std::unexpected(parse_error(
              document, fmt::format("the input ends inside <{}> with {} element(s) still open, after {} bytes and "
                                    "{} row(s): the document is cut short",
                                    frames.back().name, frames.size(), reader.offset(), rows)));
        return {};
      case XmlEventKind::StartTag: {
        TRY_ASSIGN(XmlElementFrame frame, open_frame(*ev, document, duplicates));
        TRY(hold(frame.name.size() + frame.value.size() * 16));
        frames.push_back(std::move(frame));
        break;
      }
      case XmlEventKind::EmptyTag: {
        TRY_ASSIGN(XmlElementFrame frame, open_frame(*ev, document, duplicates));
        TRY(close(std::move(frame)));
        break;
      }
      case XmlEventKind::EndTag: {
        // The tokenizer has checked that the end tag names the innermost open element.
        XmlElementFrame element = std::move(frames.back());
        frames.pop_back();
        TRY(close(std::move(element)));
        break;
      }
      case XmlEventKind::Text:
      case XmlEventKind::CData:
        if (!frames.empty()) {
          TRY(hold(ev->text.size()));
          frames.back().text += ev->text;
        }
        break;
      case XmlEventKind::Reference:
        if (!frames.empty()) frames.back().text += resolve_xml_entity(ev->name);
        break;
    }
  }
}

}  // namespace sorbel
