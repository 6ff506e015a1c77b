/*
 * Checks, records, compares and lists stored releases, and renders the results as text or JSON.
 * Apart from the listing, the working functions return structs or lists of problems, and the
 * functions ending in _text or _json only format them. Verification resolves an id, directly or
 * through an environment's active pointer, reads the manifest, compares its id with its content
 * and then runs check_release over the stored files. Recording, and comparing against the current
 * workspace, go through build_release, which stores content objects; a manifest is written only by
 * way of save_release_manifest.
 */
#include "engine/governance/release_command.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "engine/base/json/value.h"
#include "engine/base/text.h"
#include "engine/base/utf8.h"
#include "engine/context/workspace/environments.h"
#include "engine/context/policy.h"
#include "engine/doc/doc_reader.h"
#include "engine/governance/release_environments.h"
#include "engine/sqltools/sql_export.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// A pipeline document among a release's files: a ".json" path that is neither of the two
// orchestration files. The test is on the path's end, as the store names them, so a pipeline
// file called sales_plans.json is not compiled either.
bool is_release_pipeline_path(std::string_view rel) {
  return rel.ends_with(".json") && !rel.ends_with("plans.json") && !rel.ends_with("schedules.json");
}

// Why a pipeline document of the release would not run here, or nothing when it compiles.
std::optional<std::string> release_pipeline_problem(const fs::path& workspace, std::string_view rel,
                                                    std::string_view bytes,
                                                    const ConnectionMerge& merge) {
  // A byte order mark is dropped for parsing only. load_release_object has already hashed the
  // bytes with the mark in place, so a file saved with one still matches its object name.
  auto doc = parse_pipeline_doc(strip_bom(bytes));
  if (!doc) return fmt::format("{} does not compile: parse: {}", rel, doc.error());
  // A connection that cannot be merged shows up as a missing saved connection below, with
  // advice; the compile then sees the node as written.
  if (merge) (void)merge(workspace, *doc);
  // The exported SQL is thrown away, as the export runs here only for its error. It has to follow
  // the merge, so that a node relying on a saved connection is compiled with that connection
  // filled in.
  auto compiled = export_pipeline_sql(*doc);
  if (!compiled) return fmt::format("{} does not compile: {}", rel, compiled.error().message());
  return std::nullopt;
}

// The names of the connections saved in the workspace: the stems of connections/*.json.
std::set<std::string> saved_connection_names(const fs::path& workspace) {
  // A missing or unreadable folder leaves the set empty, and check_release then reports each of
  // the release's references as not saved. The stem drops only the last extension, so
  // eu.sales.json saves the connection eu.sales.
  std::set<std::string> names;
  std::error_code ec;
  // The constructor and increment both report through ec, so a filesystem error ends the loop
  // instead of throwing, and the names found up to then are kept.
  for (fs::directory_iterator it(workspace / "connections", ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().extension() == ".json") names.insert(it->path().stem().string());
  }
  return names;
}

// Starting from an explicit array makes an empty list print as [] rather than as the null of a
// default Json value.
Json release_name_list(const std::vector<std::string>& names) {
  Json out = Json::array();
  for (const auto& name : names) out.push_back(name);
  return out;
}

}  // namespace

std::vector<std::string> check_release(const fs::path& workspace, const Release& release,
                                       const ConnectionMerge& merge) {
  // Problems are gathered instead of returned at the first one, so a single run shows everything
  // that stands in the way of a switch.
  std::vector<std::string> problems;
  if (release.files.empty())
    problems.emplace_back(
        "this release stored no content, so activating it would move a pointer without changing "
        "what runs. Rebuild it with a newer Sorbel.");
  for (const auto& [rel, hash] : release.files) {
    // Loading rehashes the object, so plans.json and schedules.json are tested for damage here
    // although they are not compiled. A file that fails gets this one problem and is skipped,
    // since there are no bytes to compile.
    auto bytes = load_release_object(workspace, hash);
    if (!bytes) {
      problems.push_back(fmt::format("{}: {}", rel, bytes.error()));
      continue;
    }
    if (!is_release_pipeline_path(rel)) continue;
    if (auto problem = release_pipeline_problem(workspace, rel, *bytes, merge))
      problems.push_back(std::move(*problem));
  }
  // The references were gathered when the release was built but are looked up among the
  // connections saved now, so deleting a connection can make an older release fail this check.
  const std::set<std::string> saved = saved_connection_names(workspace);
  for (const std::string& ref : release.connectionRefs)
    if (!saved.contains(ref))
      problems.push_back(fmt::format(
          "connection {} is referenced by a pipeline and is not saved in this workspace", ref));
  if (auto policy = load_policy(workspace); !policy) {
    // The policy loader's texts already begin with "policy: ".
    const std::string& text = policy.error().message();
    problems.push_back(text.starts_with("policy: ") ? text : "policy: " + text);
  }
  return problems;
}

std::optional<std::string> release_id_problem(std::string_view requested_id,
                                              const Release& release) {
  const std::string computed = release_content_id(release);
  std::string_view stored = release.id;
  // The manifest's own id is tested first. Take content that hashes to A: a manifest with id B is
  // reported as B; one with id A requested as C passes the first test, so C takes the place of the
  // stored id and is reported; id A requested as A gives no problem.
  if (computed == stored) stored = requested_id;
  if (computed == stored) return std::nullopt;
  return fmt::format("this document is stored as {} but its content hashes to {}", stored,
                     computed);
}

std::expected<RecordedRelease, std::string> record_release(const fs::path& workspace) {
  // The build must come first, because the id is computed from the finished record and both the
  // path and the manifest depend on it. A failure in a later step leaves the content objects of
  // the build in the store.
  auto built = build_release(workspace);
  if (!built) return std::unexpected(built.error());
  auto manifest = release_manifest_path(workspace, built->id);
  if (!manifest) return std::unexpected(manifest.error());
  auto written = save_release_manifest(workspace, *built);
  if (!written) return std::unexpected(written.error());
  // The release can be moved out only here, after the path was derived from its id and the
  // manifest was written from it.
  return RecordedRelease{std::move(*built), std::move(*manifest), *written};
}

std::string recorded_release_text(const RecordedRelease& recorded) {
  return fmt::format("release {}\n  {} pipeline(s), format v{}\n  written to {}\n",
                     recorded.release.id, recorded.release.pipelines.size(),
                     recorded.release.formatVersion, recorded.manifest.string());
}

std::string recorded_release_json(const RecordedRelease& recorded) {
  return release_to_json_pretty(recorded.release) + "\n";
}

std::expected<ReleaseVerifyReport, std::string> verify_release(const fs::path& workspace,
                                                               const std::optional<std::string>& id,
                                                               std::string_view environment,
                                                               const ConnectionMerge& merge) {
  // An explicit id wins: when one is given, the environment is not consulted and its name is not
  // checked.
  std::optional<std::string> target = id;
  // A blank environment is no environment, as for a switch.
  if (!target && !trim_view(environment).empty()) {
    if (auto named = check_release_environment_name(environment); !named)
      return std::unexpected(named.error());
    // A failed read returns its own text, while an environment with no active release gives an
    // empty optional and falls through to the refusal below.
    auto active = read_active_environment(workspace, environment);
    if (!active) return std::unexpected(active.error().message());
    target = *active;
  }
  if (!target) return std::unexpected(std::string("give a release id, or --environment"));
  auto release = read_release(workspace, *target);
  if (!release) return std::unexpected(release.error());
  // From here on, findings belong to a successful report; the error side is kept for a release
  // that could not be named or read. The id mismatch goes in ahead of the content problems.
  ReleaseVerifyReport report{*target, {}};
  if (auto problem = release_id_problem(*target, *release)) report.problems.push_back(std::move(*problem));
  for (auto& problem : check_release(workspace, *release, merge))
    report.problems.push_back(std::move(problem));
  return report;
}

std::string verify_report_text(const ReleaseVerifyReport& report) {
  if (report.ok()) return fmt::format("release {} verifies\n", report.release);
  std::string out =
      fmt::format("release {} has {} problem(s):\n", report.release, report.problems.size());
  for (const auto& problem : report.problems) out += fmt::format("  {}\n", problem);
  return out;
}

std::string verify_report_json(const ReleaseVerifyReport& report) {
  Json out = Json::object();
  out["release"] = report.release;
  // Derived from the problem list rather than stored, so ok and problems cannot disagree in the
  // output.
  out["ok"] = report.ok();
  out["problems"] = release_name_list(report.problems);
  return json_to_pretty(out) + "\n";
}

ReleaseDiff diff_releases(const Release& older, const Release& newer) {
  ReleaseDiff diff;
  diff.from_id = older.id;
  diff.to_id = newer.id;
  // One pass over the newer release finds added and changed names, and a second over the older one
  // finds removed names. With older {a: 1, b: 2} and newer {a: 1, b: 3, c: 4}, b is changed, c is
  // added and nothing is removed.
  for (const auto& [name, hash] : newer.pipelines) {
    auto it = older.pipelines.find(name);
    if (it == older.pipelines.end())
      diff.added.push_back(name);
    else if (it->second != hash)
      diff.changed.push_back(name);
  }
  for (const auto& [name, hash] : older.pipelines)
    if (!newer.pipelines.contains(name)) diff.removed.push_back(name);
  diff.plansChanged = older.plansHash != newer.plansHash;
  diff.schedulesChanged = older.schedulesHash != newer.schedulesHash;
  // The set joins the names of both releases, sorted and without repeats, so a pipeline is listed
  // once even when both sides declare parameters. A name found on one side only counts as changed,
  // and the two end tests must precede the comparison because an end iterator may not be
  // dereferenced.
  std::set<std::string> declaring;
  for (const auto& [name, specs] : older.parameters) declaring.insert(name);
  for (const auto& [name, specs] : newer.parameters) declaring.insert(name);
  for (const std::string& name : declaring) {
    auto a = older.parameters.find(name);
    auto b = newer.parameters.find(name);
    if (a == older.parameters.end() || b == newer.parameters.end() || a->second != b->second)
      diff.parametersChanged.push_back(name);
  }
  // Only gained references are listed, since a dropped one asks nothing new of the workspace.
  for (const std::string& ref : newer.connectionRefs)
    if (!older.connectionRefs.contains(ref)) diff.newConnectionRefs.push_back(ref);
  diff.formatVersion = {older.formatVersion, newer.formatVersion};
  return diff;
}

std::expected<ReleaseDiff, std::string> diff_release_ids(const fs::path& workspace,
                                                         std::string_view from_id,
                                                         const std::optional<std::string>& to_id) {
  // The older release is read first, so a bad from_id is refused before build_release stores any
  // object.
  auto older = read_release(workspace, from_id);
  if (!older) return std::unexpected(older.error());
  auto newer = to_id ? read_release(workspace, *to_id) : build_release(workspace);
  if (!newer) return std::unexpected(newer.error());
  return diff_releases(*older, *newer);
}

std::string release_diff_text(const ReleaseDiff& diff) {
  const bool differs = !diff.added.empty() || !diff.changed.empty() || !diff.removed.empty() ||
                       diff.plansChanged || diff.schedulesChanged ||
                       !diff.parametersChanged.empty();
  if (!differs)
    return fmt::format("{} and {} are the same control plane\n", diff.from_id, diff.to_id);
  std::string out;
  for (const auto& name : diff.added) out += fmt::format("  added     {}\n", name);
  for (const auto& name : diff.changed) out += fmt::format("  changed   {}\n", name);
  for (const auto& name : diff.removed) out += fmt::format("  removed   {}\n", name);
  if (diff.plansChanged) out += "  changed   plans.json\n";
  if (diff.schedulesChanged) out += "  changed   schedules.json\n";
  for (const auto& name : diff.parametersChanged)
    out += fmt::format("  contract  {} declares different parameters\n", name);
  for (const auto& name : diff.newConnectionRefs)
    out += fmt::format("  needs     connection {}\n", name);
  return out;
}

std::string release_diff_json(const ReleaseDiff& diff) {
  Json out = Json::object();
  out["added"] = release_name_list(diff.added);
  out["changed"] = release_name_list(diff.changed);
  out["removed"] = release_name_list(diff.removed);
  out["plansChanged"] = diff.plansChanged;
  out["schedulesChanged"] = diff.schedulesChanged;
  out["parametersChanged"] = release_name_list(diff.parametersChanged);
  out["newConnectionRefs"] = release_name_list(diff.newConnectionRefs);
  // The older version comes first: going from format 1 to format 2 gives the array [1, 2].
  out["formatVersion"] = Json::array({diff.formatVersion.first, diff.formatVersion.second});
  return json_to_pretty(out) + "\n";
}

std::string release_listing_text(const fs::path& workspace) {
  struct ListedRelease {
    std::string id;
    fs::file_time_type written;
  };
  std::vector<ListedRelease> releases;
  std::error_code ec;
  for (fs::directory_iterator it(releases_dir(workspace), ec), end; !ec && it != end;
       it.increment(ec)) {
    // The objects folder sits in the same directory and has no .json extension, so this test also
    // keeps it out of the list.
    if (it->path().extension() != ".json") continue;
    std::error_code time_ec;
    // A manifest whose time cannot be read takes the earliest possible time, so it is listed last
    // rather than dropped.
    const auto written = it->last_write_time(time_ec);
    releases.push_back({it->path().stem().string(), time_ec ? fs::file_time_type::min() : written});
  }
  // Names first, so that manifests written in the same clock tick list the same way each time.
  std::sort(releases.begin(), releases.end(),
            [](const ListedRelease& a, const ListedRelease& b) { return a.id < b.id; });
  // This sort must be stable to keep the id order among equal times. With b and a both written at
  // 10:00 and c at 11:00, the result is c, a, b.
  std::stable_sort(releases.begin(), releases.end(), [](const ListedRelease& a, const ListedRelease& b) {
    return a.written > b.written;
  });
  std::string out;
  if (releases.empty()) out = "no releases in this workspace\n";
  for (const auto& release : releases) out += fmt::format("  {}\n", release.id);

  const fs::path environments = workspace / ".sorbel" / "environments";
  std::vector<std::string> names;
  // ec is left over from the release loop, but the constructor sets it afresh, so an error there
  // does not suppress the environments.
  fs::directory_iterator envs(environments, ec);
  if (ec) return out;
  for (fs::directory_iterator end; !ec && envs != end; envs.increment(ec)) {
    std::string name = envs->path().filename().string();
    if (is_valid_utf8(name)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  out += "\n";
  // A failed read and an absent pointer both show as "-", so one damaged environment does not stop
  // the listing. The outer result is tested before it is dereferenced, then the optional inside
  // it.
  auto pointer_text = [](const Result<std::optional<std::string>>& read) {
    return read && *read ? **read : std::string("-");
  };
  for (const std::string& name : names) {
    out += fmt::format("  {:<14} active {}  (previous {})\n", name,
                       pointer_text(read_active_environment(workspace, name)),
                       pointer_text(read_previous_environment(workspace, name)));
  }
  return out;
}

}  // namespace sorbel
