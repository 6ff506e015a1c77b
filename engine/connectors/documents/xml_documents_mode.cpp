#include "engine/connectors/documents/xml_documents_mode.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "engine/base/sql_text.h"
#include "engine/base/text.h"
#include "engine/connectors/documents/xml_document_reader.h"
#include "engine/connectors/documents/xml_rows.h"
#include "engine/connectors/documents/xml_streams.h"
#include "engine/connectors/remote/artifact_source.h"
#include "engine/exec/duckdb_driver.h"
#include "engine/exec/spill.h"
#include "engine/readers/storage_options.h"

namespace sorbel {

namespace {

std::string artifact_table_name(std::string_view relation) {
  std::string name = "sorbel_artifacts_";
  for (char c : relation) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    name.push_back(keep ? c : '_');
  }
  return name;
}

struct DocumentRow {
  const Json& upstream;
  const std::string& uri;
  const std::optional<std::string>& sha;
};

Result<void> emit_artifact_row(const XmlDocumentsRead& read, const DocumentInputOptions& input, const DocumentRow& doc,
                               Json value) {
  Json row = value.is_object() ? std::move(value) : Json{{"value", std::move(value)}};
  for (const std::string& name : input.carry_columns) {
    auto it = doc.upstream.find(name);
    row[name] = it == doc.upstream.end() ? Json(nullptr) : *it;
  }
  row["source_uri"] = doc.uri;
  row["source_sha256"] = doc.sha ? Json(*doc.sha) : Json(nullptr);
  return push_xml_row(read.spill, read.rows, row);
}

// One document: opened, sniffed and parsed.
Result<void> read_document(const XmlDocumentsRead& read, const DocumentInputOptions& input,
                           const std::vector<std::string>& segments, const DocumentRow& doc) {
  const std::filesystem::path database(read.database);
  TRY_ASSIGN(ArtifactSource source, open_artifact_source(input.remote, doc.uri, database.parent_path()));
  auto shared = std::make_shared<ArtifactSource>(std::move(source));
  XmlReadFn stream = [shared](char* dest, std::size_t cap) -> std::expected<std::size_t, std::string> {
    auto got = shared->read(std::span<char>(dest, cap));
    if (!got) return std::unexpected(got.error().message());
    return *got;
  };
  return parse_sniffed_xml_stream(std::move(stream), segments, read.ctx.cancel.get(), XmlDuplicateAttribute::FirstWins,
                                  [&](Json value) { return emit_artifact_row(read, input, doc, std::move(value)); });
}

Result<void> handle_row(const XmlDocumentsRead& read, const DocumentInputOptions& input,
                        const std::vector<std::string>& segments, Json upstream) {
  upstream.erase("sorbel_rn");
  auto uri_it = upstream.find(input.uri_column);
  if (uri_it == upstream.end() || !uri_it->is_string() || trim_view(uri_it->get<std::string>()).empty())
    return std::unexpected(EngineError::query(fmt::format(
        "no '{}' to read on an upstream row. Set the URI column to whichever column names the artifact.", input.uri_column)));
  const std::string uri = uri_it->get<std::string>();
  std::optional<std::string> sha;
  if (auto it = upstream.find(input.sha_column);
      it != upstream.end() && it->is_string() && !trim_view(it->get<std::string>()).empty())
    sha = it->get<std::string>();
  if (read.ctx.cancelled()) return cancelled_error();
  if (ascii_lower(uri).ends_with(".zip"))
    return std::unexpected(EngineError::config(fmt::format(
        "xml: {} is a zip, and a zip directory is at the END of the file, so it cannot be streamed. Put "
        "xf.archive.extract in front of this node to unpack it into artifacts, and parse those.",
        uri)));
  auto done = read_document(read, input, segments, DocumentRow{upstream, uri, sha});
  if (done || done.error().kind() == ErrorKind::Cancelled || read.settings.on_error != "skip") return done;
  std::fprintf(stderr, "sorbel: xml: skipping %s: %s\n", uri.c_str(), done.error().display().c_str());
  ++read.skipped;
  return {};
}

}  // namespace

std::uint64_t artifact_batch_size() {
  const char* v = std::getenv("SORBEL_ARTIFACT_BATCH");
  if (v == nullptr) return 5000;
  std::uint64_t n = 0;
  const std::string_view text(v);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n == 0) return 5000;
  return n;
}

Result<void> stream_xml_source(const XmlDocumentsRead& read) {
  if (!read.settings.input.input_relation) return {};
  const DocumentInputOptions& input = read.settings.input;
  const std::vector<std::string> segments = xml_row_path_segments(read.settings.row_path);
  const std::string table = quote_ident(artifact_table_name(read.relation));
  TRY(run_duckdb_sql(read.ctx.duckdb_bin, read.database,
                     fmt::format("{}CREATE OR REPLACE TABLE {} AS SELECT row_number() OVER () AS sorbel_rn, * FROM {}",
                                 read.setup_sql, table, quote_ident(*read.settings.input.input_relation)),
                     read.ctx.cancel.get()));
  const std::uint64_t batch = artifact_batch_size();
  auto walk = [&]() -> Result<void> {
    for (std::uint64_t lo = 0;; lo += batch) {
      if (read.ctx.cancelled()) return cancelled_error();
      TRY_ASSIGN(std::vector<JsonValue> rows,
                 duckdb_query_json_rows(read.ctx, read.database,
                                        fmt::format("SELECT * FROM {} WHERE sorbel_rn > {} AND sorbel_rn <= {} ORDER BY sorbel_rn",
                                                    table, lo, lo + batch)));
      if (rows.empty()) return {};
      for (JsonValue& row : rows) TRY(handle_row(read, input, segments, std::move(row.get())));
      if (rows.size() < batch) return {};
    }
  };
  auto result = walk();
  (void)run_duckdb_sql(read.ctx.duckdb_bin, read.database, fmt::format("DROP TABLE IF EXISTS {}", table));
  return result;
}

}  // namespace sorbel
