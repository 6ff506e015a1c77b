#include "mcp/tool_table.h"

#include <string>

#include <nlohmann/json.hpp>

#include "mcp/backfill_tools.h"
#include "mcp/baseline_tools.h"
#include "mcp/build_tools.h"
#include "mcp/catalog_tools.h"
#include "mcp/connection_tools.h"
#include "mcp/contract_tools.h"
#include "mcp/freshness_tools.h"
#include "mcp/impact_tools.h"
#include "mcp/lineage_tools.h"
#include "mcp/pipeline_create_tools.h"
#include "mcp/pipeline_file_tools.h"
#include "mcp/pipeline_update_tools.h"
#include "mcp/review_tools.h"
#include "mcp/run_log_tools.h"
#include "mcp/run_tools.h"
#include "mcp/saved_state_tools.h"
#include "mcp/sql_check_tools.h"
#include "mcp/sql_completion_tools.h"
#include "mcp/test_tools.h"
#include "mcp/tool_entry.h"
#include "mcp/workspace_impact_tools.h"

namespace sorbel::mcp {
namespace {

// The published table: agents and the prompts written for them rely on these names and texts
// word for word, and on the order of the tools and of every object's keys.
std::vector<ToolRow> make_tool_rows() {
  return {
      {.name = "list_components",
       .handler = list_components_tool,
       .description =
           "List Sorbel components (sources, transforms, sinks, control, quality, custom code). Optionally filter by kind or a search query.",
       .properties = {
           {.name = "kind", .type = "string", .enum_values = {"source", "transform", "sink", "control", "quality", "custom"}, .description = "Filter to one kind."},
           {.name = "query", .type = "string", .description = "Case-insensitive substring over id/label/summary."},
           {.name = "workspace", .type = "string", .description = "Workspace directory. Include it to also list the external components installed there (#307)."}}},
      {.name = "asset_freshness",
       .handler = asset_freshness_tool,
       .description =
           "Which assets are stale, why, and when each was last successfully materialized. Judged against declared freshness limits rather than guessed from run history, so an asset nobody declared a limit for reports `unknown` instead of a reassuring `fresh`. Use it to answer 'is the data I am about to read current'.",
       .properties = {
           {.name = "workspace", .type = "string", .description = "Workspace directory. Required.", .required = true},
           {.name = "asset", .type = "string", .description = "One asset id, for its full verdict."},
           {.name = "staleOnly", .type = "boolean", .description = "Return only assets past their limit."}}},
      {.name = "component_capabilities",
       .handler = component_capabilities_tool,
       .description =
           "Answer capability questions about components without guessing from their names: which sources support custom SQL, incremental reads, pushdown or chunked extraction; which sinks offer which write modes; which components emit rejects, take a saved connection, or need a DuckDB extension. Derived from the same manifests the editor and the engine use.",
       .properties = {
           {.name = "kind", .type = "string", .enum_values = {"source", "transform", "sink", "control", "quality", "custom"}, .description = "Filter to one kind."},
           {.name = "component", .type = "string", .description = "One component id, for its full record."},
           {.name = "supports", .type = "array", .has_items = true, .items_enum = {"customSql", "incremental", "pushdown", "chunking", "rejectOutput", "artifactIo", "connectionRef", "credentials", "cacheable", "writeModes", "extensions"}, .description = "Keep only components that have ALL of these."},
           {.name = "workspace", .type = "string", .description = "Workspace directory, to include the external components installed there."}}},
      {.name = "get_component_schema",
       .handler = get_component_schema_tool,
       .description =
           "Get the full property schema (form fields + input/output ports) for one component id, so you know which properties to set.",
       .properties = {
           {.name = "componentId", .type = "string", .description = "e.g. src.csv, xf.map, snk.postgres", .required = true},
           {.name = "workspace", .type = "string", .description = "Workspace directory, for an external ext.* component installed there (#307)."}}},
      {.name = "create_pipeline",
       .handler = create_pipeline_tool,
       .description =
           "Validate a pipeline and write it. Prefer 'workspace' (writes pipelines/<id>.json and registers it in repository.json so it shows in the GUI immediately); 'directory' writes a loose <name>.json (not GUI-listed). Fails (without writing) if it does not compile, unless validate=false.",
       .properties = {
           {.name = "workspace", .type = "string", .description = "Workspace root. Recommended: writes pipelines/<id>.json + registers in repository.json so the GUI lists it."},
           {.name = "directory", .type = "string", .description = "Alternative to 'workspace': write a loose <name>.json here (not registered in the GUI)."},
           {.name = "name", .type = "string", .description = "Pipeline display name.", .required = true},
           {.name = "id", .type = "string", .description = "Pipeline id (file stem under workspace). Optional; generated if absent."},
           {.name = "pipeline", .type = "object", .description = "The pipeline object with at least a 'nodes' array (and usually 'edges').", .required = true},
           {.name = "overwrite", .type = "boolean", .description = "Replace an existing file. Default false."},
           {.name = "validate", .type = "boolean", .description = "Compile-check before writing. Default true."}}},
      {.name = "update_pipeline",
       .handler = update_pipeline_tool,
       .description =
           "Merge a PARTIAL change into an existing pipeline (no need to resend the whole thing). Deep-merges 'patch' into the on-disk pipeline (nodes/edges merged by id, so you can patch one node's property), validates, then writes. Locate it via 'workspace'+'id' or a direct 'path'.",
       .properties = {
           {.name = "workspace", .type = "string", .description = "Workspace root (with 'id' -> pipelines/<id>.json)."},
           {.name = "id", .type = "string", .description = "Pipeline id under the workspace."},
           {.name = "path", .type = "string", .description = "Direct path to the pipeline .json (use instead of workspace+id)."},
           {.name = "patch", .type = "object", .description = "Partial pipeline to merge, e.g. {\"nodes\":[{\"id\":\"k1\",\"data\":{\"properties\":{\"path\":\"out2.csv\"}}}]} or {\"name\":\"New\"}.", .required = true},
           {.name = "validate", .type = "boolean", .description = "Compile-check the merged result before writing. Default true."}}},
      {.name = "validate_pipeline",
       .handler = validate_pipeline_tool,
       .description =
           "Compile a pipeline to SQL without running it. Returns the per-stage SQL on success, or a structured error.",
       .properties = {
           {.name = "pipeline", .type = "object", .description = "Inline pipeline object."},
           {.name = "path", .type = "string", .description = "Path to a pipeline .json (use instead of 'pipeline')."}}},
      {.name = "run_pipeline",
       .handler = run_pipeline_tool,
       .description =
           "Run a pipeline headlessly through the DuckDB engine. Returns per-node status, row counts, errors and a small result preview. Set 'target' to run only as far as one node and inspect it without executing the rest of the pipeline or any sink past it. Needs a DuckDB binary.",
       .properties = {
           {.name = "pipeline", .type = "object"},
           {.name = "path", .type = "string"},
           {.name = "duckdb", .type = "string", .description = "Path to the DuckDB CLI. Defaults to SORBEL_DUCKDB_BIN or 'duckdb' on PATH."},
           {.name = "workspace", .type = "string", .description = "Workspace root for run logs + child-job resolution."},
           {.name = "target", .type = "string", .description = "Node id to stop at. Only this node and what feeds it run, so nothing downstream executes and no sink past it writes. Its rows come back in 'preview'."}}},
      {.name = "run_tests",
       .handler = run_tests_tool,
       .description =
           "Run the workspace's pipeline tests and return each case's result. A test asserts the rows out of one node against a fixture, so this catches a transform that compiles and computes the wrong thing - which validate_pipeline cannot. Runs every *.test.json under the workspace's tests/ directory, or just the files named. Needs a DuckDB binary.",
       .properties = {
           {.name = "workspace", .type = "string", .description = "Workspace root. Defaults to the current directory."},
           {.name = "paths", .type = "array", .has_items = true, .description = "Specific .test.json files to run. Omit to run every test in the workspace."},
           {.name = "duckdb", .type = "string", .description = "Path to the DuckDB CLI. Defaults to SORBEL_DUCKDB_BIN or 'duckdb' on PATH."}}},
      {.name = "pipeline_lineage",
       .handler = pipeline_lineage_tool,
       .description =
           "Resolve column-level lineage for a pipeline: for each node, map its output columns back to their root source columns. Read-only (writes nothing); needs a DuckDB binary.",
       .properties = {
           {.name = "pipeline", .type = "object", .description = "Inline pipeline object."},
           {.name = "path", .type = "string", .description = "Path to a pipeline .json (use instead of 'pipeline')."},
           {.name = "duckdb", .type = "string", .description = "Path to the DuckDB CLI. Defaults to SORBEL_DUCKDB_BIN or 'duckdb' on PATH."}}},
      {.name = "verify_pipeline",
       .handler = verify_pipeline_tool,
       .description =
           "Check a pipeline without running it: compiles it to SQL, resolves column lineage, and reports structural risks (joins without keys, unconnected nodes, sink with no input, no sink). Returns one pass/fail verdict an agent can act on. Read-only; writes nothing.",
       .properties = {
           {.name = "pipeline", .type = "object", .description = "Inline pipeline object."},
           {.name = "path", .type = "string", .description = "Path to a pipeline .json (use instead of 'pipeline')."},
           {.name = "duckdb", .type = "string", .description = "DuckDB CLI path for lineage resolution. Defaults to SORBEL_DUCKDB_BIN or 'duckdb' on PATH."}}},
      {.name = "check_node_sql",
       .handler = check_node_sql_tool,
       .description =
           "Bind a pipeline's SQL against its upstream columns WITHOUT running it, and report what DuckDB said: the message, the position in the node's own SQL, and the column it suggests instead of a typo. Also returns each node's inferred output schema. Scope to one node with 'node'. A source's query is sent to a remote system and is reported as not validated rather than checked against DuckDB. Read-only; runs nothing with effects.",
       .properties = {
           {.name = "pipeline", .type = "object", .description = "Inline pipeline object."},
           {.name = "path", .type = "string", .description = "Path to a pipeline .json (use instead of 'pipeline')."},
           {.name = "node", .type = "string", .description = "Only this node. Omit for the whole pipeline."},
           {.name = "duckdb", .type = "string", .description = "DuckDB CLI path. Defaults to SORBEL_DUCKDB_BIN or 'duckdb' on PATH."}}},
      {.name = "backfill",
       .handler = backfill_tool,
       .description =
           "Create, inspect, retry or cancel a partitioned backfill (#295). action=create runs it (add dryRun to see the partitions without queueing anything); status with no id lists them; retry re-queues failed and interrupted slices, optionally one named partition; cancel stops everything still open. Each slice is an ordinary durable run with its own run id, and acquires its pipeline's resource pool like any other.",
       .properties = {
           {.name = "action", .type = "string", .enum_values = {"create", "status", "retry", "cancel"}, .required = true},
           {.name = "workspace", .type = "string", .description = "Workspace directory.", .required = true},
           {.name = "path", .type = "string", .description = "create: the partitioned pipeline .json."},
           {.name = "from", .type = "string", .description = "create: first date, YYYY-MM-DD."},
           {.name = "to", .type = "string", .description = "create: last date, inclusive."},
           {.name = "maxConcurrent", .type = "integer", .description = "create: the backfill's own ceiling (default 4). Resource pools still apply on top."},
           {.name = "dryRun", .type = "boolean", .description = "create: list the partitions and queue nothing."},
           {.name = "id", .type = "string", .description = "status/retry/cancel: the backfill id."},
           {.name = "partition", .type = "string", .description = "retry: only this partition key."},
           {.name = "occurrence", .type = "string", .description = "create: the schedule occurrence that caused this, so a re-fire does not repeat the work."},
           {.name = "force", .type = "boolean", .description = "create: run every slice even if an identical one already succeeded."},
           {.name = "duckdb", .type = "string", .description = "DuckDB CLI path. Defaults to SORBEL_DUCKDB_BIN or 'duckdb'."}}},
      {.name = "complete_node_sql",
       .handler = complete_node_sql_tool,
       .description =
           "What could come next at a cursor position in a node's SQL: upstream columns with their types, the relations it can read, the pipeline's declared parameters, DuckDB functions and keywords - ranked, best first. Never executes the SQL and never touches a source; the only thing read is DuckDB's own function list.",
       .properties = {
           {.name = "pipeline", .type = "object", .description = "Inline pipeline object."},
           {.name = "path", .type = "string", .description = "Path to a pipeline .json (use instead of 'pipeline')."},
           {.name = "node", .type = "string", .description = "The node whose SQL is being edited.", .required = true},
           {.name = "cursor", .type = "integer", .description = "Byte offset into that node's SQL. Defaults to the end."},
           {.name = "limit", .type = "integer", .description = "How many suggestions (default 12)."},
           {.name = "duckdb", .type = "string", .description = "DuckDB CLI path, for the function list. Without it, columns and keywords are still suggested."}}},
      {.name = "suggest_contracts",
       .handler = suggest_contracts_tool,
       .description =
           "Profile a pipeline's columns and suggest data contracts to add: PII tags (heuristic, name-based) and source requireColumns anchors. Returns per-node suggestedContracts you can merge with update_pipeline, after which verify_pipeline enforces the PII-to-sink guard. Static; uses declared schemas, and column lineage too when a DuckDB binary is available.",
       .properties = {
           {.name = "pipeline", .type = "object", .description = "Inline pipeline object."},
           {.name = "path", .type = "string", .description = "Path to a pipeline .json (use instead of 'pipeline')."},
           {.name = "duckdb", .type = "string", .description = "DuckDB CLI path - lets lineage cover transform/sink columns too. Defaults to SORBEL_DUCKDB_BIN or 'duckdb' on PATH."}}},
      {.name = "pipeline_impact",
       .handler = pipeline_impact_tool,
       .description =
           "Blast-radius / impact analysis: inverts column lineage to show, for each source column, which downstream node columns derive from it - so you can see what breaks before changing or dropping a column. Scope to one column with 'column' (plus optional 'node'). Read-only; needs a DuckDB binary.",
       .properties = {
           {.name = "pipeline", .type = "object", .description = "Inline pipeline object."},
           {.name = "path", .type = "string", .description = "Path to a pipeline .json (use instead of 'pipeline')."},
           {.name = "node", .type = "string", .description = "Optional source node id to scope the query to."},
           {.name = "column", .type = "string", .description = "Optional source column name; returns only its downstream dependents."},
           {.name = "duckdb", .type = "string", .description = "Path to the DuckDB CLI. Defaults to SORBEL_DUCKDB_BIN or 'duckdb' on PATH."}}},
      {.name = "workspace_impact",
       .handler = workspace_impact_tool,
       .description =
           "Cross-pipeline blast radius. Every other lineage tool here answers about ONE pipeline; this one answers about the whole workspace, by joining pipelines through the assets they name. Ask it what breaks if a table, file or topic changes and it returns the pipelines that read it, the assets they write, everything downstream of those, the hop distance to each, and - when the workspace has an owners.json - who to tell. Omit 'asset' to list every asset instead, with how many pipelines write and read each. Read-only; no DuckDB binary needed. Always check 'unresolved': it counts source/sink nodes whose target could not be named, and a non-zero value means the answer may be missing edges.",
       .properties = {
           {.name = "workspace", .type = "string", .description = "Workspace root holding pipelines/. Defaults to SORBEL_WORKSPACE."},
           {.name = "asset", .type = "string", .description = "Asset name to trace, e.g. 'postgres://db.example.com:5432/sales.public.orders' or '/lake/raw/orders.parquet'. Omit to list all assets."}}},
      {.name = "diff_pipelines",
       .handler = diff_pipelines_tool,
       .description =
           "Diff two pipeline versions for review: reports nodes added/removed/changed (by component, properties, or compiled SQL) and edges added/removed, with a summary. Compile-only and read-only; no DuckDB binary needed. Give each side as a 'before'/'after' object or a 'beforePath'/'afterPath' file.",
       .properties = {
           {.name = "before", .type = "object", .description = "Baseline pipeline object."},
           {.name = "after", .type = "object", .description = "Changed pipeline object."},
           {.name = "beforePath", .type = "string", .description = "Path to the baseline pipeline .json (use instead of 'before')."},
           {.name = "afterPath", .type = "string", .description = "Path to the changed pipeline .json (use instead of 'after')."}}},
      {.name = "trust_report",
       .handler = trust_report_tool,
       .description =
           "Score a pipeline's trustworthiness and explain every deduction: compile status, structural risks (joins without keys, orphan nodes, no sink), and columns that look like PII but are neither contract-tagged nor masked. Returns a 0-100 score, a letter grade, and the findings each lost point came from. Static by default (no DuckDB binary needed); pass checkDrift:true to also read each source's live schema and deduct for sources that drifted from their declared schema.",
       .properties = {
           {.name = "pipeline", .type = "object", .description = "Inline pipeline object."},
           {.name = "path", .type = "string", .description = "Path to a pipeline .json (use instead of 'pipeline')."},
           {.name = "checkDrift", .type = "boolean", .description = "Also check live schema drift on the sources (needs a DuckDB binary). Default false keeps the report fully static."},
           {.name = "workspace", .type = "string", .description = "Workspace root to resolve ${workspace}/${date} in source paths (used with checkDrift)."},
           {.name = "duckdb", .type = "string", .description = "DuckDB CLI path for checkDrift. Defaults to SORBEL_DUCKDB_BIN or 'duckdb' on PATH."}}},
      {.name = "schema_drift",
       .handler = schema_drift_tool,
       .description =
           "Detect schema drift in a pipeline's sources: for each source node that declares a schema, read the source's LIVE schema from the real data and compare it. Reports missing columns (the source no longer provides a declared column), added columns, and type changes, with a breaking/non-breaking verdict. Read-only; needs a DuckDB binary. Pass 'workspace' to resolve ${workspace}/${date} placeholders in source paths.",
       .properties = {
           {.name = "pipeline", .type = "object", .description = "Inline pipeline object."},
           {.name = "path", .type = "string", .description = "Path to a pipeline .json (use instead of 'pipeline')."},
           {.name = "workspace", .type = "string", .description = "Workspace root to resolve ${workspace}/${date} placeholders in source paths."},
           {.name = "duckdb", .type = "string", .description = "Path to the DuckDB CLI. Defaults to SORBEL_DUCKDB_BIN or 'duckdb' on PATH."}}},
      {.name = "list_pipelines",
       .handler = list_pipelines_tool,
       .description =
           "List pipeline .json files in a directory with their node/edge counts.",
       .properties = {
           {.name = "directory", .type = "string", .required = true}}},
      {.name = "read_pipeline",
       .handler = read_pipeline_tool,
       .description =
           "Read and return a pipeline .json file.",
       .properties = {
           {.name = "path", .type = "string", .required = true}}},
      {.name = "backfill_list",
       .handler = backfill_list_tool,
       .description =
           "List the saved state a pipeline resumes from: incremental watermarks, DuckLake snapshot ids, Kafka resume offsets, spool positions and tumbling-window buffers. Each entry says whether it can be set by hand (`editable`) or only cleared.",
       .properties = {
           {.name = "workspace", .type = "string", .description = "Workspace folder", .required = true},
           {.name = "pipelineName", .type = "string", .description = "Pipeline name (the file stem)", .required = true}}},
      {.name = "backfill_set",
       .handler = backfill_set_tool,
       .description =
           "Set an incremental watermark (`value` + optional `valueType`) or a DuckLake snapshot id (`snapshotId`) so the next run resumes from there. REFUSED when the node holds a different kind of state - a Kafka offset, a spool position or a tumbling window cannot be set by hand, because overwriting them destroys what they were holding. Clear those instead.",
       .properties = {
           {.name = "workspace", .type = "string", .required = true},
           {.name = "pipelineName", .type = "string", .required = true},
           {.name = "nodeId", .type = "string", .required = true},
           {.name = "value", .type = "string", .description = "Watermark value"},
           {.name = "valueType", .type = "string", .description = "SQL type, default VARCHAR"},
           {.name = "snapshotId", .type = "integer", .description = "DuckLake snapshot id"}}},
      {.name = "backfill_clear",
       .handler = backfill_clear_tool,
       .description =
           "Remove a node's saved state so it starts over. NOTE: this is not always a full reload - a Kafka source with startFrom `latest` skips whatever is already in the topic when it has no saved offset, so clearing it moves PAST that backlog rather than replaying it.",
       .properties = {
           {.name = "workspace", .type = "string", .required = true},
           {.name = "pipelineName", .type = "string", .required = true},
           {.name = "nodeId", .type = "string", .required = true}}},
      {.name = "baseline_list",
       .handler = baseline_list_tool,
       .description =
           "Every qa.baseline node in the workspace: how many profiles it has accepted, what the last run concluded, and whether a measured profile is waiting to be accepted.",
       .properties = {
           {.name = "workspace", .type = "string", .description = "Workspace folder", .required = true}}},
      {.name = "baseline_inspect",
       .handler = baseline_inspect_tool,
       .description =
           "What one qa.baseline node considers normal, against what the last run measured: the accepted median per metric, the observed value, the percentage change, and any violations that refused the run.",
       .properties = {
           {.name = "workspace", .type = "string", .required = true},
           {.name = "pipelineName", .type = "string", .required = true},
           {.name = "nodeId", .type = "string", .required = true}}},
      {.name = "baseline_accept",
       .handler = baseline_accept_tool,
       .description =
           "Make the profile the LAST RUN measured the new accepted normal, for a source that legitimately changed shape. Promotes what a run saw - it cannot invent a number, so a node no run has measured has nothing to accept. Recorded in the audit log with the value it replaced. Refused when the workspace policy withholds state mutation.",
       .properties = {
           {.name = "workspace", .type = "string", .required = true},
           {.name = "pipelineName", .type = "string", .required = true},
           {.name = "nodeId", .type = "string", .required = true},
           {.name = "history", .type = "integer", .description = "How many profiles to keep, default 10"}}},
      {.name = "baseline_clear",
       .handler = baseline_clear_tool,
       .description =
           "Forget a node's accepted history so the next run starts it over and cannot fail against a baseline that no longer describes the source. Leaves the last observation alone - that is the evidence somebody is looking at. Audited, and refused when the policy withholds state mutation.",
       .properties = {
           {.name = "workspace", .type = "string", .required = true},
           {.name = "pipelineName", .type = "string", .required = true},
           {.name = "nodeId", .type = "string", .required = true}}},
      {.name = "read_run_logs",
       .handler = read_run_logs_tool,
       .description =
           "Read the tail of a pipeline's NDJSON run log (component-level events).",
       .properties = {
           {.name = "pipelineName", .type = "string", .required = true},
           {.name = "workspace", .type = "string", .description = "Reads <workspace>/logs/<name>/runtime.log."},
           {.name = "logDir", .type = "string", .description = "Log dir directly (use instead of 'workspace')."},
           {.name = "tail", .type = "integer", .description = "Number of trailing lines. Default 100."}}},
      {.name = "build_pipeline",
       .handler = build_pipeline_tool,
       .description =
           "Build a pipeline into ONE self-contained executable for server deployment (the Talend Build Job equivalent). Needs the sorbel-runner binary (SORBEL_RUNNER_BIN or on PATH).",
       .properties = {
           {.name = "pipeline", .type = "object"},
           {.name = "path", .type = "string"},
           {.name = "name", .type = "string", .description = "Display/file name for the artifact."},
           {.name = "out", .type = "string", .description = "Output artifact file path.", .required = true},
           {.name = "secrets", .type = "string", .enum_values = {"env", "passphrase"}, .description = "Secret delivery mode. Default env. Passphrase needs SORBEL_BUNDLE_PASSPHRASE."},
           {.name = "duckdb", .type = "string"}}},
      {.name = "list_connections",
       .handler = list_connections_tool,
       .description =
           "List the workspace's saved connections (secret fields masked).",
       .properties = {
           {.name = "workspace", .type = "string", .required = true}}},
      {.name = "create_connection",
       .handler = create_connection_tool,
       .description =
           "Create a workspace saved connection JSON so pipelines can reference its fields. Writes connections/<id>.json and registers it in repository.json when present.",
       .properties = {
           {.name = "workspace", .type = "string", .required = true},
           {.name = "name", .type = "string", .required = true},
           {.name = "connection", .type = "object", .description = "Fields like { kind, host, port, database, username, password }.", .required = true}}}
  };
}

Json strings_array(const std::vector<std::string_view>& values) {
  Json out = Json::array();
  for (auto v : values) out.push_back(std::string(v));
  return out;
}

Json property_schema(const ToolProperty& p) {
  Json schema = Json::object();
  schema["type"] = std::string(p.type);
  if (!p.enum_values.empty()) schema["enum"] = strings_array(p.enum_values);
  if (p.has_items) {
    Json items = Json::object();
    items["type"] = "string";
    if (!p.items_enum.empty()) items["enum"] = strings_array(p.items_enum);
    schema["items"] = std::move(items);
  }
  if (!p.description.empty()) schema["description"] = std::string(p.description);
  return schema;
}

Json input_schema(const ToolRow& row) {
  Json schema = Json::object();
  schema["type"] = "object";
  Json properties = Json::object();
  Json required = Json::array();
  for (const auto& p : row.properties) {
    properties[std::string(p.name)] = property_schema(p);
    if (p.required) required.push_back(std::string(p.name));
  }
  schema["properties"] = std::move(properties);
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

}  // namespace

std::span<const ToolRow> tool_rows() {
  static const std::vector<ToolRow> rows = make_tool_rows();
  return rows;
}

ToolHandler find_tool_handler(std::string_view name) {
  for (const auto& row : tool_rows())
    if (row.name == name) return row.handler;
  return nullptr;
}

Json tool_definitions() {
  // The table depends on nothing but the rows, so it is built once; every caller gets its own
  // copy, which is several times cheaper than building the entries again for each tools/list.
  static const Json table = [] {
    Json tools = Json::array();
    for (const auto& row : tool_rows()) tools.push_back(tool_entry(row.name, row.description, input_schema(row)));
    return tools;
  }();
  return table;
}

}  // namespace sorbel::mcp
