/*
 * Compares two versions of a pipeline file and renders the result. run_review fills one
 * ReviewOutcome: it loads both documents, merges connections, checks that each compiles, diffs
 * them and, on request, runs both versions and checks the after version for schema drift.
 * review_output then picks a form: findings plus the JSON document for a check report, the JSON
 * document alone, or plain text. The renderers read the reports through the lenient readers and
 * compute no verdict for the outcome; after_failed is set during the run, by problems of the after
 * version alone.
 */
#include "engine/governance/review_command.h"

#include <cstdint>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "engine/base/files/pipeline_bytes.h"
#include "engine/doc/doc_reader.h"
#include "engine/doc/node_props.h"
#include "engine/governance/change_review.h"
#include "engine/governance/report_reading_internal.h"
#include "engine/governance/review_data_diff.h"

namespace sorbel {

namespace {

// The prefix tells the failing step and file apart: "read a.json: ..." when the bytes cannot be
// had, "parse a.json: ..." when they are not JSON.
std::expected<Json, std::string> load_reviewed_document(const std::string& path) {
  auto text = read_pipeline_bytes(path);
  if (!text) return std::unexpected(fmt::format("read {}: {}", path, text.error()));
  auto parsed = parse_json_text(strip_bom(*text));
  if (!parsed) return std::unexpected(fmt::format("parse {}: {}", path, parsed.error()));
  return std::move(*parsed);
}

// The result refers into `review` or to the program-long empty array, so `review` has to outlive
// it; do not pass a temporary.
const Json& reviewed_node_entries(const Json& review, std::string_view list) {
  return report_array(report_value(review, "nodes"), list);
}

// All three keys are present in both cases: `error` is JSON null for a version that compiles, so a
// reader can tell that from an error with empty text.
Json reviewed_version_object(const ReviewedVersion& v) {
  Json o = Json::object();
  o["path"] = v.path;
  o["compiles"] = !v.compile_error;
  o["error"] = v.compile_error ? Json(*v.compile_error) : Json();
  return o;
}

// The drift check did not run to a report: {"ok": false, "error"}.
bool review_drift_failed(const Json& drift) {
  // An absent `ok` means the check did run, so report_flag will not do here: it reads absent as
  // false and would turn such a report into a failure.
  const Json* ok = find_prop(drift, "ok");
  return ok && ok->is_boolean() && !ok->get<bool>();
}

// The live half of a review: the data diff and the after version's drift, as asked for.
std::expected<void, std::string> run_live_review_checks(const ReviewRequest& request,
                                                        const LiveCheckHost& host,
                                                        ReviewOutcome& outcome) {
  // A handle that cannot be opened ends the review before the before_live_checks hook is called.
  auto opened = open_live_check_handle(request.duckdb);
  if (!opened) return std::unexpected(opened.error());
  // Both runs and the drift check use this one workspace, worked out from the request's workspace
  // and the before path.
  const std::filesystem::path workspace = review_workspace_for(request.workspace, request.before);
  // One flag serves the whole live half: the engine context holds it as its cancel flag, and the
  // steps below read it between checks.
  const auto stop = live_check_stop_flag(request.stop);
  if (host.before_live_checks) host.before_live_checks();
  EngineContext& ctx = *opened;
  ctx.cancel = stop;
  ctx.merge_connections = host.merge_connections;
  if (request.data) {
    VersionDataRun before_run = run_version_without_sinks(request.before, workspace, ctx);
    VersionDataRun after_run;
    // With the stop flag set during the first run, the second is not started; its counts hold the
    // error "cancelled" so that the diff below still gets two runs.
    if (stop->load())
      after_run.counts = std::unexpected(std::string("cancelled"));
    else
      after_run = run_version_without_sinks(request.after, workspace, ctx);
    outcome.data_diff = build_data_diff(before_run, after_run);
    // A failed before run shows up in the data diff but does not count against the change under
    // review.
    if (!after_run.counts) outcome.after_failed = true;
  }
  if (request.drift && !stop->load()) {
    outcome.drift = check_after_version_drift(*outcome.after.document, workspace, ctx);
    // Two ways to fail: the check produced no report, or it did and found breaking drift. Drift
    // that is not breaking leaves after_failed as it was.
    if (review_drift_failed(*outcome.drift) || report_flag(*outcome.drift, "hasBreaking"))
      outcome.after_failed = true;
  }
  // Read once more at the end, so a stop during the last check also counts. run_review passes the
  // error on, and the diffs gathered so far are dropped with the outcome.
  if (stop->load()) return std::unexpected(std::string("cancelled"));
  return {};
}

// One line of the data diff's "not run" or "kept in the scratch folder" lists: a node of
// either version, what it is, and which versions it stands for.
struct ConfinedNodeLine {
  std::string node;
  std::string component;
  std::string detail;  // the reason, or the properties pointed into the scratch folder
  // Points at a string literal, so copies of the line may keep it without owning it. Null stands
  // for a node listed in both versions.
  const char* only = nullptr;  // "before" or "after" when the other version has no such line
};

// The entries of `list` ("notRun" or "inScratch") of both sides, the after version's first in
// its order, then the before version's that the after version does not have.
std::vector<ConfinedNodeLine> confined_node_lines(const Json& data_diff, std::string_view list) {
  // Stands in for a side the data diff lacks. Being static, it can be handed out by reference like
  // a real side.
  static const Json kNoSide;
  auto entries = [&](const char* side) -> const Json& {
    const Json* s = find_prop(data_diff, side);
    return report_array(s ? *s : kNoSide, list);
  };
  // Entries of "notRun" carry one `reason` text; for the other list the string items of
  // `properties` are joined, so ["path", 3, "dir"] gives "path, dir".
  auto detail = [&](const Json& e) {
    if (list == "notRun") return report_text(e, "reason");
    std::string joined;
    for (const Json& p : report_array(e, "properties"))
      if (p.is_string()) joined += (joined.empty() ? "" : ", ") + p.get<std::string>();
    return joined;
  };
  const Json& before = entries("before");
  const Json& after = entries("after");
  auto holds = [](const Json& side, const std::string& node) {
    for (const Json& e : side)
      if (report_text(e, "node") == node) return true;
    return false;
  };
  std::vector<ConfinedNodeLine> lines;
  for (const Json& e : after) {
    const std::string node = report_text(e, "node");
    lines.push_back({node, report_text(e, "componentId"), detail(e), holds(before, node) ? nullptr : "after"});
  }
  for (const Json& e : before) {
    const std::string node = report_text(e, "node");
    if (!holds(after, node)) lines.push_back({node, report_text(e, "componentId"), detail(e), "before"});
  }
  return lines;
}

}  // namespace

// A compile error is recorded in the outcome, not returned as an error, and does not hold back the
// live checks. An error is returned when a document cannot be loaded, the live handle cannot be
// opened or the review is cancelled.
std::expected<ReviewOutcome, std::string> run_review(const ReviewRequest& request,
                                                     const LiveCheckHost& host) {
  ReviewOutcome outcome;
  outcome.before.path = request.before;
  outcome.after.path = request.after;
  outcome.with_data = request.data;
  outcome.with_drift = request.drift;
  // Both files are loaded before any other work, so an unreadable after version ends the review
  // before connections are merged or a run starts. When both are unreadable, the before version's
  // error is the one returned.
  for (ReviewedVersion* v : {&outcome.before, &outcome.after}) {
    auto doc = load_reviewed_document(v->path);
    if (!doc) return std::unexpected(doc.error());
    v->document = std::move(*doc);
  }
  // A reference that cannot be merged is left for the compile check and the runs to report.
  if (host.merge_json_connections)
    for (ReviewedVersion* v : {&outcome.before, &outcome.after})
      (void)host.merge_json_connections(review_workspace_for(request.workspace, v->path), *v->document);
  // Has to come after the merging above, which is handed these same documents; the diff below also
  // takes them in that state.
  for (ReviewedVersion* v : {&outcome.before, &outcome.after})
    v->compile_error = check_version_compiles(*v->document);
  outcome.diff = review_pipeline_change(*outcome.before.document, *outcome.after.document);
  // Assigned, not combined, so it must stay ahead of the live checks, which only ever raise the
  // flag to true.
  outcome.after_failed = outcome.after.compile_error.has_value();
  if (request.data || request.drift)
    if (auto live = run_live_review_checks(request, host, outcome); !live)
      return std::unexpected(live.error());
  return outcome;
}

Json review_document(const ReviewOutcome& outcome) {
  Json document = Json::object();
  document["before"] = reviewed_version_object(outcome.before);
  document["after"] = reviewed_version_object(outcome.after);
  document["diff"] = *outcome.diff;
  document["dataDiff"] = *outcome.data_diff;
  document["schemaDrift"] = *outcome.drift;
  return document;
}

// Findings with `ok` false come from the after version: its compile error, its failed data run, a
// drift check that failed and breaking drift. Everything else, including failures of the before
// version, is reported with `ok` true. Each finding is filed under the path of the version it
// speaks about.
std::vector<ReportFinding> review_findings(const ReviewOutcome& outcome) {
  const ReviewedVersion& before = outcome.before;
  const ReviewedVersion& after = outcome.after;
  const Json& review = *outcome.diff;
  const Json& data_diff = *outcome.data_diff;
  const Json& drift = *outcome.drift;
  std::vector<ReportFinding> out;
  // `node` stays empty for findings about a whole file, such as the compile and data-run results.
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
  // A before version that does not compile gets a rule name of its own, so it can be told from the
  // after version's failing "compile".
  if (before.compile_error)
    add(before.path, "compile-before", true, "before does not compile: " + *before.compile_error);
  else
    add(before.path, "compile", true, "compiles");
  if (after.compile_error)
    add(after.path, "compile", false, *after.compile_error);
  else
    add(after.path, "compile", true, "compiles");
  for (const Json& e : reviewed_node_entries(review, "added"))
    add(after.path, "node-added", true,
        fmt::format("{} ({})", report_text(e, "node"), report_text(e, "componentId")),
        report_text(e, "node"));
  // Filed under the before path, since a removed node exists in that file alone.
  for (const Json& e : reviewed_node_entries(review, "removed"))
    add(before.path, "node-removed", true,
        fmt::format("{} ({})", report_text(e, "node"), report_text(e, "componentId")),
        report_text(e, "node"));
  // Changed entries carry no component id.
  for (const Json& e : reviewed_node_entries(review, "changed"))
    add(after.path, "node-changed", true, fmt::format("{} (?)", report_text(e, "node")),
        report_text(e, "node"));
  // The with_data and with_drift flags decide whether a section appears, so a check that was not
  // asked for is not reported as failed.
  if (outcome.with_data) {
    const Json* b = find_prop(data_diff, "before");
    const Json* a = find_prop(data_diff, "after");
    // A missing side counts as a failed run with an empty error text.
    if (b && report_flag(*b, "ok"))
      add(before.path, "data-run", true, "before ran");
    else
      add(before.path, "data-run-before", true,
          "before failed to run: " + (b ? report_text(*b, "error") : std::string()));
    if (a && report_flag(*a, "ok"))
      add(after.path, "data-run", true, "after ran");
    else
      add(after.path, "data-run", false,
          "after failed to run: " + (a ? report_text(*a, "error") : std::string()));
    // The counts are printed as compact JSON, so a missing one shows as null: "rows null -> 12".
    for (const Json& c : report_array(data_diff, "changedRows"))
      add(after.path, "row-count", true,
          fmt::format("rows {} -> {}", json_to_compact(report_value(c, "beforeRows")),
                      json_to_compact(report_value(c, "afterRows"))),
          report_text(c, "node"));
    // A line that stands for both versions goes to the after path. `only` is tested for null first
    // because a string_view cannot be built from a null pointer, and wrapped in one because == on
    // char pointers compares addresses.
    for (const ConfinedNodeLine& l : confined_node_lines(data_diff, "notRun"))
      add(l.only && std::string_view(l.only) == "before" ? before.path : after.path, "data-not-run", true,
          "not run: " + l.detail, l.node);
    for (const ConfinedNodeLine& l : confined_node_lines(data_diff, "inScratch"))
      add(l.only && std::string_view(l.only) == "before" ? before.path : after.path, "data-scratch", true,
          "written to the review's scratch folder: " + l.detail, l.node);
  }
  if (outcome.with_drift) {
    if (review_drift_failed(drift)) {
      add(after.path, "schema-drift", false, "drift check failed: " + report_text(drift, "error"));
    } else {
      for (const Json& s : report_array(drift, "sources")) {
        const std::string status = report_text(s, "status");
        const std::string node = report_text(s, "nodeId");
        auto compact = [&](std::string_view key) { return json_to_compact(report_value(s, key)); };
        // The order of the branches matters: drift without a true `breaking` falls through to the
        // additive case, and a status other than "drift" or "match" is shown in brackets as not
        // checked, with `ok` true.
        if (status == "drift" && report_flag(s, "breaking"))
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

// Shows less than the findings: of a before version that does not compile it says "no" without the
// error. Each line ends in a newline, so the text can be printed as it is.
std::string review_text(const ReviewOutcome& outcome) {
  const ReviewedVersion& before = outcome.before;
  const ReviewedVersion& after = outcome.after;
  const Json& review = *outcome.diff;
  const Json& data_diff = *outcome.data_diff;
  const Json& drift = *outcome.drift;
  auto yes_no = [](bool b) { return b ? "yes" : "no"; };
  const Json& summary = report_value(review, "summary");
  std::string out = fmt::format("review: {} -> {}\n", before.path, after.path);
  out += fmt::format("  before compiles : {}\n", yes_no(!before.compile_error));
  out += fmt::format("  after compiles  : {}\n", yes_no(!after.compile_error));
  if (after.compile_error) out += fmt::format("    after error   : {}\n", *after.compile_error);
  out += fmt::format("  nodes: +{} added  -{} removed  ~{} changed\n", report_count(summary, "nodesAdded"),
                     report_count(summary, "nodesRemoved"), report_count(summary, "nodesChanged"));
  out += fmt::format("  edges: +{} added  -{} removed\n", report_count(summary, "edgesAdded"),
                     report_count(summary, "edgesRemoved"));
  out += fmt::format("  plan changed: {}\n", yes_no(report_flag(summary, "planChanged")));
  for (const Json& e : reviewed_node_entries(review, "added"))
    out += fmt::format("    + {} {}\n", report_text(e, "node"), report_text(e, "componentId"));
  for (const Json& e : reviewed_node_entries(review, "removed"))
    out += fmt::format("    - {} {}\n", report_text(e, "node"), report_text(e, "componentId"));
  for (const Json& e : reviewed_node_entries(review, "changed")) {
    std::vector<std::string> parts;
    // A null `componentChanged` means the same as an absent one. A node whose component went from
    // x to y and whose plan changed gets "[component x->y, plan]".
    if (const Json* c = find_prop(e, "componentChanged"); c && !c->is_null())
      parts.push_back(fmt::format("component {}->{}", report_text(*c, "from"), report_text(*c, "to")));
    if (report_flag(e, "propertiesChanged")) parts.push_back("properties");
    if (report_flag(e, "planChanged")) parts.push_back("plan");
    out += fmt::format("    ~ {} ({}) [{}]\n", report_text(e, "node"), report_text(e, "label"),
                       fmt::join(parts, ", "));
  }
  if (outcome.with_data) {
    const Json* b = find_prop(data_diff, "before");
    const Json* a = find_prop(data_diff, "after");
    out += "  data diff (sinks skipped, sources read):\n";
    out += fmt::format("    before run : {}\n", data_run_status_text(b ? *b : Json()));
    out += fmt::format("    after run  : {}\n", data_run_status_text(a ? *a : Json()));
    const Json& changed = report_array(data_diff, "changedRows");
    // Said only when both runs succeeded; after a failed run an empty list would not show that the
    // row counts are equal.
    if (changed.empty() && b && a && report_flag(*b, "ok") && report_flag(*a, "ok"))
      out += "    no per-node row-count changes\n";
    for (const Json& c : changed) {
      const Json* delta = find_prop(c, "delta");
      std::string delta_text;
      // The sign is always written: 5 gives "(+5)" and -3 gives "(-3)". A delta that is absent or
      // no integer leaves the line without brackets.
      if (delta && delta->is_number_integer())
        delta_text = fmt::format("  ({:+})", delta->get<std::int64_t>());
      out += fmt::format("    ~ {}: {} -> {}{}\n", report_text(c, "node"),
                         row_count_text(report_value(c, "beforeRows")),
                         row_count_text(report_value(c, "afterRows")), delta_text);
    }
    // An empty list prints nothing, not even its heading.
    auto confined_lines = [&](std::string_view list, const char* heading) {
      const std::vector<ConfinedNodeLine> lines = confined_node_lines(data_diff, list);
      if (lines.empty()) return;
      out += heading;
      for (const ConfinedNodeLine& l : lines)
        out += fmt::format("      - {} [{}]: {}{}\n", l.node, l.component, l.detail,
                           l.only ? fmt::format(" ({} only)", l.only) : std::string());
    };
    confined_lines("notRun", "    not run:\n");
    confined_lines("inScratch", "    written to the review's scratch folder:\n");
  }
  if (outcome.with_drift) {
    out += "  schema drift (after sources):\n";
    if (review_drift_failed(drift)) {
      out += fmt::format("    failed ({})\n", report_text(drift, "error"));
    } else {
      const Json& sources = report_array(drift, "sources");
      // Keeps the place in `sources` between calls of next_drifted_source, so it must live outside
      // the loop.
      std::size_t it = 0;
      bool any = false;
      while (auto s = next_drifted_source(sources, it)) {
        any = true;
        out += fmt::format("    ~ {} [{}]\n", report_text(*s, "nodeId"), report_text(*s, "componentId"));
        if (auto missing = join_string_list(*s, "missingColumns"); !missing.empty())
          out += fmt::format("        - missing: {}\n", missing);
        if (auto added = join_string_list(*s, "addedColumns"); !added.empty())
          out += fmt::format("        + added:   {}\n", added);
        for (const Json& t : report_array(*s, "typeChanges"))
          out += fmt::format("        ~ type:    {} {} -> {}\n", report_text(t, "column"),
                             report_text(t, "declared"), report_text(t, "live"));
      }
      if (!any) out += "    no source drift\n";
    }
  }
  return out;
}

// A format other than Text takes precedence over `json`: the report then gets both the findings
// and the full document. The newline is added to the pretty JSON here, while the plain text
// already ends in one.
std::string review_output(const ReviewOutcome& outcome, CheckReportFormat format, bool json) {
  if (format != CheckReportFormat::Text)
    return write_check_report(format, "review", review_findings(outcome), review_document(outcome));
  if (json) return json_to_pretty(review_document(outcome)) + "\n";
  return review_text(outcome);
}

}  // namespace sorbel
