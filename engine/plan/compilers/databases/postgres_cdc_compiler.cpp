#include "engine/plan/compilers/databases/postgres_cdc_compiler.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/doc/node_props.h"
#include "engine/plan/compile_helpers.h"
#include "engine/readers/setup_sql.h"

namespace sorbel {

namespace {

constexpr std::uint64_t kDefaultBatch = 100000;
constexpr std::uint64_t kDefaultLagMb = 1024;
constexpr std::uint64_t kCdcDefaultConnectTimeoutS = 30;

// What PostgreSQL accepts for a slot name, applied to publications too.
bool valid_slot_name(std::string_view name) {
  if (name.empty() || name.size() > 63) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

std::optional<std::string> trimmed_text(const Json& props, std::string_view key) {
  auto text = json_get_string(props, key);
  if (!text) return std::nullopt;
  std::string_view t = trim_view(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

Result<PlanStage> compile_postgres_cdc_stage(const NodeCompileArgs& args) {
  const PipelineNode& node = args.node;
  const std::string_view component_id = args.component_id;
  const Json& props = args.props;
  // Every refusal names the node: a pipeline may hold several change feeds.
  auto refuse = [&](std::string_view message) { return config_error(compile_error_text(node, component_id, message)); };
  std::string source_attach = pg_mysql_attach_sql(props, "postgres", 5432, true);
  if (source_attach.empty()) return refuse("a connection is required (host, or a connection string)");
  auto qualified = trimmed_text(props, "table");
  if (!qualified) return refuse("table required (schema.table)");
  std::string schema = "public";
  std::string table = *qualified;
  if (auto dot = qualified->find('.'); dot != std::string::npos) {
    schema = std::string(trim_view(std::string_view(*qualified).substr(0, dot)));
    table = std::string(trim_view(std::string_view(*qualified).substr(dot + 1)));
  }
  auto slot = trimmed_text(props, "slotName");
  if (!slot) return refuse("slotName required - one replication slot per consuming pipeline");
  if (!valid_slot_name(*slot)) {
    return refuse(fmt::format(
        "slotName '{}' must be 1-63 lowercase letters, digits or underscores, which is what "
        "PostgreSQL accepts for a slot",
        *slot));
  }
  std::string publication = trimmed_text(props, "publication").value_or(*slot + "_pub");
  if (!valid_slot_name(publication))
    return refuse(fmt::format("publication '{}' must be 1-63 lowercase letters, digits or underscores", publication));
  std::string target_attach = pg_mysql_attach_sql(props, "postgres", 5432, false);
  bool create_if_missing = true;
  if (const Json* flag = find_prop(props, "createIfMissing"); flag && flag->is_boolean()) create_if_missing = flag->get<bool>();
  std::uint64_t batch = value_as_u64(find_prop(props, "batchSize")).value_or(0);
  if (batch == 0) batch = kDefaultBatch;
  std::uint64_t max_lag = value_as_u64(find_prop(props, "maxLagMb")).value_or(kDefaultLagMb);
  std::uint64_t connect_timeout = prop_u64_lenient(props, "connectTimeout").value_or(0);
  if (connect_timeout == 0) connect_timeout = kCdcDefaultConnectTimeoutS;

  // The stage talks to the server through our own client rather than the attachments, so it
  // also carries the connection text they are built from, and the connect time-out.
  Json settings = Json::object();
  settings["node_id"] = node.id;
  settings["source_attach_sql"] = source_attach;
  settings["target_attach_sql"] = target_attach;
  settings["schema"] = schema;
  settings["table"] = table;
  settings["slot_name"] = *slot;
  settings["publication"] = publication;
  settings["batch_size"] = batch;
  settings["max_lag_mb"] = max_lag;
  settings["create_if_missing"] = create_if_missing;
  settings["conninfo"] = pg_mysql_conninfo(props, "postgres", 5432);
  settings["connect_timeout_s"] = connect_timeout;
  PlanStage stage = args.common;
  stage.native = NativeStage{std::string(kPostgresCdcKind), JsonValue(std::move(settings))};
  stage.sql = fmt::format("CREATE OR REPLACE VIEW {} AS SELECT '{}' AS status WHERE 1=0", quote_ident(node.id),
                          escape_sql_literal("postgres-cdc"));
  return stage;
}

}  // namespace sorbel
