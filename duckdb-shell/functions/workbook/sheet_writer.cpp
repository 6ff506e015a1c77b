#include "duckdb-shell/functions/workbook/sheet_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>

#include <fmt/format.h>
#include <zip.h>

#include "duckdb-shell/functions/workbook/book.h"

namespace sorbel {

namespace {

constexpr std::size_t kSheetFlushBytes = 1 << 20;

constexpr const char* kContentTypes =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
    R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
    R"(<Default Extension="xml" ContentType="application/xml"/>)"
    R"(<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>)"
    R"(<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>)"
    R"(<Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>)"
    R"(</Types>)";

constexpr const char* kPackageRels =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/>)"
    R"(</Relationships>)";

constexpr const char* kWorkbookRels =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>)"
    R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>)"
    R"(</Relationships>)";

// Styles by XlsxNumberStyle: 0 plain, 1 date, 2 time, 3 date and time.
constexpr const char* kStyles =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
    R"(<numFmts count="3"><numFmt numFmtId="164" formatCode="yyyy\-mm\-dd"/><numFmt numFmtId="165" formatCode="hh:mm:ss"/>)"
    R"(<numFmt numFmtId="166" formatCode="yyyy\-mm\-dd\ hh:mm:ss"/></numFmts>)"
    R"(<fonts count="1"><font><sz val="11"/><name val="Calibri"/><family val="2"/></font></fonts>)"
    R"(<fills count="2"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill></fills>)"
    R"(<borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>)"
    R"(<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>)"
    R"(<cellXfs count="4"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/>)"
    R"(<xf numFmtId="164" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/>)"
    R"(<xf numFmtId="165" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/>)"
    R"(<xf numFmtId="166" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/></cellXfs>)"
    R"(<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles>)"
    R"(</styleSheet>)";

constexpr const char* kSheetHead =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
    R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheetData>)";
constexpr const char* kSheetTail = "</sheetData></worksheet>";

// XML text or attribute content. Beyond the XML escapes: a carriage return as a character
// reference (a parser turns a bare one into a line feed); the control characters XML cannot
// hold, and U+FFFE and U+FFFF, in the workbook's own escape "_xHHHH_"; and an "_x" that would
// read as that escape with its underscore escaped ("_x005F_"), so a text of that shape stays
// itself.
void append_escaped(std::string& out, std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '&': out += "&amp;"; continue;
      case '<': out += "&lt;"; continue;
      case '>': out += "&gt;"; continue;
      case '"': out += "&quot;"; continue;
      case '\r': out += "&#13;"; continue;
      case '\t': case '\n': out += static_cast<char>(c); continue;
      default: break;
    }
    if (c < 0x20) {
      out += fmt::format("_x{:04X}_", c);
      continue;
    }
    // U+FFFE and U+FFFF: EF BF BE and EF BF BF.
    if (c == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(s[i + 2]) == 0xBE || static_cast<unsigned char>(s[i + 2]) == 0xBF)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xBE ? "_xFFFE_" : "_xFFFF_";
      i += 2;
      continue;
    }
    if (c == '_' && xlsx_escape_at(s, i)) {
      out += "_x005F_";
      continue;
    }
    out += static_cast<char>(c);
  }
}

struct SheetArchiveDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};

}  // namespace

std::string xlsx_sheet_name_problem(std::string_view name) {
  if (name.empty()) return "a sheet name cannot be empty";
  if (utf16_units(name) > 31) return "a sheet name holds at most 31 characters";
  if (name.find_first_of("[]:*?/\\") != std::string_view::npos)
    return "a sheet name cannot hold any of [ ] : * ? / \\";
  if (name.front() == '\'' || name.back() == '\'') return "a sheet name cannot begin or end with an apostrophe";
  return {};
}

std::size_t utf16_units(std::string_view utf8) {
  std::size_t units = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte
    units += c >= 0xF0 ? 2 : 1;        // a code point past U+FFFF is a surrogate pair
  }
  return units;
}

std::expected<std::unique_ptr<XlsxSheetWriter>, std::string> XlsxSheetWriter::create(const std::string& path,
                                                                                     const std::string& sheet,
                                                                                     std::uint32_t columns) {
  if (std::string problem = xlsx_sheet_name_problem(sheet); !problem.empty())
    return std::unexpected(fmt::format("invalid sheet name '{}': {}", sheet, problem));
  if (columns > kXlsxMaxColumns)
    return std::unexpected(fmt::format("a sheet holds at most {} columns, the rows have {}", kXlsxMaxColumns, columns));
  std::unique_ptr<XlsxSheetWriter> w(new XlsxSheetWriter());
  w->path_ = path;
  w->sheet_ = sheet;
  for (std::uint32_t c = 1; c <= columns; ++c) w->column_names_.push_back(xlsx_column_name(c));
  // The sheet's XML waits beside the workbook, in a file no other name reaches: made
  // exclusively under a random name and unlinked at once.
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::absolute(path, ec).parent_path();
  std::string name = (folder / ".sorbel-xlsx-sheet-XXXXXX").string();
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return std::unexpected(fmt::format("cannot create the workbook {}: {}", path, std::strerror(errno)));
  ::unlink(name.c_str());
  w->sheet_file_ = ::fdopen(fd, "w+b");
  if (!w->sheet_file_) {
    ::close(fd);
    return std::unexpected(fmt::format("cannot create the workbook {}: {}", path, std::strerror(errno)));
  }
  w->buffer_.reserve(kSheetFlushBytes + 65536);
  w->put(kSheetHead);
  return w;
}

XlsxSheetWriter::~XlsxSheetWriter() {
  if (sheet_file_) std::fclose(sheet_file_);
  // A write that did not finish leaves no workbook behind.
  if (!closed_) ::unlink(path_.c_str());
}

void XlsxSheetWriter::put(std::string_view s) {
  buffer_.append(s);
  if (buffer_.size() >= kSheetFlushBytes) flush();
}

bool XlsxSheetWriter::flush() {
  if (!buffer_.empty() && !write_failed_ &&
      std::fwrite(buffer_.data(), 1, buffer_.size(), sheet_file_) != buffer_.size())
    write_failed_ = true;
  buffer_.clear();
  return !write_failed_;
}

void XlsxSheetWriter::begin_row() {
  row_number_ = std::to_string(++rows_);
  buffer_ += "<row r=\"";
  buffer_ += row_number_;
  buffer_ += "\">";
}

void XlsxSheetWriter::end_row() { put("</row>"); }

void XlsxSheetWriter::cell_start(std::uint32_t column, const char* attributes) {
  buffer_ += "<c r=\"";
  buffer_ += column_names_[column];
  buffer_ += row_number_;
  buffer_ += '"';
  buffer_ += attributes;
  buffer_ += '>';
}

void XlsxSheetWriter::number(std::uint32_t column, double value, XlsxNumberStyle style) {
  static const char* const kStyleAttributes[] = {"", " s=\"1\"", " s=\"2\"", " s=\"3\""};
  cell_start(column, kStyleAttributes[static_cast<int>(style)]);
  // The shortest text that reads back to the same double.
  fmt::format_to(std::back_inserter(buffer_), "<v>{}</v></c>", value);
}

void XlsxSheetWriter::number_text(std::uint32_t column, std::string_view digits) {
  cell_start(column, "");
  buffer_ += "<v>";
  buffer_ += digits;
  buffer_ += "</v></c>";
}

void XlsxSheetWriter::boolean(std::uint32_t column, bool value) {
  cell_start(column, " t=\"b\"");
  buffer_ += value ? "<v>1</v></c>" : "<v>0</v></c>";
}

void XlsxSheetWriter::text(std::uint32_t column, std::string_view value) {
  cell_start(column, " t=\"inlineStr\"");
  buffer_ += "<is><t xml:space=\"preserve\">";
  append_escaped(buffer_, value);
  put("</t></is></c>");
}

std::expected<void, std::string> XlsxSheetWriter::close() {
  closed_ = true;
  auto fail = [&](std::string why) -> std::expected<void, std::string> {
    ::unlink(path_.c_str());
    return std::unexpected(fmt::format("writing the workbook {}: {}", path_, why));
  };
  put(kSheetTail);
  if (!flush() || std::fflush(sheet_file_) != 0) return fail(std::strerror(errno ? errno : EIO));
  int error = 0;
  std::unique_ptr<zip_t, SheetArchiveDiscard> archive(zip_open(path_.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error));
  if (!archive) {
    zip_error_t e;
    zip_error_init_with_code(&e, error);
    std::string why = zip_error_strerror(&e);
    zip_error_fini(&e);
    return fail(why);
  }
  std::string workbook = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                         "\n"
                         R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
                         R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
                         R"(<sheets><sheet name=")";
  append_escaped(workbook, sheet_);
  workbook += R"(" sheetId="1" r:id="rId1"/></sheets></workbook>)";
  struct Part {
    const char* name;
    std::string_view data;
  };
  const Part parts[] = {{"[Content_Types].xml", kContentTypes},
                        {"_rels/.rels", kPackageRels},
                        {"xl/workbook.xml", workbook},
                        {"xl/_rels/workbook.xml.rels", kWorkbookRels},
                        {"xl/styles.xml", kStyles}};
  for (const Part& p : parts) {
    // The buffers outlive the archive's close, which reads them.
    zip_source_t* src = zip_source_buffer(archive.get(), p.data.data(), p.data.size(), 0);
    if (!src || zip_file_add(archive.get(), p.name, src, ZIP_FL_ENC_UTF_8) < 0) {
      if (src) zip_source_free(src);
      return fail(zip_strerror(archive.get()));
    }
  }
  // The archive reads the sheet's file when it closes, and closes it.
  std::rewind(sheet_file_);
  zip_source_t* sheet = zip_source_filep(archive.get(), sheet_file_, 0, -1);
  if (!sheet) return fail(zip_strerror(archive.get()));
  sheet_file_ = nullptr;
  if (zip_file_add(archive.get(), "xl/worksheets/sheet1.xml", sheet, ZIP_FL_ENC_UTF_8) < 0) {
    zip_source_free(sheet);
    return fail(zip_strerror(archive.get()));
  }
  if (zip_close(archive.get()) != 0) return fail(zip_strerror(archive.get()));
  archive.release();
  return {};
}

}  // namespace sorbel
