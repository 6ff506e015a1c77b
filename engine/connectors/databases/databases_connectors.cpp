#include "engine/connectors/databases/databases_connectors.h"

#include <mutex>

#include "engine/connectors/databases/clickhouse/connector.h"
#include "engine/connectors/databases/database_executor_groups.h"
#include "engine/connectors/databases/layer/database_layer.h"
#include "engine/connectors/databases/neo4j/connector.h"
#include "engine/connectors/databases/odbc/stages.h"
#include "engine/connectors/databases/postgres/cdc.h"
#include "engine/connectors/databases/postgres/statement_sink.h"
#include "engine/connectors/databases/postgres/upsert_sink.h"
#include "engine/connectors/databases/turso/connector.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

namespace {

// One line per executor: the kind's executor name and the function that runs it.
void bind_all() {
  bind_native_executor("run_upsert_sink", run_upsert_sink);
  bind_native_executor("run_execsource_sink", run_execsource_sink);
  bind_native_executor("run_clickhouse_sink", run_clickhouse_sink);
  bind_native_executor("run_clickhouse_source", run_clickhouse_source);
  bind_native_executor("run_neo4j_source", run_neo4j_source);
  bind_native_executor("run_neo4j_sink", run_neo4j_sink);
  bind_native_executor("run_turso_source", run_turso_source);
  bind_native_executor("run_turso_sink", run_turso_sink);
  bind_native_executor("run_teradata_source", run_teradata_source);
  bind_native_executor("run_teradata_sink", run_teradata_sink);
  bind_native_executor("run_db2_source", run_db2_source);
  bind_native_executor("run_db2_sink", run_db2_sink);
  bind_native_executor("run_access_source", run_access_source);
  bind_native_executor("run_access_sink", run_access_sink);
  bind_native_executor("run_postgres_cdc", postgres_cdc_stage);
  bind_sqlserver_executors();
  bind_oracle_executors();
  bind_warehouse_executors();
  bind_arrow_executors();
  bind_cassandra_executors();
  bind_mongo_executors();
  bind_database_layer_executors();
}

}  // namespace

void register_database_connectors() {
  static std::once_flag once;
  std::call_once(once, bind_all);
}

}  // namespace sorbel
