#include "duckdb-shell/json_output.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "engine/base/json/text.h"

namespace sorbel::shell {
namespace {

using Int128 = __int128;
using UInt128 = unsigned __int128;

std::string take_duckdb_string(char* text) {
  std::string value = text ? text : "";
  if (text) duckdb_free(text);
  return value;
}

// Owns a logical type handed out by the library.
struct TypeHandle {
  duckdb_logical_type type;
  explicit TypeHandle(duckdb_logical_type t) : type(t) {}
  ~TypeHandle() {
    if (type) duckdb_destroy_logical_type(&type);
  }
  TypeHandle(const TypeHandle&) = delete;
  TypeHandle& operator=(const TypeHandle&) = delete;
};

std::string quoted_key(std::string_view name) {
  std::string key;
  append_json_string(key, name);
  key.push_back(':');
  return key;
}

void append_uint128(std::string& out, UInt128 value) {
  // Most values fit 64 bits, whose conversion needs no 128-bit division per digit.
  if (value <= UINT64_MAX) {
    char small[24];
    auto [end, ec] = std::to_chars(small, small + sizeof small, static_cast<uint64_t>(value));
    out.append(small, end);
    return;
  }
  char buf[40];
  char* end = buf + sizeof buf;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  out.append(p, end);
}

void append_int128(std::string& out, Int128 value) {
  if (value < 0) {
    out.push_back('-');
    append_uint128(out, static_cast<UInt128>(0) - static_cast<UInt128>(value));
  } else {
    append_uint128(out, static_cast<UInt128>(value));
  }
}

template <typename T>
void append_integer(std::string& out, T value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

void append_decimal(std::string& out, Int128 value, uint8_t scale) {
  if (scale == 0) {
    append_int128(out, value);
    return;
  }
  UInt128 magnitude = value < 0 ? static_cast<UInt128>(0) - static_cast<UInt128>(value)
                                : static_cast<UInt128>(value);
  std::string digits;
  append_uint128(digits, magnitude);
  if (digits.size() <= scale) digits.insert(0, scale + 1 - digits.size(), '0');
  if (value < 0) out.push_back('-');
  out.append(digits, 0, digits.size() - scale);
  out.push_back('.');
  out.append(digits, digits.size() - scale, std::string::npos);
}

template <typename T>
void append_floating(std::string& out, T value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-Infinity" : "Infinity";
    return;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  out.append(text);
  // A whole number would read back as an integer; DuckDB writes 100.0, so do we.
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

Int128 hugeint_value(const duckdb_hugeint& h) {
  return static_cast<Int128>((static_cast<UInt128>(static_cast<uint64_t>(h.upper)) << 64) | h.lower);
}

UInt128 uhugeint_value(const duckdb_uhugeint& h) { return (static_cast<UInt128>(h.upper) << 64) | h.lower; }

Int128 stored_integer(const void* data, duckdb_type storage, idx_t row) {
  switch (storage) {
    case DUCKDB_TYPE_SMALLINT: return static_cast<const int16_t*>(data)[row];
    case DUCKDB_TYPE_INTEGER: return static_cast<const int32_t*>(data)[row];
    case DUCKDB_TYPE_BIGINT: return static_cast<const int64_t*>(data)[row];
    case DUCKDB_TYPE_HUGEINT: return hugeint_value(static_cast<const duckdb_hugeint*>(data)[row]);
    case DUCKDB_TYPE_UTINYINT: return static_cast<const uint8_t*>(data)[row];
    case DUCKDB_TYPE_USMALLINT: return static_cast<const uint16_t*>(data)[row];
    case DUCKDB_TYPE_UINTEGER: return static_cast<const uint32_t*>(data)[row];
    default: return 0;
  }
}

void append_list_items(std::string& out, duckdb_vector child, const ValueFormat& format, idx_t offset,
                       idx_t length) {
  out.push_back('[');
  for (idx_t i = 0; i < length; ++i) {
    if (i) out.push_back(',');
    append_json_value(out, child, format, offset + i);
  }
  out.push_back(']');
}

}  // namespace

bool printed_as_text(duckdb_type type) {
  switch (type) {
    case DUCKDB_TYPE_BOOLEAN:
    case DUCKDB_TYPE_TINYINT:
    case DUCKDB_TYPE_SMALLINT:
    case DUCKDB_TYPE_INTEGER:
    case DUCKDB_TYPE_BIGINT:
    case DUCKDB_TYPE_UTINYINT:
    case DUCKDB_TYPE_USMALLINT:
    case DUCKDB_TYPE_UINTEGER:
    case DUCKDB_TYPE_UBIGINT:
    case DUCKDB_TYPE_HUGEINT:
    case DUCKDB_TYPE_UHUGEINT:
    case DUCKDB_TYPE_FLOAT:
    case DUCKDB_TYPE_DOUBLE:
    case DUCKDB_TYPE_DECIMAL:
    case DUCKDB_TYPE_VARCHAR:
    case DUCKDB_TYPE_ENUM:
    case DUCKDB_TYPE_LIST:
    case DUCKDB_TYPE_ARRAY:
    case DUCKDB_TYPE_STRUCT:
    case DUCKDB_TYPE_MAP:
    case DUCKDB_TYPE_UNION:
    case DUCKDB_TYPE_SQLNULL:
      return false;
    default:
      return true;
  }
}

bool holds_text_type(const ValueFormat& format) {
  if (printed_as_text(format.type)) return true;
  for (const auto& child : format.children) {
    if (holds_text_type(child)) return true;
  }
  return false;
}

ValueFormat make_value_format(duckdb_logical_type type) {
  ValueFormat format;
  format.type = duckdb_get_type_id(type);
  switch (format.type) {
    case DUCKDB_TYPE_DECIMAL:
      format.storage = duckdb_decimal_internal_type(type);
      format.scale = duckdb_decimal_scale(type);
      break;
    case DUCKDB_TYPE_ENUM: {
      format.storage = duckdb_enum_internal_type(type);
      uint32_t size = duckdb_enum_dictionary_size(type);
      format.enum_values.reserve(size);
      format.enum_texts.reserve(size);
      for (uint32_t i = 0; i < size; ++i) {
        std::string text = take_duckdb_string(duckdb_enum_dictionary_value(type, i));
        std::string quoted;
        append_json_string(quoted, text);
        format.enum_values.push_back(std::move(quoted));
        format.enum_texts.push_back(std::move(text));
      }
      break;
    }
    case DUCKDB_TYPE_LIST: {
      TypeHandle child(duckdb_list_type_child_type(type));
      format.children.push_back(make_value_format(child.type));
      break;
    }
    case DUCKDB_TYPE_ARRAY: {
      TypeHandle child(duckdb_array_type_child_type(type));
      format.array_size = duckdb_array_type_array_size(type);
      format.children.push_back(make_value_format(child.type));
      break;
    }
    case DUCKDB_TYPE_MAP: {
      TypeHandle key(duckdb_map_type_key_type(type));
      TypeHandle value(duckdb_map_type_value_type(type));
      format.children.push_back(make_value_format(key.type));
      format.children.push_back(make_value_format(value.type));
      break;
    }
    case DUCKDB_TYPE_STRUCT: {
      idx_t count = duckdb_struct_type_child_count(type);
      for (idx_t i = 0; i < count; ++i) {
        format.keys.push_back(quoted_key(take_duckdb_string(duckdb_struct_type_child_name(type, i))));
        TypeHandle child(duckdb_struct_type_child_type(type, i));
        format.children.push_back(make_value_format(child.type));
      }
      break;
    }
    case DUCKDB_TYPE_UNION: {
      idx_t count = duckdb_union_type_member_count(type);
      for (idx_t i = 0; i < count; ++i) {
        format.keys.push_back(quoted_key(take_duckdb_string(duckdb_union_type_member_name(type, i))));
        TypeHandle child(duckdb_union_type_member_type(type, i));
        format.children.push_back(make_value_format(child.type));
      }
      break;
    }
    default:
      break;
  }
  return format;
}

std::string_view string_at(duckdb_vector vector, idx_t row) {
  auto* entry = &static_cast<duckdb_string_t*>(duckdb_vector_get_data(vector))[row];
  uint32_t length = entry->value.inlined.length;
  if (length <= 12) return {entry->value.inlined.inlined, length};
  return {entry->value.pointer.ptr, length};
}

void append_json_double(std::string& out, double value) { append_floating(out, value); }

__int128 stored_integer_at(duckdb_vector vector, const ValueFormat& format, idx_t row) {
  return stored_integer(duckdb_vector_get_data(vector), format.storage, row);
}

void append_json_value(std::string& out, duckdb_vector vector, const ValueFormat& format, idx_t row) {
  uint64_t* validity = duckdb_vector_get_validity(vector);
  if (validity && !duckdb_validity_row_is_valid(validity, row)) {
    out += "null";
    return;
  }
  void* data = duckdb_vector_get_data(vector);
  switch (format.type) {
    case DUCKDB_TYPE_BOOLEAN: out += static_cast<const bool*>(data)[row] ? "true" : "false"; return;
    case DUCKDB_TYPE_TINYINT: append_integer(out, static_cast<const int8_t*>(data)[row]); return;
    case DUCKDB_TYPE_SMALLINT: append_integer(out, static_cast<const int16_t*>(data)[row]); return;
    case DUCKDB_TYPE_INTEGER: append_integer(out, static_cast<const int32_t*>(data)[row]); return;
    case DUCKDB_TYPE_BIGINT: append_integer(out, static_cast<const int64_t*>(data)[row]); return;
    case DUCKDB_TYPE_UTINYINT: append_integer(out, static_cast<const uint8_t*>(data)[row]); return;
    case DUCKDB_TYPE_USMALLINT: append_integer(out, static_cast<const uint16_t*>(data)[row]); return;
    case DUCKDB_TYPE_UINTEGER: append_integer(out, static_cast<const uint32_t*>(data)[row]); return;
    case DUCKDB_TYPE_UBIGINT: append_integer(out, static_cast<const uint64_t*>(data)[row]); return;
    case DUCKDB_TYPE_HUGEINT:
      append_int128(out, hugeint_value(static_cast<const duckdb_hugeint*>(data)[row]));
      return;
    case DUCKDB_TYPE_UHUGEINT:
      append_uint128(out, uhugeint_value(static_cast<const duckdb_uhugeint*>(data)[row]));
      return;
    case DUCKDB_TYPE_FLOAT: append_floating(out, static_cast<const float*>(data)[row]); return;
    case DUCKDB_TYPE_DOUBLE: append_floating(out, static_cast<const double*>(data)[row]); return;
    case DUCKDB_TYPE_DECIMAL: append_decimal(out, stored_integer(data, format.storage, row), format.scale); return;
    case DUCKDB_TYPE_VARCHAR:
      if (format.raw_json) {
        out.append(string_at(vector, row));
      } else {
        append_json_string(out, string_at(vector, row));
      }
      return;
    case DUCKDB_TYPE_ENUM: {
      auto index = static_cast<std::size_t>(stored_integer(data, format.storage, row));
      if (index < format.enum_values.size()) {
        out += format.enum_values[index];
      } else {
        out += "null";
      }
      return;
    }
    case DUCKDB_TYPE_LIST: {
      const auto& entry = static_cast<const duckdb_list_entry*>(data)[row];
      append_list_items(out, duckdb_list_vector_get_child(vector), format.children[0], entry.offset, entry.length);
      return;
    }
    case DUCKDB_TYPE_ARRAY:
      append_list_items(out, duckdb_array_vector_get_child(vector), format.children[0], row * format.array_size,
                        format.array_size);
      return;
    case DUCKDB_TYPE_MAP: {
      const auto& entry = static_cast<const duckdb_list_entry*>(data)[row];
      duckdb_vector entries = duckdb_list_vector_get_child(vector);
      duckdb_vector keys = duckdb_struct_vector_get_child(entries, 0);
      duckdb_vector values = duckdb_struct_vector_get_child(entries, 1);
      const ValueFormat& key_format = format.children[0];
      out.push_back('{');
      for (idx_t i = 0; i < entry.length; ++i) {
        if (i) out.push_back(',');
        // Object keys must be strings: a VARCHAR key is used as it is, any other key by its JSON text.
        if (key_format.type == DUCKDB_TYPE_VARCHAR && !key_format.raw_json) {
          append_json_value(out, keys, key_format, entry.offset + i);
        } else {
          std::string key;
          append_json_value(key, keys, key_format, entry.offset + i);
          append_json_string(out, key);
        }
        out.push_back(':');
        append_json_value(out, values, format.children[1], entry.offset + i);
      }
      out.push_back('}');
      return;
    }
    case DUCKDB_TYPE_STRUCT:
      out.push_back('{');
      for (std::size_t i = 0; i < format.children.size(); ++i) {
        if (i) out.push_back(',');
        out += format.keys[i];
        append_json_value(out, duckdb_struct_vector_get_child(vector, i), format.children[i], row);
      }
      out.push_back('}');
      return;
    case DUCKDB_TYPE_UNION: {
      // Child 0 holds the tag; member k is child k + 1.
      duckdb_vector tags = duckdb_struct_vector_get_child(vector, 0);
      auto tag = static_cast<const uint8_t*>(duckdb_vector_get_data(tags))[row];
      if (tag >= format.children.size()) {
        out += "null";
        return;
      }
      append_json_value(out, duckdb_struct_vector_get_child(vector, tag + 1), format.children[tag], row);
      return;
    }
    default:
      // Text-printed types are cast to VARCHAR before they get here (see printed_as_text).
      out += "null";
      return;
  }
}

}  // namespace sorbel::shell
