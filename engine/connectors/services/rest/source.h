#pragma once
// The REST source stage (run_rest_source): src.rest, the SaaS presets, OData, SOAP and the
// GraphQL sources. It reads one endpoint, or one request chain per upstream row through a URL
// template, follows the paging (rest/paging.h), and lands the rows in the node's relation through
// the spill. Around that: a cap on upstream rows, several requests in flight, a reject relation
// "{relation}__reject" for upstream rows whose requests failed, row checkpoints so that a rerun
// does not fetch completed upstream rows again, an incremental mark substituted into the request
// and handed back to the run (saved only when the whole run succeeds), OAuth client-credentials
// tokens, response metadata columns and raw response copies.
//
// Failures end the stage where they happen and land nothing: the main relation is created only
// after every upstream row is done, and the mark is only proposed after both relations exist.
// Nothing is retried. A cancel ends the stage as Cancelled, whatever onParentError says.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/connectors/services/rest/paging.h"
#include "engine/connectors/services/rest/source_spec.h"
#include "engine/error.h"
#include "engine/exec/loop/native.h"
#include "engine/state/row_checkpoints.h"

namespace sorbel {

// One upstream row's outcome.
struct ParentFetch {
  std::vector<Json> rows;
  std::uint64_t pages = 0;  // 0 for rows reused from the checkpoints
  bool reused = false;
};

// What every upstream row is fetched with: the open checkpoints (null when the node keeps none),
// the key columns (the parent key column, or none), the settings hash and the request context.
struct ParentFetchContext {
  RowCheckpoints* checkpoints;
  std::vector<std::string> key_columns;
  std::string settings_hash;
  RestFetchContext fetch;
};

// The rows of one upstream row: those recorded in the checkpoints under its key (no request),
// or the request chain's, recorded there once fetched. Errors: the chain's and the checkpoint
// file's, unchanged.
Result<ParentFetch> fetch_parent_rows(const ParentFetchContext& context, const Json& parent);

// sha256_hex_of_json of {"url", "url_template", "method", "body", "response_path",
// "parent_key_column", "response_metadata"} of the working copy: a change to any of them (the
// substituted mark included) starts a fresh set of checkpoint keys.
std::string rest_settings_hash(const RestSourceSpec& working);

// {"parent_key", "url", "error", "failed_at"} for an upstream row whose requests failed: the
// parent key column's value as text (empty when none), the URL the template gave for the row
// (the template itself when it cannot be resolved; the node's URL without one; shown by
// rest_shown_url), the error's display text and the current UTC time (RFC 3339).
Json rest_reject_row(const RestSourceSpec& working, const Json& parent, const EngineError& error);

// The executor. Settings: the REST source record (rest/source_spec.h). Summary "rest:
// materialized {rows} rows ({pages} page(s)) into {relation}", then ", {n} parent(s) reused from
// the checkpoint", ", {n} parent(s) failed and were rejected|skipped" and " (unordered: {n}
// requests in flight)" where they apply.
Result<std::string> run_rest_source(const NativeCall& call);

}  // namespace sorbel
