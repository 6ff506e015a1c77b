/*
 * Works out the answers of the catalog commands and words them for output. The run_ functions do
 * the loading: they take the catalog from load_or_build_catalog, which may rewrite the saved file,
 * add the owner rules or the pipelines of a revision, and return a plain struct or the first error
 * unchanged. The _text and _json functions only render such a struct or a catalog, and what they
 * return ends in a newline. Nothing is kept between calls, so a caller runs first, checks for an
 * error and then renders.
 */
#include "engine/lineage/catalog_command.h"

#include <algorithm>
#include <iterator>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "engine/base/glob_pattern.h"
#include "engine/base/json/text.h"
#include "engine/lineage/catalog_queries.h"
#include "engine/lineage/revision_pipelines.h"
#include "engine/lineage/workspace_scan.h"

namespace sorbel {

namespace {

// How many unowned asset ids `lint --strict` lists before it only counts the rest.
constexpr std::size_t kLintListedUnowned = 10;

// "Owner" or "Owner <contact>": how a rule is named in the list of whom to tell.
std::string catalog_owner_label(const OwnerRule& rule) {
  return rule.contact ? fmt::format("{} <{}>", rule.owner, *rule.contact) : rule.owner;
}

// The ids of `a` not in `b`, ascending.
std::vector<std::string> catalog_ids_only_in(const std::set<std::string>& a,
                                             const std::set<std::string>& b) {
  // set_difference needs both ranges sorted the same way, which std::set guarantees. Swapping the
  // arguments gives the opposite answer: with {a, b} now and {b, c} before, (now, before) gives a
  // as added and (before, now) gives c as removed.
  std::vector<std::string> out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

// The set holds views of the touches' own strings, so `touches` must outlive it and stay unchanged
// while it is in use. An asset written by several nodes appears once.
std::set<std::string_view> catalog_written_assets(const std::vector<Touch>& touches) {
  std::set<std::string_view> written;
  for (const Touch& t : touches) {
    if (t.direction == TouchDirection::Write) written.insert(t.asset);
  }
  return written;
}

// A rule that cannot own anything here: its pattern does not compile or matches no name.
void add_dead_rule_findings(const std::vector<OwnerRule>& rules, std::string_view kind,
                            const std::vector<std::string>& names, std::vector<std::string>& out) {
  // Each rule yields at most one finding, and the compile check must come first because the second
  // test uses the compiled pattern. With no names at all, none_of is true, so each valid rule is
  // reported as matching nothing. Rules are tested one by one: a rule that matches a name passes
  // here even if find_owner_rule would choose another for that name.
  for (const OwnerRule& rule : rules) {
    auto pattern = GlobPattern::compile(rule.match);
    std::string_view finding;
    if (!pattern) {
      finding = "not a valid glob, so it owns nothing";
    } else if (std::none_of(names.begin(), names.end(),
                            [&](const std::string& n) { return pattern->matches(n); })) {
      finding = "matches nothing in this workspace";
    } else {
      continue;
    }
    out.push_back(
        fmt::format("owners.json: {} rule '{}' ({}) {}", kind, rule.match, rule.owner, finding));
  }
}

}  // namespace

// Links are touches, one per named source or sink node, so two nodes that read the same asset
// count as two.
std::string catalog_build_text(const Catalog& catalog) {
  return fmt::format("{} pipelines, {} assets, {} links.\n", catalog.pipelines.size(),
                     catalog.assets.size(), catalog.touches.size());
}

std::string catalog_written_text(const std::filesystem::path& workspace) {
  return fmt::format("Written to {}\n", catalog_path(workspace).string());
}

std::string catalog_assets_json(const Catalog& catalog) {
  // Starting from an array makes a catalog without assets print as an empty list rather than null.
  Json list = Json::array();
  for (const Asset& asset : catalog.assets) {
    Json o = Json::object();
    o["id"] = asset.id;
    o["kind"] = asset.kind;
    // A reader of this output has to take a missing `columns` as none known.
    if (!asset.columns.empty()) o["columns"] = asset.columns;
    list.push_back(std::move(o));
  }
  return json_to_pretty(list) + "\n";
}

std::string catalog_assets_text(const Catalog& catalog, const std::filesystem::path& workspace) {
  std::string out;
  if (catalog.assets.empty()) {
    out += fmt::format("No assets. Are there pipelines in {}?\n", workspace.string());
  }
  for (const Asset& asset : catalog.assets) {
    // The widths are minimums: an asset with two writers and one reader shows "2  w 1  r", and a
    // kind longer than nine characters pushes the rest of its row to the right instead of being
    // cut.
    out += fmt::format("{:<9} {:<3}w {:<3}r  {}\n", asset.kind,
                       asset_writer_touches(catalog.touches, asset.id).size(),
                       asset_reader_touches(catalog.touches, asset.id).size(), asset.id);
  }
  return out;
}

// Gathers what a change to one asset reaches and whom to tell about it. The catalog is loaded
// before the owners, so when both fail the catalog's error is the one returned.
std::expected<CatalogImpactAnswer, std::string> run_catalog_impact(
    const std::filesystem::path& workspace, const std::string& asset) {
  auto catalog = load_or_build_catalog(workspace);
  if (!catalog) return std::unexpected(catalog.error());
  auto owners = load_owners(workspace);
  if (!owners) return std::unexpected(owners.error());
  CatalogImpactAnswer answer;
  answer.impact = catalog_impact(*catalog, asset, &*owners);
  // The impact of a misspelt name and that of an asset nobody reads can both be empty; this flag
  // is what tells them apart. The comparison is exact, and the impact is computed either way.
  answer.known = std::any_of(catalog->assets.begin(), catalog->assets.end(),
                             [&](const Asset& x) { return x.id == asset; });
  // Repeats are dropped by the finished label, not by the rule: two rules with the same owner and
  // contact give one entry, while the same owner with two contacts gives two. Order is that of
  // first appearance, and something without a rule adds nothing.
  auto add_label = [&](const std::vector<OwnerRule>& rules, const std::string& id) {
    const OwnerRule* rule = find_owner_rule(rules, id);
    if (!rule) return;
    std::string label = catalog_owner_label(*rule);
    if (std::find(answer.tell.begin(), answer.tell.end(), label) == answer.tell.end())
      answer.tell.push_back(std::move(label));
  };
  // Reached pipelines are looked up in the pipeline rules and reached assets in the asset rules,
  // pipelines first, which fixes the order of the "Tell" line.
  for (const Reached& p : answer.impact.pipelines) add_label(owners->pipelines, p.id);
  for (const Reached& x : answer.impact.assets) add_label(owners->assets, x.id);
  // Moved out last, since the catalog is local and not used after this point.
  answer.unresolved = std::move(catalog->unresolved);
  return answer;
}

std::string catalog_unknown_asset_text(std::string_view asset) {
  return fmt::format("No pipeline names '{}'. Run `catalog assets` to see the names in use.\n",
                     asset);
}

// Only the impact itself is written. `known`, `tell` and `unresolved` do not appear, so a caller
// that wants them has to report them separately.
std::string catalog_impact_json(const CatalogImpactAnswer& answer) {
  return impact_to_json_pretty(answer.impact) + "\n";
}

std::string catalog_impact_text(const CatalogImpactAnswer& answer) {
  const Impact& impact = answer.impact;
  // An empty pipeline list ends the answer before the assets are looked at. An unknown name would
  // get this sentence too, so `known` has to be checked by the caller.
  if (impact.pipelines.empty()) return fmt::format("Nothing reads {}.\n", impact.asset);
  std::string out = fmt::format("Changing {} reaches:\n", impact.asset);
  // The suffix shows the owner alone; a contact appears only in the "Tell" line. A pipeline p one
  // hop away and owned by o prints as "   1 hop  pipeline  p  [o]".
  auto owner_suffix = [](const Reached& r) {
    return r.owner ? fmt::format("  [{}]", *r.owner) : std::string();
  };
  for (const Reached& p : impact.pipelines) {
    out += fmt::format("  {:>2} hop  pipeline  {}{}\n", p.depth, p.id, owner_suffix(p));
  }
  for (const Reached& x : impact.assets) {
    out += fmt::format("  {:>2} hop  asset     {}{}\n", x.depth, x.id, owner_suffix(x));
  }
  if (!answer.tell.empty()) out += fmt::format("\nTell: {}\n", fmt::join(answer.tell, ", "));
  return out;
}

std::string catalog_orphans_text(const Catalog& catalog) {
  // The pointers refer to assets inside `catalog`, so it must stay alive and unchanged until the
  // text is built.
  const std::vector<const Asset*> orphans = catalog_orphans(catalog);
  if (orphans.empty()) return "Everything written is read by something.\n";
  std::string out = "Written but never read here:\n";
  for (const Asset* asset : orphans) out += fmt::format("  {:<9} {}\n", asset->kind, asset->id);
  out +=
      "\nThese may be real outputs the workspace hands to something else.\n"
      "Nothing is inferred about whether they are safe to remove.\n";
  return out;
}

std::expected<CatalogOwnersAnswer, std::string> run_catalog_owners(
    const std::filesystem::path& workspace) {
  auto catalog = load_or_build_catalog(workspace);
  if (!catalog) return std::unexpected(catalog.error());
  auto owners = load_owners(workspace);
  if (!owners) return std::unexpected(owners.error());
  // Both are moved into the answer, which therefore owns all that catalog_owners_text needs; no
  // file is read again for the rendering.
  return CatalogOwnersAnswer{std::move(*catalog), std::move(*owners)};
}

std::string catalog_owners_text(const CatalogOwnersAnswer& answer,
                                const std::filesystem::path& workspace) {
  const Catalog& catalog = answer.catalog;
  const Owners& owners = answer.owners;
  std::string out;
  // This sentence does not end the answer: the count and the rows still follow, with "-" for each
  // asset without a rule. Terms alone are enough to leave it out.
  if (owners.assets.empty() && owners.pipelines.empty() && owners.terms.empty()) {
    out += fmt::format("No {}, so nothing has an owner yet.\n", owners_path(workspace).string());
  }
  // The owned count is found by subtraction: five assets of which two are unowned print "3 of 5".
  const std::size_t unowned = unowned_assets(catalog.assets, owners.assets).size();
  out += fmt::format("{} of {} assets have an owner.\n", catalog.assets.size() - unowned,
                     catalog.assets.size());
  for (const Asset& asset : catalog.assets) {
    const OwnerRule* rule = find_owner_rule(owners.assets, asset.id);
    out += fmt::format("  {:<20} {}\n", rule ? rule->owner : std::string("-"), asset.id);
  }
  std::vector<std::string> unowned_pipelines;
  for (const std::string& id : unowned_pipeline_ids(catalog.pipelines, owners.pipelines)) {
    unowned_pipelines.push_back(id);
  }
  if (!unowned_pipelines.empty()) {
    out += fmt::format("\nPipelines with no owner: {}\n", fmt::join(unowned_pipelines, ", "));
  }
  return out;
}

// Counts findings by subject, not by size. Each dead rule is one, all unresolved nodes together
// are one, and all unowned assets together are one, but only when `strict` is set. Two dead rules,
// three unresolved nodes and four unowned assets make 3 findings, or 4 with `strict`.
std::expected<CatalogLint, std::string> run_catalog_lint(const std::filesystem::path& workspace,
                                                         bool strict) {
  auto catalog = load_or_build_catalog(workspace);
  if (!catalog) return std::unexpected(catalog.error());
  auto owners = load_owners(workspace);
  if (!owners) return std::unexpected(owners.error());
  CatalogLint lint;
  lint.strict = strict;
  std::vector<std::string> asset_ids;
  for (const Asset& x : catalog->assets) asset_ids.push_back(x.id);
  std::vector<std::string> pipeline_ids;
  for (const PipelineEntry& p : catalog->pipelines) pipeline_ids.push_back(p.id);
  // Asset rules are tried against asset ids only and pipeline rules against pipeline ids only, so
  // a pattern placed in the wrong list shows up as matching nothing.
  add_dead_rule_findings(owners->assets, "asset", asset_ids, lint.rule_findings);
  add_dead_rule_findings(owners->pipelines, "pipeline", pipeline_ids, lint.rule_findings);
  lint.findings = lint.rule_findings.size();
  lint.unresolved = catalog->unresolved.size();
  if (lint.unresolved > 0) ++lint.findings;
  // Collected without `strict` as well, because the text mentions unowned assets in both modes.
  for (const Asset* asset : unowned_assets(catalog->assets, owners->assets))
    lint.unowned.push_back(asset->id);
  if (strict && !lint.unowned.empty()) ++lint.findings;
  return lint;
}

std::string catalog_lint_text(const CatalogLint& lint) {
  std::string out;
  for (const std::string& line : lint.rule_findings) out += line + "\n";
  if (lint.unresolved > 0) {
    out += fmt::format(
        "{} source/sink node(s) could not be named, so impact answers are incomplete\n",
        lint.unresolved);
  }
  if (!lint.unowned.empty()) {
    const std::string text = fmt::format("{} asset(s) have no owner", lint.unowned.size());
    if (lint.strict) {
      out += text + "\n";
      // Thirteen unowned assets print ten ids and then "... and 3 more"; exactly ten print no such
      // line.
      for (std::size_t i = 0; i < std::min(lint.unowned.size(), kLintListedUnowned); ++i) {
        out += fmt::format("  {}\n", lint.unowned[i]);
      }
      if (lint.unowned.size() > kLintListedUnowned) {
        out += fmt::format("  ... and {} more\n", lint.unowned.size() - kLintListedUnowned);
      }
    } else {
      out += fmt::format("{} (not a failure; use --strict to make it one)\n", text);
    }
  }
  // The closing line depends on `findings` alone, the same number the exit code is taken from, so
  // the two cannot disagree. Unowned assets mentioned without `strict` do not change it.
  if (lint.findings > 0) return out + fmt::format("\ncatalog lint: {} finding(s).\n", lint.findings);
  return out + "catalog lint: nothing to report.\n";
}

int catalog_lint_exit_code(const CatalogLint& lint) { return lint.findings > 0 ? 1 : 0; }

// `noLongerWritten` has to be tested on its own: when a pipeline loses its sink while another
// still reads the asset, the other four lists can all be empty. `revision` and `unresolved` play
// no part.
bool CatalogDiff::empty() const {
  return assetsAdded.empty() && assetsRemoved.empty() && pipelinesAdded.empty() &&
         pipelinesRemoved.empty() && noLongerWritten.empty();
}

std::expected<CatalogDiff, std::string> run_catalog_diff(const std::filesystem::path& workspace,
                                                         const std::string& revision) {
  // The revision is read first, so a name that cannot be resolved returns its error before
  // load_or_build_catalog has a chance to write a file.
  auto docs = list_pipelines_at_revision(workspace, revision);
  if (!docs) return std::unexpected(docs.error());
  // The old side is derived in memory by the same naming rule as a scan, and it is neither saved
  // nor compared with the saved catalog's fingerprint.
  const Catalog before = node_asset_touches(*docs);
  auto current = load_or_build_catalog(workspace);
  if (!current) return std::unexpected(current.error());

  const std::set<std::string> assets_now = asset_id_set(current->assets);
  const std::set<std::string> assets_then = asset_id_set(before.assets);
  const std::set<std::string> pipelines_now = pipeline_id_set(current->pipelines);
  const std::set<std::string> pipelines_then = pipeline_id_set(before.pipelines);
  CatalogDiff diff;
  diff.revision = revision;
  diff.assetsAdded = catalog_ids_only_in(assets_now, assets_then);
  diff.assetsRemoved = catalog_ids_only_in(assets_then, assets_now);
  diff.pipelinesAdded = catalog_ids_only_in(pipelines_now, pipelines_then);
  diff.pipelinesRemoved = catalog_ids_only_in(pipelines_then, pipelines_now);
  const std::set<std::string_view> written_then = catalog_written_assets(before.touches);
  const std::set<std::string_view> written_now = catalog_written_assets(current->touches);
  // Walking the present assets leaves out those that are gone altogether, which `assetsRemoved`
  // already lists. If P wrote a and Q read it before, and now only Q remains, a is in both asset
  // sets but written only then, so it is recorded with one reader. Results come in ascending id
  // order.
  for (const std::string& id : assets_now) {
    if (written_then.contains(id) && !written_now.contains(id))
      diff.noLongerWritten.emplace_back(id, asset_reader_touches(current->touches, id).size());
  }
  diff.unresolved = std::move(current->unresolved);
  return diff;
}

// All five lists are written even when empty, so a consumer can rely on the keys. Reader counts,
// the revision and the unresolved nodes are left out.
std::string catalog_diff_json(const CatalogDiff& diff) {
  std::vector<std::string> no_longer_written;
  for (const auto& [id, readers] : diff.noLongerWritten) no_longer_written.push_back(id);
  Json doc = Json::object();
  doc["assetsAdded"] = diff.assetsAdded;
  doc["assetsRemoved"] = diff.assetsRemoved;
  doc["pipelinesAdded"] = diff.pipelinesAdded;
  doc["pipelinesRemoved"] = diff.pipelinesRemoved;
  doc["noLongerWritten"] = no_longer_written;
  return json_to_pretty(doc) + "\n";
}

std::string catalog_diff_text(const CatalogDiff& diff) {
  if (diff.empty()) return fmt::format("No change to the workspace graph since {}.\n", diff.revision);
  std::string out = fmt::format("Against {}:\n", diff.revision);
  for (const std::string& id : diff.pipelinesAdded) out += fmt::format("  + pipeline {}\n", id);
  for (const std::string& id : diff.pipelinesRemoved) out += fmt::format("  - pipeline {}\n", id);
  for (const std::string& id : diff.assetsAdded) out += fmt::format("  + asset    {}\n", id);
  for (const std::string& id : diff.assetsRemoved) out += fmt::format("  - asset    {}\n", id);
  // This section can be the only one after the "Against" line, when no pipeline or asset came or
  // went.
  if (!diff.noLongerWritten.empty()) {
    out += "\nStill here, but nothing writes them any more:\n";
    for (const auto& [id, readers] : diff.noLongerWritten) {
      out += fmt::format("  {}  ({} pipeline(s) still read it)\n", id, readers);
    }
  }
  return out;
}

}  // namespace sorbel
