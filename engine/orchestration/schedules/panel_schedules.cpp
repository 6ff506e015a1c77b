/*
 * Turns the entries of a workspace's panel-schedules.json into schedules and adds them to the
 * schedule store. import_panel_schedules reads and parses the file first, then loads, extends and
 * saves the store under one lock, with panel_member_schedule converting one entry at a time. A
 * pipeline that already has a schedule keeps it unchanged, so importing the same file again adds
 * no second one.
 */
#include "engine/orchestration/schedules/panel_schedules.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/base/files/file_text.h"
#include "engine/base/text.h"
#include "engine/doc/doc_reader.h"
#include "engine/exec/run_records/store_lock.h"
#include "engine/orchestration/schedules/schedule_store.h"

namespace sorbel {

namespace {

// The panel file is a small hand-kept list; anything near this size is not one.
constexpr std::size_t kPanelSchedulesMaxBytes = 4u << 20;

void print_panel_import_failure(const std::filesystem::path& path, const std::string& reason) {
  std::fprintf(stderr, "sorbel-runner: could not import %s: %s\n", path.string().c_str(), reason.c_str());
}

}  // namespace

std::filesystem::path panel_schedules_path(const std::filesystem::path& workspace) {
  return workspace / "panel-schedules.json";
}

// Gives nothing when the entry has no usable timing. The cron text is only trimmed here, not
// parsed.
std::optional<Schedule> panel_member_schedule(std::string_view pipeline, const Json& member) {
  if (!member.is_object()) return std::nullopt;
  Schedule schedule;
  schedule.id = "panel-" + std::string(pipeline);
  schedule.pipeline_id = std::string(pipeline);
  schedule.name = std::string(pipeline);
  std::string cron;
  if (auto it = member.find("cron"); it != member.end() && it->is_string())
    cron = std::string(trim_view(it->get_ref<const std::string&>()));
  // A cron text that is not blank wins over intervalMinutes, which is then not looked at.
  if (!cron.empty()) {
    schedule.kind = CronKind{cron};
  } else {
    auto it = member.find("intervalMinutes");
    if (it == member.end() || !it->is_number_unsigned()) return std::nullopt;
    std::uint64_t minutes = it->get<std::uint64_t>();
    // Refuses 0 and any count whose seconds would overflow 64 bits; 90 minutes become 5400
    // seconds.
    if (minutes == 0 || minutes > UINT64_MAX / 60) return std::nullopt;
    schedule.kind = IntervalKind{minutes * 60};
  }
  // Only an explicit true turns the schedule on; a missing or non-boolean value imports it
  // switched off.
  if (auto it = member.find("enabled"); it != member.end() && it->is_boolean())
    schedule.enabled = it->get<bool>();
  else
    schedule.enabled = false;
  if (auto it = member.find("timezone"); it != member.end() && it->is_string()) {
    std::string zone(trim_view(it->get_ref<const std::string&>()));
    if (!zone.empty()) schedule.timezone = zone;
  }
  // A value that does not convert, here and in the two members below, leaves the default in place
  // and does not reject the entry.
  if (auto it = member.find("exclude"); it != member.end())
    if (auto exclude = exclusions_from_value(*it)) schedule.exclude = *exclude;
  if (auto it = member.find("misfire"); it != member.end())
    if (auto misfire = misfire_from_value(*it)) schedule.misfire = *misfire;
  if (auto it = member.find("catchup"); it != member.end())
    if (auto bounds = bounds_from_value(*it)) schedule.catchup = *bounds;
  return schedule;
}

void import_panel_schedules(const std::filesystem::path& workspace) {
  const std::filesystem::path path = panel_schedules_path(workspace);
  auto text = read_utf8_text_file(path, kPanelSchedulesMaxBytes);
  if (!text) return;
  Json panel = Json::parse(strip_bom(*text), nullptr, false);
  // The parse is told not to throw, so bad JSON arrives as a discarded value. It ends the import
  // quietly, as a non-object or an empty object does, before the lock is taken.
  if (panel.is_discarded() || !panel.is_object() || panel.empty()) return;

  {
    // Held from load to save, so another holder of this lock cannot change the store in between
    // and have its change overwritten.
    auto lock = acquire_store_lock(workspace, "schedules");
    if (!lock) return print_panel_import_failure(path, lock.error().message());
    auto schedules = load_schedules(workspace);
    if (!schedules) return print_panel_import_failure(path, schedules.error());
    for (const auto& [pipeline, member] : panel.items()) {
      bool has_schedule = false;
      for (const Schedule& s : *schedules) has_schedule = has_schedule || s.pipeline_id == pipeline;
      if (has_schedule) continue;
      if (auto schedule = panel_member_schedule(pipeline, member)) schedules->push_back(std::move(*schedule));
    }
    if (auto saved = save_schedules(workspace, *schedules); !saved)
      return print_panel_import_failure(path, saved.error());
  }  // the lock is released before the line is printed
  std::fprintf(stderr, "sorbel-runner: imported schedules from %s into schedules.json\n", path.string().c_str());
}

}  // namespace sorbel
