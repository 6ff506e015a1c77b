#include "engine/plan/layers/ip_parse_compiler.h"

#include <fmt/format.h>

#include "engine/base/sql/text.h"
#include "engine/doc/node_props.h"
#include "engine/plan/compile_helpers.h"
#include "engine/plan/layers/extension_route.h"
#include "engine/plan/compilers/sql_stage_compiler.h"
#include "engine/plan/layers/layered_stage.h"

namespace sorbel {

Result<PlanStage> compile_ip_parse(const NodeCompileArgs& args) {
  if (node_extension_route(args.component_id, args.props).route != ExtensionRoute::Layer) return compile_sql_stage(args);
  TRY_ASSIGN(PlanStage stage, compile_sql_stage(args_with_props(args, args.props)));
  // The builder's expression, as it writes it for this node's column and kind.
  const std::string column = quote_ident(prop_non_empty_text(args.props, "column").value_or(""));
  std::string_view fn = "host";
  const auto kind = json_get_string(args.props, "kind");
  for (std::string_view word : {"family", "broadcast", "netmask", "network", "masklen"})
    if (kind == word) fn = word;
  const std::string written =
      fn == "masklen"
          ? fmt::format("COALESCE(TRY_CAST(NULLIF(split_part(CAST(CAST({0} AS INET) AS VARCHAR), '/', 2), '') AS "
                        "INTEGER), CASE family(CAST({0} AS INET)) WHEN 6 THEN 128 WHEN 4 THEN 32 END)",
                        column)
          : fmt::format("{}(CAST({} AS INET))", fn, column);
  const std::size_t at = stage.sql.find(fmt::format("SELECT *, {} AS ", written));
  if (at == std::string::npos)
    return config_error(compile_error_text(args.node, args.component_id, "the address expression could not be compiled"));
  stage.sql.replace(at + std::string_view("SELECT *, ").size(), written.size(),
                    fmt::format("sorbel_inet_{}(CAST({} AS VARCHAR))", fn, column));
  return stage;
}

}  // namespace sorbel
