/*
 * Keeps the last status of each name and the last send time of each alert key in one JSON file of
 * the workspace. Updates go through merge_alert_state, which takes the lock, loads the file
 * afresh, lays the changes over it and saves the result. Loading is all or nothing: an unreadable
 * or malformed file counts as an empty state. alert_in_cooldown touches no file and judges only
 * the state it is given.
 */
#include "engine/orchestration/alerts/alert_state.h"

#include <cstdint>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/files/file_text.h"
#include "engine/base/text.h"
#include "engine/exec/run_records/store_lock.h"
#include "engine/orchestration/store_file.h"
#include "engine/records/forms/operational_forms.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxAlertStateBytes = 16u << 20;

}  // namespace

fs::path alert_state_path(const fs::path& workspace) {
  return workspace / ".sorbel" / "alert-state.json";
}

std::string format_alert_time(AlertTime time) { return utc_time_to_text(time); }

// The first 19 characters have fixed places and the zone needs at least one more, so the length
// test of 20 also covers the fixed indexes that follow it. From there `at` walks over the fraction
// and the zone, and has to end exactly at the end of the text.
std::optional<AlertTime> parse_alert_time(std::string_view t) {
  using namespace std::chrono;
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't') ||
      t[13] != ':' || t[16] != ':')
    return std::nullopt;
  auto y = fixed_digits_at(t, 0, 4), mo = fixed_digits_at(t, 5, 2),
       d = fixed_digits_at(t, 8, 2);
  auto h = fixed_digits_at(t, 11, 2), mi = fixed_digits_at(t, 14, 2),
       s = fixed_digits_at(t, 17, 2);
  // Second 60 is let through for leap seconds; the sum below carries it into the next minute, so
  // 23:59:60 becomes 00:00:00 of the next day.
  if (!y || !mo || !d || !h || !mi || !s || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  year_month_day ymd{year(*y), month(static_cast<unsigned>(*mo)), day(static_cast<unsigned>(*d))};
  // Catches dates whose digits look fine but which do not exist, such as 30 February.
  if (!ymd.ok()) return std::nullopt;
  std::size_t at = 19;
  std::int64_t nanos = 0;
  if (at < t.size() && t[at] == '.') {
    ++at;
    std::size_t digits = 0;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') {
      // Digits after the ninth are passed over without being counted, which cuts the fraction to
      // nanoseconds and keeps the number from overflowing.
      if (digits < 9) nanos = nanos * 10 + (t[at] - '0');
      ++digits;
      ++at;
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction up to nine digits: ".25" is read as 25 and becomes 250,000,000
    // nanoseconds.
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  minutes offset{0};
  if (at < t.size() && (t[at] == 'Z' || t[at] == 'z')) {
    ++at;
  } else if (at < t.size() && (t[at] == '+' || t[at] == '-')) {
    auto oh = fixed_digits_at(t, at + 1, 2), om = fixed_digits_at(t, at + 4, 2);
    // The length test has to stay ahead of t[at + 3], which could otherwise be read past the end.
    if (!oh || !om || at + 3 >= t.size() || t[at + 3] != ':' || *oh > 23 || *om > 59)
      return std::nullopt;
    offset = hours(*oh) + minutes(*om);
    if (t[at] == '-') offset = -offset;
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != t.size()) return std::nullopt;
  // The text gives local time, so the offset is taken away to reach UTC: 12:00:00+02:00 is
  // 10:00:00 UTC.
  const sys_seconds whole = sys_days{ymd} + hours(*h) + minutes(*mi) + seconds(*s) - offset;
  // Nanoseconds since 1970 in 64 bits reach from 1677 to 2262; a time outside is not one this
  // state can hold (rather than one that silently wraps round).
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  const std::int64_t secs = whole.time_since_epoch().count();
  // The limit lies one second inside the full range, which leaves room for the fraction added
  // below.
  if (secs > kLimit || secs < -kLimit) return std::nullopt;
  return AlertTime{duration_cast<nanoseconds>(whole.time_since_epoch()) + nanoseconds(nanos)};
}

// Every early return gives a fresh empty state, never the half-filled one, so callers see either
// the whole file or nothing. An empty state means no known status and no running cooldown.
AlertState load_alert_state(const fs::path& workspace) {
  auto text = read_utf8_text_file(alert_state_path(workspace), kMaxAlertStateBytes);
  if (!text) return {};
  // With exceptions off, malformed text gives a discarded value, which is not an object and so
  // fails the next test.
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return {};
  AlertState state;
  if (auto it = doc.find("lastStatus"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return {};
    for (const auto& [name, status] : it->items()) {
      if (!status.is_string()) return {};
      state.lastStatus[name] = status.get<std::string>();
    }
  }
  if (auto it = doc.find("lastSent"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return {};
    for (const auto& [key, at] : it->items()) {
      if (!at.is_string()) return {};
      auto time = parse_alert_time(at.get_ref<const std::string&>());
      if (!time) return {};
      state.lastSent[key] = *time;
    }
  }
  return state;
}

void save_alert_state(const fs::path& workspace, const AlertState& state) {
  // "lastStatus" before "lastSent", each map in ascending key order (the maps' own order).
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  // Created before the loop so that the key is written as {} even when the map is empty.
  doc["lastStatus"] = nlohmann::ordered_json::object();
  for (const auto& [name, status] : state.lastStatus) doc["lastStatus"][name] = status;
  doc["lastSent"] = nlohmann::ordered_json::object();
  for (const auto& [key, at] : state.lastSent) doc["lastSent"][key] = format_alert_time(at);
  // The replace handler puts a substitute character for invalid UTF-8; the default handler would
  // throw on such a name or key.
  std::string text = doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // A new file under an unpredictable name, then a rename: a reader never sees half a file and
  // nothing planted beside the state is ever written through.
  (void)replace_store_file(alert_state_path(workspace), text, /*sync=*/false);
}

bool alert_in_cooldown(const AlertState& state, const std::string& key, AlertTime now,
                       std::chrono::nanoseconds cooldown) {
  auto last = state.lastSent.find(key);
  if (last == state.lastSent.end()) return false;
  // The difference of two 64-bit counts may not fit in 64 bits, hence the wider type. It is
  // negative when the clock has gone back behind the last send, and the alert then still counts as
  // in cooldown. The span ends exactly at its length: with 15 minutes, 900 seconds after the send
  // the answer is false.
  const __int128 since =
      static_cast<__int128>(now.time_since_epoch().count()) - last->second.time_since_epoch().count();
  return since < cooldown.count();
}

// Returns the message of a failed lock, or nothing when the lock was obtained. The merge is
// carried out in both cases.
std::optional<std::string> merge_alert_state(const fs::path& workspace, const std::vector<std::string>& sent,
                                             AlertTime now,
                                             const std::optional<std::pair<std::string, std::string>>& status) {
  std::optional<std::string> lock_problem;
  auto lock = acquire_store_lock(workspace, kAlertStateLock);
  if (!lock) lock_problem = lock.error().message();
  // Loaded after the lock is requested, not passed in by the caller, so that entries saved by
  // another run in the meantime are kept. `lock` stays in scope until after the save.
  AlertState state = load_alert_state(workspace);
  for (const std::string& key : sent) state.lastSent[key] = now;
  if (status) state.lastStatus[status->first] = status->second;
  save_alert_state(workspace, state);
  return lock_problem;
}

}  // namespace sorbel
