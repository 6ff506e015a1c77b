/*
 * Maps a format word to its enum value and, through a single switch, sends the findings to the
 * writer of that form; only the JSON writer receives the extra members.
 */
#include "engine/governance/check_report_format.h"

namespace sorbel {

std::optional<CheckReportFormat> check_report_format_named(std::string_view name) {
  if (name == "json") return CheckReportFormat::Json;
  if (name == "junit") return CheckReportFormat::Junit;
  if (name == "sarif") return CheckReportFormat::Sarif;
  return std::nullopt;
}

std::string write_check_report(CheckReportFormat format, std::string_view command,
                               const std::vector<ReportFinding>& findings, const Json& extra) {
  switch (format) {
    case CheckReportFormat::Json: return write_json_report(command, findings, extra) + "\n";
    case CheckReportFormat::Junit: return write_junit_report(command, findings) + "\n";
    case CheckReportFormat::Sarif: return write_sarif_report(command, findings) + "\n";
    // Text leaves the switch and yields an empty string, so a caller has to produce its own text
    // before coming here.
    case CheckReportFormat::Text: break;
  }
  return {};
}

}  // namespace sorbel
