/*
 * Turns the analyses of a pipeline's nodes into one output string. The JUnit, SARIF and JSON forms
 * share one list of findings, while the text form walks the analyses itself and labels its lines
 * differently. Both routes treat a note on an analysis as the sign that the node was skipped, and
 * test it before anything else.
 */
#include "engine/records/sql_check_report.h"

#include <algorithm>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/records/forms/run_forms.h"
#include "engine/sqltools/pipeline_sql_check.h"

namespace sorbel {

namespace {

constexpr std::string_view kSqlCheckCommand = "sql-check";

// Label and node id are padded to 6 and 18 characters so the texts line up; a longer id is not
// cut, it pushes its text to the right.
void append_sql_check_line(std::string& out, std::string_view label, const std::string& node_id,
                           std::string_view text) {
  out += fmt::format("{:<6}{:<18} {}\n", label, node_id, text);
}

}  // namespace

std::vector<ReportFinding> sql_check_findings(std::string_view file,
                                              const std::vector<NodeAnalysis>& analyses) {
  std::vector<ReportFinding> findings;
  for (const NodeAnalysis& a : analyses) {
    for (const Diagnostic& d : a.diagnostics) {
      ReportFinding f;
      f.file = std::string(file);
      f.rule = d.kind;
      f.ok = false;
      f.message = format_diagnostic(d);
      f.node = a.nodeId;
      f.line = d.line;
      f.column = d.column;
      findings.push_back(std::move(f));
    }
    std::string message;
    // The note is tested first, so a skipped node with two diagnostics yields three findings: two
    // failing ones and a passing "not checked - ..." one.
    if (a.note)
      message = fmt::format("not checked - {}", *a.note);
    else if (a.validated && !a.diagnostics.empty())
      continue;
    else if (a.validated)
      message = fmt::format("{} column(s)", a.columns.size());
    else
      message = "not checked";
    ReportFinding bind;
    bind.file = std::string(file);
    bind.rule = "bind";
    // Passing even when the message says "not checked": in this list failures come from
    // diagnostics alone.
    bind.ok = true;
    bind.message = std::move(message);
    bind.node = a.nodeId;
    findings.push_back(std::move(bind));
  }
  return findings;
}

std::size_t sql_check_problem_count(const std::vector<NodeAnalysis>& analyses) {
  std::size_t count = 0;
  for (const NodeAnalysis& a : analyses) count += a.diagnostics.size();
  return count;
}

std::string sql_check_output(SqlCheckFormat format, std::string_view file,
                             const std::vector<NodeAnalysis>& analyses) {
  switch (format) {
    case SqlCheckFormat::Junit:
      return write_junit_report(kSqlCheckCommand, sql_check_findings(file, analyses)) + "\n";
    case SqlCheckFormat::Sarif:
      return write_sarif_report(kSqlCheckCommand, sql_check_findings(file, analyses)) + "\n";
    case SqlCheckFormat::Json: {
      Json nodes = Json::array();
      for (const NodeAnalysis& a : analyses) nodes.push_back(node_analysis_to_value(a));
      Json extra = Json::object();
      extra["nodes"] = std::move(nodes);
      return write_json_report(kSqlCheckCommand, sql_check_findings(file, analyses), extra) + "\n";
    }
    // Text leaves the switch and is built below; the other formats have returned by then.
    case SqlCheckFormat::Text:
      break;
  }
  std::string out;
  for (const NodeAnalysis& a : analyses) {
    if (a.note) {
      append_sql_check_line(out, "skip", a.nodeId, *a.note);
      // Diagnostics of a skipped node appear as hints rather than FAIL, yet the problem count
      // includes them. One skipped node with two diagnostics gives "0 node(s) checked, 2
      // problem(s)".
      for (const Diagnostic& d : a.diagnostics)
        append_sql_check_line(out, "hint", a.nodeId, format_diagnostic(d));
    } else if (!a.diagnostics.empty()) {
      for (const Diagnostic& d : a.diagnostics)
        append_sql_check_line(out, "FAIL", a.nodeId, format_diagnostic(d));
    } else {
      append_sql_check_line(out, "ok", a.nodeId, fmt::format("{} column(s)", a.columns.size()));
    }
  }
  // A skipped node was not checked: counting it as checked would make a pipeline none of whose
  // nodes could be bound look verified. Each skip line above says why.
  const std::size_t skipped = static_cast<std::size_t>(
      std::count_if(analyses.begin(), analyses.end(), [](const NodeAnalysis& a) { return a.note.has_value(); }));
  // Skipped nodes are a subset of the analyses, so the unsigned subtraction cannot wrap: five
  // analyses with two notes give 3 checked.
  out += fmt::format("\n{} node(s) checked, {} problem(s)", analyses.size() - skipped,
                     sql_check_problem_count(analyses));
  if (skipped > 0)
    out += fmt::format("; {} node(s) skipped, not checked (the skip lines say why)", skipped);
  out += "\n";
  return out;
}

}  // namespace sorbel
