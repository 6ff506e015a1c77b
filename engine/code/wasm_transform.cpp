#include "engine/code/wasm_transform.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/base/utf8.h"
#include "engine/code/wasm_bridge/wasm_bridge.h"
#include "engine/code/code_rows_frame.h"
#include "engine/code/code_rows_landing.h"
#include "engine/exec/spill/spill.h"

namespace sorbel {

namespace {

// The row's input: the column's text, or nothing when it is missing or not a text.
std::string_view wasm_input_text(const Json& row, const std::string& column) {
  if (!row.is_object()) return {};
  auto it = row.find(column);
  if (it == row.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

std::unexpected<EngineError> wasm_memory_limit_error(std::string_view node) {
  return query_error(fmt::format("wasm: node '{}': the module's memory would grow past its limit of {} pages ({} MiB)",
                                 node, wasm::kMemoryPageLimit, wasm::kMemoryPageLimit / 16));
}

Result<std::string> call_instance(wasm::ModuleInstance& instance, std::string_view input,
                                  const std::atomic<bool>* cancel, std::string_view node) {
  std::string output;
  std::string error;
  switch (instance.call(input, cancel, &output, &error)) {
    case wasm::CallStatus::Ok:
      break;
    case wasm::CallStatus::Cancelled:
      return cancelled_error();
    case wasm::CallStatus::Failed:
      return query_error(std::move(error));
    case wasm::CallStatus::MemoryLimit:
      return wasm_memory_limit_error(node);
  }
  if (std::size_t bad = utf8_invalid_at(output); bad != std::string::npos)
    return query_error(fmt::format("wasm: output not utf-8: invalid utf-8 sequence at byte {}", bad));
  return output;
}

Result<std::unique_ptr<wasm::ModuleInstance>> new_instance(const wasm::CompiledModule& module,
                                                           const std::string& function,
                                                           const std::atomic<bool>* cancel, std::string_view node) {
  std::unique_ptr<wasm::ModuleInstance> instance;
  std::string error;
  switch (wasm::ModuleInstance::create(module, function, cancel, &instance, &error)) {
    case wasm::CallStatus::Ok:
      return instance;
    case wasm::CallStatus::Cancelled:
      return cancelled_error();
    case wasm::CallStatus::MemoryLimit:
      return wasm_memory_limit_error(node);
    case wasm::CallStatus::Failed:
      break;
  }
  return query_error(std::move(error));
}

}  // namespace

Result<std::vector<JsonValue>> wasm_transform_rows(const WasmStepSpec& spec, std::vector<JsonValue> rows,
                                                   const std::atomic<bool>* cancel) {
  std::string error;
  auto module = wasm::CompiledModule::compile(spec.module, &error);
  if (!module) return query_error(std::move(error));
  std::unique_ptr<wasm::ModuleInstance> shared;
  if (spec.reuse_instance) {
    TRY_ASSIGN(shared, new_instance(*module, spec.function, cancel, spec.node_id));
  }
  for (JsonValue& row : rows) {
    if (cancel && cancel->load()) return cancelled_error();
    std::unique_ptr<wasm::ModuleInstance> own;
    if (!shared) {
      TRY_ASSIGN(own, new_instance(*module, spec.function, cancel, spec.node_id));
    }
    wasm::ModuleInstance& instance = shared ? *shared : *own;
    TRY_ASSIGN(std::string output,
               call_instance(instance, wasm_input_text(row.get(), spec.input_column), cancel, spec.node_id));
    Json& object = row.get();
    if (!object.is_object()) object = Json::object();
    object[spec.output_column] = std::move(output);
  }
  return rows;
}

Result<std::string> run_wasm_transform(const EngineContext& ctx, const std::string& database,
                                       const WasmStepSpec& spec) {
  TRY_ASSIGN(auto read, read_typed_rows_or_land_empty(ctx, database, spec.upstream, spec.node_id));
  if (!read) return fmt::format("wasm: 0 upstream rows -> {}", spec.node_id);
  std::vector<JsonValue> rows = std::move(read->rows);
  const std::atomic<bool>* cancel = ctx.cancel.get();
  TRY_ASSIGN(rows, wasm_transform_rows(spec, std::move(rows), cancel));
  TRY(land_code_rows(ctx, database, spec.node_id, "wasm", read->columns, rows));
  return fmt::format("wasm ({}): processed {} row(s) into {}", spec.function, rows.size(), spec.node_id);
}

Result<std::string> run_wasm_transform_stage(const NativeCall& call) {
  TRY_ASSIGN(WasmStepSpec spec, wasm_step_spec_from_json(call.settings.get()));
  return run_wasm_transform(call.ctx, call.database, spec);
}

}  // namespace sorbel
