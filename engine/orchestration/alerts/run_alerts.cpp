/*
 * Turns a finished run into an event by comparing its status with the one saved for the pipeline,
 * offers that event to the workspace's rules, then saves the new status. The decisions rest on one
 * snapshot of the alert state, read before the first send. The store lock is taken in the final
 * merge, so slow sends do not hold it. That merge replaces the status the recovery test reads, so
 * it has to stay after the classification.
 */
#include "engine/orchestration/alerts/run_alerts.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/base/glob_pattern.h"
#include "engine/exec/run_status.h"
#include "engine/orchestration/alerts/alert_delivery.h"
#include "engine/orchestration/alerts/alert_state.h"

namespace sorbel {

namespace {

void print_alert_warning(const std::string& line) {
  std::fprintf(stderr, "sorbel: %s\n", line.c_str());
  std::fflush(stderr);
}

bool alert_rule_wants(const AlertRule& rule, AlertEvent event) {
  for (AlertEvent e : rule.on)
    if (e == event) return true;
  return false;
}

}  // namespace

std::string run_alert_text(AlertEvent event, std::string_view pipeline, std::uint64_t duration_ms,
                           const std::optional<std::string>& error) {
  // 1250 ms is exactly 1.25 and prints as "1.2", while 1750 ms prints as "1.8".
  std::string seconds = fmt::format("{:.1f}", static_cast<double>(duration_ms) / 1000.0);
  switch (event) {
    case AlertEvent::Failure:
      return fmt::format("Sorbel: {} FAILED after {}s - {}", pipeline, seconds,
                         error ? std::string_view(*error) : std::string_view("no error message"));
    case AlertEvent::Recovery:
      return fmt::format("Sorbel: {} recovered, succeeded in {}s", pipeline, seconds);
    default: return fmt::format("Sorbel: {} succeeded in {}s", pipeline, seconds);
  }
}

void evaluate_run_alerts(const std::filesystem::path& workspace, std::string_view pipeline,
                         const RunResult& result) {
  auto rules = load_alert_rules(workspace);
  if (!rules) {
    print_alert_warning(rules.error());
    return;
  }
  // Without rules the state stays as it is: statuses only advance while someone listens.
  if (rules->empty()) return;

  const std::string status(status_name(result.status));
  const AlertState snapshot = load_alert_state(workspace);
  std::optional<std::string> previous;
  if (auto it = snapshot.lastStatus.find(std::string(pipeline)); it != snapshot.lastStatus.end())
    previous = it->second;
  // Any word other than "ok" makes a failure. An "ok" run is a recovery only when a saved status
  // exists and was not "ok", so the first successful run of a new pipeline is a plain success.
  AlertEvent event = AlertEvent::Success;
  if (status != "ok")
    event = AlertEvent::Failure;
  else if (previous && *previous != "ok")
    event = AlertEvent::Recovery;

  const AlertTime now =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  std::vector<std::string> sent;
  for (const AlertRule& rule : *rules) {
    if (!glob_matches(rule.match, pipeline)) continue;
    if (!alert_rule_wants(rule, event)) continue;
    std::string key = alert_key(pipeline, event, rule);
    // A recovery ignores the cooldown. The snapshot does not change inside the loop, so a send in
    // this pass cannot hold back a later rule of the same pass.
    if (event != AlertEvent::Recovery && alert_in_cooldown(snapshot, key, now, cooldown_span(rule.cooldownMinutes)))
      continue;
    AlertMessage message;
    message.event = event;
    message.pipeline = std::string(pipeline);
    message.status = status;
    message.durationMs = result.duration_ms;
    message.error = result.error;
    message.category = result.category;
    message.text = run_alert_text(event, pipeline, result.duration_ms, result.error);
    if (auto delivered = send_alert(rule.channel, message); !delivered) {
      print_alert_warning(fmt::format("alert for {} could not be sent: {}", pipeline,
                                      redact_alert_error(delivered.error(), rule.channel)));
      // The key of a failed send is not stamped, so no cooldown starts and the next run with this
      // event tries again.
      continue;
    }
    sent.push_back(std::move(key));
  }

  // Runs even when nothing was sent: the status must be saved for the next run to recognise a
  // recovery.
  if (auto lock_problem = merge_alert_state(workspace, sent, now, std::pair(std::string(pipeline), status)))
    print_alert_warning(*lock_problem);
}

}  // namespace sorbel
