#pragma once
// The machine-readable reports of the checking commands, for CI: a JSON findings envelope, a
// JUnit XML document and a SARIF 2.1.0 log, all built from one list of findings. Each writer
// returns the whole document as text (no trailing line break) and prints nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"

namespace sorbel {

// One checked item.
struct ReportFinding {
  std::string file;
  std::string rule;
  bool ok = false;
  std::string message;  // may hold several lines
  std::optional<std::string> node;
  std::optional<std::uint32_t> line;
  std::optional<std::uint32_t> column;
  bool operator==(const ReportFinding&) const = default;
};

// {"schemaVersion": 1, "command", "ok", "checked", "failed", "findings"}, indented by two
// spaces; the members of `extra`, when it is an object, are then merged in: a new name is
// appended, a name already present replaces that member's value in its place.
std::string write_json_report(std::string_view command, const std::vector<ReportFinding>& findings,
                              const Json& extra);

// One test suite named after the command, one test case per finding (a failure element for a
// failed one); every line ends with a line feed.
std::string write_junit_report(std::string_view command,
                               const std::vector<ReportFinding>& findings);

// One run of the tool "sorbel" with one result per failed finding and one rule per distinct
// failed rule (byte order); passed findings do not appear.
std::string write_sarif_report(std::string_view command,
                               const std::vector<ReportFinding>& findings);

// The text with & < > " ' as entities, tab, line feed and carriage return kept, and every other
// character below U+0020 dropped (XML 1.0 cannot carry it at all).
std::string xml_escape(std::string_view text);

// The next element of a schema-drift report's "sources" array, from `*it` on, whose "status" is
// the string "drift"; `it` is left after it. None when the array is used up.
std::optional<Json> next_drifted_source(const Json& sources, std::size_t& it);

}  // namespace sorbel
