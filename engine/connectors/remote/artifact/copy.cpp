#include "engine/exec/run_fence.h"
#include "engine/connectors/remote/artifact/copy.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "engine/base/byte_size.h"
#include "engine/base/files/workspace_containment.h"
#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/connectors/remote/artifact/source.h"
#include "engine/connectors/remote/remote_files.h"
#include "engine/connectors/remote/media_type.h"
#include "engine/exec/artifact_record.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/spill/spill.h"
#include "engine/plan/compilers/files/artifact_copy_compiler.h"
#include "engine/plan/reach_check.h"

namespace sorbel {

namespace {

constexpr std::string_view kUnchanged = "\x01unchanged\x01";

struct CopySpec {
  std::string node_id;
  std::string input_relation;
  std::string uri_column = "uri";
  std::string destination;
  std::string naming = "keep";
  std::string if_exists = "skip";
  ArtifactCopyOptions copy;
};

std::string spec_text(const Json& j, const char* key, std::string fallback) {
  if (auto it = j.find(key); it != j.end() && it->is_string()) return it->get<std::string>();
  return fallback;
}

CopySpec read_spec(const NativeCall& call) {
  const Json& j = call.settings.get();
  CopySpec s;
  s.node_id = spec_text(j, "node_id", std::string(call.relation));
  s.input_relation = spec_text(j, "input_relation", call.stage.input_relation.value_or(""));
  s.uri_column = spec_text(j, "uri_column", "uri");
  s.destination = spec_text(j, "destination", "");
  s.naming = spec_text(j, "naming", "keep");
  s.if_exists = spec_text(j, "if_exists", "skip");
  if (auto it = j.find("remote"); it != j.end()) s.copy.access = remote_access_from_settings(*it);
  // A row names the files to copy: each local one is judged as the run judges a declared read.
  s.copy.access.local_read_fence = run_read_fence(call.ctx, s.node_id, s.uri_column);
  if (auto it = j.find("part_size_bytes"); it != j.end() && it->is_number_unsigned())
    s.copy.part_size = it->get<std::uint64_t>();
  // Spool files of SFTP sources live in the run's private folder, beside the run database.
  s.copy.spool_folder = std::filesystem::path(call.database).parent_path();
  s.copy.cancel = call.ctx.cancel.get();
  return s;
}

// Reads the whole source to learn its digest and size (naming "hash").
Result<ArtifactCopyResult> hash_source(const CopySpec& spec, const std::string& uri) {
  TRY_ASSIGN(ArtifactSource source, open_artifact_source(spec.copy.access, uri, spec.copy.spool_folder, spec.copy.cancel));
  HashingReader reader(source);
  std::vector<char> buffer(8192);
  while (true) {
    if (spec.copy.cancel != nullptr && spec.copy.cancel->load()) return cancelled_error();
    auto n = reader.read(buffer);
    if (!n && n.error().kind() == ErrorKind::Cancelled) return std::unexpected(n.error());
    if (!n) return query_error(fmt::format("artifact.copy: reading {}: {}", uri, n.error().display()));
    if (*n == 0) break;
  }
  return finish_hashing_reader(reader);
}

// A copy's name keeps no "..", no root and no drive (safe_join_target), so only a link could take
// it out of a local destination: a folder on its way (naming "path" makes them from the
// source's path) that leads outside it once followed. Such a target is refused, never written;
// the destination itself is where the check before the run judged it.
Result<void> check_target_inside_destination(const CopySpec& spec, const std::string& target) {
  if (is_s3_uri(target)) return {};
  const std::filesystem::path root = reach_landing_path(spec.destination);
  const std::filesystem::path lands = reach_landing_path(std::filesystem::path(target).parent_path().string());
  if (path_is_within(root, lands)) return {};
  return query_error(fmt::format(
      "artifact.copy: {} would land at {}, outside the destination {}, through a link on its way; it is not "
      "copied",
      target, (lands / std::filesystem::path(target).filename()).string(), spec.destination));
}

Json optional_json(const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(nullptr); }
Json optional_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

std::string artifact_source_name(std::string_view uri) {
  std::string_view rest = uri;
  if (!rest.empty() && (rest.back() == '/' || rest.back() == '\\')) rest.remove_suffix(1);
  const std::size_t cut = rest.find_last_of("/\\");
  std::string_view name = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
  return name.empty() ? std::string("artifact") : std::string(name);
}

std::string artifact_path_name(std::string_view uri) {
  std::string_view rest = uri;
  if (const std::size_t scheme = uri.find("://"); scheme != std::string_view::npos) {
    rest = uri.substr(scheme + 3);
    if (const std::size_t slash = rest.find('/'); slash != std::string_view::npos)
      rest = rest.substr(slash + 1);
  }
  std::string text(rest);
  for (char& c : text)
    if (c == '\\') c = '/';
  std::size_t lead = text.find_first_not_of('/');
  text = lead == std::string::npos ? std::string() : text.substr(lead);
  if (const std::size_t colon = text.find(':'); colon == 1) {
    const char drive = text[0];
    if ((drive >= 'a' && drive <= 'z') || (drive >= 'A' && drive <= 'Z')) {
      text = text.substr(2);
      lead = text.find_first_not_of('/');
      text = lead == std::string::npos ? std::string() : text.substr(lead);
    }
  }
  return text;
}

Result<std::string> run_artifact_copy(const NativeCall& call) {
  const CopySpec spec = read_spec(call);
  const std::string database = call.database;
  TRY_ASSIGN(std::vector<JsonValue> upstream,
             duckdb_query_json_rows(call.ctx, database,
                                    fmt::format("{}SELECT * FROM {}", call.secrets_sql,
                                                quote_ident(spec.input_relation))));
  std::vector<JsonValue> rows;
  std::uint64_t copied_count = 0, present_count = 0, copied_bytes = 0;
  for (const JsonValue& boxed : upstream) {
    if (call.ctx.cancelled()) return cancelled_error();
    const Json& row = boxed.get();
    const Json* value = nullptr;
    if (auto it = row.find(spec.uri_column); it != row.end()) value = &*it;
    if (value == nullptr || !value->is_string() || trim_view(value->get_ref<const std::string&>()).empty())
      return query_error(fmt::format(
          "artifact.copy: row has no '{}' to copy from. Set the URI column to whichever column "
          "names the artifact.",
          spec.uri_column));
    const std::string uri = value->get<std::string>();
    const std::string name = artifact_source_name(uri);
    const std::string media_type(detect_media_type(name));

    std::string target;
    bool copied = false;
    std::optional<std::uint64_t> size;
    std::optional<std::string> sha256;
    auto copy_now = [&]() -> Result<void> {
      TRY_ASSIGN(ArtifactCopyResult done, copy_artifact(spec.copy, uri, target));
      copied = true;
      size = done.bytes;
      sha256 = done.sha256;
      return {};
    };
    if (spec.naming == "hash") {
      TRY_ASSIGN(ArtifactCopyResult content, hash_source(spec, uri));
      std::string content_name = content.sha256;
      if (const std::size_t dot = name.rfind('.'); dot != std::string::npos)
        content_name += name.substr(dot);
      target = safe_join_target(spec.destination, content_name);
      TRY(check_target_inside_destination(spec, target));
      TRY_ASSIGN(bool exists, artifact_target_exists(spec.copy.access, target));
      if (exists) {
        size = content.bytes;
        sha256 = content.sha256;
      } else {
        TRY(copy_now());
      }
    } else {
      target = safe_join_target(spec.destination, spec.naming == "path" ? artifact_path_name(uri) : name);
      TRY(check_target_inside_destination(spec, target));
      if (spec.if_exists == "error" || spec.if_exists == "skip") {
        TRY_ASSIGN(bool exists, artifact_target_exists(spec.copy.access, target));
        if (exists && spec.if_exists == "error")
          return query_error(fmt::format("artifact.copy: {} already exists and ifExists is 'error'", target));
        if (!exists) TRY(copy_now());
      } else {
        TRY(copy_now());
      }
    }
    if (copied) {
      ++copied_count;
      copied_bytes += size.value_or(0);
    } else {
      ++present_count;
    }
    for (const char* role : {"input", "output"}) {
      ArtifactRef ref;
      ref.node = spec.node_id;
      ref.role = role;
      ref.uri = std::string(role) == "input" ? uri : target;
      ref.name = name;
      ref.mediaType = media_type;
      ref.sizeBytes = size;
      ref.sha256 = sha256;
      if (call.artifacts != nullptr) push_artifact_record(*call.artifacts, std::move(ref));
    }
    Json out = Json::object();
    out["uri"] = target;
    out["source_uri"] = uri;
    out["name"] = name;
    out["media_type"] = media_type;
    out["size_bytes"] = optional_json(size);
    out["sha256"] = optional_json(sha256);
    out["copied"] = copied;
    rows.emplace_back(std::move(out));
  }

  if (!rows.empty()) {
    TRY(spill_rows_to_table(call.ctx.duckdb_bin, database, spec.node_id, rows, std::nullopt,
                            call.ctx.cancel.get()));
  } else {
    TRY(run_duckdb_cli(call.ctx, database,
                       fmt::format("CREATE OR REPLACE TABLE {} (uri VARCHAR, source_uri VARCHAR, name "
                                   "VARCHAR, media_type VARCHAR, size_bytes BIGINT, sha256 VARCHAR, "
                                   "copied BOOLEAN)",
                                   quote_ident(spec.node_id)),
                       false));
  }
  std::string summary = fmt::format("artifact.copy: {} copied ({}), {} already there, to {}", copied_count,
                                    format_byte_size(copied_bytes), present_count, spec.destination);
  if (copied_count == 0 && !upstream.empty()) summary = std::string(kUnchanged) + summary;
  return summary;
}

}  // namespace sorbel
