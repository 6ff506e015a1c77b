/*
 * Builds the plain text shown for a finished run from its RunResult: the summary block, the
 * target's preview table and the manifest verdict. The functions keep no state and only return
 * strings; the table passes each field through target_preview_cell().
 */
#include "engine/runs/run_summary.h"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/text.h"
#include "engine/exec/run_status.h"
#include "engine/exec/duckdb/stage_probes.h"

namespace sorbel {

namespace {

// Strings come out without JSON quotes or escapes, so a tab or newline inside one reaches the
// table unchanged.
std::string target_preview_cell(const Json& v) {
  if (v.is_null()) return {};
  if (v.is_string()) return v.get<std::string>();
  // A JSON writer has no text for these (it puts null); the table shows them as DuckDB does.
  if (v.is_number_float() && !std::isfinite(v.get<double>())) {
    double d = v.get<double>();
    return std::isnan(d) ? "NaN" : d > 0 ? "Infinity" : "-Infinity";
  }
  // Invalid UTF-8 is replaced, where the default handler would throw and lose the whole table.
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string run_summary_text(const RunResult& r, bool recorded) {
  std::string out = fmt::format("status   : {}\n", status_name(r.status));
  if (!recorded) out += "recorded : no - see the message above; the run itself is not repeated\n";
  out += fmt::format("duration : {} ms\n", r.duration_ms);
  if (r.error) out += fmt::format("error    : {}\n", *r.error);
  if (r.incomplete) {
    out += fmt::format(
        "incomplete: {} - the rows produced are correct and are not all of them; nothing "
        "downstream ran\n",
        r.incomplete_reason.value_or("stopped early"));
  }
  for (const auto& [id, node] : r.nodes) {
    out += "  " + id;
    // "orders" (6 bytes) gets 14 spaces; an id of 20 bytes or more is not cut and pushes its
    // status to the right.
    if (id.size() < 20) out.append(20 - id.size(), ' ');
    out += " " + std::string(status_name(node.status));
    if (node.rows) out += fmt::format(" ({} rows)", *node.rows);
    else if ((node.status == NodeStatus::Ok || node.status == NodeStatus::Unchanged) && !node.no_relation)
      out += " (rows not counted)";
    if (node.note && !trim_view(*node.note).empty()) out += " - " + *node.note;
    out += "\n";
  }
  return out;
}

std::string target_rows_text(const RunResult& r, const std::string& target) {
  // The first preview with the target's id answers; later ones are not looked at.
  for (const auto& p : r.preview) {
    if (p.node_id != target) continue;
    std::string out = "\n";
    for (std::size_t i = 0; i < p.columns.size(); ++i) out += (i ? "\t" : "") + p.columns[i];
    out += "\n";
    for (const auto& row : p.rows) {
      const Json& j = *row;
      for (std::size_t i = 0; i < p.columns.size(); ++i) {
        if (i) out += "\t";
        // An object row is read by column name and an array row by position. A missing member or a
        // short array leaves the field empty but keeps its tab, so later columns stay aligned.
        if (j.is_object()) {
          auto it = j.find(p.columns[i]);
          if (it != j.end()) out += target_preview_cell(*it);
        } else if (j.is_array() && i < j.size()) {
          out += target_preview_cell(j[i]);
        }
      }
      out += "\n";
    }
    // The preview holds at most kPreviewRows rows: a table that stops there says it may not be
    // the whole output.
    if (p.rows.size() >= kPreviewRows) {
      // A node absent from the result counts as one whose total is unknown.
      auto node = r.nodes.find(target);
      const std::optional<std::uint64_t> total = node == r.nodes.end() ? std::nullopt : node->second.rows;
      // With 100 rows shown, a total of 250 adds the first note, an unknown total the second, and
      // a total of exactly 100 none, since the table is then complete.
      if (total && *total > p.rows.size())
        out += fmt::format("(the first {} of {} rows: the preview stops at {})\n", p.rows.size(), *total,
                           kPreviewRows);
      else if (!total)
        out += fmt::format("(the first {} rows: the preview stops at {}, so there may be more)\n", p.rows.size(),
                           kPreviewRows);
    }
    return out;
  }
  // Reached only when no preview matched; a run with any other status gives an empty string.
  if (r.status == RunStatus::Ok)
    return fmt::format("\n(no rows to show for {}: it produces no output relation)\n", target);
  return {};
}

std::string manifest_verdict_text(bool valid) {
  return fmt::format("manifest : {}\n", valid ? "valid" : "INVALID");
}

}  // namespace sorbel
