/*
 * Renders baseline statuses, reports and the results of accept and clear as JSON or as console
 * text. The functions only format the values they are given and read no files. Values that are not
 * set become null in the list's JSON, and a dash or a short phrase in the text.
 */
#include "engine/governance/baseline_forms.h"

#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "engine/base/utf8.h"
#include "engine/lineage/catalog_forms.h"

namespace sorbel {

namespace {

// The shortest decimal of at most 17 places that reads back to the same number, never in
// exponent form; 17 places when none does (a tiny number the table cannot show whole).
std::string baseline_cell_decimal(double v) {
  // Tries the fewest places first: 0.25 gives "0" and "0.2", which read back as other numbers,
  // then "0.25", which matches. A whole number such as 100 matches at once and gets no decimal
  // point.
  for (int digits = 0; digits <= 17; ++digits) {
    std::string text = fmt::format("{:.{}f}", v, digits);
    if (std::strtod(text.c_str(), nullptr) == v) return text;
  }
  // Reached by a value such as 1e-20, which shows as zeros only.
  return fmt::format("{:.17f}", v);
}

}  // namespace

// The list sits under "baselines" in an object. Starting from an explicit array makes an empty
// list come out as [] and not null.
Json baseline_list_value(const std::vector<BaselineStatus>& list) {
  Json entries = Json::array();
  for (const BaselineStatus& s : list) {
    Json e = Json::object();
    e["pipeline"] = s.pipeline;
    e["node"] = s.node;
    e["accepted"] = s.accepted;
    e["observedAt"] = s.observedAt ? Json(*s.observedAt) : Json(nullptr);
    e["observedStatus"] = s.observedStatus ? Json(*s.observedStatus) : Json(nullptr);
    e["pending"] = s.pending;
    entries.push_back(std::move(e));
  }
  Json doc = Json::object();
  doc["baselines"] = std::move(entries);
  return doc;
}

std::string baseline_list_json(const std::vector<BaselineStatus>& list) {
  return json_to_pretty(baseline_list_value(list)) + "\n";
}

std::string baseline_list_text(const std::filesystem::path& workspace,
                               const std::vector<BaselineStatus>& list) {
  // Only the text form has a sentence for an empty list; it names the workspace so that a wrong
  // folder is easy to notice.
  if (list.empty()) return fmt::format("no baselines under {}\n", utf8_lossy(workspace.string()));
  std::string out;
  for (const BaselineStatus& s : list)
    out += fmt::format("  {:24} {:20} {:>3} accepted  last {:10} {}\n", s.pipeline, s.node, s.accepted,
                       s.observedStatus.value_or("-"), s.pending ? "(unaccepted profile waiting)" : "");
  return out;
}

std::string baseline_report_json(const BaselineReport& report) {
  return baseline_status_to_json_pretty(report) + "\n";
}

// Violations come before the metric table, and the hint on how to accept comes last, only while a
// measured profile is pending.
std::string baseline_report_text(const BaselineReport& r) {
  std::string out = fmt::format("{}/{}: {} accepted profile(s), last run {}\n", r.pipeline, r.node, r.accepted,
                                r.observedStatus.value_or("never measured"));
  for (const std::string& v : r.violations) out += fmt::format("  ! {}\n", v);
  out += fmt::format("  {:28} {:>16} {:>16} {:>9}\n", "metric", "baseline", "last run", "change");
  for (const auto& m : r.metrics) {
    // Each of the three figures can be missing on its own and then shows a dash. The change is
    // already a percentage and is printed with its sign, so 12.34 becomes "+12.3%".
    out += fmt::format("  {:28} {:>16} {:>16} {:>8}\n", m.metric,
                       m.baseline ? baseline_cell_decimal(*m.baseline) : "-",
                       m.observed ? baseline_cell_decimal(*m.observed) : "-",
                       m.changePct ? fmt::format("{:+.1f}%", *m.changePct) : "-");
  }
  if (r.pending)
    out += fmt::format(
        "\nThere is a measured profile that is not accepted.\nAccept it with: sorbel-runner baseline accept "
        "--pipeline {} --node {}\n",
        r.pipeline, r.node);
  return out;
}

// Expects the report made after the accept, since its count is shown as the new size of the
// history.
std::string baseline_accepted_text(const BaselineReport& report) {
  return fmt::format(
      "{}/{}: the last measured profile is now the baseline ({} accepted).\n"
      "Recorded in the audit log with the value it replaced.\n",
      report.pipeline, report.node, report.accepted);
}

// `dropped` is the number of profiles the history held before it was cleared; zero is an ordinary
// result.
std::string baseline_cleared_json(std::size_t dropped) {
  Json doc = Json::object();
  doc["dropped"] = dropped;
  return json_to_pretty(doc) + "\n";
}

std::string baseline_cleared_text(const std::string& pipeline, const std::string& node,
                                  std::size_t dropped) {
  return fmt::format(
      "{}/{}: {} accepted profile(s) forgotten. The next run starts the history over and cannot fail against a "
      "baseline that no longer exists.\n",
      pipeline, node, dropped);
}

}  // namespace sorbel
