#include "engine/plan/python_compiler.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/base/sql_text.h"

namespace sorbel {

Result<CodeStepSpec> compile_code_step_spec(std::string_view component_id, std::string_view node_id,
                                            const Json& props,
                                            const std::optional<std::string>& upstream) {
  if (!upstream) return config_error(fmt::format("{}: upstream input required", component_id));
  auto code = json_get_string(props, "code");
  if (!code) code = json_get_string(props, "script");
  if (!code || code->empty()) return config_error(fmt::format("{}: code required", component_id));
  return CodeStepSpec{std::string(node_id), *upstream, std::move(*code)};
}

Json code_step_settings(const CodeStepSpec& spec) {
  Json s = Json::object();
  s["node_id"] = spec.node_id;
  s["upstream"] = spec.upstream;
  s["code"] = spec.code;
  return s;
}

Result<CodeStepSpec> code_step_from_settings(const Json& settings) {
  CodeStepSpec spec;
  for (auto [key, field] : {std::pair{"node_id", &spec.node_id}, std::pair{"upstream", &spec.upstream},
                            std::pair{"code", &spec.code}}) {
    auto value = json_get_string(settings, key);
    if (!value) return config_error(fmt::format("code step settings: {} missing", key));
    *field = std::move(*value);
  }
  return spec;
}

Result<void> compile_python_step(std::string_view component_id, std::string_view node_id,
                                 const Json& props, const std::optional<std::string>& upstream,
                                 PlanStage& stage) {
  TRY_ASSIGN(CodeStepSpec spec, compile_code_step_spec(component_id, node_id, props, upstream));
  stage.native = NativeStage{std::string(kPythonTransformKind), JsonValue(code_step_settings(spec))};
  return {};
}

}  // namespace sorbel
