#include "engine/code/code_runtimes.h"

#include <mutex>

#include "engine/code/js_transform.h"
#include "engine/code/wasm_transform.h"
#include "engine/exec/loop_native.h"

namespace sorbel {

namespace {

// One line per executor: the kind's executor name and the function that runs it.
void bind_all() {
  bind_native_executor("run_js_transform", run_js_transform_stage);
  bind_native_executor("run_wasm_transform", run_wasm_transform_stage);
}

}  // namespace

void register_code_runtimes() {
  static std::once_flag once;
  std::call_once(once, bind_all);
}

}  // namespace sorbel
