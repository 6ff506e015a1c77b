/*
 * Reads every row of the sink's relation, renders them as one XML string and puts that string on
 * disk. run_xml_sink fills the settings, then calls render_xml_document, then write_file. The
 * whole document is built in memory before the output is touched, so a bad element name or a
 * cancel between rows ends the run with no file work done. Column names pass through
 * xml_column_element_name, and values through write_value, which picks text or CDATA by JSON type.
 */
#include "engine/connectors/documents/xml/sink.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "engine/base/json/exact_number.h"
#include "engine/base/json/text.h"
#include "engine/base/files/partial_file.h"
#include "engine/base/sql/text.h"
#include "engine/connectors/documents/xml/writer.h"
#include "engine/exec/duckdb/driver.h"

namespace sorbel {

namespace {

// A CDATA section ends at its first "]]>", so the sequence is split over two sections: "a]]>b"
// becomes "a]]]]><![CDATA[>b", which a parser joins back into "a]]>b". The result fits only inside
// a CDATA section.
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

void write_value(XmlWriter& w, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return;
    case Json::value_t::boolean:
      w.text(v.get<bool>() ? "true" : "false");
      return;
    case Json::value_t::string:
      w.text(v.get_ref<const std::string&>());
      return;
    case Json::value_t::array:
    case Json::value_t::object:
      // The replace handler turns bytes that are not UTF-8 into U+FFFD; dump's default handler
      // would throw instead.
      w.cdata(cdata_safe(v.dump(-1, ' ', false, Json::error_handler_t::replace)));
      return;
    default:  // numbers, an exact one as its own text
      w.text(json_to_compact(v));
      return;
  }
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
      // errno is saved first because close may overwrite it.
      const int err = errno;
      ::close(fd);
      return fail(std::system_category().message(err));
    }
    // write may take fewer bytes than it was given, so the loop goes on from the count done so
    // far.
    done += static_cast<std::size_t>(n);
  }
  // The order matters: the bytes are flushed and the descriptor closed before publish is called.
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
    // Works byte by byte: "2024 total" gives "_024_total", since a digit may not come first, and a
    // two-byte UTF-8 letter gives "__".
    out += (letter || (i > 0 && later)) ? c : '_';
  }
  return out;
}

Result<std::string> render_xml_document(const XmlSinkSettings& s, const std::vector<JsonValue>& rows,
                                        const std::atomic<bool>* cancel) {
  // Names come from the node as written; one that is not an XML name would make a document no
  // reader accepts, written as if it had succeeded.
  for (const auto& [what, name] : {std::pair{"rootElement", &s.root_element}, std::pair{"rowElement", &s.row_element}})
    if (!is_xml_name(*name))
      return std::unexpected(EngineError::config(fmt::format("xml: {} '{}' is not a valid XML element name", what, *name)));
  XmlWriter w;
  w.declaration();
  w.start(s.root_element);
  for (const JsonValue& boxed : rows) {
    if (cancel != nullptr && cancel->load()) return cancelled_error();
    const Json& row = boxed.get();
    w.start(s.row_element);
    // A row that is not an object leaves an empty row element, so the element count still equals
    // the row count.
    if (row.is_object()) {
      for (const auto& [key, value] : row.items()) {
        const std::string element = xml_column_element_name(key);
        XmlWriter::Attributes attributes;
        // Different columns can map to one element name ("a b" and "a_b" both give "a_b"), so a
        // changed name is kept whole in the "name" attribute.
        if (element != key) attributes.emplace_back("name", key);
        w.start(element, attributes);
        write_value(w, value);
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
  // The defaults above apply only to a missing key; a name that is present but empty gets its
  // default here.
  if (s.root_element.empty()) s.root_element = "root";
  if (s.row_element.empty()) s.row_element = "row";
  TRY_ASSIGN(std::vector<JsonValue> rows,
             duckdb_query_json_rows(call.ctx, call.database, fmt::format("SELECT * FROM {}", quote_ident(s.relation))));
  TRY_ASSIGN(std::string document, render_xml_document(s, rows, call.ctx.cancel.get()));
  TRY(write_file(s.path, document));
  return fmt::format("xml: wrote {} rows to {}", rows.size(), s.path);
}

}  // namespace sorbel
