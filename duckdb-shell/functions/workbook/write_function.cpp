#include "duckdb-shell/functions/workbook/write_function.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "duckdb-shell/functions/workbook/sheet_writer.h"
#include "duckdb-shell/json_output.h"
#include "engine/base/civil_date.h"
#include "engine/base/text.h"

namespace sorbel {

namespace xlsx_write_detail {

using shell::ValueFormat;

struct WriteSpec {
  bool header = false;
  std::string sheet = "Sheet1";
  std::uint64_t row_limit = kXlsxMaxRows;
  std::vector<std::string> names;
  std::vector<ValueFormat> formats;
};

struct WriteState {
  std::mutex mu;
  std::unique_ptr<XlsxSheetWriter> sheet;  // removes the workbook when dropped unclosed
};

std::string take(char* s) {
  std::string out = s ? s : "";
  if (s) duckdb_free(s);
  return out;
}

std::string value_text(duckdb_value v) { return take(duckdb_get_varchar(v)); }

bool written_natively(duckdb_type t) {
  switch (t) {
    case DUCKDB_TYPE_BOOLEAN: case DUCKDB_TYPE_TINYINT: case DUCKDB_TYPE_SMALLINT: case DUCKDB_TYPE_INTEGER:
    case DUCKDB_TYPE_BIGINT: case DUCKDB_TYPE_UTINYINT: case DUCKDB_TYPE_USMALLINT: case DUCKDB_TYPE_UINTEGER:
    case DUCKDB_TYPE_UBIGINT: case DUCKDB_TYPE_FLOAT: case DUCKDB_TYPE_DOUBLE: case DUCKDB_TYPE_DECIMAL:
    case DUCKDB_TYPE_HUGEINT: case DUCKDB_TYPE_UHUGEINT: case DUCKDB_TYPE_DATE: case DUCKDB_TYPE_TIME:
    case DUCKDB_TYPE_TIMESTAMP: case DUCKDB_TYPE_TIMESTAMP_S: case DUCKDB_TYPE_TIMESTAMP_MS:
    case DUCKDB_TYPE_TIMESTAMP_NS: case DUCKDB_TYPE_TIMESTAMP_TZ: case DUCKDB_TYPE_VARCHAR: case DUCKDB_TYPE_ENUM:
    case DUCKDB_TYPE_UUID: case DUCKDB_TYPE_SQLNULL:
      return true;
    default: return false;
  }
}

bool nested(duckdb_type t) {
  return t == DUCKDB_TYPE_LIST || t == DUCKDB_TYPE_ARRAY || t == DUCKDB_TYPE_STRUCT || t == DUCKDB_TYPE_MAP ||
         t == DUCKDB_TYPE_UNION;
}

void delete_spec(void* p) { delete static_cast<WriteSpec*>(p); }
void delete_state(void* p) { delete static_cast<WriteState*>(p); }

void bind(duckdb_copy_function_bind_info info) {
  auto spec = std::make_unique<WriteSpec>();
  if (duckdb_value options = duckdb_copy_function_bind_get_options(info)) {
    duckdb_logical_type type = duckdb_get_value_type(options);
    const idx_t count = duckdb_get_type_id(type) == DUCKDB_TYPE_STRUCT ? duckdb_struct_type_child_count(type) : 0;
    std::string error;
    for (idx_t i = 0; i < count && error.empty(); ++i) {
      const std::string name = ascii_lower(take(duckdb_struct_type_child_name(type, i)));
      duckdb_value child = duckdb_get_struct_child(options, i);
      const std::string text = value_text(child);
      duckdb_destroy_value(&child);
      if (name == "header") {
        const std::string t = ascii_lower(text);
        if (t == "true" || t == "1") spec->header = true;
        else if (t == "false" || t == "0") spec->header = false;
        else error = fmt::format("HEADER must be true or false, not '{}'", text);
      } else if (name == "sheet") {
        spec->sheet = text;
      } else if (name == "sheet_row_limit") {
        std::uint64_t limit = 0;
        for (char c : text) {
          if (c < '0' || c > '9' || limit > kXlsxMaxRows) {
            limit = 0;
            break;
          }
          limit = limit * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (limit == 0 || limit > kXlsxMaxRows) error = fmt::format("SHEET_ROW_LIMIT must be from 1 to {}", kXlsxMaxRows);
        spec->row_limit = limit;
      } else if (name != "use_tmp_file") {
        error = fmt::format("Unrecognized option for xlsx: {}", name);
      }
    }
    duckdb_destroy_value(&options);
    if (!error.empty()) {
      duckdb_copy_function_bind_set_error(info, error.c_str());
      return;
    }
  }
  duckdb_logical_type row = duckdb_copy_function_bind_get_column_count(info) == 1
                                ? duckdb_copy_function_bind_get_column_type(info, 0)
                                : nullptr;
  if (!row || duckdb_get_type_id(row) != DUCKDB_TYPE_STRUCT) {
    if (row) duckdb_destroy_logical_type(&row);
    duckdb_copy_function_bind_set_error(info, "sorbel_xlsx writes one STRUCT column, one value per row");
    return;
  }
  const idx_t fields = duckdb_struct_type_child_count(row);
  for (idx_t i = 0; i < fields; ++i) {
    spec->names.push_back(take(duckdb_struct_type_child_name(row, i)));
    duckdb_logical_type child = duckdb_struct_type_child_type(row, i);
    spec->formats.push_back(shell::make_value_format(child));
    duckdb_destroy_logical_type(&child);
    const ValueFormat& f = spec->formats.back();
    if (!written_natively(f.type) && !(nested(f.type) && !shell::holds_text_type(f))) {
      duckdb_destroy_logical_type(&row);
      duckdb_copy_function_bind_set_error(
          info, fmt::format("column \"{}\" cannot be written to a workbook here; cast it to VARCHAR first", spec->names.back())
                    .c_str());
      return;
    }
  }
  duckdb_destroy_logical_type(&row);
  duckdb_copy_function_bind_set_bind_data(info, spec.release(), delete_spec);
}

void init(duckdb_copy_function_global_init_info info) {
  const WriteSpec& spec = *static_cast<WriteSpec*>(duckdb_copy_function_global_init_get_bind_data(info));
  auto state = std::make_unique<WriteState>();
  auto sheet = XlsxSheetWriter::create(duckdb_copy_function_global_init_get_file_path(info), spec.sheet,
                                       static_cast<std::uint32_t>(spec.names.size()));
  if (!sheet) {
    duckdb_copy_function_global_init_set_error(info, sheet.error().c_str());
    return;
  }
  state->sheet = std::move(*sheet);
  if (spec.header) {
    state->sheet->begin_row();
    for (std::size_t c = 0; c < spec.names.size(); ++c) state->sheet->text(static_cast<std::uint32_t>(c), spec.names[c]);
    state->sheet->end_row();
  }
  duckdb_copy_function_global_init_set_global_state(info, state.release(), delete_state);
}

template <typename T>
T at(duckdb_vector v, idx_t row) {
  return static_cast<const T*>(duckdb_vector_get_data(v))[row];
}

// The integers a double holds exactly, all of them: a workbook number is a double.
constexpr double kExactIntegers = 9007199254740992.0;  // 2^53

// Dates by days since 1970-01-01. Before 1900-03-01 Excel numbers days as if 1900 had a 29
// February, which readers take differently; after 9999-12-31 it has no dates.
constexpr std::int64_t kFirstDay = -25508;  // 1900-03-01
constexpr std::int64_t kLastDay = 2932896;  // 9999-12-31
constexpr double kEpochSerial = 25569.0;    // 1970-01-01 in the 1900 date system
constexpr std::int64_t kMicrosPerDay = 86400000000;

// "2024-01-31" for days since 1970-01-01.
std::string date_text(std::int64_t days) {
  const CivilDate c = civil_from_days(days);
  return fmt::format("{}-{:02}-{:02}", c.year, c.month, c.day);
}

std::string clock_text(std::int64_t micros_of_day) {
  const std::int64_t s = micros_of_day / 1000000;
  std::string out = fmt::format("{:02}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
  if (micros_of_day % 1000000) out += fmt::format(".{:06}", micros_of_day % 1000000);
  return out;
}

std::string uuid_text(const duckdb_hugeint& h) {
  const std::uint64_t upper = static_cast<std::uint64_t>(h.upper) ^ (1ull << 63);
  const std::uint64_t lower = h.lower;
  std::string hex = fmt::format("{:016x}{:016x}", upper, lower);
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4), hex.substr(20));
}

std::string int128_text(__int128 v) {
  if (v == 0) return "0";
  const bool negative = v < 0;
  unsigned __int128 u = negative ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
  std::string digits;
  for (; u > 0; u /= 10) digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
  return negative ? "-" + digits : digits;
}

std::string decimal_text(__int128 stored, int scale) {
  std::string digits = int128_text(stored < 0 ? -stored : stored);
  if (scale > 0) {
    if (digits.size() <= static_cast<std::size_t>(scale)) digits.insert(0, static_cast<std::size_t>(scale) + 1 - digits.size(), '0');
    digits.insert(digits.size() - static_cast<std::size_t>(scale), ".");
  }
  return stored < 0 ? "-" + digits : digits;
}

constexpr const char* kKeepAsText = "; cast the column to VARCHAR to keep it as text";

// Writes one value, or says why the workbook cannot hold it as it is: a workbook number is a
// double, a workbook date-time counts days and keeps milliseconds, a cell holds 32,767
// characters. A value that would read back otherwise is refused, never written changed.
std::optional<std::string> write_value(XlsxSheetWriter& sheet, std::uint32_t c, duckdb_vector v, const ValueFormat& f,
                                       idx_t row) {
  auto beyond = [](const std::string& digits) {
    return fmt::format("{} is beyond the integers a workbook number holds exactly (up to 2^53 = 9007199254740992 "
                       "either side of 0){}",
                       digits, kKeepAsText);
  };
  auto outside = [](const std::string& shown) {
    return fmt::format("{} is outside 1900-03-01 to 9999-12-31, the dates every workbook reader takes alike{}", shown,
                       kKeepAsText);
  };
  auto integer = [&](__int128 n) -> std::optional<std::string> {
    if (n > static_cast<__int128>(kExactIntegers) || n < -static_cast<__int128>(kExactIntegers))
      return beyond(int128_text(n));
    sheet.number_text(c, int128_text(n));
    return std::nullopt;
  };
  auto real = [&](double d) -> std::optional<std::string> {
    if (!std::isfinite(d))
      return fmt::format("{} has no workbook form (a cell holds finite numbers only){}",
                         std::isnan(d) ? "NaN" : d > 0 ? "Infinity" : "-Infinity", kKeepAsText);
    sheet.number(c, d);
    return std::nullopt;
  };
  // A point in time as microseconds since 1970-01-01, as a serial date-time.
  auto moment = [&](std::int64_t micros, XlsxNumberStyle style) -> std::optional<std::string> {
    std::int64_t days = micros / kMicrosPerDay, of_day = micros % kMicrosPerDay;
    if (of_day < 0) days -= 1, of_day += kMicrosPerDay;
    const std::string shown = style == XlsxNumberStyle::Date ? date_text(days) : date_text(days) + " " + clock_text(of_day);
    if (days < kFirstDay || days > kLastDay) return outside(shown);
    if (of_day % 1000)
      return fmt::format("{} has digits below the millisecond, which a workbook date-time does not keep; round it "
                         "first (date_trunc('millisecond', ...)){}",
                         shown, kKeepAsText);
    sheet.number(c, static_cast<double>(days) + kEpochSerial + static_cast<double>(of_day / 1000) / 86400000.0, style);
    return std::nullopt;
  };
  switch (f.type) {
    case DUCKDB_TYPE_BOOLEAN: sheet.boolean(c, at<bool>(v, row)); return std::nullopt;
    case DUCKDB_TYPE_TINYINT: return integer(at<std::int8_t>(v, row));
    case DUCKDB_TYPE_SMALLINT: return integer(at<std::int16_t>(v, row));
    case DUCKDB_TYPE_INTEGER: return integer(at<std::int32_t>(v, row));
    case DUCKDB_TYPE_BIGINT: return integer(at<std::int64_t>(v, row));
    case DUCKDB_TYPE_UTINYINT: return integer(at<std::uint8_t>(v, row));
    case DUCKDB_TYPE_USMALLINT: return integer(at<std::uint16_t>(v, row));
    case DUCKDB_TYPE_UINTEGER: return integer(at<std::uint32_t>(v, row));
    case DUCKDB_TYPE_UBIGINT: return integer(at<std::uint64_t>(v, row));
    case DUCKDB_TYPE_HUGEINT: {
      const auto h = at<duckdb_hugeint>(v, row);
      return integer(static_cast<__int128>(static_cast<unsigned __int128>(static_cast<std::uint64_t>(h.upper)) << 64 |
                                           h.lower));
    }
    case DUCKDB_TYPE_UHUGEINT: {
      const auto h = at<duckdb_uhugeint>(v, row);
      if (h.upper != 0) {
        unsigned __int128 u = static_cast<unsigned __int128>(h.upper) << 64 | h.lower;
        std::string digits;
        for (; u > 0; u /= 10) digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
        return beyond(digits);
      }
      return integer(static_cast<__int128>(h.lower));
    }
    case DUCKDB_TYPE_FLOAT: return real(at<float>(v, row));
    case DUCKDB_TYPE_DOUBLE: return real(at<double>(v, row));
    case DUCKDB_TYPE_DECIMAL: {
      const __int128 stored = shell::stored_integer_at(v, f, row);
      const std::string text = decimal_text(stored, f.scale);
      const double d = std::strtod(text.c_str(), nullptr);
      // Read back at the column's scale, the double must give the same digits.
      if (fmt::format("{:.{}f}", d, f.scale) != text)
        return fmt::format("{} has more digits than a workbook number (a double) holds exactly{}", text, kKeepAsText);
      sheet.number(c, d);
      return std::nullopt;
    }
    case DUCKDB_TYPE_DATE: {
      const std::int32_t days = at<std::int32_t>(v, row);
      if (days == std::numeric_limits<std::int32_t>::max() || days == -std::numeric_limits<std::int32_t>::max())
        return fmt::format("{} has no workbook form{}", days > 0 ? "infinity" : "-infinity", kKeepAsText);
      return moment(static_cast<std::int64_t>(days) * kMicrosPerDay, XlsxNumberStyle::Date);
    }
    case DUCKDB_TYPE_TIME: {
      const std::int64_t micros = at<std::int64_t>(v, row);
      if (micros >= kMicrosPerDay) return fmt::format("{} has no workbook time form{}", clock_text(micros), kKeepAsText);
      if (micros % 1000)
        return fmt::format("{} has digits below the millisecond, which a workbook time does not keep; round it first{}",
                           clock_text(micros), kKeepAsText);
      sheet.number(c, static_cast<double>(micros / 1000) / 86400000.0, XlsxNumberStyle::Time);
      return std::nullopt;
    }
    case DUCKDB_TYPE_TIMESTAMP:
    case DUCKDB_TYPE_TIMESTAMP_TZ: {
      const std::int64_t micros = at<std::int64_t>(v, row);
      if (micros == std::numeric_limits<std::int64_t>::max() || micros == -std::numeric_limits<std::int64_t>::max())
        return fmt::format("{} has no workbook form{}", micros > 0 ? "infinity" : "-infinity", kKeepAsText);
      return moment(micros, XlsxNumberStyle::DateTime);
    }
    case DUCKDB_TYPE_TIMESTAMP_S:
    case DUCKDB_TYPE_TIMESTAMP_MS: {
      const std::int64_t n = at<std::int64_t>(v, row);
      std::int64_t micros = 0;
      if (__builtin_mul_overflow(n, f.type == DUCKDB_TYPE_TIMESTAMP_S ? 1000000 : 1000, &micros))
        return outside(fmt::format("{} {} since 1970-01-01", n, f.type == DUCKDB_TYPE_TIMESTAMP_S ? "seconds" : "milliseconds"));
      return moment(micros, XlsxNumberStyle::DateTime);
    }
    case DUCKDB_TYPE_TIMESTAMP_NS: {
      const std::int64_t ns = at<std::int64_t>(v, row);
      if (ns % 1000000) {
        const std::int64_t micros = ns / 1000 - (ns % 1000 < 0 ? 1 : 0);
        return fmt::format("{} has digits below the millisecond, which a workbook date-time does not keep; round it "
                           "first (date_trunc('millisecond', ...)){}",
                           date_text(micros / kMicrosPerDay - (micros % kMicrosPerDay < 0)) + " (nanoseconds " +
                               std::to_string(ns) + ")",
                           kKeepAsText);
      }
      return moment(ns / 1000, XlsxNumberStyle::DateTime);
    }
    case DUCKDB_TYPE_SQLNULL: return std::nullopt;
    default: break;
  }
  std::string text;
  if (f.type == DUCKDB_TYPE_VARCHAR) {
    text = shell::string_at(v, row);
  } else if (f.type == DUCKDB_TYPE_ENUM) {
    const auto index = static_cast<std::size_t>(shell::stored_integer_at(v, f, row));
    if (index >= f.enum_texts.size()) return std::nullopt;
    text = f.enum_texts[index];
  } else if (f.type == DUCKDB_TYPE_UUID) {
    text = uuid_text(at<duckdb_hugeint>(v, row));
  } else {
    shell::append_json_value(text, v, f, row);
  }
  if (const std::size_t units = utf16_units(text); units > kXlsxMaxTextUnits)
    return fmt::format("a text of {} characters passes the {} a workbook cell holds", units, kXlsxMaxTextUnits);
  sheet.text(c, text);
  return std::nullopt;
}

void sink(duckdb_copy_function_sink_info info, duckdb_data_chunk chunk) {
  const WriteSpec& spec = *static_cast<WriteSpec*>(duckdb_copy_function_sink_get_bind_data(info));
  WriteState& st = *static_cast<WriteState*>(duckdb_copy_function_sink_get_global_state(info));
  std::lock_guard lock(st.mu);
  const idx_t rows = duckdb_data_chunk_get_size(chunk);
  duckdb_vector row_vector = duckdb_data_chunk_get_vector(chunk, 0);
  uint64_t* row_valid = duckdb_vector_get_validity(row_vector);
  std::vector<duckdb_vector> fields(spec.formats.size());
  std::vector<uint64_t*> valid(spec.formats.size());
  for (std::size_t c = 0; c < fields.size(); ++c) {
    fields[c] = duckdb_struct_vector_get_child(row_vector, c);
    valid[c] = duckdb_vector_get_validity(fields[c]);
  }
  XlsxSheetWriter& sheet = *st.sheet;
  for (idx_t i = 0; i < rows; ++i) {
    if (sheet.rows() >= spec.row_limit) {
      duckdb_copy_function_sink_set_error(
          info, fmt::format("the rows exceed the sheet row limit of {} (SHEET_ROW_LIMIT)", spec.row_limit).c_str());
      return;
    }
    sheet.begin_row();
    if (!row_valid || duckdb_validity_row_is_valid(row_valid, i)) {
      for (std::size_t c = 0; c < fields.size(); ++c) {
        if (valid[c] && !duckdb_validity_row_is_valid(valid[c], i)) continue;
        if (auto error = write_value(sheet, static_cast<std::uint32_t>(c), fields[c], spec.formats[c], i)) {
          duckdb_copy_function_sink_set_error(
              info, fmt::format("writing column \"{}\" of row {}: {}", spec.names[c], sheet.rows(), *error).c_str());
          return;
        }
      }
    }
    sheet.end_row();
  }
}

void finalize(duckdb_copy_function_finalize_info info) {
  WriteState& st = *static_cast<WriteState*>(duckdb_copy_function_finalize_get_global_state(info));
  std::lock_guard lock(st.mu);
  if (auto closed = st.sheet->close(); !closed)
    duckdb_copy_function_finalize_set_error(info, closed.error().c_str());
}

}  // namespace xlsx_write_detail

using namespace xlsx_write_detail;

bool register_xlsx_write_function(duckdb_connection connection) {
  duckdb_copy_function f = duckdb_create_copy_function();
  duckdb_copy_function_set_name(f, "sorbel_xlsx");
  duckdb_copy_function_set_bind(f, bind);
  duckdb_copy_function_set_global_init(f, init);
  duckdb_copy_function_set_sink(f, sink);
  duckdb_copy_function_set_finalize(f, finalize);
  const bool ok = duckdb_register_copy_function(connection, f) == DuckDBSuccess;
  duckdb_destroy_copy_function(&f);
  return ok;
}

}  // namespace sorbel
