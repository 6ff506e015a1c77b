#pragma once
// snk.salesforce.bulk: large loads into one sObject through Bulk API 2.0 ingest jobs. DuckDB
// exports the upstream relation to CSV parts of at most about 90 MiB in a private staging
// folder; each part becomes one job (created, uploaded, closed, polled until Salesforce has
// finished it). Counts come from the job status; failed-record samples and, with a results
// folder, every job's successful, failed and unprocessed records are fetched afterwards.
//
// Settings record (the node compiler fills it): relation, instance_url, api_version,
// access_token, oauth (null or {token_url, client_id, client_secret, scope}), object,
// operation (insert, update, upsert, delete, hardDelete), id_field, external_id_field and
// assignment_rule_id (null or text), results_path (null or text), poll_interval_ms, timeout_ms,
// fail_on_error; part_size_bytes (optional, not a node property: a smaller part size than the
// 90 MiB default, for tests).

#include <string>

#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

// The executor of run_salesforce_bulk_sink (takes the pre-read SQL text).
Result<std::string> run_salesforce_bulk_sink(const NativeCall& call);

}  // namespace sorbel
