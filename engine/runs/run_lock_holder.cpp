/*
 * Publishes which run holds a pipeline's lock and carries stop requests to it, using two small
 * files. The holder writes a JSON note about itself into the lock file, and its watch thread polls
 * for a ".stop" file beside it. Another process reads the note to learn the holder, and asks for a
 * stop by copying that note into the ".stop" file; the thread removes the file and raises the
 * run's cancel flag if the identity matches. The presence object has to be destroyed while the
 * lock is still held, because its destructor empties the note.
 */
#include "engine/runs/run_lock_holder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/files/file_text.h"
#include "engine/exec/loop/run_cleanup.h"
#include "engine/exec/run_records/lock.h"
#include "engine/records/run_receipts.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// A note or a request is a few hundred bytes; anything longer is not ours.
constexpr std::size_t kNoteCap = 4096;
// A stop request can lie unnoticed for about this long, since the watch thread sleeps this time
// between looks.
constexpr auto kStopLookInterval = std::chrono::milliseconds(200);

// Asker and holder meet at this path only if both pass the same workspace and pipeline.
fs::path stop_request_path(const fs::path& workspace, std::string_view pipeline) {
  fs::path path = run_lock_path(workspace, pipeline);
  path.replace_extension(".stop");
  return path;
}

// The keys have to match those holder_from_text reads. The boot id travels beside the holder
// because RunLockHolder has no field for it.
nlohmann::json holder_value(const RunLockHolder& holder, const std::string& boot) {
  return nlohmann::json{{"runId", holder.run_id},       {"trigger", holder.trigger},
                        {"startedAt", holder.started_at}, {"pid", holder.pid},
                        {"startTicks", holder.start_ticks}, {"boot", boot}};
}

// The holder a note or request names, and the boot its process belongs to.
std::optional<std::pair<RunLockHolder, std::string>> holder_from_text(std::string_view text) {
  // With exceptions off, text that does not parse gives a discarded value, which is not an object
  // and so ends here too.
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto pid = value.find("pid");
  auto ticks = value.find("startTicks");
  auto run_id = text_of("runId");
  auto boot = text_of("boot");
  // These four fields establish identity, so a note lacking one is refused; trigger and startedAt
  // are informative and default to empty. A negative or fractional pid does not parse as unsigned
  // and is refused as well.
  if (pid == value.end() || !pid->is_number_unsigned() || ticks == value.end() || !ticks->is_number_unsigned() ||
      !run_id || run_id->empty() || !boot)
    return std::nullopt;
  RunLockHolder holder;
  holder.run_id = std::move(*run_id);
  holder.trigger = text_of("trigger").value_or("");
  holder.started_at = text_of("startedAt").value_or("");
  // Checked before the narrowing cast: 4294967297 would otherwise become pid 1, a different
  // process.
  if (pid->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
  holder.pid = static_cast<int>(pid->get<std::uint64_t>());
  holder.start_ticks = ticks->get<std::uint64_t>();
  return std::make_pair(std::move(holder), std::move(*boot));
}

std::optional<std::string> small_file_text(const fs::path& path) {
  auto text = read_utf8_text_file(path, kNoteCap);
  if (!text || text->empty()) return std::nullopt;
  return std::move(*text);
}

// A pid alone proves nothing, since the system reuses the numbers. If the note says pid 4242 with
// start ticks 900 and that pid now has ticks 5000, the holder is gone. The boot id has to match as
// well, because both numbers can recur after a restart; when it cannot be read, no holder counts
// as live.
bool names_live_process(const RunLockHolder& holder, const std::string& boot) {
  const std::string ours = current_boot_id();
  if (ours.empty() || boot != ours || holder.pid <= 0) return false;
  const auto ticks = process_start_ticks(holder.pid);
  return ticks && *ticks == holder.start_ticks;
}

// Empties the file first so that a shorter note leaves no tail of a longer one. pwrite takes
// explicit offsets and leaves the file position shared with the lock's descriptor alone. A short
// write continues from done, and a result of 0 counts as failure instead of looping forever.
bool write_note(int fd, std::string_view text) {
  if (::ftruncate(fd, 0) != 0) return false;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// The thread that looks for a stop request naming this holder.
struct RunLockPresence::Watch {
  // These three are set before the thread starts and not changed afterwards, so look() reads them
  // without the mutex, which guards only stop.
  fs::path request;
  RunLockHolder holder;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::thread thread;

  void look() {
    std::error_code ec;
    if (!fs::exists(request, ec)) return;
    const auto text = small_file_text(request);
    const auto named = text ? holder_from_text(*text) : std::nullopt;
    // A request for another holder is one whose run has ended: it is dropped either way.
    fs::remove(request, ec);
    if (named && named->first.run_id == holder.run_id && named->first.pid == holder.pid &&
        named->first.start_ticks == holder.start_ticks)
      cancel->store(true);
  }

  void run() {
    std::unique_lock lock(mu);
    while (!stop) {
      cv.wait_for(lock, kStopLookInterval, [&] { return stop; });
      if (stop) break;
      // The mutex is released during the file work, so the destructor can set stop without waiting
      // for it.
      lock.unlock();
      look();
      lock.lock();
    }
  }
};

RunLockPresence RunLockPresence::announce(const StoreLock& lock, const fs::path& workspace,
                                          std::string_view pipeline, std::string run_id, std::string trigger,
                                          std::shared_ptr<std::atomic<bool>> cancel) {
  RunLockPresence presence;
  const int pid = static_cast<int>(::getpid());
  const auto ticks = process_start_ticks(pid);
  const std::string boot = current_boot_id();
  // A process that cannot be identified announces nothing, and the run goes on without a note or a
  // stop watch.
  if (!ticks || boot.empty()) return presence;
  RunLockHolder holder{std::move(run_id), std::move(trigger), rfc3339_now(), pid, *ticks};
  // With its own descriptor the presence can still clear the note after the caller has moved its
  // StoreLock elsewhere, as run_recorded_pipeline does on return.
  presence.note_ = UniqueFd(lock.duplicate_descriptor());
  if (!presence.note_.valid() || !write_note(presence.note_.get(), holder_value(holder, boot).dump())) {
    presence.note_.reset();
    return presence;
  }
  if (!cancel) return presence;
  // On the heap, so the raw pointer the thread holds stays valid when the presence is moved.
  auto watch = std::make_unique<Watch>();
  watch->request = stop_request_path(workspace, pipeline);
  watch->holder = std::move(holder);
  watch->cancel = std::move(cancel);
  try {
    watch->thread = std::thread([w = watch.get()] { w->run(); });
  } catch (const std::system_error&) {
    return presence;  // the run goes on, only a console cannot stop it
  }
  presence.watch_ = std::move(watch);
  return presence;
}

RunLockPresence::RunLockPresence(RunLockPresence&& other) noexcept
    : note_(std::move(other.note_)), watch_(std::move(other.watch_)) {}

RunLockPresence::~RunLockPresence() {
  if (watch_) {
    {
      std::lock_guard lock(watch_->mu);
      watch_->stop = true;
    }
    watch_->cv.notify_all();
    // Joined before the Watch is freed, since the thread still uses its members.
    if (watch_->thread.joinable()) watch_->thread.join();
  }
  // Cleared while the lock is still held: a note never outlives its holder's lock but by a crash.
  if (note_.valid()) (void)::ftruncate(note_.get(), 0);
}

// Takes no lock, so the answer is a snapshot. A note left behind by a crash is refused by the
// process check.
std::optional<RunLockHolder> live_run_lock_holder(const fs::path& workspace, std::string_view pipeline) {
  const auto text = small_file_text(run_lock_path(workspace, pipeline));
  if (!text) return std::nullopt;
  auto named = holder_from_text(*text);
  if (!named || !names_live_process(named->first, named->second)) return std::nullopt;
  return std::move(named->first);
}

// False means that this run is not the live holder, and an error means that the request could not
// be written. Comparing run_id protects a newer run: if the named run ended and another took the
// lock, nothing is asked of the new one.
Result<bool> request_run_lock_stop(const fs::path& workspace, std::string_view pipeline, std::string_view run_id) {
  const auto text = small_file_text(run_lock_path(workspace, pipeline));
  if (!text) return false;
  auto named = holder_from_text(*text);
  if (!named || named->first.run_id != run_id || !names_live_process(named->first, named->second)) return false;
  // The request repeats the note: it names the holder it is meant for, and no other.
  if (auto written = write_file_atomically(stop_request_path(workspace, pipeline), *text, false); !written)
    return other_error(fmt::format("cannot ask {} to stop: {}", pipeline, written.error().message()));
  // True says only that the request was placed; the run ends later, once its watch thread has
  // raised the flag.
  return true;
}

}  // namespace sorbel
