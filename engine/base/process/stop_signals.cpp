#include "engine/base/process/stop_signals.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <iterator>
#include <mutex>

#include "engine/base/process/child_process.h"

namespace sorbel {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM};

// What the handler touches: lock-free atomics only, so that it is async-signal-safe.
std::atomic<std::atomic<bool>*> g_stop_flag{nullptr};
std::atomic<bool> g_stopping{false};
// Whether a repeated signal ends the process (runs) or only sets the flag again (follow, listen).
std::atomic<bool> g_repeat_ends_process{true};
static_assert(std::atomic<std::atomic<bool>*>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

// The note of the first signal, set before any handler is installed and never changed after.
std::atomic<const char*> g_note{nullptr};
std::atomic<std::size_t> g_note_size{0};

void on_stop_signal(int sig) {
  const int saved_errno = errno;
  if (g_stopping.exchange(true) && g_repeat_ends_process.load()) {
    // A second request: the stop is taking too long for the user. Die of the signal itself, so
    // that the caller sees how the process ended; the children go with us (parent-death signal)
    // and what we leave on disk is for a later run to remove.
    struct sigaction by_default {};
    by_default.sa_handler = SIG_DFL;
    ::sigemptyset(&by_default.sa_mask);
    for (int s : kStopSignals) ::sigaction(s, &by_default, nullptr);
    ::raise(sig);
    errno = saved_errno;
    return;
  }
  if (auto* flag = g_stop_flag.load()) flag->store(true);
  const char* note = g_note.load();
  if (note && g_note_size.load() > 0)
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, note, g_note_size.load());
  errno = saved_errno;
}

std::expected<void, std::string> install_stop_handlers(std::shared_ptr<std::atomic<bool>> stop,
                                                       std::string_view note,
                                                       bool repeat_ends_process) {
  static std::mutex install_mu;
  // The handler's share of the flag: never released, since a signal may come at any time.
  static std::shared_ptr<std::atomic<bool>> held;
  static std::string held_note;
  std::lock_guard lock(install_mu);
  if (held) return std::unexpected(std::string("a stop handler is already installed"));
  if (!stop) return std::unexpected(std::string("no stop flag given"));
  held = std::move(stop);
  g_stop_flag.store(held.get());
  g_repeat_ends_process.store(repeat_ends_process);
  held_note = note.empty() ? std::string() : std::string(note) + "\n";
  g_note_size.store(held_note.size());
  g_note.store(held_note.c_str());

  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  ::sigemptyset(&action.sa_mask);
  for (int s : kStopSignals) ::sigaddset(&action.sa_mask, s);
  // Interrupted reads and writes elsewhere resume rather than fail with EINTR.
  action.sa_flags = SA_RESTART;
  struct sigaction previous[std::size(kStopSignals)] {};
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
    int err = 0;
    if (::sigaction(kStopSignals[i], nullptr, &previous[i]) != 0) {
      err = errno;
    } else if (previous[i].sa_handler == SIG_IGN) {
      // Started with the signal ignored (a background job without job control, nohup):
      // whoever started us asked for it not to reach us.
      continue;
    } else if (::sigaction(kStopSignals[i], &action, nullptr) != 0) {
      err = errno;
    }
    if (err != 0) {
      for (std::size_t j = 0; j < i; ++j) ::sigaction(kStopSignals[j], &previous[j], nullptr);
      g_stop_flag.store(nullptr);
      held.reset();
      return std::unexpected(os_error_text(err));
    }
  }
  return {};
}

}  // namespace

std::expected<void, std::string> install_stop_signals(std::shared_ptr<std::atomic<bool>> stop,
                                                      std::string_view note) {
  return install_stop_handlers(std::move(stop), note, /*repeat_ends_process=*/true);
}

std::expected<void, std::string> install_ctrl_c_stop_flag(std::shared_ptr<std::atomic<bool>> stop) {
  return install_stop_handlers(std::move(stop), "", /*repeat_ends_process=*/false);
}

}  // namespace sorbel
