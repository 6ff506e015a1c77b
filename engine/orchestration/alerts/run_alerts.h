#pragma once
// Alerts after a pipeline run: the run is a failure, a recovery or a success, and every alert
// rule of the workspace that asks for that event hears of it, cooldowns permitting. The alert
// state remembers the pipeline's status so that the next run can tell a recovery.

#include <filesystem>
#include <string>
#include <string_view>

#include "engine/exec/run_types.h"
#include "engine/orchestration/alerts/alert_rules.h"

namespace sorbel {

// "Sorbel: {} FAILED after {}s - {}", "Sorbel: {} recovered, succeeded in {}s" or "Sorbel: {}
// succeeded in {}s", the seconds with one decimal (ties to even).
std::string run_alert_text(AlertEvent event, std::string_view pipeline, std::uint64_t duration_ms,
                           const std::optional<std::string>& error);

// Evaluates the workspace's rules for one finished run of `pipeline` and sends what they ask
// for, one send at a time. Never fails its caller: a rules file that cannot be loaded, a send
// that fails and a lock that cannot be taken are each one "sorbel: " line on standard error.
// Without rules nothing is read or written; otherwise the alert state is updated under the
// store lock "alert-state" (the pipeline's status, and the keys that were sent).
void evaluate_run_alerts(const std::filesystem::path& workspace, std::string_view pipeline,
                         const RunResult& result);

}  // namespace sorbel
