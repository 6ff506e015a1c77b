/*
 * Fills vault placeholders in pipeline node properties by running an external command for each
 * name and taking what it prints. resolve_vault_refs reads the command words once, then walks the
 * nodes with one cache, so a name that was resolved is not fetched again. run_vault_command spawns
 * the program without a shell, reads its output through a pipe and reaps it, all within one
 * deadline. Failures do not stop the walk: each becomes a note that the caller gets back.
 */
#include "engine/context/vault.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/context/context_vars.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/base/sql_text.h"

// POSIX leaves this declaration to the program. It is passed to the spawn so that the command
// inherits this process's environment.
extern char** environ;

namespace sorbel {

namespace {

using Clock = std::chrono::steady_clock;

// U+0000 to U+001F and U+007F to U+009F: such a name is no secret's name, and is not handed
// to the command.
bool has_control_character(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto b = static_cast<unsigned char>(name[i]);
    if (b < 0x20 || b == 0x7F) return true;
    // UTF-8 writes U+0080 to U+009F as 0xC2 and a second byte of the same value, so U+0085 is C2
    // 85. C2 A0, the no-break space, is not a control character and passes.
    if (b == 0xC2 && i + 1 < name.size()) {
      const auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// Sole owner of a descriptor, with -1 for none. Copying is forbidden because two owners would
// close the same number twice, and by then it could belong to another file.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Kills the child's whole process group (a script's own children hold the pipe too) and
// reaps the child.
void kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  // A signal can interrupt the wait; giving up then would leave the child as a zombie.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::vector<std::string> vault_command_words() {
  const char* value = std::getenv("SORBEL_VAULT_COMMAND");
  if (value == nullptr || !is_valid_utf8(value)) return {};
  return split_unicode_space(value);
}

VaultFetch run_vault_command(const std::vector<std::string>& words, std::string_view name,
                             const VaultOptions& options) {
  VaultFetch result;
  if (words.empty()) {
    result.reason = "is not set";
    return result;
  }
  // The program word is used as given, and {name} is replaced only in the arguments. Each word
  // stays one argument: "--key={name}" with the name "db pass" becomes the single argument
  // "--key=db pass".
  std::vector<std::string> args;
  args.push_back(words.front());
  for (std::size_t i = 1; i < words.size(); ++i)
    args.push_back(replaced_all(words[i], "{name}", name));
  // These pointers lead into the strings of args, which must stay unchanged until the spawn has
  // returned.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  // Close-on-exec keeps both ends out of other programs this process may start meanwhile; a stray
  // copy of the write end would hold back end of file. The duplicate made on the child's standard
  // output does not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    result.reason = fmt::format("could not be started: {}", std::strerror(errno));
    return result;
  }
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  // Standard error is never read, so it goes nowhere rather than into a pipe that could fill.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A blocked signal mask and an ignored SIGPIPE would both survive exec, so the child is given an
  // empty mask and the default SIGPIPE action.
  sigset_t no_signals, default_signals;
  sigemptyset(&no_signals);
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &no_signals);
  posix_spawnattr_setsigdefault(&attr, &default_signals);
  // Group 0 makes the child the leader of a new group whose id is its pid, which is what lets
  // kill_and_reap signal -pid.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent's copy must go before reading starts, or the pipe would never report end of file.
  write_end.reset();
  // posix_spawnp returns the error number itself, so the text is made from rc and not from errno.
  if (rc != 0) {
    result.reason = fmt::format("could not be started: {}", std::strerror(rc));
    return result;
  }

  const auto deadline = Clock::now() + options.timeout;
  auto remaining_ms = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Clamped at 0 because poll takes a negative timeout as no limit: 20 ms past the deadline must
    // give 0, not -20.
    return static_cast<int>(std::max<std::int64_t>(0, left.count()));
  };
  auto timed_out = [&] {
    kill_and_reap(pid);
    result.reason = fmt::format("did not finish within {} ms", options.timeout.count());
    return result;
  };

  std::string output;
  char buf[4096];
  for (;;) {
    pollfd p{read_end.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, remaining_ms());
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return timed_out();
    const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buf, static_cast<std::size_t>(n));
    // Checked after each chunk, so the buffer can pass the limit by at most 4096 bytes before the
    // command is killed.
    if (output.size() > options.max_output_bytes) {
      kill_and_reap(pid);
      result.reason = fmt::format("printed more than {} bytes", options.max_output_bytes);
      return result;
    }
  }

  int status = 0;
  // End of file shows only that the output was closed, not that the command has exited. Polling
  // with WNOHANG keeps the same deadline in force here, where a blocking wait could hang.
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      result.reason = fmt::format("could not be waited for: {}", std::strerror(errno));
      return result;
    }
    if (Clock::now() >= deadline) return timed_out();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFSIGNALED(status)) {
    result.reason = fmt::format("was killed by signal {}", WTERMSIG(status));
    return result;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    result.reason = fmt::format("exited with code {}", WEXITSTATUS(status));
    return result;
  }
  // Only the end is trimmed: "abc\n" gives "abc", while leading blanks stay part of the secret.
  std::string value(trim_unicode_space_end(utf8_lossy(output)));
  if (value.empty()) {
    result.reason = "printed nothing";
    return result;
  }
  result.ok = true;
  result.value = std::move(value);
  return result;
}

void resolve_vault_command_refs(Json& value, VaultCache& cache,
                                const std::vector<std::string>& words,
                                std::vector<std::string>& notes, const VaultOptions& options) {
  rewrite_json_placeholders(
      value, PlaceholderForm::Vault,
      [&](std::string_view name, std::string_view) -> std::optional<std::string> {
        if (name.empty() || has_control_character(name)) return std::nullopt;
        std::string key(name);
        // Only successes are cached. A failing name that is referenced twice runs the command
        // twice and leaves two notes.
        if (auto it = cache.find(key); it != cache.end()) return it->second;
        VaultFetch fetched = run_vault_command(words, name, options);
        if (!fetched.ok) {
          notes.push_back(fmt::format(
              "vault reference ${{VAULT:{}}} was not resolved: the vault command {}", key,
              fetched.reason));
          return std::nullopt;
        }
        cache.emplace(key, fetched.value);
        return std::move(fetched.value);
      });
}

std::vector<std::string> resolve_vault_refs(std::vector<PipelineNode>& nodes,
                                            const VaultOptions& options) {
  std::vector<std::string> notes;
  const auto words = vault_command_words();
  if (words.empty()) return notes;
  VaultCache cache;
  for (auto& node : nodes)
    if (node.data.properties)
      resolve_vault_command_refs(node.data.properties->get(), cache, words, notes, options);
  return notes;
}

}  // namespace sorbel
