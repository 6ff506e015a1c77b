/*
 * Turns a settings record into a run that fills the node's table with rows from XML.
 * run_xml_source settles the columns first, from the declared list or else from an XSD whose whole
 * document set is checked against the workspace's recorded fingerprint. One document with known
 * columns then goes straight to load_typed_xml_document and returns early. The other cases stream
 * rows into a spill that is finished into the table at the end, after a last look at the cancel
 * flag.
 */
#include "engine/exec/run_fence.h"
#include "engine/connectors/documents/xml/source.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "engine/base/sha256.h"
#include "engine/base/text.h"
#include "engine/connectors/documents/xml/document_reader.h"
#include "engine/connectors/documents/xml/documents_mode.h"
#include "engine/connectors/documents/xml/typed_load.h"
#include "engine/connectors/documents/xml/xsd.h"
#include "engine/context/http/agent.h"
#include "engine/doc/doc_reader.h"
#include "engine/doc/doc_writer.h"
#include "engine/exec/artifact_record.h"
#include "engine/exec/duckdb/stage_probes.h"
#include "engine/exec/spill/spill.h"
#include "engine/exec/duckdb/typed_columns.h"
#include "engine/connectors/documents/xml/xsd_store.h"
#include "engine/plan/compilers/documents/input_settings.h"

namespace sorbel {

namespace {

// 10 MiB (10485760 bytes), tested after each piece is appended, so the text may pass the limit by
// up to one piece before the read stops.
constexpr std::size_t kMaxSchemaBytes = 10u << 20;

// A key that is missing, null or not a string reads as nullopt, so callers can put their default
// in value_or. An empty string counts as present.
std::optional<std::string> opt_text(const Json& s, const char* key) {
  auto it = s.find(key);
  if (it == s.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Json xml_text_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

struct SchemaText {
  std::string location;  // trimmed, as written
  std::string text;
};

Result<SchemaText> read_schema_text(std::string_view xsd_path) {
  SchemaText out;
  out.location = std::string(trim_view(xsd_path));
  if (out.location.starts_with("http://") || out.location.starts_with("https://")) {
    HttpRequest request;
    request.url = out.location;
    bool too_long = false;
    // Returning false tells the client to stop, so an oversized body is not gathered to its end.
    request.body_sink = [&](std::string_view piece) {
      out.text.append(piece);
      if (out.text.size() > kMaxSchemaBytes) {
        too_long = true;
        return false;
      }
      return true;
    };
    auto answer = http_agent().send(request);
    // Tested before the answer itself: stopping the body early may also make the request report a
    // failure, and that message would hide the real reason.
    if (too_long)
      return std::unexpected(EngineError::config(
          fmt::format("xsd: read {}: the schema is larger than {} MiB", out.location, kMaxSchemaBytes >> 20)));
    if (!answer) return std::unexpected(EngineError::config(fmt::format("xsd: fetch {}: {}", out.location, answer.error().message)));
    // The body sink may have gathered an error page by now; returning here keeps it from being
    // parsed as a schema.
    if (answer->status < 200 || answer->status >= 300)
      return std::unexpected(
          EngineError::config(fmt::format("xsd: fetch {}: HTTP status {}", out.location, answer->status)));
    return out;
  }
  std::FILE* f = std::fopen(out.location.c_str(), "rb");
  if (f == nullptr)
    return std::unexpected(EngineError::config(fmt::format("xsd: read {}: {}", out.location, std::strerror(errno))));
  char buf[64 * 1024];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    out.text.append(buf, n);
    if (out.text.size() > kMaxSchemaBytes) {
      std::fclose(f);
      return std::unexpected(EngineError::config(
          fmt::format("xsd: read {}: the schema is larger than {} MiB", out.location, kMaxSchemaBytes >> 20)));
    }
  }
  // fread returns 0 both at the end of the file and on an error, so ferror tells them apart, and
  // it has to be asked before the stream is closed.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return std::unexpected(EngineError::config(fmt::format("xsd: read {}: read error", out.location)));
  return out;
}

// The name under which the contract store knows a schema set. Backslashes become slashes, so
// "feeds\v2\order.xsd" and "feeds/v2/order.xsd" share one entry. Letter case is kept.
std::string schema_key(std::string_view location) {
  std::string key(trim_view(location));
  for (char& c : key)
    if (c == '\\') c = '/';
  return key;
}

// One hash for the whole set: a line with digest and location for the root and for each further
// document, sorted, joined by newlines and hashed again. Sorting makes the result independent of
// the order in which the documents were loaded. As the location is part of the line, a document
// that moves changes the fingerprint even if its text stays the same. Altering this layout would
// make every recorded fingerprint mismatch.
std::string schema_fingerprint(const std::string& key, const std::string& root_text,
                               const std::vector<std::pair<std::string, std::string>>& documents) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("{}  {}", sha256_hex(root_text), key));
  for (const auto& [location, text] : documents) lines.push_back(fmt::format("{}  {}", sha256_hex(text), location));
  std::sort(lines.begin(), lines.end());
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  return sha256_hex(joined);
}

// The contract check of a schema set: first sight records it, a change fails under "fail" and is
// accepted (with a warning) under any other policy.
Result<void> check_contract(const std::string& policy, const std::string& key, const std::string& fingerprint) {
  // The policy is compared without regard to case. Under "allow" nothing is read or recorded, and
  // the same holds when SORBEL_WORKSPACE is unset or empty, as there is then no store to compare
  // with.
  const std::string lower = ascii_lower(policy);
  if (lower == "allow") return {};
  const char* ws = std::getenv("SORBEL_WORKSPACE");
  if (ws == nullptr || *ws == '\0') return {};
  const std::filesystem::path workspace(ws);
  auto entries = read_xsd_contracts(workspace);
  if (!entries) {
    // An unreadable store cannot vouch for the set: recording over it would accept a changed
    // set unseen, so a "fail" policy stops here.
    if (lower == "fail")
      return std::unexpected(EngineError::config(fmt::format(
          "xsd: the XSD contract store {} cannot be read ({}), so the schema set behind {} cannot be checked. "
          "Repair or remove the file.",
          xsd_contracts_path(workspace).string(), entries.error().message(), key)));
    record_xsd_contract(workspace, key, fingerprint);
    return {};
  }
  const XsdContract* found = nullptr;
  // The first entry with this key decides; later ones with the same key are not looked at.
  for (const XsdContract& c : *entries)
    if (c.first == key) {
      found = &c;
      break;
    }
  if (found == nullptr) {
    record_xsd_contract(workspace, key, fingerprint);
    return {};
  }
  if (found->second == fingerprint) return {};
  if (lower == "fail")
    return std::unexpected(EngineError::config(fmt::format(
        "xsd: the schema set behind {} is not the one this workspace accepted. Accepted {}, found {}. The columns this "
        "feed is parsed into come from that whole set, including anything it imports, so this is a change to the "
        "parser itself and not only to a file. It is also what a legitimate reissue looks like. To accept it, delete "
        "the line for {} from {} and the next run will record the new one.",
        key, found->second, fingerprint, key, xsd_contracts_path(workspace).string())));
  std::fprintf(stderr,
               "sorbel: xsd: the schema set behind %s changed (%s -> %s); accepting it because changePolicy is warn. "
               "Set it to fail to require approval.\n",
               key.c_str(), found->second.c_str(), fingerprint.c_str());
  // The new fingerprint is recorded as the accepted one, so later runs are measured against this
  // set and not the earlier one.
  record_xsd_contract(workspace, key, fingerprint);
  return {};
}

// Describes one schema document as an input of the node. Size and digest come from the text that
// was parsed, not from a second read of the location.
ArtifactRef schema_artifact(const std::string& node, const std::string& uri, const char* name, const std::string& text) {
  ArtifactRef ref;
  ref.node = node;
  ref.role = "input";
  ref.uri = uri;
  ref.name = name;
  ref.mediaType = "application/xml";
  ref.sizeBytes = text.size();
  ref.sha256 = sha256_hex(text);
  return ref;
}

// Columns from the schema set, with its contract checked and its documents reported.
Result<std::vector<Column>> schema_columns(const XmlSourceSettings& s, std::vector<ArtifactRef>* artifacts) {
  // The steps depend on their order. The load comes first because the fingerprint needs
  // context.documents, which is empty until then. The contract check comes before the artifacts
  // and the columns are handed out, so a refused set yields neither.
  TRY_ASSIGN(SchemaText root, read_schema_text(s.xsd_path));
  const std::string key = schema_key(s.xsd_path);
  XsdLoadContext context;
  context.rootIsRemote = root.location.starts_with("http://") || root.location.starts_with("https://");
  if (!context.rootIsRemote) {
    const std::size_t slash = key.rfind('/');
    // The folder is cut from the key, where slashes are already uniform: "feeds/v2/order.xsd"
    // gives "feeds/v2", and a bare "order.xsd" gives ".". A remote root gets no folder.
    context.rootFolder = slash == std::string::npos ? std::string(".") : key.substr(0, slash);
  }
  auto loaded = load_xsd_schema_set(root.text, s.row_path, key, context);
  if (!loaded) return std::unexpected(EngineError::config(loaded.error()));
  const std::string fingerprint = schema_fingerprint(key, root.text, context.documents);
  TRY(check_contract(s.xsd_change_policy, key, fingerprint));
  if (artifacts != nullptr) {
    push_artifact_record(*artifacts, schema_artifact(s.node_id, root.location, "xsd", root.text));
    for (const auto& [location, text] : context.documents)
      push_artifact_record(*artifacts, schema_artifact(s.node_id, location, "xsd-import", text));
  }
  return std::move(loaded->columns);
}

}  // namespace

// Missing keys take their defaults, while a "columns" array that cannot be read is an error. A
// "columns" value that is not an array, such as the null written for no columns, leaves the field
// unset.
Result<XmlSourceSettings> xml_source_settings_from_json(const Json& j) {
  XmlSourceSettings s;
  s.node_id = opt_text(j, "node_id").value_or("");
  s.path = opt_text(j, "path").value_or("");
  s.row_path = opt_text(j, "row_path").value_or("");
  s.xsd_path = opt_text(j, "xsd_path").value_or("");
  s.xsd_change_policy = opt_text(j, "xsd_change_policy").value_or("warn");
  if (auto it = j.find("input"); it != j.end()) s.input = document_input_from_json(*it);
  s.on_error = opt_text(j, "on_error").value_or("fail");
  if (auto it = j.find("columns"); it != j.end() && it->is_array()) {
    auto columns = columns_from_value(*it);
    if (!columns) return std::unexpected(EngineError::config(fmt::format("xml: settings: {}", columns.error())));
    s.columns = std::move(*columns);
  }
  s.password = opt_text(j, "password");
  s.private_key = opt_text(j, "private_key");
  s.key_passphrase = opt_text(j, "key_passphrase");
  s.host_fingerprint = opt_text(j, "host_fingerprint");
  // Only an unsigned number above zero replaces the default of 250000; a zero, a negative number
  // or a string leaves it in place.
  if (auto it = j.find("batch_rows"); it != j.end() && it->is_number_unsigned() && it->get<std::uint64_t>() > 0)
    s.batch_rows = it->get<std::uint64_t>();
  return s;
}

// Unset optional values are written as null, which opt_text reads back as unset, so an unset
// password and an empty one stay distinct through the round trip. A key added here needs its
// counterpart in xml_source_settings_from_json.
Json xml_source_settings_to_json(const XmlSourceSettings& s) {
  Json j = Json::object();
  j["node_id"] = s.node_id;
  j["path"] = s.path;
  j["row_path"] = s.row_path;
  j["input"] = document_input_to_json(s.input);
  j["on_error"] = s.on_error;
  j["xsd_path"] = s.xsd_path;
  j["xsd_change_policy"] = s.xsd_change_policy;
  j["batch_rows"] = s.batch_rows;
  j["password"] = xml_text_or_null(s.password);
  j["private_key"] = xml_text_or_null(s.private_key);
  j["key_passphrase"] = xml_text_or_null(s.key_passphrase);
  j["host_fingerprint"] = xml_text_or_null(s.host_fingerprint);
  j["columns"] = s.columns ? serialize_column(*s.columns) : Json(nullptr);
  return j;
}

Result<std::string> run_xml_source(const NativeCall& call) {
  TRY_ASSIGN(XmlSourceSettings s, xml_source_settings_from_json(call.settings.get()));
  // Rows name the documents: each local one is judged as the run judges a declared read.
  s.input.remote.local_read_fence = run_read_fence(call.ctx, std::string(call.relation), s.input.uri_column);
  if (s.node_id.empty()) s.node_id = std::string(call.relation);
  const bool documents_mode = s.input.input_relation.has_value();

  if (!documents_mode) {
    const std::string lower = ascii_lower(s.path);
    for (const char* prefix : {"s3://", "gs://", "gcs://", "az://", "azure://"}) {
      if (lower.starts_with(prefix)) {
        const std::string_view scheme(prefix, std::string_view(prefix).find(':'));
        return std::unexpected(EngineError::config(fmt::format(
            "xml: {} object storage is not supported for src.xml yet; use an https:// or sftp:// URL, or download the "
            "file to a local path",
            scheme)));
      }
    }
  }

  std::vector<Column> columns;
  // Declared columns win over a schema. An empty declared list counts as none and falls through to
  // the XSD, and with neither the rows stay untyped.
  if (s.columns && !s.columns->empty()) {
    columns = *s.columns;
  } else if (!trim_view(s.xsd_path).empty()) {
    TRY_ASSIGN(columns, schema_columns(s, call.artifacts));
  }

  // Declared columns in path mode: the rows go to DuckDB as the document is parsed.
  if (!documents_mode && !columns.empty()) {
    const XmlPathDocument doc{s.path, s.row_path, s.password, s.private_key, s.key_passphrase, s.host_fingerprint};
    TRY_ASSIGN(const XmlTypedLoad loaded, load_typed_xml_document(call, doc, s.node_id, columns));
    // From here on the run is either documents mode, typed or not, or path mode without columns.
    // So typed below implies documents mode.
    return with_rows_read_marker(loaded.rows, fmt::format("xml: materialized {} rows into {}", loaded.rows, s.node_id));
  }

  const std::filesystem::path database(call.database);
  // The spill is given the database's own folder; a bare file name has no parent path, so the
  // current folder stands in.
  const std::filesystem::path folder = database.has_parent_path() ? database.parent_path() : std::filesystem::path(".");
  const bool typed = !columns.empty();
  TypedColumnSql sql;
  std::optional<Spill> spill;
  if (typed) {
    sql = typed_column_sql(columns);
    TRY_ASSIGN(spill, spill_create(s.node_id, columns, folder));
    // Rolling is switched on before the first row is pushed. The lower bound of 1 keeps a zero
    // batch size from reaching the spill.
    TRY(spill_enable_rolling(*spill, call.ctx.duckdb_bin, database, sql.read_map, std::max<std::uint64_t>(s.batch_rows, 1),
                             call.ctx.cancel.get()));
  } else {
    TRY_ASSIGN(spill, spill_create(s.node_id, std::nullopt, folder));
  }

  std::uint64_t rows = 0;
  std::uint64_t skipped = 0;
  const std::atomic<bool>* cancel = call.ctx.cancel.get();
  if (documents_mode) {
    XmlDocumentsRead read{call.ctx, call.database, call.secrets_sql, s, s.node_id, *spill, rows, skipped};
    TRY(stream_xml_source(read));
  } else {
    XmlPathDocument doc{s.path, s.row_path, s.password, s.private_key, s.key_passphrase, s.host_fingerprint};
    TRY(read_xml_path_document(doc, cancel, [&](std::string_view row) { return push_xml_row(*spill, rows, row); }));
  }
  // A cancel that arrives during the read is caught before the table is built, so a partly read
  // source is not finished into it.
  if (call.ctx.cancelled()) return cancelled_error();

  std::uint64_t parts = 0;
  // The table's count, taken by the call that makes it.
  std::optional<std::uint64_t> counted;
  if (typed) {
    // The spill is moved from in both branches and must not be used after this point. Only the
    // typed branch can fill counted and parts.
    TRY_ASSIGN(parts, spill_finish_with_columns(std::move(*spill), call.ctx.duckdb_bin, database, s.node_id, sql.read_map,
                                                sql.select_list, &counted));
  } else {
    TRY(spill_finish_into_table(std::move(*spill), call.ctx.duckdb_bin, database, s.node_id, cancel));
  }
  const std::string skipped_text = skipped != 0 ? fmt::format(" ({} document(s) skipped)", skipped) : "";
  const std::string parts_text = typed && parts > 0 ? fmt::format(" ({} bounded part(s))", parts) : "";
  // Both suffixes are empty when they have nothing to tell. With 1200 rows, 2 skipped documents
  // and 3 parts for node "orders" it reads "xml: materialized 1200 rows into orders (2 document(s)
  // skipped) (3 bounded part(s))".
  std::string summary = fmt::format("xml: materialized {} rows into {}{}{}", rows, s.node_id, skipped_text, parts_text);
  if (counted) return with_rows_read_marker(*counted, summary);
  return summary;
}

}  // namespace sorbel
