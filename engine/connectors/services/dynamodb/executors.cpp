#include "engine/connectors/services/services_executor_groups.h"

#include "engine/connectors/services/dynamodb/source.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

void bind_dynamodb_executors() {
  bind_native_executor("run_dynamodb_source", run_dynamodb_source);
}

}  // namespace sorbel
