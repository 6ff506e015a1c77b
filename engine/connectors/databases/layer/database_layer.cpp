#include "engine/connectors/databases/layer/database_layer.h"

#include "engine/base/sql_text.h"
#include "engine/plan/layers/database_layer_compiler.h"

namespace sorbel {

namespace {

bool mysql_family(const NativeCall& call) {
  const std::string family = json_get_string(call.settings.get(), "family").value_or("postgres");
  return family == "mysql" || family == "mariadb";
}

}  // namespace

Result<std::string> run_database_layer_source(const NativeCall& call) {
  return mysql_family(call) ? run_mysql_layer_source(call) : run_pg_layer_source(call);
}

Result<std::string> run_database_layer_sink(const NativeCall& call) {
  return mysql_family(call) ? run_mysql_layer_sink(call) : run_pg_layer_sink(call);
}

void bind_database_layer_executors() {
  bind_native_executor(kDatabaseLayerSourceKind, run_database_layer_source);
  bind_native_executor(kDatabaseLayerSinkKind, run_database_layer_sink);
}

}  // namespace sorbel
