#pragma once
// The text and JSON answers of the `baseline` command: the list of nodes with a baseline, one
// node's report (accepted median against the last run), and the confirmations of accept and
// clear. Every text ends in a line break.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/governance/data_baselines.h"

namespace sorbel {

// {"baselines": [{"pipeline", "node", "accepted", "observedAt", "observedStatus", "pending"}]}
// (absent values as null): the list as the command's --json and the MCP server show it.
Json baseline_list_value(const std::vector<BaselineStatus>& list);
// baseline_list_value indented by two spaces, with a closing line break.
std::string baseline_list_json(const std::vector<BaselineStatus>& list);
// One padded line per node ("  {pipeline:24} {node:20} {accepted:>3} accepted  last
// {status:10} " and "(unaccepted profile waiting)" when pending), or "no baselines under
// {workspace}" (lossy UTF-8) when there is none.
std::string baseline_list_text(const std::filesystem::path& workspace,
                               const std::vector<BaselineStatus>& list);

// baseline_status_to_json_pretty (catalog_forms.h).
std::string baseline_report_json(const BaselineReport& report);
// "{pipeline}/{node}: {n} accepted profile(s), last run {status or 'never measured'}", the
// violations ("  ! ..."), a table of metric, baseline median, last run and change (numbers as
// the shortest decimal of at most 17 places that reads back, never in exponent form; "-" when
// missing), and, when a measured profile waits, how to accept it.
std::string baseline_report_text(const BaselineReport& report);

// accept's answer: "{pipeline}/{node}: the last measured profile is now the baseline ({n}
// accepted)." and the line saying the audit log holds the value it replaced.
std::string baseline_accepted_text(const BaselineReport& report);
// clear's answers: {"dropped": n} indented; "{pipeline}/{node}: {n} accepted profile(s)
// forgotten. ..." as a sentence on what the next run does.
std::string baseline_cleared_json(std::size_t dropped);
std::string baseline_cleared_text(const std::string& pipeline, const std::string& node,
                                  std::size_t dropped);

}  // namespace sorbel
