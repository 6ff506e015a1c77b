#pragma once
// The command handlers of sorbel-runner. Each takes the whole argument list (argument 0 is
// the program path) and reads what follows its subcommand word itself.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "runner/run_args.h"

namespace sorbel {

using Args = std::vector<std::string>;

// Whether some argument after the subcommand word is exactly "--help" or "-h": every subcommand
// then prints its usage instead of working, whatever else was given.
bool asks_for_help(const Args& args);
// Prints `usage` on standard output, with a line break after it when it ends without one;
// returns exit code 0.
int print_usage(std::string_view usage);

// The headless run. true: the run (or requested operation) succeeded; false: it ran and
// failed; an error text: it could not start.
std::expected<bool, std::string> run_pipeline_command(RunOptions options);

// `build --workspace DIR --pipeline-id ID --out FILE [...]`: writes a single-file artifact.
// Prints its warnings and errors on standard error; returns 0, or 2 when the build failed.
int run_build_command(const Args& args);

// `quickstart [--force|-f]`: writes the sample workspace into the current folder and runs
// it. Returns the exit code and prints its own messages.
int run_quickstart_command(const Args& args);

// `mcp ...`: hands the remaining arguments and the standard streams to `sorbel-mcp` beside
// the runner. Returns its exit code (low 8 bits), or 2 when it cannot be started.
int run_mcp_passthrough(const Args& args);

// `cache list|clear [--workspace DIR] [--pipeline NAME] [--json]`.
int run_cache_command(const Args& args);
// `baseline`: list, inspect, accept or clear the accepted profiles of qa.baseline nodes.
int run_baseline_command(const Args& args);
// `python check|prepare [--workspace DIR] [--json]`: the workspace's Python environment.
int run_python_command(const Args& args);
// `checkpoint`: status and prune of the row checkpoints of a workspace.
int run_checkpoint_command(const Args& args);

// `migrate [--workspace DIR] [--check|--dry-run|--write] [--json]`.
int run_migrate_command(const Args& args);

// `components schema|external|conform ...`.
int run_components_command(const Args& args);
// `components conform <component-id> [--workspace DIR] [--json]`: 0 when no case failed, 1 when
// one did, 2 when the suite cannot start.
int run_conform_command(const Args& args);

// `sql check <pipeline.json> [--node ID] [--duckdb PATH] [--workspace DIR] [--format json|junit|sarif]`.
int run_sql_check(const Args& args);

// `capabilities [--json] [--markdown] [--workspace DIR] [--kind KIND]`.
int run_capabilities_command(const Args& args);

// `sequence status|plan|apply <pipeline.json> [--workspace DIR] [--json] [--force]`.
int run_sequence_command(const Args& args);

// `backfill create|status|retry|cancel ...` and `backfill list|set|clear ...`.
int run_backfill_command(const Args& args);
// `source plan|extract <pipeline.json> --node ID [--min N --max N] [--from D --to D]
// [--nulls N] [--json] [--force] [--workspace DIR]`. Returns the exit code and prints its own
// messages.
int run_source_command(const Args& args);

// `retry <run_id> [--workspace DIR] [--dry-run] [--allow-changed] [--rerun-sinks] [--json]`.
int run_retry_command(const Args& args);
// `validate [PIPELINE...] [--pipeline PATH] [--workspace DIR] [--sql] [--json]
// [--format json|junit|sarif] [--affected] [--base REV] [--head REV] [--include-uncertain]`.
int run_validate_command(const Args& args);
// `retention status|prune [--workspace DIR] [--json] [--dry-run] [limits]`. Returns the exit
// code and prints its own messages.
int run_retention_command(const Args& args);
// `release build|verify|diff|activate|rollback|list [--workspace DIR] [--environment E]
// [--json] [--force]`. Returns the exit code and prints its own messages.
int run_release_command(const Args& args);
// `runs diff <run_a> <run_b> [--workspace DIR] [--json]`, `runs logs <run_id> [--workspace DIR]`.
int run_runs_command(const Args& args);
// `import <dir> [--out <dir>] [--json] [--strict]`: converts a folder of legacy job files.
// Prints the report on standard output; 0, or 1 with --strict when a job needs attention or
// failed, or 2 when the command cannot start.
int run_import_subcommand(const Args& args);
// `audit [--workspace DIR] [--actor NAME] [--action NAME] [--outcome O] [--limit N] [--json]`.
int run_audit_command(const Args& args);
// `console add-user|list|key-add|key-list|key-revoke [label] [--role R] [--workspace DIR]
// [--expires-days N]`: console accounts and API keys. Returns the exit code (0 done, 1 no live
// key to revoke, 2 refused) and prints its own messages.
int run_console_command(const Args& args);
// `xsd list|accept [--workspace DIR] [--uri URI] [--fingerprint SHA256] [--reason TEXT] [--json]`.
int run_xsd_command(const Args& args);
// `branch create|list|diff|promote|delete [name] --db FILE [--duckdb PATH] [--json]`.
int run_branch_command(const Args& args);
// `affected --base <rev> [--head <rev>] [--workspace DIR] [--include-uncertain] [--json]`.
int run_affected_subcommand(const Args& args);
// `contracts check --base <rev> [--workspace DIR] [--format json|junit|sarif] [--strict]`.
int run_contracts_command(const Args& args);
// `catalog build|assets|impact|orphans|owners|lint|diff [--workspace DIR] [--json] [--strict]`.
int run_catalog_command(const Args& args);
// `follow <pipeline.json> [--idle-ms N] [--max-batches N] [--on-error stop|continue] ...`:
// one pipeline pass after pass until Ctrl-C, the pass limit or a failed pass. 0, 1 when a pass
// failed, or 2 when it could not start.
int run_follow_command(const Args& args);
// `listen --port N --spool FILE [--path-filter P] [--bind ADDR] [--max-messages N]`: appends
// every HTTP request that arrives to the spool as one JSON line. 0 or 2.
int run_listen_command(const Args& args);
// `serve`: the web management console; serves until the process is ended.
int run_serve_command(const Args& args);
// `web`: the pipeline editor as a web application; serves until the process is ended.
int run_web_command(const Args& args);
// `work [status|retry] [--workspace DIR] [--batch ID] [--once] [--check|--no-check] [--dead]
// [--json]`: the batch worker. Returns 0, 1 when an item failed, 2 (message printed) otherwise.
int run_work_command(const Args& args);
// `drift --pipeline <file.json> [--json] [--workspace DIR] [--duckdb PATH]`: exit 0 no
// breaking drift, 1 breaking drift, 2 the check could not be made.
int run_drift_command(const Args& args);
// `test [FILE.test.json ...] [--json] [--format json|junit|sarif] [--update-golden]`: the
// pipeline tests; returns the exit code.
int run_test_subcommand(const Args& args);
// `review --before <old.json> --after <new.json> [--json] [--format json|junit|sarif] [--data]
// [--drift] [--duckdb PATH] [--workspace DIR]`: exit 0 reviewed, 1 the after version fails,
// 2 usage or I/O error.
int run_review_command(const Args& args);
// `deliveries status|retry [--workspace DIR] [--json] [--id ID]`.
int run_deliveries_command(const Args& args);
// `freshness [--workspace DIR] [--json] [--stale]`: exit 1 when an asset is stale.
int run_freshness_command(const Args& args);

}  // namespace sorbel
