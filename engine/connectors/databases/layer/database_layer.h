#pragma once
// The executors of the database layer's stages (engine/plan/layers/database_layer_compiler.h):
// server and file database sources and sinks for which DuckDB's extension cannot be loaded here.
// run_database_layer_source and run_database_layer_sink hand each stage to its family's
// executor below.

#include <string>

#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

// Each runs the stage of its node's family: the PostgreSQL family over libpq, the MySQL family
// (src.mysql, src.mariadb, snk.mysql, snk.mariadb) over libmariadb.
//
// src.postgres and its family: the node's query copied out of the server into a file of the
// run's private folder, then the node's SQL over a typed read of it. Summary "{family}: read {n}
// row(s)". Errors (Query, the server's own message after "{family}: "): the connection, "column
// {name} has type {type}, which the layer cannot read", "the query returns two columns named
// {name}", the copy; DuckDB's error with the file shown as "the copied rows"; Cancelled.
Result<std::string> run_postgres_layer_source(const NativeCall& call);

// snk.postgres and its family: the upstream rows written by DuckDB into a pipe of the run's private
// folder (LayerSinkRows, sink_rows.h) and copied into the table as they come, in one transaction,
// with the write mode's statements; rolled back on any failure, so the table stays as it was.
// Summary "{family}: wrote {n} row(s) to {schema}.{table}". Errors (Query): "column {name} has type
// {type}, which the layer cannot write to PostgreSQL", the server's own message (it names the line
// and column of a value that does not fit), those of check_rows_taken (sink_rules.h); Cancelled.
// Into a table that exists (every mode but overwrite), each value for a numeric column the
// server's assignment would round is checked before a row is sent (check_server_column_writes,
// sink_rules.h): "{family}: column {name} holds '{value}' in row {n}, which ... would store as ...".
//
// A stop of any of the layer's sinks rolls its transaction back; the stopped node's record says
// so ("nothing was written to {table}"), or, when the stop came during the commit, that whether
// the rows were written is unknown (SinkStopNote, sink_rules.h).
Result<std::string> run_postgres_layer_sink(const NativeCall& call);

// Whether the batch was committed to the sink's database: its row in `sorbel_batches` of the
// sink's schema, which the sink's write keeps in its own transaction. False when the table is not
// there.
Result<bool> postgres_batch_landed(const NativeCall& call, const SinkBatch& batch);

// src.sqlite: the node's table or query stepped row by row out of the file (opened read-only,
// with the busy limit) into a file of the run's private folder, then the node's SQL over a typed
// read of it, with the column names and the DuckDB types of DuckDB's sqlite extension. Summary
// "sqlite: read {n} row(s)". Errors (Query, after "sqlite: "): SQLite's own message (a missing
// file, a file that is not a database, a missing table, "interrupted" at the time limit), "the
// query returns two columns named {name}"; DuckDB's error with the file shown as "the copied
// rows"; Cancelled. A column with no declared type takes the narrowest type that holds all its
// values; a value its column's type cannot hold unchanged fails the read: "column {name} holds
// {a real} {value} in row {n}, which its type {type} cannot hold without changing it; ...".
Result<std::string> run_sqlite_layer_source(const NativeCall& call);

// snk.sqlite: the upstream rows written by DuckDB into a pipe of the run's private folder
// (LayerSinkRows, sink_rows.h) and inserted into the table as they come, in one transaction, with
// the write mode's statements; rolled back on any failure, so the table stays as it was. Summary
// "sqlite: wrote {n} row(s) to {table}". Errors (Query, after "sqlite: "): "column {name} has type
// {type}, which the layer cannot write to SQLite", "row {n}: {SQLite's message}" ("rows {a} to {b}:
// ..." for a failure of several rows in one INSERT that ended the transaction itself, a full disk),
// SQLite's own message, "column {name} holds NaN in row {n} of the rows to write, which SQLite
// cannot store ..." (SQLite would store NULL), those of check_rows_taken (sink_rules.h); Cancelled.
// After a failure the file is opened once more as a writer, which replays a rollback journal the
// failed connection left (a full disk).
Result<std::string> run_sqlite_layer_sink(const NativeCall& call);

// Whether the batch was committed to the SQLite file of the sink: its row in the file's
// `sorbel_batches` table, which the sink's write keeps in its own transaction (one row for each
// pipeline and node: the last batch written). False when the file or the table is not there.
Result<bool> sqlite_batch_landed(const NativeCall& call, const SinkBatch& batch);

Result<std::string> run_database_layer_source(const NativeCall& call);
Result<std::string> run_database_layer_sink(const NativeCall& call);

// src.mysql and src.mariadb: the node's query described by the server's prepare of it (never
// run for that), streamed out of the server row by row (mysql_use_result) into a file of the
// run's private folder, then the node's SQL over a typed read of it. Summary and errors as the
// PostgreSQL family's, after "{family}: ".
//
// snk.mysql and snk.mariadb: the upstream rows made into row tuples by DuckDB in a file of the
// run's private folder and sent in INSERT statements of a few MiB inside one transaction, in a
// session with strict SQL mode (a value that does not fit fails the write: "{family}: {server
// message} (row {n} of the rows written)"). overwrite fills a new table and swaps it in with one
// RENAME TABLE; append and truncate write into the table; upsert fills a staging table and merges
// it; tables it creates are utf8mb4. Into a table that exists, a value the server would round
// into a narrower numeric column (strict mode rounds too) fails before a row is sent
// (check_server_column_writes, sink_rules.h). A FLOAT or DOUBLE NaN or infinity fails the write: "{family}:
// column {name} holds NaN in row {n} of the rows to write, which MySQL cannot store ...". The
// rows the INSERTs affected must be the rows sent (check_rows_taken, sink_rules.h). On any
// failure or stop the transaction rolls back and the new or staging table is dropped (over a
// connection of its own when the stop ended the stage's), so the table stays as it was.
// Summary "{family}: wrote {n} row(s) to {schema.}{table}".
Result<std::string> run_mysql_layer_source(const NativeCall& call);
Result<std::string> run_mysql_layer_sink(const NativeCall& call);

// Whether the batch was committed to the sink's table: its row in `sorbel_batches` (InnoDB) of
// the sink's database, which the write of a table that keeps transactions adds in its own
// transaction. False when that table or row is not there; none when the target table's engine
// keeps no transactions (its rows stay however the write ended).
Result<std::optional<bool>> mysql_batch_landed(const NativeCall& call, const SinkBatch& batch);

void bind_database_layer_executors();

}  // namespace sorbel
