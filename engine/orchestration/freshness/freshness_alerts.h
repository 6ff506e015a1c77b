#pragma once
// The freshness worker's alerts: a stale or refreshed asset goes out over every alert rule of
// the workspace whose pattern, owner, tags and events take it, with the stale cooldown, and
// what was sent is merged into the alert state.

#include <filesystem>
#include <functional>
#include <string_view>

#include "engine/orchestration/freshness/freshness_worker.h"

namespace sorbel {

// The sender for `workspace`. Warnings (rules that do not load, a send that failed, with its
// secrets redacted, a busy state lock) go to `warn`, or to standard error when it is empty.
FreshnessAlertSender freshness_alert_sender(const std::filesystem::path& workspace,
                                            std::function<void(std::string_view)> warn = {});

}  // namespace sorbel
