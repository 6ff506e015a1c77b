#include "console/views/schedules.h"

#include <fmt/format.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <utility>

#include "engine/orchestration/schedules/scheduler_loop.h"

namespace sorbel {

std::expected<JsonValue, std::string> schedule_view_json(const std::filesystem::path& workspace) {
  auto loaded = load_console_schedules(workspace);
  if (!loaded) {
    fmt::print(stderr, "sorbel-runner: {}\n", loaded.error());
    return std::unexpected(std::move(loaded.error()));
  }
  Json view = Json::object();
  for (auto& [pipeline_id, schedule] : *loaded) view[pipeline_id] = std::move(*schedule);
  return JsonValue(std::move(view));
}

}  // namespace sorbel
