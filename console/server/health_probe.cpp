/*
 * Answers the liveness path with a fixed text, and the readiness path after a trial write in the
 * workspace and, if tick state is given, a check of the last tick's age. Each helper returns the
 * reason it failed or nothing, and the first reason becomes the 503 text. The current time is a
 * parameter; the shorter overload fills it in.
 */
#include "console/server/health_probe.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

#include "engine/base/unix_clock.h"

namespace sorbel {
namespace {

// A floor for short intervals: at one tick every 5 seconds, five ticks would allow 25 seconds,
// which this raises to 60.
constexpr std::int64_t kMinStaleMs = 60'000;

std::optional<std::string> probe_writability(const std::filesystem::path& workspace) {
  const std::filesystem::path folder = workspace / ".sorbel";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fmt::format("{} is not writable: {}", folder.string(), ec.message());
  const std::filesystem::path probe = folder / ".readyz";
  // Never through a link: a planted .readyz must not point the write elsewhere.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fmt::format("{} is not writable: {}", folder.string(), std::strerror(errno));
  const ssize_t wrote = ::write(fd, "ok", 2);
  // Saved at once, because close may overwrite errno before the message is built.
  const int write_errno = errno;
  ::close(fd);
  // A short write sets no errno, so it gets a text of its own.
  if (wrote != 2)
    return fmt::format("{} is not writable: {}", folder.string(),
                       wrote < 0 ? std::strerror(write_errno) : "short write");
  (void)::unlink(probe.c_str());
  return std::nullopt;
}

// With a 30 second interval the limit is 150 seconds: an age of exactly 150 passes, 151 is
// reported. A last_tick_ms left at 0 reads as a tick in 1970, so it needs a real time before this
// can pass.
std::optional<std::string> probe_staleness(const SchedulerTickState& tick, std::int64_t now_ms) {
  const std::int64_t tick_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(tick.interval).count();
  // Keeps the multiplication by five below from overflowing, which is undefined for signed
  // integers; so long an interval is never called stale.
  if (tick_ms > std::numeric_limits<std::int64_t>::max() / 5) return std::nullopt;
  const std::int64_t threshold = std::max<std::int64_t>(5 * tick_ms, kMinStaleMs);
  // A last tick later than now, as after the clock is set back, counts as age zero.
  const std::int64_t elapsed = now_ms > tick.last_tick_ms ? now_ms - tick.last_tick_ms : 0;
  if (elapsed <= threshold) return std::nullopt;
  const std::int64_t tick_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(tick.interval).count();
  // An interval under one second truncates to 0 and is shown as 1.
  return fmt::format("the scheduler has not ticked for {}s (it ticks every {}s), so no schedule is firing",
                     elapsed / 1000, tick_seconds == 0 ? 1 : tick_seconds);
}

}  // namespace

std::optional<ConsoleResponse> answer_health_probe(std::string_view path,
                                                   const std::filesystem::path& workspace,
                                                   std::optional<SchedulerTickState> tick,
                                                   std::int64_t now_ms) {
  if (path == "/healthz") return make_response("200 OK", "text/plain; charset=utf-8", "ok");
  if (path != "/readyz") return std::nullopt;
  std::optional<std::string> reason = probe_writability(workspace);
  // Runs only if the write succeeded, so an answer carries a single reason.
  if (!reason && tick) reason = probe_staleness(*tick, now_ms);
  if (!reason) return make_response("200 OK", "text/plain; charset=utf-8", "ready");
  return make_response("503 Service Unavailable", "text/plain; charset=utf-8",
                       "not ready: " + *reason + "\n");
}

std::optional<ConsoleResponse> answer_health_probe(std::string_view path,
                                                   const std::filesystem::path& workspace,
                                                   std::optional<SchedulerTickState> tick) {
  return answer_health_probe(path, workspace, tick, static_cast<std::int64_t>(unix_time_ms()));
}

}  // namespace sorbel
