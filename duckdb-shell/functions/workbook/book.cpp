#include "duckdb-shell/functions/workbook/book.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <pugixml.hpp>
#include <zip.h>

#include "duckdb-shell/confinement.h"
#include "engine/base/text.h"
#include "engine/base/utf8.h"
#include "engine/base/xml/entity.h"
#include "engine/base/xml/pull.h"

namespace sorbel {

namespace xlsx_book_detail {

// The workbook parts read whole (sheet list, relations, styles, shared strings) stay below
// this; a sheet is streamed and has no limit of its own.
constexpr zip_uint64_t kMaxPartBytes = 512ull << 20;
constexpr std::size_t kMaxCellBytes = 1u << 20;

std::string_view local_name(std::string_view name) {
  auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_node child_named(pugi::xml_node node, std::string_view name) {
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && local_name(c.name()) == name) return c;
  return {};
}

pugi::xml_attribute attribute_named(pugi::xml_node node, std::string_view name) {
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute())
    if (local_name(a.name()) == name) return a;
  return {};
}

std::expected<std::optional<std::string>, std::string> read_member(zip* archive, const std::string& member) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat(archive, member.c_str(), 0, &st) != 0) return std::optional<std::string>();
  if (!(st.valid & ZIP_STAT_SIZE) || st.size > kMaxPartBytes)
    return std::unexpected(fmt::format("{} is larger than {} bytes", member, kMaxPartBytes));
  zip_file_t* f = zip_fopen(archive, member.c_str(), 0);
  if (!f) return std::unexpected(fmt::format("cannot open {}: {}", member, zip_strerror(archive)));
  std::string data(static_cast<std::size_t>(st.size), '\0');
  zip_uint64_t got = 0;
  while (got < st.size) {
    zip_int64_t n = zip_fread(f, data.data() + got, st.size - got);
    if (n <= 0) break;
    got += static_cast<zip_uint64_t>(n);
  }
  zip_fclose(f);
  if (got != st.size) return std::unexpected(fmt::format("cannot read {}", member));
  return std::optional<std::string>(std::move(data));
}

// The text of a shared string (<si>): that of its <t> elements, its own or its runs' (<r>),
// phonetic runs left out. Text outside a <t> is the layout of a pretty-printed part (the line
// breaks and indents a GDAL workbook has between elements), never the string's.
void gather_text(pugi::xml_node node, std::string& out, bool in_text = false) {
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
      if (in_text) out += c.value();
    } else if (c.type() == pugi::node_element) {
      std::string_view n = local_name(c.name());
      if (n == "rPh" || n == "phoneticPr") continue;
      gather_text(c, out, in_text || n == "t");
    }
  }
}

std::string resolve_target(std::string_view target) {
  if (target.starts_with("/")) return std::string(target.substr(1));
  std::string out = "xl/";
  out += target;
  return out;
}

}  // namespace xlsx_book_detail

using namespace xlsx_book_detail;

namespace {

std::uint32_t escaped_unit(std::string_view text, std::size_t at) {
  std::uint32_t unit = 0;
  for (std::size_t k = at + 2; k < at + 6; ++k) unit = unit * 16 + static_cast<std::uint32_t>(*hex_digit_value(text[k]));
  return unit;
}

}  // namespace

bool xlsx_escape_at(std::string_view text, std::size_t at) {
  if (text.size() < at + 7 || text[at] != '_' || text[at + 1] != 'x' || text[at + 6] != '_') return false;
  for (std::size_t k = at + 2; k < at + 6; ++k)
    if (!hex_digit_value(text[k])) return false;
  return true;
}

std::string xlsx_unescape(std::string_view text) {
  if (text.find("_x") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (!xlsx_escape_at(text, i)) {
      out += text[i++];
      continue;
    }
    std::uint32_t unit = escaped_unit(text, i);
    if (unit >= 0xD800 && unit <= 0xDBFF && xlsx_escape_at(text, i + 7)) {
      const std::uint32_t low = escaped_unit(text, i + 7);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        utf8_append(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        i += 14;
        continue;
      }
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      out.append(text.substr(i, 7));
    } else {
      utf8_append(out, unit);
    }
    i += 7;
  }
  return out;
}

std::optional<XlsxRange> parse_xlsx_range(std::string_view text) {
  auto parse_ref = [](std::string_view ref, std::uint32_t& row, std::uint32_t& col) {
    std::size_t i = 0;
    std::uint64_t c = 0, r = 0;
    while (i < ref.size() && std::isalpha(static_cast<unsigned char>(ref[i]))) {
      c = c * 26 + static_cast<std::uint64_t>(std::toupper(static_cast<unsigned char>(ref[i])) - 'A' + 1);
      if (c > 16384) return false;
      ++i;
    }
    std::size_t digits = i;
    while (i < ref.size() && std::isdigit(static_cast<unsigned char>(ref[i]))) {
      r = r * 10 + static_cast<std::uint64_t>(ref[i] - '0');
      if (r > 1048576) return false;
      ++i;
    }
    if (i != ref.size() || ref.empty() || (c == 0 && r == 0)) return false;
    if (digits != i && r == 0) return false;
    col = static_cast<std::uint32_t>(c);
    row = static_cast<std::uint32_t>(r);
    return true;
  };
  XlsxRange range;
  const std::size_t colon = text.find(':');
  std::uint32_t r1 = 0, c1 = 0, r2 = 0, c2 = 0;
  if (!parse_ref(text.substr(0, colon), r1, c1)) return std::nullopt;
  if (colon != std::string_view::npos && !parse_ref(text.substr(colon + 1), r2, c2)) return std::nullopt;
  range.first_row = r1 == 0 ? 1 : r1;
  range.first_col = c1 == 0 ? 1 : c1;
  range.last_row = r2;
  range.last_col = c2;
  if ((range.last_row && range.last_row < range.first_row) || (range.last_col && range.last_col < range.first_col))
    return std::nullopt;
  return range;
}

std::string xlsx_column_name(std::uint32_t column) {
  std::string out;
  while (column > 0) {
    --column;
    out.insert(out.begin(), static_cast<char>('A' + column % 26));
    column /= 26;
  }
  return out;
}

XlsxNumberShape xlsx_number_shape(std::uint32_t id, std::string_view code) {
  if ((id >= 14 && id <= 17) || (id >= 27 && id <= 36) || (id >= 50 && id <= 58)) return XlsxNumberShape::Date;
  if ((id >= 18 && id <= 21) || (id >= 45 && id <= 47)) return XlsxNumberShape::Time;
  if (id == 22) return XlsxNumberShape::DateTime;
  if (id < 164) return XlsxNumberShape::Plain;
  // The format a boolean written as 1 or 0 is shown with.
  if (code == "\"TRUE\";\"TRUE\";\"FALSE\"") return XlsxNumberShape::Boolean;
  bool date = false, time = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(code[i])));
    if (c == '"') {
      i = code.find('"', i + 1);
      if (i == std::string_view::npos) break;
    } else if (c == '\\' || c == '_' || c == '*') {
      ++i;
    } else if (c == '[') {
      std::size_t end = code.find(']', i);
      if (end == std::string_view::npos) break;
      std::string_view inner = code.substr(i + 1, end - i - 1);
      if (!inner.empty() && (std::tolower(inner[0]) == 'h' || std::tolower(inner[0]) == 's' ||
                             (std::tolower(inner[0]) == 'm' && inner.size() <= 2)))
        time = true;
      i = end;
    } else if (c == ';') {
      break;  // the first section decides
    } else if (c == 'y' || c == 'd') {
      date = true;
    } else if (c == 'h' || c == 's') {
      time = true;
    } else if (c == 'm') {
      // Months unless next to hours or seconds: decided by what else the format holds.
    }
  }
  if (date && time) return XlsxNumberShape::DateTime;
  if (date) return XlsxNumberShape::Date;
  if (time) return XlsxNumberShape::Time;
  return XlsxNumberShape::Plain;
}

XlsxBook::~XlsxBook() {
  if (archive_) zip_discard(archive_);
}

std::expected<std::unique_ptr<XlsxBook>, std::string> XlsxBook::open(const std::string& path) {
  // libzip opens the file itself, past DuckDB's checks: a confined session asks its lists first.
  if (auto refused = shell::confined_open_refusal(path)) return std::unexpected(std::move(*refused));
  std::unique_ptr<XlsxBook> book(new XlsxBook());
  book->path_ = path;
  int err = 0;
  book->archive_ = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!book->archive_) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string why = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    if (err == ZIP_ER_NOENT || err == ZIP_ER_OPEN) return std::unexpected(fmt::format("cannot open {}: {}", path, why));
    return std::unexpected(fmt::format("{} is not an xlsx workbook (not a zip archive: {})", path, why));
  }
  auto workbook = read_member(book->archive_, "xl/workbook.xml");
  if (!workbook) return std::unexpected(fmt::format("{}: {}", path, workbook.error()));
  if (!*workbook) return std::unexpected(fmt::format("{} is not an xlsx workbook (no xl/workbook.xml)", path));
  pugi::xml_document doc;
  if (!doc.load_buffer((*workbook)->data(), (*workbook)->size()))
    return std::unexpected(fmt::format("{}: xl/workbook.xml does not parse", path));
  pugi::xml_node root = doc.document_element();

  std::vector<std::pair<std::string, std::string>> rels;  // id, member
  if (auto text = read_member(book->archive_, "xl/_rels/workbook.xml.rels"); text && *text) {
    pugi::xml_document rd;
    if (rd.load_buffer((*text)->data(), (*text)->size()))
      for (pugi::xml_node r = rd.document_element().first_child(); r; r = r.next_sibling())
        if (local_name(r.name()) == "Relationship")
          rels.emplace_back(r.attribute("Id").value(), resolve_target(r.attribute("Target").value()));
  }
  std::size_t position = 0;
  for (pugi::xml_node s = child_named(child_named(root, "sheets"), "sheet"); s; s = s.next_sibling()) {
    if (local_name(s.name()) != "sheet") continue;
    ++position;
    book->names_.emplace_back(s.attribute("name").value());
    std::string member = fmt::format("xl/worksheets/sheet{}.xml", position);
    if (pugi::xml_attribute id = attribute_named(s, "id"))
      for (const auto& [rid, target] : rels)
        if (rid == id.value()) member = target;
    book->members_.push_back(std::move(member));
  }
  const bool date1904 = std::string_view(child_named(root, "workbookPr").attribute("date1904").value()) == "1" ||
                        std::string_view(child_named(root, "workbookPr").attribute("date1904").value()) == "true";
  if (date1904) return std::unexpected(fmt::format("{}: workbooks on the 1904 date system are not read", path));

  if (auto text = read_member(book->archive_, "xl/styles.xml"); !text) {
    return std::unexpected(fmt::format("{}: {}", path, text.error()));
  } else if (*text) {
    pugi::xml_document sd;
    if (sd.load_buffer((*text)->data(), (*text)->size())) {
      pugi::xml_node style = sd.document_element();
      std::vector<std::pair<std::uint32_t, std::string>> custom;
      for (pugi::xml_node f = child_named(child_named(style, "numFmts"), "numFmt"); f; f = f.next_sibling())
        custom.emplace_back(f.attribute("numFmtId").as_uint(), f.attribute("formatCode").value());
      for (pugi::xml_node x = child_named(child_named(style, "cellXfs"), "xf"); x; x = x.next_sibling()) {
        if (local_name(x.name()) != "xf") continue;
        std::uint32_t id = x.attribute("numFmtId").as_uint();
        std::string_view code;
        for (const auto& [cid, ccode] : custom)
          if (cid == id) code = ccode;
        book->styles_.push_back(xlsx_number_shape(id, code));
      }
    }
  }
  if (auto text = read_member(book->archive_, "xl/sharedStrings.xml"); !text) {
    return std::unexpected(fmt::format("{}: {}", path, text.error()));
  } else if (*text) {
    pugi::xml_document sd;
    if (!sd.load_buffer((*text)->data(), (*text)->size(), pugi::parse_default | pugi::parse_ws_pcdata))
      return std::unexpected(fmt::format("{}: xl/sharedStrings.xml does not parse", path));
    for (pugi::xml_node si = sd.document_element().first_child(); si; si = si.next_sibling()) {
      if (si.type() != pugi::node_element || local_name(si.name()) != "si") continue;
      std::string s;
      gather_text(si, s);
      book->shared_.push_back(std::move(s));
    }
  }
  return book;
}

struct XlsxSheetReader::Impl {
  const XlsxBook* book = nullptr;
  zip_file_t* file = nullptr;
  std::unique_ptr<XmlPullReader> xml;
  std::uint32_t last_row = 0;
  bool done = false;
  ~Impl() {
    if (file) zip_fclose(file);
  }
};

XlsxSheetReader::~XlsxSheetReader() = default;

std::expected<std::unique_ptr<XlsxSheetReader>, std::string> XlsxBook::sheet(const std::optional<std::string>& name) {
  std::size_t index = 0;
  if (name) {
    auto it = std::find(names_.begin(), names_.end(), *name);
    if (it == names_.end()) return std::unexpected(fmt::format("sheet \"{}\" not found in {}", *name, path_));
    index = static_cast<std::size_t>(it - names_.begin());
  } else if (names_.empty()) {
    return std::unexpected(fmt::format("{} has no sheets", path_));
  }
  std::unique_ptr<XlsxSheetReader> reader(new XlsxSheetReader());
  reader->impl_ = std::make_unique<XlsxSheetReader::Impl>();
  XlsxSheetReader::Impl& impl = *reader->impl_;
  impl.book = this;
  impl.file = zip_fopen(archive_, members_[index].c_str(), 0);
  if (!impl.file) return std::unexpected(fmt::format("{}: sheet \"{}\" has no part {}", path_, names_[index], members_[index]));
  zip_file_t* file = impl.file;
  impl.xml = std::make_unique<XmlPullReader>(
      [file](char* dest, std::size_t capacity) -> std::expected<std::size_t, std::string> {
        zip_int64_t n = zip_fread(file, dest, capacity);
        if (n < 0) return std::unexpected(std::string("the sheet cannot be inflated"));
        return static_cast<std::size_t>(n);
      },
      256 * 1024);
  return reader;
}

namespace xlsx_book_detail {

std::uint32_t column_of_ref(std::string_view ref) {
  std::uint32_t c = 0;
  for (char ch : ref) {
    if (!std::isalpha(static_cast<unsigned char>(ch))) break;
    c = c * 26 + static_cast<std::uint32_t>(std::toupper(static_cast<unsigned char>(ch)) - 'A' + 1);
    if (c > 16384) return 0;
  }
  return c;
}

std::uint32_t row_of_ref(std::string_view ref) {
  std::uint32_t r = 0;
  for (char ch : ref) {
    if (std::isdigit(static_cast<unsigned char>(ch))) {
      r = r * 10 + static_cast<std::uint32_t>(ch - '0');
      if (r > 1048576) return 0;
    }
  }
  return r;
}

std::uint32_t to_uint(std::string_view s) {
  std::uint64_t v = 0;
  for (char ch : s) {
    if (!std::isdigit(static_cast<unsigned char>(ch))) break;
    v = v * 10 + static_cast<std::uint64_t>(ch - '0');
    if (v > 0xffffffffull) return 0xffffffffu;
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace xlsx_book_detail

using namespace xlsx_book_detail;

std::expected<bool, std::string> XlsxSheetReader::next(std::uint32_t& row, std::vector<XlsxCell>& cells) {
  Impl& impl = *impl_;
  cells.clear();
  if (impl.done) return false;
  bool in_row = false;
  // Within a cell: which value element is open ("v", "t" of an inline string, "f").
  enum class In { None, Value, InlineText, Other } in = In::None;
  int inline_depth = 0;
  XlsxCell cell;
  std::string type;
  std::uint32_t column = 0;
  bool in_cell = false;
  auto finish_cell = [&] {
    if (column == 0 || column > 16384) return;
    XlsxCell out;
    if (type == "s") {
      std::uint32_t i = to_uint(cell.text);
      if (!cell.text.empty() && i < impl.book->shared_.size()) {
        out.kind = XlsxCellKind::Text;
        out.text = xlsx_unescape(impl.book->shared_[i]);
      }
    } else if (type == "inlineStr" || type == "str") {
      if (type == "inlineStr" || !cell.text.empty() || cell.kind != XlsxCellKind::Empty) {
        out.kind = XlsxCellKind::Text;
        out.text = xlsx_unescape(cell.text);
      }
    } else if (type == "b") {
      if (!cell.text.empty()) out = {XlsxCellKind::Bool, std::move(cell.text)};
    } else if (type == "e") {
      if (!cell.text.empty()) out = {XlsxCellKind::Error, std::move(cell.text)};
    } else if (type == "d") {
      if (!cell.text.empty()) out = {XlsxCellKind::IsoDate, std::move(cell.text)};
    } else if (!cell.text.empty()) {
      out.kind = XlsxCellKind::Number;
      out.text = std::move(cell.text);
      out.shape = cell.shape;
    }
    if (out.kind == XlsxCellKind::Empty) return;
    if (cells.size() < column) cells.resize(column);
    cells[column - 1] = std::move(out);
  };
  for (;;) {
    auto ev = impl.xml->next();
    if (!ev) return std::unexpected(fmt::format("the sheet is malformed: {}", ev.error()));
    const XmlEvent& e = *ev;
    switch (e.kind) {
      case XmlEventKind::End:
        impl.done = true;
        if (in_row) return true;
        return false;
      case XmlEventKind::StartTag:
      case XmlEventKind::EmptyTag: {
        std::string_view n = local_name(e.name);
        const bool empty = e.kind == XmlEventKind::EmptyTag;
        if (!in_row && n == "row") {
          std::uint32_t r = 0;
          for (const XmlAttribute& a : *e.attributes)
            if (a.name == "r") r = to_uint(a.value);
          row = r > impl.last_row ? r : impl.last_row + 1;
          impl.last_row = row;
          column = 0;
          if (empty) return true;
          in_row = true;
        } else if (in_row && !in_cell && n == "c") {
          cell = XlsxCell();
          type.clear();
          std::uint32_t ref_col = 0;
          for (const XmlAttribute& a : *e.attributes) {
            if (a.name == "r") {
              ref_col = column_of_ref(a.value);
              if (std::uint32_t rr = row_of_ref(a.value); rr && rr != row) ref_col = 0;
            } else if (a.name == "t") {
              type = a.value;
            } else if (a.name == "s") {
              std::uint32_t s = to_uint(a.value);
              if (s < impl.book->styles_.size()) cell.shape = impl.book->styles_[s];
            }
          }
          column = ref_col ? ref_col : column + 1;
          if (empty) {
            finish_cell();
          } else {
            in_cell = true;
          }
        } else if (in_cell && !empty) {
          if (n == "v" && in == In::None) {
            in = In::Value;
          } else if (n == "is") {
            inline_depth = 1;
          } else if (inline_depth > 0 && n == "t") {
            in = In::InlineText;
          } else if (inline_depth > 0 && (n == "rPh" || n == "phoneticPr")) {
            in = In::Other;
          } else if (n == "f" && in == In::None) {
            in = In::Other;
          }
        }
        break;
      }
      case XmlEventKind::EndTag: {
        std::string_view n = local_name(e.name);
        if (in_cell && n == "c") {
          finish_cell();
          in_cell = false;
          in = In::None;
          inline_depth = 0;
        } else if (in_row && !in_cell && n == "row") {
          return true;
        } else if (n == "v" || n == "t" || n == "f" || n == "rPh") {
          in = In::None;
        } else if (n == "is") {
          inline_depth = 0;
          cell.kind = XlsxCellKind::Text;  // an inline string is text even when empty
        }
        break;
      }
      case XmlEventKind::Text:
      case XmlEventKind::CData:
        if (in == In::Value || in == In::InlineText) {
          // A cell holds at most 32,767 characters; far more is no workbook to hold in memory.
          if (cell.text.size() + e.text.size() > kMaxCellBytes)
            return std::unexpected(fmt::format("row {}: a cell holds more than {} bytes", row, kMaxCellBytes));
          cell.text.append(e.text);
        }
        break;
      case XmlEventKind::Reference:
        if (in == In::Value || in == In::InlineText) cell.text += resolve_xml_entity(e.name);
        break;
    }
  }
}

}  // namespace sorbel
