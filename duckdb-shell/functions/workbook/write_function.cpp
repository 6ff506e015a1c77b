#include "duckdb-shell/functions/workbook/write_function.h"

#include <unistd.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <xlsxwriter.h>

#include "duckdb-shell/json_output.h"
#include "engine/base/text.h"

namespace sorbel {

namespace xlsx_write_detail {

using shell::ValueFormat;

// Excel's limits: rows of a sheet, characters of a cell's text.
constexpr std::uint64_t kMaxSheetRows = 1048576;

struct WriteSpec {
  bool header = false;
  std::string sheet = "Sheet1";
  std::uint64_t row_limit = kMaxSheetRows;
  std::vector<std::string> names;
  std::vector<ValueFormat> formats;
};

struct WriteState {
  std::mutex mu;
  std::string path;
  lxw_workbook* book = nullptr;
  lxw_worksheet* sheet = nullptr;
  lxw_format* date = nullptr;
  lxw_format* time = nullptr;
  lxw_format* stamp = nullptr;
  lxw_format* boolean = nullptr;
  std::uint64_t next_row = 0;
  bool closed = false;
  std::string scratch;
  ~WriteState() {
    if (book && !closed) {
      // A write that did not finish leaves no workbook behind.
      workbook_close(book);
      ::unlink(path.c_str());
    }
  }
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
          if (c < '0' || c > '9' || limit > kMaxSheetRows) {
            limit = 0;
            break;
          }
          limit = limit * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (limit == 0 || limit > kMaxSheetRows) error = fmt::format("SHEET_ROW_LIMIT must be from 1 to {}", kMaxSheetRows);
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
  state->path = duckdb_copy_function_global_init_get_file_path(info);
  lxw_workbook_options options{};
  options.constant_memory = LXW_TRUE;
  state->book = workbook_new_opt(state->path.c_str(), &options);
  if (!state->book) {
    duckdb_copy_function_global_init_set_error(info, fmt::format("cannot create the workbook {}", state->path).c_str());
    return;
  }
  state->sheet = workbook_add_worksheet(state->book, spec.sheet.c_str());
  if (!state->sheet) {
    duckdb_copy_function_global_init_set_error(info, fmt::format("invalid sheet name '{}'", spec.sheet).c_str());
    return;
  }
  auto number_format = [&](const char* code) {
    lxw_format* f = workbook_add_format(state->book);
    format_set_num_format(f, code);
    return f;
  };
  state->date = number_format("yyyy-mm-dd");
  state->time = number_format("hh:mm:ss");
  state->stamp = number_format("yyyy-mm-dd hh:mm:ss");
  state->boolean = number_format("\"TRUE\";\"TRUE\";\"FALSE\"");
  if (spec.header) {
    for (std::size_t c = 0; c < spec.names.size(); ++c)
      worksheet_write_string(state->sheet, 0, static_cast<lxw_col_t>(c), spec.names[c].c_str(), nullptr);
    state->next_row = 1;
  }
  duckdb_copy_function_global_init_set_global_state(info, state.release(), delete_state);
}

template <typename T>
T at(duckdb_vector v, idx_t row) {
  return static_cast<const T*>(duckdb_vector_get_data(v))[row];
}

double hugeint_double(const duckdb_hugeint& h) { return static_cast<double>(h.upper) * 18446744073709551616.0 + static_cast<double>(h.lower); }

constexpr double kEpochSerial = 25569.0;  // 1970-01-01 in the 1900 date system
constexpr double kMicrosPerDay = 86400000000.0;

std::string uuid_text(const duckdb_hugeint& h) {
  const std::uint64_t upper = static_cast<std::uint64_t>(h.upper) ^ (1ull << 63);
  const std::uint64_t lower = h.lower;
  std::string hex = fmt::format("{:016x}{:016x}", upper, lower);
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4), hex.substr(20));
}

// Writes one value; the error text of libxlsxwriter when it refuses it.
std::optional<std::string> write_value(WriteState& st, lxw_row_t r, lxw_col_t c, duckdb_vector v, const ValueFormat& f,
                                       idx_t row) {
  lxw_error e = LXW_NO_ERROR;
  auto number = [&](double d, lxw_format* fmt) {
    if (std::isfinite(d)) e = worksheet_write_number(st.sheet, r, c, d, fmt);
  };
  auto text = [&](std::string_view s) {
    st.scratch.assign(s);
    e = worksheet_write_string(st.sheet, r, c, st.scratch.c_str(), nullptr);
  };
  switch (f.type) {
    case DUCKDB_TYPE_BOOLEAN: number(at<bool>(v, row) ? 1 : 0, st.boolean); break;
    case DUCKDB_TYPE_TINYINT: number(at<std::int8_t>(v, row), nullptr); break;
    case DUCKDB_TYPE_SMALLINT: number(at<std::int16_t>(v, row), nullptr); break;
    case DUCKDB_TYPE_INTEGER: number(at<std::int32_t>(v, row), nullptr); break;
    case DUCKDB_TYPE_BIGINT: number(static_cast<double>(at<std::int64_t>(v, row)), nullptr); break;
    case DUCKDB_TYPE_UTINYINT: number(at<std::uint8_t>(v, row), nullptr); break;
    case DUCKDB_TYPE_USMALLINT: number(at<std::uint16_t>(v, row), nullptr); break;
    case DUCKDB_TYPE_UINTEGER: number(at<std::uint32_t>(v, row), nullptr); break;
    case DUCKDB_TYPE_UBIGINT: number(static_cast<double>(at<std::uint64_t>(v, row)), nullptr); break;
    case DUCKDB_TYPE_FLOAT: number(at<float>(v, row), nullptr); break;
    case DUCKDB_TYPE_DOUBLE: number(at<double>(v, row), nullptr); break;
    case DUCKDB_TYPE_DECIMAL:
      number(static_cast<double>(shell::stored_integer_at(v, f, row)) / std::pow(10.0, f.scale), nullptr);
      break;
    case DUCKDB_TYPE_HUGEINT: number(hugeint_double(at<duckdb_hugeint>(v, row)), nullptr); break;
    case DUCKDB_TYPE_UHUGEINT: {
      const auto h = at<duckdb_uhugeint>(v, row);
      number(static_cast<double>(h.upper) * 18446744073709551616.0 + static_cast<double>(h.lower), nullptr);
      break;
    }
    case DUCKDB_TYPE_DATE: number(at<std::int32_t>(v, row) + kEpochSerial, st.date); break;
    case DUCKDB_TYPE_TIME: number(static_cast<double>(at<std::int64_t>(v, row)) / kMicrosPerDay, st.time); break;
    case DUCKDB_TYPE_TIMESTAMP:
    case DUCKDB_TYPE_TIMESTAMP_TZ:
      number(static_cast<double>(at<std::int64_t>(v, row)) / kMicrosPerDay + kEpochSerial, st.stamp);
      break;
    case DUCKDB_TYPE_TIMESTAMP_S: number(static_cast<double>(at<std::int64_t>(v, row)) / 86400.0 + kEpochSerial, st.stamp); break;
    case DUCKDB_TYPE_TIMESTAMP_MS:
      number(static_cast<double>(at<std::int64_t>(v, row)) / 86400000.0 + kEpochSerial, st.stamp);
      break;
    case DUCKDB_TYPE_TIMESTAMP_NS:
      number(static_cast<double>(at<std::int64_t>(v, row)) / 86400000000000.0 + kEpochSerial, st.stamp);
      break;
    case DUCKDB_TYPE_VARCHAR: text(shell::string_at(v, row)); break;
    case DUCKDB_TYPE_ENUM: {
      const auto index = static_cast<std::size_t>(shell::stored_integer_at(v, f, row));
      if (index < f.enum_texts.size()) text(f.enum_texts[index]);
      break;
    }
    case DUCKDB_TYPE_UUID: text(uuid_text(at<duckdb_hugeint>(v, row))); break;
    case DUCKDB_TYPE_SQLNULL: break;
    default: {
      std::string json;
      shell::append_json_value(json, v, f, row);
      text(json);
      break;
    }
  }
  if (e != LXW_NO_ERROR) return std::string(lxw_strerror(e));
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
  for (idx_t i = 0; i < rows; ++i) {
    if (st.next_row >= spec.row_limit) {
      duckdb_copy_function_sink_set_error(
          info, fmt::format("the rows exceed the sheet row limit of {} (SHEET_ROW_LIMIT)", spec.row_limit).c_str());
      return;
    }
    const auto r = static_cast<lxw_row_t>(st.next_row++);
    if (row_valid && !duckdb_validity_row_is_valid(row_valid, i)) continue;
    for (std::size_t c = 0; c < fields.size(); ++c) {
      if (valid[c] && !duckdb_validity_row_is_valid(valid[c], i)) continue;
      if (auto error = write_value(st, r, static_cast<lxw_col_t>(c), fields[c], spec.formats[c], i)) {
        duckdb_copy_function_sink_set_error(
            info, fmt::format("writing column \"{}\" of row {}: {}", spec.names[c], r + 1, *error).c_str());
        return;
      }
    }
  }
}

void finalize(duckdb_copy_function_finalize_info info) {
  WriteState& st = *static_cast<WriteState*>(duckdb_copy_function_finalize_get_global_state(info));
  std::lock_guard lock(st.mu);
  st.closed = true;
  if (lxw_error e = workbook_close(st.book); e != LXW_NO_ERROR) {
    ::unlink(st.path.c_str());
    duckdb_copy_function_finalize_set_error(info, fmt::format("writing the workbook {}: {}", st.path, lxw_strerror(e)).c_str());
  }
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
