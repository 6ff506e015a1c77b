#pragma once
// The answers of `catalog build|assets|impact|orphans|owners|lint|diff`, each as a record read
// from the workspace's asset catalog (built first when missing or stale) and owners.json, with
// the text and JSON forms the command line prints. Only `build` writes anything (catalog.json).
// Every text form ends its lines with a line break; the unresolved-references note
// (unresolved_note.h) is the caller's to print after the answers that carry it.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/lineage/asset_catalog.h"
#include "engine/lineage/owners.h"

namespace sorbel {

// `catalog build`: "{p} pipelines, {a} assets, {l} links." of a freshly built catalog.
std::string catalog_build_text(const Catalog& catalog);
// "Written to {catalog path}".
std::string catalog_written_text(const std::filesystem::path& workspace);

// `catalog assets`: an array of {"id", "kind", "columns" (only when any)}, indented, then a line
// break.
std::string catalog_assets_json(const Catalog& catalog);
// One line per asset: kind, writer and reader counts, id; "No assets. Are there pipelines in
// {workspace}?" first when there are none.
std::string catalog_assets_text(const Catalog& catalog, const std::filesystem::path& workspace);

// `catalog impact <asset>`: the walk downstream of `asset` with the owners of what it reaches.
struct CatalogImpactAnswer {
  Impact impact;
  bool known = false;  // some pipeline names the asset
  // Whom to tell: "Owner" or "Owner <contact>" of the first matching rule of each reached
  // pipeline (pipelines first, then assets, in the impact's order), each label once.
  std::vector<std::string> tell;
  std::vector<Unresolved> unresolved;
};
// Errors: the catalog's (load_or_build_catalog), then the owners document's (load_owners).
std::expected<CatalogImpactAnswer, std::string> run_catalog_impact(
    const std::filesystem::path& workspace, const std::string& asset);
// "No pipeline names '{asset}'. Run `catalog assets` to see the names in use."
std::string catalog_unknown_asset_text(std::string_view asset);
// The impact report (impact_to_json_pretty) and a line break.
std::string catalog_impact_json(const CatalogImpactAnswer& answer);
// "Nothing reads {asset}." or the reached pipelines and assets with their hop counts and owners,
// then "Tell: ..." after a blank line when any owner is known. Only for a known asset.
std::string catalog_impact_text(const CatalogImpactAnswer& answer);

// `catalog orphans`: the assets written and never read, with a word on what that does not mean.
std::string catalog_orphans_text(const Catalog& catalog);

// `catalog owners`: every asset with the owner of its first matching rule.
struct CatalogOwnersAnswer {
  Catalog catalog;
  Owners owners;
};
// Errors: the catalog's, then the owners document's.
std::expected<CatalogOwnersAnswer, std::string> run_catalog_owners(
    const std::filesystem::path& workspace);
std::string catalog_owners_text(const CatalogOwnersAnswer& answer,
                                const std::filesystem::path& workspace);

// `catalog lint`, the CI gate over the catalog and owners.json.
struct CatalogLint {
  // "owners.json: {asset|pipeline} rule '{match}' ({owner}) {finding}" for each rule that is not
  // a valid glob or matches nothing, asset rules first, in document order.
  std::vector<std::string> rule_findings;
  std::size_t unresolved = 0;        // nodes the graph could not name
  std::vector<std::string> unowned;  // asset ids no rule covers, in catalog order
  bool strict = false;               // unowned assets are a finding
  // Each rule finding, one for any unresolved nodes, one for any unowned assets under strict.
  std::size_t findings = 0;
};
// Errors: the catalog's, then the owners document's.
std::expected<CatalogLint, std::string> run_catalog_lint(const std::filesystem::path& workspace,
                                                         bool strict);
// The findings, then "catalog lint: {n} finding(s)." after a blank line, or "catalog lint:
// nothing to report."; under strict the first 10 unowned ids are listed.
std::string catalog_lint_text(const CatalogLint& lint);
// 1 when there is a finding, else 0.
int catalog_lint_exit_code(const CatalogLint& lint);

// `catalog diff <rev>`: the workspace graph at a git revision against the current catalog.
struct CatalogDiff {
  std::string revision;
  std::vector<std::string> assetsAdded, assetsRemoved;  // ascending by id (bytes)
  std::vector<std::string> pipelinesAdded, pipelinesRemoved;
  // Assets still in the catalog that the revision wrote and nothing writes now, ascending, each
  // with the number of pipelines that still read it.
  std::vector<std::pair<std::string, std::size_t>> noLongerWritten;
  std::vector<Unresolved> unresolved;  // the current catalog's
  bool empty() const;
};
// Errors: the revision's listing (list_pipelines_at_revision), then the catalog's.
std::expected<CatalogDiff, std::string> run_catalog_diff(const std::filesystem::path& workspace,
                                                         const std::string& revision);
// {"assetsAdded", "assetsRemoved", "pipelinesAdded", "pipelinesRemoved", "noLongerWritten"},
// indented, then a line break.
std::string catalog_diff_json(const CatalogDiff& diff);
// "No change to the workspace graph since {rev}." or the "+"/"-" lines against the revision and
// the assets nothing writes any more.
std::string catalog_diff_text(const CatalogDiff& diff);

}  // namespace sorbel
