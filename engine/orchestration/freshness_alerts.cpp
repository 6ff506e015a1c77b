/*
 * Delivers the alerts for one stale or refreshed asset. The returned closure loads the rules and a
 * snapshot of the alert state, filters rules through freshness_rule_takes and the cooldown, and
 * sends to each remaining channel. Sending happens before the state lock is requested, so a slow
 * channel does not hold it. Delivered keys are then merged into a newly loaded state.
 */
#include "engine/orchestration/freshness_alerts.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/base/glob_pattern.h"
#include "engine/exec/store_lock.h"
#include "engine/orchestration/alert_delivery.h"
#include "engine/orchestration/alert_rules.h"
#include "engine/orchestration/alert_state.h"

namespace sorbel {

namespace {

// All conditions must hold. A rule with an owner refuses an asset that has none. Tags need one
// match, not all: a rule tagged "finance" and "daily" takes an asset tagged only "daily", and a
// rule without tags takes any. An empty `on` list takes nothing.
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
  // Workspace and warn are captured by value, so the sender can outlive this call. Rules and state
  // are loaded again for each asset, so an edit to the rules applies from the next call.
  return [workspace, warn](const AssetFreshness& entry, std::string_view event_word,
                           const std::string& text) -> std::uint64_t {
    auto say = [&](const std::string& line) {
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
    // Any word other than "stale" is handled as a refresh.
    const AlertEvent event = event_word == "stale" ? AlertEvent::Stale : AlertEvent::Refreshed;
    const AlertState snapshot = load_alert_state(workspace);
    const AlertTime now =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    std::vector<std::string> sent;
    for (const AlertRule& rule : *rules) {
      if (!freshness_rule_takes(rule, entry, event)) continue;
      // The key includes the rule, so one rule's cooldown does not hold back another rule for the
      // same asset.
      std::string key = alert_key(entry.asset, event, rule);
      // Refreshed alerts have no cooldown, though their send time is recorded as well.
      if (event == AlertEvent::Stale) {
        if (auto last = snapshot.lastSent.find(key); last != snapshot.lastSent.end()) {
          // As for run alerts: a clock gone back counts as inside the cooldown, and the
          // difference is taken in 128 bits.
          const __int128 since = static_cast<__int128>(now.time_since_epoch().count()) -
                                 last->second.time_since_epoch().count();
          // With a cooldown span of 60 minutes and a last send at 10:00, 10:59 is skipped and
          // 11:00 is sent.
          if (since < cooldown_span(rule.cooldownMinutes).count()) continue;
        }
      }
      AlertMessage message;
      message.event = event;
      // The message has the asset's name in its pipeline field.
      message.pipeline = entry.asset;
      message.status = std::string(event_word);
      message.text = text;
      if (auto delivered = send_alert(rule.channel, message); !delivered) {
        say(fmt::format("sorbel: alert for {} could not be sent: {}", entry.asset,
                        redact_alert_error(delivered.error(), rule.channel)));
        // A failed send leaves its key out of `sent`, so no cooldown starts and the next pass can
        // try again.
        continue;
      }
      sent.push_back(std::move(key));
    }
    // Merged under the lock with what other evaluators wrote meanwhile; the worker never
    // touches `lastStatus`.
    auto lock = acquire_store_lock(workspace, kAlertStateLock);
    if (!lock) say(fmt::format("sorbel: {}", lock.error().message()));
    AlertState state = load_alert_state(workspace);
    for (const std::string& key : sent) state.lastSent[key] = now;
    save_alert_state(workspace, state);
    // Counts delivered alerts only; the worker adds these up for its warning line.
    return sent.size();
  };
}

}  // namespace sorbel
