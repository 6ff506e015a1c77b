// `catalog build|assets|impact|orphans|owners|lint|diff`: what the workspace reads and writes,
// from the asset catalog and the owner rules of owners.json.

#include <algorithm>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/glob_pattern.h"
#include "engine/base/json_text.h"
#include "engine/lineage/asset_catalog.h"
#include "engine/lineage/catalog_queries.h"
#include "engine/lineage/owners.h"
#include "engine/lineage/revision_pipelines.h"
#include "engine/lineage/unresolved_note.h"
#include "engine/lineage/workspace_scan.h"
#include "runner/commands.h"

namespace sorbel {

namespace {

namespace fs = std::filesystem;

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

// How many unowned asset ids `lint --strict` lists before it only counts the rest.
constexpr std::size_t kListedUnowned = 10;

// One flag set shared by all the subcommands: parsing accepts every flag for each of them, and a
// command ignores those it has no use for, such as --strict outside lint.
struct CatalogArgs {
  std::string command;
  fs::path workspace = ".";
  bool json = false;
  bool strict = false;
  std::vector<std::string> positional;
};

// Writes by length, because a string_view need not end in a null byte.
void catalog_out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }
void catalog_err(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

// Exit code 2 means the command could not do its work. Code 1 is kept for an answer the caller may
// want to act on: lint findings, or an asset that impact does not know.
int catalog_fail(std::string_view message) {
  catalog_err(fmt::format("sorbel-runner: {}\n", message));
  return 2;
}

// Reads args[2] without a check, so the caller must have made sure it exists. For `catalog impact
// /lake/staged.parquet --json` the command is "impact", positional holds the one path and json is
// true. Flags and positional words may come in any order after the command.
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
      return std::unexpected(fmt::format("unknown argument: {}", a));
    } else {
      parsed.positional.push_back(a);
    }
  }
  return parsed;
}

// "Owner" or "Owner <contact>": how a rule is named in the list of whom to tell.
std::string owner_label(const OwnerRule& rule) {
  return rule.contact ? fmt::format("{} <{}>", rule.owner, *rule.contact) : rule.owner;
}

// Leaves the scan to build_asset_catalog and reports on the result. Unlike the other subcommands
// it does not go through load_or_build_catalog, so a catalog that already exists is not reused.
int catalog_build(const CatalogArgs& a) {
  auto catalog = build_asset_catalog(a.workspace);
  if (!catalog) return catalog_fail(catalog.error());
  catalog_out(fmt::format("{} pipelines, {} assets, {} links.\n", catalog->pipelines.size(),
                  catalog->assets.size(), catalog->touches.size()));
  // stdout is buffered, so it is flushed here to get the summary out before the unresolved notes,
  // whichever stream those use. The other text reports do the same before their notes.
  std::fflush(stdout);
  print_unresolved_references(catalog->unresolved);
  catalog_out(fmt::format("Written to {}\n", catalog_path(a.workspace).string()));
  return 0;
}

int catalog_assets(const CatalogArgs& a) {
  auto catalog = load_or_build_catalog(a.workspace);
  if (!catalog) return catalog_fail(catalog.error());
  // The JSON form returns early and carries neither the touch counts nor the unresolved notes, so
  // stdout holds a single JSON document.
  if (a.json) {
    Json list = Json::array();
    for (const Asset& asset : catalog->assets) {
      Json o = Json::object();
      o["id"] = asset.id;
      o["kind"] = asset.kind;
      // The key is left out when no columns are recorded, so a reader of the JSON must treat
      // "columns" as optional.
      if (!asset.columns.empty()) o["columns"] = asset.columns;
      list.push_back(std::move(o));
    }
    catalog_out(json_to_pretty(list) + "\n");
    return 0;
  }
  if (catalog->assets.empty()) {
    catalog_out(fmt::format("No assets. Are there pipelines in {}?\n", a.workspace.string()));
  }
  for (const Asset& asset : catalog->assets) {
    // The numbers count touches, writers first and then readers. A table with two writing and five
    // reading touches prints as "table     2  w 5  r" followed by its id.
    catalog_out(fmt::format("{:<9} {:<3}w {:<3}r  {}\n", asset.kind,
                    asset_writer_touches(catalog->touches, asset.id).size(),
                    asset_reader_touches(catalog->touches, asset.id).size(), asset.id));
  }
  std::fflush(stdout);
  print_unresolved_references(catalog->unresolved);
  return 0;
}

// Exits with 2 when the asset argument is missing or the catalog or owners cannot be loaded, 1
// when no pipeline names the asset, and 0 otherwise, even if nothing reads it. Only the first
// positional word is used.
int catalog_impact_command(const CatalogArgs& a) {
  if (a.positional.empty()) {
    return catalog_fail("impact needs an asset, e.g. `catalog impact /lake/staged.parquet`");
  }
  const std::string& asset = a.positional.front();
  auto catalog = load_or_build_catalog(a.workspace);
  if (!catalog) return catalog_fail(catalog.error());
  auto owners = load_owners(a.workspace);
  if (!owners) return catalog_fail(owners.error());
  const Impact impact = catalog_impact(*catalog, asset, &*owners);
  // The id must be equal to a catalog id character for character; no glob or path normalising is
  // applied here. This check separates a mistyped name from an asset that exists but has no
  // readers, since both can give an empty impact.
  const bool known = std::any_of(catalog->assets.begin(), catalog->assets.end(),
                                 [&](const Asset& x) { return x.id == asset; });
  const std::string unknown_line =
      fmt::format("No pipeline names '{}'. Run `catalog assets` to see the names in use.\n", asset);
  if (!known && !a.json) {
    catalog_out(unknown_line);
    return 1;
  }
  // An unknown asset still yields a JSON document. The explanation goes to stderr so that stdout
  // stays parseable, and the exit code of 1 tells a script the difference.
  if (a.json) {
    if (!known) catalog_err(unknown_line);
    catalog_out(impact_to_json_pretty(impact) + "\n");
    return known ? 0 : 1;
  }
  if (impact.pipelines.empty()) {
    catalog_out(fmt::format("Nothing reads {}.\n", asset));
  } else {
    catalog_out(fmt::format("Changing {} reaches:\n", asset));
    auto owner_suffix = [](const Reached& r) { return r.owner ? fmt::format("  [{}]", *r.owner) : std::string(); };
    for (const Reached& p : impact.pipelines) {
      catalog_out(fmt::format("  {:>2} hop  pipeline  {}{}\n", p.depth, p.id, owner_suffix(p)));
    }
    for (const Reached& x : impact.assets) {
      catalog_out(fmt::format("  {:>2} hop  asset     {}{}\n", x.depth, x.id, owner_suffix(x)));
    }
    // Collects whom to tell, in the order they are reached: owners of pipelines first, then owners
    // of assets. A linear search removes repeats and keeps that order, which a set would not.
    // Labels are compared whole, so one owner listed with two different contacts appears twice.
    std::vector<std::string> tell;
    auto add_label = [&](const std::vector<OwnerRule>& rules, const std::string& id) {
      const OwnerRule* rule = find_owner_rule(rules, id);
      if (!rule) return;
      std::string label = owner_label(*rule);
      if (std::find(tell.begin(), tell.end(), label) == tell.end()) tell.push_back(std::move(label));
    };
    for (const Reached& p : impact.pipelines) add_label(owners->pipelines, p.id);
    for (const Reached& x : impact.assets) add_label(owners->assets, x.id);
    if (!tell.empty()) catalog_out(fmt::format("\nTell: {}\n", fmt::join(tell, ", ")));
  }
  std::fflush(stdout);
  print_unresolved_references(catalog->unresolved);
  return 0;
}

// Having orphans is not treated as a failure: the exit code is 0 whether or not any are found, and
// 2 only when the catalog cannot be loaded.
int catalog_orphans_command(const CatalogArgs& a) {
  auto catalog = load_or_build_catalog(a.workspace);
  if (!catalog) return catalog_fail(catalog.error());
  const std::vector<const Asset*> orphans = catalog_orphans(*catalog);
  if (orphans.empty()) {
    catalog_out("Everything written is read by something.\n");
  } else {
    catalog_out("Written but never read here:\n");
    for (const Asset* asset : orphans) catalog_out(fmt::format("  {:<9} {}\n", asset->kind, asset->id));
    catalog_out("\nThese may be real outputs the workspace hands to something else.\n"
        "Nothing is inferred about whether they are safe to remove.\n");
  }
  std::fflush(stdout);
  print_unresolved_references(catalog->unresolved);
  return 0;
}

int catalog_owners_command(const CatalogArgs& a) {
  auto catalog = load_or_build_catalog(a.workspace);
  if (!catalog) return catalog_fail(catalog.error());
  auto owners = load_owners(a.workspace);
  if (!owners) return catalog_fail(owners.error());
  // Only a note: the listing below still runs, and with no asset rules each asset is shown with
  // "-" as its owner.
  if (owners->assets.empty() && owners->pipelines.empty() && owners->terms.empty()) {
    catalog_out(fmt::format("No {}, so nothing has an owner yet.\n", owners_path(a.workspace).string()));
  }
  // The subtraction relies on the unowned assets being a subset of the catalog's assets, as the
  // counts are unsigned. With 5 assets of which 2 are unowned it prints "3 of 5 assets have an
  // owner."
  const std::size_t unowned = unowned_assets(catalog->assets, owners->assets).size();
  catalog_out(fmt::format("{} of {} assets have an owner.\n", catalog->assets.size() - unowned,
                  catalog->assets.size()));
  for (const Asset& asset : catalog->assets) {
    const OwnerRule* rule = find_owner_rule(owners->assets, asset.id);
    catalog_out(fmt::format("  {:<20} {}\n", rule ? rule->owner : std::string("-"), asset.id));
  }
  std::vector<std::string> unowned_pipelines;
  for (const std::string& id : unowned_pipeline_ids(catalog->pipelines, owners->pipelines)) {
    unowned_pipelines.push_back(id);
  }
  if (!unowned_pipelines.empty()) {
    catalog_out(fmt::format("\nPipelines with no owner: {}\n", fmt::join(unowned_pipelines, ", ")));
  }
  std::fflush(stdout);
  print_unresolved_references(catalog->unresolved);
  return 0;
}

// Gathers findings from three checks and returns 1 if there is at least one. Each bad rule counts
// separately, while all unresolved nodes together count once, and so do all unowned assets under
// --strict. Two bad rules, 4 unresolved nodes and 12 unowned assets give 2 + 1 + 1 = 4 findings
// with --strict and 3 without.
int catalog_lint(const CatalogArgs& a) {
  auto catalog = load_or_build_catalog(a.workspace);
  if (!catalog) return catalog_fail(catalog.error());
  auto owners = load_owners(a.workspace);
  if (!owners) return catalog_fail(owners.error());
  std::size_t findings = 0;
  std::vector<std::string> rule_lines;
  // Tests each rule on its own against all the names and ignores which rule would win. A rule
  // whose matches are all taken by an earlier rule is therefore not reported, although it decides
  // no owner.
  auto check_rules = [&](const std::vector<OwnerRule>& rules, std::string_view kind,
                         const std::vector<std::string>& names) {
    for (const OwnerRule& rule : rules) {
      auto pattern = GlobPattern::compile(rule.match);
      std::string_view finding;
      // This test must come first, because the branch after it dereferences pattern, which holds a
      // value only if the glob compiled.
      if (!pattern) {
        finding = "not a valid glob, so it owns nothing";
      } else if (std::none_of(names.begin(), names.end(),
                              [&](const std::string& n) { return pattern->matches(n); })) {
        finding = "matches nothing in this workspace";
      } else {
        continue;
      }
      rule_lines.push_back(fmt::format("owners.json: {} rule '{}' ({}) {}\n", kind, rule.match, rule.owner, finding));
    }
  };
  std::vector<std::string> asset_ids;
  for (const Asset& x : catalog->assets) asset_ids.push_back(x.id);
  std::vector<std::string> pipeline_ids;
  for (const PipelineEntry& p : catalog->pipelines) pipeline_ids.push_back(p.id);
  check_rules(owners->assets, "asset", asset_ids);
  check_rules(owners->pipelines, "pipeline", pipeline_ids);
  for (const std::string& line : rule_lines) catalog_out(line);
  findings += rule_lines.size();
  if (!catalog->unresolved.empty()) {
    catalog_out(fmt::format("{} source/sink node(s) could not be named, so impact answers are incomplete\n",
                    catalog->unresolved.size()));
    ++findings;
  }
  // Unowned assets are mentioned in both modes, but only --strict turns them into a finding and
  // lists their ids. With 12 of them it prints the first 10 and then "... and 2 more".
  const std::vector<const Asset*> unowned = unowned_assets(catalog->assets, owners->assets);
  if (!unowned.empty()) {
    const std::string text = fmt::format("{} asset(s) have no owner", unowned.size());
    if (a.strict) {
      ++findings;
      catalog_out(text + "\n");
      for (std::size_t i = 0; i < std::min(unowned.size(), kListedUnowned); ++i) {
        catalog_out(fmt::format("  {}\n", unowned[i]->id));
      }
      if (unowned.size() > kListedUnowned) {
        catalog_out(fmt::format("  ... and {} more\n", unowned.size() - kListedUnowned));
      }
    } else {
      catalog_out(fmt::format("{} (not a failure; use --strict to make it one)\n", text));
    }
  }
  if (findings > 0) {
    catalog_out(fmt::format("\ncatalog lint: {} finding(s).\n", findings));
    return 1;
  }
  catalog_out("catalog lint: nothing to report.\n");
  return 0;
}

// Gives the ids in a that are not in b, so the argument order decides between added and removed:
// {x, y} against {y, z} gives {x}, and the other way round {z}. std::set_difference needs sorted
// input, which std::set guarantees, and the result is sorted too.
std::vector<std::string> set_difference_of(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::vector<std::string> out_ids;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out_ids));
  return out_ids;
}

// Compares two graphs: one computed in memory from the pipeline documents at the given revision,
// the other from load_or_build_catalog as in the other commands. It exits with 0 whether or not
// there are differences, so it reports a change and does not gate on it.
int catalog_diff(const CatalogArgs& a) {
  if (a.positional.empty()) {
    return catalog_fail("diff needs a revision, e.g. `catalog diff main` or `catalog diff HEAD~1`");
  }
  const std::string& revision = a.positional.front();
  auto docs = list_pipelines_at_revision(a.workspace, revision);
  if (!docs) return catalog_fail(docs.error());
  const Catalog before = node_asset_touches(*docs);
  auto current = load_or_build_catalog(a.workspace);
  if (!current) return catalog_fail(current.error());

  // Both sides are reduced to sets of ids, so an asset or pipeline that keeps its id but changes
  // in other ways is neither added nor removed.
  const std::set<std::string> assets_now = asset_id_set(current->assets);
  const std::set<std::string> assets_then = asset_id_set(before.assets);
  const std::set<std::string> pipelines_now = pipeline_id_set(current->pipelines);
  const std::set<std::string> pipelines_then = pipeline_id_set(before.pipelines);
  const std::vector<std::string> assets_added = set_difference_of(assets_now, assets_then);
  const std::vector<std::string> assets_removed = set_difference_of(assets_then, assets_now);
  const std::vector<std::string> pipelines_added = set_difference_of(pipelines_now, pipelines_then);
  const std::vector<std::string> pipelines_removed = set_difference_of(pipelines_then, pipelines_now);
  // These views borrow the asset names in the two touch lists, so before and current must stay
  // alive and unmodified while the sets are in use.
  std::set<std::string_view> written_then;
  std::set<std::string_view> written_now;
  for (const Touch& t : before.touches) {
    if (t.direction == TouchDirection::Write) written_then.insert(t.asset);
  }
  for (const Touch& t : current->touches) {
    if (t.direction == TouchDirection::Write) written_now.insert(t.asset);
  }
  // Finds assets that still exist but went from at least one writer to none. If the only pipeline
  // writing an asset now just reads it, the asset is in written_then and not in written_now, and
  // is listed. Walking assets_now keeps out removed assets, which are reported already, and a new
  // asset fails the written_then test.
  std::vector<std::string> no_longer_written;
  for (const std::string& id : assets_now) {
    if (written_then.contains(id) && !written_now.contains(id)) no_longer_written.push_back(id);
  }

  // All five keys are present even when nothing changed, with empty arrays, so a consumer need not
  // test for them. This is why the JSON branch comes before the "No change" message.
  if (a.json) {
    Json doc = Json::object();
    doc["assetsAdded"] = assets_added;
    doc["assetsRemoved"] = assets_removed;
    doc["pipelinesAdded"] = pipelines_added;
    doc["pipelinesRemoved"] = pipelines_removed;
    doc["noLongerWritten"] = no_longer_written;
    catalog_out(json_to_pretty(doc) + "\n");
    return 0;
  }
  if (assets_added.empty() && assets_removed.empty() && pipelines_added.empty() &&
      pipelines_removed.empty() && no_longer_written.empty()) {
    catalog_out(fmt::format("No change to the workspace graph since {}.\n", revision));
    return 0;
  }
  catalog_out(fmt::format("Against {}:\n", revision));
  for (const std::string& id : pipelines_added) catalog_out(fmt::format("  + pipeline {}\n", id));
  for (const std::string& id : pipelines_removed) catalog_out(fmt::format("  - pipeline {}\n", id));
  for (const std::string& id : assets_added) catalog_out(fmt::format("  + asset    {}\n", id));
  for (const std::string& id : assets_removed) catalog_out(fmt::format("  - asset    {}\n", id));
  if (!no_longer_written.empty()) {
    catalog_out("\nStill here, but nothing writes them any more:\n");
    for (const std::string& id : no_longer_written) {
      // The count uses the current touches, as it is today's readers that depend on an asset
      // nobody refreshes.
      catalog_out(fmt::format("  {}  ({} pipeline(s) still read it)\n", id,
                      asset_reader_touches(current->touches, id).size()));
    }
  }
  std::fflush(stdout);
  print_unresolved_references(current->unresolved);
  return 0;
}

}  // namespace

// Entry point that picks the subcommand. The size check comes first, since the tests after it and
// parse_catalog_args read args[2]. A missing command shows the help and counts as success.
int run_catalog_command(const Args& args) {
  if (args.size() < 3 || args[2].empty() || args[2] == "-h" || args[2] == "--help") {
    catalog_out(kCatalogHelp);
    return 0;
  }
  // Flags are parsed before the command name is looked up, so a bad flag is reported ahead of an
  // unknown command.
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
  return catalog_fail(fmt::format("unknown catalog command: {}", a.command));
}

}  // namespace sorbel
