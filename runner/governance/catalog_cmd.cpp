// `catalog build|assets|impact|orphans|owners|lint|diff`: what the workspace reads and writes,
// from the asset catalog and the owner rules of owners.json.

#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "engine/lineage/asset_catalog.h"
#include "engine/lineage/catalog_command.h"
#include "engine/lineage/unresolved_note.h"
#include "runner/commands.h"

namespace sorbel {

namespace {

namespace fs = std::filesystem;

// Offers several questions about one asset catalog, each with its own small handler.
// run_catalog_command settles help first, then parses the arguments once and picks the handler by
// name; the handler calls the engine, prints the answer and returns the exit code. Answers go to
// standard output, while errors and the note on unnamed nodes go to standard error, so a JSON
// document can be piped on its own. The help is a raw string, printed exactly as it is laid out
// here.
constexpr std::string_view kCatalogHelp =
    R"(sorbel-runner catalog - what the workspace reads and writes

USAGE:
    sorbel-runner catalog build   [--workspace <dir>]
    sorbel-runner catalog assets  [--workspace <dir>] [--json]
    sorbel-runner catalog impact  <asset> [--workspace <dir>] [--json]
    sorbel-runner catalog orphans [--workspace <dir>]
    sorbel-runner catalog owners  [--workspace <dir>]
    sorbel-runner catalog lint    [--workspace <dir>] [--strict]
    sorbel-runner catalog diff    <rev> [--workspace <dir>] [--json]

diff answers what a change does to the graph: which assets appear or
disappear, and which are still there but have lost every pipeline that
wrote them - the change that does not announce itself, because nothing
errors and the table simply stops moving. Nothing is checked out.

lint is the CI gate: it exits 1 when it finds something, and reports
owners.json rules that match nothing (a typo means a team is simply
never told), patterns that will not compile, and nodes the graph could
not name. Unowned assets are reported but only fail under --strict.

build scans every pipeline and writes .sorbel/catalog.json. The other
commands read it, and build it first if it is missing.

impact answers what breaks if an asset changes: the pipelines that read
it, the assets they write, and everything downstream of those. With an
owners.json it also says who to tell.

owners.json lives in the workspace and is meant to be committed:
    {"assets": [{"match": "/lake/raw/*", "owner": "Data Platform",
     "contact": "data-platform@example.com"}], "pipelines": [ ... ]}
    The first matching rule wins, so put specific patterns above general ones.

assets are named the way the pipelines name them, for example
    postgres://warehouse:5432/sales.public.orders
    s3://acme-lake/curated/orders.parquet
    /lake/staged.parquet
)";

// One set of fields serves every command. Each handler reads just the ones it needs: strict
// matters to lint alone, and json to assets, impact and diff.
struct CatalogArgs {
  std::string command;
  fs::path workspace = ".";
  bool json = false;
  bool strict = false;
  std::vector<std::string> positional;
};

void catalog_out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }
void catalog_err(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

// Shared exit for bad arguments and engine errors. Its code 2 stays apart from the 1 that impact
// gives for an unknown asset.
int catalog_fail(std::string_view message) {
  catalog_err(fmt::format("sorbel-runner: {}\n", message));
  return 2;
}

// The note on nodes the catalog could not name goes after the answer, on standard error.
int catalog_answered(std::string_view text, const std::vector<Unresolved>& unresolved,
                     int code = 0) {
  catalog_out(text);
  // Standard output may be buffered while standard error usually is not. Without the flush the
  // note could appear ahead of the answer when both reach the same terminal.
  std::fflush(stdout);
  print_unresolved_references(unresolved);
  return code;
}

// Needs at least three arguments, because args[2] is read without a test; run_catalog_command
// makes sure of that. For `catalog diff main --json` the command is diff, the one positional is
// main and json is set.
std::expected<CatalogArgs, std::string> parse_catalog_args(const Args& args) {
  CatalogArgs parsed;
  parsed.command = args[2];
  for (std::size_t i = 3; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--workspace") {
      if (i + 1 >= args.size()) return std::unexpected(std::string("--workspace needs a value"));
      parsed.workspace = args[++i];
    } else if (a == "--json") {
      parsed.json = true;
    } else if (a == "--strict") {
      parsed.strict = true;
    } else if (a.starts_with("--")) {
      // Refuses unknown double-dash words here, so a mistyped flag is not collected as an asset or
      // a revision.
      return std::unexpected(fmt::format("unknown argument: {}", a));
    } else {
      parsed.positional.push_back(a);
    }
  }
  return parsed;
}

int catalog_build(const CatalogArgs& a) {
  auto catalog = build_asset_catalog(a.workspace);
  if (!catalog) return catalog_fail(catalog.error());
  // The returned code is dropped on purpose of order: the line about the written file still has to
  // follow the summary, and the function then returns 0 itself.
  catalog_answered(catalog_build_text(*catalog), catalog->unresolved);
  catalog_out(catalog_written_text(a.workspace));
  return 0;
}

int catalog_assets(const CatalogArgs& a) {
  auto catalog = load_or_build_catalog(a.workspace);
  if (!catalog) return catalog_fail(catalog.error());
  // The JSON form leaves out the note on unnamed nodes; only the text form goes through
  // catalog_answered.
  if (a.json) {
    catalog_out(catalog_assets_json(*catalog));
    return 0;
  }
  return catalog_answered(catalog_assets_text(*catalog, a.workspace), catalog->unresolved);
}

int catalog_impact_command(const CatalogArgs& a) {
  if (a.positional.empty()) {
    return catalog_fail("impact needs an asset, e.g. `catalog impact /lake/staged.parquet`");
  }
  auto answer = run_catalog_impact(a.workspace, a.positional.front());
  if (!answer) return catalog_fail(answer.error());
  // An unknown asset ends with 1 in both forms. As text, the explanation is itself the answer, so
  // it goes to standard output and the function stops here.
  if (!answer->known && !a.json) {
    catalog_out(catalog_unknown_asset_text(answer->impact.asset));
    return 1;
  }
  if (a.json) {
    // With --json standard output must hold nothing but the document, so the same explanation
    // moves to standard error and the document is still printed, with exit code 1.
    if (!answer->known) catalog_err(catalog_unknown_asset_text(answer->impact.asset));
    return catalog_answered(catalog_impact_json(*answer), answer->unresolved, answer->known ? 0 : 1);
  }
  return catalog_answered(catalog_impact_text(*answer), answer->unresolved);
}

int catalog_orphans_command(const CatalogArgs& a) {
  auto catalog = load_or_build_catalog(a.workspace);
  if (!catalog) return catalog_fail(catalog.error());
  return catalog_answered(catalog_orphans_text(*catalog), catalog->unresolved);
}

int catalog_owners_command(const CatalogArgs& a) {
  auto answer = run_catalog_owners(a.workspace);
  if (!answer) return catalog_fail(answer.error());
  return catalog_answered(catalog_owners_text(*answer, a.workspace), answer->catalog.unresolved);
}

// Two kinds of failure stay separate: a lint that could not run gives 2 through catalog_fail,
// while a finished one has its text printed and its code worked out from the findings. strict has
// to go into the run itself, as neither later call receives it.
int catalog_lint(const CatalogArgs& a) {
  auto lint = run_catalog_lint(a.workspace, a.strict);
  if (!lint) return catalog_fail(lint.error());
  catalog_out(catalog_lint_text(*lint));
  return catalog_lint_exit_code(*lint);
}

int catalog_diff(const CatalogArgs& a) {
  if (a.positional.empty()) {
    return catalog_fail("diff needs a revision, e.g. `catalog diff main` or `catalog diff HEAD~1`");
  }
  auto diff = run_catalog_diff(a.workspace, a.positional.front());
  if (!diff) return catalog_fail(diff.error());
  // Neither the JSON document nor an unchanged graph is followed by the note.
  if (a.json || diff->empty()) {
    catalog_out(a.json ? catalog_diff_json(*diff) : catalog_diff_text(*diff));
    return 0;
  }
  // Only a changed graph shown as text gets this far, and the exit code is 0 here as well: a
  // difference is an answer, not a failure.
  return catalog_answered(catalog_diff_text(*diff), diff->unresolved);
}

}  // namespace

int run_catalog_command(const Args& args) {
  // "catalog build --help" asks for the usage as much as "catalog --help" does.
  if (args.size() < 3 || args[2].empty() || asks_for_help(args)) {
    catalog_out(kCatalogHelp);
    return 0;
  }
  auto parsed = parse_catalog_args(args);
  if (!parsed) return catalog_fail(parsed.error());
  const CatalogArgs& a = *parsed;
  if (a.command == "build") return catalog_build(a);
  if (a.command == "assets") return catalog_assets(a);
  if (a.command == "impact") return catalog_impact_command(a);
  if (a.command == "owners") return catalog_owners_command(a);
  if (a.command == "orphans") return catalog_orphans_command(a);
  if (a.command == "diff") return catalog_diff(a);
  if (a.command == "lint") return catalog_lint(a);
  // Reached when no name matched. The command is checked after the flags, so `catalog foo --bogus`
  // complains about --bogus and not about foo.
  return catalog_fail(fmt::format("unknown catalog command: {}", a.command));
}

}  // namespace sorbel
