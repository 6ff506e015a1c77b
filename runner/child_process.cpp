/*
 * Starts another program and waits for it, either capturing its stdout and stderr or letting it
 * share the caller's streams. Both ways build an argv, call posix_spawn and turn the wait status
 * into an exit code. The capturing one reads both pipes until they end before it waits for the
 * child. Errors come back as system error text.
 */
#include "runner/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace sorbel {

namespace {

// The result points into program and store, so both must stay alive and unchanged until the spawn
// call returns.
std::vector<char*> make_argv(const std::filesystem::path& program, std::vector<std::string>& store) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// Retries when a signal interrupts the wait. Death by signal becomes 128 plus its number, so
// SIGKILL (9) gives 137.
std::expected<int, std::string> wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(std::string(std::strerror(errno)));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

// Closes its descriptor on every return path. It must not be copied, or the descriptor would be
// closed twice.
struct Fd {
  int fd = -1;
  ~Fd() { if (fd >= 0) ::close(fd); }
  void reset() { if (fd >= 0) ::close(fd); fd = -1; }
};

}  // namespace

std::expected<CapturedRun, std::string> run_captured(const std::filesystem::path& program,
                                                     const std::vector<std::string>& args) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  Fd out_r{out_pipe[0]}, out_w{out_pipe[1]};
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  Fd err_r{err_pipe[0]}, err_w{err_pipe[1]};

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_w.fd, 2);
  std::vector<std::string> store = args;
  auto argv = make_argv(program, store);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  // The parent must give up its write ends, or the reads below would never see end of file.
  out_w.reset();
  err_w.reset();

  CapturedRun run;
  // Both pipes are polled together, since a child blocked on one full pipe would never finish the
  // other.
  pollfd fds[2] = {{out_r.fd, POLLIN, 0}, {err_r.fd, POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      ssize_t got = ::read(fds[k].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[k]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        // poll skips negative descriptors; the real one is still closed by its Fd.
        fds[k].fd = -1;
        --open_count;
      }
    }
  }
  auto code = wait_child(pid);
  if (!code) return std::unexpected(code.error());
  run.exit_code = *code;
  return run;
}

std::expected<int, std::string> run_inherited(const std::filesystem::path& program,
                                              const std::vector<std::string>& args) {
  std::vector<std::string> store = args;
  auto argv = make_argv(program, store);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  return wait_child(pid);
}

}  // namespace sorbel
