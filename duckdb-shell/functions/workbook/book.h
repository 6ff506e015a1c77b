#pragma once
// Reading xlsx workbooks for the `sorbel_read_xlsx` table function: the sheet list, the cell
// formats that mark dates and times, the shared strings, and a sheet's cells streamed row by
// row from its zip member. Knows nothing of DuckDB.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct zip;
struct zip_file;

namespace sorbel {

enum class XlsxCellKind { Empty, Number, Text, Bool, Error, IsoDate };

// How a number format shows a number.
enum class XlsxNumberShape { Plain, Date, Time, DateTime, Boolean };

struct XlsxCell {
  XlsxCellKind kind = XlsxCellKind::Empty;
  std::string text;  // the stored value: a number's digits as written, a text's characters
  XlsxNumberShape shape = XlsxNumberShape::Plain;  // of its style's number format
};

// A cell range; rows and columns count from 1, an open end is 0.
struct XlsxRange {
  std::uint32_t first_row = 1, first_col = 1, last_row = 0, last_col = 0;
};

// "A1:B2", "A5:Z", "E:Z", "B3": the range a text names; none when it names none.
std::optional<XlsxRange> parse_xlsx_range(std::string_view text);
// "A" for 1, "AA" for 27.
std::string xlsx_column_name(std::uint32_t column);
// Whether `text` at `at` begins "_xHHHH_" (H a hex digit): a cell text's escape of one UTF-16
// unit, by which a workbook holds the characters XML cannot.
bool xlsx_escape_at(std::string_view text, std::size_t at);
// `text` with each such escape turned into its character (two escapes of a surrogate pair
// into one); an escape of a lone surrogate stays as written.
std::string xlsx_unescape(std::string_view text);
// The shape of a number format given by its id and, for custom formats, its code.
XlsxNumberShape xlsx_number_shape(std::uint32_t format_id, std::string_view code);

class XlsxSheetReader;

class XlsxBook {
 public:
  // Opens the workbook and reads its sheet list, styles and shared strings. Errors name the file.
  static std::expected<std::unique_ptr<XlsxBook>, std::string> open(const std::string& path);
  ~XlsxBook();

  const std::vector<std::string>& sheet_names() const { return names_; }
  // A streaming reader of the named sheet (the first when none is named).
  std::expected<std::unique_ptr<XlsxSheetReader>, std::string> sheet(const std::optional<std::string>& name);

 private:
  friend class XlsxSheetReader;
  XlsxBook() = default;
  std::string path_;
  zip* archive_ = nullptr;
  std::vector<std::string> names_;
  std::vector<std::string> members_;  // the sheet's zip member, by sheet
  std::vector<XlsxNumberShape> styles_;
  std::vector<std::string> shared_;
};

class XlsxSheetReader {
 public:
  ~XlsxSheetReader();
  // The next row that holds a cell: its number and its cells by column (index 0 is column A;
  // the vector ends at the last cell present). False at the end of the sheet; an error text
  // when the sheet is malformed.
  std::expected<bool, std::string> next(std::uint32_t& row, std::vector<XlsxCell>& cells);

 private:
  friend class XlsxBook;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sorbel
