#pragma once
// The executors of the database layer's stages (engine/plan/compilers/database_layer_compiler.h):
// server sources and sinks for which DuckDB's extension cannot be loaded here.

#include <string>

#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

// src.postgres and its family: the node's query copied out of the server into a file of the
// run's private folder, then the node's SQL over a typed read of it. Summary "{family}: read {n}
// row(s)". Errors (Query, the server's own message after "{family}: "): the connection, "column
// {name} has type {type}, which the layer cannot read", "the query returns two columns named
// {name}", the copy; DuckDB's error with the file shown as "the copied rows"; Cancelled.
Result<std::string> run_database_layer_source(const NativeCall& call);

// snk.postgres and its family: the upstream rows written by DuckDB into a file of the run's
// private folder and copied into the table in one transaction, with the write mode's
// statements; rolled back on any failure, so the table stays as it was. Summary "{family}: wrote
// {n} row(s) to {schema}.{table}". Errors (Query): "column {name} has type {type}, which the layer
// cannot write to PostgreSQL", the server's own message (it names the line and column of a
// value that does not fit); Cancelled.
Result<std::string> run_database_layer_sink(const NativeCall& call);

void bind_database_layer_executors();

}  // namespace sorbel
