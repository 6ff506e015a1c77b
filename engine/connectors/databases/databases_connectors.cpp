#include "engine/connectors/databases/databases_connectors.h"

#include <mutex>

#include "engine/exec/loop_native.h"

namespace sorbel {

namespace {

// One line per executor: the kind's executor name and the function that runs it.
void bind_all() {}

}  // namespace

void register_database_connectors() {
  static std::once_flag once;
  std::call_once(once, bind_all);
}

}  // namespace sorbel
