#include "engine/connectors/documents/xml/documents_mode.h"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "engine/base/text.h"
#include "engine/connectors/documents/artifact_rows.h"
#include "engine/connectors/documents/xml/document_reader.h"
#include "engine/connectors/documents/xml/rows.h"
#include "engine/connectors/documents/xml/streams.h"
#include "engine/connectors/remote/artifact/source.h"
#include "engine/exec/spill/spill.h"
#include "engine/readers/storage_options.h"

namespace sorbel {

namespace {

struct DocumentRow {
  const Json& upstream;
  const std::string& uri;
  const std::optional<std::string>& sha;
};

Result<void> emit_artifact_row(const XmlDocumentsRead& read, const DocumentInputOptions& input, const DocumentRow& doc,
                               std::string_view row_json) {
  // The row's members are set by name below, which needs the value itself.
  auto value = parse_json_text(row_json, kXmlRowJsonMaxDepth);
  if (!value) return query_error(fmt::format("xml: row of {}: {}", doc.uri, value.error()));
  Json row = value->is_object() ? std::move(*value) : Json{{"value", std::move(*value)}};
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
  return parse_sniffed_xml_stream(std::move(stream), doc.uri, segments, read.ctx.cancel.get(),
                                  XmlDuplicateAttribute::FirstWins,
                                  [&](std::string_view row) { return emit_artifact_row(read, input, doc, row); });
}

// One upstream row: its document read, or skipped under the "skip" error policy.
Result<void> handle_row(const XmlDocumentsRead& read, const DocumentInputOptions& input,
                        const std::vector<std::string>& segments, const std::string& uri,
                        const std::optional<std::string>& sha, const Json& upstream) {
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

Result<void> stream_xml_source(const XmlDocumentsRead& read) {
  if (!read.settings.input.input_relation) return {};
  const DocumentInputOptions& input = read.settings.input;
  const std::vector<std::string> segments = xml_row_path_segments(read.settings.row_path);
  return for_each_artifact_row(read.ctx, read.database, read.setup_sql, read.relation, input,
                               [&](const std::string& uri, const std::optional<std::string>& sha, const Json& row) {
                                 return handle_row(read, input, segments, uri, sha, row);
                               });
}

}  // namespace sorbel
