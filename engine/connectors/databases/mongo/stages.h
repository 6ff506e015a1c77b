#pragma once
// The MongoDB stages: snk.mongodb writes the rows of its upstream relation into a collection,
// src.mongodb lands the documents of a find or an aggregation as the node's relation. Both are
// frames around the bodies of engine/connectors/databases/mongo (write.h, read.h), which
// talk to MongoDB through the "mongo" bridge.

#include <cstdint>
#include <string>

#include "engine/error.h"

namespace sorbel {

struct NativeCall;

// The sink stages its rows in a folder of its own inside the run's private folder, named
// "sorbel-mongo-{pid}-{n}" with n taken from this process-wide counter, so that two MongoDB
// sinks of one run (parallel branches) never share one. The next value, for tests.
std::uint64_t mongo_staging_counter();

// snk.mongodb: DuckDB writes the upstream relation as newline-delimited JSON into a file created
// for it (mode 0600), the body writes the rows, and the folder is removed on every way out.
// An empty relation connects to nothing and leaves the collection as it was: "mongodb: 0 rows
// upstream, left {}.{} as it was". Errors: Other "mongodb sink: staging dir: {}" when the folder
// or file cannot be made; the DuckDB error of the export unchanged (Cancelled included);
// Cancelled when the body saw the run cancelled; Query "mongodb sink: {}" with any other text of
// the body.
Result<std::string> run_mongodb_sink(const NativeCall& call);

// src.mongodb: reads through the body into a spill made in the run's private folder and
// finishes it into the node's relation: "mongodb: materialized {} docs into {}". It uses only
// the DuckDB program of the run's context, not its cancel flag: the read runs to its end.
// Errors: the spill's own when it cannot be created; Query "mongodb source: {}" with the body's
// text.
Result<std::string> run_mongodb_source(const NativeCall& call);

}  // namespace sorbel
