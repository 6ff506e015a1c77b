#include "duckdb-shell/functions/workbook/read_function.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "duckdb-shell/functions/workbook/book.h"
#include "engine/base/civil_date.h"
#include "duckdb-shell/functions/text_rows.h"
#include "engine/base/workbook_serial.h"

namespace sorbel {

namespace xlsx_read_detail {

struct ReadSpec {
  std::string path;
  std::optional<std::string> sheet;
  std::uint32_t first_col = 1, last_col = 0;
  std::uint32_t data_row = 1;  // the first row that gives data
  std::uint32_t last_row = 0;  // 0: to the end of the sheet
  bool stop_at_empty = true;
  bool ignore_errors = false;
  std::vector<duckdb_type> types;
};

struct ReadState {
  std::unique_ptr<XlsxBook> book;
  std::unique_ptr<XlsxSheetReader> reader;
  std::uint32_t expect = 1;  // the row number the next output row stands for
  bool have_row = false;
  std::uint32_t row = 0;
  std::vector<XlsxCell> cells;
  bool done = false;
};

std::optional<std::string> named_text(duckdb_bind_info info, const char* name) {
  duckdb_value v = duckdb_bind_get_named_parameter(info, name);
  if (!v) return std::nullopt;
  if (duckdb_is_null_value(v)) {
    duckdb_destroy_value(&v);
    return std::nullopt;
  }
  char* text = duckdb_get_varchar(v);
  std::optional<std::string> out;
  if (text) {
    out = text;
    duckdb_free(text);
  }
  duckdb_destroy_value(&v);
  return out;
}

std::optional<bool> named_bool(duckdb_bind_info info, const char* name) {
  duckdb_value v = duckdb_bind_get_named_parameter(info, name);
  if (!v) return std::nullopt;
  if (duckdb_is_null_value(v)) {
    duckdb_destroy_value(&v);
    return std::nullopt;
  }
  bool b = duckdb_get_bool(v);
  duckdb_destroy_value(&v);
  return b;
}

const XlsxCell& cell_at(const std::vector<XlsxCell>& cells, std::uint32_t column) {
  static const XlsxCell empty;
  return column - 1 < cells.size() ? cells[column - 1] : empty;
}

bool row_is_empty(const std::vector<XlsxCell>& cells, std::uint32_t first, std::uint32_t last) {
  for (std::uint32_t c = first; c <= last; ++c)
    if (cell_at(cells, c).kind != XlsxCellKind::Empty) return false;
  return true;
}

bool is_bool_text(std::string_view s) {
  return s == "TRUE" || s == "FALSE" || s == "true" || s == "false" || s == "True" || s == "False";
}

duckdb_type type_of(const XlsxCell& cell, bool empty_as_varchar) {
  switch (cell.kind) {
    case XlsxCellKind::Empty: return empty_as_varchar ? DUCKDB_TYPE_VARCHAR : DUCKDB_TYPE_DOUBLE;
    case XlsxCellKind::Text: return is_bool_text(cell.text) ? DUCKDB_TYPE_BOOLEAN : DUCKDB_TYPE_VARCHAR;
    case XlsxCellKind::Bool: return DUCKDB_TYPE_BOOLEAN;
    case XlsxCellKind::Error: return DUCKDB_TYPE_VARCHAR;
    case XlsxCellKind::IsoDate: return DUCKDB_TYPE_TIMESTAMP;
    case XlsxCellKind::Number:
      switch (cell.shape) {
        case XlsxNumberShape::Date: return DUCKDB_TYPE_DATE;
        case XlsxNumberShape::Time: return DUCKDB_TYPE_TIME;
        case XlsxNumberShape::DateTime: return DUCKDB_TYPE_TIMESTAMP;
        case XlsxNumberShape::Boolean: return DUCKDB_TYPE_BOOLEAN;
        case XlsxNumberShape::Plain: return DUCKDB_TYPE_DOUBLE;
      }
  }
  return DUCKDB_TYPE_VARCHAR;
}

const char* type_name(duckdb_type t) {
  switch (t) {
    case DUCKDB_TYPE_DOUBLE: return "DOUBLE";
    case DUCKDB_TYPE_BOOLEAN: return "BOOLEAN";
    case DUCKDB_TYPE_DATE: return "DATE";
    case DUCKDB_TYPE_TIME: return "TIME";
    case DUCKDB_TYPE_TIMESTAMP: return "TIMESTAMP";
    default: return "VARCHAR";
  }
}

std::optional<double> parse_double(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// "2024-01-31", "2024-01-31T10:20:30.5", "10:20:30": microseconds since the epoch (or of the day).
std::optional<std::int64_t> parse_iso(std::string_view s) {
  auto num = [&](std::size_t at, std::size_t len) -> std::optional<int> {
    if (at + len > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  std::int64_t micros = 0;
  std::size_t t = 0;
  if (s.size() >= 10 && s[4] == '-' && s[7] == '-') {
    auto y = num(0, 4), m = num(5, 2), d = num(8, 2);
    if (!y || !m || !d || *m < 1 || *m > 12 || *d < 1 || *d > 31) return std::nullopt;
    micros = days_from_civil(*y, static_cast<unsigned>(*m), static_cast<unsigned>(*d)) * 86400000000ll;
    if (s.size() == 10) return micros;
    if (s[10] != 'T' && s[10] != ' ') return std::nullopt;
    t = 11;
  }
  auto h = num(t, 2), mi = num(t + 3, 2), se = num(t + 6, 2);
  if (!h || !mi || !se || s[t + 2] != ':' || s[t + 5] != ':') return std::nullopt;
  micros += (static_cast<std::int64_t>(*h) * 3600 + *mi * 60 + *se) * 1000000ll;
  std::size_t at = t + 8;
  if (at < s.size() && s[at] == '.') {
    std::int64_t scale = 100000;
    for (++at; at < s.size() && s[at] >= '0' && s[at] <= '9'; ++at, scale /= 10) micros += (s[at] - '0') * scale;
  }
  if (at < s.size() && s[at] == 'Z') ++at;
  if (at != s.size()) return std::nullopt;
  return micros;
}

// Whether a serial falls on 29 February 1900, which the 1900 date system counts (serial 60) and
// no calendar has.
bool phantom_leap_day(double serial) { return serial >= 60 && serial < 61; }

void set_null(duckdb_vector v, idx_t row) {
  duckdb_vector_ensure_validity_writable(v);
  duckdb_validity_set_row_invalid(duckdb_vector_get_validity(v), row);
}

// Writes one cell into row `row` of `v`; false when the cell cannot be read as the column's type.
bool write_cell(duckdb_vector v, idx_t row, duckdb_type type, const XlsxCell& cell) {
  if (cell.kind == XlsxCellKind::Empty) {
    set_null(v, row);
    return true;
  }
  switch (type) {
    case DUCKDB_TYPE_VARCHAR: {
      std::string_view text = cell.text;
      if (cell.kind == XlsxCellKind::Bool) text = cell.text == "0" ? "FALSE" : "TRUE";
      duckdb_vector_assign_string_element_len(v, row, text.data(), text.size());
      return true;
    }
    case DUCKDB_TYPE_DOUBLE: {
      std::optional<double> d;
      if (cell.kind == XlsxCellKind::Bool) d = cell.text == "0" ? 0.0 : 1.0;
      else if (cell.kind == XlsxCellKind::Number || cell.kind == XlsxCellKind::Text) d = parse_double(cell.text);
      if (!d) return false;
      static_cast<double*>(duckdb_vector_get_data(v))[row] = *d;
      return true;
    }
    case DUCKDB_TYPE_BOOLEAN: {
      std::optional<bool> b;
      if (cell.kind == XlsxCellKind::Bool) b = cell.text != "0";
      else if (cell.kind == XlsxCellKind::Text && is_bool_text(cell.text)) b = cell.text[0] == 'T' || cell.text[0] == 't';
      else if (cell.kind == XlsxCellKind::Number) {
        if (auto d = parse_double(cell.text)) b = *d != 0;
      }
      if (!b) return false;
      static_cast<bool*>(duckdb_vector_get_data(v))[row] = *b;
      return true;
    }
    case DUCKDB_TYPE_DATE:
    case DUCKDB_TYPE_TIMESTAMP:
    case DUCKDB_TYPE_TIME: {
      std::optional<std::int64_t> micros;
      if (cell.kind == XlsxCellKind::Number) {
        // The serial's own digits, not the nearest double: a millisecond instant stays whole.
        micros = type == DUCKDB_TYPE_TIME ? workbook_serial_offset_micros(cell.text) : workbook_serial_epoch_micros(cell.text);
      } else if (cell.kind == XlsxCellKind::IsoDate || cell.kind == XlsxCellKind::Text) {
        micros = parse_iso(cell.text);
      }
      if (!micros) return false;
      constexpr std::int64_t day = 86400000000ll;
      if (type == DUCKDB_TYPE_DATE) {
        std::int64_t days = *micros >= 0 ? *micros / day : -((-*micros + day - 1) / day);
        static_cast<std::int32_t*>(duckdb_vector_get_data(v))[row] = static_cast<std::int32_t>(days);
      } else if (type == DUCKDB_TYPE_TIME) {
        static_cast<std::int64_t*>(duckdb_vector_get_data(v))[row] = ((*micros % day) + day) % day;
      } else {
        static_cast<std::int64_t*>(duckdb_vector_get_data(v))[row] = *micros;
      }
      return true;
    }
    default: return false;
  }
}

void delete_spec(void* p) { delete static_cast<ReadSpec*>(p); }
void delete_state(void* p) { delete static_cast<ReadState*>(p); }

void bind(duckdb_bind_info info) {
  auto spec = std::make_unique<ReadSpec>();
  {
    duckdb_value p = duckdb_bind_get_parameter(info, 0);
    char* text = p ? duckdb_get_varchar(p) : nullptr;
    if (text) {
      spec->path = text;
      duckdb_free(text);
    }
    if (p) duckdb_destroy_value(&p);
  }
  spec->sheet = named_text(info, "sheet");
  const std::optional<bool> header_option = named_bool(info, "header");
  const bool all_varchar = named_bool(info, "all_varchar").value_or(false);
  const bool empty_as_varchar = named_bool(info, "empty_as_varchar").value_or(false);
  spec->ignore_errors = named_bool(info, "ignore_errors").value_or(false);
  std::optional<XlsxRange> range;
  if (auto text = named_text(info, "range")) {
    range = parse_xlsx_range(*text);
    if (!range) {
      duckdb_bind_set_error(info, fmt::format("Invalid range '{}' for read_xlsx", *text).c_str());
      return;
    }
  }
  spec->stop_at_empty = named_bool(info, "stop_at_empty").value_or(!range.has_value());

  auto book = XlsxBook::open(spec->path);
  if (!book) {
    duckdb_bind_set_error(info, book.error().c_str());
    return;
  }
  auto reader = (*book)->sheet(spec->sheet);
  if (!reader) {
    duckdb_bind_set_error(info, reader.error().c_str());
    return;
  }
  std::uint32_t row = 0;
  std::vector<XlsxCell> cells;
  auto advance = [&]() -> std::expected<bool, std::string> {
    for (;;) {
      auto got = (*reader)->next(row, cells);
      if (!got || !*got) return got;
      if (range && row < range->first_row) continue;
      if (range && range->last_row && row > range->last_row) return false;
      return true;
    }
  };
  // The first row: the header, or the first data row.
  std::expected<bool, std::string> got;
  for (;;) {
    got = advance();
    if (!got || !*got) break;
    std::uint32_t from = range ? range->first_col : 1;
    std::uint32_t to = range && range->last_col ? range->last_col : static_cast<std::uint32_t>(cells.size());
    if (!row_is_empty(cells, from, std::max(from, to))) break;
    if (range && !spec->stop_at_empty) break;
  }
  if (!got) {
    duckdb_bind_set_error(info, fmt::format("{}: {}", spec->path, got.error()).c_str());
    return;
  }
  if (!*got) {
    duckdb_bind_set_error(info, fmt::format("{}: no cells to read in sheet \"{}\"", spec->path,
                                            spec->sheet.value_or((*book)->sheet_names().empty() ? "" : (*book)->sheet_names()[0]))
                                    .c_str());
    return;
  }
  if (range) {
    spec->first_col = range->first_col;
    spec->last_col = range->last_col ? range->last_col : std::max<std::uint32_t>(range->first_col, static_cast<std::uint32_t>(cells.size()));
  } else {
    std::uint32_t c = 1;
    while (cell_at(cells, c).kind == XlsxCellKind::Empty) ++c;
    spec->first_col = c;
    while (c + 1 <= cells.size() && cell_at(cells, c + 1).kind != XlsxCellKind::Empty) ++c;
    spec->last_col = c;
  }
  if (range) spec->last_row = range->last_row;
  bool header = true;
  if (header_option) {
    header = *header_option;
  } else {
    for (std::uint32_t c = spec->first_col; c <= spec->last_col; ++c)
      if (cell_at(cells, c).kind != XlsxCellKind::Text) header = false;
  }
  std::vector<std::string> names;
  const std::uint32_t header_row = row;
  for (std::uint32_t c = spec->first_col; c <= spec->last_col; ++c) {
    std::string name = header ? cell_at(cells, c).text : std::string();
    if (name.empty()) name = xlsx_column_name(c);
    names.push_back(std::move(name));
  }
  // Column names stay unique: a repeated name gets "_1", "_2", ...
  for (std::size_t i = 0; i < names.size(); ++i) {
    for (std::size_t k = 1;; ++k) {
      bool clash = false;
      for (std::size_t j = 0; j < i; ++j)
        if (names[j] == names[i]) clash = true;
      if (!clash) break;
      names[i] = fmt::format("{}_{}", names[i], k);
    }
  }
  spec->data_row = header ? header_row + 1 : header_row;
  std::vector<XlsxCell> type_row;
  if (!header) {
    type_row = cells;
  } else if (auto next = advance(); next && *next && row == header_row + 1) {
    type_row = cells;
  }
  for (std::uint32_t c = spec->first_col; c <= spec->last_col; ++c)
    spec->types.push_back(all_varchar ? DUCKDB_TYPE_VARCHAR : type_of(cell_at(type_row, c), empty_as_varchar));
  for (std::size_t i = 0; i < names.size(); ++i) {
    duckdb_logical_type t = duckdb_create_logical_type(spec->types[i]);
    duckdb_bind_add_result_column(info, names[i].c_str(), t);
    duckdb_destroy_logical_type(&t);
  }
  duckdb_bind_set_bind_data(info, spec.release(), delete_spec);
}

void init(duckdb_init_info info) {
  const ReadSpec& spec = *static_cast<ReadSpec*>(duckdb_init_get_bind_data(info));
  auto state = std::make_unique<ReadState>();
  auto book = XlsxBook::open(spec.path);
  if (!book) {
    duckdb_init_set_error(info, book.error().c_str());
    return;
  }
  state->book = std::move(*book);
  auto reader = state->book->sheet(spec.sheet);
  if (!reader) {
    duckdb_init_set_error(info, reader.error().c_str());
    return;
  }
  state->reader = std::move(*reader);
  state->expect = spec.data_row;
  duckdb_init_set_init_data(info, state.release(), delete_state);
}

void scan(duckdb_function_info info, duckdb_data_chunk output) {
  const ReadSpec& spec = *static_cast<ReadSpec*>(duckdb_function_get_bind_data(info));
  ReadState& st = *static_cast<ReadState*>(duckdb_function_get_init_data(info));
  const idx_t capacity = duckdb_vector_size();
  const std::size_t ncols = spec.types.size();
  std::vector<duckdb_vector> vectors(ncols);
  for (std::size_t j = 0; j < ncols; ++j) vectors[j] = duckdb_data_chunk_get_vector(output, j);
  idx_t n = 0;
  while (n < capacity && !st.done) {
    if (!st.have_row) {
      for (;;) {
        auto got = st.reader->next(st.row, st.cells);
        if (!got) {
          duckdb_function_set_error(info, fmt::format("{}: {}", spec.path, got.error()).c_str());
          duckdb_data_chunk_set_size(output, 0);
          return;
        }
        if (!*got) {
          st.done = true;
          break;
        }
        if (st.row < st.expect) continue;
        st.have_row = true;
        break;
      }
      if (st.done) break;
    }
    if (spec.last_row && st.expect > spec.last_row) {
      st.done = true;
      break;
    }
    const bool gap = st.row > st.expect;
    const bool empty = gap || row_is_empty(st.cells, spec.first_col, spec.last_col);
    if (empty && spec.stop_at_empty) {
      st.done = true;
      break;
    }
    for (std::size_t j = 0; j < ncols; ++j) {
      const std::uint32_t column = spec.first_col + static_cast<std::uint32_t>(j);
      const XlsxCell& cell = empty ? cell_at({}, 1) : cell_at(st.cells, column);
      if (!write_cell(vectors[j], n, spec.types[j], cell)) {
        const std::optional<double> serial =
            cell.kind == XlsxCellKind::Number ? parse_double(cell.text) : std::optional<double>();
        if (!spec.ignore_errors && serial && phantom_leap_day(*serial) && spec.types[j] != DUCKDB_TYPE_TIME) {
          duckdb_function_set_error(
              info, fmt::format("{}: cell {}{} holds the serial {}, which the 1900 date system counts as 29 February "
                                "1900, a day no calendar has",
                                spec.path, xlsx_column_name(column), st.expect, cell.text)
                        .c_str());
          duckdb_data_chunk_set_size(output, 0);
          return;
        }
        if (!spec.ignore_errors) {
          duckdb_function_set_error(
              // The text speaks to whoever reads the sheet through src.excel, which has no
              // ignore_errors: its declared columns read every cell as text first.
              info, fmt::format("{}: cell {}{} holds \"{}\", which cannot be read as {}, the type the column "
                                "took from its first rows; declare the node's columns (a string column keeps "
                                "the text)",
                                spec.path, xlsx_column_name(column), st.expect, cell.text, type_name(spec.types[j]))
                        .c_str());
          duckdb_data_chunk_set_size(output, 0);
          return;
        }
        set_null(vectors[j], n);
      }
    }
    ++n;
    if (!gap) st.have_row = false;
    ++st.expect;
  }
  duckdb_data_chunk_set_size(output, n);
}

// The instant of a serial's text, for src.excel's declared columns (which read every cell as
// text): NULL for a text that is no serial and for the phantom 29 February 1900.
void serial_timestamp_rows(duckdb_function_info, duckdb_data_chunk input, duckdb_vector output) {
  for_each_text_row(input, output, [&](idx_t i, std::string_view text) {
    if (const std::optional<std::int64_t> micros = workbook_serial_epoch_micros(text))
      static_cast<std::int64_t*>(duckdb_vector_get_data(output))[i] = *micros;
    else
      set_null(output, i);
    return true;
  });
}

bool register_serial_timestamp_function(duckdb_connection connection) {
  duckdb_scalar_function f = duckdb_create_scalar_function();
  duckdb_scalar_function_set_name(f, "sorbel_workbook_timestamp");
  duckdb_logical_type text = duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
  duckdb_logical_type instant = duckdb_create_logical_type(DUCKDB_TYPE_TIMESTAMP);
  duckdb_scalar_function_add_parameter(f, text);
  duckdb_scalar_function_set_return_type(f, instant);
  duckdb_destroy_logical_type(&text);
  duckdb_destroy_logical_type(&instant);
  duckdb_scalar_function_set_function(f, serial_timestamp_rows);
  const bool ok = duckdb_register_scalar_function(connection, f) == DuckDBSuccess;
  duckdb_destroy_scalar_function(&f);
  return ok;
}

}  // namespace xlsx_read_detail

using namespace xlsx_read_detail;

bool register_xlsx_read_function(duckdb_connection connection) {
  duckdb_table_function f = duckdb_create_table_function();
  duckdb_table_function_set_name(f, "sorbel_read_xlsx");
  duckdb_logical_type text = duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
  duckdb_logical_type flag = duckdb_create_logical_type(DUCKDB_TYPE_BOOLEAN);
  duckdb_table_function_add_parameter(f, text);
  for (const char* name : {"sheet", "range"}) duckdb_table_function_add_named_parameter(f, name, text);
  for (const char* name : {"header", "all_varchar", "ignore_errors", "stop_at_empty", "empty_as_varchar"})
    duckdb_table_function_add_named_parameter(f, name, flag);
  duckdb_destroy_logical_type(&text);
  duckdb_destroy_logical_type(&flag);
  duckdb_table_function_set_bind(f, bind);
  duckdb_table_function_set_init(f, init);
  duckdb_table_function_set_function(f, scan);
  const bool ok = duckdb_register_table_function(connection, f) == DuckDBSuccess;
  duckdb_destroy_table_function(&f);
  return register_serial_timestamp_function(connection) && ok;
}

}  // namespace sorbel
