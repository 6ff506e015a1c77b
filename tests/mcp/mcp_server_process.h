#pragma once
// Runs the built sorbel-mcp as an agent's host does: a child with its standard input and
// output on pipes. The whole input is written (from a thread, so that a large input and the
// replies can cross), standard input is closed, and both outputs are read to their end. The
// server takes a closed input for an agent that went away and stops a pipeline run then: a
// test whose calls run pipelines keeps the input open until their replies are in
// (`replies_before_close`).

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace sorbel::mcp_test {

namespace fs = std::filesystem;

inline fs::path mcp_server_bin() { return fs::path(SORBEL_BIN_DIR) / "sorbel-mcp"; }

struct ServerRun {
  int code = -1;
  std::string out, err;
};

// `input` is produced piece by piece by `feed` (called with a writer), so that a test can send
// a line of 100 MiB without holding it in memory.
// `command` is the program and its arguments (sorbel-mcp alone unless given). Standard input
// is closed once `replies_before_close` reply lines have come (or the server closed its output).
template <class Feed>
ServerRun run_mcp_server_fed(Feed&& feed, const fs::path& cwd, const e2e::EnvChanges& env = {},
                             std::vector<std::string> command = {},
                             std::size_t replies_before_close = 0) {
  e2e::CStringList envp(e2e::environment_with(env));
  if (command.empty()) command.push_back(mcp_server_bin().string());
  std::string program = command.front();
  e2e::CStringList argv(std::move(command));
  int in_p[2], out_p[2], err_p[2];
  ServerRun r;
  if (::pipe2(in_p, O_CLOEXEC) != 0 || ::pipe2(out_p, O_CLOEXEC) != 0 || ::pipe2(err_p, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_p[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_p[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_p[1], 2);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in_p[0]);
  ::close(out_p[1]);
  ::close(err_p[1]);
  if (rc != 0) {
    ::close(in_p[1]);
    ::close(out_p[0]);
    ::close(err_p[0]);
    r.err = "spawn failed";
    return r;
  }
  // The server may stop reading early (input that is not UTF-8): the writer then meets EPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  int write_fd = in_p[1];
  std::atomic<std::size_t> reply_lines{0};
  std::atomic<bool> output_done{false};
  std::thread writer([&feed, write_fd, &reply_lines, &output_done, replies_before_close] {
    auto write_all = [write_fd](std::string_view bytes) {
      while (!bytes.empty()) {
        ssize_t n = ::write(write_fd, bytes.data(), bytes.size());
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
      }
      return true;
    };
    feed(write_all);
    while (reply_lines.load() < replies_before_close && !output_done.load())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::close(write_fd);
  });
  pollfd fds[2] = {{out_p[0], POLLIN, 0}, {err_p[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_count = 2;
  std::vector<char> buf(1 << 16);
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) continue;
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      ssize_t n = ::read(fds[k].fd, buf.data(), buf.size());
      if (n > 0) {
        sinks[k]->append(buf.data(), static_cast<std::size_t>(n));
        if (k == 0) reply_lines.fetch_add(static_cast<std::size_t>(std::count(buf.data(), buf.data() + n, '\n')));
      } else {
        ::close(fds[k].fd);
        fds[k].fd = -1;
        --open_count;
        if (k == 0) output_done.store(true);
      }
    }
  }
  output_done.store(true);
  writer.join();
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

inline ServerRun run_mcp_server(std::string input, const fs::path& cwd, const e2e::EnvChanges& env = {},
                                std::vector<std::string> command = {}, std::size_t replies_before_close = 0) {
  return run_mcp_server_fed([&input](auto& write_all) { write_all(input); }, cwd, env, std::move(command),
                            replies_before_close);
}

}  // namespace sorbel::mcp_test
