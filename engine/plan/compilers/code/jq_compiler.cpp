#include "engine/plan/compilers/code/jq_compiler.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "engine/base/sql/text.h"
#include "engine/context/placeholders/jq_filter_values.h"
#include "engine/doc/node_props.h"
#include "engine/plan/compilers/ai/ai_local_compiler.h"

namespace sorbel {

Result<void> compile_jq_step(const PipelineNode& node, std::string_view component_id, const Json& props,
                             const NodeInputs& inputs, PlanStage& stage) {
  TRY_ASSIGN(Json s, row_step_settings(node, component_id, inputs));
  auto column = prop_non_empty_text(props, "column");
  if (!column) return config_error(fmt::format("{}: a JSON column is required", component_id));
  auto filter = prop_non_blank_text(props, "filter");
  if (!filter) return config_error(fmt::format("{}: a jq filter is required", component_id));
  s["column"] = *column;
  s["filter"] = *filter;
  // What the run's placeholder passes kept for the filter's placeholders: bound to jq variables
  // by the step, never part of the filter's text.
  Json values = Json::object();
  if (auto kept = props.find(kFilterValuesKey); kept != props.end() && kept->is_object())
    for (const auto& [name, value] : kept->items())
      if (value.is_string()) values[name] = value;
  if (!values.empty()) s["filter_values"] = std::move(values);
  s["output_column"] = prop_non_empty_text_or(props, "outputColumn", "jq");
  s["on_error"] = prop_non_empty_text_or(props, "onError", "fail");
  const std::string upstream = s.value("upstream", std::string());
  stage.sql.clear();
  stage.native = NativeStage{"run_jq_transform", JsonValue(std::move(s))};
  // The step asks for its input's columns first, to carry DECIMAL columns whole.
  stage.reads_input_columns = true;
  // It reads its input once, in the one DuckDB call that streams the rows to jq, and says how
  // many it read: a view it alone reads is neither copied nor counted before it.
  stage.streams_input = true;
  stage.input_relation = upstream;
  return {};
}

}  // namespace sorbel
