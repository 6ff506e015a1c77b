#pragma once
// Manticore Search over its HTTP JSON API (port 9308 by default, not the MySQL port 9306).
// src.manticore pages through /search with limit and offset, naming the table in the body, and
// lands each hit's _source as a row; snk.manticore writes the upstream relation through /bulk
// as NDJSON, one insert or replace action per row, in batches, and fails on the first batch
// that the server reports as rejected in part.
//
// The optional user name and password travel only in the Basic header.

#include <string>

#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

// Settings as engine/plan/compilers/services/service_connector_compiler.h lists them for run_manticore_source.
// Summary "manticore: materialized {rows} rows ({pages} page(s)) into {relation}". Errors:
// Config "manticore: invalid query JSON: {}"; Query "Manticore HTTP transport to {url}: {}",
// "Manticore HTTP {status} from {url}: {}", "Manticore response not JSON: {}", "Manticore
// search failed: {}" (an answer's error member), "manticore: the search timed out on the
// server ..."; the page cap (max_pages_error "manticore"); the landing's zero-record error;
// Cancelled before a page.
Result<std::string> run_manticore_source(const NativeCall& call);

// Settings as listed for run_manticore_sink; reads the upstream behind the call's pre-read SQL.
// Summary "manticore: inserted|replaced {rows} rows into {table} ({n} request(s))", with no
// request for an empty upstream. Errors: the upstream read's; the transport and status errors
// as for the source; Query "Manticore rejected part of a /bulk batch ({n} row(s) sent so far,
// none of this batch is guaranteed written): {detail}" and "Manticore /bulk answer is not JSON
// (...)" (batches before it stay written); Cancelled before a batch.
Result<std::string> run_manticore_sink(const NativeCall& call);

}  // namespace sorbel
