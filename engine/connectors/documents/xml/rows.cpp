#include "engine/connectors/documents/xml/rows.h"

#include <fmt/format.h>

#include "engine/base/json/text.h"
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

EngineError parse_error(std::string_view document, std::string_view why) {
  return EngineError::query(fmt::format("xml: parse {}: {}", document, why));
}

constexpr std::uint32_t kNoValue = UINT32_MAX;

// One closed child's JSON text, a slice of its parent's `values`; `next` links the values of a
// repeated name in document order.
struct ChildValue {
  std::size_t at = 0;
  std::size_t size = 0;
  std::uint32_t next = kNoValue;
};

// One name among an element's closed children, at the place it first appeared.
struct ChildEntry {
  std::size_t name_at = 0;  // in `names`
  std::size_t name_size = 0;
  std::uint32_t first = 0;  // in `children`
  std::uint32_t last = 0;
  std::uint32_t count = 0;
};

// One open element. The frames of a document are kept from row to row and cleared, so that their
// buffers are not allocated again for every element.
struct OpenElement {
  std::string name;     // the qualified name as written, prefix included
  std::string members;  // the attribute members as JSON text ("@a":"v","@b":"w"), in the tag's order
  std::size_t attribute_count = 0;
  std::string text;     // character data met while it was the innermost element, untrimmed
  std::string names;    // the children's names, back to back
  std::string values;   // the children's JSON texts, back to back
  std::vector<ChildEntry> entries;
  std::vector<ChildValue> children;

  void clear() {
    members.clear();
    attribute_count = 0;
    text.clear();
    names.clear();
    values.clear();
    entries.clear();
    children.clear();
  }
  std::string_view entry_name(const ChildEntry& e) const { return std::string_view(names).substr(e.name_at, e.name_size); }
  std::string_view value_text(const ChildValue& v) const { return std::string_view(values).substr(v.at, v.size); }
};

// Appends the JSON text of the closed element `e`, whose trimmed text is `trimmed`, to `out`.
void append_element_json(const OpenElement& e, std::string_view trimmed, std::string& out) {
  if (e.attribute_count == 0 && e.entries.empty()) {
    if (trimmed.empty()) {
      out.append("null");
    } else {
      append_json_string(out, trimmed);
    }
    return;
  }
  out.push_back('{');
  out.append(e.members);
  bool first = e.attribute_count == 0;
  bool text_placed = trimmed.empty();
  for (const ChildEntry& entry : e.entries) {
    if (!first) out.push_back(',');
    first = false;
    const std::string_view name = e.entry_name(entry);
    append_json_string(out, name);
    out.push_back(':');
    // The element's own text takes the place of a child named like it, all its repeats included.
    if (!text_placed && name == "_text") {
      append_json_string(out, trimmed);
      text_placed = true;
      continue;
    }
    if (entry.count == 1) {
      out.append(e.value_text(e.children[entry.first]));
      continue;
    }
    out.push_back('[');
    for (std::uint32_t i = entry.first; i != kNoValue; i = e.children[i].next) {
      if (i != entry.first) out.push_back(',');
      out.append(e.value_text(e.children[i]));
    }
    out.push_back(']');
  }
  if (!text_placed) {
    if (!first) out.push_back(',');
    out.append("\"_text\":");
    append_json_string(out, trimmed);
  }
  out.push_back('}');
}

// The open elements of one document and the rows they close into.
class RowWriter {
 public:
  RowWriter(std::string_view document, const std::vector<std::string>& segments, XmlDuplicateAttribute duplicates,
            const XmlRowCallback& on_row)
      : document_(document), segments_(segments), duplicates_(duplicates), on_row_(on_row) {}

  std::size_t depth() const { return depth_; }
  std::uint64_t rows() const { return rows_; }
  const std::string& innermost_name() const { return open_[depth_ - 1].name; }

  // Opens the element of a start tag; `counted` adds its name and attributes to what open
  // elements hold (an empty tag closes at once).
  Result<void> start(const XmlEvent& ev, bool counted) {
    if (!is_valid_utf8(ev.name)) return std::unexpected(parse_error(document_, "element name is not UTF-8"));
    if (depth_ == open_.size()) open_.emplace_back();
    OpenElement& e = open_[depth_];
    e.clear();
    e.name.assign(ev.name);
    ++depth_;
    const std::vector<XmlAttribute>& attributes = *ev.attributes;
    for (std::size_t i = 0; i < attributes.size(); ++i) {
      const XmlAttribute& a = attributes[i];
      if (!is_valid_utf8(a.name) || !is_valid_utf8(a.value))
        return std::unexpected(parse_error(document_, fmt::format("attribute of <{}> is not UTF-8", e.name)));
      // A repeated attribute keeps the place of its first occurrence, with the first or the last
      // value.
      bool repeat = false;
      for (std::size_t j = 0; j < i && !repeat; ++j) repeat = attributes[j].name == a.name;
      if (repeat) continue;
      std::string_view value = a.value;
      if (duplicates_ == XmlDuplicateAttribute::LastWins)
        for (std::size_t j = i + 1; j < attributes.size(); ++j)
          if (attributes[j].name == a.name) value = attributes[j].value;
      if (e.attribute_count++ > 0) e.members.push_back(',');
      e.members.append("\"@");
      append_json_escaped(e.members, a.name);
      e.members.append("\":");
      append_json_string(e.members, value);
    }
    if (!counted) return {};
    return hold(e.name.size() + e.attribute_count * 16);
  }

  // Text pieces may split a character, so the text is checked as a whole when its element closes.
  Result<void> add_text(std::string_view text) {
    if (depth_ == 0) return {};
    TRY(hold(text.size()));
    open_[depth_ - 1].text += text;
    return {};
  }

  void add_reference(std::string_view name) {
    if (depth_ > 0) open_[depth_ - 1].text += resolve_xml_entity(name);
  }

  // Closes the innermost element: a row goes to the callback, anything else into its parent
  // under its name (a repeat joins the values already there); the document's root, when it is
  // no row, goes nowhere.
  Result<void> end() {
    const OpenElement& e = open_[depth_ - 1];
    if (!is_valid_utf8(e.text))
      return std::unexpected(parse_error(document_, fmt::format("text of <{}> is not UTF-8", e.name)));
    --depth_;
    const std::string_view trimmed = trim_text(e.text);
    if (is_row(e.name)) {
      row_.clear();
      append_element_json(e, trimmed, row_);
      held_ = 0;
      ++rows_;
      return on_row_(row_);
    }
    if (depth_ == 0) return {};
    OpenElement& parent = open_[depth_ - 1];
    const std::uint32_t index = static_cast<std::uint32_t>(parent.children.size());
    ChildValue& value = parent.children.emplace_back();
    value.at = parent.values.size();
    append_element_json(e, trimmed, parent.values);
    value.size = parent.values.size() - value.at;
    // Most elements are leaves of a few named children, and repeats usually follow each other:
    // the last entry is looked at first.
    ChildEntry* entry = nullptr;
    for (std::size_t k = parent.entries.size(); k-- > 0;) {
      if (parent.entry_name(parent.entries[k]) == e.name) {
        entry = &parent.entries[k];
        break;
      }
    }
    if (entry == nullptr) {
      ChildEntry& added = parent.entries.emplace_back();
      added.name_at = parent.names.size();
      added.name_size = e.name.size();
      parent.names.append(e.name);
      added.first = index;
      added.last = index;
      added.count = 1;
      return {};
    }
    parent.children[entry->last].next = index;
    entry->last = index;
    ++entry->count;
    return {};
  }

 private:
  // True when the closing element `name` (already off the open ones) ends the row path (local
  // names compared); with no segments, only for the document's root.
  bool is_row(std::string_view name) const {
    const std::size_t depth = depth_ + 1;
    if (segments_.empty()) return depth == 1;
    if (depth < segments_.size()) return false;
    // The last segment is the closing element itself, the others its nearest ancestors.
    for (std::size_t k = 0; k < segments_.size(); ++k) {
      const std::size_t from_end = segments_.size() - 1 - k;
      const std::string_view path_name = from_end == 0 ? name : std::string_view(open_[depth_ - from_end].name);
      if (element_local_name(path_name) != element_local_name(segments_[k])) return false;
    }
    return true;
  }

  Result<void> hold(std::size_t bytes) {
    held_ += bytes;
    if (held_ > kXmlMaxHeldBytes)
      return std::unexpected(parse_error(document_, fmt::format(
          "more than {} MiB gathered in open elements without a row; check that the row path names the "
          "repeating element",
          kXmlMaxHeldBytes >> 20)));
    return {};
  }

  std::string_view document_;
  const std::vector<std::string>& segments_;
  XmlDuplicateAttribute duplicates_;
  const XmlRowCallback& on_row_;
  std::vector<OpenElement> open_;  // open_[0 .. depth_) are the open elements, outermost first
  std::size_t depth_ = 0;
  std::uint64_t held_ = 0;
  std::uint64_t rows_ = 0;
  std::string row_;
};

}  // namespace

Result<void> push_xml_row(Spill& spill, std::uint64_t& rows, std::string_view row_json) {
  TRY(spill_push_row_text(spill, row_json));
  ++rows;
  return {};
}

Result<void> push_xml_row(Spill& spill, std::uint64_t& rows, const Json& row) {
  TRY(spill_push_row(spill, row));
  ++rows;
  return {};
}

Result<void> parse_xml_rows(XmlPullReader::ReadFn read, std::string_view document,
                            const std::vector<std::string>& segments, const std::atomic<bool>* cancel,
                            XmlDuplicateAttribute duplicates, const XmlRowCallback& on_row) {
  XmlPullReader reader(std::move(read), 256 * 1024);
  RowWriter writer(document, segments, duplicates, on_row);
  for (;;) {
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) return cancelled_error();
    auto ev = reader.next();
    if (!ev) return std::unexpected(parse_error(document, ev.error()));
    switch (ev->kind) {
      case XmlEventKind::End:
        // A document cut off mid-way is well formed up to the cut; only the open elements tell.
        if (writer.depth() > 0)
          return std::unexpected(parse_error(
              document, fmt::format("the input ends inside <{}> with {} element(s) still open, after {} bytes and "
                                    "{} row(s): the document is cut short",
                                    writer.innermost_name(), writer.depth(), reader.offset(), writer.rows())));
        return {};
      case XmlEventKind::StartTag:
        TRY(writer.start(*ev, true));
        break;
      case XmlEventKind::EmptyTag:
        TRY(writer.start(*ev, false));
        TRY(writer.end());
        break;
      case XmlEventKind::EndTag:
        // The tokenizer has checked that the end tag names the innermost open element.
        TRY(writer.end());
        break;
      case XmlEventKind::Text:
      case XmlEventKind::CData:
        TRY(writer.add_text(ev->text));
        break;
      case XmlEventKind::Reference:
        writer.add_reference(ev->name);
        break;
    }
  }
}

}  // namespace sorbel
