/*
 * Finds the newest known write of each asset and judges whether its age meets a limit.
 * asset_last_writes reads the run histories and then the event log, and keep_newer settles which
 * write stays. Write times remain text in that map; callers turn them into seconds with
 * parse_rfc3339_seconds and pass the age to freshness_state, which parses the limit itself.
 */
#include "engine/orchestration/freshness/asset_freshness.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "engine/base/text.h"
#include "engine/records/materialization_log.h"
#include "engine/records/run_history.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// Times are compared as text, which follows real time only among stamps of the same form and
// offset. On equal text the first entry stays, so a history record keeps its row count against an
// event with the same stamp. try_emplace gets a copy, which leaves `write` intact for the move
// below.
void keep_newer(std::map<std::string, AssetWrite>& writes, const std::string& asset, AssetWrite write) {
  auto [it, added] = writes.try_emplace(asset, write);
  if (!added && write.lastWrittenAt > it->second.lastWrittenAt) it->second = std::move(write);
}

}  // namespace

std::map<std::string, AssetWrite> asset_last_writes(const fs::path& workspace) {
  std::map<std::string, AssetWrite> writes;
  std::error_code ec;
  std::vector<std::string> pipelines;
  // Without a runs folder the event log still knows of writes (retention may have removed
  // the histories), so it is read all the same.
  fs::directory_iterator it(workspace / "runs", ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    // A separate error code, so a file whose type cannot be read is skipped without ending the
    // loop through `ec`.
    std::error_code type_ec;
    if (p.extension() != ".json" || !it->is_regular_file(type_ec)) continue;
    pipelines.push_back(p.stem().string());
  }
  // Directory order is unspecified. Sorting makes ties repeatable: of two pipelines with the same
  // time text, the first by name wins.
  std::sort(pipelines.begin(), pipelines.end());
  for (const std::string& pipeline : pipelines) {
    for (const RunRecord& record : load_run_history(workspace, pipeline)) {
      if (record.status != "ok" || record.incomplete) continue;
      for (const AssetTouch& touch : record.assets) {
        if (touch.direction != "write") continue;
        keep_newer(writes, touch.id, {touch.rows, record.at, pipeline});
      }
    }
  }
  for (const Event& event : read_materialization_events(workspace)) {
    for (const std::string& asset : event.assets) {
      keep_newer(writes, asset, {std::nullopt, event.committedAt, event.pipelineId});
    }
  }
  return writes;
}

// "90m" gives 90 * 60 = 5400, and a bare number counts as seconds. One unit letter is removed at
// most, so "1h30m" leaves "1h30" and is refused, as is "m", which leaves nothing.
std::optional<std::uint64_t> parse_max_age_seconds(std::string_view text) {
  std::uint64_t unit = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 's': text.remove_suffix(1); break;
      case 'm': unit = 60; text.remove_suffix(1); break;
      case 'h': unit = 3600; text.remove_suffix(1); break;
      case 'd': unit = 86400; text.remove_suffix(1); break;
      default: break;
    }
  }
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t n = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (err != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // Tested by division before multiplying, because the unsigned product would wrap round silently
  // and turn a huge limit into a small one.
  if (n > UINT64_MAX / unit) return std::nullopt;
  return n * unit;
}

std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SS, then an optional fraction, then Z or +HH:MM / -HH:MM.
  auto year = fixed_digits_at(t, 0, 4), month = fixed_digits_at(t, 5, 2), day = fixed_digits_at(t, 8, 2);
  auto hour = fixed_digits_at(t, 11, 2), minute = fixed_digits_at(t, 14, 2), second = fixed_digits_at(t, 17, 2);
  // The digit checks come first: the separators are indexed only after digits were found up to
  // position 18.
  if (!year || !month || !day || !hour || !minute || !second || t[4] != '-' || t[7] != '-' ||
      (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || t[13] != ':' || t[16] != ':') {
    return std::nullopt;
  }
  std::size_t i = 19;
  if (i < t.size() && t[i] == '.') {
    std::size_t start = ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == start) return std::nullopt;
  }
  std::int64_t offset = 0;
  if (i < t.size() && (t[i] == 'Z' || t[i] == 'z')) {
    ++i;
  } else if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    auto oh = fixed_digits_at(t, i + 1, 2), om = fixed_digits_at(t, i + 4, 2);
    if (!oh || !om || t[i + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    // The offset is subtracted at the end to reach UTC: "1970-01-01T02:00:00+02:00" is 7200 - 7200
    // = 0.
    offset = (t[i] == '+' ? 1 : -1) * (*oh * 3600 + *om * 60);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year{*year}, std::chrono::month{static_cast<unsigned>(*month)},
                           std::chrono::day{static_cast<unsigned>(*day)}};
  // ok() refuses dates such as 30 February. Second 60 is allowed for leap seconds and equals
  // second 0 of the next minute.
  if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  const std::int64_t days = sys_days(ymd).time_since_epoch().count();
  return days * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
}

FreshnessState freshness_state(std::string_view maximum_age, bool written, std::int64_t age_seconds) {
  auto limit = parse_max_age_seconds(maximum_age);
  if (!limit) return FreshnessState::Unknown;
  // The negative test must precede the cast, which would turn -1 into a huge age. A write stamped
  // ahead of the clock is therefore fresh. The limit itself still passes: with "1h", 3600 is fresh
  // and 3601 is stale.
  if (written && (age_seconds < 0 || *limit >= static_cast<std::uint64_t>(age_seconds))) {
    return FreshnessState::Fresh;
  }
  return FreshnessState::Stale;
}

}  // namespace sorbel
