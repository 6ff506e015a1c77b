#pragma once
// The alert state `<workspace>/.sorbel/alert-state.json`: each pipeline's last evaluated run
// status and when each alert key last fired. Shared by every alert evaluator of the workspace;
// writers merge their entries into the file under the store lock "alert-state".

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorbel {

using AlertTime = std::chrono::sys_time<std::chrono::nanoseconds>;

struct AlertState {
  std::map<std::string, std::string> lastStatus;  // pipeline name -> status word
  std::map<std::string, AlertTime> lastSent;      // alert key -> time it last fired
  bool operator==(const AlertState&) const = default;
};

inline constexpr std::string_view kAlertStateLock = "alert-state";

std::filesystem::path alert_state_path(const std::filesystem::path& workspace);

// The state; the empty state when the file is missing, unreadable, larger than 16 MiB or
// malformed (a "lastSent" value that is not an RFC 3339 time included). Never fails.
AlertState load_alert_state(const std::filesystem::path& workspace);

// Writes the state pretty-printed (two-space indentation, keys in ascending order, times in
// UTC ending in "Z", no trailing newline) through a new file and a rename. Best effort: a
// failure leaves the old file and reports nothing.
void save_alert_state(const std::filesystem::path& workspace, const AlertState& state);

// Whether the alert `key` last fired, by `state`, less than `cooldown` before `now`. A clock
// that went back (now before the last firing) also counts as inside the cooldown; the
// difference is taken in 128 bits, so times far apart never wrap round.
bool alert_in_cooldown(const AlertState& state, const std::string& key, AlertTime now,
                       std::chrono::nanoseconds cooldown);

// Merges one evaluation into the saved state under the store lock kAlertStateLock: rereads
// the state, so entries other evaluators wrote meanwhile are kept, stamps each key of `sent`
// with `now`, sets `status` (pipeline name, status word) when given, and saves it. A lock that
// cannot be had does not lose the evaluation: the merge goes on and the lock's message is
// returned for the caller to show.
std::optional<std::string> merge_alert_state(const std::filesystem::path& workspace,
                                             const std::vector<std::string>& sent, AlertTime now,
                                             const std::optional<std::pair<std::string, std::string>>& status);

// "2025-01-02T03:04:05Z", with ".123", ".123456" or ".123456789" only when the fraction is not
// zero (the shortest exact one).
std::string format_alert_time(AlertTime time);
// An RFC 3339 date-time with "Z" or an offset, converted to UTC; nothing when it is not one.
std::optional<AlertTime> parse_alert_time(std::string_view text);

}  // namespace sorbel
