/*
 * Builds a callback that offers one asset's freshness event to the alert rules and returns how
 * many messages went out. Rules and alert state are loaded anew on each call, so changes to them
 * take effect without a new sender. Successful sends are collected and stamped together in one
 * merge at the end.
 */
#include "engine/orchestration/freshness/freshness_alerts.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/base/glob_pattern.h"
#include "engine/orchestration/alerts/alert_delivery.h"
#include "engine/orchestration/alerts/alert_rules.h"
#include "engine/orchestration/alerts/alert_state.h"

namespace sorbel {

namespace {

// All conditions must hold, but a rule without an owner or tags sets none for them. One shared tag
// is enough: a rule with tags a and b takes an asset with b and c. An asset without an owner never
// fits a rule that names one.
bool freshness_rule_takes(const AlertRule& rule, const AssetFreshness& entry, AlertEvent event) {
  if (!glob_matches(rule.match, entry.asset)) return false;
  if (rule.owner && (!entry.owner || *entry.owner != *rule.owner)) return false;
  if (!rule.tags.empty() &&
      std::none_of(rule.tags.begin(), rule.tags.end(), [&](const std::string& tag) {
        return std::find(entry.tags.begin(), entry.tags.end(), tag) != entry.tags.end();
      }))
    return false;
  return std::find(rule.on.begin(), rule.on.end(), event) != rule.on.end();
}

}  // namespace

FreshnessAlertSender freshness_alert_sender(const std::filesystem::path& workspace,
                                            std::function<void(std::string_view)> warn) {
  // Captured by value, because the callback outlives this call and its reference parameters.
  return [workspace, warn](const AssetFreshness& entry, std::string_view event_word,
                           const std::string& text) -> std::uint64_t {
    auto say = [&](const std::string& line) {
      // Calling an empty std::function would throw, so without a handler the line goes to standard
      // error.
      if (warn)
        warn(line);
      else
        std::fprintf(stderr, "%s\n", line.c_str());
    };
    auto rules = load_alert_rules(workspace);
    if (!rules) {
      say(fmt::format("sorbel: {}", rules.error()));
      return 0;
    }
    if (rules->empty()) return 0;
    // Any word other than "stale" is handled as a refresh, while the message status carries the
    // word as given.
    const AlertEvent event = event_word == "stale" ? AlertEvent::Stale : AlertEvent::Refreshed;
    const AlertState snapshot = load_alert_state(workspace);
    const AlertTime now =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    std::vector<std::string> sent;
    for (const AlertRule& rule : *rules) {
      if (!freshness_rule_takes(rule, entry, event)) continue;
      std::string key = alert_key(entry.asset, event, rule);
      // Only stale alerts respect the cooldown; a refresh goes out even shortly after the last
      // one.
      if (event == AlertEvent::Stale && alert_in_cooldown(snapshot, key, now, cooldown_span(rule.cooldownMinutes)))
        continue;
      AlertMessage message;
      message.event = event;
      // The asset id takes the pipeline's place in the message, just as it does in the alert key.
      message.pipeline = entry.asset;
      message.status = std::string(event_word);
      message.text = text;
      if (auto delivered = send_alert(rule.channel, message); !delivered) {
        say(fmt::format("sorbel: alert for {} could not be sent: {}", entry.asset,
                        redact_alert_error(delivered.error(), rule.channel)));
        // A failed send is neither counted nor stamped, so it starts no cooldown.
        continue;
      }
      sent.push_back(std::move(key));
    }
    // The worker never touches `lastStatus`.
    if (auto lock_problem = merge_alert_state(workspace, sent, now, std::nullopt))
      say(fmt::format("sorbel: {}", *lock_problem));
    // Counts delivered messages, whether or not the merge reported a lock problem.
    return sent.size();
  };
}

}  // namespace sorbel
