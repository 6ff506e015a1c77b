#include "engine/exec/run_fence.h"
#include "engine/connectors/files/archive/stage.h"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/connectors/files/archive/extract.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/spill/spill.h"

namespace sorbel {

namespace {

constexpr std::string_view kUnchanged = "\x01unchanged\x01";

}  // namespace

Result<std::string> run_archive_extract(const NativeCall& call) {
  ArchiveExtractSettings settings = archive_extract_settings(call.settings.get());
  if (settings.relation.empty()) settings.relation = std::string(call.relation);
  settings.spool_folder = std::filesystem::path(call.database).parent_path();
  settings.cancel = call.ctx.cancel.get();
  // Rows name the archives: each local one is judged as the run judges a declared read.
  settings.local_read_fence = run_read_fence(call.ctx, settings.relation, settings.uri_column);
  if (call.artifacts == nullptr) return query_error("archive.extract: the run lent no artifact list");

  std::vector<ArchiveItem> items;
  if (settings.input_relation) {
    TRY_ASSIGN(std::vector<JsonValue> upstream,
               duckdb_query_json_rows(call.ctx, call.database,
                                      fmt::format("{}SELECT * FROM {}", call.secrets_sql,
                                                  quote_ident(*settings.input_relation))));
    for (JsonValue& row : upstream) {
      const Json& r = row.get();
      auto uri = r.is_object() ? r.find(settings.uri_column) : r.end();
      if (!r.is_object() || uri == r.end() || !uri->is_string() ||
          trim_view(uri->get<std::string>()).empty()) {
        return query_error(fmt::format(
            "no '{}' to read on an upstream row. Set the URI column to whichever column names the "
            "artifact.",
            settings.uri_column));
      }
      ArchiveItem item;
      item.uri = uri->get<std::string>();
      if (auto sha = r.find(settings.sha_column);
          sha != r.end() && sha->is_string() && !trim_view(sha->get<std::string>()).empty()) {
        item.sha256 = sha->get<std::string>();
      }
      item.row = std::move(row);
      items.push_back(std::move(item));
    }
  }

  std::vector<JsonValue> members;
  std::uint64_t extracted = 0, skipped = 0;
  for (const ArchiveItem& item : items) {
    if (call.ctx.cancelled()) return cancelled_error();
    auto done = extract_archive(settings, item, members, *call.artifacts);
    if (done) {
      ++extracted;
      continue;
    }
    if (done.error().kind() == ErrorKind::Config || done.error().kind() == ErrorKind::Cancelled ||
        settings.on_error != "skip") {
      return std::unexpected(done.error());
    }
    std::string line = fmt::format("sorbel: archive.extract: skipping {}: {}\n", item.uri,
                                   done.error().display());
    std::fputs(line.c_str(), stderr);
    ++skipped;
  }

  if (!members.empty()) {
    // The member columns are known, so they are typed here rather than guessed from the rows (a
    // column of nulls, such as compressed_size of single gzip files, would type as text).
    TRY_ASSIGN(Spill spill, spill_create(settings.relation, std::nullopt, settings.spool_folder));
    for (const JsonValue& row : members) TRY(spill_push_row(spill, row.get()));
    TRY(spill_finish_with_columns(
        std::move(spill), call.ctx.duckdb_bin, call.database, settings.relation,
        "'archive_uri': 'VARCHAR', 'member_name': 'VARCHAR', 'member_index': 'BIGINT', 'uri': "
        "'VARCHAR', 'media_type': 'VARCHAR', 'compressed_size': 'BIGINT', 'size_bytes': 'BIGINT', "
        "'sha256': 'VARCHAR'",
        "*"));
  } else {
    TRY(run_duckdb_cli(call.ctx, call.database,
                       fmt::format("CREATE OR REPLACE TABLE {} (archive_uri VARCHAR, member_name "
                                   "VARCHAR, member_index BIGINT, uri VARCHAR, media_type VARCHAR, "
                                   "compressed_size BIGINT, size_bytes BIGINT, sha256 VARCHAR)",
                                   quote_ident(settings.relation)),
                       false));
  }
  std::string summary = fmt::format("archive.extract: {} member(s) from {} archive(s) to {}",
                                    members.size(), extracted, settings.destination);
  if (skipped > 0) summary += fmt::format(" ({} archive(s) skipped)", skipped);
  if (members.empty() && !items.empty()) return std::string(kUnchanged) + summary;
  return summary;
}

}  // namespace sorbel
