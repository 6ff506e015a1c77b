#pragma once
// Writing an xlsx workbook of one sheet for the `sorbel_xlsx` copy format, row by row in
// constant memory: the sheet's XML goes to an unnamed temporary file beside the workbook, and
// the package around it (content types, relationships, workbook, styles) is written with libzip
// when the writer closes. Every value is written as it is read back: numbers in their shortest
// text that reads back to the same double, booleans as boolean cells, texts with their blanks,
// carriage returns and control characters kept. Knows nothing of DuckDB.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sorbel {

// Excel's limits: rows and columns of a sheet, UTF-16 units of a cell's text.
inline constexpr std::uint64_t kXlsxMaxRows = 1048576;
inline constexpr std::uint32_t kXlsxMaxColumns = 16384;
inline constexpr std::size_t kXlsxMaxTextUnits = 32767;

// The number format a number cell is shown with.
enum class XlsxNumberStyle { Plain, Date, Time, DateTime };

// Why a sheet name cannot be used: empty text when it can (1 to 31 characters, none of
// []:*?/\, not beginning or ending with an apostrophe).
std::string xlsx_sheet_name_problem(std::string_view name);

// The number of UTF-16 units of a UTF-8 text, as Excel counts a cell's characters.
std::size_t utf16_units(std::string_view utf8);

class XlsxSheetWriter {
 public:
  // A writer of the workbook at `path` with one sheet named `sheet` and `columns` columns (at
  // most kXlsxMaxColumns). Error: the temporary file cannot be made, or the sheet name is not
  // one Excel takes.
  static std::expected<std::unique_ptr<XlsxSheetWriter>, std::string> create(const std::string& path,
                                                                             const std::string& sheet,
                                                                             std::uint32_t columns);
  ~XlsxSheetWriter();
  XlsxSheetWriter(const XlsxSheetWriter&) = delete;
  XlsxSheetWriter& operator=(const XlsxSheetWriter&) = delete;

  // Rows are written in order, each from begin_row to end_row; cells of a row in column order
  // (0-based), a column without a cell left empty.
  void begin_row();
  void end_row();
  std::uint64_t rows() const { return rows_; }

  // A finite number.
  void number(std::uint32_t column, double value, XlsxNumberStyle style = XlsxNumberStyle::Plain);
  // A number given as the decimal text it is written as ("-12", "3.25"), for integers that a
  // double's shortest form would print in exponent form.
  void number_text(std::uint32_t column, std::string_view digits);
  void boolean(std::uint32_t column, bool value);
  // A text of at most kXlsxMaxTextUnits UTF-16 units (the caller checks), valid UTF-8.
  void text(std::uint32_t column, std::string_view value);

  // Writes the workbook. Error: the sheet's temporary file or the archive could not be written
  // (the workbook is then removed). The writer is done either way.
  std::expected<void, std::string> close();

 private:
  XlsxSheetWriter() = default;
  void cell_start(std::uint32_t column, const char* attributes);
  void put(std::string_view s);
  bool flush();

  std::string path_;
  std::string sheet_;
  std::vector<std::string> column_names_;  // "A", "B", ... by column
  std::FILE* sheet_file_ = nullptr;        // the sheet's XML, unnamed
  std::string buffer_;
  bool write_failed_ = false;
  bool closed_ = false;
  std::uint64_t rows_ = 0;
  std::string row_number_;
};

}  // namespace sorbel
