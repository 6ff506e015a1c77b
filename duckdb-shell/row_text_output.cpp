#include "duckdb-shell/row_text_output.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "engine/base/json/exact_number.h"
#include "engine/base/json/text.h"
#include "engine/base/row_text_frame.h"
#include "engine/base/utf8.h"

namespace sorbel::shell {
namespace {

// The engine's readers take 128 levels of nesting, the result's array and the row's object
// included; a value nested deeper than this is left to them, so that they give their error.
constexpr int kMaxValueDepth = 100;

// Integers up to 2^53 and the powers of ten up to 10^22 are exact doubles; a decimal of at most
// 15 significant digits is held by the nearest double, whose shortest text gives its digits back.
constexpr __int128 kFifteenDigits = 999'999'999'999'999;
constexpr std::array<double, 23> kExactPowersOfTen = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

std::string valid_utf8(std::string text) { return is_valid_utf8(text) ? std::move(text) : utf8_lossy(text); }

// Whether values of `format` can be printed as row texts; makes its keys and enum texts valid
// UTF-8 on the way (replacing inside a quoted text gives what replacing before quoting gives:
// the quotes and escapes are ASCII, and a replacement never spans an ASCII byte).
bool prepare_format(ValueFormat& format, int depth) {
  // Text DuckDB's to_json made is JSON of its own making: the general reader rewrites it.
  if (format.raw_json) return false;
  switch (format.type) {
    // Two keys of a map may give the same text; the general reader then keeps one of them.
    case DUCKDB_TYPE_MAP: return false;
    case DUCKDB_TYPE_LIST:
    case DUCKDB_TYPE_ARRAY:
    case DUCKDB_TYPE_STRUCT:
      if (++depth > kMaxValueDepth) return false;
      break;
    default: break;
  }
  for (std::string& key : format.keys) key = valid_utf8(std::move(key));
  if (format.type == DUCKDB_TYPE_STRUCT) {
    std::vector<std::string_view> sorted(format.keys.begin(), format.keys.end());
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return false;
  }
  for (std::string& value : format.enum_values) value = valid_utf8(std::move(value));
  for (std::string& text : format.enum_texts) text = valid_utf8(std::move(text));
  for (ValueFormat& child : format.children) {
    if (!prepare_format(child, depth)) return false;
  }
  return true;
}

void append_text(std::string& out, std::string_view text) {
  if (append_plain_json_string(out, text)) return;
  if (is_valid_utf8(text)) {
    append_json_string(out, text);
  } else {
    append_json_string(out, utf8_lossy(text));
  }
}

void append_row_value(std::string& out, duckdb_vector vector, const ValueFormat& format, idx_t row,
                      RowTextScratch& scratch);

void append_row_items(std::string& out, duckdb_vector child, const ValueFormat& format, idx_t offset, idx_t length,
                      RowTextScratch& scratch) {
  out.push_back('[');
  for (idx_t i = 0; i < length; ++i) {
    if (i) out.push_back(',');
    append_row_value(out, child, format, offset + i, scratch);
  }
  out.push_back(']');
}

// A number as the JSON mode prints it, then as that text reads.
void append_number_as_read(std::string& out, duckdb_vector vector, const ValueFormat& format, idx_t row,
                           RowTextScratch& scratch) {
  scratch.number.clear();
  append_json_value(scratch.number, vector, format, row);
  append_json_number_as_read(out, scratch.number);
}

void append_row_value(std::string& out, duckdb_vector vector, const ValueFormat& format, idx_t row,
                      RowTextScratch& scratch) {
  uint64_t* validity = duckdb_vector_get_validity(vector);
  if (validity && !duckdb_validity_row_is_valid(validity, row)) {
    out += "null";
    return;
  }
  void* data = duckdb_vector_get_data(vector);
  switch (format.type) {
    case DUCKDB_TYPE_DECIMAL:
      if (format.scale > 0 && format.scale <= kExactPowersOfTen.size() - 1) {
        // The digits and the power of ten are both exact doubles, so their quotient is the
        // decimal correctly rounded: the very double its text reads as. Longer decimals may stay
        // exact numbers, which the general rule decides.
        const __int128 digits = stored_integer_at(vector, format, row);
        if (digits >= -kFifteenDigits && digits <= kFifteenDigits) {
          append_double_shortest(out, static_cast<double>(digits) / kExactPowersOfTen[format.scale]);
          return;
        }
      }
      append_number_as_read(out, vector, format, row, scratch);
      return;
    case DUCKDB_TYPE_HUGEINT:
    case DUCKDB_TYPE_UHUGEINT:
      append_number_as_read(out, vector, format, row, scratch);
      return;
    case DUCKDB_TYPE_FLOAT:
      if (!std::isfinite(static_cast<const float*>(data)[row])) {
        scratch.non_finite = true;
        out += "null";
        return;
      }
      // A float's shortest text reads as a double of its own, not as the float widened.
      append_number_as_read(out, vector, format, row, scratch);
      return;
    case DUCKDB_TYPE_DOUBLE: {
      // The JSON mode's shortest text reads back as this very double.
      const double value = static_cast<const double*>(data)[row];
      if (std::isfinite(value)) {
        append_double_shortest(out, value);
      } else {
        scratch.non_finite = true;
        out += "null";
      }
      return;
    }
    case DUCKDB_TYPE_VARCHAR: append_text(out, string_at(vector, row)); return;
    case DUCKDB_TYPE_LIST: {
      const auto& entry = static_cast<const duckdb_list_entry*>(data)[row];
      append_row_items(out, duckdb_list_vector_get_child(vector), format.children[0], entry.offset, entry.length,
                       scratch);
      return;
    }
    case DUCKDB_TYPE_ARRAY:
      append_row_items(out, duckdb_array_vector_get_child(vector), format.children[0], row * format.array_size,
                       format.array_size, scratch);
      return;
    case DUCKDB_TYPE_STRUCT:
      out.push_back('{');
      for (std::size_t i = 0; i < format.children.size(); ++i) {
        if (i) out.push_back(',');
        out += format.keys[i];
        append_row_value(out, duckdb_struct_vector_get_child(vector, i), format.children[i], row, scratch);
      }
      out.push_back('}');
      return;
    case DUCKDB_TYPE_UNION: {
      duckdb_vector tags = duckdb_struct_vector_get_child(vector, 0);
      auto tag = static_cast<const uint8_t*>(duckdb_vector_get_data(tags))[row];
      if (tag >= format.children.size()) {
        out += "null";
        return;
      }
      append_row_value(out, duckdb_struct_vector_get_child(vector, tag + 1), format.children[tag], row, scratch);
      return;
    }
    default:
      // Booleans, integers of up to 64 bits and enum values read back as they are printed.
      append_json_value(out, vector, format, row);
      return;
  }
}

// The message text of a value: a string's own text, nothing for null, any other value's row
// text. False when there is none.
bool append_message_text(std::string& out, duckdb_vector vector, const ValueFormat& format, idx_t row,
                         RowTextScratch& scratch) {
  uint64_t* validity = duckdb_vector_get_validity(vector);
  if (validity && !duckdb_validity_row_is_valid(validity, row)) return false;
  switch (format.type) {
    case DUCKDB_TYPE_SQLNULL: return false;  // printed as null
    case DUCKDB_TYPE_VARCHAR: {
      const std::string_view text = string_at(vector, row);
      if (is_valid_utf8(text)) {
        out += text;
      } else {
        out += utf8_lossy(text);
      }
      return true;
    }
    case DUCKDB_TYPE_ENUM: {
      const auto index = static_cast<std::size_t>(stored_integer_at(vector, format, row));
      if (index >= format.enum_texts.size()) return false;  // printed as null
      out += format.enum_texts[index];
      return true;
    }
    case DUCKDB_TYPE_UNION: {
      duckdb_vector tags = duckdb_struct_vector_get_child(vector, 0);
      auto tag = static_cast<const uint8_t*>(duckdb_vector_get_data(tags))[row];
      if (tag >= format.children.size()) return false;
      return append_message_text(out, duckdb_struct_vector_get_child(vector, tag + 1), format.children[tag], row,
                                 scratch);
    }
    default:
      // NaN included: its row text is null, but the value is a number, so it has a message.
      append_row_value(out, vector, format, row, scratch);
      return true;
  }
}

}  // namespace

std::optional<RowTextLayout> row_text_layout(const std::vector<std::string>& names,
                                             const std::vector<ValueFormat>& formats,
                                             std::string_view message_column) {
  RowTextLayout layout;
  layout.formats = formats;
  std::vector<std::string> valid_names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!prepare_format(layout.formats[i], 0)) return std::nullopt;
    valid_names.push_back(valid_utf8(names[i]));
  }
  // A name given twice makes the row's object keep one of the values.
  std::vector<std::string_view> sorted(valid_names.begin(), valid_names.end());
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return std::nullopt;
  for (std::size_t i = 0; i < valid_names.size(); ++i) {
    std::string key(1, i == 0 ? '{' : ',');
    append_json_string(key, valid_names[i]);
    key.push_back(':');
    layout.keys.push_back(std::move(key));
    layout.names.push_back(valid_names[i]);
    if (!message_column.empty() && !layout.message_column && valid_names[i] == message_column)
      layout.message_column = i;
  }
  layout.simple = !layout.message_column && !layout.formats.empty() &&
                  std::all_of(layout.formats.begin(), layout.formats.end(), [](const ValueFormat& format) {
                    return format.type == DUCKDB_TYPE_VARCHAR || format.type == DUCKDB_TYPE_BIGINT ||
                           format.type == DUCKDB_TYPE_INTEGER;
                  });
  return layout;
}

void row_text_columns(duckdb_data_chunk chunk, std::vector<RowTextColumn>& columns) {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    RowTextColumn& column = columns[i];
    column.vector = duckdb_data_chunk_get_vector(chunk, i);
    column.validity = duckdb_vector_get_validity(column.vector);
    column.data = duckdb_vector_get_data(column.vector);
  }
}

namespace {

// A column's value in a row text: the most common types straight from the chunk's data, the
// others through append_row_value.
void append_column_value(std::string& out, const RowTextColumn& column, const ValueFormat& format, idx_t row,
                         RowTextScratch& scratch) {
  if (column.validity && !duckdb_validity_row_is_valid(column.validity, row)) {
    out += "null";
    return;
  }
  switch (format.type) {
    case DUCKDB_TYPE_VARCHAR: {
      const auto& entry = static_cast<const duckdb_string_t*>(column.data)[row];
      const uint32_t length = entry.value.inlined.length;
      append_text(out, length <= 12 ? std::string_view(entry.value.inlined.inlined, length)
                                    : std::string_view(entry.value.pointer.ptr, length));
      return;
    }
    case DUCKDB_TYPE_BIGINT:
    case DUCKDB_TYPE_INTEGER: {
      const int64_t value = format.type == DUCKDB_TYPE_BIGINT ? static_cast<const int64_t*>(column.data)[row]
                                                              : static_cast<const int32_t*>(column.data)[row];
      char digits[24];
      const auto written = std::to_chars(digits, digits + sizeof digits, value);
      out.append(digits, static_cast<std::size_t>(written.ptr - digits));
      return;
    }
    default: append_row_value(out, column.vector, format, row, scratch); return;
  }
}

// Copies a few bytes without a call: most keys and values of a row are short.
inline void copy_bytes(char* to, const char* from, std::size_t n) {
  if (n > 16) {
    std::memcpy(to, from, n);
  } else if (n >= 8) {
    std::uint64_t head, tail;
    std::memcpy(&head, from, 8);
    std::memcpy(&tail, from + n - 8, 8);
    std::memcpy(to, &head, 8);
    std::memcpy(to + n - 8, &tail, 8);
  } else if (n >= 4) {
    std::uint32_t head, tail;
    std::memcpy(&head, from, 4);
    std::memcpy(&tail, from + n - 4, 4);
    std::memcpy(to, &head, 4);
    std::memcpy(to + n - 4, &tail, 4);
  } else {
    for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
  }
}

// The row text of a row of a simple layout, the very text the general way writes, built in one
// buffer and appended whole. False, with nothing appended, when a text in it needs escaping or
// checking, or the row is longer than the buffer: the general way writes that row.
constexpr std::size_t kSimpleRowBytes = 2048;

bool append_simple_row(std::string& out, const RowTextLayout& layout, const std::vector<RowTextColumn>& columns,
                       idx_t row) {
  char buffer[kSimpleRowBytes];
  char* p = buffer;
  const char* const end = buffer + kSimpleRowBytes;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const std::string& key = layout.keys[i];
    // The longest value below: an integer of 20 characters, or a text and its quotes.
    if (key.size() + 24 > static_cast<std::size_t>(end - p)) return false;
    copy_bytes(p, key.data(), key.size());
    p += key.size();
    const RowTextColumn& column = columns[i];
    if (column.validity && !duckdb_validity_row_is_valid(column.validity, row)) {
      std::memcpy(p, "null", 4);
      p += 4;
      continue;
    }
    switch (layout.formats[i].type) {
      case DUCKDB_TYPE_VARCHAR: {
        const auto& entry = static_cast<const duckdb_string_t*>(column.data)[row];
        const uint32_t length = entry.value.inlined.length;
        const char* text = length <= 12 ? entry.value.inlined.inlined : entry.value.pointer.ptr;
        if (length + 2 > static_cast<std::size_t>(end - p) || !is_plain_json_text(std::string_view(text, length)))
          return false;
        *p++ = '"';
        copy_bytes(p, text, length);
        p += length;
        *p++ = '"';
        break;
      }
      case DUCKDB_TYPE_BIGINT: p = std::to_chars(p, p + 24, static_cast<const int64_t*>(column.data)[row]).ptr; break;
      case DUCKDB_TYPE_INTEGER: p = std::to_chars(p, p + 24, static_cast<const int32_t*>(column.data)[row]).ptr; break;
      default: return false;
    }
  }
  if (end - p < 2) return false;
  *p++ = '}';
  *p++ = '\n';
  out.append(buffer, static_cast<std::size_t>(p - buffer));
  return true;
}

}  // namespace

void append_row_text_record(std::string& out, const RowTextLayout& layout, const std::vector<RowTextColumn>& columns,
                            idx_t row, RowTextScratch& scratch) {
  if (layout.simple && append_simple_row(out, layout, columns, row)) return;
  const std::size_t record_start = out.size();
  scratch.non_finite = false;
  std::optional<std::size_t> non_finite_column;
  if (layout.message_column) {
    const std::size_t c = *layout.message_column;
    scratch.message.clear();
    if (append_message_text(scratch.message, columns[c].vector, layout.formats[c], row, scratch)) {
      out.push_back(kRowTextsMessage);
      char digits[24];
      auto written = std::to_chars(digits, digits + sizeof digits, scratch.message.size());
      out.append(digits, written.ptr);
      out.push_back(kRowTextsMessageEnd);
      out += scratch.message;
    }
  }
  if (layout.keys.empty()) out.push_back('{');
  scratch.non_finite = false;
  for (std::size_t i = 0; i < layout.keys.size(); ++i) {
    out += layout.keys[i];
    append_column_value(out, columns[i], layout.formats[i], row, scratch);
    if (scratch.non_finite && !non_finite_column) non_finite_column = i;
  }
  out.append("}\n", 2);
  if (non_finite_column) {
    // The mark goes before the record, so that the reader refuses the row before it takes it.
    const std::string& name = layout.names[*non_finite_column];
    std::string mark(1, kRowTextsNonFinite);
    mark += std::to_string(name.size());
    mark.push_back(kRowTextsMessageEnd);
    mark += name;
    out.insert(record_start, mark);
  }
}

}  // namespace sorbel::shell
