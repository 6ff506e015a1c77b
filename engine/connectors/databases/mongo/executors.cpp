#include "engine/connectors/databases/mongo/stages.h"
#include "engine/connectors/databases/database_executor_groups.h"
#include "engine/exec/loop/native.h"
#include "engine/plan/compilers/services/service_connector_compiler.h"

namespace sorbel {

void bind_mongo_executors() {
  bind_native_executor(kMongoSinkKind, run_mongodb_sink);
  bind_native_executor(kMongoSourceKind, run_mongodb_source);
}

}  // namespace sorbel
