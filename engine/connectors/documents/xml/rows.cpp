#include "engine/connectors/documents/xml/rows.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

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
constexpr std::uint32_t kNoColumn = UINT32_MAX;

using ValueKind = XmlColumnValue::Kind;

// One closed child's JSON text, a slice of its parent's `values`; `next` links the values of a
// repeated name in document order. In a row whose columns are picked, a child without
// attributes or children is kept as its text (Text) or as nothing (Null) instead.
struct ChildValue {
  std::size_t at = 0;
  std::size_t size = 0;
  std::uint32_t next = kNoValue;
  ValueKind kind = ValueKind::Json;
};

// One attribute of a row whose columns are picked: its name and value as written, slices of the
// row's `raw`.
struct RawAttribute {
  std::size_t name_at = 0;
  std::size_t name_size = 0;
  std::size_t value_at = 0;
  std::size_t value_size = 0;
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
  std::vector<ChildEntry> entries;  // in a row whose columns are picked: one per column, by index
  std::vector<ChildValue> children;
  bool is_row = false;
  // Columns picked: nothing of the element is kept, as no column names it (a row's child of
  // another name, or anything inside one).
  bool discard = false;
  bool has_children = false;  // a child element closed in it, kept or not
  std::uint32_t column = kNoColumn;  // a row's child: the column its name is
  std::string raw;  // a row whose columns are picked: its attributes' names and values
  std::vector<RawAttribute> attributes;

  void clear() {
    members.clear();
    attribute_count = 0;
    text.clear();
    names.clear();
    values.clear();
    entries.clear();
    children.clear();
    is_row = false;
    discard = false;
    has_children = false;
    column = kNoColumn;
    raw.clear();
    attributes.clear();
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

// Appends `json` (the engine writer's text) as DuckDB's JSON reader writes the same value: the
// digits of a \u escape in capitals, all else unchanged.
void append_reader_json(std::string& out, std::string_view json) {
  std::size_t from = 0;
  for (std::size_t at = json.find("\\u"); at != std::string_view::npos; at = json.find("\\u", from)) {
    // After an odd run of backslashes, "\\u" is an escaped backslash and a plain "u".
    std::size_t run = 0;
    while (run < at - from && json[at - 1 - run] == '\\') ++run;
    out.append(json.substr(from, at - from + 2));
    from = at + 2;
    if (run % 2 != 0 || from + 4 > json.size()) continue;
    for (std::size_t k = from; k < from + 4; ++k) {
      const char c = json[k];
      out.push_back(c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    from += 4;
  }
  out.append(json.substr(from));
}

// The open elements of one document and the rows they close into.
class RowWriter {
 public:
  RowWriter(std::string_view document, const std::vector<std::string>& segments, XmlDuplicateAttribute duplicates,
            const XmlRowTarget& target)
      : document_(document), segments_(segments), duplicates_(duplicates), target_(target), columns_(target.columns) {
    for (const std::string& segment : segments_) segment_names_.push_back(element_local_name(segment));
    if (columns_ != nullptr) {
      picked_.resize(columns_->size());
      scratch_at_.resize(columns_->size());
    }
  }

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
    e.is_row = is_row(e.name, depth_);
    if (columns_ != nullptr && !e.is_row && depth_ > 0) {
      const OpenElement& parent = open_[depth_ - 1];
      if (parent.is_row) e.column = column_of(e.name);
      e.discard = parent.discard || (parent.is_row && e.column == kNoColumn);
    }
    ++depth_;
    const bool picked_row = columns_ != nullptr && e.is_row;
    if (picked_row) e.entries.assign(columns_->size(), ChildEntry{});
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
      if (e.discard) {
        ++e.attribute_count;
      } else if (picked_row) {
        ++e.attribute_count;
        RawAttribute& kept = e.attributes.emplace_back();
        kept.name_at = e.raw.size();
        kept.name_size = a.name.size();
        e.raw.append(a.name);
        kept.value_at = e.raw.size();
        kept.value_size = value.size();
        e.raw.append(value);
      } else {
        if (e.attribute_count++ > 0) e.members.push_back(',');
        e.members.append("\"@");
        append_json_escaped(e.members, a.name);
        e.members.append("\":");
        append_json_string(e.members, value);
      }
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
    if (e.is_row) {
      held_ = 0;
      ++rows_;
      if (columns_ != nullptr) return pick_columns(e, trimmed);
      row_.clear();
      append_element_json(e, trimmed, row_);
      return target_.on_row(row_);
    }
    if (depth_ == 0) return {};
    OpenElement& parent = open_[depth_ - 1];
    parent.has_children = true;
    if (e.discard) return {};
    const std::uint32_t index = static_cast<std::uint32_t>(parent.children.size());
    ChildValue& value = parent.children.emplace_back();
    value.at = parent.values.size();
    if (columns_ != nullptr && parent.is_row) {
      // A column's value: a plain child is kept as its text, to be written as it is.
      if (e.attribute_count == 0 && e.entries.empty()) {
        value.kind = trimmed.empty() ? ValueKind::Null : ValueKind::Text;
        parent.values.append(trimmed);
      } else {
        append_element_json(e, trimmed, parent.values);
      }
      value.size = parent.values.size() - value.at;
      ChildEntry& slot = parent.entries[e.column];
      if (slot.count == 0) {
        slot.first = index;
      } else {
        parent.children[slot.last].next = index;
      }
      slot.last = index;
      ++slot.count;
      return {};
    }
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
  // True when the element `name`, below `ancestors` open elements (open_[0 .. ancestors)), ends
  // the row path (local names compared); with no segments, only for the document's root.
  bool is_row(std::string_view name, std::size_t ancestors) const {
    const std::size_t depth = ancestors + 1;
    if (segments_.empty()) return depth == 1;
    if (depth < segments_.size()) return false;
    // The last segment is the element itself, the others its nearest ancestors.
    for (std::size_t k = 0; k < segments_.size(); ++k) {
      const std::size_t from_end = segments_.size() - 1 - k;
      const std::string_view path_name = from_end == 0 ? name : std::string_view(open_[ancestors - from_end].name);
      if (element_local_name(path_name) != segment_names_[k]) return false;
    }
    return true;
  }

  // The column named `name`, looked for from the one after the last found: a row's children
  // mostly come in the same order.
  std::uint32_t column_of(std::string_view name) {
    const std::vector<std::string>& columns = *columns_;
    for (std::size_t n = 0; n < columns.size(); ++n) {
      std::size_t k = hint_ + n;
      if (k >= columns.size()) k -= columns.size();
      if (columns[k] == name) {
        hint_ = k + 1 == columns.size() ? 0 : k + 1;
        return static_cast<std::uint32_t>(k);
      }
    }
    return kNoColumn;
  }

  // The row's values of the columns, as the JSON reader takes them from the row's JSON text.
  Result<void> pick_columns(const OpenElement& e, std::string_view trimmed) {
    const std::vector<std::string>& columns = *columns_;
    std::fill(picked_.begin(), picked_.end(), XmlColumnValue{});
    if (e.attribute_count == 0 && !e.has_children) {
      // The row's JSON value is its text or null, not an object.
      if (!trimmed.empty())
        return std::unexpected(parse_error(
            document_, fmt::format("row {} <{}> holds only text; declared columns are read from a row's attributes "
                                   "and child elements",
                                   rows_, e.name)));
      return target_.on_columns(picked_);
    }
    scratch_.clear();
    constexpr std::size_t kDirect = SIZE_MAX;
    for (std::size_t k = 0; k < columns.size(); ++k) {
      const std::string_view name = columns[k];
      XmlColumnValue& out = picked_[k];
      scratch_at_[k] = kDirect;
      if (name.starts_with('@')) {
        for (const RawAttribute& a : e.attributes) {
          if (std::string_view(e.raw).substr(a.name_at, a.name_size) != name.substr(1)) continue;
          out = {ValueKind::Text, std::string_view(e.raw).substr(a.value_at, a.value_size)};
          break;
        }
        continue;
      }
      // The element's own text takes the place of a child named like it.
      if (name == "_text" && !trimmed.empty()) {
        out = {ValueKind::Text, trimmed};
        continue;
      }
      const ChildEntry& slot = e.entries[k];
      if (slot.count == 0) continue;
      if (slot.count == 1) {
        const ChildValue& v = e.children[slot.first];
        const std::string_view text = e.value_text(v);
        out = {v.kind, text};
        if (v.kind == ValueKind::Json && text.find("\\u") != std::string_view::npos) {
          scratch_at_[k] = scratch_.size();
          append_reader_json(scratch_, text);
        }
        continue;
      }
      // A repeated name: the array of its values.
      row_.clear();
      row_.push_back('[');
      for (std::uint32_t i = slot.first; i != kNoValue; i = e.children[i].next) {
        if (i != slot.first) row_.push_back(',');
        const ChildValue& v = e.children[i];
        if (v.kind == ValueKind::Null) {
          row_.append("null");
        } else if (v.kind == ValueKind::Text) {
          append_json_string(row_, e.value_text(v));
        } else {
          row_.append(e.value_text(v));
        }
      }
      row_.push_back(']');
      out.kind = ValueKind::Json;
      scratch_at_[k] = scratch_.size();
      append_reader_json(scratch_, row_);
    }
    // The texts made here, placed once the scratch no longer grows.
    for (std::size_t k = 0; k < columns.size(); ++k) {
      if (scratch_at_[k] == kDirect) continue;
      const std::size_t end = k + 1 < columns.size() ? next_scratch(k + 1) : scratch_.size();
      picked_[k].text = std::string_view(scratch_).substr(scratch_at_[k], end - scratch_at_[k]);
    }
    return target_.on_columns(picked_);
  }

  // Where the scratch text of the first column from `k` on that has one starts (its end).
  std::size_t next_scratch(std::size_t k) const {
    for (; k < scratch_at_.size(); ++k)
      if (scratch_at_[k] != SIZE_MAX) return scratch_at_[k];
    return scratch_.size();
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
  std::vector<std::string_view> segment_names_;  // the segments' local names
  XmlDuplicateAttribute duplicates_;
  const XmlRowTarget& target_;
  const std::vector<std::string>* columns_;  // null: rows as JSON text
  std::vector<OpenElement> open_;  // open_[0 .. depth_) are the open elements, outermost first
  std::size_t depth_ = 0;
  std::uint64_t held_ = 0;
  std::uint64_t rows_ = 0;
  std::string row_;
  std::size_t hint_ = 0;
  std::vector<XmlColumnValue> picked_;
  std::string scratch_;
  std::vector<std::size_t> scratch_at_;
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
  XmlRowTarget target;
  target.on_row = on_row;
  return parse_xml_rows(std::move(read), document, segments, cancel, duplicates, target);
}

Result<void> parse_xml_rows(XmlPullReader::ReadFn read, std::string_view document,
                            const std::vector<std::string>& segments, const std::atomic<bool>* cancel,
                            XmlDuplicateAttribute duplicates, const XmlRowTarget& target) {
  XmlPullReader reader(std::move(read), 256 * 1024);
  RowWriter writer(document, segments, duplicates, target);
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
