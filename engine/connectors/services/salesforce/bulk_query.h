#pragma once
// src.salesforce.bulk: runs one SOQL query as a Bulk API 2.0 query job, waits for it, walks its
// CSV result pages with the Sforce-Locator cursor into one staged file (a single header line),
// and lets DuckDB load that file into the stage's table, cast to the node's declared column
// types. Rows stream from the answers to disk; they never pass through memory as JSON.
//
// Settings record (the node compiler fills it): node_id, instance_url, api_version,
// access_token, oauth (null or {token_url, client_id, client_secret, scope}), query, operation
// ("query" or "queryAll"), max_records (null or a count), columns (null or [{name, type}]),
// poll_interval_ms, timeout_ms.

#include <string>

#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

// The executor of run_salesforce_bulk_query.
Result<std::string> run_salesforce_bulk_query(const NativeCall& call);

}  // namespace sorbel
