#pragma once
// src.qdrant, src.weaviate and src.milvus: read a whole collection out of a vector database
// over its HTTP API and land one row per stored point or object. Qdrant pages with the scroll
// API's server-side cursor, Weaviate lists objects after the last id seen, Milvus queries with
// limit and offset. All three share one loop: the page cap tested before each page, the run's
// cancel flag, one request, rows from the answer, and whether another page follows.
//
// An answer that carries the service's own error marker (Qdrant's status error, Weaviate's
// error list, a Milvus code other than success) fails the stage even under status 200, and a
// full Weaviate page with no object id to continue after fails rather than ending the read
// early. API keys travel only in their headers.

#include <string>

#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

// Settings as engine/plan/compilers/services/service_connector_compiler.h lists them for each kind. Summaries
// "qdrant: materialized {n} points into {relation}", "weaviate: materialized {n} objects into
// {relation}", "milvus: materialized {n} points into {relation}". Errors: the request texts of
// service_http.h under each word, "{word}: the service reported an error: {}", the page cap
// (max_pages_error), the landing's zero-record error, Cancelled before a page.
Result<std::string> run_qdrant_source(const NativeCall& call);
Result<std::string> run_weaviate_source(const NativeCall& call);
Result<std::string> run_milvus_source(const NativeCall& call);

}  // namespace sorbel
