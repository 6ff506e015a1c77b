#include "engine/plan/compilers/files/archive_model_compiler.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <limits>

#include <nlohmann/json.hpp>

#include "engine/base/reach/value_guard.h"
#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/base/files/file_name.h"
#include "engine/doc/node_props.h"
#include "engine/plan/compilers/native_reach.h"

namespace sorbel {

namespace {

constexpr std::uint64_t kArchiveMiB = 1ull << 20;
constexpr std::uint64_t kArchiveGiB = 1ull << 30;

// A text property that is not blank, as written; none otherwise.
std::optional<std::string> archive_filled_text(const Json& props, std::string_view key) {
  auto v = json_get_string(props, key);
  if (!v || trim_view(*v).empty()) return std::nullopt;
  return v;
}

// The properties through which the stage reaches remote archives, copied as written; the
// executor reads them with the shared remote-access rules. Where the S3 store is goes along only
// with both keys, without which those rules reach no store (so no endpoint is named that
// nothing declares).
Json archive_access_properties(const Json& props, bool s3_keys) {
  Json access = Json::object();
  if (!props.is_object()) return access;
  for (const char* key : {"headers", "accessKey", "secretKey", "sessionToken", "user", "password", "privateKey",
                          "keyPassphrase", "hostFingerprint"}) {
    if (auto it = props.find(key); it != props.end()) access[key] = *it;
  }
  if (s3_keys)
    for (const char* key : {"region", "endpoint", "urlStyle", "useSsl"}) {
      if (auto it = props.find(key); it != props.end()) access[key] = *it;
    }
  return access;
}

}  // namespace

Result<void> compile_archive_extract(const PipelineNode& node, std::string_view component_id,
                                     const Json& props, const NodeInputs& inputs, PlanStage& stage) {
  std::optional<std::string> upstream = main_input_relation(inputs);
  if (!upstream) return config_error(missing_main_input_error(node));
  auto destination = archive_filled_text(props, "destination");
  if (!destination) {
    return config_error(fmt::format(
        "{}: destination required - an s3:// prefix or a local directory", component_id));
  }
  // The members land under the destination, each under a name kept inside it; the S3 store gets
  // the node's keys for an s3:// archive or destination.
  const RemoteAccessOptions remote = remote_access_options(props);
  declare_landing_destination(*destination, remote);
  declare_s3_store(remote);
  std::string uri_column = "uri";
  if (auto v = archive_filled_text(props, "uriColumn")) uri_column = std::string(trim_view(*v));
  std::string sha_column = archive_filled_text(props, "shaColumn").value_or("sha256");

  std::uint64_t part_mb = prop_u64_or_zero(props, "partSizeMb");
  std::uint64_t part_bytes = part_mb == 0 ? 8 * kArchiveMiB : std::max<std::uint64_t>(part_mb, 5) * kArchiveMiB;
  if (part_mb > kMaxArchivePartBytes / kArchiveMiB) {
    return config_error(fmt::format("{}: partSizeMb {} is above the 5120 MiB an S3 part may hold",
                                    component_id, part_mb));
  }
  std::uint64_t max_members = prop_u64_or_zero(props, "maxMembers");
  std::uint64_t max_gb = prop_u64_or_zero(props, "maxUncompressedGb");
  std::uint64_t max_bytes = 50 * kArchiveGiB;
  if (max_gb != 0) {
    // A limit too large to count in bytes is no limit at all.
    max_bytes = max_gb > std::numeric_limits<std::uint64_t>::max() / kArchiveGiB
                    ? std::numeric_limits<std::uint64_t>::max()
                    : max_gb * kArchiveGiB;
  }

  Json settings{
      {"node_id", node.id},
      {"input", Json{{"uri_column", uri_column},
                     {"sha_column", sha_column},
                     {"carry_columns", prop_string_list(props, "carryColumns")},
                     {"input_relation", *upstream}}},
      {"access", archive_access_properties(props, remote.s3.has_value())},
      {"destination", *destination},
      {"naming", archive_filled_text(props, "naming").value_or("preserve")},
      {"if_exists", archive_filled_text(props, "ifExists").value_or("skip")},
      {"include", prop_string_list(props, "include")},
      {"exclude", prop_string_list(props, "exclude")},
      {"on_error", archive_filled_text(props, "onError").value_or("fail")},
      {"part_size_bytes", part_bytes},
      {"max_members", max_members == 0 ? 10000 : max_members},
      {"max_uncompressed_bytes", max_bytes}};
  stage.native = NativeStage{kArchiveExtractKind, JsonValue(std::move(settings))};
  stage.sql.clear();
  stage.input_relation = *upstream;
  return {};
}

Result<void> compile_model_sink(const PipelineNode& node, std::string_view component_id,
                                const Json& props, const NodeInputs& inputs, PlanStage& stage) {
  // The model card is the row as exact JSON.
  declare_value_guard(ValueGuard::ExactJson);
  std::optional<std::string> upstream = main_input_relation(inputs);
  if (!upstream) return config_error(fmt::format("{}: upstream input required", component_id));
  auto name = json_get_string(props, "name");
  std::string trimmed_name = name ? std::string(trim_view(*name)) : std::string();
  if (trimmed_name.empty()) {
    return config_error(fmt::format(
        "{}: name required (the model's name; cards land under <path>/<name>/)", component_id));
  }
  auto path = json_get_string(props, "path");
  std::string registry = path && !trim_view(*path).empty() ? std::string(trim_view(*path)) : "models";
  // The cards land in the model's own folder of the registry, under names made from the
  // version; the folder is declared as the executor makes it.
  declare_local_path((std::filesystem::path(registry) / sanitize_file_name(trimmed_name)).string(),
                     ReachAccess::Write, ReachShape::Folder, "path");
  Json settings{{"node_id", node.id}, {"relation", *upstream}, {"path", registry}, {"name", trimmed_name}};
  stage.native = NativeStage{kModelSinkKind, JsonValue(std::move(settings))};
  stage.sql.clear();
  stage.input_relation.reset();
  // The card is the sink's whole output: it leaves no relation for the run to count.
  stage.no_relation = true;
  return {};
}

}  // namespace sorbel
