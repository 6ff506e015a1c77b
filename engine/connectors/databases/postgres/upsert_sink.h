#pragma once
// The "upsert" write mode of the Postgres and MySQL sinks (snk.postgres, snk.cockroach,
// snk.mysql, snk.mariadb): DuckDB copies the upstream relation into a staging table inside the
// attached destination (alias sorbel_dst), then the server merges it into the target with
// statements in its own dialect, sent through postgres_execute / mysql_execute. No row passes
// through the engine.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/base/process/writer_tag.h"
#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

enum class UpsertDialect { Postgres, MySql };

// The stage's settings as the node compiler stores them.
struct UpsertSinkSettings {
  std::string setup_sql;  // loads the extension and attaches the destination as sorbel_dst
  std::string target;     // sorbel_dst."schema"."table" (Postgres)
  std::string relation;   // the upstream relation in the run database
  std::string node_id;    // the sink's own node: part of its staging table's name
  std::string table;      // MySQL target table
  std::optional<std::string> schema;  // the target's schema (PostgreSQL: public when absent)
  std::vector<std::string> conflict_columns;
  std::optional<std::string> delete_column;
  std::string delete_value = "delete";
  UpsertDialect dialect = UpsertDialect::Postgres;
  // The staging table's name for this run (staging_table_name); empty: upsert_staging_name's.
  std::string staging;
};

Result<UpsertSinkSettings> upsert_sink_settings(const Json& settings);

// "sorbel_upsert_staging_{relation}_{node}" with every character but ASCII letters and digits
// (a multi-byte character as one) turned into "_". The node id keeps two sinks that read one
// relation into one database from sharing (and dropping) each other's staging table.
std::string upsert_staging_name(std::string_view relation, std::string_view node_id);

// What every staging table's name begins with.
inline constexpr std::string_view kStagingTablePrefix = "sorbel_stage_";

// A table name of this write's own: "sorbel_stage_{own_writer_tag('_')}_{the table's letters and
// digits, at most 20}_{12 random lower-case letters and digits}", so that two runs writing into
// one database at once, from the same pipeline or another, never fill, swap or drop each other's
// table, within the 63 characters PostgreSQL keeps of a name and MySQL's 64 whatever the table's
// length, and so that the next write into the database can tell a table a stopped run left
// (staging_table_writer). Errors: random_name_suffix's.
Result<std::string> staging_table_name(std::string_view table);

// The writer a staging table's name carries (staging_table_name's form); nothing for any other
// name, the older names without a writer among them.
std::optional<WriterTag> staging_table_writer(std::string_view name);

// The names among `names` of staging tables whose writer is gone (writer_is_gone): the tables a
// killed run left, which no live run will use. A live writer's, another machine's and a name of
// no writer are never among them.
std::vector<std::string> dead_staging_tables(const std::vector<std::string>& names);

// The query listing the staging tables in a target's schema (PostgreSQL: "public" when none; a
// MySQL target's database, the connection's own when none), one name a row in the first column.
std::string staging_tables_listing_sql(UpsertDialect dialect, const std::optional<std::string>& schema);

// The staging table as the server's statements name it: PostgreSQL's in the target's schema
// ("{schema}".{name}), MySQL's bare, in the connection's database.
std::string upsert_remote_staging(const UpsertSinkSettings& s);

// The DuckDB script that fills the local staging table from the upstream relation.
std::string upsert_copy_script(const UpsertSinkSettings& s, std::string_view secrets_sql);

// The server statements, in order, for the upstream `columns` (DESCRIBE order).
std::vector<std::string> upsert_server_statements(const UpsertSinkSettings& s,
                                                  const std::vector<std::string>& columns);

// "{secrets}{setup}CALL {function}('sorbel_dst', '{statement with quotes doubled}');"
std::string remote_execute_script(std::string_view secrets_sql, std::string_view setup_sql,
                                  std::string_view function, std::string_view statement);

// The executor: reads the upstream columns, copies the rows into the staging table, sends each
// server statement in its own DuckDB run (the first failure ends the stage), and returns the
// last run's output. Errors: Query "Upsert: couldn't read columns from '{}'"; DuckDB's errors
// unchanged (Cancelled when the run was cancelled).
Result<std::string> run_upsert_sink(const NativeCall& call);

}  // namespace sorbel
