#include "engine/plan/compilers/files/artifact_copy_compiler.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/doc/node_props.h"
#include "engine/plan/compilers/native_reach.h"

namespace sorbel {

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

}  // namespace

std::uint64_t artifact_copy_part_size(const Json& props) {
  const std::uint64_t n = value_as_u64(find_prop(props, "partSizeMb")).value_or(0);
  if (n == 0) return 8 * kMiB;
  if (n < 5) return 5 * kMiB;
  // Beyond this the MiB count would overflow; the executor refuses parts over 5 GiB anyway.
  if (n > (UINT64_MAX / kMiB)) return UINT64_MAX;
  return n * kMiB;
}

Result<void> compile_artifact_copy(const PipelineNode& node, std::string_view component_id,
                                   const Json& props, const NodeInputs& inputs, PlanStage& stage) {
  auto main = main_input_relation(inputs);
  if (!main) return config_error(missing_main_input_error(node));
  auto destination = prop_non_blank_text(props, "destination");
  if (!destination)
    return config_error(
        fmt::format("{}: destination required - an s3:// prefix or a local directory", component_id));
  const RemoteAccessOptions remote = remote_access_options(props);
  // The copies land under the destination, each under a name the executor takes from its
  // source and keeps inside it; the S3 store gets the node's keys for an s3:// source or target.
  declare_landing_destination(*destination, remote);
  declare_s3_store(remote);
  Json s = Json::object();
  s["node_id"] = node.id;
  s["input_relation"] = *main;
  s["uri_column"] = prop_non_blank_text(props, "uriColumn").value_or("uri");
  s["destination"] = *destination;
  s["naming"] = prop_non_blank_text(props, "naming").value_or("keep");
  s["if_exists"] = prop_non_blank_text(props, "ifExists").value_or("skip");
  s["remote"] = remote_access_settings(remote);
  s["part_size_bytes"] = artifact_copy_part_size(props);
  stage.sql.clear();
  stage.input_relation = *main;
  stage.native = NativeStage{kArtifactCopyKind, JsonValue(std::move(s))};
  return {};
}

}  // namespace sorbel
