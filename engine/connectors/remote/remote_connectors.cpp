#include "engine/connectors/remote/remote_connectors.h"

#include <mutex>

#include "engine/connectors/remote/artifact_copy.h"
#include "engine/exec/loop_native.h"

namespace sorbel {

namespace {

// One line per executor: the kind's executor name and the function that runs it.
void bind_all() {
  bind_native_executor("run_artifact_copy", run_artifact_copy);
}

}  // namespace

void register_remote_connectors() {
  static std::once_flag once;
  std::call_once(once, bind_all);
}

}  // namespace sorbel
