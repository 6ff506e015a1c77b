#include "engine/base/process/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <array>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>

#include <fmt/format.h>

#include "engine/base/bridge_module.h"
#include "engine/base/process/child_environment.h"
#include "engine/base/process/sigpipe_block.h"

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
  std::vector<char*> envp;  // the whole environment, ended by a null pointer
  std::string dir;          // empty: stay
  std::array<int, 3> stdio = {-1, -1, -1};  // what becomes 0, 1, 2; -1 keeps ours
  bool err_to_out = false;
  bool own_group = true;
  rlim_t memory_limit = 0;  // RLIMIT_AS; 0: none
  pid_t parent = -1;
  int report_fd = -1;  // the errno of a failure before exec goes here
  // With the guard: the child waits for the end of this pipe, which comes once its group is
  // registered, before it runs the program.
  int go_fd = -1;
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
  // SIGKILL when the starting thread ends.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  // The parent may have died before the request took hold; the child then has a new parent
  // and must not go on alone.
  if (::getppid() != l.parent) ::_exit(127);
  if (l.go_fd >= 0) {
    // One byte comes once the group is registered. The child holds the pipe's write end too
    // until exec, so no end of input can come instead; a parent that dies meanwhile ends this
    // wait by the death signal asked for above.
    char byte;
    ssize_t n;
    while ((n = ::read(l.go_fd, &byte, 1)) < 0 && errno == EINTR) {
    }
    if (n != 1 || ::getppid() != l.parent) ::_exit(127);
  }
  if (l.memory_limit != 0) {
    const struct rlimit limit { l.memory_limit, l.memory_limit };
    if (::setrlimit(RLIMIT_AS, &limit) != 0) fail(errno);
  }
  for (int i = 0; i < 3; ++i)
    if (l.stdio[i] >= 0 && ::dup2(l.stdio[i], i) < 0) fail(errno);
  if (l.err_to_out && ::dup2(1, 2) < 0) fail(errno);
  if (!l.dir.empty() && ::chdir(l.dir.c_str()) != 0) fail(errno);
  // The program gets the three standard streams and nothing else: whatever else this process
  // holds open without close-on-exec (a client library's connection, say) is closed at the exec.
  // A kernel without the call leaves them to the flags they have.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  char* const* envp = l.envp.data();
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

// Forks and runs `l` in the child; the child's pid, or the errno of the fork. Every signal is
// blocked across the fork, so that none reaches the child before it has put our handlers aside.
std::expected<pid_t, int> fork_launch(const Launch& l) {
  sigset_t all, previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) exec_child(l);
  const int fork_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return std::unexpected(fork_err);
  return pid;
}

// Reads the report pipe until the exec closed it: 0, or the errno the child could not go on with.
int read_start_report(UniqueFd& read_end) {
  int child_err = 0;
  std::size_t got = 0;
  while (got < sizeof child_err) {
    const ssize_t n = ::read(read_end.get(), reinterpret_cast<char*>(&child_err) + got,
                             sizeof child_err - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  read_end.reset();
  return got == sizeof child_err ? child_err : 0;
}

int wait_for_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// The child guard (see the header): started once per process, on first need, fed one record
// per process group to watch or to strike off.
class ChildGuard {
 public:
  // Never destroyed: a start begun ahead may still be under way on its own thread at exit.
  static ChildGuard& instance() {
    static ChildGuard* guard = new ChildGuard;
    return *guard;
  }

  // Registers `group`, starting the guard when there is none; false when no guard can watch it.
  bool watch(pid_t group) {
    std::unique_lock lock(mu_);
    if (!ready(lock)) return false;
    if (!send(kWatch, group) && !(ready(lock) && send(kWatch, group))) return false;
    watched_.push_back(group);
    return true;
  }

  // Starts the guard on a thread of its own unless one runs or is being started; a failure is
  // left for the first registration to meet and report, as if nothing had been tried.
  void start_ahead() {
    std::lock_guard lock(mu_);
    take_over_after_fork();
    if (fd_.valid() || unavailable_ || guard_ > 0 || starting_) return;
    starting_ = true;
    // The thread touches nothing that exit destroys: a program may end while it runs.
    std::thread([this, folder = bridge_folder()] {
      auto started = spawn_guard(folder);
      std::lock_guard lock(mu_);
      starting_ = false;
      if (started && !fd_.valid() && guard_ <= 0 && owner_ == ::getpid()) {
        guard_ = started->pid;
        fd_ = std::move(started->feed);
      } else if (started) {
        ::kill(started->pid, SIGKILL);  // not needed any more
        wait_for_exit(started->pid);
      }
      started_.notify_all();
    }).detach();
  }

  void forget(pid_t group) {
    std::lock_guard lock(mu_);
    if (owner_ != ::getpid()) return;  // a copy made by fork; its guard is the parent's
    if (auto it = std::find(watched_.begin(), watched_.end(), group); it != watched_.end()) watched_.erase(it);
    if (fd_.valid()) send(kForget, group);
  }

 private:
  static constexpr std::int32_t kWatch = 1;
  static constexpr std::int32_t kForget = 2;

  // Whether a guard runs for this process, starting one (and registering again what the last
  // one watched) when needed.
  bool ready(std::unique_lock<std::mutex>& lock) {
    take_over_after_fork();
    started_.wait(lock, [this] { return !starting_; });
    if (fd_.valid()) return true;
    if (unavailable_) return false;
    if (guard_ > 0) {
      ::kill(guard_, SIGKILL);
      wait_for_exit(guard_);
      guard_ = -1;
    }
    const int err = start();
    if (err != 0) {
      unavailable_ = true;
      std::fprintf(stderr,
                   "sorbel: the child guard %s/%s could not be started (%s); processes that steps "
                   "start may outlive this program if it is killed\n",
                   bridge_folder().c_str(), kGuardProgram, std::strerror(err));
      return false;
    }
    for (pid_t group : watched_) send(kWatch, group);
    return fd_.valid();
  }

  // A process made by fork without exec inherits our state and the guard pipe. Its copy of the
  // pipe would keep the guard from seeing the starter's death, and the guard is the starter's,
  // not its own: it drops the copy, to start a guard of its own when it needs one.
  void take_over_after_fork() {
    const pid_t self = ::getpid();
    if (owner_ == self) return;
    fd_.reset();
    owner_ = self;
    guard_ = -1;
    unavailable_ = false;
    starting_ = false;  // a start under way was the starter's, on a thread this copy lacks
    watched_.clear();
  }

  // Starts the guard with the read end of a new pipe as its standard input; 0 or an errno.
  // posix_spawn returns once the guard's exec has taken hold (or failed, with its errno): the
  // caller waits neither for a copy of this process's memory nor for the guard's own start-up,
  // which goes on in the background. A group registered meanwhile waits in the pipe, which the
  // guard reads whole before it can see the end of its input.
  int start() {
    auto started = spawn_guard(bridge_folder());
    if (!started) return started.error();
    guard_ = started->pid;
    fd_ = std::move(started->feed);
    return 0;
  }

  struct SpawnedGuard {
    pid_t pid;
    UniqueFd feed;  // the write end of its input
  };
  static std::expected<SpawnedGuard, int> spawn_guard(const std::string& folder) {
    if (folder.empty()) return std::unexpected(ENOENT);
    auto feed = open_pipe();
    if (!feed) return std::unexpected(feed.error());
    const std::string program = fmt::format("{}/{}", folder, kGuardProgram);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (const int err = ::posix_spawn_file_actions_init(&actions); err != 0) return std::unexpected(err);
    if (const int err = ::posix_spawnattr_init(&attr); err != 0) {
      ::posix_spawn_file_actions_destroy(&actions);
      return std::unexpected(err);
    }
    sigset_t all, none;
    ::sigfillset(&all);
    ::sigemptyset(&none);
    int err = ::posix_spawn_file_actions_adddup2(&actions, feed->read_end.get(), STDIN_FILENO);
    if (err == 0) err = ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_RDWR, 0);
    if (err == 0) err = ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // The guard outlives every connection of ours: it must hold none of them.
    if (err == 0) err = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // Its own group, away from the terminal's signals, which are meant for us; every signal at
    // its default and none blocked, whatever this process set. No parent-death signal: the
    // guard must outlive us.
    if (err == 0)
      err = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    if (err == 0) err = ::posix_spawnattr_setpgroup(&attr, 0);
    if (err == 0) err = ::posix_spawnattr_setsigdefault(&attr, &all);
    if (err == 0) err = ::posix_spawnattr_setsigmask(&attr, &none);
    pid_t pid = -1;
    if (err == 0) {
      std::string arg0 = program;
      char* const argv[] = {arg0.data(), nullptr};
      char* const envp[] = {nullptr};  // it needs nothing, and holds nothing worth reading
      err = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, envp);
    }
    ::posix_spawnattr_destroy(&attr);
    ::posix_spawn_file_actions_destroy(&actions);
    if (err != 0) return std::unexpected(err);
    return SpawnedGuard{pid, std::move(feed->write_end)};
  }

  // One record; on failure (the guard has gone) the pipe is dropped, for ready() to start anew.
  bool send(std::int32_t op, pid_t group) {
    const std::array<std::int32_t, 2> record{op, static_cast<std::int32_t>(group)};
    const char* at = reinterpret_cast<const char*>(record.data());
    std::size_t left = sizeof record;
    while (left > 0) {
      const ssize_t n = ::write(fd_.get(), at, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fd_.reset();
        return false;
      }
      at += n;
      left -= static_cast<std::size_t>(n);
    }
    return true;
  }

  static constexpr const char* kGuardProgram = "sorbel-child-guard";
  std::mutex mu_;
  pid_t owner_ = 0;
  pid_t guard_ = -1;
  UniqueFd fd_;
  bool unavailable_ = false;
  bool starting_ = false;  // start_ahead's thread is at work
  std::condition_variable started_;
  std::vector<pid_t> watched_;
};

}  // namespace

// Named rather than file-local: a parked child's record, which the header declares, holds them.
namespace child_detail {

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

  // The group is struck off the guard's list while the unreaped child still holds its number, so
  // that the guard can never kill a later group given the same number.
  int reap() {
    if (watched_) ChildGuard::instance().forget(pid_);
    watched_ = false;
    const int status = wait_for_exit(pid_);
    pid_ = -1;
    return status;
  }

  void set_watched() { watched_ = true; }

 private:
  pid_t pid_;
  bool own_group_;
  bool watched_ = false;
};

// A child past its exec: the handle that kills and reaps it, and our ends of its pipes.
struct StartedChild {
  std::unique_ptr<ChildHandle> child;
  UniqueFd in_w, out_r, err_r;
};

}  // namespace child_detail

namespace {

using child_detail::ChildHandle;
using child_detail::StartedChild;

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

void start_child_guard() { ChildGuard::instance().start_ahead(); }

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

namespace {

// Starts the program of `spec` (registered with the guard when it leads its own group) and
// returns once it runs the program; nothing is written to it yet.
std::expected<StartedChild, ChildError> start_child(const ChildSpec& spec) {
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
    case ChildInput::Text:
    case ChildInput::Pipe: {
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
      case ChildOutput::Capture:
      case ChildOutput::Stream: {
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
  std::vector<std::string> env_set;
  if (auto home = program_home_entry(spec.program)) env_set.push_back(std::move(*home));
  env_set.insert(env_set.end(), spec.env_set.begin(), spec.env_set.end());
  std::vector<std::string> env_store = child_environment(env_set, spec.clear_env);
  for (auto& e : env_store) launch.envp.push_back(e.data());
  launch.envp.push_back(nullptr);
  launch.dir = spec.working_dir.string();
  launch.own_group = spec.own_process_group;
  if (spec.memory_limit) launch.memory_limit = static_cast<rlim_t>(std::max<std::size_t>(*spec.memory_limit, 1));
  launch.parent = ::getpid();

  auto report = open_pipe();
  if (!report) return fail_at(ChildStep::Start, report.error());
  launch.report_fd = report->write_end.get();
  std::optional<PipeEnds> go;
  if (spec.own_process_group) {
    auto opened = open_pipe();
    if (!opened) return fail_at(ChildStep::Start, opened.error());  // never a guarded start without it
    go = std::move(*opened);
    launch.go_fd = go->read_end.get();
  }

  const std::expected<pid_t, int> forked = fork_launch(launch);
  if (!forked) return fail_at(ChildStep::Start, forked.error());
  const pid_t pid = *forked;

  auto handle = std::make_unique<ChildHandle>(pid, spec.own_process_group);
  ChildHandle& child = *handle;
  // Also from this side, so that a kill of the group right away cannot miss the child; once
  // the child has run exec this fails harmlessly, the child having done it itself.
  if (spec.own_process_group) ::setpgid(pid, pid);
  // The child runs its program, which may start others, only once the guard knows its group.
  if (go) {
    if (ChildGuard::instance().watch(pid)) child.set_watched();
    const char byte = 1;
    ssize_t n;
    while ((n = ::write(go->write_end.get(), &byte, 1)) < 0 && errno == EINTR) {
    }
    if (n != 1) return fail_at(ChildStep::Start, n < 0 ? errno : EIO);  // dropping `child` kills it
    go.reset();
  }
  report->write_end.reset();
  for (auto& end : child_ends) end.reset();
  null_device.reset();

  // The report pipe closes at exec; before that, a failing child writes its errno.
  if (const int child_err = read_start_report(report->read_end); child_err != 0) {
    child.reap();
    return fail_at(ChildStep::Start, child_err);
  }
  return StartedChild{std::move(handle), std::move(in_w), std::move(out_r), std::move(err_r)};
}

// Writes the input of `spec` to a started child, collects its outputs and waits for it as
// `watch` says (see run_child).
std::expected<ChildResult, ChildError> serve_child(StartedChild started, const ChildSpec& spec,
                                                   const ChildWatch& watch) {
  auto fail_at = [](ChildStep step, int err) { return std::unexpected(ChildError{step, err}); };
  ChildHandle& child = *started.child;
  const pid_t pid = child.pid();
  UniqueFd in_w = std::move(started.in_w);
  UniqueFd out_r = std::move(started.out_r);
  UniqueFd err_r = std::move(started.err_r);

  std::string_view pending = spec.input == ChildInput::Text ? spec.input_text : std::string_view{};
  if (spec.input == ChildInput::Pipe && watch.on_input_pipe) watch.on_input_pipe(std::move(in_w));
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
  std::size_t out_count = 0, err_count = 0;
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

    std::array<pollfd, 5> fds{};
    nfds_t count = 0;
    auto watch_fd = [&](const UniqueFd& fd, short events) {
      if (fd.valid()) fds[count++] = pollfd{fd.get(), events, 0};
    };
    watch_fd(in_w, POLLOUT);
    watch_fd(out_r, POLLIN);
    watch_fd(err_r, POLLIN);
    watch_fd(pidfd, POLLIN);
    const bool wakes = watch.on_tick && watch.wake_fd >= 0;
    if (wakes) fds[count++] = pollfd{watch.wake_fd, POLLIN, 0};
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
    if (wakes && fds[count - 1].revents != 0) next_tick = Clock::now();

    if (ready(in_w)) {
      const ssize_t n = ::write(in_w.get(), pending.data(), pending.size());
      if (n > 0) {
        pending.remove_prefix(static_cast<std::size_t>(n));
        if (pending.empty()) in_w.reset();  // the end of the input
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        in_w.reset();  // the child stopped reading: its exit status tells the outcome
      }
    }
    auto drain = [&](UniqueFd& fd, std::string& into, std::size_t& count, const std::optional<std::size_t>& cap) {
      if (!ready(fd)) return true;
      const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n > 0) {
        if (exited) last_output = Clock::now();
        const std::string_view piece(buf.data(), static_cast<std::size_t>(n));
        if (&into == &result.out && watch.on_stdout) watch.on_stdout(piece);
        if (&into != &result.out || spec.out != ChildOutput::Stream) into.append(piece);
        count += piece.size();
        return !cap || count <= *cap;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) fd.reset();
      return true;
    };
    if (!drain(out_r, result.out, out_count, spec.out_limit)) return killed(ChildEnd::OutputLimit);
    if (!drain(err_r, result.err, err_count, spec.err_limit)) return killed(ChildEnd::OutputLimit);
  }

  record_status(child.reap(), result);
  result.end = ChildEnd::Finished;
  return result;
}

// Whether a child started for `a` is what `b` would start: the same program, arguments,
// environment, folder, kinds of streams, address-space limit and process group. The input
// text and the output limits only matter once the child is served.
bool same_start(const ChildSpec& a, const ChildSpec& b) {
  return a.program == b.program && a.args == b.args && a.env_set == b.env_set &&
         a.clear_env == b.clear_env && a.working_dir == b.working_dir && a.input == b.input &&
         a.out == b.out && a.err == b.err && a.memory_limit == b.memory_limit &&
         a.own_process_group == b.own_process_group;
}

}  // namespace

struct ParkedChild::State {
  ChildSpec spec;  // its input_text left empty
  std::optional<child_detail::StartedChild> started;  // empty once taken over or stopped
  bool taken = false;
};

namespace {

// The children this thread parked and still holds.
thread_local std::vector<ParkedChild::State*> t_parked;

ParkedChild::State* find_parked(const ChildSpec& spec) {
  for (ParkedChild::State* state : t_parked)
    if (state->started && same_start(state->spec, spec)) return state;
  return nullptr;
}

std::optional<StartedChild> take_parked(const ChildSpec& spec) {
  ParkedChild::State* state = find_parked(spec);
  if (state == nullptr) return std::nullopt;
  std::optional<StartedChild> started = std::move(state->started);
  state->started.reset();
  state->taken = true;
  return started;
}

}  // namespace

std::expected<ChildResult, ChildError> run_child(const ChildSpec& spec, const ChildWatch& watch) {
  assert(spec.out != ChildOutput::ToStdout);
  assert(spec.err != ChildOutput::Stream);
  SigpipeBlock sigpipe_block;
  std::optional<StartedChild> started = take_parked(spec);
  if (!started) {
    auto fresh = start_child(spec);
    if (!fresh) return std::unexpected(fresh.error());
    started = std::move(*fresh);
  }
  return serve_child(std::move(*started), spec, watch);
}

ParkedChild::ParkedChild(std::unique_ptr<State> state) : state_(std::move(state)) {
  t_parked.push_back(state_.get());
}

ParkedChild::ParkedChild(ParkedChild&& other) noexcept = default;

ParkedChild& ParkedChild::operator=(ParkedChild&& other) noexcept {
  if (this != &other) {
    stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

ParkedChild::~ParkedChild() { stop(); }

bool ParkedChild::taken() const { return state_ && state_->taken; }

void ParkedChild::stop() noexcept {
  if (!state_) return;
  std::erase(t_parked, state_.get());
  // Dropping the started child kills its group and reaps it.
  state_.reset();
}

bool holds_parked_child(const ChildSpec& spec) { return find_parked(spec) != nullptr; }

std::expected<ParkedChild, ChildError> park_child(const ChildSpec& spec) {
  assert(spec.input == ChildInput::Text);
  auto state = std::make_unique<ParkedChild::State>();
  state->spec = spec;
  state->spec.input_text = {};
  auto started = start_child(state->spec);
  if (!started) return std::unexpected(started.error());
  state->started = std::move(*started);
  return ParkedChild(std::move(state));
}

}  // namespace sorbel
