/*
 * Runs one freshness pass and turns single evaluations into a history. run_freshness_worker loads
 * the remembered states, evaluates the assets, compares old and new to find recoveries and the
 * start of staleness, stores the new memory, and then sends alerts. The order matters: the old
 * entry must be read before it is replaced, and the alert texts need the staleSince set by the
 * comparison. The memory file is read and written by the helpers above it, which treat a file they
 * cannot use as an empty history.
 */
#include "engine/orchestration/freshness/freshness_worker.h"

#include <sys/stat.h>

#include <array>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/files/file_text.h"
#include "engine/base/json/value.h"
#include "engine/base/text.h"
#include "engine/doc/text_record_reader.h"
#include "engine/orchestration/freshness/freshness_alerts.h"
#include "engine/orchestration/store_file.h"
#include "engine/records/run_receipts.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

using json_internal::FieldDef;
using json_internal::JsonTextReader;

constexpr std::uintmax_t kMaxFreshnessMemoryBytes = 64u << 20;

// The reader passes a field's index in kFields, and read_freshness_memory takes index 0 as the
// state, so the order here must match that callback.
struct RememberedRules {
  static constexpr std::string_view kName = "Remembered";
  static constexpr std::array<FieldDef, 2> kFields{{{"state", true}, {"since", false}}};
};

struct MemoryRules {
  static constexpr std::string_view kName = "Memory";
  static constexpr std::array<FieldDef, 1> kFields{{{"assets", true}}};
};

FreshnessMemory read_freshness_memory(JsonTextReader& r) {
  FreshnessMemory memory;
  json_internal::read_record<MemoryRules>(r, [&](std::size_t) {
    json_internal::read_map(r, [&](const std::string& asset) {
      RememberedFreshness entry;
      json_internal::read_record<RememberedRules>(r, [&](std::size_t i) {
        if (i == 0) entry.state = r.deserialize_str("a string");
        else entry.since = json_internal::read_opt_str(r);
      });
      memory[asset] = std::move(entry);
    });
  });
  return memory;
}

}  // namespace

fs::path freshness_memory_path(const fs::path& workspace) {
  return workspace / ".sorbel" / "freshness.json";
}

FreshnessMemory load_freshness_memory(const fs::path& workspace) {
  const fs::path path = freshness_memory_path(workspace);
  // The size is checked before reading so that an oversized file is never pulled into memory; a
  // failed stat, as for a missing file, also means empty.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || static_cast<std::uintmax_t>(st.st_size) > kMaxFreshnessMemoryBytes)
    return {};
  auto text = read_utf8_text_file(path);
  if (!text) return {};
  // An empty memory costs history, not correctness of the current states: assets still stale get a
  // new staleSince, and one that turned fresh meanwhile is not reported as recovered.
  return json_internal::read_whole_text<FreshnessMemory>(*text, read_freshness_memory).value_or(FreshnessMemory{});
}

std::string freshness_memory_text(const FreshnessMemory& memory) {
  Json assets = Json::object();
  for (const auto& [name, entry] : memory) {
    Json e = Json::object();
    e["state"] = entry.state;
    if (entry.since) e["since"] = *entry.since;
    assets[name] = std::move(e);
  }
  Json doc = Json::object();
  doc["assets"] = std::move(assets);
  return doc.dump(2, ' ', false, Json::error_handler_t::replace);
}

// Every state other than Recovered is worded as STALE, so callers pass only stale or recovered
// entries.
std::string freshness_alert_text(const AssetFreshness& e) {
  if (e.state == FreshnessState::Recovered) {
    return fmt::format("Sorbel: {} was written again{}", e.asset,
                       e.staleSince ? fmt::format(", stale since {}", *e.staleSince) : std::string());
  }
  const std::string limit = e.maximumAge ? fmt::format(" (limit {})", *e.maximumAge) : std::string();
  // The age is given in hours with one decimal: 5400 seconds reads as "1.5h ago".
  const std::string written =
      e.lastWrittenAt && e.ageSeconds
          ? fmt::format(", last written {} ({:.1f}h ago)", *e.lastWrittenAt,
                        static_cast<double>(*e.ageSeconds) / 3600.0)
          : std::string(", and has never been written");
  return fmt::format("Sorbel: {} is STALE{}{}", e.asset, limit, written);
}

std::vector<AssetFreshness> run_freshness_worker(const fs::path& workspace,
                                                 const FreshnessWorkerOptions& options) {
  // Read once, so that the ages and a new staleSince in this pass refer to the same instant.
  const auto now = options.clock ? options.clock() : std::chrono::system_clock::now();
  const std::string now_text = rfc3339_utc_text(now);
  auto warn = [&](const std::string& line) {
    if (options.warn) options.warn(line);
    else std::fprintf(stderr, "%s\n", line.c_str());
  };

  FreshnessMemory memory = load_freshness_memory(workspace);
  std::vector<AssetFreshness> results = evaluate_freshness(workspace, now, options.evaluation);
  for (AssetFreshness& r : results) {
    auto remembered = memory.find(r.asset);
    const bool was_stale = remembered != memory.end() && remembered->second.state == "stale";
    // Only a direct step from stale to fresh is a recovery. If a pass in between finds the asset
    // unknown, the memory then says unknown and a later fresh result raises no alert.
    if (r.state == FreshnessState::Fresh && was_stale) {
      r.state = FreshnessState::Recovered;
      r.staleSince = remembered->second.since;
    } else if (r.state == FreshnessState::Stale) {
      // Keeps the first sighting: stale at 10:00 and again at 11:00 gives 10:00 both times. Fresh
      // at 12:00 is then recovered with staleSince 10:00, and at 13:00 plain fresh.
      r.staleSince = was_stale && remembered->second.since ? *remembered->second.since : now_text;
    }
    RememberedFreshness next;
    // A recovery is stored as "fresh" so that the next pass does not report it again.
    next.state = r.state == FreshnessState::Recovered ? "fresh" : freshness_state_name(r.state);
    if (r.state == FreshnessState::Stale) next.since = r.staleSince;
    // Entries for assets that are not in this pass's results stay in the memory untouched.
    memory[r.asset] = std::move(next);
  }

  // The memory goes through a new file and a rename: a failed write leaves the last one whole.
  (void)replace_store_file(freshness_memory_path(workspace), freshness_memory_text(memory), /*sync=*/false);

  // The memory was written before any sending, so once stored, a recovery whose alert fails is not
  // raised again. A stale asset is offered to the sender on every pass, and the sender's cooldown
  // is what limits repeats.
  std::uint64_t sent = 0;
  // These views point into `results`, which must not change until the warning below has used them.
  const std::vector<std::string_view> stale = stale_asset_ids(results);
  // The default sender captures the local `warn` by reference, so it must not outlive this call.
  const FreshnessAlertSender send_alerts =
      options.send_alerts ? options.send_alerts
                          : freshness_alert_sender(workspace, [&](std::string_view line) {
                              warn(std::string(line));
                            });
  for (const AssetFreshness& r : results) {
    if (r.state != FreshnessState::Stale && r.state != FreshnessState::Recovered) continue;
    const std::string_view event = r.state == FreshnessState::Stale ? "stale" : "refreshed";
    sent += send_alerts(r, event, freshness_alert_text(r));
  }
  if (!stale.empty()) {
    warn(fmt::format("sorbel: {} asset(s) past their freshness limit ({} alert(s) sent): {}", stale.size(),
                     sent, fmt::join(stale, ", ")));
  }
  return results;
}

}  // namespace sorbel
