#pragma once
// Fields of single components that hold a value, never a path or an address: "{component}.{key}"
// and what the field holds.

#include <map>
#include <string>

namespace sorbel::reach_values {

inline const std::map<std::string, std::string>& databases_fields() {
  static const std::map<std::string, std::string> fields = {
      // The database a server serves, chosen once connected (libpq's dbname, MySQL's database,
      // SQL Server's, DB2's and Teradata's catalog, ClickHouse's and Neo4j's database name).
      {"src.postgres.database", "a database's name on the server"},
      {"src.cockroach.database", "a database's name on the server"},
      {"src.redshift.database", "a database's name on the server"},
      {"src.pgvector.database", "a database's name on the server"},
      {"src.postgres.cdc.database", "a database's name on the server"},
      {"snk.postgres.database", "a database's name on the server"},
      {"snk.cockroach.database", "a database's name on the server"},
      {"snk.redshift.database", "a database's name on the server"},
      {"snk.pgvector.database", "a database's name on the server"},
      {"snk.execsource.database", "a database's name on the server"},
      {"src.mysql.database", "a database's name on the server"},
      {"src.mariadb.database", "a database's name on the server"},
      {"snk.mysql.database", "a database's name on the server"},
      {"snk.mariadb.database", "a database's name on the server"},
      {"src.sqlserver.database", "a database's name on the server"},
      {"snk.sqlserver.database", "a database's name on the server"},
      {"src.synapse.database", "a database's name on the server"},
      {"snk.synapse.database", "a database's name on the server"},
      {"src.db2.database", "a database's name on the server"},
      {"snk.db2.database", "a database's name on the server"},
      {"src.teradata.database", "a database's name on the server"},
      {"snk.teradata.database", "a database's name on the server"},
      {"src.clickhouse.database", "a database's name on the server"},
      {"snk.clickhouse.database", "a database's name on the server"},
      {"src.neo4j.database", "a database's name on the server"},
      {"src.motherduck.database", "a MotherDuck database's name"},
      {"snk.motherduck.database", "a MotherDuck database's name"},
      // libpq's "options": server settings sent with the connection ("-c search_path=...").
      {"src.postgres.options", "server settings sent when connecting"},
      {"src.cockroach.options", "server settings sent when connecting"},
      {"src.redshift.options", "server settings sent when connecting"},
      {"src.pgvector.options", "server settings sent when connecting"},
      {"src.postgres.cdc.options", "server settings sent when connecting"},
      {"snk.postgres.options", "server settings sent when connecting"},
      {"snk.cockroach.options", "server settings sent when connecting"},
      {"snk.redshift.options", "server settings sent when connecting"},
      {"snk.pgvector.options", "server settings sent when connecting"},
      // Names inside the servers and catalogs the stages declare.
      {"snk.execsource.destTable", "a table's name"},
      {"snk.execsource.destSchema", "a schema's name"},
      {"src.databricks.warehouseId", "a SQL warehouse's id"},
      {"snk.databricks.warehouseId", "a SQL warehouse's id"},
      {"src.databricks.catalog", "a catalog's name"},
      {"snk.databricks.catalog", "a catalog's name"},
      {"src.ducklake.maintain.metadataSchema", "a schema's name in the catalog"},
      {"snk.ducklake.metadataSchema", "a schema's name in the catalog"},
      {"src.oracle.parallelColumn", "a column name"},
      {"src.oracle.partitionColumn", "a column name"},
      {"src.adbc.entrypoint", "the name of the driver library's init function"},
      // Values of the data and of the maintenance.
      {"snk.sqlserver.deleteValue", "a value marking rows to delete"},
      {"snk.synapse.deleteValue", "a value marking rows to delete"},
      {"snk.oracle.deleteValue", "a value marking rows to delete"},
      {"snk.databricks.deleteValue", "a value marking rows to delete"},
      {"src.ducklake.maintain.olderThan", "a timestamp or an interval"},
  };
  return fields;
}

}  // namespace sorbel::reach_values
