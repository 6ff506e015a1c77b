#pragma once
// The driver-based connectors of this family bind their executors group by group, each group
// in the file that owns its connectors, so that a group's executors are named beside their code.

namespace sorbel {

void bind_sqlserver_executors();   // snk.sqlserver, src.sqlserver (and Synapse)
void bind_oracle_executors();      // snk.oracle, src.oracle
void bind_warehouse_executors();   // snk.snowflake, src.snowflake, snk.databricks, src.databricks
void bind_arrow_executors();       // src.adbc, snk.adbc, src.gizmosql, snk.gizmosql
void bind_cassandra_executors();   // snk.cassandra, src.cassandra (and ScyllaDB)
void bind_mongo_executors();       // snk.mongodb, src.mongodb

}  // namespace sorbel
