#pragma once
// The settings of the steps that run a program text over the rows of their upstream relation
// (code.javascript, code.python): what the node compiler reads and the executor is given.

#include <optional>
#include <string>
#include <string_view>

#include "engine/base/json/value.h"
#include "engine/builders/node_inputs.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/error.h"

namespace sorbel {

struct CodeStepSpec {
  std::string node_id;   // the node's own relation, which the step creates
  std::string upstream;  // the relation wired into "main"
  std::string code;      // the program source
  bool operator==(const CodeStepSpec&) const = default;
};

// Reads a code step's node, in this order (Config errors, {} the component id):
// "{}: upstream input required" when nothing is wired into "main"; "{}: code required" when
// "code" (or, only when "code" is absent or not a text, "script") is absent or empty.
Result<CodeStepSpec> compile_code_step_spec(const PipelineNode& node, std::string_view component_id,
                                            const Json& props, const NodeInputs& inputs);
// The same from the node's id and its main input (none when nothing is wired into "main").
Result<CodeStepSpec> compile_code_step_spec(std::string_view component_id, std::string_view node_id,
                                            const Json& props,
                                            const std::optional<std::string>& upstream);

// The stage settings record: {"node_id", "upstream", "code"}.
Json code_step_spec_to_json(const CodeStepSpec& spec);
// Config "code step settings: {} missing" when a field is absent or not a text.
Result<CodeStepSpec> code_step_spec_from_json(const Json& settings);

}  // namespace sorbel
