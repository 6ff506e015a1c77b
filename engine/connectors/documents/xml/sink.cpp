#include "engine/connectors/documents/xml/sink.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "engine/base/files/partial_file.h"
#include "engine/base/sql/text.h"
#include "engine/connectors/documents/xml/writer.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/file_values/exact_rows.h"

namespace sorbel {

namespace {

std::string cdata_safe(std::string text) {
  std::string out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = text.find("]]>", from);
    if (at == std::string::npos) break;
    out.append(text, from, at - from);
    out += "]]]]><![CDATA[>";
    from = at + 3;
  }
  if (from == 0) return text;
  out.append(text, from, std::string::npos);
  return out;
}

// The first character XML 1.0 cannot hold, even as a character reference: the C0 controls but
// tab, line feed and carriage return, U+FFFE and U+FFFF. Its position, or none.
std::optional<std::size_t> first_non_xml_char(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return i;
    // U+FFFE and U+FFFF are EF BF BE and EF BF BF in UTF-8.
    if (c == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xBE)
      return i;
  }
  return std::nullopt;
}

Result<void> check_xml_chars(std::string_view text, std::string_view column, std::size_t row) {
  const auto at = first_non_xml_char(text);
  if (!at) return {};
  const auto c = static_cast<unsigned char>(text[*at]);
  const std::string code = c == 0xEF ? fmt::format("U+FFF{}", (static_cast<unsigned char>(text[*at + 2]) & 1) ? "F" : "E")
                                     : fmt::format("U+{:04X}", c);
  return std::unexpected(EngineError::query(fmt::format(
      "xml: column '{}' holds the character {} in row {}, which an XML document cannot hold: remove it "
      "upstream, or write the rows to a format that keeps it (JSON, Parquet, CSV)",
      column, code, row)));
}

// XML Schema's words for a double that is no finite number.
std::string xml_number_text(const std::string& text) {
  switch (non_finite_of(text)) {
    case NonFinite::NaN: return "NaN";
    case NonFinite::PlusInfinity: return "INF";
    case NonFinite::MinusInfinity: return "-INF";
    case NonFinite::None: break;
  }
  return text;
}

Result<void> write_value(XmlWriter& w, const Json& v, ExactKind kind, std::string_view column, std::size_t row) {
  if (v.is_null()) return {};
  if (v.is_boolean()) {
    w.text(v.get<bool>() ? "true" : "false");
    return {};
  }
  const std::string text = v.is_string() ? v.get<std::string>() : v.dump(-1, ' ', false, Json::error_handler_t::replace);
  TRY(check_xml_chars(text, column, row));
  switch (kind) {
    case ExactKind::Json:
      w.cdata(cdata_safe(text));
      break;
    case ExactKind::Number:
      w.text(xml_number_text(text));
      break;
    case ExactKind::Bool:
    case ExactKind::Text:
      w.text(text);
      break;
  }
  return {};
}

Result<void> write_file(const std::string& path, const std::string& bytes) {
  auto fail = [&](const std::string& why) { return std::unexpected(EngineError::query(fmt::format("xml: write {}: {}", path, why))); };
  auto partial = PartialFile::create(path);
  if (!partial) return fail(partial.error().message());
  const int fd = ::open(partial->path().c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(std::system_category().message(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return fail(std::system_category().message(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return fail(std::system_category().message(errno));
  auto published = partial->publish();
  if (!published) return fail(published.error().message());
  return {};
}

}  // namespace

std::string xml_column_element_name(std::string_view column) {
  if (column.empty()) return "_";
  std::string out;
  out.reserve(column.size());
  for (std::size_t i = 0; i < column.size(); ++i) {
    const char c = column[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    const bool later = (c >= '0' && c <= '9') || c == '-' || c == '.';
    out += (letter || (i > 0 && later)) ? c : '_';
  }
  return out;
}

Result<std::string> render_xml_document(const XmlSinkSettings& s, const ExactRows& rows,
                                        const std::atomic<bool>* cancel) {
  // Names come from the node as written; one that is not an XML name would make a document no
  // reader accepts, written as if it had succeeded.
  for (const auto& [what, name] : {std::pair{"rootElement", &s.root_element}, std::pair{"rowElement", &s.row_element}})
    if (!is_xml_name(*name))
      return std::unexpected(EngineError::config(fmt::format("xml: {} '{}' is not a valid XML element name", what, *name)));
  for (const ExactColumn& c : rows.columns)
    if (first_non_xml_char(c.name))
      return std::unexpected(EngineError::query(fmt::format(
          "xml: the name of column '{}' holds a character an XML document cannot hold: rename the column upstream",
          c.name)));
  XmlWriter w;
  w.declaration();
  w.start(s.root_element);
  std::size_t number = 0;
  for (const JsonValue& boxed : rows.rows) {
    if (cancel != nullptr && cancel->load()) return cancelled_error();
    ++number;
    const Json& row = boxed.get();
    w.start(s.row_element);
    if (row.is_object()) {
      for (const ExactColumn& c : rows.columns) {
        const std::string element = xml_column_element_name(c.name);
        XmlWriter::Attributes attributes;
        if (element != c.name) attributes.emplace_back("name", c.name);
        w.start(element, attributes);
        auto it = row.find(c.name);
        if (it != row.end()) TRY(write_value(w, *it, c.kind, c.name, number));
        w.end(element);
      }
    }
    w.end(s.row_element);
  }
  w.end(s.root_element);
  return w.take();
}

Result<std::string> run_xml_sink(const NativeCall& call) {
  const Json& j = call.settings.get();
  XmlSinkSettings s;
  s.relation = j.value("relation", std::string(call.stage.input_relation.value_or("")));
  s.path = j.value("path", std::string());
  s.root_element = j.value("root_element", std::string("root"));
  s.row_element = j.value("row_element", std::string("row"));
  if (s.root_element.empty()) s.root_element = "root";
  if (s.row_element.empty()) s.row_element = "row";
  TRY_ASSIGN(ExactRows rows, query_exact_rows(call.ctx, call.database, s.relation));
  TRY_ASSIGN(std::string document, render_xml_document(s, rows, call.ctx.cancel.get()));
  TRY(write_file(s.path, document));
  return fmt::format("xml: wrote {} rows to {}", rows.rows.size(), s.path);
}

}  // namespace sorbel
