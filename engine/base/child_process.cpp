#include "engine/base/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

extern char** environ;

namespace sorbel {

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::strerror(err), err);
}

namespace {

using Clock = std::chrono::steady_clock;

// A close-on-exec descriptor moved above the standard streams (see open_pipe).
std::expected<UniqueFd, int> above_stdio(UniqueFd fd) {
  if (fd.get() >= 3) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return std::unexpected(errno);
  return UniqueFd(moved);
}

void set_nonblocking(const UniqueFd& fd) {
  if (fd.valid()) ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
}

// Everything the child needs between fork and exec, prepared beforehand: the child may not
// allocate, since another thread may have held the allocator's lock at the fork.
struct Launch {
  std::vector<std::string> paths;  // the places to try the program at, in order
  std::vector<const char*> path_ptrs;
  std::vector<std::string> arg_store;
  std::vector<char*> argv;
  std::vector<char*> envp;  // empty: this process's environment
  std::string dir;          // empty: stay
  std::array<int, 3> stdio = {-1, -1, -1};  // what becomes 0, 1, 2; -1 keeps ours
  bool err_to_out = false;
  bool own_group = true;
  pid_t parent = -1;
  int report_fd = -1;  // the errno of a failure before exec goes here
};

// Where a shell would look for `program`: the path itself when it holds a '/', else each
// folder of PATH (an empty entry is the working folder).
std::vector<std::string> program_paths(const std::string& program) {
  if (program.empty()) return {};
  if (program.find('/') != std::string::npos) return {program};
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  for (;;) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    out.push_back(dir.empty() ? program : fmt::format("{}/{}", dir, program));
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return out;
}

// Tells the parent why the child could not become the program, and ends the child.
[[noreturn]] void report_and_exit(int report_fd, int err) noexcept {
  [[maybe_unused]] ssize_t n = ::write(report_fd, &err, sizeof err);
  ::_exit(127);
}

// Runs in the child, between fork and exec: async-signal-safe calls only.
[[noreturn]] void exec_child(const Launch& l) noexcept {
  auto fail = [&](int err) { report_and_exit(l.report_fd, err); };
  // Every signal is blocked since before the fork. A handler of ours must not run in the
  // child before exec resets it, and SIGPIPE, which we may ignore, must end the program as
  // usual. Other ignored signals stay ignored, as exec would keep them.
  struct sigaction by_default {};
  by_default.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    if (sig == SIGPIPE || (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN))
      ::sigaction(sig, &by_default, nullptr);
  }
  if (l.own_group && ::setpgid(0, 0) != 0) fail(errno);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  // The parent may have died before the request took hold; the child then has a new parent
  // and must not go on alone.
  if (::getppid() != l.parent) ::_exit(127);
  for (int i = 0; i < 3; ++i)
    if (l.stdio[i] >= 0 && ::dup2(l.stdio[i], i) < 0) fail(errno);
  if (l.err_to_out && ::dup2(1, 2) < 0) fail(errno);
  if (!l.dir.empty() && ::chdir(l.dir.c_str()) != 0) fail(errno);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  char* const* envp = l.envp.empty() ? environ : l.envp.data();
  // The search of execvp: a folder where the program is missing is skipped; one where it may
  // not be run is remembered; any other failure ends the search.
  int err = ENOENT;
  bool denied = false;
  for (const char* path : l.path_ptrs) {
    ::execve(path, l.argv.data(), envp);
    err = errno;
    if (err == EACCES) {
      denied = true;
    } else if (err != ENOENT && err != ENOTDIR && err != ESTALE && err != ENODEV &&
               err != ETIMEDOUT) {
      fail(err);
    }
  }
  report_and_exit(l.report_fd, denied ? EACCES : err);
}

// SIGPIPE blocked on this thread for the duration, so that writing to a child that stopped
// reading fails with EPIPE instead of ending the process; a SIGPIPE raised meanwhile is taken
// off before the mask is restored.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    ::sigemptyset(&pipe_);
    ::sigaddset(&pipe_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;
  ~SigpipeBlock() {
    if (::sigismember(&previous_, SIGPIPE)) return;
    timespec zero{0, 0};
    while (::sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
    }
    ::pthread_sigmask(SIG_UNBLOCK, &pipe_, nullptr);
  }

 private:
  sigset_t pipe_;
  sigset_t previous_;
};

// The started child until it is reaped: dropping it kills (the group, too) and reaps.
class ChildHandle {
 public:
  ChildHandle(pid_t pid, bool own_group) : pid_(pid), own_group_(own_group) {}
  ChildHandle(const ChildHandle&) = delete;
  ChildHandle& operator=(const ChildHandle&) = delete;
  ~ChildHandle() {
    if (pid_ > 0) kill_and_reap();
  }

  pid_t pid() const { return pid_; }

  // The group's processes hold our pipes too: killing only the child would leave the reads
  // waiting for them.
  int kill_and_reap() {
    if (own_group_) ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    return reap();
  }

  int reap() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
  bool own_group_;
};

void record_status(int status, ChildResult& result) {
  if (WIFSIGNALED(status)) {
    result.exit_code = 0;
    result.term_signal = WTERMSIG(status);
  } else {
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
    result.term_signal = 0;
  }
}

}  // namespace

std::expected<PipeEnds, int> open_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  auto read_moved = above_stdio(std::move(read_end));
  if (!read_moved) return std::unexpected(read_moved.error());
  auto write_moved = above_stdio(std::move(write_end));
  if (!write_moved) return std::unexpected(write_moved.error());
  return PipeEnds{std::move(*read_moved), std::move(*write_moved)};
}

std::expected<ChildResult, ChildError> run_child(const ChildSpec& spec, const ChildWatch& watch) {
  assert(spec.out != ChildOutput::ToStdout);
  SigpipeBlock sigpipe_block;

  Launch launch;
  UniqueFd null_device;
  std::array<UniqueFd, 3> child_ends;  // the pipe ends the child takes over
  UniqueFd in_w, out_r, err_r;         // our ends

  auto null_fd = [&]() -> std::expected<int, int> {
    if (!null_device.valid()) {
      UniqueFd opened(::open("/dev/null", O_RDWR | O_CLOEXEC));
      if (!opened.valid()) return std::unexpected(errno);
      auto moved = above_stdio(std::move(opened));
      if (!moved) return std::unexpected(moved.error());
      null_device = std::move(*moved);
    }
    return null_device.get();
  };
  auto fail_at = [](ChildStep step, int err) { return std::unexpected(ChildError{step, err}); };

  switch (spec.input) {
    case ChildInput::Null: {
      auto fd = null_fd();
      if (!fd) return fail_at(ChildStep::Stdin, fd.error());
      launch.stdio[0] = *fd;
      break;
    }
    case ChildInput::Inherit: break;
    case ChildInput::Text: {
      auto pipe = open_pipe();
      if (!pipe) return fail_at(ChildStep::Stdin, pipe.error());
      child_ends[0] = std::move(pipe->read_end);
      in_w = std::move(pipe->write_end);
      launch.stdio[0] = child_ends[0].get();
      break;
    }
  }
  auto set_output = [&](ChildOutput mode, int n, UniqueFd& ours) -> std::expected<void, int> {
    switch (mode) {
      case ChildOutput::Null: {
        auto fd = null_fd();
        if (!fd) return std::unexpected(fd.error());
        launch.stdio[n] = *fd;
        break;
      }
      case ChildOutput::Inherit: break;
      case ChildOutput::Capture: {
        auto pipe = open_pipe();
        if (!pipe) return std::unexpected(pipe.error());
        child_ends[n] = std::move(pipe->write_end);
        ours = std::move(pipe->read_end);
        launch.stdio[n] = child_ends[n].get();
        break;
      }
      case ChildOutput::ToStdout: launch.err_to_out = true; break;
    }
    return {};
  };
  if (auto r = set_output(spec.out, 1, out_r); !r) return fail_at(ChildStep::Stdout, r.error());
  if (auto r = set_output(spec.err, 2, err_r); !r) return fail_at(ChildStep::Stderr, r.error());

  const std::string program = spec.program.string();
  launch.paths = program_paths(program);
  for (const auto& p : launch.paths) launch.path_ptrs.push_back(p.c_str());
  launch.arg_store.reserve(spec.args.size() + 1);
  launch.arg_store.push_back(program);
  launch.arg_store.insert(launch.arg_store.end(), spec.args.begin(), spec.args.end());
  for (auto& a : launch.arg_store) launch.argv.push_back(a.data());
  launch.argv.push_back(nullptr);
  std::vector<std::string> env_store;
  if (spec.env) {
    env_store = *spec.env;
    for (auto& e : env_store) launch.envp.push_back(e.data());
    launch.envp.push_back(nullptr);
  }
  launch.dir = spec.working_dir.string();
  launch.own_group = spec.own_process_group;
  launch.parent = ::getpid();

  auto report = open_pipe();
  if (!report) return fail_at(ChildStep::Start, report.error());
  launch.report_fd = report->write_end.get();

  // All signals stay blocked across the fork, so that none reaches the child before it has
  // put our handlers aside.
  sigset_t all, previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) exec_child(launch);
  const int fork_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return fail_at(ChildStep::Start, fork_err);

  ChildHandle child(pid, spec.own_process_group);
  // Also from this side, so that a kill of the group right away cannot miss the child; once
  // the child has run exec this fails harmlessly, the child having done it itself.
  if (spec.own_process_group) ::setpgid(pid, pid);
  report->write_end.reset();
  for (auto& end : child_ends) end.reset();
  null_device.reset();

  // The report pipe closes at exec; before that, a failing child writes its errno.
  int child_err = 0;
  std::size_t got = 0;
  while (got < sizeof child_err) {
    const ssize_t n = ::read(report->read_end.get(), reinterpret_cast<char*>(&child_err) + got,
                             sizeof child_err - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  report->read_end.reset();
  if (got == sizeof child_err) {
    child.reap();
    return fail_at(ChildStep::Start, child_err);
  }

  std::string_view pending = spec.input == ChildInput::Text ? spec.input_text : std::string_view{};
  if (pending.empty()) in_w.reset();
  set_nonblocking(in_w);
  set_nonblocking(out_r);
  set_nonblocking(err_r);
  // Lets the wait sleep until the exit where the kernel offers process descriptors.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  ChildResult result;
  auto killed = [&](ChildEnd end) {
    record_status(child.kill_and_reap(), result);
    result.end = end;
    return std::move(result);
  };

  bool exited = false;
  const bool periodic = watch.cancel != nullptr || static_cast<bool>(watch.on_tick);
  auto next_tick = Clock::now();
  Clock::time_point last_output{};  // since the exit: the last time output came
  std::array<char, 65536> buf;
  for (;;) {
    if (watch.on_tick && Clock::now() >= next_tick) {
      watch.on_tick();
      next_tick = Clock::now() + watch.tick;
    }
    if (!exited) {
      // WNOWAIT leaves the child unreaped, so that its process group number cannot be taken
      // by a new process while the group may still have to be killed.
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno != EINTR) {
          const int err = errno;
          child.kill_and_reap();
          return fail_at(ChildStep::Wait, err);
        }
      } else if (info.si_pid == pid) {
        exited = true;
        last_output = Clock::now();
        in_w.reset();  // nobody reads it any more
        pidfd.reset();
      }
    }
    if (exited && !out_r.valid() && !err_r.valid()) break;
    if (watch.cancel != nullptr && watch.cancel->load()) return killed(ChildEnd::Cancelled);
    const auto now = Clock::now();
    if (watch.deadline && now >= *watch.deadline) return killed(ChildEnd::TimedOut);
    if (exited && watch.after_exit_quiet && now - last_output >= *watch.after_exit_quiet)
      return killed(ChildEnd::Finished);  // the child is reaped with its own exit status

    int timeout = -1;
    auto limit_to = [&](Clock::time_point until) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      const int ms = static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
      timeout = timeout < 0 ? ms : std::min(timeout, ms);
    };
    if (periodic || (!exited && !pidfd.valid()))
      limit_to(watch.on_tick ? next_tick : now + watch.tick);
    if (watch.deadline) limit_to(*watch.deadline);
    if (exited && watch.after_exit_quiet) limit_to(last_output + *watch.after_exit_quiet);

    std::array<pollfd, 4> fds{};
    nfds_t count = 0;
    auto watch_fd = [&](const UniqueFd& fd, short events) {
      if (fd.valid()) fds[count++] = pollfd{fd.get(), events, 0};
    };
    watch_fd(in_w, POLLOUT);
    watch_fd(out_r, POLLIN);
    watch_fd(err_r, POLLIN);
    watch_fd(pidfd, POLLIN);
    if (::poll(fds.data(), count, timeout) < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      child.kill_and_reap();
      return fail_at(ChildStep::Wait, err);
    }
    auto ready = [&](const UniqueFd& fd) {
      for (nfds_t i = 0; i < count; ++i)
        if (fds[i].fd == fd.get()) return fd.valid() && fds[i].revents != 0;
      return false;
    };

    if (ready(in_w)) {
      const ssize_t n = ::write(in_w.get(), pending.data(), pending.size());
      if (n > 0) {
        pending.remove_prefix(static_cast<std::size_t>(n));
        if (pending.empty()) in_w.reset();  // the end of the input
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        in_w.reset();  // the child stopped reading: its exit status tells the outcome
      }
    }
    auto drain = [&](UniqueFd& fd, std::string& into, const std::optional<std::size_t>& cap) {
      if (!ready(fd)) return true;
      const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n > 0) {
        if (exited) last_output = Clock::now();
        if (&into == &result.out && watch.on_stdout)
          watch.on_stdout(std::string_view(buf.data(), static_cast<std::size_t>(n)));
        into.append(buf.data(), static_cast<std::size_t>(n));
        return !cap || into.size() <= *cap;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) fd.reset();
      return true;
    };
    if (!drain(out_r, result.out, spec.out_limit)) return killed(ChildEnd::OutputLimit);
    if (!drain(err_r, result.err, spec.err_limit)) return killed(ChildEnd::OutputLimit);
  }

  record_status(child.reap(), result);
  result.end = ChildEnd::Finished;
  return result;
}

}  // namespace sorbel
