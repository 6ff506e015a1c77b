/*
 * Turns the editor's schedule requests into reads and rewrites of the workspace's schedule store,
 * and passes a cancel request on to the run registry. Listing loads the store without taking the
 * lock. Upsert and delete hold the store lock from before the load until after the save, because
 * each rewrites the whole list it loaded. Upsert does the checks that need only the request before
 * it takes the lock, then checks the pipeline against the merged record.
 */
#include "console/editor/schedule_commands.h"

#include <algorithm>
#include <array>
#include <exception>
#include <expected>
#include <optional>
#include <string_view>
#include <system_error>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "console/editor/run_registry.h"
#include "engine/base/text.h"
#include "engine/base/uuid_v4.h"
#include "engine/exec/run_records/store_lock.h"
#include "engine/orchestration/schedules/cron_expression.h"
#include "engine/orchestration/schedules/schedule_pipeline.h"
#include "engine/orchestration/schedules/schedule_store.h"
#include "engine/orchestration/schedules/schedule_times.h"

namespace sorbel {
namespace {

constexpr const char* kEditorScheduleStore = "schedules";

// The kind's own check, with the editor's texts.
std::expected<void, std::string> check_editor_schedule_kind(const ScheduleKind& kind) {
  // A kind that matches none of these branches is accepted without further checks. The function
  // only reads the kind, so the values stored later are the ones the request carried.
  if (const auto* cron = std::get_if<CronKind>(&kind)) {
    // The parser is given the normalised text, while the field-count message quotes the expression
    // as typed. An expression such as "* * *" fails here on its number of fields and never reaches
    // the parser.
    auto normalised = normalize_cron_expr(cron->expr);
    if (!normalised)
      return std::unexpected(fmt::format("Invalid cron expression: \"{}\" does not have 5, 6 or 7 fields",
                                         cron->expr));
    if (auto parsed = CronExpression::parse(*normalised); !parsed)
      return std::unexpected(fmt::format("Invalid cron expression: {}", parsed.error()));
  } else if (const auto* interval = std::get_if<IntervalKind>(&kind)) {
    if (interval->seconds == 0) return std::unexpected(std::string("Interval must be at least 1 second"));
  } else if (const auto* watch = std::get_if<FileWatchKind>(&kind)) {
    // The path is trimmed only for this test: a path of nothing but blanks is refused like an
    // empty one, while blanks around a real path stay in the record.
    if (trim_view(watch->path).empty()) return std::unexpected(std::string("Watch path is required"));
  }
  return {};
}

ConsoleResponse editor_schedule_value_answer(const Schedule& schedule) {
  // Upsert calls this after the store has been saved, so a record that cannot be turned into JSON
  // is answered as null instead of as an error for a change that did happen.
  try {
    return answer_json(schedule_to_value(schedule));
  } catch (const std::exception&) {
    return answer_json(Json());
  }
}

}  // namespace

ConsoleResponse editor_schedule_list(const EditorCommandCall& call) {
  auto schedules = load_schedules(call.state.workspace);
  if (!schedules) return answer_json_error("500 Internal Server Error", schedules.error());
  Json list = Json::array();
  try {
    for (const Schedule& s : *schedules) list.push_back(schedule_to_value(s));
  } catch (const std::exception&) {
    // Entries pushed before the exception are dropped too: if the third of five schedules fails to
    // convert, the answer is an empty list, not the first two.
    list = Json::array();
  }
  return answer_json(list);
}

ConsoleResponse editor_schedule_upsert(const EditorCommandCall& call) {
  const Json args = editor_command_args(call.body);
  auto read = schedule_from_value(editor_member_arg(args, "schedule"));
  if (!read) return answer_json_error("400 Bad Request", fmt::format("bad schedule: {}", read.error()));
  Schedule schedule = std::move(*read);

  // The view points into schedule.timezone, so the record must not be moved or changed until the
  // zone has been parsed. Without a time zone, the parser receives an empty optional.
  std::optional<std::string_view> zone;
  if (schedule.timezone) zone = *schedule.timezone;
  if (auto z = parse_time_zone(zone); !z) return answer_json_error("400 Bad Request", z.error());
  if (auto ex = validate_exclusions(schedule.exclude); !ex) return answer_json_error("400 Bad Request", ex.error());
  if (auto k = check_editor_schedule_kind(schedule.kind); !k) return answer_json_error("400 Bad Request", k.error());

  // An empty id marks a new schedule. The fresh UUID matches no stored id in the search below, so
  // the record is appended.
  if (schedule.id.empty()) {
    auto id = new_uuid_v4();
    if (!id) return answer_json_error("500 Internal Server Error", id.error().display());
    schedule.id = std::move(*id);
  }
  // A next run time sent by the client is dropped here, before the record is copied into the
  // entry, so it never reaches the store.
  schedule.next_run_at.reset();

  // The lock has to come before the load. If two requests both loaded the old list and then saved
  // in turn, the second save would erase the first one's change.
  auto lock = acquire_store_lock(call.state.workspace, kEditorScheduleStore);
  if (!lock) return answer_json_error("500 Internal Server Error", lock.error().message());
  auto stored = load_schedules(call.state.workspace);
  if (!stored) return answer_json_error("500 Internal Server Error", stored.error());

  // The merge works on a copy, because the entry is moved into the list below while the request's
  // own checked record is still needed for the answer.
  Schedule entry = schedule;
  auto same = std::find_if(stored->begin(), stored->end(), [&](const Schedule& s) { return s.id == schedule.id; });
  if (same != stored->end()) {
    // The outcome of past firings belongs to the store, not to the form the editor sent.
    entry.last_run_at = same->last_run_at;
    // Like the other last-run fields, this is overwritten even when the request carries a value,
    // so a form opened before a firing cannot put back the older outcome.
    entry.last_run_status = same->last_run_status;
    entry.last_run_duration_ms = same->last_run_duration_ms;
    entry.last_run_error = same->last_run_error;
    // Unlike the last-run fields, a plan id in the request wins. Leaving it out keeps the stored
    // one, so omission does not clear it.
    if (!entry.plan_id) entry.plan_id = same->plan_id;
  }
  // A schedule runs on the server's word: one that names no deployed pipeline is not saved.
  if (auto runs = check_schedule_pipeline(call.state.workspace, entry); !runs)
    return answer_json_error("400 Bad Request", runs.error().message());
  // The iterator is still valid because nothing has been added to the list since the search;
  // appending happens only in the branch that no longer uses it.
  if (same != stored->end()) {
    *same = std::move(entry);
  } else {
    stored->push_back(std::move(entry));
  }
  // This is the first write to the store, so every refusal above leaves the saved schedules as
  // they were.
  if (auto saved = save_schedules(call.state.workspace, *stored); !saved)
    return answer_json_error("500 Internal Server Error", saved.error());
  return editor_schedule_value_answer(schedule);
}

ConsoleResponse editor_schedule_delete(const EditorCommandCall& call) {
  const Json args = editor_command_args(call.body);
  auto id = editor_text_arg(args, "id");
  if (!id) return answer_json_error("400 Bad Request", "missing id");
  auto lock = acquire_store_lock(call.state.workspace, kEditorScheduleStore);
  if (!lock) return answer_json_error("500 Internal Server Error", lock.error().message());
  auto stored = load_schedules(call.state.workspace);
  if (!stored) return answer_json_error("500 Internal Server Error", stored.error());
  // The list is written back even when no id matched, so a failing save is reported in that case
  // too.
  std::erase_if(*stored, [&](const Schedule& s) { return s.id == *id; });
  if (auto saved = save_schedules(call.state.workspace, *stored); !saved)
    return answer_json_error("500 Internal Server Error", saved.error());
  return answer_json(Json{{"ok", true}});
}

ConsoleResponse editor_cancel_pipeline(const EditorCommandCall& call) {
  // The label is the only thing that selects runs, so two sessions signed in under the same label
  // cancel each other's runs.
  const std::size_t cancelled = cancel_editor_runs(call.state.runs, call.caller.label);
  return answer_json(Json{{"cancelled", cancelled}});
}

}  // namespace sorbel
