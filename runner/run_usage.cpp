// The runner's own usage and version texts.

#include <filesystem>
#include <string>

#include "engine/base/sql/text.h"
#include "engine/exec/loop/output_cache.h"
#include "runner/run_args.h"

namespace sorbel {

namespace {

// The raw literal is printed as it stands, so its line breaks and indentation are the layout the
// user sees. The text may hold quotes and parentheses, but a closing parenthesis directly followed
// by a double quote would end it. It stops without a line break, which is left to whoever prints
// it. Nothing ties the option list to the parser: a flag added, renamed or given another rule in
// run_args.cpp has to be changed here by hand, as with the order rule of --watermark-type. Write
// the program name in full as "sorbel-runner", because run_usage_text searches for exactly that
// text.
constexpr const char* kUsage = R"(sorbel-runner - run a Sorbel pipeline headlessly

USAGE:
    sorbel-runner --pipeline <file.json> [options]
    sorbel-runner validate [<file.json> ...] [--sql] [--json]
    sorbel-runner quickstart [--force]
    sorbel-runner mcp                      (stdio MCP server for AI agents)
    sorbel-runner test [<file.test.json> ...] [--workspace <dir>] [--json|--format json|junit|sarif|--update-golden]
    sorbel-runner cache <list|clear>       (stage outputs kept for reuse)
    sorbel-runner sequence <status|plan|apply> <file.json>
    sorbel-runner deliveries <status|retry>  (the subscription pump's delivery ledger)
    sorbel-runner python <check|prepare>   (the workspace's Python environment)
    sorbel-runner xsd <list|accept>       (accepted XML parser contracts)
    sorbel-runner follow <file.json>       (the pipeline run pass after pass)
    sorbel-runner listen --port N --spool <file>  (HTTP requests into a spool for src.spool)
    sorbel-runner work [status|retry]      (queued batch items)
    sorbel-runner backfill <create|status|retry|cancel|list|set|clear>
    sorbel-runner retry <run_id>           (a failed run again, reusing what it proved)
    sorbel-runner runs <diff|logs>         (two runs compared, a run's log)
    sorbel-runner retention <status|prune> (logs, receipts and caches kept in bounds)
    sorbel-runner baseline <list|inspect|accept|clear>  (qa.baseline profiles)
    sorbel-runner checkpoint <status|prune>  (row checkpoints)
    sorbel-runner migrate [--check|--write]  (pipeline files to the current format)
    sorbel-runner components <schema|external|conform>  (component properties, installed components, their checks)
    sorbel-runner capabilities [--json|--markdown]  (what each component can do)
    sorbel-runner sql check <file.json>    (SQL nodes bound against DuckDB)
    sorbel-runner affected --base <rev>    (pipelines a change affects)
    sorbel-runner contracts check --base <rev>  (breaking changes to declared outputs)
    sorbel-runner review --before <old.json> --after <new.json>
    sorbel-runner drift --pipeline <file.json>  (schema drift of the sources)
    sorbel-runner catalog <build|assets|impact|orphans|owners|lint|diff>
    sorbel-runner freshness [--stale]      (assets written recently enough)
    sorbel-runner audit                    (what was done through the console)
    sorbel-runner branch <create|list|diff|promote|delete>  (data branches of a DuckDB file)
    sorbel-runner release <build|verify|diff|activate|rollback|list>  (releases and environments)
    sorbel-runner source <plan|extract> <file.json> --node ID  (one source read in chunks)
    sorbel-runner build --workspace <dir> --pipeline-id <id> --out <file>
                                           (one pipeline as a single executable file)
    sorbel-runner console <add-user|list|key-add|key-list|key-revoke>  (console accounts and API keys)
    sorbel-runner serve [--host <ip>] [--port <n>] [--token <secret>]  (the web management console)
    sorbel-runner web --dist <dir> [--host <ip>] [--port <n>] [--token <secret>]  (the pipeline editor as a web app)
    sorbel-runner import <dir> [--out <dir>] [--json] [--strict]  (legacy job files as pipelines)
    sorbel-runner <command> --help         (the usage of one command)
    sorbel-runner --version

TEST:
    Run a pipeline against a fixed input and assert the rows out of one node.
    validate catches what will not compile; this catches a transform that
    compiles and computes the wrong thing.

    A case names the node it asserts on, so the run STOPS there: nothing
    downstream executes and no sink writes. `given` maps a node id to a
    fixture file, or to inline CSV or JSON rows, that it reads instead.
    --update-golden records each case's rows as its expected rows.

    With no path, every *.test.json under ./tests. Exit 1 on a failed
    assertion, the same code a failed run uses.

EXIT CODES (stable, safe to gate CI on):
    0    success
    1    the work ran and reported failure (a pipeline failed, or a
         validated pipeline did not compile). A real finding.
    2    the runner could not start the work: bad usage, unreadable
         file, missing engine. Not a finding about your data.

VALIDATE:
    Compiles pipelines to SQL without opening a source or writing a
    sink, so it needs no DuckDB binary (except for --sql), no
    credentials and no network.
    With no path it checks every .json under ./pipelines.

    It catches: malformed JSON, unknown or preview-only components,
    missing wiring (a transform with no input), properties a component
    does not read, values a property does not take, missing required
    values, paths and hosts a run would refuse, and anything that fails
    to compile. With --sql it also binds each SQL node against DuckDB
    (the program beside the runner, or SORBEL_DUCKDB_BIN), with the
    columns its inputs have, and fails on a column or function DuckDB
    does not know. A clean validate is not proof that a run will
    succeed: it reads no rows and opens no database or store.

OPTIONS:
    --pipeline <path>    Pipeline JSON to execute (required)
    --workspace <dir>    Workspace root (default: pipeline file's parent).
                         Exposed as SORBEL_WORKSPACE for child-job and
                         incremental-state resolution.
    --duckdb <path>      DuckDB CLI binary. Resolution order if omitted:
                         SORBEL_DUCKDB_BIN, then bin/duckdb next to this
                         runner, then 'duckdb' on PATH.
    --log-dir <dir>      Run-log directory (default: <workspace>/logs)

  RESOURCE BUDGET (a shared machine should not be at the mercy of one job)
    --memory-limit <sz>  e.g. 24GB. Above this DuckDB spills to disk rather
                         than growing until the OS kills it.
    --threads <n>        CPU threads. Default is every core, which starves
                         anything else running alongside.
    --temp-dir <dir>     Where spill goes. Each run gets its own subdirectory.
    --max-temp-size <sz> e.g. 300GB. DuckDB's own default is 90% of the disk,
                         so without this one large join can fill the volume
                         the OS is on.
    --no-cache           Ignore any reused stage output for this run (see
                         `cache`). Nothing is read from or written to it, so a
                         run taken to check the cache does not overwrite it.
    --name <label>       Run-log + state folder name (default: pipeline file stem)
    --param NAME=VALUE   A run parameter, repeatable. Checked against the types
                         the pipeline declares, as on every other surface.
    --target <node>      Run only as far as this node, then stop and print its rows
                         (tab-separated, header first). Nothing downstream runs, so
                         no sink past it writes. The same run-from-here the desktop
                         preview uses - useful for checking one step without running
                         the rest of the pipeline.
    --progress           Print each stage on standard error as it starts and
                         ends, with its rows and time, and every few seconds
                         that a long stage is still running. On by itself
                         when standard error is a terminal; the summary on
                         standard output stays as it is.
    --manifest           After a successful run, write a signed .sorbseal
                         provenance manifest under <workspace>/manifests/
                         (also enabled by the SORBEL_MANIFEST env var).
    --verify-manifest <path>
                         Verify a .sorbseal manifest signature and exit.

BACKFILL (manage xf.incremental / src.ducklake.changes saved state, then exit
without running). Resolve the state folder from --name or the pipeline stem,
under --workspace (or the pipeline's parent):
    --list-watermarks            Print saved watermarks/snapshots and exit
    --set-watermark <node=value> Set an incremental watermark; repeatable
    --watermark-type <SQLTYPE>   SQL type for the next --set-watermark, or for the one
                                 before it (default: the saved type, else VARCHAR)
    --set-snapshot <node=id>     Set a DuckLake CDC snapshot id; repeatable
    --clear-watermark <node>     Delete a node's saved state (forces full reload); repeatable

    -h, --help           Print this help
    --version            Print the version)";

}  // namespace

// Builds a single line without a line break. The number comes from the engine's own constant, so
// the runner keeps no second version to update. Run as "/opt/bin/sorbel", the result is "sorbel "
// followed by that version; under another name it starts with "sorbel-runner ".
std::string run_version_text(const std::string& program_path) {
  // The stem drops the folders and the last extension, so "/opt/bin/sorbel" and "sorbel.exe" both
  // count as the short name. The comparison is exact: "sorbel-runner", "Sorbel" and an empty path
  // all get the long one.
  const bool short_name = std::filesystem::path(program_path).stem() == "sorbel";
  // Both literals end in the space that separates the name from the version, so an edit to either
  // has to keep it.
  return std::string(short_name ? "sorbel " : "sorbel-runner ") + std::string(kEngineVersion);
}

// Applies the same stem test as run_version_text. The two conditions are written separately and
// must change together, or the help and the version line would call one program by different
// names. The result is a new string on each call, and the shared literal is never altered.
std::string run_usage_text(const std::string& program_path) {
  // The literal already carries the long name, so for a program not called "sorbel" it is returned
  // unchanged.
  if (std::filesystem::path(program_path).stem() != "sorbel") return kUsage;
  // Rewrites the whole text and not just its title: "sorbel-runner validate" becomes "sorbel
  // validate". Every command line in the usage list holds the name once and becomes seven
  // characters shorter, so their descriptions keep their places relative to one another. Names
  // such as SORBEL_WORKSPACE and the .sorbseal extension do not contain the searched text and stay
  // as they are.
  return replaced_all(kUsage, "sorbel-runner", "sorbel");
}

}  // namespace sorbel
