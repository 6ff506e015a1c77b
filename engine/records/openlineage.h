#pragma once
// OpenLineage export: each lifecycle step of a recorded run becomes one OpenLineage run event
// (RunEvent schema 2-0-2), appended to <workspace>/logs/openlineage.ndjson and, when the
// workspace's openlineage.json names an endpoint and the policy allows lineage export, POSTed
// there through the shared HTTP agent. Export is off while openlineage.json does not exist,
// and it never changes the outcome of a run or a command: its failures are warnings.
//
// An event names the run, its job (the pipeline file's stem) and the datasets its nodes read
// and wrote as the saved asset catalog knows them, with the catalog's column names and the
// nodes' row counts. It carries no parameter or property values.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/json/value.h"
#include "engine/lineage/asset_catalog.h"
#include "engine/records/run_receipts.h"

namespace sorbel {

enum class OpenLineageEventKind { Start, Complete, Fail, Abort };

// "START", "COMPLETE", "FAIL" or "ABORT".
const char* openlineage_event_type(OpenLineageEventKind kind);
// The event that ends a run of this status: "ok" and "finished" COMPLETE; "cancelled" and
// "interrupted" ABORT; any other FAIL.
OpenLineageEventKind openlineage_kind_for_status(std::string_view status);

// openlineage.json in the workspace root.
struct OpenLineageConfig {
  std::string namespace_name = "sorbel";  // the member "namespace"
  std::optional<std::string> endpoint;     // absent, null or blank: local file only
  std::uint64_t timeoutSecs = 5;           // connect time-out, and the limit of the whole POST
  bool hashDatasetNames = false;
};

// A configuration longer than this is refused rather than read.
inline constexpr std::size_t kMaxOpenLineageConfigBytes = 1u << 20;

// Reads the configuration: one JSON object, unknown members skipped; a repeated member or a
// value of the wrong type (a null namespace, a negative or fractional timeoutSecs) is refused
// with the reader's message and position.
std::expected<OpenLineageConfig, std::string> parse_openlineage_config(std::string_view text);

// The fixed URI that names this system as the producer of every event and facet.
inline constexpr const char* kOpenLineageProducer = "https://sorbel.dev/sorbel/0.0.1";

// The name-based (version 5, SHA-1) UUID of a run id in the URL namespace, in its
// 36-character lowercase form. The same text always gives the same UUID.
std::string openlineage_run_id(std::string_view run_id);

// The job of a receipt: the stem of its pipelinePath, or its pipelineName when that path has
// no last component.
std::string openlineage_job_name(const RunReceipt& receipt);

// The inputs (Read) or outputs (Write) of an event: the catalog's touches of the job's nodes
// that the receipt lists as not skipped, one dataset per namespace and name (the first wins).
Json openlineage_datasets(const std::map<std::string, ReceiptNode>& nodes, const Catalog& catalog,
                          const std::string& job_name, TouchDirection direction,
                          bool hash_dataset_names);

// The event as one compact JSON line (no line break). `catalog` is the saved catalog, none when
// it could not be read; `event_time` is the receipt's `at` for START, the current time for
// the others.
std::string openlineage_event_text(const RunReceipt& receipt, OpenLineageEventKind kind,
                                   const OpenLineageConfig& config,
                                   const std::optional<Catalog>& catalog,
                                   std::string_view event_time);

// Builds one event for `receipt` (the one the caller has just written) and ships it: the
// local file, then the endpoint. Never fails; what goes wrong is a warning on standard error
// ("sorbel: {} is not readable, lineage export is off: {}", "sorbel: policy forbids lineage
// export; the event is in logs/openlineage.ndjson only", "sorbel: lineage export to {} failed,
// event kept in logs/openlineage.ndjson: {}") or is ignored. The POST gives up after
// `timeoutSecs` whatever the peer does.
void emit_openlineage_event(const std::filesystem::path& workspace, const RunReceipt& receipt,
                            OpenLineageEventKind kind);

}  // namespace sorbel
