#include "engine/connectors/documents/artifact_rows.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdlib>

#include "engine/base/sql/text.h"
#include "engine/exec/duckdb/driver.h"

namespace sorbel {

std::string artifact_work_table(std::string_view relation) {
  std::string name = "sorbel_artifacts_";
  for (char c : relation) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    name.push_back(keep ? c : '_');
  }
  return name;
}

std::uint64_t artifact_batch_size() {
  const char* raw = std::getenv("SORBEL_ARTIFACT_BATCH");
  if (raw == nullptr) return 5000;
  std::string_view text(raw);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' || text.front() == '\r'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r'))
    text.remove_suffix(1);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0) return 5000;
  return value;
}

namespace {

bool artifact_blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

Result<void> walk_artifact_batches(const EngineContext& ctx, const std::string& database,
                                   const std::string& work, const DocumentInputOptions& input,
                                   const ArtifactRowFn& fn) {
  const std::uint64_t batch = artifact_batch_size();
  std::uint64_t lower = 0;
  while (true) {
    if (ctx.cancelled()) return std::unexpected(EngineError::cancelled());
    const std::uint64_t upper = lower + batch;
    TRY_ASSIGN(std::vector<JsonValue> rows,
               duckdb_query_json_rows(ctx, database,
                                      fmt::format("SELECT * FROM {} WHERE sorbel_rn > {} AND sorbel_rn <= {} "
                                                  "ORDER BY sorbel_rn",
                                                  quote_ident(work), lower, upper)));
    for (JsonValue& boxed : rows) {
      Json row = boxed.get();
      if (row.is_object()) row.erase("sorbel_rn");
      auto uri = row.is_object() ? row.find(input.uri_column) : row.end();
      if (uri == row.end() || !uri->is_string() || artifact_blank(uri->get_ref<const std::string&>()))
        return query_error(fmt::format(
            "no '{}' to read on an upstream row. Set the URI column to whichever column names the artifact.",
            input.uri_column));
      std::optional<std::string> sha;
      if (auto s = row.find(input.sha_column);
          s != row.end() && s->is_string() && !artifact_blank(s->get_ref<const std::string&>()))
        sha = s->get<std::string>();
      TRY(fn(uri->get<std::string>(), sha, row));
    }
    if (rows.size() < batch) return {};
    lower = upper;
  }
}

}  // namespace

Result<void> for_each_artifact_row(const EngineContext& ctx, const std::string& database,
                                   std::string_view secrets_sql, std::string_view relation,
                                   const DocumentInputOptions& input, const ArtifactRowFn& fn) {
  const std::string work = artifact_work_table(relation);
  const std::string upstream = input.input_relation.value_or("");
  Result<void> walked =
      run_duckdb_sql(ctx.duckdb_bin, database,
                     fmt::format("{}CREATE OR REPLACE TABLE {} AS SELECT row_number() OVER () AS sorbel_rn, * FROM {}",
                                 secrets_sql, quote_ident(work), quote_ident(upstream)),
                     ctx.cancel.get());
  if (walked) walked = walk_artifact_batches(ctx, database, work, input, fn);
  (void)run_duckdb_sql(ctx.duckdb_bin, database, "DROP TABLE IF EXISTS " + quote_ident(work));
  return walked;
}

}  // namespace sorbel
