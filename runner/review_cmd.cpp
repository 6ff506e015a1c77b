// `review`: what a change to one pipeline does, before it is merged: the static difference of
// two versions, whether each compiles and, on request, a data diff of both versions run without
// their sinks and the schema drift of the after version's sources. Exit 0 reviewed, 1 the after
// version fails (to compile, to run, or drifted in a breaking way), 2 usage or I/O error.

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "engine/base/json_text.h"
#include "engine/base/pipeline_bytes.h"
#include "engine/base/stop_signals.h"
#include "engine/context/process_env.h"
#include "engine/doc/doc_reader.h"
#include "engine/exec/engine_context.h"
#include "engine/governance/change_review.h"
#include "engine/records/report_writers.h"
#include "engine/governance/review_data_diff.h"
#include "runner/commands.h"
#include "secrets/connection_refs.h"

namespace sorbel {

namespace {

// Compares two pipeline documents in stages and then renders the result once. Both files are
// loaded, their connections merged in place, each is compiled and the static difference is taken;
// runs and the drift probe follow on request, sharing one engine context and one stop flag. Every
// stage leaves a JSON value or an error behind, and the renderers read those values through
// lenient accessors, so a section that was not asked for stays null. The exit code is tracked
// separately in after_failed while the stages run, not worked out from the rendered findings. An
// interrupt during the runs or the probe drops all output and ends with 2.
constexpr std::string_view kReviewUsage =
    "sorbel-runner review - review a pipeline change before merging it\n"
    "\n"
    "USAGE:\n"
    "    sorbel-runner review --before <old.json> --after <new.json> [options]\n"
    "\n"
    "OPTIONS:\n"
    "    --json                 Emit the full report as JSON.\n"
    "    --format <fmt>         Machine-readable report: json, junit or sarif.\n"
    "                           json is the --json document plus a versioned\n"
    "                           findings envelope; junit/sarif are what CI systems\n"
    "                           and Code Scanning read directly.\n"
    "    --data                 Also run both versions and diff the data (per-node\n"
    "                           row counts). Sinks are stripped before running, so no\n"
    "                           destination is written; sources are read and\n"
    "                           transforms run. Needs a DuckDB binary.\n"
    "    --drift                Also check the --after version's sources for schema\n"
    "                           drift: read each source's live schema and compare it\n"
    "                           to the declared one. Needs a DuckDB binary.\n"
    "    --duckdb <path>        DuckDB CLI for --data/--drift (else SORBEL_DUCKDB_BIN\n"
    "                           / PATH).\n"
    "    --workspace <dir>      Workspace root for --data/--drift placeholder/secret\n"
    "                           resolution (default: the --before file's directory).\n"
    "\n"
    "Without --data/--drift the review is static and read-only (nothing is executed,\n"
    "no DuckDB binary needed): it reports nodes added/removed/changed, edges, whether\n"
    "the compiled SQL changed, and whether each version still compiles.\n"
    "\n"
    "Exit code: 0 reviewed, 1 the --after version fails to compile (or, with --data,\n"
    "fails to run; with --drift, a source drifted in a breaking way), 2 usage/IO\n"
    "error.";

// An empty format means that --format was not given. The two paths are optional only until parsing
// ends, which guarantees both unless help is set.
struct ReviewOptions {
  std::optional<std::string> before, after;
  bool json = false;
  std::string format;
  bool data = false;
  bool drift = false;
  std::optional<std::string> duckdb;
  std::optional<std::string> workspace;
  bool help = false;
};

// One reviewed version: the path as passed, the document with its connections merged, and
// why it does not compile (none when it does).
struct ReviewVersion {
  std::string path;
  Json doc;
  std::optional<std::string> compile_error;
};

int review_error(const std::string& text) {
  std::fprintf(stderr, "sorbel-runner: %s\n", text.c_str());
  return 2;
}

std::expected<ReviewOptions, std::string> parse_review_args(const Args& args) {
  ReviewOptions o;
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "--before") {
      if (!has_value) return std::unexpected(std::string("--before needs a value"));
      o.before = args[++i];
    } else if (a == "--after") {
      if (!has_value) return std::unexpected(std::string("--after needs a value"));
      o.after = args[++i];
    } else if (a == "--json") {
      o.json = true;
    } else if (a == "--format") {
      if (!has_value)
        return std::unexpected(std::string("sorbel-runner review: --format needs json, junit or sarif"));
      o.format = args[++i];
      // Checked here so that the choice of writer at the end can treat anything other than json
      // and junit as sarif.
      if (o.format != "json" && o.format != "junit" && o.format != "sarif")
        return std::unexpected(fmt::format(
            "sorbel-runner review: unknown --format {}. Use json, junit or sarif.", o.format));
    } else if (a == "--data") {
      o.data = true;
    } else if (a == "--drift") {
      o.drift = true;
    } else if (a == "--duckdb") {
      if (!has_value) return std::unexpected(std::string("--duckdb needs a value"));
      o.duckdb = args[++i];
    } else if (a == "--workspace") {
      if (!has_value) return std::unexpected(std::string("--workspace needs a value"));
      o.workspace = args[++i];
    } else if (a == "-h" || a == "--help") {
      o.help = true;
      // Returns at once, ahead of the checks for the two required files, so help works without
      // them. An error in an earlier word has already been returned.
      return o;
    } else if (a.starts_with("-")) {
      return std::unexpected("unknown argument: " + a);
    } else if (!o.before) {
      o.before = a;
    } else if (!o.after) {
      o.after = a;
    } else {
      return std::unexpected("unknown argument: " + a);
    }
  }
  if (!o.before) return std::unexpected(std::string("--before <file> is required"));
  if (!o.after) return std::unexpected(std::string("--after <file> is required"));
  return o;
}

// Read and parse errors carry the path, since two files are loaded and the message has to tell
// which one failed.
std::expected<Json, std::string> load_review_document(const std::string& path) {
  auto text = read_pipeline_bytes(path);
  if (!text) return std::unexpected(fmt::format("read {}: {}", path, text.error()));
  auto parsed = parse_json_text(strip_bom(*text));
  if (!parsed) return std::unexpected(fmt::format("parse {}: {}", path, parsed.error()));
  return std::move(*parsed);
}

// Lenient readers of the review report: absent or of another type reads as "", 0, false or [].
const Json* review_member(const Json& o, std::string_view key) {
  // The returned pointer leads into o, so o must outlive it and must not be changed while it is in
  // use. Null stands for an absent key as well as for an o that is no object.
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

std::string review_text(const Json& o, std::string_view key) {
  const Json* v = review_member(o, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Absent and false look the same here. Where the difference counts, as with the ok member of the
// drift result, callers look at the member itself.
bool review_flag(const Json& o, std::string_view key) {
  const Json* v = review_member(o, key);
  return v && v->is_boolean() && v->get<bool>();
}

// Accepts only numbers held as unsigned. A value put into the summary from a signed int would read
// as 0 even when positive, so counts must be stored unsigned.
std::uint64_t summary_count(const Json& summary, std::string_view key) {
  const Json* v = review_member(summary, key);
  return v && v->is_number_unsigned() ? v->get<std::uint64_t>() : 0;
}

const Json& review_node_entries(const Json& review, std::string_view list) {
  // Static because a reference is returned: callers loop over it directly, and a local array would
  // be gone by then.
  static const Json empty = Json::array();
  const Json* nodes = review_member(review, "nodes");
  const Json* entries = nodes ? review_member(*nodes, list) : nullptr;
  return entries && entries->is_array() ? *entries : empty;
}

// Returns a reference into o or to the static empty array, so looping needs no check for a missing
// list.
const Json& review_array(const Json& o, std::string_view key) {
  static const Json empty = Json::array();
  const Json* v = review_member(o, key);
  return v && v->is_array() ? *v : empty;
}

Json version_object(const ReviewVersion& v) {
  Json o = Json::object();
  o["path"] = v.path;
  o["compiles"] = !v.compile_error;
  // Null rather than an absent key when the version compiles, so both version objects have the
  // same shape.
  o["error"] = v.compile_error ? Json(*v.compile_error) : Json();
  return o;
}

// Turns the review into a flat list for the report writers. Findings with ok false are those that
// count against the change: the after version not compiling or not running, a failed drift check
// and breaking drift. Differences between the versions are information and stay ok. The exit code
// is set apart from this in run_review_command, so a new failing finding needs a matching
// condition there.
std::vector<ReportFinding> review_findings(const ReviewVersion& before, const ReviewVersion& after,
                                           const Json& review, const Json& data_diff,
                                           const Json& drift, bool with_data, bool with_drift) {
  std::vector<ReportFinding> out;
  // The node is left out for findings about a whole file, such as compiling or running.
  auto add = [&](const std::string& file, std::string rule, bool ok, std::string message,
                 std::optional<std::string> node = std::nullopt) {
    ReportFinding f;
    f.file = file;
    f.rule = std::move(rule);
    f.ok = ok;
    f.message = std::move(message);
    f.node = std::move(node);
    out.push_back(std::move(f));
  };
  // A before version that does not compile is reported under its own rule with ok true, because
  // the change under review did not cause it. The same error in the after version is a failure.
  if (before.compile_error)
    add(before.path, "compile-before", true, "before does not compile: " + *before.compile_error);
  else
    add(before.path, "compile", true, "compiles");
  if (after.compile_error)
    add(after.path, "compile", false, *after.compile_error);
  else
    add(after.path, "compile", true, "compiles");
  for (const Json& e : review_node_entries(review, "added"))
    add(after.path, "node-added", true,
        fmt::format("{} ({})", review_text(e, "node"), review_text(e, "componentId")),
        review_text(e, "node"));
  for (const Json& e : review_node_entries(review, "removed"))
    add(before.path, "node-removed", true,
        fmt::format("{} ({})", review_text(e, "node"), review_text(e, "componentId")),
        review_text(e, "node"));
  // Changed entries carry no component id.
  for (const Json& e : review_node_entries(review, "changed"))
    add(after.path, "node-changed", true, fmt::format("{} (?)", review_text(e, "node")),
        review_text(e, "node"));
  if (with_data) {
    // A missing side is treated like a failed run with an empty reason, so a gap in the data diff
    // cannot pass for a successful run.
    const Json* b = review_member(data_diff, "before");
    const Json* a = review_member(data_diff, "after");
    if (b && review_flag(*b, "ok"))
      add(before.path, "data-run", true, "before ran");
    else
      add(before.path, "data-run-before", true,
          "before failed to run: " + (b ? review_text(*b, "error") : std::string()));
    if (a && review_flag(*a, "ok"))
      add(after.path, "data-run", true, "after ran");
    else
      add(after.path, "data-run", false,
          "after failed to run: " + (a ? review_text(*a, "error") : std::string()));
    // A changed row count is information and never a failure. Counts of 10 and 12 give "rows 10 ->
    // 12", and a missing count is passed on as a JSON null.
    for (const Json& c : review_array(data_diff, "changedRows")) {
      const Json* br = review_member(c, "beforeRows");
      const Json* ar = review_member(c, "afterRows");
      add(after.path, "row-count", true,
          fmt::format("rows {} -> {}", json_to_compact(br ? *br : Json()),
                      json_to_compact(ar ? *ar : Json())),
          review_text(c, "node"));
    }
  }
  if (with_drift) {
    // Only an explicit false means that the check failed. review_flag would read a missing ok as
    // false too and report a failure, so the member is tested directly.
    const Json* ok = review_member(drift, "ok");
    if (ok && ok->is_boolean() && !ok->get<bool>()) {
      add(after.path, "schema-drift", false, "drift check failed: " + review_text(drift, "error"));
    } else {
      for (const Json& s : review_array(drift, "sources")) {
        // The order of the branches below matters: breaking drift is taken first, so what is left
        // under drift is reported as additive and ok. A source with status drift, no breaking flag
        // and one new column therefore yields an ok finding listing that column. Any status other
        // than drift and match counts as not checked, also with ok true, and is quoted in the
        // message.
        const std::string status = review_text(s, "status");
        const std::string node = review_text(s, "nodeId");
        auto compact = [&](std::string_view key) {
          const Json* v = review_member(s, key);
          return json_to_compact(v ? *v : Json());
        };
        if (status == "drift" && review_flag(s, "breaking"))
          add(after.path, "schema-drift", false,
              fmt::format("breaking drift - missing: {}, type changes: {}", compact("missingColumns"),
                          compact("typeChanges")),
              node);
        else if (status == "drift")
          add(after.path, "schema-drift", true,
              fmt::format("additive drift - added: {}", compact("addedColumns")), node);
        else if (status == "match")
          add(after.path, "schema-drift", true, "schema matches", node);
        else
          add(after.path, "schema-drift", true, fmt::format("not checked ({})", status), node);
      }
    }
  }
  return out;
}

// Renders the same values as the findings, but for reading: the optional sections appear when
// their option was given, whatever they hold.
std::string review_text_form(const ReviewVersion& before, const ReviewVersion& after,
                             const Json& review, const Json& data_diff, const Json& drift,
                             bool with_data, bool with_drift) {
  auto yes_no = [](bool b) { return b ? "yes" : "no"; };
  const Json* summary_ptr = review_member(review, "summary");
  // Without a summary this is null, and the lenient readers then give 0 for the counts and "no"
  // for the plan.
  const Json summary = summary_ptr ? *summary_ptr : Json();
  std::string out = fmt::format("review: {} -> {}\n", before.path, after.path);
  out += fmt::format("  before compiles : {}\n", yes_no(!before.compile_error));
  out += fmt::format("  after compiles  : {}\n", yes_no(!after.compile_error));
  // For the before version the text shows only "no"; its error is found in the JSON document and
  // the findings.
  if (after.compile_error) out += fmt::format("    after error   : {}\n", *after.compile_error);
  out += fmt::format("  nodes: +{} added  -{} removed  ~{} changed\n", summary_count(summary, "nodesAdded"),
                     summary_count(summary, "nodesRemoved"), summary_count(summary, "nodesChanged"));
  out += fmt::format("  edges: +{} added  -{} removed\n", summary_count(summary, "edgesAdded"),
                     summary_count(summary, "edgesRemoved"));
  out += fmt::format("  plan changed: {}\n", yes_no(review_flag(summary, "planChanged")));
  for (const Json& e : review_node_entries(review, "added"))
    out += fmt::format("    + {} {}\n", review_text(e, "node"), review_text(e, "componentId"));
  for (const Json& e : review_node_entries(review, "removed"))
    out += fmt::format("    - {} {}\n", review_text(e, "node"), review_text(e, "componentId"));
  // Collects what changed in the node into one bracketed list, so an entry with both flags set
  // ends in [properties, plan].
  for (const Json& e : review_node_entries(review, "changed")) {
    std::vector<std::string> parts;
    // The null test is needed because a member that is present but null means the component stayed
    // the same; without it the line would show an empty change.
    if (const Json* c = review_member(e, "componentChanged"); c && !c->is_null())
      parts.push_back(fmt::format("component {}->{}", review_text(*c, "from"), review_text(*c, "to")));
    if (review_flag(e, "propertiesChanged")) parts.push_back("properties");
    if (review_flag(e, "planChanged")) parts.push_back("plan");
    out += fmt::format("    ~ {} ({}) [{}]\n", review_text(e, "node"), review_text(e, "label"),
                       fmt::join(parts, ", "));
  }
  if (with_data) {
    const Json* b = review_member(data_diff, "before");
    const Json* a = review_member(data_diff, "after");
    out += "  data diff (sinks skipped, sources read):\n";
    out += fmt::format("    before run : {}\n", data_run_status_text(b ? *b : Json()));
    out += fmt::format("    after run  : {}\n", data_run_status_text(a ? *a : Json()));
    const Json& changed = review_array(data_diff, "changedRows");
    // An empty list proves nothing unless both versions ran, so this sentence is printed only when
    // both report ok. After a failed run the status lines above stand alone.
    if (changed.empty() && b && a && review_flag(*b, "ok") && review_flag(*a, "ok"))
      out += "    no per-node row-count changes\n";
    for (const Json& c : changed) {
      const Json* delta = review_member(c, "delta");
      std::string delta_text;
      // The plus in the format forces a sign: a delta of 2 shows as (+2) and one of -3 as (-3).
      // Without an integer delta the line ends after the counts.
      if (delta && delta->is_number_integer())
        delta_text = fmt::format("  ({:+})", delta->get<std::int64_t>());
      const Json* br = review_member(c, "beforeRows");
      const Json* ar = review_member(c, "afterRows");
      out += fmt::format("    ~ {}: {} -> {}{}\n", review_text(c, "node"),
                         row_count_text(br ? *br : Json()), row_count_text(ar ? *ar : Json()),
                         delta_text);
    }
  }
  if (with_drift) {
    out += "  schema drift (after sources):\n";
    const Json* ok = review_member(drift, "ok");
    // The same test as in review_findings, so the text and the reports agree on when the probe
    // failed.
    if (ok && ok->is_boolean() && !ok->get<bool>()) {
      out += fmt::format("    failed ({})\n", review_text(drift, "error"));
    } else {
      const Json& sources = review_array(drift, "sources");
      // Holds the position in the list between calls to next_drifted_source, and the loop ends
      // when that call returns nothing.
      std::size_t it = 0;
      bool any = false;
      while (auto s = next_drifted_source(sources, it)) {
        any = true;
        out += fmt::format("    ~ {} [{}]\n", review_text(*s, "nodeId"), review_text(*s, "componentId"));
        // Empty lists are left out, so a source that only gained columns shows no line for missing
        // ones.
        if (auto missing = join_string_list(*s, "missingColumns"); !missing.empty())
          out += fmt::format("        - missing: {}\n", missing);
        if (auto added = join_string_list(*s, "addedColumns"); !added.empty())
          out += fmt::format("        + added:   {}\n", added);
        for (const Json& t : review_array(*s, "typeChanges"))
          out += fmt::format("        ~ type:    {} {} -> {}\n", review_text(t, "column"),
                             review_text(t, "declared"), review_text(t, "live"));
      }
      if (!any) out += "    no source drift\n";
    }
  }
  return out;
}

}  // namespace

int run_review_command(const Args& args) {
  auto parsed = parse_review_args(args);
  if (!parsed) return review_error(parsed.error());
  const ReviewOptions& o = *parsed;
  if (o.help) {
    std::string usage = std::string(kReviewUsage) + "\n";
    std::fwrite(usage.data(), 1, usage.size(), stdout);
    return 0;
  }
  // Left empty without --workspace, in which case review_workspace_for has just the version's path
  // to go by.
  std::optional<std::filesystem::path> given_ws;
  if (o.workspace) given_ws = *o.workspace;

  ReviewVersion before{*o.before, {}, {}};
  ReviewVersion after{*o.after, {}, {}};
  // Both files are loaded before any further work, so an unreadable or malformed one ends the
  // review with 2 and no partial report.
  for (ReviewVersion* v : {&before, &after}) {
    auto doc = load_review_document(v->path);
    if (!doc) return review_error(doc.error());
    v->doc = std::move(*doc);
  }
  // A reference that cannot be merged is left for the compile check and the runs to report.
  for (ReviewVersion* v : {&before, &after})
    (void)resolve_connection_refs_in_json(review_workspace_for(given_ws, v->path), v->doc);
  // Runs after the connections are merged, so that each version is checked in its merged form. The
  // difference below is taken from the same merged documents.
  for (ReviewVersion* v : {&before, &after}) v->compile_error = check_version_compiles(v->doc);
  const Json review = review_pipeline_change(before.doc, after.doc);

  // These stay null unless their stage runs, and they go into the output as null.
  Json data_diff = nullptr;
  Json drift = nullptr;
  // Starts from the compile result and is only ever raised afterwards. Nothing about the before
  // version sets it, so a broken old version still gives exit code 0.
  bool after_failed = after.compile_error.has_value();
  // The static review needs no DuckDB binary, so it is looked up only in here, and failing to find
  // one is an error only when a run or a probe was asked for.
  if (o.data || o.drift) {
    std::optional<std::filesystem::path> duckdb_flag;
    if (o.duckdb) duckdb_flag = *o.duckdb;
    auto duckdb = resolve_duckdb_bin(duckdb_flag);
    if (!duckdb) return review_error(duckdb.error());
    // Puts the resolved path into the environment of this process, so a later lookup of that
    // variable yields the binary chosen here, even when it came from --duckdb.
    set_env_var("SORBEL_DUCKDB_BIN", duckdb->string());
    // Both versions run in one workspace, worked out from the before path, so a difference in the
    // data does not come from differing workspaces.
    const std::filesystem::path workspace = review_workspace_for(given_ws, before.path);
    // Ctrl-C stops the runs and probes; a stopped review has shown nothing and gives no verdict.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    (void)install_stop_signals(stop, "sorbel-runner: stopping; interrupt again to end at once");
    EngineContext ctx = new_run_handle(*duckdb);
    // The context shares the flag with the signal handling, so one interrupt reaches both runs and
    // the drift probe.
    ctx.cancel = stop;
    // The runs are given a path rather than the merged document, so the connections merged above
    // are not in what they load. This callback does that merging for a PipelineDoc.
    ctx.merge_connections = [](const std::filesystem::path& ws, PipelineDoc& doc) {
      return resolve_connection_refs(ws, doc);
    };
    if (o.data) {
      auto before_rows = run_version_without_sinks(before.path, workspace, ctx);
      // An interrupt during the first run keeps the second from starting. The placeholder error
      // gives build_data_diff the two results it needs; the diff is then discarded by the cancel
      // check below.
      auto after_rows = stop->load() ? std::unexpected(std::string("cancelled"))
                                     : run_version_without_sinks(after.path, workspace, ctx);
      data_diff = build_data_diff(before_rows, after_rows);
      // A failure of the before run is visible in the data diff but does not affect the exit code.
      if (!after_rows) after_failed = true;
    }
    if (o.drift && !stop->load()) {
      // Uses the merged after document already in memory, unlike the runs, which read their files
      // by path.
      drift = check_after_version_drift(after.doc, workspace, ctx);
      const Json* ok = review_member(drift, "ok");
      // Two separate reasons to fail: the probe itself did not work, or it worked and found
      // breaking drift. Additive drift does neither.
      if ((ok && ok->is_boolean() && !ok->get<bool>()) || review_flag(drift, "hasBreaking"))
        after_failed = true;
    }
    // Tested after both stages, so a run that failed because it was interrupted ends as cancelled
    // with 2 and not as a failing after version with 1.
    if (stop->load()) return review_error("cancelled");
  }

  // The keys are the same for every review, whichever options were given, so a reader can rely on
  // their presence and test the last two for null.
  Json document = Json::object();
  document["before"] = version_object(before);
  document["after"] = version_object(after);
  document["diff"] = review;
  document["dataDiff"] = data_diff;
  document["schemaDrift"] = drift;

  std::string text;
  // A given format wins over --json: with both --json and --format junit the output is JUnit. The
  // json format receives the whole document beside the findings, while the other two carry the
  // findings alone.
  if (!o.format.empty()) {
    const auto findings = review_findings(before, after, review, data_diff, drift, o.data, o.drift);
    if (o.format == "json")
      text = write_json_report("review", findings, document);
    else if (o.format == "junit")
      text = write_junit_report("review", findings);
    else
      text = write_sarif_report("review", findings);
    text += "\n";
  } else if (o.json) {
    text = json_to_pretty(document) + "\n";
  } else {
    text = review_text_form(before, after, review, data_diff, drift, o.data, o.drift);
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  // The report has been written in full by now, so a failing review still delivers its output
  // along with exit code 1.
  return after_failed ? 1 : 0;
}

}  // namespace sorbel
