#pragma once
// One pass of the console's freshness worker: evaluate every asset, remember across passes
// since when each stale asset has been stale (<workspace>/.sorbel/freshness.json), and raise
// "stale" and "refreshed" alerts for stale and recovered assets.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/orchestration/freshness/freshness_evaluation.h"

namespace sorbel {

struct RememberedFreshness {
  std::string state;  // "unknown", "fresh" or "stale"
  std::optional<std::string> since;  // with "stale" only: when it was first seen stale
  bool operator==(const RememberedFreshness&) const = default;
};

using FreshnessMemory = std::map<std::string, RememberedFreshness>;

std::filesystem::path freshness_memory_path(const std::filesystem::path& workspace);
// The memory; empty when the file is missing, unreadable (or past 64 MiB) or malformed.
FreshnessMemory load_freshness_memory(const std::filesystem::path& workspace);
// {"assets": {...}} with two-space indentation, names in byte order.
std::string freshness_memory_text(const FreshnessMemory& memory);

// The alert text of a stale or recovered asset: "Sorbel: {} is STALE ..." or "Sorbel: {} was
// written again ...".
std::string freshness_alert_text(const AssetFreshness& entry);

// Sends the alerts of one stale ("stale") or recovered ("refreshed") asset through the
// workspace's alert rules and channels, applying their matching and cooldowns and recording
// what was sent; returns the number of alerts sent.
using FreshnessAlertSender =
    std::function<std::uint64_t(const AssetFreshness& entry, std::string_view event, const std::string& text)>;

struct FreshnessWorkerOptions {
  FreshnessOptions evaluation;
  FreshnessAlertSender send_alerts;  // empty: the workspace's alert rules (freshness_alert_sender)
  std::function<std::chrono::system_clock::time_point()> clock;  // empty: the system clock
  std::function<void(std::string_view)> warn;                    // empty: standard error
};

// One pass; returns the pass's results (stale ones with `staleSince`, recovered ones marked
// `recovered`). Failures to write the memory are silent and leave the previous file in place.
// When an asset is stale: "sorbel: {} asset(s) past their freshness limit ({} alert(s) sent):
// {}" on the warning stream.
std::vector<AssetFreshness> run_freshness_worker(const std::filesystem::path& workspace,
                                                 const FreshnessWorkerOptions& options = {});

}  // namespace sorbel
