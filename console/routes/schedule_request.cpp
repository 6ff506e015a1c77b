#include "console/routes/schedule_request.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <variant>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/text.h"
#include "engine/exec/run_records/store_lock.h"
#include "engine/orchestration/schedules/cron_expression.h"
#include "engine/orchestration/schedules/schedule_pipeline.h"
#include "engine/orchestration/schedules/schedule_store.h"
#include "engine/orchestration/schedules/schedule_times.h"

namespace sorbel {

namespace {

// A member that is present (null counts as present, so it can clear a field).
const Json* schedule_body_member(const Json& body, std::string_view name) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(name);
  return it == body.end() ? nullptr : &*it;
}

// Only whole, non-negative JSON numbers count: a fraction, a negative number or a number
// written as text is no interval at all.
std::optional<std::uint64_t> schedule_body_count(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  return std::nullopt;
}

// A trimmed text member; an empty result counts as none.
std::optional<std::string> schedule_body_text(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  std::string text(trim_view(value->get_ref<const std::string&>()));
  if (text.empty()) return std::nullopt;
  return text;
}

bool schedule_is_timed(const Schedule& s) {
  return std::holds_alternative<CronKind>(s.kind) || std::holds_alternative<IntervalKind>(s.kind);
}

}  // namespace

std::expected<Json, std::string> upsert_console_schedule(const std::filesystem::path& workspace,
                                                         const Json& body) {
  const Json* id_value = schedule_body_member(body, "id");
  if (id_value == nullptr || !id_value->is_string()) return std::unexpected(std::string("missing id"));
  const std::string id = id_value->get<std::string>();

  const Json* enabled_value = schedule_body_member(body, "enabled");
  const bool enabled = enabled_value != nullptr && enabled_value->is_boolean() && enabled_value->get<bool>();
  const std::optional<std::uint64_t> minutes = schedule_body_count(schedule_body_member(body, "intervalMinutes"));
  const Json* cron_value = schedule_body_member(body, "cron");
  const std::string cron =
      cron_value != nullptr && cron_value->is_string() ? std::string(trim_view(cron_value->get_ref<const std::string&>())) : "";
  const Json* plan_value = schedule_body_member(body, "planId");
  const std::optional<std::string> plan_id = schedule_body_text(plan_value);

  if (!cron.empty()) {
    // The normalised text only proves the expression parses; the text is stored as written.
    // A wrong count of fields is told to use five; five fields with a value out of range are
    // told what the parser found.
    std::optional<std::string> normalized = normalize_cron_expr(cron);
    if (!normalized) return std::unexpected(std::string("Invalid cron expression (use 5 fields, e.g. `0 9 * * 1`)"));
    if (auto parsed = CronExpression::parse(*normalized); !parsed)
      return std::unexpected("Invalid cron expression: " + parsed.error());
  }

  const Json* zone_value = schedule_body_member(body, "timezone");
  if (zone_value != nullptr && zone_value->is_string()) {
    auto zone = parse_time_zone(std::string_view(zone_value->get_ref<const std::string&>()));
    if (!zone) return std::unexpected(zone.error());
  }
  const std::optional<std::string> timezone = schedule_body_text(zone_value);

  const Json* exclude_value = schedule_body_member(body, "exclude");
  std::optional<Exclusions> exclude;
  if (exclude_value != nullptr) {
    auto read = exclusions_from_value(*exclude_value);
    if (!read) return std::unexpected(fmt::format("Invalid exclude calendar: {}", read.error()));
    if (auto valid = validate_exclusions(*read); !valid) return std::unexpected(valid.error());
    exclude = std::move(*read);
  }

  std::uint64_t interval = 0;
  if (auto seconds = schedule_body_count(schedule_body_member(body, "intervalSeconds"))) {
    interval = *seconds;
  } else if (minutes) {
    interval = *minutes > std::numeric_limits<std::uint64_t>::max() / 60 ? std::numeric_limits<std::uint64_t>::max()
                                                                          : *minutes * 60;
  }
  if (enabled && cron.empty() && interval == 0)
    return std::unexpected(std::string("An enabled schedule needs a cron expression or an interval greater than zero"));
  const ScheduleKind kind = cron.empty() ? ScheduleKind(IntervalKind{interval}) : ScheduleKind(CronKind{cron});

  auto lock = acquire_store_lock(workspace, "schedules");
  if (!lock) return std::unexpected(fmt::format("write schedules: {}", lock.error().message()));
  auto schedules = load_schedules(workspace);
  if (!schedules) return std::unexpected(fmt::format("write schedules: {}", schedules.error()));

  Schedule* match = nullptr;
  for (Schedule& s : *schedules) {
    if (s.pipeline_id == id && schedule_is_timed(s)) {
      match = &s;
      break;
    }
  }
  if (match != nullptr) {
    match->enabled = enabled;
    if (plan_value != nullptr) match->plan_id = plan_id;
    match->kind = kind;
    if (zone_value != nullptr) match->timezone = timezone;
    if (exclude) match->exclude = *exclude;
    // The scheduler plans the next occurrence of the changed schedule afresh.
    match->next_run_at.reset();
  } else {
    Schedule s;
    s.id = "panel-" + id;
    s.pipeline_id = id;
    s.name = id;
    s.enabled = enabled;
    s.plan_id = plan_id;
    s.kind = kind;
    s.timezone = timezone;
    if (exclude) s.exclude = *exclude;
    s.misfire = MisfirePolicy::Skip;
    s.catchup = Bounds{};
    schedules->push_back(std::move(s));
    match = &schedules->back();
  }
  // A schedule runs on the server's word: one that names no deployed pipeline is not saved.
  if (auto runs = check_schedule_pipeline(workspace, *match); !runs) return std::unexpected(runs.error().message());
  if (auto saved = save_schedules(workspace, *schedules); !saved)
    return std::unexpected(fmt::format("write schedules: {}", saved.error()));

  Json ok = Json::object();
  ok["ok"] = true;
  return ok;
}

}  // namespace sorbel
