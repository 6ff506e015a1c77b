#include "console/views/schedules.h"

#include <fmt/format.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "engine/base/text.h"
#include "engine/base/utf8.h"
#include "engine/lineage/workspace_scan.h"
#include "engine/orchestration/schedules/schedule_store.h"
#include "engine/orchestration/schedules/schedule_times.h"
#include "engine/orchestration/schedules/scheduler_loop.h"
#include "engine/records/forms/operational_forms.h"

namespace sorbel {

std::optional<std::string> schedule_problem(const Json& schedule) {
  if (!schedule.is_object()) return std::nullopt;
  const auto text = [&](const char* key) -> std::string {
    auto it = schedule.find(key);
    return it != schedule.end() && it->is_string() ? std::string(trim_view(it->get_ref<const std::string&>())) : "";
  };
  if (const std::string zone = text("timezone"); !zone.empty()) {
    if (auto parsed = parse_time_zone(std::string_view(zone)); !parsed) return parsed.error();
  }
  if (auto exclude = schedule.find("exclude"); exclude != schedule.end() && !exclude->is_null()) {
    auto read = exclusions_from_value(*exclude);
    if (!read) return fmt::format("Invalid exclude calendar: {}", read.error());
    if (auto valid = validate_exclusions(*read); !valid) return valid.error();
  }
  const std::string cron = text("cron");
  if (!cron.empty()) {
    if (auto parsed = parse_cron_text(cron); !parsed) return parsed.error();
    return std::nullopt;
  }
  auto enabled = schedule.find("enabled");
  auto interval = schedule.find("intervalSeconds");
  const bool on = enabled != schedule.end() && enabled->is_boolean() && enabled->get<bool>();
  const bool has_interval = interval != schedule.end() && interval->is_number_unsigned() && interval->get<std::uint64_t>() > 0;
  if (on && !has_interval)
    return std::string("An enabled schedule needs a cron expression or an interval greater than zero");
  return std::nullopt;
}

std::expected<JsonValue, std::string> schedule_view_json(const std::filesystem::path& workspace) {
  auto loaded = load_console_schedules(workspace);
  if (!loaded) {
    fmt::print(stderr, "sorbel-runner: {}\n", loaded.error());
    return std::unexpected(std::move(loaded.error()));
  }
  // The pipelines a schedule can name: the workspace's pipeline files, by stem, as the
  // scheduler finds the one it fires.
  std::set<std::string> stems;
  for (const std::filesystem::path& file : list_workspace_pipeline_files(workspace))
    stems.insert(utf8_lossy(file.stem().string()));
  Json view = Json::object();
  for (auto& [pipeline_id, schedule] : *loaded) {
    Json entry = std::move(*schedule);
    // A mistake made by editing schedules.json reaches the page, not only the server's log.
    if (auto problem = schedule_problem(entry)) {
      entry["problem"] = *problem;
    } else if (const auto plan = entry.find("planId");
               (plan == entry.end() || !plan->is_string() || plan->get_ref<const std::string&>().empty()) &&
               !stems.contains(pipeline_id)) {
      entry["problem"] = missing_scheduled_pipeline_text(pipeline_id);
    }
    view[pipeline_id] = std::move(entry);
  }
  return JsonValue(std::move(view));
}

}  // namespace sorbel
