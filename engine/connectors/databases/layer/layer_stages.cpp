// The database layer's stages, handed to their family's executor.

#include <nlohmann/json.hpp>

#include "engine/base/json_value.h"
#include "engine/connectors/databases/layer/database_layer.h"
#include "engine/plan/compilers/database_layer_compiler.h"

namespace sorbel {

namespace {

bool is_sqlite(const NativeCall& call) {
  return json_get_string(call.settings.get(), "family").value_or("") == kDatabaseLayerSqliteFamily;
}

}  // namespace

Result<std::string> run_database_layer_source(const NativeCall& call) {
  return is_sqlite(call) ? run_sqlite_layer_source(call) : run_postgres_layer_source(call);
}

Result<std::string> run_database_layer_sink(const NativeCall& call) {
  return is_sqlite(call) ? run_sqlite_layer_sink(call) : run_postgres_layer_sink(call);
}

void bind_database_layer_executors() {
  bind_native_executor(kDatabaseLayerSourceKind, run_database_layer_source);
  bind_native_executor(kDatabaseLayerSinkKind, run_database_layer_sink);
}

}  // namespace sorbel
