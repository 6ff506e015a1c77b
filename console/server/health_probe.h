#pragma once
// The liveness and readiness probes that both the console and the web editor answer without
// credentials: /healthz says the process answers; /readyz that the workspace can be written
// and, on the console, that the scheduler is still ticking.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "console/server/response.h"

namespace sorbel {

struct SchedulerTickState {
  std::chrono::nanoseconds interval{0};
  std::int64_t last_tick_ms = 0;  // Unix milliseconds
};

// The answer for "/healthz" or "/readyz", none for any other path (the method is not looked
// at). `now_ms` is the Unix time in milliseconds the staleness test measures against; without
// tick state (the web editor) only writability is tested.
std::optional<ConsoleResponse> answer_health_probe(std::string_view path,
                                                   const std::filesystem::path& workspace,
                                                   std::optional<SchedulerTickState> tick,
                                                   std::int64_t now_ms);
std::optional<ConsoleResponse> answer_health_probe(std::string_view path,
                                                   const std::filesystem::path& workspace,
                                                   std::optional<SchedulerTickState> tick);

}  // namespace sorbel
