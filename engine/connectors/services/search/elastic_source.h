#pragma once
// src.elastic and src.opensearch: pages through the _search API of one index (or index
// pattern) and lands each hit's _source document as one row. Two ways of paging: from and
// size (limited by the server's result window) when the settings carry no sort, search_after
// on the sort values of each page's last hit when they do.
//
// A search that the server answers only in part (failed shards, a server-side time-out) fails
// instead of landing a partial read, and so does a search_after page that cannot be continued.
// Nothing is landed when the stage fails.

#include <string>

#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

// Settings as engine/plan/compilers/services/service_connector_compiler.h lists them for run_elastic_source.
// Summary "elastic: materialized {rows} rows ({pages} page(s), search_after|from+size) into
// {relation}". Errors: Config "elastic: invalid query JSON: {}" (before any request); the
// request errors of elastic_request; the page cap (max_pages_error "elastic"); Query
// "elastic: {failed} of {total} shard(s) failed ..." and "elastic: the search timed out on the
// server ..." for partial answers; Query "elastic: the last hit of a full search_after page
// carries no sort values ..."; the landing's zero-record error; Cancelled before a page.
Result<std::string> run_elastic_source(const NativeCall& call);

}  // namespace sorbel
