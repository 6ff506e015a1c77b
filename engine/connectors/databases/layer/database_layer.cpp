#include "engine/connectors/databases/layer/database_layer.h"

#include "engine/base/sql/text.h"
#include "engine/plan/layers/database_layer_compiler.h"

namespace sorbel {

namespace {

std::string family_of(const NativeCall& call) {
  return json_get_string(call.settings.get(), "family").value_or("postgres");
}

bool mysql_family(const std::string& family) { return family == "mysql" || family == "mariadb"; }

}  // namespace

Result<std::string> run_database_layer_source(const NativeCall& call) {
  const std::string family = family_of(call);
  if (family == kDatabaseLayerSqliteFamily) return run_sqlite_layer_source(call);
  return mysql_family(family) ? run_mysql_layer_source(call) : run_postgres_layer_source(call);
}

Result<std::string> run_database_layer_sink(const NativeCall& call) {
  const std::string family = family_of(call);
  if (family == kDatabaseLayerSqliteFamily) return run_sqlite_layer_sink(call);
  return mysql_family(family) ? run_mysql_layer_sink(call) : run_postgres_layer_sink(call);
}

void bind_database_layer_executors() {
  bind_native_executor(kDatabaseLayerSourceKind, run_database_layer_source);
  bind_native_executor(kDatabaseLayerSinkKind, run_database_layer_sink);
}

}  // namespace sorbel
