#pragma once
// The forms a checking command answers in: its own text, or one of the machine-readable
// reports of report_writers.h that CI systems read. One switch for every command, so that a
// report always ends the same way whichever command wrote it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/records/report_writers.h"

namespace sorbel {

enum class CheckReportFormat { Text, Json, Junit, Sarif };

// Json, Junit or Sarif for the words "json", "junit" and "sarif" (exact case); none for any
// other word. The text form has no name: it is what a command gives without --format.
std::optional<CheckReportFormat> check_report_format_named(std::string_view name);

// The machine-readable report of `format` for `command`, followed by a line break: the JSON
// envelope with `extra` merged in (write_json_report), the JUnit document or the SARIF log
// (`extra` unused). The text form is the command's own: Text gives "".
std::string write_check_report(CheckReportFormat format, std::string_view command,
                               const std::vector<ReportFinding>& findings, const Json& extra);

}  // namespace sorbel
