/*
 * Reads and writes QVD files: an XML header, then a table of distinct values (symbols) per field,
 * then fixed-size records whose bit fields index those tables. Reading goes from the header to the
 * position of both data areas, then to the symbols, and last to the records, with the header's
 * sizes checked against the file before they are used. Writing runs the other way: cells are
 * collected into symbols, the bit widths follow from the symbol counts, and the header is composed
 * last. Both directions share the rule that a stored index plus the field's Bias is the symbol's
 * position, and a negative result is null.
 */
#include "engine/connectors/files/qvd/format.h"

#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "engine/base/json/text.h"
#include "engine/base/text.h"
#include "engine/base/utf8.h"
#include "engine/base/xml/entity.h"
#include "engine/base/xml/pull.h"
#include "engine/error.h"
#include "engine/exec/file_values/exact_rows.h"

namespace sorbel {

namespace {

// The first match ends the XML; all that follows is binary.
constexpr std::string_view kQvdHeaderEnd = "</QvdTableHeader>";

// A number that cannot be read counts as 0, so a damaged field header does not fail here but in
// the layout checks, if at all.
std::uint64_t qvd_unsigned(std::string_view text) { return parse_unsigned_decimal(text).value_or(0); }

// Accepts one optional sign; a second sign, an empty text, or a value outside the 64-bit range
// gives 0.
std::int64_t qvd_signed(std::string_view text) {
  bool negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return 0;
  auto magnitude = parse_unsigned_decimal(text);
  if (!magnitude) return 0;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // The lowest int64 has a magnitude one above the highest, so it cannot be made by negating a
    // positive int64 and is returned by name.
    if (*magnitude > kMax + 1) return 0;
    return *magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                  : -static_cast<std::int64_t>(*magnitude);
  }
  return *magnitude > kMax ? 0 : static_cast<std::int64_t>(*magnitude);
}

// The little-endian bytes at `pos`, when `size` of them lie inside the file.
bool qvd_bytes_at(std::string_view bytes, std::size_t pos, std::size_t size, void* out) {
  // Testing `pos` first keeps the subtraction from wrapping, and subtracting instead of adding
  // keeps a huge `pos` from wrapping past the check.
  if (pos > bytes.size() || bytes.size() - pos < size) return false;
  std::memcpy(out, bytes.data() + pos, size);  // the format is little-endian, as is the host
  return true;
}

// A field's raw index: `width` bits (at most 64) from bit `bit_offset` of the record, bits past
// the record's end taken as 0.
std::uint64_t qvd_raw_index(const unsigned char* record, std::uint64_t record_size, std::uint64_t bit_offset,
                            std::uint64_t width) {
  width = std::min<std::uint64_t>(width, 64);
  if (width == 0 || bit_offset / 8 >= record_size) return 0;
  std::uint64_t first = bit_offset / 8;
  unsigned shift = static_cast<unsigned>(bit_offset % 8);
  // An index of 64 bits that starts at bit 7 of a byte reaches over 71 bits, so up to 9 bytes are
  // gathered, more than a 64-bit window could hold.
  unsigned __int128 window = 0;
  std::uint64_t span = std::min<std::uint64_t>(9, record_size - first);
  for (std::uint64_t i = 0; i < span; ++i)
    window |= static_cast<unsigned __int128>(record[first + i]) << (8 * i);
  window >>= shift;
  std::uint64_t raw = static_cast<std::uint64_t>(window);
  // Shifting a 64-bit one by 64 is undefined, so the full width skips the mask.
  return width == 64 ? raw : raw & ((std::uint64_t{1} << width) - 1);
}

// The table-level Offset or Length: blank text changes nothing, anything else must be a number.
std::expected<void, std::string> qvd_table_number(std::string_view element, std::string_view text,
                                                  std::optional<std::uint64_t>& out) {
  const std::string_view trimmed = trim_view(text);
  if (trimmed.empty()) return {};
  // Unlike the field numbers, a bad value here is an error: these two decide where the data areas
  // lie, and a silent 0 would be taken as a real position.
  auto value = parse_unsigned_decimal(trimmed);
  if (!value) return std::unexpected(fmt::format("QVD header: the table's {} {} is not a number", element, trimmed));
  out = *value;
  return {};
}

// Names are written as element content, not in attributes, so quotes need no escaping.
std::string qvd_xml_escape(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out.push_back(c);
  }
  return out;
}

}  // namespace

// Stores one piece of element text. `in_field` tells the field's own Offset and Length from the
// elements of the same name at table level, which parse_qvd_header handles before it gets here.
// Elements not listed are ignored.
void parse_qvd_field_header(std::vector<QvdFieldHeader>& fields, std::uint64_t& records,
                            std::uint64_t& record_size, bool in_field, std::string_view element,
                            std::string_view text) {
  if (in_field) {
    if (fields.empty()) return;
    QvdFieldHeader& field = fields.back();
    if (element == "FieldName") {
      // Appended and not trimmed, because an entity splits a name into several events: A&amp;B
      // arrives as "A", "&" and "B". Blanks in a name are part of it, since the name becomes the
      // row's key.
      field.name.append(text);
      return;
    }
    // Numbers are assigned, not appended, so blank text must be skipped or it would reset a value
    // to 0.
    std::string_view trimmed = trim_view(text);
    if (trimmed.empty()) return;
    if (element == "Offset") field.offset = qvd_unsigned(trimmed);
    else if (element == "Length") field.length = qvd_unsigned(trimmed);
    else if (element == "NoOfSymbols") field.symbol_count = qvd_unsigned(trimmed);
    else if (element == "BitOffset") field.bit_offset = qvd_unsigned(trimmed);
    else if (element == "BitWidth") field.bit_width = qvd_unsigned(trimmed);
    else if (element == "Bias") field.bias = qvd_signed(trimmed);
    return;
  }
  std::string_view trimmed = trim_view(text);
  if (trimmed.empty()) return;
  if (element == "NoOfRecords") records = qvd_unsigned(trimmed);
  else if (element == "RecordByteSize") record_size = qvd_unsigned(trimmed);
}

// Walks the XML events with two pieces of state: the element opened last and whether a field
// header is open. Nesting is not tracked further, as the element names alone are enough to place
// each value.
std::expected<QvdHeader, std::string> parse_qvd_header(std::string_view header) {
  QvdHeader out;
  XmlPullReader reader(header);
  bool in_field = false;
  std::string element;
  for (;;) {
    auto event = reader.next();
    if (!event) return std::unexpected("QVD header XML: " + event.error());
    switch (event->kind) {
      case XmlEventKind::StartTag:
        element.assign(event->name);
        if (event->name == "QvdFieldHeader") {
          out.fields.emplace_back();
          in_field = true;
        }
        break;
      case XmlEventKind::EndTag:
        // Cleared so that the line breaks and indentation between two tags are not taken as text
        // of the element just closed.
        element.clear();
        if (event->name == "QvdFieldHeader") in_field = false;
        break;
      case XmlEventKind::Text:
        // Kept as optionals, because an absent Offset and an Offset of 0 lead qvd_areas down
        // different paths.
        if (!in_field && (element == "Offset" || element == "Length")) {
          TRY(qvd_table_number(element, event->text, element == "Offset" ? out.record_offset : out.record_length));
          break;
        }
        parse_qvd_field_header(out.fields, out.records, out.record_size, in_field, element, event->text);
        break;
      case XmlEventKind::Reference:
        // Entities matter for field names; the resolved character goes through the same append as
        // ordinary text.
        parse_qvd_field_header(out.fields, out.records, out.record_size, in_field, element,
                               resolve_xml_entity(event->name));
        break;
      case XmlEventKind::EmptyTag:
      case XmlEventKind::CData:
        break;
      case XmlEventKind::End:
        return out;
    }
  }
}

std::expected<std::int32_t, std::string> read_qvd_int_symbol(std::string_view bytes, std::size_t pos) {
  std::int32_t value = 0;
  if (!qvd_bytes_at(bytes, pos, 4, &value)) return std::unexpected(std::string("QVD: truncated int symbol"));
  return value;
}

std::expected<double, std::string> read_qvd_double_symbol(std::string_view bytes, std::size_t pos) {
  double value = 0;
  if (!qvd_bytes_at(bytes, pos, 8, &value)) return std::unexpected(std::string("QVD: truncated double symbol"));
  return value;
}

// Returns the text and the position after its NUL. That position counts the file's bytes, not the
// returned text's, whose length can differ once invalid UTF-8 has been replaced.
std::expected<std::pair<std::string, std::size_t>, std::string> read_qvd_text_symbol(std::string_view bytes,
                                                                                      std::size_t pos) {
  std::size_t end = pos < bytes.size() ? bytes.find('\0', pos) : std::string_view::npos;
  if (end == std::string_view::npos) return std::unexpected(std::string("QVD: unterminated string symbol"));
  return std::pair{utf8_lossy(bytes.substr(pos, end - pos)), end + 1};
}

// JSON has no NaN or infinity, so these become null.
Json qvd_double_to_json(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

namespace {

// NUL, line feed and carriage return may stand between the header and the data.
bool qvd_separator_byte(char c) { return c == 0x00 || c == 0x0A || c == 0x0D; }

// Where the two data areas lie: symbols from `symbols` up to `records`, then the records.
struct QvdAreas {
  std::size_t symbols = 0;
  std::size_t records = 0;
};

// The areas as the header places them (see parse_qvd_file), or why the file disagrees.
std::expected<QvdAreas, std::string> qvd_areas(std::string_view bytes, std::size_t header_end, const QvdHeader& header,
                                               std::uint64_t area) {
  // A header without a Length skips this check; one that has it must agree with the product, which
  // is the size used from here on.
  if (header.record_length && *header.record_length != area)
    return std::unexpected(fmt::format(
        "QVD: the header's record area Length is {} bytes, but NoOfRecords {} x RecordByteSize {} is {} bytes",
        *header.record_length, header.records, header.record_size, area));
  std::size_t separator_end = header_end;
  while (separator_end < bytes.size() && qvd_separator_byte(bytes[separator_end])) ++separator_end;
  if (!header.record_offset) {
    // Without the table's Offset the records are the file's last bytes.
    if (area > bytes.size()) return std::unexpected(std::string("QVD: record index runs past the file"));
    QvdAreas out;
    out.records = bytes.size() - static_cast<std::size_t>(area);
    if (out.records < header_end)
      return std::unexpected(std::string("QVD: malformed (record index overlaps the symbol table)"));
    // Records may start with zero bytes, which the separator scan runs through. With the header
    // ending at 1000, three separator bytes and a 2-byte record of zeros, the scan stops at 1005,
    // but the records start at 1003, so the symbols must too.
    out.symbols = std::min(separator_end, out.records);
    return out;
  }
  const std::uint64_t offset = *header.record_offset;
  QvdAreas out;
  if (offset > 0) {
    // The first symbol's type byte (1 to 6) is never a separator byte.
    out.symbols = separator_end;
  } else if (area <= bytes.size() && bytes.size() - area >= header_end &&
             bytes.size() - area <= separator_end) {
    // No symbols at all: the records may begin with separator bytes themselves, so the file's
    // length says where the separator ends.
    out.symbols = bytes.size() - static_cast<std::size_t>(area);
  } else {
    // The file's length does not fit an empty symbol area. The size checks below then report
    // missing or surplus bytes.
    out.symbols = separator_end;
  }
  std::uint64_t expected = 0;
  // Both numbers come from the file, so the sum is checked for wrapping before it is compared.
  const bool overflow = __builtin_add_overflow(static_cast<std::uint64_t>(out.symbols), offset, &expected) ||
                        __builtin_add_overflow(expected, area, &expected);
  if (overflow || expected > bytes.size())
    return std::unexpected(fmt::format(
        "QVD: the file is cut short: it has {} bytes, but its header places {} bytes of symbols and {} bytes of "
        "records after the {} bytes of header",
        bytes.size(), offset, area, out.symbols));
  if (expected < bytes.size())
    return std::unexpected(fmt::format(
        "QVD: the file has {} bytes after the records its header describes ({} bytes of symbols and {} bytes of "
        "records after the {} bytes of header)",
        bytes.size() - expected, offset, area, out.symbols));
  // The table's Offset counts from the start of the symbols, not from the start of the file.
  out.records = out.symbols + static_cast<std::size_t>(offset);
  return out;
}

// The field's bits inside the record, apart from every other field's, and a Bias that is 0 or
// marks nulls.
std::expected<void, std::string> qvd_check_bit_layout(const QvdHeader& header) {
  // The product cannot wrap: parse_qvd_file has already made sure that at least one whole record
  // fits in the file.
  const std::uint64_t record_bits = header.record_size * 8;
  for (std::size_t f = 0; f < header.fields.size(); ++f) {
    const QvdFieldHeader& field = header.fields[f];
    if (field.bit_width > 64)
      return std::unexpected(fmt::format("QVD: field {}: BitWidth {} is wider than the 64 bits an index can have",
                                         Json(field.name).dump(), field.bit_width));
    // Written as a subtraction after the offset test, so huge numbers cannot wrap around and pass.
    if (field.bit_offset > record_bits || field.bit_width > record_bits - field.bit_offset)
      return std::unexpected(fmt::format(
          "QVD: field {}: BitOffset {} and BitWidth {} reach past the {}-bit record (RecordByteSize {})",
          Json(field.name).dump(), field.bit_offset, field.bit_width, record_bits, header.record_size));
    // With -2 the stored values 0 and 1 both come out negative and mean null, and 2 is the first
    // symbol; with -1 only 0 means null.
    if (field.bias < -2 || field.bias > 0)
      return std::unexpected(fmt::format(
          "QVD: field {}: Bias {} is not one a QVD index uses (0, or -1 or -2 to mark nulls)",
          Json(field.name).dump(), field.bias));
    // A field without bits takes no room in the record and cannot collide. Its raw index reads as
    // 0, so with Bias 0 every row gets the first symbol.
    if (field.bit_width == 0) continue;
    for (std::size_t g = 0; g < f; ++g) {
      const QvdFieldHeader& other = header.fields[g];
      if (other.bit_width == 0) continue;
      // These sums cannot wrap, as both fields have passed the range check above. Fields 0+3 and
      // 3+2 are apart; 0+3 and 2+2 share bit 2.
      const bool apart = field.bit_offset >= other.bit_offset + other.bit_width ||
                         other.bit_offset >= field.bit_offset + field.bit_width;
      if (!apart)
        return std::unexpected(fmt::format("QVD: fields {} and {} claim the same record bits ({}+{} and {}+{})",
                                           Json(other.name).dump(), Json(field.name).dump(), other.bit_offset,
                                           other.bit_width, field.bit_offset, field.bit_width));
    }
  }
  return {};
}

// One field's symbol table, read inside `symbol_area` (the file up to the record area) from
// `start`; the position after its last symbol.
std::expected<std::size_t, std::string> qvd_read_symbols(std::string_view symbol_area, std::size_t start,
                                                         const QvdFieldHeader& field, std::vector<Json>& values) {
  std::uint64_t pos = start;
  // No memory is reserved from the header's symbol count: each symbol takes at least one byte, so
  // a count that is too high runs into the end of the area and stops.
  for (std::uint64_t i = 0; i < field.symbol_count; ++i) {
    if (pos >= symbol_area.size()) return std::unexpected(std::string("QVD: symbol table truncated"));
    auto at = static_cast<std::size_t>(pos);
    auto type = static_cast<unsigned char>(symbol_area[at]);
    // The type byte decides the layout: 1 is an int, 2 a double, 4 a text, 5 an int with text and
    // 6 a double with text. `pos` moves past the type byte, the number and the text with its NUL.
    switch (type) {
      case 1: {
        TRY_ASSIGN(std::int32_t v, read_qvd_int_symbol(symbol_area, at + 1));
        values.emplace_back(v);
        pos = at + 5;
        break;
      }
      case 2: {
        TRY_ASSIGN(double v, read_qvd_double_symbol(symbol_area, at + 1));
        values.push_back(qvd_double_to_json(v));
        pos = at + 9;
        break;
      }
      case 4: {
        TRY_ASSIGN(auto t, read_qvd_text_symbol(symbol_area, at + 1));
        values.emplace_back(std::move(t.first));
        pos = t.second;
        break;
      }
      case 5: {
        TRY_ASSIGN(std::int32_t v, read_qvd_int_symbol(symbol_area, at + 1));
        TRY_ASSIGN(auto t, read_qvd_text_symbol(symbol_area, at + 5));
        // The text of a dual symbol wins over its number, which is used only when the text is
        // empty.
        values.push_back(t.first.empty() ? Json(v) : Json(std::move(t.first)));
        pos = t.second;
        break;
      }
      case 6: {
        TRY_ASSIGN(double v, read_qvd_double_symbol(symbol_area, at + 1));
        TRY_ASSIGN(auto t, read_qvd_text_symbol(symbol_area, at + 9));
        // This is also how a number written as a QvdDual comes back: as a string with its full
        // digits, not as the nearest double.
        values.push_back(t.first.empty() ? qvd_double_to_json(v) : Json(std::move(t.first)));
        pos = t.second;
        break;
      }
      default:
        return std::unexpected(fmt::format("QVD: unknown symbol type byte {}", type));
    }
  }
  return static_cast<std::size_t>(pos);
}

}  // namespace

// Order matters here: the area product is checked before qvd_areas relies on it, and the bit
// layout before any index is read. An error anywhere gives up the whole file, so callers never get
// some of the rows.
std::expected<std::vector<JsonValue>, std::string> parse_qvd_file(std::string_view bytes) {
  std::size_t found = bytes.find(kQvdHeaderEnd);
  if (found == std::string_view::npos)
    return std::unexpected(std::string("not a QVD file: no </QvdTableHeader>"));
  const std::size_t header_end = found + kQvdHeaderEnd.size();
  std::string_view header_text = bytes.substr(0, header_end);
  // Only the header has to be UTF-8; the symbols and records are binary, and texts are converted
  // one by one.
  if (!is_valid_utf8(header_text)) return std::unexpected(std::string("QVD header is not valid UTF-8"));
  TRY_ASSIGN(QvdHeader header, parse_qvd_header(header_text));
  std::vector<JsonValue> rows;
  // A table without fields, records or record bytes has no rows, and its data areas are not
  // examined.
  if (header.fields.empty() || header.records == 0 || header.record_size == 0) return rows;

  std::uint64_t area = 0;
  if (__builtin_mul_overflow(header.records, header.record_size, &area) || area > bytes.size())
    return std::unexpected(std::string("QVD: record index runs past the file"));
  TRY_ASSIGN(QvdAreas areas, qvd_areas(bytes, header_end, header, area));
  TRY(qvd_check_bit_layout(header));

  // Cut at the records, so a text without its NUL is an error and cannot run on into the record
  // bytes.
  const std::string_view symbol_area = bytes.substr(0, areas.records);
  std::vector<std::vector<Json>> tables;
  tables.reserve(header.fields.size());
  std::size_t symbols_end = areas.symbols;
  for (const QvdFieldHeader& field : header.fields) {
    std::vector<Json>& values = tables.emplace_back();
    std::uint64_t start = 0;
    // A field without symbols may start at the very end of the area or beyond, since nothing is
    // read there.
    if (__builtin_add_overflow(static_cast<std::uint64_t>(areas.symbols), field.offset, &start) ||
        (field.symbol_count > 0 && start >= symbol_area.size()))
      return std::unexpected(fmt::format(
          "QVD: field {}: symbol table truncated (its Offset {} is past the symbol area)", Json(field.name).dump(),
          field.offset));
    auto end = qvd_read_symbols(symbol_area, static_cast<std::size_t>(start), field, values);
    if (!end) return std::unexpected(fmt::format("{} (field {})", end.error(), Json(field.name).dump()));
    // When given, the Length must equal the bytes really read, which exposes a wrong Offset or
    // symbol count even if the bytes happened to parse.
    if (field.length && *end - start != *field.length)
      return std::unexpected(fmt::format("QVD: field {}: its {} symbols take {} bytes, but its Length says {}",
                                         Json(field.name).dump(), field.symbol_count, *end - start, *field.length));
    symbols_end = std::max(symbols_end, *end);
  }
  // Without the table's Offset, the symbol tables are what tells a cut file: the records are
  // then taken from the end, and would start inside the symbols.
  if (!header.record_offset && symbols_end != areas.records)
    return std::unexpected(fmt::format(
        "QVD: the symbol tables end at byte {} but the records, read from the end of the file, start at byte {}: "
        "the file is cut short or damaged",
        symbols_end, areas.records));

  // The count is bounded by the file's length, because a record has at least one byte and the area
  // was found to fit.
  rows.reserve(static_cast<std::size_t>(header.records));
  const auto* base = reinterpret_cast<const unsigned char*>(bytes.data()) + areas.records;
  for (std::uint64_t r = 0; r < header.records; ++r) {
    const unsigned char* record = base + r * header.record_size;
    Json row = Json::object();
    for (std::size_t f = 0; f < header.fields.size(); ++f) {
      const QvdFieldHeader& field = header.fields[f];
      std::uint64_t raw = qvd_raw_index(record, header.record_size, field.bit_offset, field.bit_width);
      // Added as unsigned so that wrapping is well defined. With Bias -2, a raw 0 becomes -2 and
      // reads as null, and a raw 5 becomes symbol 3.
      std::int64_t index = static_cast<std::int64_t>(raw + static_cast<std::uint64_t>(field.bias));
      const std::vector<Json>& values = tables[f];
      if (index >= 0 && static_cast<std::uint64_t>(index) >= values.size())
        return std::unexpected(fmt::format("QVD: record {} points at symbol {} of field {}, which has {} symbol(s)", r,
                                           index, Json(field.name).dump(), values.size()));
      row[field.name] = index < 0 ? Json(nullptr) : values[static_cast<std::size_t>(index)];
    }
    rows.emplace_back(std::move(row));
  }
  return rows;
}

// Picks the narrowest form: int32 where the value fits, double for larger integers, so 2147483648
// is stored as a double. Booleans become 1 or 0, and arrays and objects their compact JSON text.
QvdCellValue qvd_cell_value(const Json& value) {
  if (value.is_null()) return std::monostate{};
  if (value.is_boolean()) return std::int32_t{value.get<bool>() ? 1 : 0};
  // Tested before the signed branch, because nlohmann's is_number_integer also holds for unsigned
  // values, and one above the int64 range would turn negative there.
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return static_cast<std::int32_t>(v);
    return static_cast<double>(v);
  }
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max())
      return static_cast<std::int32_t>(v);
    return static_cast<double>(v);
  }
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return value.get<std::string>();
  return json_to_compact(value);
}

// The leading letter keeps the number 1, the text "1" and a dual with the text "1" apart, since a
// column may hold all of them. A null cell gives an empty key.
std::string qvd_symbol_key(const QvdCellValue& cell) {
  if (const auto* i = std::get_if<std::int32_t>(&cell)) return fmt::format("i{}", *i);
  // The bit pattern tells apart doubles that compare equal, such as 0.0 and -0.0, and lets a NaN
  // match itself.
  if (const auto* d = std::get_if<double>(&cell)) return fmt::format("d{}", std::bit_cast<std::uint64_t>(*d));
  if (const auto* s = std::get_if<std::string>(&cell)) return "s" + *s;
  if (const auto* u = std::get_if<QvdDual>(&cell)) return "u" + u->text;
  return {};
}

// Only strings in a Number column get the exact treatment; other cells follow the plain rules. The
// attempts run from int32 to double to a dual, so the larger form is used only when the smaller
// cannot hold the value.
QvdCellValue qvd_exact_cell_value(const Json& value, const ExactColumn& column) {
  if (column.kind != ExactKind::Number || !value.is_string()) return qvd_cell_value(value);
  const std::string& text = value.get_ref<const std::string&>();
  const ExactNumber exact = exact_number(text, column.type);
  if (exact.integer && *exact.integer >= std::numeric_limits<std::int32_t>::min() &&
      *exact.integer <= std::numeric_limits<std::int32_t>::max())
    return static_cast<std::int32_t>(*exact.integer);
  if (exact.real) return *exact.real;
  // The nearest float beside the number's own digits, as a dual symbol.
  double nearest = 0;
  // The whole text has to be a number a double can reach. If it is not, or is out of range like
  // 1e999, it is stored as plain text.
  if (auto [at, ec] = std::from_chars(text.data(), text.data() + text.size(), nearest);
      ec != std::errc() || at != text.data() + text.size())
    return text;
  return QvdDual{nearest, text};
}

namespace {

// Builds the file for both public writers, which differ only in `cell_of`, called once per cell,
// row by row. One pass collects the symbols, then widths and offsets are fixed, then the symbol
// and record areas are filled, and only then can the header state their sizes. Offsets count from
// the start of the symbols, so the header's own length does not matter.
template <typename CellOf>
std::expected<std::string, std::string> build_qvd_image(const std::vector<std::string>& columns,
                                                        std::size_t row_count, const CellOf& cell_of,
                                                        std::string_view create_time) {
  struct Column {
    std::vector<QvdCellValue> symbols;
    std::unordered_map<std::string, std::uint32_t> index;
    bool has_null = false;
    std::uint64_t bit_offset = 0, bit_width = 1, offset = 0, length = 0;
    std::int64_t bias = 0;
  };
  std::vector<Column> cols(columns.size());
  // Each row's symbol position per column; -1 for null.
  std::vector<std::int64_t> positions(row_count * columns.size(), -1);
  for (std::size_t r = 0; r < row_count; ++r) {
    for (std::size_t c = 0; c < columns.size(); ++c) {
      QvdCellValue cell = cell_of(r, c);
      Column& col = cols[c];
      if (std::holds_alternative<std::monostate>(cell)) {
        col.has_null = true;
        continue;
      }
      const std::string* text = std::get_if<std::string>(&cell);
      if (const auto* dual = std::get_if<QvdDual>(&cell)) text = &dual->text;
      // A text symbol ends at its first NUL, so such a text would be cut short and the symbols
      // after it misread. The row in the message counts from 1.
      if (text != nullptr && text->find('\0') != std::string::npos)
        return std::unexpected(fmt::format(
            "column {} holds a text with a NUL character in row {}, which a QVD text symbol cannot store", columns[c],
            r + 1));
      // The position offered is the slot the symbol takes if it is new, so the map and the vector
      // stay in step. A repeated value gets the position of its first appearance.
      auto [it, fresh] = col.index.try_emplace(qvd_symbol_key(cell), static_cast<std::uint32_t>(col.symbols.size()));
      if (fresh) col.symbols.push_back(std::move(cell));
      positions[r * columns.size() + c] = it->second;
    }
  }

  std::uint64_t bits = 0, bytes = 0;
  for (Column& col : cols) {
    const std::uint64_t n = col.symbols.size();
    col.bias = col.has_null ? -2 : 0;
    // The highest value a record must hold: the last position, moved up by 2 when nulls take the
    // low values. Three symbols need 2 bits for 0 to 2, but 3 bits for 2 to 4 in a column with
    // nulls.
    std::uint64_t largest = n == 0 ? 0 : col.has_null ? n + 1 : n - 1;
    // An empty or constant column still gets one bit, so a table with columns never has records of
    // 0 bytes, which the reader would take as no rows.
    col.bit_width = largest == 0 ? 1 : static_cast<std::uint64_t>(std::bit_width(largest));
    // Fields are packed in column order without gaps, so none share bits.
    col.bit_offset = bits;
    bits += col.bit_width;
    for (const QvdCellValue& s : col.symbols) {
      // One type byte plus 4 for an int or 8 for a double; texts add their bytes and a NUL. These
      // sums must match the bytes appended below, since they become the Length and Offset values
      // in the header.
      if (std::holds_alternative<std::int32_t>(s)) col.length += 5;
      else if (std::holds_alternative<double>(s)) col.length += 9;
      else if (const auto* dual = std::get_if<QvdDual>(&s)) col.length += dual->text.size() + 10;
      else col.length += std::get<std::string>(s).size() + 2;
    }
    col.offset = bytes;
    bytes += col.length;
  }
  // Rounded up to whole bytes: 9 bits take 2 bytes.
  const std::uint64_t record_size = (bits + 7) / 8;

  std::string symbol_area;
  symbol_area.reserve(static_cast<std::size_t>(bytes));
  for (const Column& col : cols) {
    for (const QvdCellValue& s : col.symbols) {
      if (const auto* i = std::get_if<std::int32_t>(&s)) {
        symbol_area.push_back('\x01');
        // The number's bytes are copied as they lie in memory, which is the file's order on a
        // little-endian host.
        symbol_area.append(reinterpret_cast<const char*>(i), 4);
      } else if (const auto* d = std::get_if<double>(&s)) {
        symbol_area.push_back('\x02');
        symbol_area.append(reinterpret_cast<const char*>(d), 8);
      } else if (const auto* dual = std::get_if<QvdDual>(&s)) {
        symbol_area.push_back('\x06');
        symbol_area.append(reinterpret_cast<const char*>(&dual->number), 8);
        symbol_area += dual->text;
        symbol_area.push_back('\0');
      } else {
        symbol_area.push_back('\x04');
        symbol_area += std::get<std::string>(s);
        symbol_area.push_back('\0');
      }
    }
  }

  // Starting from zeros means only the one bits need setting, and a null, stored as 0, needs no
  // write at all.
  std::string record_area(static_cast<std::size_t>(row_count * record_size), '\0');
  for (std::size_t r = 0; r < row_count; ++r) {
    for (std::size_t c = 0; c < cols.size(); ++c) {
      const Column& col = cols[c];
      std::int64_t position = positions[r * cols.size() + c];
      // Undoes the reader's Bias: in a column with nulls, position 3 is stored as 5, and 5 - 2
      // leads back to 3. Without nulls the position is stored as it is.
      std::uint64_t stored = position < 0 ? 0 : static_cast<std::uint64_t>(position) + (col.bias == -2 ? 2 : 0);
      for (std::uint64_t k = 0; k < col.bit_width; ++k) {
        if (((stored >> k) & 1) == 0) continue;
        // Bits count from the lowest bit of the first byte. A stored 5 at offset 6 with width 3
        // sets bits 6 and 8, giving bytes 0x40 and 0x01.
        std::uint64_t b = col.bit_offset + k;
        record_area[r * record_size + b / 8] |= static_cast<char>(1u << (b % 8));
      }
    }
  }

  std::string h;
  auto line = [&h](std::string_view text) {
    h += text;
    h += "\r\n";
  };
  line("<?xml version=\"1.0\" encoding=\"utf-8\"?>");
  line("<QvdTableHeader>");
  line("  <QvBuildNo>50668</QvBuildNo>");
  line("  <CreatorDoc>sorbel</CreatorDoc>");
  line(fmt::format("  <CreateUtcTime>{}</CreateUtcTime>", create_time));
  line("  <SourceCreateUtcTime></SourceCreateUtcTime>");
  line("  <SourceFileUtcTime></SourceFileUtcTime>");
  line("  <StaleUtcTime></StaleUtcTime>");
  line("  <TableName>Sorbel</TableName>");
  line("  <SourceFileSize>-1</SourceFileSize>");
  line("  <Fields>");
  for (std::size_t c = 0; c < cols.size(); ++c) {
    const Column& col = cols[c];
    line("    <QvdFieldHeader>");
    line(fmt::format("      <FieldName>{}</FieldName>", qvd_xml_escape(columns[c])));
    line(fmt::format("      <BitOffset>{}</BitOffset>", col.bit_offset));
    line(fmt::format("      <BitWidth>{}</BitWidth>", col.bit_width));
    line(fmt::format("      <Bias>{}</Bias>", col.bias));
    line("      <NumberFormat>");
    line("        <Type>UNKNOWN</Type>");
    line("        <nDec>0</nDec>");
    line("        <UseThou>0</UseThou>");
    line("        <Fmt></Fmt>");
    line("        <Dec></Dec>");
    line("        <Thou></Thou>");
    line("      </NumberFormat>");
    line(fmt::format("      <NoOfSymbols>{}</NoOfSymbols>", col.symbols.size()));
    line(fmt::format("      <Offset>{}</Offset>", col.offset));
    line(fmt::format("      <Length>{}</Length>", col.length));
    line("      <Comment></Comment>");
    // The tags describe the column by the symbol kinds it holds. A dual counts as a double here,
    // because it stands for a number although it carries text.
    bool ints = false, doubles = false, texts = false;
    for (const QvdCellValue& s : col.symbols) {
      ints |= std::holds_alternative<std::int32_t>(s);
      doubles |= std::holds_alternative<double>(s) || std::holds_alternative<QvdDual>(s);
      texts |= std::holds_alternative<std::string>(s);
    }
    // A column mixing texts and numbers, or holding only nulls, fits no single tag and gets none.
    if (col.symbols.empty() || (texts && (ints || doubles))) {
      line("      <Tags></Tags>");
    } else {
      line("      <Tags>");
      if (texts) {
        line("        <String>$text</String>");
      } else {
        line("        <String>$numeric</String>");
        // One double or dual is enough to withhold the integer tag from the whole column.
        if (!doubles) line("        <String>$integer</String>");
      }
      line("      </Tags>");
    }
    line("    </QvdFieldHeader>");
  }
  line("  </Fields>");
  line("  <Compression></Compression>");
  line(fmt::format("  <RecordByteSize>{}</RecordByteSize>", record_size));
  line(fmt::format("  <NoOfRecords>{}</NoOfRecords>", row_count));
  // The table's Offset is where the records start, counted from the first symbol, so it equals the
  // size of the symbol area. The reader compares both numbers with the real length of the file.
  line(fmt::format("  <Offset>{}</Offset>", symbol_area.size()));
  line(fmt::format("  <Length>{}</Length>", record_area.size()));
  line("  <Comment></Comment>");
  line("  <Lineage></Lineage>");
  h += "</QvdTableHeader>";
  // The length is given because the literal contains a NUL, at which a plain append would stop.
  // These three bytes are the separator the reader skips.
  h.append("\r\n\0", 3);
  h += symbol_area;
  h += record_area;
  return h;
}

}  // namespace

// Columns come from the caller's list, so row keys outside it are not written. A key missing from
// a row, or a row that is not an object, gives nulls.
std::expected<std::string, std::string> build_qvd_file(const std::vector<std::string>& columns,
                                                       const std::vector<JsonValue>& rows,
                                                       std::string_view create_time) {
  // A named constant lets both arms of the conditional below be references, so a cell is not
  // copied just to be looked at.
  static const Json kNull = nullptr;
  return build_qvd_image(
      columns, rows.size(),
      [&](std::size_t r, std::size_t c) {
        const Json& row = rows[r].get();
        if (!row.is_object()) return qvd_cell_value(kNull);
        auto it = row.find(columns[c]);
        return qvd_cell_value(it == row.end() ? kNull : *it);
      },
      create_time);
}

std::expected<std::string, std::string> build_qvd_file(const ExactRows& rows, std::string_view create_time) {
  static const Json kNull = nullptr;
  // Taken from the rows' own column list in the same order, so index c finds both the name and the
  // type of a column.
  std::vector<std::string> columns;
  for (const ExactColumn& c : rows.columns) columns.push_back(c.name);
  return build_qvd_image(
      columns, rows.rows.size(),
      [&](std::size_t r, std::size_t c) {
        const Json& row = rows.rows[r].get();
        // A row that is not an object yields its own end iterator, which the next line turns into
        // null.
        auto it = row.is_object() ? row.find(columns[c]) : row.end();
        return qvd_exact_cell_value(it == row.end() ? kNull : *it, rows.columns[c]);
      },
      create_time);
}

}  // namespace sorbel
