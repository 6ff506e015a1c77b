#include "engine/connectors/files/qvd_format.h"

#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "engine/base/json_text.h"
#include "engine/base/text.h"
#include "engine/base/utf8.h"
#include "engine/base/xml_entity.h"
#include "engine/base/xml_pull.h"

namespace sorbel {

namespace {

constexpr std::string_view kQvdHeaderEnd = "</QvdTableHeader>";

std::uint64_t qvd_unsigned(std::string_view text) { return parse_unsigned_decimal(text).value_or(0); }

std::int64_t qvd_signed(std::string_view text) {
  bool negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return 0;
  auto magnitude = parse_unsigned_decimal(text);
  if (!magnitude) return 0;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (*magnitude > kMax + 1) return 0;
    return *magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                  : -static_cast<std::int64_t>(*magnitude);
  }
  return *magnitude > kMax ? 0 : static_cast<std::int64_t>(*magnitude);
}

// The little-endian bytes at `pos`, when `size` of them lie inside the file.
bool qvd_bytes_at(std::string_view bytes, std::size_t pos, std::size_t size, void* out) {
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
  unsigned __int128 window = 0;
  std::uint64_t span = std::min<std::uint64_t>(9, record_size - first);
  for (std::uint64_t i = 0; i < span; ++i)
    window |= static_cast<unsigned __int128>(record[first + i]) << (8 * i);
  window >>= shift;
  std::uint64_t raw = static_cast<std::uint64_t>(window);
  return width == 64 ? raw : raw & ((std::uint64_t{1} << width) - 1);
}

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

void parse_qvd_field_header(std::vector<QvdFieldHeader>& fields, std::uint64_t& records,
                            std::uint64_t& record_size, bool in_field, std::string_view element,
                            std::string_view text) {
  if (in_field) {
    if (fields.empty()) return;
    QvdFieldHeader& field = fields.back();
    if (element == "FieldName") {
      field.name.append(text);
      return;
    }
    std::string_view trimmed = trim_view(text);
    if (trimmed.empty()) return;
    if (element == "Offset") field.offset = qvd_unsigned(trimmed);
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
        element.clear();
        if (event->name == "QvdFieldHeader") in_field = false;
        break;
      case XmlEventKind::Text:
        parse_qvd_field_header(out.fields, out.records, out.record_size, in_field, element, event->text);
        break;
      case XmlEventKind::Reference:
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

std::expected<std::pair<std::string, std::size_t>, std::string> read_qvd_text_symbol(std::string_view bytes,
                                                                                      std::size_t pos) {
  std::size_t end = pos < bytes.size() ? bytes.find('\0', pos) : std::string_view::npos;
  if (end == std::string_view::npos) return std::unexpected(std::string("QVD: unterminated string symbol"));
  return std::pair{utf8_lossy(bytes.substr(pos, end - pos)), end + 1};
}

Json qvd_double_to_json(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

std::expected<std::vector<JsonValue>, std::string> parse_qvd_file(std::string_view bytes) {
  std::size_t found = bytes.find(kQvdHeaderEnd);
  if (found == std::string_view::npos)
    return std::unexpected(std::string("not a QVD file: no </QvdTableHeader>"));
  const std::size_t header_end = found + kQvdHeaderEnd.size();
  std::string_view header_text = bytes.substr(0, header_end);
  if (!is_valid_utf8(header_text)) return std::unexpected(std::string("QVD header is not valid UTF-8"));
  auto header = parse_qvd_header(header_text);
  if (!header) return std::unexpected(std::move(header.error()));
  std::vector<JsonValue> rows;
  if (header->fields.empty() || header->records == 0 || header->record_size == 0) return rows;

  std::uint64_t area = 0;
  if (__builtin_mul_overflow(header->records, header->record_size, &area) || area > bytes.size())
    return std::unexpected(std::string("QVD: record index runs past the file"));
  const std::size_t record_start = bytes.size() - area;
  if (record_start < header_end)
    return std::unexpected(std::string("QVD: malformed (record index overlaps the symbol table)"));
  std::size_t symbols = header_end;
  while (symbols < record_start && (bytes[symbols] == 0x00 || bytes[symbols] == 0x0A || bytes[symbols] == 0x0D))
    ++symbols;

  std::vector<std::vector<Json>> tables;
  tables.reserve(header->fields.size());
  for (const QvdFieldHeader& field : header->fields) {
    std::vector<Json>& values = tables.emplace_back();
    std::uint64_t pos = 0;
    bool past = __builtin_add_overflow(static_cast<std::uint64_t>(symbols), field.offset, &pos);
    for (std::uint64_t i = 0; i < field.symbol_count; ++i) {
      if (past || pos >= bytes.size()) return std::unexpected(std::string("QVD: symbol table truncated"));
      auto at = static_cast<std::size_t>(pos);
      auto type = static_cast<unsigned char>(bytes[at]);
      switch (type) {
        case 1: {
          auto v = read_qvd_int_symbol(bytes, at + 1);
          if (!v) return std::unexpected(std::move(v.error()));
          values.emplace_back(*v);
          pos = at + 5;
          break;
        }
        case 2: {
          auto v = read_qvd_double_symbol(bytes, at + 1);
          if (!v) return std::unexpected(std::move(v.error()));
          values.push_back(qvd_double_to_json(*v));
          pos = at + 9;
          break;
        }
        case 4: {
          auto t = read_qvd_text_symbol(bytes, at + 1);
          if (!t) return std::unexpected(std::move(t.error()));
          values.emplace_back(std::move(t->first));
          pos = t->second;
          break;
        }
        case 5: {
          auto v = read_qvd_int_symbol(bytes, at + 1);
          if (!v) return std::unexpected(std::move(v.error()));
          auto t = read_qvd_text_symbol(bytes, at + 5);
          if (!t) return std::unexpected(std::move(t.error()));
          values.push_back(t->first.empty() ? Json(*v) : Json(std::move(t->first)));
          pos = t->second;
          break;
        }
        case 6: {
          auto v = read_qvd_double_symbol(bytes, at + 1);
          if (!v) return std::unexpected(std::move(v.error()));
          auto t = read_qvd_text_symbol(bytes, at + 9);
          if (!t) return std::unexpected(std::move(t.error()));
          values.push_back(t->first.empty() ? qvd_double_to_json(*v) : Json(std::move(t->first)));
          pos = t->second;
          break;
        }
        default:
          return std::unexpected(fmt::format("QVD: unknown symbol type byte {}", type));
      }
    }
  }

  rows.reserve(static_cast<std::size_t>(header->records));
  const auto* base = reinterpret_cast<const unsigned char*>(bytes.data()) + record_start;
  for (std::uint64_t r = 0; r < header->records; ++r) {
    const unsigned char* record = base + r * header->record_size;
    Json row = Json::object();
    for (std::size_t f = 0; f < header->fields.size(); ++f) {
      const QvdFieldHeader& field = header->fields[f];
      std::uint64_t raw = qvd_raw_index(record, header->record_size, field.bit_offset, field.bit_width);
      std::int64_t index = static_cast<std::int64_t>(raw + static_cast<std::uint64_t>(field.bias));
      const std::vector<Json>& values = tables[f];
      row[field.name] = index < 0 || static_cast<std::uint64_t>(index) >= values.size() ? Json(nullptr)
                                                                                        : values[static_cast<std::size_t>(index)];
    }
    rows.emplace_back(std::move(row));
  }
  return rows;
}

QvdCellValue qvd_cell_value(const Json& value) {
  if (value.is_null()) return std::monostate{};
  if (value.is_boolean()) return std::int32_t{value.get<bool>() ? 1 : 0};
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

std::string qvd_symbol_key(const QvdCellValue& cell) {
  if (const auto* i = std::get_if<std::int32_t>(&cell)) return fmt::format("i{}", *i);
  if (const auto* d = std::get_if<double>(&cell)) return fmt::format("d{}", std::bit_cast<std::uint64_t>(*d));
  if (const auto* s = std::get_if<std::string>(&cell)) return "s" + *s;
  return {};
}

std::expected<std::string, std::string> build_qvd_file(const std::vector<std::string>& columns,
                                                       const std::vector<JsonValue>& rows,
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
  std::vector<std::int64_t> positions(rows.size() * columns.size(), -1);
  static const Json kNull = nullptr;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const Json& row = rows[r].get();
    for (std::size_t c = 0; c < columns.size(); ++c) {
      const Json* value = &kNull;
      if (row.is_object()) {
        auto it = row.find(columns[c]);
        if (it != row.end()) value = &*it;
      }
      QvdCellValue cell = qvd_cell_value(*value);
      Column& col = cols[c];
      if (std::holds_alternative<std::monostate>(cell)) {
        col.has_null = true;
        continue;
      }
      if (const auto* s = std::get_if<std::string>(&cell); s && s->find('\0') != std::string::npos)
        return std::unexpected(fmt::format(
            "column {} holds a text with a NUL character, which a QVD text symbol cannot store", columns[c]));
      auto [it, fresh] = col.index.try_emplace(qvd_symbol_key(cell), static_cast<std::uint32_t>(col.symbols.size()));
      if (fresh) col.symbols.push_back(std::move(cell));
      positions[r * columns.size() + c] = it->second;
    }
  }

  std::uint64_t bits = 0, bytes = 0;
  for (Column& col : cols) {
    const std::uint64_t n = col.symbols.size();
    col.bias = col.has_null ? -2 : 0;
    std::uint64_t largest = n == 0 ? 0 : col.has_null ? n + 1 : n - 1;
    col.bit_width = largest == 0 ? 1 : static_cast<std::uint64_t>(std::bit_width(largest));
    col.bit_offset = bits;
    bits += col.bit_width;
    for (const QvdCellValue& s : col.symbols) {
      if (std::holds_alternative<std::int32_t>(s)) col.length += 5;
      else if (std::holds_alternative<double>(s)) col.length += 9;
      else col.length += std::get<std::string>(s).size() + 2;
    }
    col.offset = bytes;
    bytes += col.length;
  }
  const std::uint64_t record_size = (bits + 7) / 8;

  std::string symbol_area;
  symbol_area.reserve(static_cast<std::size_t>(bytes));
  for (const Column& col : cols) {
    for (const QvdCellValue& s : col.symbols) {
      if (const auto* i = std::get_if<std::int32_t>(&s)) {
        symbol_area.push_back('\x01');
        symbol_area.append(reinterpret_cast<const char*>(i), 4);
      } else if (const auto* d = std::get_if<double>(&s)) {
        symbol_area.push_back('\x02');
        symbol_area.append(reinterpret_cast<const char*>(d), 8);
      } else {
        symbol_area.push_back('\x04');
        symbol_area += std::get<std::string>(s);
        symbol_area.push_back('\0');
      }
    }
  }

  std::string record_area(static_cast<std::size_t>(rows.size() * record_size), '\0');
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t c = 0; c < cols.size(); ++c) {
      const Column& col = cols[c];
      std::int64_t position = positions[r * cols.size() + c];
      std::uint64_t stored = position < 0 ? 0 : static_cast<std::uint64_t>(position) + (col.bias == -2 ? 2 : 0);
      for (std::uint64_t k = 0; k < col.bit_width; ++k) {
        if (((stored >> k) & 1) == 0) continue;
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
    bool ints = false, doubles = false, texts = false;
    for (const QvdCellValue& s : col.symbols) {
      ints |= std::holds_alternative<std::int32_t>(s);
      doubles |= std::holds_alternative<double>(s);
      texts |= std::holds_alternative<std::string>(s);
    }
    if (col.symbols.empty() || (texts && (ints || doubles))) {
      line("      <Tags></Tags>");
    } else {
      line("      <Tags>");
      if (texts) {
        line("        <String>$text</String>");
      } else {
        line("        <String>$numeric</String>");
        if (!doubles) line("        <String>$integer</String>");
      }
      line("      </Tags>");
    }
    line("    </QvdFieldHeader>");
  }
  line("  </Fields>");
  line("  <Compression></Compression>");
  line(fmt::format("  <RecordByteSize>{}</RecordByteSize>", record_size));
  line(fmt::format("  <NoOfRecords>{}</NoOfRecords>", rows.size()));
  line(fmt::format("  <Offset>{}</Offset>", symbol_area.size()));
  line(fmt::format("  <Length>{}</Length>", record_area.size()));
  line("  <Comment></Comment>");
  line("  <Lineage></Lineage>");
  h += "</QvdTableHeader>";
  h.append("\r\n\0", 3);
  h += symbol_area;
  h += record_area;
  return h;
}

}  // namespace sorbel
